// The DescribeSnapshots reply read in pieces: the records must not depend on
// where the body is cut, the text rules must match the other replies', and
// a reply that cannot be one fails early with a message naming the call.
#include "cloud/snapshot_stream_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <type_traits>

#include "cloud/ec2_api.h"
#include "cloud/ec2_client_internal.h"
#include "cloud/xml.h"
#include "ec2_fixture.h"
#include "ec2_samples.h"

namespace cloud {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using wire::snapshot_stream_reader;

// Every character class the reader treats differently: prefixes, entities
// and character references, multi-byte UTF-8, CDATA, comments, an unknown
// nested member, a repeated member, whitespace between members.
const std::string rich_reply = R"(<?xml version="1.0" encoding="UTF-8"?>
<ec2:DescribeSnapshotsResponse xmlns:ec2="http://ec2.amazonaws.com/doc/2016-11-15/">
  <ec2:requestId>r-1</ec2:requestId>
  <ec2:snapshotSet>
    <ec2:item>
      <ec2:snapshotId>snap-0aaaaaaaaaaaaaaaa</ec2:snapshotId>
      <ec2:volumeId>vol-0bbbbbbbbbbbbbbbb</ec2:volumeId>
      <ec2:status>completed</ec2:status>
      <ec2:startTime>2026-12-15T03:00:12.345Z</ec2:startTime>
      <ec2:progress>100%</ec2:progress>
      <ec2:ownerId>111122223333</ec2:ownerId>
      <ec2:volumeSize> 500 </ec2:volumeSize>
      <ec2:description>Nightly &lt;db&gt; &amp; logs &#x263A; caf&#233; ✓<!-- note --> done</ec2:description>
      <ec2:future><ec2:status>not this one</ec2:status><ec2:item/></ec2:future>
      <ec2:status>nor this one</ec2:status>
      <ec2:tagSet>
        <ec2:item><ec2:key>Name</ec2:key><ec2:value><![CDATA[a <raw> value]]></ec2:value></ec2:item>
        <ec2:item><ec2:key>empty</ec2:key><ec2:value/></ec2:item>
        <ec2:other><ec2:key>skipped</ec2:key></ec2:other>
      </ec2:tagSet>
      <ec2:tagSet><ec2:item><ec2:key>second set</ec2:key></ec2:item></ec2:tagSet>
    </ec2:item>
    <ec2:notAnItem><ec2:snapshotId>snap-ignored</ec2:snapshotId></ec2:notAnItem>
    <ec2:item><ec2:snapshotId>snap-0cccccccccccccccc</ec2:snapshotId><ec2:volumeId>vol-bare</ec2:volumeId><ec2:startTime>2026-12-15T03:00:12Z</ec2:startTime></ec2:item>
  </ec2:snapshotSet>
  <ec2:snapshotSet><ec2:item><ec2:snapshotId>snap-second-set</ec2:snapshotId></ec2:item></ec2:snapshotSet>
  <ec2:nextToken>token/with+chars=</ec2:nextToken>
</ec2:DescribeSnapshotsResponse>
)";

void expect_rich_records(const wire::describe_snapshots_page& page, const std::string& how) {
  SCOPED_TRACE(how);
  ASSERT_TRUE(page.response.Snapshots);
  ASSERT_EQ(page.response.Snapshots->size(), 2u);
  const snapshot& s = page.response.Snapshots->front();
  EXPECT_EQ(s.SnapshotId, "snap-0aaaaaaaaaaaaaaaa");
  EXPECT_EQ(s.VolumeId, "vol-0bbbbbbbbbbbbbbbb");
  EXPECT_EQ(s.State, "completed");
  EXPECT_EQ(s.StartTime, xml::parse_iso8601("2026-12-15T03:00:12.345Z"));
  EXPECT_EQ(s.Progress, "100%");
  EXPECT_EQ(s.OwnerId, "111122223333");
  EXPECT_EQ(s.VolumeSize, 500);
  EXPECT_EQ(s.Description, "Nightly <db> & logs \u263A caf\u00E9 \u2713 done");
  ASSERT_TRUE(s.Tags);
  EXPECT_THAT(*s.Tags, ElementsAre(tag{"Name", "a <raw> value"}, tag{"empty", ""}));
  const snapshot& bare = (*page.response.Snapshots)[1];
  EXPECT_EQ(bare.SnapshotId, "snap-0cccccccccccccccc");
  EXPECT_EQ(bare.VolumeId, "vol-bare");
  EXPECT_EQ(bare.State, std::nullopt);
  EXPECT_EQ(bare.Tags, std::nullopt);
  EXPECT_EQ(page.NextToken, "token/with+chars=");
}

// Batches of one byte end a batch before every member of the list; the
// default puts a small reply in one batch.
const std::size_t batch_sizes[] = {1, 100, snapshot_stream_reader::default_batch_bytes};

wire::describe_snapshots_page read_in_pieces(
    const std::string& body, std::size_t size,
    std::size_t batch = snapshot_stream_reader::default_batch_bytes) {
  snapshot_stream_reader reader(batch);
  for (std::size_t at = 0; at < body.size(); at += size) reader.feed(body.substr(at, size));
  return reader.finish();
}

