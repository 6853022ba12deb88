// The hand-written checks of IDs, instance types, profile ARNs and device
// names accept exactly what the regular expressions they replaced accept:
// on valid samples and on every one-character edit of them (deleted,
// replaced or inserted from an alphabet of the characters that matter).
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "sandbox/request.h"

namespace {

struct form_row {
  const char* name;
  const char* pattern;  // the form as a regular expression
  std::function<bool(const std::string&)> check;
  std::vector<std::string> samples;
  std::string alphabet;
};

// Each sample, with every single character deleted, replaced or inserted.
std::set<std::string> neighbourhood(const std::vector<std::string>& samples,
                                    const std::string& alphabet) {
  std::set<std::string> out;
  for (const std::string& s : samples) {
    out.insert(s);
    for (std::size_t i = 0; i <= s.size(); ++i) {
      if (i < s.size()) out.insert(s.substr(0, i) + s.substr(i + 1));
      for (const char c : alphabet) {
        out.insert(s.substr(0, i) + c + s.substr(i));
        if (i < s.size()) out.insert(s.substr(0, i) + c + s.substr(i + 1));
      }
    }
  }
  return out;
}

std::vector<form_row> forms() {
  const std::string hex_alphabet = "09afgAF-i.: \n";
  return {
      {"instance ID",
       "i-([0-9a-f]{8}|[0-9a-f]{17})",
       [](const std::string& s) { return sandbox::well_formed(s, "i"); },
       {"i-0123abcd", "i-0123456789abcdef0", "i-", "i-0123abc", "i-0123456789abcdef",
        "vol-0123abcd", "i0123abcd", ""},
       hex_alphabet},
      {"volume ID",
       "vol-([0-9a-f]{8}|[0-9a-f]{17})",
       [](const std::string& s) { return sandbox::well_formed(s, "vol"); },
       {"vol-0000000a", "vol-0123456789abcdef0", "vol-", "vo-0000000a", "vol0000000a"},
       hex_alphabet + "lov"},
      {"instance type",
       "[a-z][a-z0-9-]*\\.[a-z0-9]+",
       [](const std::string& s) { return sandbox::valid_instance_type(s); },
       {"t3.micro", "m1.small", "u-6tb1.metal", "a.b", "x-.9", ".micro", "t3.", "t3..micro"},
       "az09-.A_ /"},
      {"instance profile ARN",
       "arn:aws[a-z-]*:iam::[0-9]{12}:instance-profile/[A-Za-z0-9+=,.@_/-]+",
       [](const std::string& s) { return sandbox::valid_profile_arn(s); },
       {"arn:aws:iam::123456789012:instance-profile/restore",
        "arn:aws-us-gov:iam::123456789012:instance-profile/a/b+c=d,e.f@g_h-i",
        "arn:aws-cn:iam::000000000000:instance-profile/X",
        "arn:aws:iam::123456789012:instance-profile/",
        "arn:aws:iam::12345678901:instance-profile/r"},
       "a-:/09A+=,.@_ z!"},
      {"device name",
       "(/dev/)?(sd[a-z]{1,2}[0-9]{0,2}|xvd[a-z]{1,2}[0-9]{0,2})",
       [](const std::string& s) { return sandbox::valid_device_name(s); },
       {"sdf", "/dev/sdf", "/dev/xvda", "xvdba12", "sdaa", "sd", "/dev/", "/dev/sdf123", "sdf1a",
        "/dev/hda", "xvd"},
       "/devsxaz09A-"},
  };
}

TEST(SandboxIdForms, HandWrittenChecksAcceptWhatTheRegularExpressionsAccept) {
  for (const form_row& row : forms()) {
    const std::regex reference(row.pattern);
    int accepted = 0;
    int refused = 0;
    for (const std::string& text : neighbourhood(row.samples, row.alphabet)) {
      const bool expected = std::regex_match(text, reference);
      EXPECT_EQ(row.check(text), expected) << row.name << ": \"" << text << "\"";
      (expected ? accepted : refused)++;
    }
    // Both sides of the boundary are exercised, not just refusals.
    EXPECT_GT(accepted, 20) << row.name;
    EXPECT_GT(refused, 20) << row.name;
  }
}

}  // namespace
