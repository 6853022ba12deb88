// An ec2_api that hands every call to another one unchanged. A wrapper that
// adds to a few operations derives from it and overrides only those, so a
// new operation in ec2_api reaches every wrapper's inner client at once.
#pragma once

#include "cloud/ec2_api.h"

namespace cloud {

// Each override passes its request to the ec2_api given at construction and returns that client's
// reply, adding no state, retry or error handling of its own. An exception from the inner client
// therefore reaches the caller unchanged. Because the class is itself an ec2_api, wrappers can be
// stacked: a call enters at the outermost one and moves inward through each layer's reference
// until a client answers it.
class ec2_forwarding : public ec2_api {
 public:
  // Keeps a reference and takes no ownership, so the inner client has to outlive this object.
  explicit ec2_forwarding(ec2_api& inner) : inner_(inner) {}

  describe_instances_response describe_instances(const describe_instances_request& r) override {
    return inner_.describe_instances(r);
  }
  describe_snapshots_response describe_snapshots(const describe_snapshots_request& r) override {
    return inner_.describe_snapshots(r);
  }
  describe_volumes_response describe_volumes(const describe_volumes_request& r) override {
    return inner_.describe_volumes(r);
  }
  describe_instance_status_response describe_instance_status(
      const describe_instance_status_request& r) override {
    return inner_.describe_instance_status(r);
  }
  describe_fast_snapshot_restores_response describe_fast_snapshot_restores(
      const describe_fast_snapshot_restores_request& r) override {
    return inner_.describe_fast_snapshot_restores(r);
  }
  describe_volume_status_response describe_volume_status(
      const describe_volume_status_request& r) override {
    return inner_.describe_volume_status(r);
  }
  run_instances_response run_instances(const run_instances_request& r) override {
    return inner_.run_instances(r);
  }
  create_volume_response create_volume(const create_volume_request& r) override {
    return inner_.create_volume(r);
  }
  void stop_instances(const stop_instances_request& r) override { inner_.stop_instances(r); }
  void start_instances(const start_instances_request& r) override { inner_.start_instances(r); }
  void detach_volume(const detach_volume_request& r) override { inner_.detach_volume(r); }
  void attach_volume(const attach_volume_request& r) override { inner_.attach_volume(r); }
  void modify_instance_attribute(const modify_instance_attribute_request& r) override {
    inner_.modify_instance_attribute(r);
  }
  copy_snapshot_response copy_snapshot(const copy_snapshot_request& r) override {
    return inner_.copy_snapshot(r);
  }
  void modify_snapshot_attribute(const modify_snapshot_attribute_request& r) override {
    inner_.modify_snapshot_attribute(r);
  }
  describe_snapshot_attribute_response describe_snapshot_attribute(
      const describe_snapshot_attribute_request& r) override {
    return inner_.describe_snapshot_attribute(r);
  }
  std::string account_id() override { return inner_.account_id(); }

 protected:
  // For an override that adds work and then needs the wrapped call. Going through inner() reaches
  // the next layer, while calling the same operation on this object would enter the override again
  // and recurse.
  ec2_api& inner() { return inner_; }

 private:
  // Bound once: the reference cannot be reseated, so a wrapper stays with one client for life.
  ec2_api& inner_;
};

}  // namespace cloud