TEST(snapshot_stream_reader, the_records_do_not_depend_on_how_the_body_is_cut) {
  for (std::size_t batch : batch_sizes) {
    for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                             std::size_t{64}, std::size_t{1000}, rich_reply.size()}) {
      expect_rich_records(
          read_in_pieces(rich_reply, size, batch),
          "pieces of " + std::to_string(size) + ", batches of " + std::to_string(batch));
    }
    // One cut anywhere, including inside names, entities and UTF-8 sequences.
    for (std::size_t cut = 1; batch != 100 && cut < rich_reply.size(); ++cut) {
      snapshot_stream_reader reader(batch);
      reader.feed(std::string_view(rich_reply).substr(0, cut));
      reader.feed(std::string_view(rich_reply).substr(cut));
      auto page = reader.finish();
      ASSERT_TRUE(page.response.Snapshots) << "cut at " << cut;
      ASSERT_EQ(page.response.Snapshots->size(), 2u) << "cut at " << cut;
      ASSERT_EQ(page.response.Snapshots->front().Description,
                "Nightly <db> & logs \u263A caf\u00E9 \u2713 done")
          << "cut at " << cut << ", batches of " << batch;
    }
  }
  expect_rich_records(wire::read_describe_snapshots(rich_reply), "whole");
}

