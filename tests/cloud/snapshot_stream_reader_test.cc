// The DescribeSnapshots reply read in pieces: the records must not depend on
// where the body is cut, the text rules must match the other replies', and
// a reply that cannot be one fails early with a message naming the call.
#include "cloud/snapshot_stream_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "cloud/ec2_api.h"
#include "cloud/ec2_client_internal.h"
#include "cloud/xml.h"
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
      <ec2:encrypted>true</ec2:encrypted>
      <ec2:kmsKeyId>arn:aws:kms:us-east-1:111122223333:key/1234abcd-&amp;-key</ec2:kmsKeyId>
      <ec2:encrypted>false</ec2:encrypted>
      <ec2:kmsKeyId>not this key</ec2:kmsKeyId>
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

// Checks the two records of rich_reply in either way of feeding it. The ASSERT lines guard the
// front() and [1] below, since both would read past an empty or short list. A failed ASSERT
// returns from this helper and not from the calling test, so the caller's loop goes on with its
// next cut.
void expect_rich_records(const wire::describe_snapshots_page& page, const std::string& how) {
  SCOPED_TRACE(how);
  ASSERT_TRUE(page.response.Snapshots);
  // Two, although the reply holds four snapshotId elements: the one under notAnItem and the one in
  // the second snapshotSet do not count.
  ASSERT_EQ(page.response.Snapshots->size(), 2u);
  const snapshot& s = page.response.Snapshots->front();
  EXPECT_EQ(s.SnapshotId, "snap-0aaaaaaaaaaaaaaaa");
  EXPECT_EQ(s.VolumeId, "vol-0bbbbbbbbbbbbbbbb");
  // The first status directly under the item wins. The one nested in future belongs to another
  // element, and the later sibling comes too late.
  EXPECT_EQ(s.State, "completed");
  EXPECT_EQ(s.StartTime, xml::parse_iso8601("2026-12-15T03:00:12.345Z"));
  EXPECT_EQ(s.Progress, "100%");
  EXPECT_EQ(s.OwnerId, "111122223333");
  // The reply has " 500 " here. Blanks around an integer are dropped, while the text members keep
  // theirs.
  EXPECT_EQ(s.VolumeSize, 500);
  EXPECT_EQ(s.Encrypted, true);
  EXPECT_EQ(s.KmsKeyId, "arn:aws:kms:us-east-1:111122223333:key/1234abcd-&-key");
  // The comment in the reply sits between the check mark and " done", and the text on its two
  // sides is joined with nothing added. Hexadecimal &#x263A; and decimal &#233; end up as the same
  // UTF-8 that a literal character would give.
  EXPECT_EQ(s.Description, "Nightly <db> & logs \u263A caf\u00E9 \u2713 done");
  ASSERT_TRUE(s.Tags);
  // The CDATA text keeps its angle brackets, and an empty value element gives an empty string. The
  // element named other inside the tagSet adds no tag, nor does the second tagSet.
  EXPECT_THAT(*s.Tags, ElementsAre(tag{"Name", "a <raw> value"}, tag{"empty", ""}));
  const snapshot& bare = (*page.response.Snapshots)[1];
  EXPECT_EQ(bare.SnapshotId, "snap-0cccccccccccccccc");
  EXPECT_EQ(bare.VolumeId, "vol-bare");
  // A member the item lacks stays nullopt rather than turning into "" or false. The item before
  // this one had them, so these lines also show that nothing carries over from one record to the
  // next.
  EXPECT_EQ(bare.State, std::nullopt);
  EXPECT_EQ(bare.Encrypted, std::nullopt);
  EXPECT_EQ(bare.KmsKeyId, std::nullopt);
  EXPECT_EQ(bare.Tags, std::nullopt);
  // The token stands behind the list and behind the ignored second list, so the reader has to go
  // on parsing after the records are complete.
  EXPECT_EQ(page.NextToken, "token/with+chars=");
}

// Feeds the body in steps of size bytes and finishes the reading; substr shortens the last piece
// by itself. The size must not be zero, or the loop would stay at the same place for a body that
// has bytes. With an empty body feed() is not called at all, and finish() alone has to judge the
// reply. The pieces are temporary strings, gone after the call that takes them, so a reader that
// kept views into them would be reading freed memory.
wire::describe_snapshots_page read_in_pieces(const std::string& body, std::size_t size) {
  snapshot_stream_reader reader;
  for (std::size_t at = 0; at < body.size(); at += size) reader.feed(body.substr(at, size));
  return reader.finish();
}

