// What the restore point menu does on every key: filter the labels for the
// query typed so far and render the rows on screen. Menus of hourly restore
// points (50,000 is nearly six years of them), a query typed key by key,
// a first key over the whole list, and a 2,000-character paste as one edit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "restore/restore_point.h"
#include "ui/fuzzy_match.h"
#include "ui/list_rows.h"

namespace {

std::vector<ui::choice> make_menu(int points) {
  using namespace std::chrono;
  const auto newest = sys_days{year{2026} / 12 / 1};
  std::vector<restore::restore_point> list;
  list.reserve(static_cast<std::size_t>(points));
  for (int i = 0; i < points; ++i)
    list.push_back(
        {restore::restore_point_key(time_point_cast<milliseconds>(newest - hours{i})), {}});
  return restore::restore_point_menu(list);
}

std::vector<std::string_view> views(const std::vector<ui::choice>& menu) {
  std::vector<std::string_view> labels;
  labels.reserve(menu.size());
  for (const ui::choice& c : menu) labels.emplace_back(c.label);
  return labels;
}

constexpr std::size_t screen_rows = 21;
constexpr int room = 79;
const std::string typed_query = "march 5 2024 14";

void render(const std::vector<ui::choice>& menu, const ui::fuzzy_index& index,
            const std::vector<std::size_t>& matches) {
  std::string out;
  ui::detail::render_rows(out, menu, index, matches, 0, screen_rows, 0, room, true);
  benchmark::DoNotOptimize(out.data());
}

// Each key of the query: filter (narrowed from the key before) and render.
void BM_typed_query(benchmark::State& state) {
  const auto menu = make_menu(static_cast<int>(state.range(0)));
  const auto labels = views(menu);
  const ui::fuzzy_index index(labels);
  for (auto _ : state) {
    ui::fuzzy_narrowing narrowing(index);
    for (std::size_t k = 1; k <= typed_query.size(); ++k)
      render(menu, index, narrowing.filter(typed_query.substr(0, k)));
  }
  state.counters["per_key"] = benchmark::Counter(
      static_cast<double>(typed_query.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_typed_query)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// Setting the menu up: the labels prepared for matching, once, before the
// menu is first drawn (part of start -> menu).
void BM_index_labels(benchmark::State& state) {
  const auto menu = make_menu(static_cast<int>(state.range(0)));
  const auto labels = views(menu);
  for (auto _ : state) {
    const ui::fuzzy_index index(labels);
    benchmark::DoNotOptimize(index.size());
  }
}
BENCHMARK(BM_index_labels)->Arg(50000)->Unit(benchmark::kMillisecond);

// The first key: every label is scored.
void BM_first_key(benchmark::State& state) {
  const auto menu = make_menu(static_cast<int>(state.range(0)));
  const auto labels = views(menu);
  const ui::fuzzy_index index(labels);
  for (auto _ : state) {
    ui::fuzzy_narrowing narrowing(index);
    render(menu, index, narrowing.filter("1"));
  }
}
BENCHMARK(BM_first_key)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The same query scored from scratch on every key, as a reference.
void BM_typed_query_from_scratch(benchmark::State& state) {
  const auto menu = make_menu(static_cast<int>(state.range(0)));
  const auto labels = views(menu);
  const ui::fuzzy_index index(labels);
  for (auto _ : state)
    for (std::size_t k = 1; k <= typed_query.size(); ++k)
      render(menu, index, ui::fuzzy_filter(typed_query.substr(0, k), labels));
  state.counters["per_key"] = benchmark::Counter(
      static_cast<double>(typed_query.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_typed_query_from_scratch)->Arg(50000)->Unit(benchmark::kMillisecond);

// A 2,000-character paste into a 20,000-point menu, filtered once.
void BM_paste(benchmark::State& state) {
  const auto menu = make_menu(20000);
  const auto labels = views(menu);
  const ui::fuzzy_index index(labels);
  std::string paste;
  while (paste.size() < 2000) paste += "March 5, 2024 | 14:00:00 UTC ";
  paste.resize(2000);
  for (auto _ : state) {
    ui::fuzzy_narrowing narrowing(index);
    render(menu, index, narrowing.filter(paste));
  }
}
BENCHMARK(BM_paste)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