TEST(snapshot_stream_reader, an_element_text_is_its_own_character_data) {
  struct text_case {
    const char* member;                      // inside <item>, before the end
    std::optional<std::string> snapshot_id;  // nullopt: the item has none and is refused
  };
  const text_case cases[] = {
      {"<snapshotId>  snap-1 </snapshotId>", "  snap-1 "},
      {"<snapshotId>   \n  </snapshotId>", "   \n  "},  // whitespace alone is a value
      {"<snapshotId/>", ""},
      {"<snapshotId>snap-<!-- split -->1</snapshotId>", "snap-1"},
      {"<snapshotId> <![CDATA[ x ]]> </snapshotId>", " x "},
      {"<snapshotId><![CDATA[x]]]]]></snapshotId>", "x]]]"},
      {"<snapshotId><![CDATA[]]]></snapshotId>", "]"},
      {"<snapshotId>a <inner>not mine</inner> b</snapshotId>", "a  b"},
      {"<snapshotId>a<?pi data?>b</snapshotId>", "ab"},
      {"<snapshotId>one</snapshotId><snapshotId>two</snapshotId>", "one"},
      {"<x:snapshotId xmlns:x=\"urn:x\">prefixed</x:snapshotId>", "prefixed"},
      {"<SnapshotId>wrong case</SnapshotId>", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string body =
        samples::snapshots_page(std::string("<item>") + c.member + "<volumeId>v</volumeId>" +
                                    "<startTime>2019-02-28T21:28:32.000Z</startTime></item>",
                                "");
    for (std::size_t batch : batch_sizes) {
      for (std::size_t size : {std::size_t{1}, body.size()}) {
        if (!c.snapshot_id) {
          EXPECT_THROW(
              try { read_in_pieces(body, size, batch); } catch (const response_error& e) {
                EXPECT_STREQ(e.what(), "the DescribeSnapshots reply has no snapshotId for an item");
                throw;
              },
              response_error)
              << c.member;
          continue;
        }
        auto page = read_in_pieces(body, size, batch);
        ASSERT_TRUE(page.response.Snapshots) << c.member;
        ASSERT_EQ(page.response.Snapshots->size(), 1u) << c.member;
        EXPECT_EQ(page.response.Snapshots->front().SnapshotId, c.snapshot_id)
            << c.member << " in pieces of " << size << ", batches of " << batch;
      }
    }
  }
}

TEST(snapshot_stream_reader, lists_are_absent_without_their_wrapper_and_empty_with_it) {
  auto none = wire::read_describe_snapshots(
      "<DescribeSnapshotsResponse><requestId>r</requestId></DescribeSnapshotsResponse>");
  EXPECT_EQ(none.response.Snapshots, std::nullopt);
  EXPECT_EQ(none.NextToken, std::nullopt);
  auto empty = wire::read_describe_snapshots(samples::snapshots_page("", "<nextToken/>"));
  ASSERT_TRUE(empty.response.Snapshots);
  EXPECT_TRUE(empty.response.Snapshots->empty());
  EXPECT_EQ(empty.NextToken, "");
  auto no_tags = wire::read_describe_snapshots(
      samples::snapshots_page("<item><snapshotId>t</snapshotId><volumeId>v</volumeId><tagSet/>"
                              "<startTime>2019-02-28T21:28:32Z</startTime></item>" +
                                  samples::snapshot_item("s", "v"),
                              ""));
  ASSERT_EQ(no_tags.response.Snapshots->size(), 2u);
  ASSERT_TRUE((*no_tags.response.Snapshots)[0].Tags);
  EXPECT_TRUE((*no_tags.response.Snapshots)[0].Tags->empty());
  EXPECT_EQ((*no_tags.response.Snapshots)[1].Tags, std::nullopt);
}

TEST(snapshot_stream_reader, a_reply_that_cannot_be_one_fails_with_the_call_named) {
  struct failure_case {
    std::string body;
    std::string message;
  };
  const std::string item = samples::snapshot_item("snap-1", "vol-1");
  const failure_case cases[] = {
      {"", "DescribeSnapshots: the reply is not a readable XML document"},
      {"not xml at all", "DescribeSnapshots: the reply is not a readable XML document"},
      {samples::snapshots_page(item, "").substr(0, 200), "not a readable XML document"},
      {samples::snapshots_page(item, "") + "<trailing/>", "not a readable XML document"},
      {"<DescribeSnapshotsResponse><a></b></DescribeSnapshotsResponse>",
       "not a readable XML document"},
      {"<DescribeSnapshotsResponse>&undefined;</DescribeSnapshotsResponse>",
       "not a readable XML document"},
      {"<!DOCTYPE r [<!ENTITY e \"xxxxxxxx\">]><DescribeSnapshotsResponse>&e;"
       "</DescribeSnapshotsResponse>",
       "DescribeSnapshots: the reply is not a readable XML document (it declares entities)"},
      {"<Response><Errors><Error><Code>X</Code></Error></Errors></Response>",
       "DescribeSnapshots: unexpected reply, root element <Response> instead of "
       "<DescribeSnapshotsResponse>"},
      {samples::snapshots_page("<item><volumeSize>big</volumeSize></item>", ""),
       "DescribeSnapshots: element 'volumeSize' is not an integer: 'big'"},
      {samples::snapshots_page("<item><startTime>yesterday</startTime></item>", ""),
       "DescribeSnapshots: element 'startTime' is not a timestamp: 'yesterday'"},
      // Behind a whole item, so that with small batches the refusal comes
      // from a later batch than the first.
      {samples::snapshots_page(samples::snapshot_item("snap-1", "vol-1") +
                                   "<item><volumeId>vol-2</volumeId><startTime>"
                                   "2019-02-28T21:28:32.000Z</startTime></item>",
                               ""),
       "the DescribeSnapshots reply has no snapshotId for an item"},
      {samples::snapshots_page(samples::snapshot_item("snap-1", "vol-1") +
                                   "<item><snapshotId>snap-2</snapshotId><startTime>"
                                   "2019-02-28T21:28:32.000Z</startTime></item>",
                               ""),
       "the DescribeSnapshots reply has no volumeId for an item"},
      {samples::snapshots_page(
           "<item><snapshotId>snap-2</snapshotId><volumeId>vol-2</volumeId></item>", ""),
       "the DescribeSnapshots reply has no startTime for an item"},
      // Markup after "<!" that is neither a comment nor a CDATA section has
      // no place inside the list: the member or the list around it that
      // holds it is refused, not dropped from a reply read as well-formed.
      {samples::snapshots_page(samples::snapshot_item("snap-1", "vol-1") +
                                   "<item><snapshotId>snap-2</snapshotId><![CDATAx>"
                                   "</item>",
                               ""),
       "not a readable XML document"},
      {samples::snapshots_page(samples::snapshot_item("snap-1", "vol-1") +
                                   "<item><snapshotId>snap-2</snapshotId><!DOCTYPE x>",
                               ""),
       "not a readable XML document"},
      {samples::snapshots_page(samples::snapshot_item("snap-1", "vol-1") + "<!ELEMENT x>", ""),
       "not a readable XML document"},
      // Self-closing items are items too, whichever way the tag is closed.
      {samples::snapshots_page(samples::snapshot_item("snap-1", "vol-1") + "<item\n/>", ""),
       "the DescribeSnapshots reply has no snapshotId for an item"},
      {samples::snapshots_page(samples::snapshot_item("snap-1", "vol-1") + "<item/>", ""),
       "the DescribeSnapshots reply has no snapshotId for an item"},
  };
  for (const auto& c : cases) {
    for (std::size_t batch : batch_sizes) {
      for (std::size_t size : {std::size_t{1}, std::size_t{5}, c.body.size() + 1}) {
        try {
          read_in_pieces(c.body, size, batch);
          ADD_FAILURE() << "no error for " << c.body;
        } catch (const response_error& e) {
          EXPECT_THAT(e.what(), HasSubstr(c.message))
              << c.body << " in pieces of " << size << ", batches of " << batch;
        }
      }
    }
  }
}

TEST(snapshot_stream_reader, a_wrong_reply_fails_before_its_end_arrives_and_stays_failed) {
  snapshot_stream_reader reader;
  EXPECT_THROW(reader.feed("<html><body>"), response_error);
  EXPECT_THROW(reader.feed("<p>more</p>"), response_error);
  EXPECT_THROW(reader.finish(), response_error);

  // A bad value inside the list fails the read by its end at the latest
  // (sooner when its batch has been read by then).
  snapshot_stream_reader bad_value(1);
  try {
    bad_value.feed(samples::snapshots_page(
        "<item><volumeSize>x</volumeSize></item>" + samples::snapshot_item("snap-1", "vol-1"), ""));
    bad_value.finish();
    ADD_FAILURE() << "a bad volumeSize was accepted";
  } catch (const response_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("element 'volumeSize' is not an integer: 'x'"));
  }
}

