// The DescribeSnapshots reply read as it arrives: a streaming XML parser
// (expat) fed with the body in pieces of any size, building the snapshot
// records directly. A listing of a hundred thousand snapshots is tens of
// megabytes of XML; neither a copy of the body nor a document tree of it is
// ever held, only the records themselves.
//
//   snapshot_stream_reader reader;
//   reader.feed(piece);  // as often as pieces arrive
//   describe_snapshots_page page = reader.finish();
//
// The rules are those of the other replies (xml.h): names compared without
// prefix, direct children only, the first occurrence of a member wins, an
// element's text is its own character data (whitespace-only runs between
// markup dropped), and every failure is a response_error that names
// DescribeSnapshots.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "cloud/ec2_wire.h"

namespace cloud::wire {

class snapshot_stream_reader {
 public:
  snapshot_stream_reader();
  ~snapshot_stream_reader();
  snapshot_stream_reader(const snapshot_stream_reader&) = delete;
  snapshot_stream_reader& operator=(const snapshot_stream_reader&) = delete;

  // Throws response_error as soon as the bytes so far cannot be the start of
  // a DescribeSnapshots reply; the reader is spent then.
  void feed(std::string_view piece);
  // The body's length when the reply gives it (Content-Length): the list is
  // then sized once from it instead of growing step by step, which at a
  // hundred thousand snapshots would briefly hold the list twice.
  void expect_size(std::uint64_t body_bytes);
  // The end of the body: throws response_error when the document is
  // incomplete. The reader is spent afterwards.
  describe_snapshots_page finish();
  // Forgets everything fed so far, for a retried request.
  void reset();

 private:
  struct document;
  std::unique_ptr<document> document_;
};

}  // namespace cloud::wire
