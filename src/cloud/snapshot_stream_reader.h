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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "cloud/ec2_api.h"
#include "cloud/ec2_wire.h"

namespace cloud::wire {

class snapshot_stream_reader {
 public:
  // The members of the snapshot list are read in batches of about this many
  // bytes on worker threads, while the rest of the reply is read as it
  // comes; records keep the reply's order.
  static constexpr std::size_t default_batch_bytes = 256 * 1024;

  // How a batch is read: plain ones (ASCII names and text, no attributes,
  // no markup but elements) by a scanner of the reader's own and the rest
  // by expat, or every one by expat; the records and errors are the same,
  // which the second way is there to check.
  enum class batch_reading { plain_first, expat_only };

  explicit snapshot_stream_reader(std::size_t batch_bytes = default_batch_bytes,
                                  batch_reading reading = batch_reading::plain_first);
  ~snapshot_stream_reader();
  snapshot_stream_reader(const snapshot_stream_reader&) = delete;
  snapshot_stream_reader& operator=(const snapshot_stream_reader&) = delete;

  // Throws response_error as soon as the bytes so far cannot be the start of
  // a DescribeSnapshots reply (a bad member of the list is reported once its
  // batch has been read, by finish() at the latest); the reader is spent
  // then.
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

  // Shows `observer` the snapshots as they join the list, in document
  // order, on the threads that read them: those of a long list batch by
  // batch while the body arrives, the rest by finish(). The reply's first
  // snapshot is number `first` of the whole listing (earlier pages hold
  // the others); reset() shows it the restart at `first`. Set before the
  // first feed().
  void observe(snapshot_listing_observer& observer, std::size_t first);

 private:
  struct state;
  // Passes on what the reader shows, numbered in the whole listing, and
  // keeps count of it, so that finish() shows the rest.
  struct counting_observer final : snapshot_listing_observer {
    void appended(std::size_t first, std::span<const snapshot> records) noexcept override {
      to->appended(first_in_listing + first, records);
      seen = first + records.size();
    }
    snapshot_listing_observer* to = nullptr;
    std::size_t first_in_listing = 0;
    std::size_t seen = 0;  // of this reply
  };
  std::size_t batch_bytes_;
  batch_reading reading_;
  counting_observer observer_;
  std::unique_ptr<state> state_;
};

}  // namespace cloud::wire