// What could mislead a reader that looks for the list's members by their
// markup alone: '>' and "/>" inside attribute values, "<item>" in comments, CDATA
// and instructions, empty elements, a second list, a list under another
// parent, and prologues that are read whole (a DOCTYPE, another encoding).
TEST(snapshot_stream_reader, markup_in_odd_places_does_not_move_the_list) {
  struct odd_case {
    const char* name;
    std::string body;
    std::vector<std::string> ids;
  };
  const std::string head = "<DescribeSnapshotsResponse a=\"x>y\">";
  // What every snapshot has besides its ID.
  const std::string rest = "<volumeId>v</volumeId><startTime>2019-02-28T21:28:32Z</startTime>";
  const odd_case cases[] = {
      {"quoted '>' and '/>'",
       head + "<snapshotSet b='>' c=\"/>\"><item d=\">/>\"><snapshotId>s1</snapshotId>" + rest +
           "</item><item e='/>'><snapshotId>s2</snapshotId>" + rest +
           "</item></snapshotSet></DescribeSnapshotsResponse>",
       {"s1", "s2"}},
      {"comment, CDATA and instruction in the list",
       head +
           "<snapshotSet><!-- <item><snapshotId>no</snapshotId></item> --><?pi <item>?>"
           "<item><snapshotId><![CDATA[</item>]]></snapshotId>" +
           rest +
           "</item></snapshotSet>"
           "</DescribeSnapshotsResponse>",
       {"</item>"}},
      {"a second list and a list elsewhere are not read",
       head +
           "<other><snapshotSet><item><snapshotId>no</snapshotId></item></snapshotSet></other>"
           "<snapshotSet><item><snapshotId>s1</snapshotId>" +
           rest +
           "</item></snapshotSet><snapshotSet><item><snapshotId>no</snapshotId></item></"
           "snapshotSet>"
           "</DescribeSnapshotsResponse>",
       {"s1"}},
      {"a DOCTYPE without declarations",
       "<!DOCTYPE DescribeSnapshotsResponse>" + head +
           "<snapshotSet><item><snapshotId>s1</snapshotId>" + rest +
           "</item></snapshotSet></DescribeSnapshotsResponse>",
       {"s1"}},
      {"Latin-1",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + head +
           "<snapshotSet><item><snapshotId>caf\xE9</snapshotId>" + rest +
           "</item></snapshotSet></DescribeSnapshotsResponse>",
       {"caf\u00E9"}},
  };
  for (const auto& c : cases) {
    for (std::size_t batch : batch_sizes) {
      for (std::size_t size : {std::size_t{1}, std::size_t{3}, c.body.size()}) {
        SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(size) +
                     ", batches of " + std::to_string(batch));
        auto page = read_in_pieces(c.body, size, batch);
        ASSERT_TRUE(page.response.Snapshots);
        std::vector<std::string> ids;
        for (const auto& s : *page.response.Snapshots) ids.push_back(s.SnapshotId);
        EXPECT_EQ(ids, c.ids);
      }
    }
  }
}

TEST(snapshot_stream_reader, a_large_list_keeps_its_order_across_batches) {
  std::string items;
  for (int i = 0; i < 5000; ++i)
    items += samples::snapshot_item("snap-" + std::to_string(i), "vol-" + std::to_string(i % 7));
  const std::string body = samples::snapshots_page(items, "<nextToken>more</nextToken>");
  for (std::size_t batch : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20}) {
    auto page = read_in_pieces(body, 16 * 1024, batch);
    ASSERT_TRUE(page.response.Snapshots);
    ASSERT_EQ(page.response.Snapshots->size(), 5000u) << batch;
    for (int i = 0; i < 5000; ++i)
      ASSERT_EQ((*page.response.Snapshots)[i].SnapshotId, "snap-" + std::to_string(i)) << batch;
    EXPECT_EQ(page.NextToken, "more");
  }
  // With the body's length announced, the list is sized up front and the
  // later batches join it in place.
  for (std::size_t batch : {std::size_t{1}, std::size_t{4096}}) {
    snapshot_stream_reader reader(batch);
    reader.expect_size(body.size());
    for (std::size_t at = 0; at < body.size(); at += 16 * 1024)
      reader.feed(body.substr(at, 16 * 1024));
    auto page = reader.finish();
    ASSERT_TRUE(page.response.Snapshots);
    ASSERT_EQ(page.response.Snapshots->size(), 5000u) << batch;
    for (int i = 0; i < 5000; ++i)
      ASSERT_EQ((*page.response.Snapshots)[i].SnapshotId, "snap-" + std::to_string(i)) << batch;
  }
}