TEST(snapshot_stream_reader, the_records_do_not_depend_on_how_the_body_is_cut) {
  // Pieces of one byte split each tag, entity and multi-byte character; the last size hands over
  // the whole body in a single feed().
  for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                           std::size_t{64}, std::size_t{1000}, rich_reply.size()}) {
    expect_rich_records(read_in_pieces(rich_reply, size), "pieces of " + std::to_string(size));
  }
  // One cut anywhere, including inside names, entities, CDATA ends and
  // UTF-8 sequences.
  for (std::size_t cut = 1; cut < rich_reply.size(); ++cut) {
    // A fresh reader for each cut, so that a fault at one position cannot hide or cause one at the
    // next. The loop runs from 1 to size - 1, which leaves both parts non-empty.
    snapshot_stream_reader reader;
    reader.feed(std::string_view(rich_reply).substr(0, cut));
    reader.feed(std::string_view(rich_reply).substr(cut));
    expect_rich_records(reader.finish(), "cut at " + std::to_string(cut));
  }
  // The function for a whole body must agree with the reader fed in pieces, as callers may get the
  // reply either way.
  expect_rich_records(wire::read_describe_snapshots(rich_reply), "whole");
}

TEST(snapshot_stream_reader, an_element_text_is_its_own_character_data) {
  struct text_case {
    const char* member;                      // inside <item>, before the end
    std::optional<std::string> snapshot_id;  // nullopt: the item has none and is refused
  };
  // The text is the element's own character data put together in order. In "a <inner>not
  // mine</inner> b" the parts "a " and " b" join to "a  b" with two blanks. The section with x and
  // five closing brackets ends at the last two of them and ">", so "x]]]" is left. Blank runs that
  // stand alone beside a CDATA section are dropped, giving " x " and not "  x  ", yet blanks that
  // are the element's whole content are kept.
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
    // The volumeId and startTime are supplied, so the snapshotId is the one required member that a
    // case can leave out.
    std::string body =
        samples::snapshots_page(std::string("<item>") + c.member + "<volumeId>v</volumeId>" +
                                    "<startTime>2019-02-28T21:28:32.000Z</startTime></item>",
                                "");
    for (std::size_t size : {std::size_t{1}, body.size()}) {
      if (!c.snapshot_id) {
        // The inner catch checks the exact message and then rethrows, because EXPECT_THROW has to
        // see the exception leave the statement. Without the throw the macro would report that
        // nothing was thrown.
        EXPECT_THROW(
            try { read_in_pieces(body, size); } catch (const response_error& e) {
              EXPECT_STREQ(e.what(), "the DescribeSnapshots reply has no snapshotId for an item");
              throw;
            },
            response_error)
            << c.member;
        continue;
      }
      auto page = read_in_pieces(body, size);
      ASSERT_TRUE(page.response.Snapshots) << c.member;
      ASSERT_EQ(page.response.Snapshots->size(), 1u) << c.member;
      // Compares a plain string with an optional, which is equal when the optional holds that same
      // text; the nullopt cases have left the loop body above.
      EXPECT_EQ(page.response.Snapshots->front().SnapshotId, c.snapshot_id)
          << c.member << " in pieces of " << size;
    }
  }
}

