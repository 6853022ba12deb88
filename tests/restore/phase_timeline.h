// One ordered account of what a phase did: the EC2 calls it made (through a
// fake_ec2), the log records, the status lines it showed and the waits, so a
// test can check the sequence an operator and the service would see.
//
//   phase_timeline t;            // installs the seams for the test's life
//   step_context s;
//   stop_target(s.on(t.ec2), "i-1");
//   EXPECT_EQ(t.events(), (std::vector<std::string>{"call StopInstances", ...}));
//
// Event texts: "call OPERATION", "INFO message" / "DEBUG message" (each
// record once, its lines as logged), "status TEXT" (a status line opening,
// countdowns with their first text), "wait 1s x30" (a run of equal waits).
#pragma once

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/text.h"
#include "fake_ec2.h"
#include "support/ui_env.h"
#include "ui/env.h"
#include "ui/log.h"

namespace restore::testing {

class phase_timeline {
 public:
  phase_timeline() : ec2(*this) {
    console_buffer_ = open_memstream(&console_text_, &console_size_);
    sink_ = std::make_shared<capture_sink>(*this);
    ui::env e = test_support::test_env(console_buffer_);
    e.debug_mode = true;
    e.log_sinks = {sink_};
    e.sleep = [this](std::chrono::duration<double> d) { add(fmt::format("wait {}s", d.count())); };
    env_ = std::make_unique<ui::scoped_env>(std::move(e));
  }
  ~phase_timeline() {
    env_.reset();
    std::fclose(console_buffer_);
    std::free(console_text_);
  }
  phase_timeline(const phase_timeline&) = delete;
  phase_timeline& operator=(const phase_timeline&) = delete;

  // Every event so far, runs of equal waits folded into "wait 1s x30".
  std::vector<std::string> events() {
    drain_console();
    std::vector<std::string> folded;
    std::size_t i = 0;
    while (i < raw_.size()) {
      std::size_t j = i + 1;
      if (raw_[i].starts_with("wait "))
        while (j < raw_.size() && raw_[j] == raw_[i]) ++j;
      folded.push_back(j - i > 1 ? fmt::format("{} x{}", raw_[i], j - i) : raw_[i]);
      i = j;
    }
    return folded;
  }

  // The events that start with `prefix` ("INFO ", "call ", ...).
  std::vector<std::string> events_starting(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& e : events())
      if (e.starts_with(prefix)) out.push_back(e);
    return out;
  }

  // A fake_ec2 whose calls also land in the timeline.
  struct recording_ec2 : fake_ec2 {
    explicit recording_ec2(phase_timeline& t) : timeline(t) {}
    phase_timeline& timeline;

    cloud::describe_instances_response describe_instances(
        const cloud::describe_instances_request& r) override {
      timeline.add("call DescribeInstances");
      return fake_ec2::describe_instances(r);
    }
    cloud::describe_snapshots_response describe_snapshots(
        const cloud::describe_snapshots_request& r) override {
      timeline.add("call DescribeSnapshots");
      return fake_ec2::describe_snapshots(r);
    }
    cloud::describe_volumes_response describe_volumes(
        const cloud::describe_volumes_request& r) override {
      timeline.add("call DescribeVolumes");
      return fake_ec2::describe_volumes(r);
    }
    cloud::describe_instance_status_response describe_instance_status(
        const cloud::describe_instance_status_request& r) override {
      timeline.add("call DescribeInstanceStatus");
      return fake_ec2::describe_instance_status(r);
    }
    cloud::describe_fast_snapshot_restores_response describe_fast_snapshot_restores(
        const cloud::describe_fast_snapshot_restores_request& r) override {
      timeline.add("call DescribeFastSnapshotRestores");
      return fake_ec2::describe_fast_snapshot_restores(r);
    }
    cloud::describe_volume_status_response describe_volume_status(
        const cloud::describe_volume_status_request& r) override {
      timeline.add("call DescribeVolumeStatus");
      return fake_ec2::describe_volume_status(r);
    }
    cloud::run_instances_response run_instances(const cloud::run_instances_request& r) override {
      timeline.add("call RunInstances");
      return fake_ec2::run_instances(r);
    }
    cloud::create_volume_response create_volume(const cloud::create_volume_request& r) override {
      timeline.add("call CreateVolume");
      return fake_ec2::create_volume(r);
    }
    void stop_instances(const cloud::stop_instances_request& r) override {
      timeline.add("call StopInstances");
      fake_ec2::stop_instances(r);
    }
    void start_instances(const cloud::start_instances_request& r) override {
      timeline.add("call StartInstances");
      fake_ec2::start_instances(r);
    }
    void detach_volume(const cloud::detach_volume_request& r) override {
      timeline.add("call DetachVolume");
      fake_ec2::detach_volume(r);
    }
    void attach_volume(const cloud::attach_volume_request& r) override {
      timeline.add("call AttachVolume");
      fake_ec2::attach_volume(r);
    }
    void modify_instance_attribute(const cloud::modify_instance_attribute_request& r) override {
      timeline.add("call ModifyInstanceAttribute");
      fake_ec2::modify_instance_attribute(r);
    }
  };

  recording_ec2 ec2;

 private:
  struct capture_sink final : spdlog::sinks::base_sink<std::mutex> {
    explicit capture_sink(phase_timeline& t) : timeline(t) {}
    phase_timeline& timeline;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      const auto level = spdlog::level::to_string_view(msg.level);
      const std::string name = base::to_upper(std::string_view(level.data(), level.size()));
      timeline.add(
          fmt::format("{} {}", name, std::string_view(msg.payload.data(), msg.payload.size())));
    }
    void flush_() override {}
  };

  // Status lines reach the console before the task under them runs, so
  // reading the console before each event keeps them in their place.
  void drain_console() {
    std::fflush(console_buffer_);
    std::string_view text(console_text_ ? console_text_ : "", console_size_);
    while (console_read_ < text.size()) {
      const auto nl = text.find('\n', console_read_);
      if (nl == std::string_view::npos) break;
      raw_.push_back(fmt::format("status {}", text.substr(console_read_, nl - console_read_)));
      console_read_ = nl + 1;
    }
  }
  void add(std::string event) {
    drain_console();
    raw_.push_back(std::move(event));
  }

  std::FILE* console_buffer_ = nullptr;
  char* console_text_ = nullptr;
  std::size_t console_size_ = 0;
  std::size_t console_read_ = 0;
  std::shared_ptr<capture_sink> sink_;
  std::unique_ptr<ui::scoped_env> env_;
  std::vector<std::string> raw_;
};

}  // namespace restore::testing