// Everything a reading gives: the records field by field, or the error.
std::string outcome(const std::string& body, std::size_t size, std::size_t batch,
                    snapshot_stream_reader::batch_reading reading) {
  std::string out;
  try {
    snapshot_stream_reader reader(batch, reading);
    for (std::size_t at = 0; at < body.size(); at += size) reader.feed(body.substr(at, size));
    const auto page = reader.finish();
    const auto optional = [](const auto& value) {
      if (!value) return std::string("-");
      if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, std::string>)
        return "[" + *value + "]";
      else
        return std::to_string(*value);
    };
    out += "token " + optional(page.NextToken) + "\n";
    if (!page.response.Snapshots) return out + "no list\n";
    for (const snapshot& s : *page.response.Snapshots) {
      out += "[" + s.SnapshotId + "] [" + s.VolumeId + "] " + optional(s.State) + " " +
             std::to_string(s.StartTime.time_since_epoch().count()) + " " + optional(s.Progress) +
             " " + optional(s.OwnerId) + " " + optional(s.Description) + " " +
             optional(s.VolumeSize);
      if (s.Tags)
        for (const tag& t : *s.Tags) out += " {" + t.Key + "=" + t.Value + "}";
      out += "\n";
    }
  } catch (const response_error& e) {
    out += std::string("error: ") + e.what();
  }
  return out;
}

TEST(snapshot_stream_reader, plain_batches_read_as_expat_reads_them) {
  // Members in the subset the reader scans itself, and each way out of it:
  // the records and the error reported first are expat's either way. Each
  // bad body here is bad inside one member only, so that its error does
  // not race one the rest of the reply would give.
  const std::string good = samples::snapshot_item("snap-1", "vol-1");
  const std::string items[] = {
      good + good,
      "\n  <item>\n\t<snapshotId>snap-2</snapshotId>\n    <volumeId>vol-2</volumeId>"
      "<startTime>2026-01-02T03:04:05Z</startTime><volumeSize> 12 </volumeSize>"
      "<description>a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos;</description>"
      "<tagSet><item><key>k</key><value>   </value></item><item><key/><value/></item>"
      "<item><key>x</key><key>y</key></item></tagSet>"
      "<future><snapshotId>no</snapshotId></future><status>first</status>"
      "<status>second</status></item>\n  ",
      "<item><snapshotId>snap-3</snapshotId><volumeId>vol-3</volumeId>"
      "<startTime>2026-01-02T03:04:05Z</startTime><description> one <b/> two <i>x</i> "
      "</description>"
      "<_odd-name.1>text</_odd-name.1></item>",
      "junk between members" + good,
      good +
          "<item><snapshotId>snap-cr</snapshotId>\r\n<volumeId>v\r\nw</volumeId>"
          "<startTime>2026-01-02T03:04:05Z</startTime></item>",
      good +
          "<item attr=\"1\"><snapshotId>snap-a</snapshotId><volumeId>v</volumeId>"
          "<startTime>2026-01-02T03:04:05Z</startTime></item>",
      good +
          "<item ><snapshotId>s</snapshotId><volumeId>v</volumeId>"
          "<startTime>2026-01-02T03:04:05Z</startTime></item >",
      "<item><snapshotId>snap-\xc3\xa9</snapshotId><volumeId>v]v</volumeId>"
      "<startTime>2026-01-02T03:04:05Z</startTime><description>&#65;&#x42;\x7f</description></"
      "item>",
      "<item><snapshotId>s</snapshotId><volumeId>v</volumeId><startTime>2026-01-02T03:04:05Z"
      "</startTime><description><![CDATA[raw]]><!-- c --><?pi x?></description></item>",
      good + "<item><description>a ]]> b</description></item>",
      good + "<item><description>&unknown;</description></item>",
      good + "<item><description>&amp</description></item>",
      good + "<item><snapshotId>s</snapshotID></item>",
      good + "<item><snapshotId>s</snapshotId>\x01</item>",
      good + "<item><1a>x</1a></item>",
      good + "<item><volumeSize>big</volumeSize></itm>",
      good + "<item><startTime>soon</startTime></item>" + good,
      good + "<item><volumeId>v</volumeId></item><item><snapshotId>s</snapshotId></item>",
      good + "<item><snapshotId>s</snapshotId><volumeId>v</volumeId><startTime/></item>",
  };
  for (const std::string& members : items) {
    const std::string body = samples::snapshots_page(members, "<nextToken>t&amp;</nextToken>");
    for (std::size_t batch : batch_sizes) {
      for (std::size_t size : {std::size_t{1}, std::size_t{5}, body.size()}) {
        EXPECT_EQ(outcome(body, size, batch, snapshot_stream_reader::batch_reading::plain_first),
                  outcome(body, size, batch, snapshot_stream_reader::batch_reading::expat_only))
            << members << "\\nin pieces of " << size << ", batches of " << batch;
      }
    }
  }
}