// Encrypted reads as the other replies' booleans do (only the exact text
// "true" is true); the key is text like any other.
TEST(snapshot_stream_reader, encryption_members_read_as_the_other_replies_read_them) {
  struct encryption_case {
    const char* members;
    std::optional<bool> encrypted;
    std::optional<std::string> kms_key_id;
  };
  // Absent and present-but-odd are kept apart. No encrypted element gives nullopt, while "True", "
  // true " and an empty element give false, as the blanks are not trimmed. An empty kmsKeyId is ""
  // and not nullopt. For " key <!-- split -->2 " the parts " key " and "2 " join to " key 2 ".
  // Names are matched by case, so the capitalised pair in the last row counts as unknown members.
  const encryption_case cases[] = {
      {"", std::nullopt, std::nullopt},
      {"<encrypted>true</encrypted><kmsKeyId>key-1</kmsKeyId>", true, "key-1"},
      {"<encrypted>false</encrypted>", false, std::nullopt},
      {"<encrypted>True</encrypted>", false, std::nullopt},
      {"<encrypted> true </encrypted>", false, std::nullopt},
      {"<encrypted/><kmsKeyId/>", false, ""},
      {"<kmsKeyId> key <!-- split -->2 </kmsKeyId>", std::nullopt, " key 2 "},
      {"<encrypted>true</encrypted><encrypted>false</encrypted>", true, std::nullopt},
      {"<kmsKeyId>first</kmsKeyId><kmsKeyId>second</kmsKeyId>", std::nullopt, "first"},
      {"<KmsKeyId>wrong case</KmsKeyId><Encrypted>true</Encrypted>", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string body =
        samples::snapshots_page(std::string("<item><snapshotId>s</snapshotId><volumeId>v</volumeId>"
                                            "<startTime>2019-02-28T21:28:32.000Z</startTime>") +
                                    c.members + "</item>",
                                "");
    // Pieces of three bytes cut the tags at other places than single bytes or the whole body do,
    // so a state that breaks between two of the sizes shows up.
    for (std::size_t size : {std::size_t{1}, std::size_t{3}, body.size()}) {
      const auto page = read_in_pieces(body, size);
      ASSERT_TRUE(page.response.Snapshots) << c.members;
      ASSERT_EQ(page.response.Snapshots->size(), 1u) << c.members;
      const snapshot& s = page.response.Snapshots->front();
      EXPECT_EQ(s.Encrypted, c.encrypted) << c.members << " in pieces of " << size;
      EXPECT_EQ(s.KmsKeyId, c.kms_key_id) << c.members << " in pieces of " << size;
    }
  }
}

// Callers can tell "the service sent no list" from "the list is empty", so the reader must set the
// optional when it sees the wrapper and not when it sees the first item.
TEST(snapshot_stream_reader, lists_are_absent_without_their_wrapper_and_empty_with_it) {
  auto none = wire::read_describe_snapshots(
      "<DescribeSnapshotsResponse><requestId>r</requestId></DescribeSnapshotsResponse>");
  EXPECT_EQ(none.response.Snapshots, std::nullopt);
  EXPECT_EQ(none.NextToken, std::nullopt);
  // An empty nextToken is present with the value "", unlike the missing one above. Code that looks
  // for a further page has to handle both.
  auto empty = wire::read_describe_snapshots(samples::snapshots_page("", "<nextToken/>"));
  ASSERT_TRUE(empty.response.Snapshots);
  EXPECT_TRUE(empty.response.Snapshots->empty());
  EXPECT_EQ(empty.NextToken, "");
  // The first item has an empty tagSet and the second, from the sample, has none. That order would
  // show up a tag list left over from the item before.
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

// Runs each bad body through three piece sizes and expects the same message from all of them,
// whether feed() notices the fault or finish() does.
TEST(snapshot_stream_reader, a_reply_that_cannot_be_one_fails_with_the_call_named) {
  struct failure_case {
    std::string body;
    // Matched as a substring, so a row can give just the part that matters and leave out details
    // such as a position.
    std::string message;
  };
  const std::string item = samples::snapshot_item("snap-1", "vol-1");
  // Several rows have more than one fault, and they fix which is reported. The item with the
  // volumeSize "big" also has no snapshotId, yet the bad value is named, because it is met before
  // the item ends. An item without any content lacks three required members and the snapshotId is
  // the one reported. A fault in the second item must not be answered with a list holding the
  // first.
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
      // Behind a whole item: a bad member after good ones fails the reply,
      // it does not end the list early.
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
    // One more than the length still gives a single piece and is not zero for the empty body.
    for (std::size_t size : {std::size_t{1}, std::size_t{5}, c.body.size() + 1}) {
      try {
        read_in_pieces(c.body, size);
        // ADD_FAILURE and not FAIL, which would return from the test and skip the remaining cases.
        ADD_FAILURE() << "no error for " << c.body;
      } catch (const response_error& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.body << " in pieces of " << size;
      }
    }
  }
}

// Failing early spares the client the rest of a long wrong reply. Once a call has thrown, later
// ones must throw too, or a caller that carried on could end up with part of a list taken for the
// whole.
TEST(snapshot_stream_reader, a_wrong_reply_fails_before_its_end_arrives_and_stays_failed) {
  snapshot_stream_reader reader;
  // The root start tag is enough to tell that this is another kind of document; nothing has to be
  // closed first.
  EXPECT_THROW(reader.feed("<html><body>"), response_error);
  EXPECT_THROW(reader.feed("<p>more</p>"), response_error);
  EXPECT_THROW(reader.finish(), response_error);

  // A bad value inside the list fails the piece that holds it, and the
  // reader stays failed.
  snapshot_stream_reader bad_value;
  const std::string body = samples::snapshots_page(
      "<item><volumeSize>x</volumeSize></item>" + samples::snapshot_item("snap-1", "vol-1"), "");
  // Just behind the first "</item>", which is 7 characters long and closes the bad item. The first
  // piece therefore holds the whole bad member and nothing of the good item after it.
  const std::size_t past_value = body.find("</item>") + 7;
  try {
    bad_value.feed(body.substr(0, past_value));
    ADD_FAILURE() << "a bad volumeSize was accepted";
  } catch (const response_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("element 'volumeSize' is not an integer: 'x'"));
  }
  // What is left of the body is well-formed and has a good item in it, so an error here can only
  // come from the failure the reader remembers.
  EXPECT_THROW(bad_value.feed(body.substr(past_value)), response_error);
  EXPECT_THROW(bad_value.finish(), response_error);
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
  // The quoted '>' is in the root tag of all the cases below. A reader that ended the tag at the
  // first '>' would take the rest of the attribute for text.
  const std::string head = "<DescribeSnapshotsResponse a=\"x>y\">";
  // What every snapshot has besides its ID.
  const std::string rest = "<volumeId>v</volumeId><startTime>2019-02-28T21:28:32Z</startTime>";
  // The quoted "/>" must not make an item self-closing, which would cost it its members. In the
  // second case the ID itself is "</item>", held in CDATA, so cutting an item at the first such
  // text would end it too early. The list under other comes before the real one and must not use
  // up the rule that the first list counts. In the Latin-1 case the single byte E9 has to come out
  // as the two-byte UTF-8 form of the same letter.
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
    for (std::size_t size : {std::size_t{1}, std::size_t{3}, c.body.size()}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(size));
      auto page = read_in_pieces(c.body, size);
      ASSERT_TRUE(page.response.Snapshots);
      std::vector<std::string> ids;
      for (const auto& s : *page.response.Snapshots) ids.push_back(s.SnapshotId);
      // Comparing the vectors checks the order and the count together, so a record read twice or
      // one taken from a comment fails here too.
      EXPECT_EQ(ids, c.ids);
    }
  }
}

