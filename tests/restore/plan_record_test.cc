// The plan record and its rendering in log lines.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "restore/render.h"
#include "restore/restore_plan.h"

namespace restore {
namespace {

// Checks the text that render gives for single values, ordered records and a volume_entry, then
// checks that two plan lists can share one entry. The value and entry checks are tables: a case
// struct holds a name, an input and the exact text, a TEST_P body compares them, and the
// instantiation supplies the rows. Small builder functions make entries at different stages of
// planning, and some start from another builder's result, so a field added to one also changes the
// rows built on it.
struct render_case {
  const char* name;
  render_value value;
  const char* expected;
};

class render_values : public ::testing::TestWithParam<render_case> {};

TEST_P(render_values, renders_as_a_log_reader_expects) {
  EXPECT_EQ(render(GetParam().value), GetParam().expected);
}

// Text comes out in single quotes, so a single quote or a backslash gets a backslash in front
// while a double quote stays as it is. A control byte becomes an escape, yet the bytes of a UTF-8
// character pass through. An optional that holds a value renders like the value itself. The lambda
// makes the first member the test's name, so names must be unique and keep to letters, digits and
// underscores.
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

TEST(render_record_order, keeps_pairs_in_the_order_added) {
  // The keys go in as z, a, m, so a record that sorted them would give a, m, z and fail here.
  render_record r;
  r.add("z", 1).add("a", 2).add("m", 3);
  EXPECT_EQ(render(r), "{'z': 1, 'a': 2, 'm': 3}");
}

TEST(render_record_order, converts_lists_of_texts) {
  // The vector goes in as it is: it must convert to a value without the caller building a
  // render_list.
  std::vector<std::string> ids{"sg-1", "sg-2"};
  EXPECT_EQ(render(render_record{{"SecurityGroupIds", ids}}),
            "{'SecurityGroupIds': ['sg-1', 'sg-2']}");
}

struct entry_case {
  const char* name;
  volume_entry entry;
  const char* expected;
};

class render_entries : public ::testing::TestWithParam<entry_case> {};

TEST_P(render_entries, shows_the_fields_set_so_far_in_field_order) {
  EXPECT_EQ(render(GetParam().entry), GetParam().expected);
  // The same expected text is checked through the fmt formatter, so the two ways of printing an
  // entry can't drift apart.
  EXPECT_EQ(fmt::format("Current volume: {}", GetParam().entry),
            std::string("Current volume: ") + GetParam().expected);
}

volume_entry root_volume() {
  volume_entry e;
  e.current_volume_id = "vol-0a1";
  e.device_name = "/dev/xvda";
  e.DeleteOnTermination = true;
  e.IsRootVolume = true;
  return e;
}

// Throughput stays unset while the other planned settings are filled in; its row expects None for
// it, not a missing key.
volume_entry planned_matched() {
  volume_entry e = root_volume();
  e.snapshot_id = "snap-1";
  e.size = 8;
  e.vol_type = "gp2";
  e.Iops = 100;
  e.new_vol_id = "vol-new";
  return e;
}

// DeleteOnTermination is unset beside a set IsRootVolume and is expected as None. In unmatched()
// neither is set, and both keys are absent.
volume_entry attachment_without_flags() {
  volume_entry e;
  e.current_volume_id = "vol-0b2";
  e.device_name = "/dev/sdf";
  e.IsRootVolume = false;
  return e;
}

volume_entry unmatched() {
  volume_entry e;
  e.snapshot_id = "snap-9";
  e.size = 20;
  e.original_volume_id = "vol-gone";
  return e;
}

// device_name is assigned after snapshot_id and size but expected before them: the output follows
// field order, not the order of assignment.
volume_entry unmatched_planned() {
  volume_entry e = unmatched();
  e.device_name = "/dev/sdf";
  e.vol_type = "gp3";
  e.Iops = 3000;
  e.Throughput = 125;
  return e;
}

INSTANTIATE_TEST_SUITE_P(
    table, render_entries,
    ::testing::Values(
        entry_case{"root_volume", root_volume(),
                   "{'current_volume_id': 'vol-0a1', 'device_name': '/dev/xvda', "
                   "'DeleteOnTermination': True, 'IsRootVolume': True}"},
        entry_case{"service_left_out_delete_on_termination", attachment_without_flags(),
                   "{'current_volume_id': 'vol-0b2', 'device_name': '/dev/sdf', "
                   "'DeleteOnTermination': None, 'IsRootVolume': False}"},
        entry_case{"matched_and_planned_without_throughput", planned_matched(),
                   "{'current_volume_id': 'vol-0a1', 'device_name': '/dev/xvda', "
                   "'DeleteOnTermination': True, 'IsRootVolume': True, 'snapshot_id': 'snap-1', "
                   "'size': 8, 'vol_type': 'gp2', 'Iops': 100, 'Throughput': None, "
                   "'new_vol_id': 'vol-new'}"},
        entry_case{"unmatched", unmatched(),
                   "{'snapshot_id': 'snap-9', 'size': 20, 'original_volume_id': 'vol-gone'}"},
        entry_case{"unmatched_planned", unmatched_planned(),
                   "{'device_name': '/dev/sdf', 'snapshot_id': 'snap-9', 'size': 20, "
                   "'original_volume_id': 'vol-gone', 'vol_type': 'gp3', 'Iops': 3000, "
                   "'Throughput': 125}"},
        entry_case{"nothing_set", volume_entry{}, "{}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(plan_record, a_shared_entry_is_seen_through_both_lists) {
  volumes_data plan;
  // Both lists are optional and start out absent, so each needs emplace() before push_back().
  plan.current_volumes.emplace();
  plan.current_volumes->push_back(std::make_shared<volume_entry>(root_volume()));
  plan.to_create.emplace();
  // Copies the pointer, not the entry. With a copied entry, the ID written below would not show up
  // in current_volumes.
  plan.to_create->push_back(plan.current_volumes->front());
  plan.to_create->front()->new_vol_id = "vol-new";
  EXPECT_EQ(plan.current_volumes->front()->new_vol_id, "vol-new");
  EXPECT_FALSE(plan.empty());
  EXPECT_TRUE(volumes_data{}.empty());
}

}  // namespace
}  // namespace restore
