// The shared utilities: each is the one place its rule is written, so a
// fault here shows up in every layer at once.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/iso8601.h"
#include "base/text.h"
#include "base/url.h"
#include "base/wildcard.h"

namespace {

// A star matches any run, even an empty one, and a question mark exactly one character. A
// backslash makes the next character literal; as C++ doubles it, "\\*" is the two-character
// pattern \* and matches only a star. The long row of a's has no b, so a matcher retrying every
// split for its four stars would do a great deal of work before failing.
TEST(wildcard_match, ec2_filter_patterns) {
  struct {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything", true},
      {"?", "", false},
      {"?", "x", true},
      {"snap-*", "snap-0abc", true},
      {"snap-*", "vol-0abc", false},
      {"*-backup", "web-backup", true},
      {"*-backup", "web-backup-old", false},
      {"a*b*c", "a__b__c", true},
      {"a*b*c", "a__c__b", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"**", "x", true},
      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},  // no blow-up
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"\\?", "?", true},
      {"\\?", "x", false},
      {"a\\\\b", "a\\b", true},
      {"end\\", "end\\", true},  // a trailing backslash is itself
      {"Name", "name", false},   // case matters
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::wildcard_match(c.pattern, c.text), c.matches)
        << "'" << c.pattern << "' on '" << c.text << "'";
}

TEST(text, case_folding_is_ascii_only) {
  EXPECT_EQ(base::to_lower("Content-Type: TRUE"), "content-type: true");
  EXPECT_EQ(base::to_upper("aipa0abc"), "AIPA0ABC");
  // Full Unicode folding would turn the first letter, C3 89, into C3 A9. Only A to Z may change,
  // so the bytes come back as they were.
  EXPECT_EQ(base::to_lower("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // UTF-8 bytes stay
  EXPECT_TRUE(base::iequals("X-Amz-Date", "x-amz-date"));
  // One text is a prefix of the other, 10 characters against 9, so lengths must count too.
  EXPECT_FALSE(base::iequals("X-Amz-Date", "x-amz-dat"));
  EXPECT_FALSE(base::iequals("abc", "abd"));
}

TEST(env_value, empty_counts_as_unset) {
  // The variable is cleared first, so an inherited value cannot disturb the first check, and again
  // at the end, so later tests in this process do not see it.
  const char* name = "OSTREL_BASE_TEST_VARIABLE";
  ::unsetenv(name);
  EXPECT_EQ(base::env_value(name), std::nullopt);
  ::setenv(name, "", 1);
  EXPECT_EQ(base::env_value(name), std::nullopt);
  ::setenv(name, "ops", 1);
  EXPECT_EQ(base::env_value(name), std::optional<std::string>("ops"));
  ::unsetenv(name);
}

TEST(split_url, scheme_authority_and_path) {
  struct {
    const char* url;
    bool ok;
    const char* scheme;
    const char* authority;
    const char* path;
  } cases[] = {
      {"https://ec2.us-east-1.amazonaws.com", true, "https", "ec2.us-east-1.amazonaws.com", "/"},
      {"HTTP://Host:8080/a/b?x=1#f", true, "http", "Host:8080", "/a/b"},
      {"http://[::1]:9000/p", true, "http", "[::1]:9000", "/p"},
      {"http://user@host", true, "http", "user@host", "/"},
      {"http://host?query", true, "http", "host", "/"},
      {"http://host#frag/x", true, "http", "host", "/"},
      {"ftp://host/", true, "ftp", "host", "/"},  // the caller judges the scheme
      {"https://", true, "https", "", "/"},
      {"host:443/path", false, "", "", ""},
  };
  for (const auto& c : cases) {
    const auto got = base::split_url(c.url);
    // Must stop the test on a mismatch, because the lines below dereference the result.
    ASSERT_EQ(got.has_value(), c.ok) << c.url;
    if (!got) continue;
    EXPECT_EQ(got->scheme, c.scheme) << c.url;
    EXPECT_EQ(got->authority, c.authority) << c.url;
    EXPECT_EQ(got->path, c.path) << c.url;
  }
}

TEST(split_iso8601, fields_fraction_and_what_follows) {
  struct {
    const char* text;
    // The characters allowed between date and time. A space passes with "Tt " and is refused with
    // "Tt".
    const char* separators;
    bool ok;
    int year, month, day, hour, minute, second;
    // The fraction is scaled to six digits and cut, not rounded: .5 gives 500000 and .123456789
    // gives 123456.
    long long micros;
    // Whatever follows the time is handed back uninterpreted, be it an offset, "UTC" or nothing.
    const char* rest;
  } cases[] = {
      {"2026-12-15T03:00:12.000Z", "Tt", true, 2026, 12, 15, 3, 0, 12, 0, "Z"},
      {"2026-01-02t03:04:05.123456789+02:00", "Tt", true, 2026, 1, 2, 3, 4, 5, 123456, "+02:00"},
      {"2026-01-02T03:04:05.5", "Tt", true, 2026, 1, 2, 3, 4, 5, 500000, ""},
      {"2026-01-02 03:04:05UTC", "Tt ", true, 2026, 1, 2, 3, 4, 5, 0, "UTC"},
      {"2026-01-02 03:04:05Z", "Tt", false, 0, 0, 0, 0, 0, 0, 0, ""},
      {"2026-01-02T03:04:05.Z", "Tt", false, 0, 0, 0, 0, 0, 0, 0, ""},
      {"2026-01-02T03:04", "Tt", false, 0, 0, 0, 0, 0, 0, 0, ""},
      {"2026-1-02T03:04:05Z", "Tt", false, 0, 0, 0, 0, 0, 0, 0, ""},
      {"2026-01-02T03-04:05Z", "Tt", false, 0, 0, 0, 0, 0, 0, 0, ""},
      {"20x6-01-02T03:04:05Z", "Tt", false, 0, 0, 0, 0, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    const auto got = base::split_iso8601(c.text, c.separators);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    // Refused rows carry only placeholder fields, so there is nothing more to compare.
    if (!got) continue;
    EXPECT_EQ(got->year, c.year) << c.text;
    EXPECT_EQ(got->month, c.month) << c.text;
    EXPECT_EQ(got->day, c.day) << c.text;
    EXPECT_EQ(got->hour, c.hour) << c.text;
    EXPECT_EQ(got->minute, c.minute) << c.text;
    EXPECT_EQ(got->second, c.second) << c.text;
    EXPECT_EQ(got->micros, c.micros) << c.text;
    EXPECT_EQ(got->rest, c.rest) << c.text;
  }
}

}  // namespace