TEST(snapshot_stream_reader, a_large_list_keeps_its_order_whatever_length_is_announced) {
  std::string items;
  for (int i = 0; i < 5000; ++i)
    items += samples::snapshot_item("snap-" + std::to_string(i), "vol-" + std::to_string(i % 7));
  const std::string body = samples::snapshots_page(items, "<nextToken>more</nextToken>");
  // No length, the true one, one far too small or too large (a hint only,
  // which must never cost a record), and one beyond any reply.
  const std::optional<std::uint64_t> announced[] = {std::nullopt, body.size(), 10, body.size() * 50,
                                                    std::uint64_t{1} << 40};
  for (const auto& length : announced) {
    const std::string how = length ? std::to_string(*length) : "none";
    snapshot_stream_reader reader;
    // Given before the first feed(), when a hint on the length can still be of use for reserving
    // room. The nullopt case skips the call altogether.
    if (length) reader.expect_size(*length);
    for (std::size_t at = 0; at < body.size(); at += 16 * 1024)
      reader.feed(body.substr(at, 16 * 1024));
    auto page = reader.finish();
    ASSERT_TRUE(page.response.Snapshots) << how;
    ASSERT_EQ(page.response.Snapshots->size(), 5000u) << how;
    // ASSERT and not EXPECT: a list shifted by one record would otherwise print thousands of
    // failures.
    for (int i = 0; i < 5000; ++i)
      ASSERT_EQ((*page.response.Snapshots)[i].SnapshotId, "snap-" + std::to_string(i)) << how;
    EXPECT_EQ(page.NextToken, "more") << how;
    // The true length sizes the list once: little room is left over.
    if (length == body.size()) {
      // The bound is 5000 * 11 / 10 = 5500 entries. Growth by doubling would pass it, for instance
      // with 8192 entries when started from one, so a list that was not sized from the announced
      // length is noticed. For the wrong lengths just the content is checked.
      EXPECT_LT(page.response.Snapshots->capacity(), 5000u * 11 / 10) << how;
    }
  }
}

// Everything a reading gives: the records field by field, or the error,
// less how much the parser had been handed when it failed ("of N"), which
// depends on the pieces; where it failed does not.
std::string outcome(const std::string& body, std::size_t size) {
  // Stays empty until finish() has returned, so the outcome of a failed reading begins with
  // "error:". The test below relies on that prefix to tell the two results apart.
  std::string out;
  try {
    snapshot_stream_reader reader;
    for (std::size_t at = 0; at < body.size(); at += size) reader.feed(body.substr(at, size));
    const auto page = reader.finish();
    // Writes "-" for an absent value and puts brackets around a string, so that an empty one,
    // "[]", differs from a missing one. Numbers and booleans go through to_string, which gives 1
    // for true. The branch has to be if constexpr because to_string does not accept a std::string,
    // and a plain if would need both branches to compile.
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
      // The time is written as the raw tick count of its clock, which keeps fractions of a second
      // that a formatted date could lose.
      out += "[" + s.SnapshotId + "] [" + s.VolumeId + "] " + optional(s.State) + " " +
             std::to_string(s.StartTime.time_since_epoch().count()) + " " + optional(s.Progress) +
             " " + optional(s.OwnerId) + " " + optional(s.Description) + " " +
             optional(s.VolumeSize) + " " + optional(s.Encrypted) + " " + optional(s.KmsKeyId);
      if (s.Tags)
        for (const tag& t : *s.Tags) out += " {" + t.Key + "=" + t.Value + "}";
      out += "\n";
    }
  } catch (const response_error& e) {
    out += std::string("error: ") + e.what();
    // Cuts " of " and the digits behind it. For " of 512" the scan starts 4 characters in and
    // stops after 3 digits, so 7 characters go. Just the first " of " in the message is handled,
    // and it is handled alike for each piece size, so the texts stay comparable.
    const std::size_t of = out.find(" of ");
    if (of != std::string::npos) {
      std::size_t digits = of + 4;
      while (digits < out.size() && std::isdigit(static_cast<unsigned char>(out[digits]))) ++digits;
      out.erase(of, digits - of);
    }
  }
  return out;
}

