// Records as log lines show them, and the current volumes a restore point
// leaves out.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "restore/render.h"
#include "restore/attempt.h"

namespace restore {
namespace {

// Checks two things a restore's log and plan rely on: the text that render gives for values,
// lists, records and current volumes, and the choice volumes_without_snapshot makes among the
// source's volumes. Most checks are tables: a case struct holds a name, an input and the expected
// result, one parameterized test compares them, and the name becomes the test's name. The later
// tests build a source and its chosen snapshots with small helpers, whose volume ids and positions
// have to agree.
struct render_case {
  const char* name;
  render_value value;
  const char* expected;
};

class render_values : public ::testing::TestWithParam<render_case> {};

TEST_P(render_values, renders_as_a_log_reader_expects) {
  EXPECT_EQ(render(GetParam().value), GetParam().expected);
}

// Texts come out in single quotes, with the single quote and the backslash escaped and double
// quotes left alone. A control byte becomes a visible escape, so "a", byte 1, "z" prints as
// a\x01z, while the bytes of a UTF-8 character pass unchanged. An absent value prints None,
// whether it is a bare nullopt or an empty optional. Case names become test names, so they must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    table, render_values,
    ::testing::Values(
        render_case{"text", "vol-0a1", "'vol-0a1'"}, render_case{"empty_text", "", "''"},
        render_case{"quote", "it's", R"('it\'s')"},
        render_case{"double_quote", "say \"hi\"", R"('say "hi"')"},
        render_case{"backslash", R"(C:\dir)", R"('C:\\dir')"},
        render_case{"line_break", "a\nb\tc", R"('a\nb\tc')"},
        render_case{"control", std::string("a\x01z"), R"('a\x01z')"},
        render_case{"utf8_passes", "\xE2\x86\x92", "'\xE2\x86\x92'"},
        render_case{"square_brackets_are_plain", "[red]x[/red]", "'[red]x[/red]'"},
        render_case{"zero", 0, "0"}, render_case{"negative", std::int64_t{-12}, "-12"},
        render_case{"large", std::int64_t{16384}, "16384"},
        render_case{"unsigned", std::size_t{18446744073709551u}, "18446744073709551"},
        render_case{"true", true, "True"}, render_case{"false", false, "False"},
        render_case{"absent", std::nullopt, "None"},
        render_case{"absent_optional", std::optional<std::int64_t>{}, "None"},
        render_case{"present_optional", std::optional<std::string>{"gp3"}, "'gp3'"},
        render_case{"empty_list", render_list{}, "[]"},
        render_case{"list", render_list{"a", 1, false, std::nullopt}, "['a', 1, False, None]"},
        render_case{"empty_record", render_record{}, "{}"},
        render_case{
            "nested",
            render_record{{"Key", "Name"},
                          {"Tags", render_list{render_record{{"Key", "k"}, {"Value", "v"}}}},
                          {"Inner", render_record{{"n", 3}}}},
            "{'Key': 'Name', 'Tags': [{'Key': 'k', 'Value': 'v'}], 'Inner': {'n': 3}}"},
        render_case{"key_with_quote", render_record{{"o'k", 1}}, R"({'o\'k': 1})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The keys are added out of alphabetical order on purpose: a sorted container would give a, m, z
// and fail here.
TEST(render_record_order, keeps_pairs_in_the_order_added) {
  render_record r;
  r.add("z", 1).add("a", 2).add("m", 3);
  EXPECT_EQ(render(r), "{'z': 1, 'a': 2, 'm': 3}");
}

// A vector of strings can stand as a record's value without building a render_list by hand; its
// elements are quoted like other texts.
TEST(render_record_order, converts_lists_of_texts) {
  std::vector<std::string> ids{"sg-1", "sg-2"};
  EXPECT_EQ(render(render_record{{"SecurityGroupIds", ids}}),
            "{'SecurityGroupIds': ['sg-1', 'sg-2']}");
}

// Formatting a record through fmt must give the same text as render, so a log call can take the
// record itself as its argument.
TEST(render_record_order, formats_as_it_renders) {
  const render_record r{{"snapshot_id", "snap-1"}, {"size", 8}, {"Throughput", std::nullopt}};
  EXPECT_EQ(fmt::format("Volume: {}", r), "Volume: " + render(r));
  EXPECT_EQ(fmt::format("{}", r), "{'snapshot_id': 'snap-1', 'size': 8, 'Throughput': None}");
}

// ---- A current volume of the source ----------------------------------------

struct current_case {
  const char* name;
  current_volume volume;
  const char* expected;
};

class render_current_volumes : public ::testing::TestWithParam<current_case> {};

TEST_P(render_current_volumes, shows_every_field_in_field_order) {
  EXPECT_EQ(render(GetParam().volume), GetParam().expected);
}

// An absent id, device or DeleteOnTermination prints None, so "the service left it out" can be
// told from False. IsRootVolume has no such third state and is False in a default volume. The
// quote case checks that escaping also applies inside a volume: one backslash in the device name
// comes out as two.
INSTANTIATE_TEST_SUITE_P(
    table, render_current_volumes,
    ::testing::Values(
        current_case{"root_volume", current_volume{"vol-0a1", "/dev/xvda", true, true},
                     "{'current_volume_id': 'vol-0a1', 'device_name': '/dev/xvda', "
                     "'DeleteOnTermination': True, 'IsRootVolume': True}"},
        current_case{"service_left_out_delete_on_termination",
                     current_volume{"vol-0b2", "/dev/sdf", std::nullopt, false},
                     "{'current_volume_id': 'vol-0b2', 'device_name': '/dev/sdf', "
                     "'DeleteOnTermination': None, 'IsRootVolume': False}"},
        current_case{"kept_off_termination", current_volume{"vol-0c3", "/dev/sdg", false, false},
                     "{'current_volume_id': 'vol-0c3', 'device_name': '/dev/sdg', "
                     "'DeleteOnTermination': False, 'IsRootVolume': False}"},
        current_case{"quote_in_a_value", current_volume{"vol-'x", "/dev/sd\\h", true, false},
                     "{'current_volume_id': 'vol-\\'x', 'device_name': '/dev/sd\\\\h', "
                     "'DeleteOnTermination': True, 'IsRootVolume': False}"},
        current_case{"nothing_given", current_volume{},
                     "{'current_volume_id': None, 'device_name': None, "
                     "'DeleteOnTermination': None, 'IsRootVolume': False}"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Current volumes the restore point leaves out ---------------------------

discovered source_with(std::vector<std::string> volume_ids) {
  source_instance source;
  // Position decides the rest: the first id gets /dev/sdf and is the root, the second gets
  // /dev/sdg, and so on, so at most 21 ids stay within the letters f to z. An empty list still
  // gives a source that exists, unlike the source_gone case below.
  for (std::size_t i = 0; i < volume_ids.size(); ++i)
    source.volumes.push_back(
        {volume_ids[i], "/dev/sd" + std::string(1, static_cast<char>('f' + i)), true, i == 0});
  return {"i-0abc", std::move(source)};
}

// A snapshot of the current volume at `current`, or of a volume the source
// no longer has.
chosen_snapshot of_current(std::size_t current, std::string volume_id) {
  // `current` must be the position of `volume_id` in the list given to source_with, or the
  // snapshot would name one volume and point at another. The braces matter too: they evaluate from
  // left to right, so the id is read for the snapshot's name before it is moved away.
  return {"snap-of-" + volume_id, std::move(volume_id), 8, current};
}
chosen_snapshot of_former(std::string volume_id) {
  // No position means that the volume is not among the current ones, whatever its id.
  return {"snap-of-" + volume_id, std::move(volume_id), 8, std::nullopt};
}

std::vector<std::string> ids_of(const std::vector<current_volume>& volumes) {
  std::vector<std::string> out;
  // An absent id shows up as "None" in a failed comparison instead of throwing.
  for (const auto& v : volumes) out.push_back(v.volume_id.value_or("None"));
  return out;
}

struct left_out_case {
  const char* name;
  discovered source;
  std::vector<chosen_snapshot> snapshots;
  std::vector<std::string> left_out;  // in mapping order
};

class volumes_left_out : public ::testing::TestWithParam<left_out_case> {};

// The result follows the order of the source's volumes, not that of the snapshots.
TEST_P(volumes_left_out, are_the_current_volumes_no_chosen_snapshot_was_taken_of) {
  const auto& c = GetParam();
  EXPECT_EQ(ids_of(volumes_without_snapshot(c.source, {"2026-03-05 14:00:00", c.snapshots})),
            c.left_out);
}

// The first case lists its snapshots in reverse, so covering a volume cannot depend on their
// order. With vol-a, vol-b and vol-c current and snapshots at positions 0 and 2, vol-b is left
// out. A snapshot of a former volume covers nothing, and a source that is gone or has no volumes
// leaves nothing out.
INSTANTIATE_TEST_SUITE_P(
    table, volumes_left_out,
    ::testing::Values(
        left_out_case{"every_volume_has_one",
                      source_with({"vol-a", "vol-b"}),
                      {of_current(1, "vol-b"), of_current(0, "vol-a")},
                      {}},
        left_out_case{"one_in_the_middle_has_none",
                      source_with({"vol-a", "vol-b", "vol-c"}),
                      {of_current(0, "vol-a"), of_current(2, "vol-c")},
                      {"vol-b"}},
        left_out_case{"a_snapshot_of_a_former_volume_covers_no_current_one",
                      source_with({"vol-a", "vol-b"}),
                      {of_former("vol-gone"), of_current(1, "vol-b")},
                      {"vol-a"}},
        left_out_case{"nothing_chosen", source_with({"vol-a", "vol-b"}), {}, {"vol-a", "vol-b"}},
        left_out_case{"source_gone", discovered{"i-0abc", std::nullopt}, {of_former("vol-a")}, {}},
        left_out_case{"source_without_volumes", source_with({}), {of_former("vol-a")}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The table compares ids alone; this compares the whole rendered record, so the device,
// DeleteOnTermination and root flag of vol-a must come through unchanged as well.
TEST(volumes_left_out_records, keep_what_discovery_found) {
  const discovered source = source_with({"vol-a", "vol-b"});
  const auto left =
      volumes_without_snapshot(source, {"2026-03-05 14:00:00", {of_current(1, "vol-b")}});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(render(left[0]), render(source.source->volumes[0]));
}

}  // namespace
}  // namespace restore