TEST(snapshot_stream_reader, tags_passed_a_block_at_a_time_read_as_tags_passed_one_by_one) {
  // Inside a member the lexer passes the tags of 64 bytes at a time when
  // the piece holds that many; pieces of one byte never do. Each member
  // below is shifted through every place in a block, so that each of its
  // tags starts, ends and is cut off at every offset, and read both ways:
  // a tag counted wrongly moves the end of a member, which moves a batch
  // boundary or the end of the list, and changes the records or the error.
  const std::string rest = "<volumeId>v</volumeId><startTime>2026-01-02T03:04:05Z</startTime>";
  const std::string long_name(70, 'n');
  const std::string members[] = {
      samples::snapshot_item("snap-1", "vol-1") + samples::snapshot_item("snap-2", "vol-2"),
      "<item><snapshotId>s</snapshotId>" + rest +
          "<tagSet><item><key>k</key><value/></item><item><key/><value>x</value></item>"
          "</tagSet><future><a><b/><c></c><d\n/></a></future></item>",
      "<item><snapshotId>s</snapshotId>" + rest + "<description>a/>b > c</description></item>",
      "<item><snapshotId>s</snapshotId>" + rest + "<" + long_name + ">x</" + long_name + "><" +
          long_name + "/></item>",
      // A start tag longer than a block without an end tag as long.
      "<item><snapshotId>s</snapshotId>" + rest + "<a" + std::string(70, ' ') +
          "><b>x</b></a ><c" + std::string(61, ' ') + "/></item>",
      "<item><snapshotId x=\"a>b\">s</snapshotId><volumeId y='/>'>v</volumeId>"
      "<startTime>2026-01-02T03:04:05Z</startTime></item>",
      "<item><snapshotId>s</snapshotId>" + rest + "<tagSet/><x></x/></item>",
      // Bad inside the member only (its tags still balance), so that the
      // error compared does not race one the rest of the reply would give.
      "<item><snapshotId>s</snapshotId><volumeId<x>v</volumeId>" + rest + "</item>",
      "<item><snapshotId>s</snapshotId>" + rest + "<a></b></item>",
      "<item><snapshotId>s</snapshotId>" + rest + "<description>a &lt b</description></item>",
      "<item><snapshotId>s</snapshotId>" + rest + "</item></item>",
  };
  // How much the parser had been handed when it failed ("of N") depends on
  // the pieces; where it failed does not.
  const auto read = [](const std::string& body, std::size_t piece, std::size_t batch) {
    std::string out =
        outcome(body, piece, batch, snapshot_stream_reader::batch_reading::plain_first);
    const std::size_t of = out.find(" of ");
    if (out.starts_with("error:") && of != std::string::npos) {
      std::size_t digits = of + 4;
      while (digits < out.size() && std::isdigit(static_cast<unsigned char>(out[digits]))) ++digits;
      out.erase(of, digits - of);
    }
    return out;
  };
  for (const std::string& member : members) {
    for (std::size_t shift = 0; shift < 64; ++shift) {
      const std::string body = samples::snapshots_page(
          std::string(shift, ' ') + member + member + member, "<nextToken>t</nextToken>");
      for (std::size_t batch : batch_sizes) {
        ASSERT_EQ(read(body, body.size(), batch), read(body, 1, batch))
            << member << "\nshifted by " << shift << ", batches of " << batch;
      }
    }
  }
  // The well-formed members above are read, not refused.
  for (std::size_t m = 0; m < 6; ++m) {
    const std::string body = samples::snapshots_page(members[m], "");
    EXPECT_THAT(outcome(body, body.size(), 100, snapshot_stream_reader::batch_reading::plain_first),
                Not(HasSubstr("error")))
        << members[m];
  }
}

TEST(snapshot_stream_reader, of_several_bad_batches_the_first_in_the_reply_is_reported) {
  std::string items = "<item><volumeSize>first</volumeSize></item>";
  for (int i = 0; i < 2000; ++i)
    items += samples::snapshot_item("snap-" + std::to_string(i), "vol-1");
  for (int i = 0; i < 50; ++i) items += "<item><startTime>later</startTime></item>";
  const std::string body = samples::snapshots_page(items, "");
  for (int round = 0; round < 20; ++round) {
    try {
      read_in_pieces(body, 64 * 1024, 1);
      ADD_FAILURE() << "a bad volumeSize was accepted";
    } catch (const response_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("element 'volumeSize' is not an integer: 'first'"));
    }
  }
}

// A reply that fits one batch is read on the thread that feeds it; its
// member's failure still comes after the skeleton's own, every time.
TEST(snapshot_stream_reader, a_one_batch_reply_reports_the_skeleton_before_its_member) {
  const std::string bad = samples::snapshots_page("<item><volumeSize>x</volumeSize></item>", "");
  const std::string cut_off = bad.substr(0, bad.rfind('<'));
  for (int round = 0; round < 20; ++round) {
    for (const std::size_t piece : {std::size_t{7}, cut_off.size()}) {
      try {
        read_in_pieces(cut_off, piece);
        ADD_FAILURE() << "a reply cut off was accepted";
      } catch (const response_error& e) {
        EXPECT_THAT(e.what(), Not(HasSubstr("volumeSize"))) << piece;
      }
      try {
        read_in_pieces(bad, piece);
        ADD_FAILURE() << "a bad volumeSize was accepted";
      } catch (const response_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("element 'volumeSize' is not an integer: 'x'")) << piece;
      }
    }
  }
}

TEST(snapshot_stream_reader, reset_forgets_what_an_abandoned_attempt_delivered) {
  snapshot_stream_reader reader;
  std::string first = samples::snapshots_page(samples::snapshot_item("snap-old", "vol-1"), "");
  reader.feed(first.substr(0, first.size() / 2 + 40));
  reader.reset();
  reader.feed(samples::snapshots_page(samples::snapshot_item("snap-new", "vol-2"), ""));
  auto page = reader.finish();
  ASSERT_TRUE(page.response.Snapshots);
  ASSERT_EQ(page.response.Snapshots->size(), 1u);
  EXPECT_EQ(page.response.Snapshots->front().SnapshotId, "snap-new");
}