TEST(snapshot_stream_reader, members_odd_or_malformed_read_the_same_in_any_pieces) {
  // Well-formed members of every shape, then members bad inside themselves
  // only: each is read, or refused, the same way however the body is cut,
  // and a bad one is an error, never a list that ends before it.
  struct member_case {
    std::string members;
    // Whether the reply as a whole can be read. It is checked against the reading in one piece,
    // and the other sizes then have to match that outcome in full, error text included.
    bool readable;
  };
  const std::string good = samples::snapshot_item("snap-1", "vol-1");
  const std::string rest = "<volumeId>v</volumeId><startTime>2026-01-02T03:04:05Z</startTime>";
  // At 70 characters the name is longer than the largest piece of 64 used below, so no single
  // piece holds it whole. The run of 70 blanks in one of the tags does the same for space inside
  // markup.
  const std::string long_name(70, 'n');
  // The pairs matter. "a/>b > c" is legal text, but "a ]]> b" is not, since XML forbids "]]>" in
  // character data. Written as two sections, "<![CDATA[a]]]]><![CDATA[>b]]>" is fine and reads as
  // "a]]" followed by ">b". The CR LF row must read the same when a piece ends between the two
  // characters. Most bad rows start with a good item, so a reader that quietly stopped at the
  // fault would return one record instead of an error.
  const member_case cases[] = {
      {good + good, true},
      {"\n  <item>\n\t<snapshotId>snap-2</snapshotId>\n    <volumeId>vol-2</volumeId>"
       "<startTime>2026-01-02T03:04:05Z</startTime><volumeSize> 12 </volumeSize>"
       "<description>a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos;</description>"
       "<tagSet><item><key>k</key><value>   </value></item><item><key/><value/></item>"
       "<item><key>x</key><key>y</key></item></tagSet>"
       "<future><snapshotId>no</snapshotId></future><status>first</status>"
       "<status>second</status></item>\n  ",
       true},
      {"<item><snapshotId>snap-3</snapshotId>" + rest +
           "<description> one <b/> two <i>x</i> </description><_odd-name.1>text</_odd-name.1>"
           "</item>",
       true},
      {"junk between members" + good, true},
      {good + "<item><snapshotId>snap-cr</snapshotId>\r\n<volumeId>v\r\nw</volumeId>"
              "<startTime>2026-01-02T03:04:05Z</startTime></item>",
       true},
      {good + "<item attr=\"1\"><snapshotId x=\"a>b\">snap-a</snapshotId><volumeId y='/>'>v"
              "</volumeId><startTime>2026-01-02T03:04:05Z</startTime></item>",
       true},
      {good + "<item ><snapshotId>s</snapshotId>" + rest + "</item >", true},
      {"<item><snapshotId>snap-\xc3\xa9</snapshotId><volumeId>v]v</volumeId>"
       "<startTime>2026-01-02T03:04:05Z</startTime><description>&#65;&#x42;\x7f</description>"
       "</item>",
       true},
      {"<item><snapshotId>s</snapshotId>" + rest +
           "<description><![CDATA[raw]]><!-- c --><?pi x?></description></item>",
       true},
      {"<item><snapshotId>s</snapshotId>" + rest +
           "<description><![CDATA[a]]]]><![CDATA[>b]]></description></item>",
       true},
      {"<item><snapshotId>s</snapshotId>" + rest +
           "<tagSet><item><key>k</key><value/></item><item><key/><value>x</value></item>"
           "</tagSet><future><a><b/><c></c><d\n/></a></future></item>",
       true},
      {"<item><snapshotId>s</snapshotId>" + rest + "<description>a/>b > c</description></item>",
       true},
      {"<item><snapshotId>s</snapshotId>" + rest + "<" + long_name + ">x</" + long_name + "><" +
           long_name + "/><a" + std::string(70, ' ') + "><b>x</b></a ></item>",
       true},
      {good + "<item><description>a ]]> b</description></item>", false},
      {good + "<item><description>&unknown;</description></item>", false},
      {good + "<item><description>&amp</description></item>", false},
      {good + "<item><description>a &lt b</description></item>", false},
      {good + "<item><description><![CDATA[never closed</description></item>", false},
      {good + "<item><snapshotId>s</snapshotID></item>", false},
      {good + "<item><snapshotId>s</snapshotId>\x01</item>", false},
      {good + "<item><1a>x</1a></item>", false},
      {good + "<item><volumeSize>big</volumeSize></itm>", false},
      {good + "<item><startTime>soon</startTime></item>" + good, false},
      {good + "<item><volumeId>v</volumeId></item><item><snapshotId>s</snapshotId></item>", false},
      {good + "<item><snapshotId>s</snapshotId><volumeId>v</volumeId><startTime/></item>", false},
      {good + "<item><snapshotId>s</snapshotId>" + rest + "<tagSet/><x></x/></item>", false},
      {good + "<item><snapshotId>s</snapshotId><volumeId<x>v</volumeId>" + rest + "</item>", false},
      {good + "<item><snapshotId>s</snapshotId>" + rest + "<a></b></item>", false},
      {good + "<item><snapshotId>s</snapshotId>" + rest + "</item></item>", false},
  };
  for (const auto& c : cases) {
    // The token follows the list and needs an entity resolved, so for readable members the outcome
    // also proves that parsing went on correctly behind them.
    const std::string body = samples::snapshots_page(c.members, "<nextToken>t&amp;</nextToken>");
    // The reading in one piece is the yardstick for the others.
    const std::string whole = outcome(body, body.size());
    // Compares two booleans: an error is expected exactly when the case is not readable. Without
    // this line, a reader that refused everything would still pass the comparison between sizes.
    EXPECT_EQ(whole.starts_with("error:"), !c.readable) << c.members << "\n" << whole;
    for (std::size_t size : {std::size_t{1}, std::size_t{5}, std::size_t{64}})
      EXPECT_EQ(outcome(body, size), whole) << c.members << "\nin pieces of " << size;
  }
}

