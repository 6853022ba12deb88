/*
 * Checks the XML helpers in two groups: turning ISO 8601 text into timestamps and back, then
 * reading values from small in-line documents. The timestamp tests compare against instants built
 * by utc(), while the reading tests first fill the fixture's document with load() and then query
 * it through root(). The reading tests keep three outcomes apart: an absent element gives nullopt,
 * a readable one gives its value, and unreadable numbers and times throw response_error.
 */
#include "cloud/xml.h"

#include <gtest/gtest.h>

#include "cloud/errors.h"

namespace cloud {
namespace {

using namespace std::chrono;

timestamp utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return time_point_cast<milliseconds>(sys_days(year(y) / month(mo) / day(d))) + hours(h) +
         minutes(mi) + seconds(s) + milliseconds(ms);
}

TEST(iso8601, reads_the_forms_aws_sends) {
  // Offsets are taken off to reach UTC: 15:34:41+02:00 becomes 13:34:41, and 00:04:41-01:30
  // becomes 01:34:41. A fraction is scaled by its digit count, so .1 is 100 ms, and .123456 comes
  // back as 123 ms.
  struct {
    const char* text;
    timestamp expected;
  } cases[] = {
      {"2019-02-28T21:28:32.000Z", utc(2019, 2, 28, 21, 28, 32)},
      {"2019-02-28T21:28:32.123Z", utc(2019, 2, 28, 21, 28, 32, 123)},
      {"2019-02-28T21:28:32.1Z", utc(2019, 2, 28, 21, 28, 32, 100)},
      {"2019-02-28T21:28:32.123456Z", utc(2019, 2, 28, 21, 28, 32, 123)},
      {"2019-11-09T13:34:41Z", utc(2019, 11, 9, 13, 34, 41)},
      {"2019-11-09T15:34:41+02:00", utc(2019, 11, 9, 13, 34, 41)},
      {"2019-11-09T00:04:41-01:30", utc(2019, 11, 9, 1, 34, 41)},
      {"2020-02-29T00:00:00Z", utc(2020, 2, 29, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xml::parse_iso8601(c.text), c.expected) << c.text;
  }
  EXPECT_EQ(xml::format_iso8601(utc(2019, 2, 28, 21, 28, 32, 7)), "2019-02-28T21:28:32.007Z");
}

TEST(iso8601, rejects_malformed_text) {
  // Parsing reports bad text as nullopt, not by throwing. A missing zone, 30 February, hour 24 and
  // trailing characters all count as malformed.
  for (const char* bad :
       {"", "2019-02-28", "2019-02-28T21:28:32", "2019-02-28 21:28:32Z", "2019-02-30T21:28:32Z",
        "2019-13-01T00:00:00Z", "2019-02-28T24:00:00Z", "2019-02-28T21:28:32.Z",
        "2019-02-28T21:28:32ZZ", "2019-02-28T21:28:32+2", "20x9-02-28T21:28:32Z"}) {
    EXPECT_FALSE(xml::parse_iso8601(bad).has_value()) << bad;
  }
}

class xml_reading : public testing::Test {
 protected:
  void load(const char* text) { ASSERT_TRUE(doc.load_string(text)) << text; }
  // The node is a handle into doc, so another load() invalidates it.
  pugi::xml_node root() { return doc.document_element(); }
  pugi::xml_document doc;
};

TEST_F(xml_reading, looks_at_direct_children_only_and_ignores_namespaces) {
  load(R"(<r xmlns="http://ec2.amazonaws.com/doc/2016-11-15/"><a><status>deep</status></a>
          <e:status xmlns:e="x">top</e:status><empty/><n> 42 </n><b>TRUE</b><t>true</t>
          <v>a &amp; b &#xD;<!-- c --><![CDATA[<z>]]></v></r>)");
  EXPECT_EQ(xml::text(root(), "status"), "top");
  EXPECT_EQ(xml::text(root(), "empty"), "");
  EXPECT_EQ(xml::text(root(), "missing"), std::nullopt);
  // The text is joined across the comment and the CDATA section, and the carriage return survives
  // because it is written as a character reference.
  EXPECT_EQ(xml::text(root(), "v"), "a & b \r<z>");
  EXPECT_EQ(xml::integer(root(), "n"), 42);
  // The match is case-sensitive: TRUE is present, so it reads as false and not as nullopt.
  EXPECT_EQ(xml::boolean(root(), "b"), false);
  EXPECT_EQ(xml::boolean(root(), "t"), true);
  EXPECT_EQ(xml::boolean(root(), "missing"), std::nullopt);
}

TEST_F(xml_reading, unreadable_values_throw_response_error) {
  load("<r><n>12x</n><e></e><t>yesterday</t></r>");
  EXPECT_THROW(xml::integer(root(), "n"), response_error);
  // An empty element is present, so it is an error where a missing one would be nullopt.
  EXPECT_THROW(xml::integer(root(), "e"), response_error);
  EXPECT_THROW(xml::time(root(), "t"), response_error);
}

TEST_F(xml_reading, lists_tell_missing_from_empty) {
  load("<r><none/><some><item>1</item><other>x</other><item>2</item></some></r>");
  auto read = [](const pugi::xml_node& n) { return std::string(n.child_value()); };
  EXPECT_EQ(xml::read_list(root(), "absent", read), std::nullopt);
  EXPECT_EQ(xml::read_list(root(), "none", read), std::vector<std::string>{});
  // Only item children are read; the element named other is passed over.
  EXPECT_EQ(xml::read_list(root(), "some", read), (std::vector<std::string>{"1", "2"}));
}

}  // namespace
}  // namespace cloud