// What an observer of a listing ends up with: the snapshot IDs at their
// places, what was shown again replacing what was shown before. No lock:
// the reader must show it one range at a time, each before the next, which
// the ThreadSanitizer build checks.
struct observed_listing final : snapshot_listing_observer {
  void appended(std::size_t first, std::span<const snapshot> records) noexcept override {
    ids.resize(first);
    for (const snapshot& s : records) ids.push_back(s.SnapshotId);
    ++calls;
    ranges.push_back(records.size());
  }
  std::vector<std::string> ids;
  std::size_t calls = 0;
  std::vector<std::size_t> ranges;  // records shown at each call
};

std::vector<std::string> ids_after(std::size_t first, const wire::describe_snapshots_page& page) {
  std::vector<std::string> out(first);
  for (const auto& s : page.response.Snapshots.value()) out.push_back(s.SnapshotId);
  return out;
}

TEST(snapshot_stream_reader, an_observer_is_shown_every_record_once_in_order) {
  std::string items;
  for (int i = 0; i < 3000; ++i)
    items += samples::snapshot_item("snap-" + std::to_string(i), "vol-" + std::to_string(i % 3));
  const std::string body = samples::snapshots_page(items, "");
  // Batches read by the workers (one member each, or a few dozen), a
  // list of one batch, and a body read whole by one parser.
  const std::string whole = "<!DOCTYPE DescribeSnapshotsResponse>" + body;
  struct reading {
    const std::string* body;
    std::size_t batch;
    bool in_parts;
  };
  for (const reading r : {reading{&body, 1, true}, reading{&body, 4096, true},
                          reading{&body, std::size_t{1} << 24, false},
                          reading{&whole, 4096, false}}) {
    for (const std::size_t first : {std::size_t{0}, std::size_t{5}}) {
      observed_listing observer;
      snapshot_stream_reader reader(r.batch);
      reader.observe(observer, first);
      reader.expect_size(r.body->size());
      for (std::size_t at = 0; at < r.body->size(); at += 16 * 1024)
        reader.feed(r.body->substr(at, 16 * 1024));
      const auto page = reader.finish();
      ASSERT_EQ(page.response.Snapshots.value().size(), 3000u);
      EXPECT_EQ(observer.ids, ids_after(first, page)) << r.batch << " " << first;
      if (r.in_parts)
        EXPECT_GT(observer.calls, 10u) << r.batch;
      else
        EXPECT_EQ(observer.calls, 1u) << r.batch;
    }
  }
}

TEST(snapshot_stream_reader, the_last_stretch_of_a_long_body_is_read_in_small_batches) {
  // Each range the observer is shown is one batch. With the body's length
  // known, the batches near its end are shared out among the workers: what
  // is left to read once the last byte is in is a small batch, not a whole
  // one. Without the length, every batch but the last is whole.
  std::string items;
  for (int i = 0; i < 12000; ++i)
    items += samples::snapshot_item("snap-" + std::to_string(i), "vol-" + std::to_string(i % 3));
  const std::string body = samples::snapshots_page(items, "");
  ASSERT_GT(body.size(), 8 * snapshot_stream_reader::default_batch_bytes);
  for (const bool sized : {true, false}) {
    observed_listing observer;
    snapshot_stream_reader reader;
    reader.observe(observer, 0);
    if (sized) reader.expect_size(body.size());
    for (std::size_t at = 0; at < body.size(); at += 16 * 1024)
      reader.feed(body.substr(at, 16 * 1024));
    const auto page = reader.finish();
    ASSERT_EQ(observer.ids, ids_after(0, page));
    ASSERT_GE(observer.ranges.size(), 3u);
    const std::size_t whole_batch = observer.ranges.front();
    const std::size_t before_last = observer.ranges[observer.ranges.size() - 2];
    if (sized) {
      EXPECT_LT(before_last * 8, whole_batch) << sized;
      EXPECT_LT(observer.ranges.back() * 8, whole_batch) << sized;
    } else {
      EXPECT_GT(before_last * 2, whole_batch);
    }
  }
}

TEST(snapshot_stream_reader, reset_shows_the_observer_the_restart) {
  std::string old_items, new_items;
  for (int i = 0; i < 2000; ++i) {
    old_items += samples::snapshot_item("snap-old-" + std::to_string(i), "vol-1");
    if (i < 1500) new_items += samples::snapshot_item("snap-new-" + std::to_string(i), "vol-2");
  }
  const std::string abandoned = samples::snapshots_page(old_items, "");
  const std::string body = samples::snapshots_page(new_items, "");
  for (const std::size_t batch : {std::size_t{1000}, std::size_t{1} << 24}) {
    observed_listing observer;
    snapshot_stream_reader reader(batch);
    reader.observe(observer, 7);
    reader.feed(abandoned.substr(0, abandoned.size() * 3 / 4));
    reader.reset();
    // Whatever the abandoned attempt showed is void before the next begins.
    EXPECT_EQ(observer.ids, std::vector<std::string>(7)) << batch;
    reader.feed(body);
    const auto page = reader.finish();
    EXPECT_EQ(observer.ids, ids_after(7, page)) << batch;
  }
}