TEST(snapshot_stream_reader, of_several_bad_members_the_first_in_the_reply_is_reported) {
  // The early and the late faults differ in member and in value, so the message alone shows which
  // of them was reported. The 2000 good items keep them far apart.
  std::string items = "<item><volumeSize>first</volumeSize></item>";
  for (int i = 0; i < 2000; ++i)
    items += samples::snapshot_item("snap-" + std::to_string(i), "vol-1");
  for (int i = 0; i < 50; ++i) items += "<item><startTime>later</startTime></item>";
  const std::string body = samples::snapshots_page(items, "");
  // Seven bytes bring an item in over many calls, while 64 KiB bring in hundreds of items with
  // one. In both the place in the reply has to decide which error wins.
  for (const std::size_t piece : {std::size_t{7}, std::size_t{64} * 1024}) {
    try {
      read_in_pieces(body, piece);
      ADD_FAILURE() << "a bad volumeSize was accepted";
    } catch (const response_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("element 'volumeSize' is not an integer: 'first'")) << piece;
    }
  }
}

// A reply cut off before its bad member ends is reported as cut off; the
// whole one names the member.
TEST(snapshot_stream_reader, a_cut_off_reply_is_unreadable_and_a_whole_one_names_its_bad_member) {
  const std::string bad = samples::snapshots_page("<item><volumeSize>x</volumeSize></item>", "");
  // Ends right after the "x", before the closing tag. The value may not be complete at that point,
  // so the reader cannot yet call it a bad integer and has to report the missing end instead.
  const std::string cut_off = bad.substr(0, bad.find("</volumeSize>"));
  // The second size is larger than the shortened body as well, so both replies are also tried in
  // one piece.
  for (const std::size_t piece : {std::size_t{7}, bad.size()}) {
    try {
      read_in_pieces(cut_off, piece);
      ADD_FAILURE() << "a reply cut off was accepted";
    } catch (const response_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("not a readable XML document")) << piece;
      // The half-read member must not appear in the message, or a broken connection would look
      // like a wrong value from the service.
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

// The client reads a page again after a broken attempt, so reset() has to drop the records, the
// parser's position and a remembered failure together.
TEST(snapshot_stream_reader, reset_forgets_what_an_abandoned_attempt_delivered) {
  snapshot_stream_reader reader;
  std::string first = samples::snapshots_page(samples::snapshot_item("snap-old", "vol-1"), "");
  // Stops past the middle of the reply without calling finish(), as an attempt does when its
  // connection is lost.
  reader.feed(first.substr(0, first.size() / 2 + 40));
  reader.reset();
  reader.feed(samples::snapshots_page(samples::snapshot_item("snap-new", "vol-2"), ""));
  auto page = reader.finish();
  ASSERT_TRUE(page.response.Snapshots);
  // One record and not two: what the first attempt delivered is gone, and the new reply was parsed
  // from its own beginning instead of as a continuation.
  ASSERT_EQ(page.response.Snapshots->size(), 1u);
  EXPECT_EQ(page.response.Snapshots->front().SnapshotId, "snap-new");
  // A reader that failed is whole again after reset().
  snapshot_stream_reader failed;
  EXPECT_THROW(failed.feed("<html>"), response_error);
  failed.reset();
  failed.feed(samples::snapshots_page(samples::snapshot_item("snap-again", "vol-2"), ""));
  // value() and at() throw when the list or the record is missing, so a failure here ends the test
  // with an exception and not with a read out of bounds.
  EXPECT_EQ(failed.finish().response.Snapshots.value().at(0).SnapshotId, "snap-again");
}

// A transport that streams like the libcurl one: each step hands its pieces
// to on_body (or returns the body whole when asked to), then may fail.
struct streaming_transport : http_transport {
  // What one send() does. A step is used up by the call that plays it, so a retry gets the next
  // step and not the same one.
  struct step {
    std::vector<std::string> pieces;
    // Null for a step that succeeds. Otherwise it is rethrown once the pieces are out, which
    // leaves the caller with data from an attempt that failed.
    std::exception_ptr failure_after;
    bool whole = false;
  };
  // Needs a step for each send() the test will cause: front() on an empty deque is undefined, so a
  // request too many would not fail neatly.
  std::deque<step> script;
  int sent = 0;
  // Stays true once a request has carried the hook, even if a later one comes without it.
  bool saw_hook = false;

  http_response send(const http_request& request) override {
    ++sent;
    // Moved out before pop_front() destroys the entry. Both happen before anything can throw, so a
    // failing step is not played twice.
    step s = std::move(script.front());
    script.pop_front();
    saw_hook = saw_hook || static_cast<bool>(request.on_body);
    http_response r{200, {}, {}};
    for (const auto& p : s.pieces) {
      // Pieces given to the hook are not added to r.body as well; the client would otherwise have
      // the same reply in two places. Without a hook the body is collected, whatever the step asks
      // for.
      if (s.whole || !request.on_body)
        r.body += p;
      else
        request.on_body(p);
    }
    // Comes after the loop on purpose: thrown earlier, it would leave no half-read page for the
    // client to discard.
    if (s.failure_after) std::rethrow_exception(s.failure_after);
    return r;
  }
};

struct streamed_client_test : testing::Test {
  std::unique_ptr<ec2_api> client() {
    auto t = std::make_unique<streaming_transport>();
    // Taken before the move below, after which t is null. The client owns the transport, so this
    // pointer is good for as long as the test keeps the client.
    transport = t.get();
    ec2_client_settings s;
    s.region = "us-east-1";
    s.endpoint = "https://ec2.us-east-1.amazonaws.com";
    // Retries go through without real waiting, and the fixed random value keeps their timing the
    // same from run to run.
    s.hooks.sleep = [](std::chrono::milliseconds) {};
    s.random = [] { return 0.0; };
    return make_ec2_client_from_parts(
        std::move(s),
        std::make_unique<testing_support::fixed_credentials>(testing_support::test_keys),
        std::move(t));
  }
  // The same cutting as in read_in_pieces(), kept as a list so that a step can play it later. The
  // size must not be zero here either.
  static std::vector<std::string> cut(const std::string& body, std::size_t size) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < body.size(); at += size) out.push_back(body.substr(at, size));
    return out;
  }
  static std::vector<std::string> ids(const describe_snapshots_response& r) {
    std::vector<std::string> out;
    // value() throws when the reply had no list at all, so a test cannot mistake that for an empty
    // one.
    for (const auto& s : r.Snapshots.value()) out.push_back(s.SnapshotId);
    return out;
  }
  // Null until client() has run, so a test has to make its client before it sets the script.
  streaming_transport* transport = nullptr;
};

