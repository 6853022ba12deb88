/*
 * Compares the form and query-string helpers with exact expected text: percent coding in both
 * directions, form bodies, the canonical query and the two list dialects. The param_writer tests
 * share one path: the writer is built on `out`, its calls put pairs there, and the whole
 * collection is compared at the end, so a stray or missing parameter fails as well as a wrong
 * value.
 */
#include "cloud/query.h"

#include <gtest/gtest.h>

namespace cloud {
namespace {

TEST(percent_encoding, follows_rfc3986_for_every_reserved_byte) {
  // Multi-byte UTF-8 is encoded byte by byte, so \xC3\xBC has to come out as %C3%BC.
  const std::string input = "a b/c:d~e*f+g=h&i,j!'()\xC3\xBC-_.";
  EXPECT_EQ(percent_encode(input), "a%20b%2Fc%3Ad~e%2Af%2Bg%3Dh%26i%2Cj%21%27%28%29%C3%BC-_.");
  EXPECT_EQ(percent_decode("a%20b%2Fc%3Ad~e%2Af%2Bg%3Dh%26i%2Cj%21%27%28%29%C3%BC-_."), input);
  // botocore's body form writes spaces as '+'; a server reads both.
  EXPECT_EQ(percent_decode("a+b%2Fc%3Ad~e%2Af%2Bg%3Dh%26i%2Cj%21%27%28%29%C3%BC-_."), input);
}

TEST(percent_encoding, decoding_keeps_malformed_escapes_and_optional_plus) {
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("%4a%4A"), "JJ");
  EXPECT_EQ(percent_decode("a+b", false), "a+b");
  // An escape's digits are read only where both are there; a '%' that does
  // not start one is an ordinary byte, and the next '%' may start one.
  using namespace std::string_view_literals;
  // In "%4%41" the first '%' has one digit before the next '%', so "%4" is copied as it stands and
  // "%41" gives 'A'. The NUL row needs its sv suffix: a view made from a plain "\0" literal would
  // be empty.
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"%", "%"},         {"%4", "%4"},     {"%41", "A"},    {"x%41", "xA"},
      {"%%41", "%A"},     {"%4%41", "%4A"}, {"%41%", "A%"},  {"%G1%1G", "%G1%1G"},
      {"%2B+%2b", "+ +"}, {"++", "  "},     {"%00", "\0"sv},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
  EXPECT_EQ(percent_decode("%2B+", false), "++");
}

TEST(percent_encoding, every_byte_value_round_trips) {
  std::string all;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  const std::string encoded = percent_encode(all);
  // Unreserved are 26 + 26 letters, 10 digits and "-_.~"; the other 190 bytes take three
  // characters each, 636 in total.
  EXPECT_EQ(encoded.size(), 66 + 3 * (256 - 66));  // 66 unreserved bytes
  EXPECT_EQ(percent_decode(encoded, false), all);
  EXPECT_EQ(percent_decode(encoded), all);
}

TEST(form, body_round_trips_through_the_parser) {
  query_params params{{"Action", "DescribeSnapshots"},
                      {"NextToken", "eyJ2IjoxfQ=="},
                      {"Filter.1.Value.1", "Created by CreateImage(i-1) for*"},
                      {"Empty", ""}};
  std::string body = form_body(params);
  EXPECT_EQ(body,
            "Action=DescribeSnapshots&NextToken=eyJ2IjoxfQ%3D%3D&Filter.1.Value.1=Created%20by%20"
            "CreateImage%28i-1%29%20for%2A&Empty=");
  EXPECT_EQ(parse_form(body), params);
  // The empty piece in "&&" is skipped, "b" without '=' gets an empty value, and "=x" is kept
  // under an empty key.
  EXPECT_EQ(parse_form("a=1&&b&=x"), (query_params{{"a", "1"}, {"b", ""}, {"", "x"}}));
}

TEST(form, canonical_query_sorts_by_encoded_key_then_value) {
  EXPECT_EQ(canonical_query_string({{"b", "2"}, {"a", "z"}, {"a", "y"}, {"c d", "e f"}}),
            "a=y&a=z&b=2&c%20d=e%20f");
}

struct filter_like {
  std::string Name;
  std::vector<std::string> Values;
};

TEST(param_writer, ec2_dialect_flattens_lists_and_drops_empty_ones) {
  query_params out;
  param_writer w{out, query_dialect::ec2};
  w.add_list("InstanceId", std::vector<std::string>{"i-1", "i-2"});
  w.add_list("Owner", std::vector<std::string>{});
  // The callback gets the numbered prefix, "Filter.1", and the nested add_list extends it to
  // "Filter.1.Value.1". The second filter has no values, so just its Name is written.
  w.add_list("Filter", std::vector<filter_like>{{"volume-id", {"vol-a", "vol-b"}}, {"status", {}}},
             [&](const std::string& prefix, const filter_like& f) {
               w.add(prefix + ".Name", f.Name);
               w.add_list(prefix + ".Value", f.Values);
             });
  w.add("MaxCount", std::int64_t{1});
  w.add_bool("DryRun", false);
  w.add("Absent", std::optional<std::string>{});
  w.add("Flag", std::optional<bool>{true});
  EXPECT_EQ(out, (query_params{{"InstanceId.1", "i-1"},
                               {"InstanceId.2", "i-2"},
                               {"Filter.1.Name", "volume-id"},
                               {"Filter.1.Value.1", "vol-a"},
                               {"Filter.1.Value.2", "vol-b"},
                               {"Filter.2.Name", "status"},
                               {"MaxCount", "1"},
                               {"DryRun", "false"},
                               {"Flag", "true"}}));
}

TEST(param_writer, query_dialect_uses_member_and_sends_empty_lists) {
  query_params out;
  param_writer w{out, query_dialect::query};
  // Unlike in the ec2 dialect, an empty list leaves a trace here: its bare name with an empty
  // value.
  w.add_list("PolicyArns", std::vector<std::string>{});
  w.add_list(
      "Tags", std::vector<filter_like>{{"k", {}}},
      [&](const std::string& prefix, const filter_like& f) { w.add(prefix + ".Key", f.Name); });
  w.add_list("TransitiveTagKeys", std::vector<std::string>{"a"});
  EXPECT_EQ(out, (query_params{{"PolicyArns", ""},
                               {"Tags.member.1.Key", "k"},
                               {"TransitiveTagKeys.member.1", "a"}}));
}

}  // namespace
}  // namespace cloud