// A transport that streams like the libcurl one: each step hands its pieces
// to on_body (or returns the body whole when asked to), then may fail.
struct streaming_transport : http_transport {
  struct step {
    std::vector<std::string> pieces;
    std::exception_ptr failure_after;
    bool whole = false;
  };
  std::deque<step> script;
  int sent = 0;
  bool saw_hook = false;

  http_response send(const http_request& request) override {
    ++sent;
    step s = std::move(script.front());
    script.pop_front();
    saw_hook = saw_hook || static_cast<bool>(request.on_body);
    http_response r{200, {}, {}};
    for (const auto& p : s.pieces) {
      if (s.whole || !request.on_body)
        r.body += p;
      else
        request.on_body(p);
    }
    if (s.failure_after) std::rethrow_exception(s.failure_after);
    return r;
  }
};

struct streamed_client_test : testing::Test {
  std::unique_ptr<ec2_api> client() {
    auto t = std::make_unique<streaming_transport>();
    transport = t.get();
    ec2_client_settings s;
    s.region = "us-east-1";
    s.endpoint = "https://ec2.us-east-1.amazonaws.com";
    s.hooks.sleep = [](std::chrono::milliseconds) {};
    s.random = [] { return 0.0; };
    return make_ec2_client_from_parts(
        std::move(s),
        std::make_unique<testing_support::fixed_credentials>(testing_support::test_keys),
        std::move(t));
  }
  static std::vector<std::string> cut(const std::string& body, std::size_t size) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < body.size(); at += size) out.push_back(body.substr(at, size));
    return out;
  }
  static std::vector<std::string> ids(const describe_snapshots_response& r) {
    std::vector<std::string> out;
    for (const auto& s : r.Snapshots.value()) out.push_back(s.SnapshotId);
    return out;
  }
  streaming_transport* transport = nullptr;
};

TEST_F(streamed_client_test, pages_arrive_in_pieces_and_a_broken_attempt_leaves_nothing_behind) {
  auto ec2 = client();
  std::string page1 = samples::snapshots_page(
      samples::snapshot_item("snap-1", "vol-1") + samples::snapshot_item("snap-2", "vol-1"),
      "<nextToken>t2</nextToken>");
  std::string page2 = samples::snapshots_page(samples::snapshot_item("snap-3", "vol-1"), "");
  auto half = cut(page2.substr(0, page2.size() / 2), 9);
  transport->script = {
      {cut(page1, 13), nullptr, false},
      // The connection drops halfway through the second page; the retry
      // must not keep the half page already read.
      {half, std::make_exception_ptr(transport_error("connection reset")), false},
      {cut(page2, 1), nullptr, false},
  };
  auto all = ec2->describe_snapshots({});
  EXPECT_TRUE(transport->saw_hook);
  EXPECT_EQ(transport->sent, 3);
  EXPECT_THAT(ids(all), ElementsAre("snap-1", "snap-2", "snap-3"));
}

TEST_F(streamed_client_test, an_observer_sees_the_pages_one_after_the_other_and_retries_replace) {
  auto ec2 = client();
  std::string items;
  std::vector<std::string> expected = {"snap-1", "snap-2"};
  for (int i = 0; i < 3000; ++i) {
    items += samples::snapshot_item("snap-p2-" + std::to_string(i), "vol-1");
    expected.push_back("snap-p2-" + std::to_string(i));
  }
  const std::string page1 = samples::snapshots_page(
      samples::snapshot_item("snap-1", "vol-1") + samples::snapshot_item("snap-2", "vol-1"),
      "<nextToken>t2</nextToken>");
  const std::string page2 = samples::snapshots_page(items, "");
  // The second page, long enough for several batches, breaks off after
  // some of them have been read; the retry reads it again.
  transport->script = {
      {cut(page1, 13), nullptr, false},
      {cut(page2.substr(0, page2.size() * 2 / 3), 4096),
       std::make_exception_ptr(transport_error("connection reset")), false},
      {cut(page2, 16 * 1024), nullptr, false},
  };
  observed_listing observer;
  const auto all = ec2->describe_snapshots_observed({}, observer);
  EXPECT_EQ(transport->sent, 3);
  EXPECT_EQ(ids(all), expected);
  EXPECT_EQ(observer.ids, expected);
}

TEST_F(streamed_client_test, a_body_returned_whole_is_read_the_same) {
  auto ec2 = client();
  transport->script = {
      {{samples::snapshots_page(samples::snapshot_item("snap-9", "vol-9"), "")}, nullptr, true}};
  EXPECT_THAT(ids(ec2->describe_snapshots({})), ElementsAre("snap-9"));
}

TEST_F(streamed_client_test, an_unreadable_streamed_reply_is_not_retried) {
  auto ec2 = client();
  transport->script = {{{"<html>", "<body>gateway</body></html>"}, nullptr, false},
                       {{samples::snapshots_page("", "")}, nullptr, false}};
  try {
    ec2->describe_snapshots({});
    FAIL() << "no error";
  } catch (const response_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("root element <html>"));
  }
  EXPECT_EQ(transport->sent, 1);
}

}  // namespace
}  // namespace cloud