TEST_F(streamed_client_test, pages_arrive_in_pieces_and_a_broken_attempt_leaves_nothing_behind) {
  auto ec2 = client();
  std::string page1 = samples::snapshots_page(
      samples::snapshot_item("snap-1", "vol-1") + samples::snapshot_item("snap-2", "vol-1"),
      "<nextToken>t2</nextToken>");
  std::string page2 = samples::snapshots_page(samples::snapshot_item("snap-3", "vol-1"), "");
  // The first half of the second page, in pieces that differ in size from those of the retry, so
  // the two attempts do not share their cuts.
  auto half = cut(page2.substr(0, page2.size() / 2), 9);
  transport->script = {
      {cut(page1, 13), nullptr, false},
      // The connection drops halfway through the second page; the retry
      // must not keep the half page already read.
      {half, std::make_exception_ptr(transport_error("connection reset")), false},
      {cut(page2, 1), nullptr, false},
  };
  // A single call: the client follows the token "t2" to the second page by itself and retries that
  // page when it breaks.
  auto all = ec2->describe_snapshots({});
  EXPECT_TRUE(transport->saw_hook);
  // One request for the first page and two for the second. A fourth would mean that the retry had
  // started over from the first page.
  EXPECT_EQ(transport->sent, 3);
  // The records of the first page have to survive the reset between the two attempts at the
  // second.
  EXPECT_THAT(ids(all), ElementsAre("snap-1", "snap-2", "snap-3"));
}

