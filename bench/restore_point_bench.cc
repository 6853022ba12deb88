// From a parsed DescribeSnapshots listing to the restore point menu:
// grouping by hour and the menu labels. The largest case is 100,000
// snapshots over 50 volumes (hourly snapshots for 2,000 hours), listed in
// the shuffled order a paged listing can have.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cloud/ec2_types.h"
#include "restore/restore_point.h"

namespace {

constexpr int volume_count = 50;

std::vector<cloud::snapshot> make_listing(int snapshots) {
  using namespace std::chrono;
  const auto base = sys_days{year{2026} / 1 / 1} + hours{0};
  std::mt19937 random(42);
  std::uniform_int_distribution<int> jitter_ms(0, 20 * 60 * 1000);  // a backup run takes minutes
  std::vector<cloud::snapshot> listing;
  listing.reserve(static_cast<std::size_t>(snapshots));
  for (int i = 0; i < snapshots; ++i) {
    const int volume = i % volume_count;
    const int hour = i / volume_count;
    cloud::snapshot s;
    s.SnapshotId =
        fmt::format("snap-{:017x}", 0x0abc000000000000ULL + static_cast<unsigned long long>(i));
    s.VolumeId =
        fmt::format("vol-{:017x}", 0x0def000000000000ULL + static_cast<unsigned long long>(volume));
    s.State = "completed";
    s.StartTime =
        time_point_cast<milliseconds>(base + hours{hour}) + milliseconds{jitter_ms(random)};
    s.Progress = "100%";
    s.OwnerId = "111122223333";
    s.VolumeSize = 8 + volume;
    listing.push_back(std::move(s));
  }
  std::shuffle(listing.begin(), listing.end(), random);
  return listing;
}

void listing_to_menu(benchmark::State& state) {
  const auto listing = make_listing(static_cast<int>(state.range(0)));
  std::size_t points = 0;
  for (auto _ : state) {
    const auto grouped = restore::group_restore_points(listing);
    auto menu = restore::restore_point_menu(grouped);
    points = menu.size();
    benchmark::DoNotOptimize(menu);
  }
  state.counters["points"] = static_cast<double>(points);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(listing_to_menu)
    ->RangeMultiplier(10)
    ->Range(100, 100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

// The listing the sandbox serves for start -> menu: hourly snapshots of two
// volumes, oldest first, 100,000 of them (50,000 restore points), with the
// labels that say how many snapshots are still being taken.
std::vector<cloud::snapshot> hourly_listing(int snapshots) {
  using namespace std::chrono;
  const auto base = sys_days{year{2015} / 1 / 1} + hours{0};
  std::vector<cloud::snapshot> listing;
  listing.reserve(static_cast<std::size_t>(snapshots));
  for (int i = 0; i < snapshots; ++i) {
    cloud::snapshot s;
    s.SnapshotId = fmt::format("snap-{:017x}", static_cast<unsigned long long>(i));
    s.VolumeId = i % 2 ? "vol-0be4c00000000000b" : "vol-0be4c00000000000a";
    s.State = "completed";
    s.StartTime = time_point_cast<milliseconds>(base + hours{i / 2}) + seconds{i % 2};
    listing.push_back(std::move(s));
  }
  return listing;
}

void hourly_listing_to_menu(benchmark::State& state) {
  const auto listing = hourly_listing(static_cast<int>(state.range(0)));
  std::size_t points = 0;
  for (auto _ : state) {
    const auto grouped = restore::group_restore_points(listing);
    auto menu = restore::restore_point_menu(grouped, listing);
    points = menu.size();
    benchmark::DoNotOptimize(menu);
  }
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(hourly_listing_to_menu)->Arg(100'000)->Unit(benchmark::kMillisecond);

void hourly_listing_grouped(benchmark::State& state) {
  const auto listing = hourly_listing(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto grouped = restore::group_restore_points(listing);
    benchmark::DoNotOptimize(grouped);
  }
}
BENCHMARK(hourly_listing_grouped)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
