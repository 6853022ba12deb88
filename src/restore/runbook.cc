#include "restore/runbook.h"

#include <algorithm>
#include <chrono>
#include <regex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "restore/orderly_stop.h"

namespace restore {

namespace {

// A usage error: the command line named something this restore point does
// not hold.
constexpr int usage_error_status = 2;

}  // namespace

prompt_answers given_answers(const cli_args& args) {
  return {args.restore_point, args.root_snapshot, args.root_device};
}

std::optional<std::string> normalize_restore_point_key(const std::string& text) {
  if (text == "latest") return text;
  // The key's own form, the same without seconds, and ISO 8601 in UTC as
  // EC2 and `date -u -Iseconds`-style scripts write it. Minutes and seconds
  // must be zero: a restore point is a whole hour.
  static const std::regex hour(
      "(\\d{4})-(\\d{2})-(\\d{2})(?: (\\d{2}):00(?::00)?|T(\\d{2}):00:00Z)");
  std::smatch m;
  if (!std::regex_match(text, m, hour)) return std::nullopt;
  const std::string hh = m[4].matched ? m[4].str() : m[5].str();
  // A time that is on no calendar would only be found missing from the
  // restore points, after the listing.
  const std::chrono::year_month_day day{std::chrono::year{std::stoi(m[1])},
                                        std::chrono::month{unsigned(std::stoi(m[2]))},
                                        std::chrono::day{unsigned(std::stoi(m[3]))}};
  if (!day.ok() || std::stoi(hh) > 23) return std::nullopt;
  return m[1].str() + "-" + m[2].str() + "-" + m[3].str() + " " + hh + ":00:00";
}

std::string pick_restore_point(ui::operator_io& io, const std::vector<restore_point>& points,
                               const std::function<std::vector<ui::choice>()>& menu,
                               const prompt_answers& answers) {
  const auto& wanted = answers.restore_point;
  if (!wanted) return io.choose("Choose time to restore to: \u2192", menu());
  if (points.empty()) throw std::runtime_error("There is no restore point to choose from");
  if (*wanted == "latest") return points.front().key;
  for (const auto& p : points)
    if (p.key == *wanted) return p.key;
  // Points are newest first: the nearest before is the first one older.
  std::string before = "none", after = "none";
  for (const auto& p : points) {
    if (p.key < *wanted) {
      before = p.key;
      break;
    }
    after = p.key;
  }
  IO_ERROR(io, "No restore point at {} UTC; the nearest are {} (before) and {} (after)", *wanted,
           before, after);
  end_process(1, "no restore point at the time asked for");
}

namespace {

// Whether choosing `p` brings up the root questions: none of its snapshots
// was taken of a volume the source still has.
bool asks_for_root(const discovered& source, const restore_point& p,
                   const std::vector<cloud::snapshot>& listing) {
  if (!source.source) return true;
  for (const std::size_t i : p.snapshots)
    for (const auto& v : source.source->volumes)
      if (v.volume_id && !v.volume_id->empty() && *v.volume_id == listing[i].VolumeId) return false;
  return true;
}

}  // namespace

void require_answers_without_terminal(const attempt_context& ctx, const discovered& source,
                                      const std::vector<restore_point>& points,
                                      const std::vector<cloud::snapshot>& listing) {
  if (ctx.io.can_ask()) return;
  const cli_args& args = ctx.args;
  std::vector<std::string> missing;
  if (!args.restore_point) missing.push_back("the restore point (--restore-point)");
  // Without a restore point, the root answers are asked for when any
  // restore point would need them: the script should not fail on the next
  // run for want of them.
  bool root = false;
  for (const auto& p : points) {
    const bool chosen =
        !args.restore_point ||
        (*args.restore_point == "latest" ? &p == &points.front() : p.key == *args.restore_point);
    if (chosen && asks_for_root(source, p, listing)) root = true;
  }
  if (root && !args.root_snapshot)
    missing.push_back("the root volume's snapshot (--root-snapshot)");
  if (root && !args.root_device) missing.push_back("the root device (--root-device)");
  if (stop_needs_consent(args)) {
    const std::string& target = args.mode == restore_mode::in_place
                                    ? source.instance_id
                                    : args.restore_to_instance_id.value_or("");
    missing.push_back(fmt::format("consent to stop instance {} (--yes)", target));
  }
  if (missing.empty()) return;
  IO_ERROR(ctx.io, "No terminal to ask on; give the answers on the command line: {}",
           fmt::format("{}", fmt::join(missing, ", ")));
  end_process(usage_error_status, "questions without answers and nobody to ask");
}

root_answer choose_root(ui::operator_io& io, const std::vector<chosen_snapshot>& snapshots,
                        const prompt_answers& given, const std::vector<ui::choice>& volume_choices,
                        const std::vector<ui::choice>& device_choices) {
  root_answer root;
  if (given.root_snapshot) {
    const auto found = std::find_if(
        snapshots.begin(), snapshots.end(),
        [&](const chosen_snapshot& s) { return s.snapshot_id == *given.root_snapshot; });
    if (found == snapshots.end()) {
      IO_ERROR(io, "--root-snapshot {} is not a snapshot of the chosen restore point",
               *given.root_snapshot);
      end_process(usage_error_status, "--root-snapshot names no snapshot of the point");
    }
    root.volume_id = found->volume_id;
  } else {
    root.volume_id = io.choose("Choose the root volume from the list: \u2192", volume_choices);
  }
  if (given.root_device) {
    const bool offered =
        std::any_of(device_choices.begin(), device_choices.end(),
                    [&](const ui::choice& c) { return c.value == *given.root_device; });
    if (!offered) {
      std::vector<std::string> values;
      for (const auto& c : device_choices) values.push_back(c.value);
      IO_ERROR(io, "--root-device {} is not one of {}", *given.root_device,
               fmt::format("{}", fmt::join(values, ", ")));
      end_process(usage_error_status, "--root-device names no device offered");
    }
    root.device_name = *given.root_device;
  } else {
    root.device_name =
        io.choose("Choose the root device name from the list: \u2192", device_choices);
  }
  return root;
}

}  // namespace restore