TEST_F(streamed_client_test, a_long_page_read_again_after_a_break_replaces_what_was_read) {
  auto ec2 = client();
  std::string items;
  // Starts with the two records of the first page; the loop adds the 3000 of the second in the
  // order they are sent, which makes 3002.
  std::vector<std::string> expected = {"snap-1", "snap-2"};
  for (int i = 0; i < 3000; ++i) {
    items += samples::snapshot_item("snap-p2-" + std::to_string(i), "vol-1");
    expected.push_back("snap-p2-" + std::to_string(i));
  }
  const std::string page1 = samples::snapshots_page(
      samples::snapshot_item("snap-1", "vol-1") + samples::snapshot_item("snap-2", "vol-1"),
      "<nextToken>t2</nextToken>");
  const std::string page2 = samples::snapshots_page(items, "");
  // The second page breaks off after thousands of its snapshots have been
  // read; the retry reads it again, and only the retry's records count.
  transport->script = {
      {cut(page1, 13), nullptr, false},
      {cut(page2.substr(0, page2.size() * 2 / 3), 4096),
       std::make_exception_ptr(transport_error("connection reset")), false},
      {cut(page2, 16 * 1024), nullptr, false},
  };
  const auto all = ec2->describe_snapshots({});
  EXPECT_EQ(transport->sent, 3);
  // Compares the full sequence, which would catch a record kept from the broken attempt, one lost
  // at the join of the pages and a change of order.
  EXPECT_EQ(ids(all), expected);
}

TEST_F(streamed_client_test, a_body_returned_whole_is_read_the_same) {
  auto ec2 = client();
  // The step is marked whole, so the body comes back in the response although the request carries
  // the hook. The client has to notice that nothing was streamed and read the returned body.
  transport->script = {
      {{samples::snapshots_page(samples::snapshot_item("snap-9", "vol-9"), "")}, nullptr, true}};
  EXPECT_THAT(ids(ec2->describe_snapshots({})), ElementsAre("snap-9"));
}

TEST_F(streamed_client_test, an_unreadable_streamed_reply_is_not_retried) {
  auto ec2 = client();
  // The second step would answer a retry with a good, empty page. If the client did try again, the
  // call would return normally and reach the FAIL below.
  transport->script = {{{"<html>", "<body>gateway</body></html>"}, nullptr, false},
                       {{samples::snapshots_page("", "")}, nullptr, false}};
  try {
    ec2->describe_snapshots({});
    FAIL() << "no error";
  } catch (const response_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("root element <html>"));
  }
  // A reply that arrived but is of the wrong kind is an answer, unlike the lost connection in the
  // tests above, so it is not asked for a second time.
  EXPECT_EQ(transport->sent, 1);
}

}  // namespace
}  // namespace cloud

namespace cloud::wire {
namespace {

TEST(snapshot_stream_reader, a_member_over_one_mebibyte_is_refused_however_it_arrives) {
  // Builds a reply in which the description alone varies in length, so that a refusal can come
  // from nothing else.
  const auto reply = [](std::size_t description_bytes) {
    return "<DescribeSnapshotsResponse><snapshotSet><item><snapshotId>snap-1</snapshotId>"
           "<volumeId>vol-1</volumeId><startTime>2026-12-15T03:00:11.000Z</startTime>"
           "<description>" +
           std::string(description_bytes, 'd') +
           "</description></item></snapshotSet></DescribeSnapshotsResponse>";
  };
  // The limit itself is still allowed. The item around this description is longer than the limit
  // by its tags and other members and is read all the same, so the limit is not on the item.
  const std::string at_limit = reply(xml::max_member_bytes);
  EXPECT_EQ(read_describe_snapshots(at_limit).response.Snapshots->at(0).Description->size(),
            xml::max_member_bytes);
  const std::string over = reply(xml::max_member_bytes + 1);
  // In pieces of 4096 bytes the description grows over many calls, and the reader has to keep
  // count across them. In one piece it is there at once, and the same limit has to hold.
  for (const std::size_t piece : {std::size_t{4096}, over.size()}) {
    SCOPED_TRACE(piece);
    try {
      snapshot_stream_reader reader;
      for (std::size_t at = 0; at < over.size(); at += piece)
        reader.feed(std::string_view(over).substr(at, piece));
      reader.finish();
      // FAIL returns from the test, so the other piece size is not tried after a body was wrongly
      // accepted.
      FAIL() << "read";
    } catch (const response_error& e) {
      // The whole message is compared, so it may not contain a position or anything else that
      // depends on the pieces.
      EXPECT_STREQ(e.what(), "DescribeSnapshots: the reply has a member over 1 MiB");
    }
  }
}

}  // namespace
}  // namespace cloud::wire
