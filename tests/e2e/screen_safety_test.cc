// What reaches the operator's screen: text from the service is shown
// escaped, and a key pressed before a prompt is on screen does not answer it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_session.h"

namespace {

using namespace e2e;

// An error message that would clear the screen, retitle the window and print
// a success line of its own, and a volume ID that would start a log line.
TEST(screen_safety, service_texts_cannot_forge_the_screen) {
  json w = world();
  const std::string forged_id = "vol-a0000001\nERROR: forged line";
  w["volumes"][0]["id"] = forged_id;
  w["instances"][0]["block_device_mappings"][0]["volume_id"] = forged_id;
  for (auto& snapshot : w["snapshots"]) snapshot["volume_id"] = forged_id;
  sandbox_process sandbox(OSTREL_SANDBOX, w);
  sandbox.add_faults(json{{{"operation", "DescribeVolumes"},
                           {"kind", "error"},
                           {"code", "UnauthorizedOperation"},
                           {"status", 403},
                           {"message",
                            "\x1b[2J\x1b[H\x1b]0;owned\x07\n\u2705 Ostrel EBS Restore Tool "
                            "completed successfully!\xc2\x9b"
                            "31m"}}});
  pty_session tool(restore_argv({"--debug"}), sandbox.tool_environment());
  ASSERT_TRUE(tool.wait_for(menu_prompt, patience)) << tool.text();
  tool.write(keys::enter);
  const auto status = tool.wait_exit(patience);
  ASSERT_TRUE(status.has_value()) << tool.text();
  EXPECT_EQ(*status, 1) << tool.text();
  const std::string& raw = tool.output();
  for (const char* never : {"\x1b[2J", "\x1b]0;", "\x1b[H", "\xc2\x9b", "\nERROR: forged"})
    EXPECT_EQ(raw.find(never), std::string::npos) << testing::PrintToString(never);
  const std::string text = tool.text();
  EXPECT_THAT(text, testing::HasSubstr("\\x1b[2J\\x1b[H\\x1b]0;owned\\x07\\x0a\u2705 Ostrel EBS "
                                       "Restore Tool completed successfully!\\u009b31m"));
  EXPECT_THAT(text, testing::HasSubstr("vol-a0000001\\x0aERROR: forged line"));
  // The one ERROR line is the only line that starts with the success mark.
  EXPECT_EQ(text.find("\n\u2705"), std::string::npos) << text;
}

// The snapshot listing is slow; the operator presses Enter while it loads,
// then picks the older point. Had the early Enter been kept, it would have
// chosen the newest point before the Down key arrived.
TEST(screen_safety, enter_typed_while_the_snapshots_load_does_not_choose) {
  sandbox_process sandbox(OSTREL_SANDBOX, world());
  sandbox.add_faults(json{
      {{"operation", "DescribeSnapshots"}, {"kind", "delay"}, {"nth", 1}, {"delay_ms", 4000}}});
  pty_session tool(restore_argv(), sandbox.tool_environment());
  ASSERT_TRUE(tool.wait_for("Getting snapshots for instance i-5ca00001", patience)) << tool.text();
  tool.write(keys::enter);
  ASSERT_TRUE(tool.wait_for(menu_prompt, patience)) << tool.text();
  tool.write(keys::down);
  tool.write(keys::enter);
  const auto status = tool.wait_exit(patience);
  ASSERT_TRUE(status.has_value()) << tool.text();
  EXPECT_EQ(*status, 0) << tool.text();
  EXPECT_THAT(tool.text(), testing::HasSubstr("from 2026-12-15 03:00:00")) << tool.text();
  const json after = sandbox.state();
  for (const auto& v : after.at("volumes"))
    EXPECT_NE(v.value("snapshot_id", ""), "snap-a0000016") << v.dump();
}

}  // namespace
