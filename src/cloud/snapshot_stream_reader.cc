#include "cloud/snapshot_stream_reader.h"

#include <expat.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "cloud/ec2_api.h"
#include "cloud/xml.h"

namespace cloud::wire {
namespace {

constexpr std::string_view operation = "DescribeSnapshots";
constexpr std::string_view root_name = "DescribeSnapshotsResponse";

// What an open element is to the reader. Elements it has no use for (and
// everything inside them) are `skip`.
enum class role : unsigned char {
  skip,
  root,
  snapshot_set,
  snapshot_item,
  tag_set,
  tag_item,
  // The elements whose text is read; `collecting` tells them apart.
  snapshot_id,
  volume_id,
  status,
  start_time,
  progress,
  owner_id,
  description,
  volume_size,
  encrypted,
  kms_key_id,
  status_message,
  next_token,
  tag_key,
  tag_value,
};

bool collecting(role r) { return r >= role::snapshot_id; }

std::string_view local_name(std::string_view n) {
  std::size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

bool whitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

[[noreturn]] void unreadable(const std::string& detail) {
  throw response_error(std::string(operation) + ": the reply is not a readable XML document (" +
                       detail + ")");
}

// The members read before the list is sized from the body's length.
constexpr std::size_t sizing_sample = 32;

}  // namespace

// One expat parser over the reply, and the records read so far.
struct snapshot_stream_reader::document {
  XML_Parser parser = nullptr;
  describe_snapshots_page page;
  std::vector<role> open;  // the open elements, outermost first
  bool seen_set = false;
  bool seen_token = false;
  bool seen_key = false;
  bool seen_value = false;
  // Which of the members every snapshot has the current item has shown;
  // their records are plain values, so only these tell a first one apart.
  bool seen_snapshot_id = false;
  bool seen_volume_id = false;
  bool seen_start_time = false;
  // The text of the element being read, and where its current run of
  // character data began: a run of whitespace alone is dropped when markup
  // ends it (a CDATA section always counts).
  std::string text;
  std::size_t run_start = 0;
  bool run_blank = true;
  // No markup inside the element yet: its text is one run, kept even when
  // it is whitespace alone (a tag value of spaces is a value).
  bool single_run = true;
  bool in_cdata = false;
  std::exception_ptr failure;
  std::size_t fed = 0;
  // The body's announced length, and where the list's first member ended:
  // once a few more are in, their average size tells how many the rest of
  // the body holds.
  std::uint64_t expected_bytes = 0;
  std::uint64_t list_start = 0;
  bool sized = false;

  document() { start(); }
  ~document() { stop(); }
  document(const document&) = delete;
  document& operator=(const document&) = delete;

  void start() {
    parser = XML_ParserCreate(nullptr);
    if (!parser) throw std::bad_alloc();
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &on_start, &on_end);
    XML_SetCharacterDataHandler(parser, &on_text);
    XML_SetCdataSectionHandler(parser, &on_cdata_start, &on_cdata_end);
    XML_SetCommentHandler(parser, &on_comment);
    XML_SetProcessingInstructionHandler(parser, &on_instruction);
    // A reply has no business declaring entities; refusing them keeps an
    // expanding entity from costing memory.
    XML_SetEntityDeclHandler(parser, &on_entity_declaration);
  }

  void stop() {
    if (parser) XML_ParserFree(parser);
    parser = nullptr;
  }

  snapshot& current_snapshot() { return page.response.Snapshots->back(); }
  tag& current_tag() { return current_snapshot().Tags->back(); }

  // Markup ends the current run of character data.
  void end_run() {
    single_run = false;
    if (run_blank) text.resize(run_start);
    run_start = text.size();
    run_blank = true;
  }

  bool reading_text() const { return !open.empty() && collecting(open.back()); }

  void begin_text(role r) {
    text.clear();
    run_start = 0;
    run_blank = true;
    single_run = true;
    open.push_back(r);
  }

  role child_role(role parent, std::string_view name) {
    switch (parent) {
      case role::root:
        if (name == "snapshotSet" && !seen_set) {
          seen_set = true;
          page.response.Snapshots.emplace();
          return role::snapshot_set;
        }
        if (name == "nextToken" && !seen_token) {
          seen_token = true;
          return role::next_token;
        }
        return role::skip;
      case role::snapshot_set:
        if (name != "item") return role::skip;
        page.response.Snapshots->emplace_back();
        seen_snapshot_id = seen_volume_id = seen_start_time = false;
        return role::snapshot_item;
      case role::snapshot_item:
        return member_role(name);
      case role::tag_set:
        if (name != "item") return role::skip;
        current_snapshot().Tags->emplace_back();
        seen_key = seen_value = false;
        return role::tag_item;
      case role::tag_item:
        if (name == "key" && !seen_key) {
          seen_key = true;
          return role::tag_key;
        }
        if (name == "value" && !seen_value) {
          seen_value = true;
          return role::tag_value;
        }
        return role::skip;
      default:
        return role::skip;
    }
  }

  // A member of a snapshot item, unless an earlier one of that name was read.
  role member_role(std::string_view name) {
    snapshot& s = current_snapshot();
    auto first = [](const auto& field, role r) { return field ? role::skip : r; };
    auto first_required = [](bool& seen, role r) {
      if (seen) return role::skip;
      seen = true;
      return r;
    };
    switch (name.size()) {
      case 6:
        if (name == "status") return first(s.State, role::status);
        if (name == "tagSet") {
          if (s.Tags) return role::skip;
          s.Tags.emplace();
          return role::tag_set;
        }
        break;
      case 7:
        if (name == "ownerId") return first(s.OwnerId, role::owner_id);
        break;
      case 8:
        if (name == "volumeId") return first_required(seen_volume_id, role::volume_id);
        if (name == "progress") return first(s.Progress, role::progress);
        if (name == "kmsKeyId") return first(s.KmsKeyId, role::kms_key_id);
        break;
      case 9:
        if (name == "startTime") return first_required(seen_start_time, role::start_time);
        if (name == "encrypted") return first(s.Encrypted, role::encrypted);
        break;
      case 10:
        if (name == "snapshotId") return first_required(seen_snapshot_id, role::snapshot_id);
        if (name == "volumeSize") return first(s.VolumeSize, role::volume_size);
        break;
      case 11:
        if (name == "description") return first(s.Description, role::description);
        break;
      case 13:
        if (name == "statusMessage") return first(s.StateMessage, role::status_message);
        break;
      default:
        break;
    }
    return role::skip;
  }

  void start_element(std::string_view raw) {
    std::string_view name = local_name(raw);
    if (open.empty()) {
      if (name != root_name) {
        throw response_error(std::string(operation) + ": unexpected reply, root element <" +
                             std::string(name) + "> instead of <" + std::string(root_name) + ">");
      }
      open.push_back(role::root);
      return;
    }
    if (reading_text()) end_run();
    role r = child_role(open.back(), name);
    if (collecting(r))
      begin_text(r);
    else
      open.push_back(r);
  }

  void end_element() {
    role r = open.back();
    open.pop_back();
    if (collecting(r)) {
      if (!single_run) end_run();
      store(r);
    } else if (reading_text()) {
      end_run();
    } else if (r == role::snapshot_item) {
      require_members();
      if (!sized) size_list();
    }
  }

  // The list sized once from the body's length, after members enough that
  // their average is a fair guess; a guess too small costs one more
  // growth, no more.
  void size_list() {
    auto& list = *page.response.Snapshots;
    const std::uint64_t at = static_cast<std::uint64_t>(XML_GetCurrentByteIndex(parser));
    if (list.size() == 1) list_start = at;
    if (list.size() < sizing_sample + 1) return;
    sized = true;
    if (expected_bytes <= at || at <= list_start) return;
    const double per_member =
        static_cast<double>(at - list_start) / static_cast<double>(list.size() - 1);
    const double rest = static_cast<double>(expected_bytes - at) / per_member;
    list.reserve(list.size() + static_cast<std::size_t>(rest * 1.02) + 16);
  }

  // The members EC2 sends with every snapshot (ec2_api.h lists them).
  void require_members() const {
    if (!seen_snapshot_id) throw missing_member_error(operation, "snapshotId");
    if (!seen_volume_id) throw missing_member_error(operation, "volumeId");
    if (!seen_start_time) throw missing_member_error(operation, "startTime");
  }

  void store(role r) {
    if (r == role::next_token) {
      page.NextToken = std::move(text);
      return;
    }
    if (r == role::tag_key) {
      current_tag().Key = std::move(text);
      return;
    }
    if (r == role::tag_value) {
      current_tag().Value = std::move(text);
      return;
    }
    snapshot& s = current_snapshot();
    switch (r) {
      case role::snapshot_id:
        s.SnapshotId = std::move(text);
        break;
      case role::volume_id:
        s.VolumeId = std::move(text);
        break;
      case role::status:
        s.State = std::move(text);
        break;
      case role::start_time:
        s.StartTime = xml::time_text("startTime", text);
        break;
      case role::progress:
        s.Progress = std::move(text);
        break;
      case role::owner_id:
        s.OwnerId = std::move(text);
        break;
      case role::description:
        s.Description = std::move(text);
        break;
      case role::volume_size:
        s.VolumeSize = xml::integer_text("volumeSize", text);
        break;
      case role::encrypted:
        // Only "true" is true, as the other replies' booleans read.
        s.Encrypted = text == "true";
        break;
      case role::kms_key_id:
        s.KmsKeyId = std::move(text);
        break;
      case role::status_message:
        s.StateMessage = std::move(text);
        break;
      default:
        break;
    }
  }

  void characters(const XML_Char* data, int length) {
    characters(std::string_view(data, static_cast<std::size_t>(length)));
  }

  void characters(std::string_view piece) {
    if (!reading_text()) return;
    // EC2's members are far shorter: one past the limit is refused rather
    // than held.
    if (text.size() + piece.size() > xml::max_member_bytes)
      throw response_error(std::string(operation) + ": the reply has a member over 1 MiB");
    text.append(piece);
    if (run_blank && !in_cdata) {
      for (char c : piece) {
        if (!whitespace(c)) {
          run_blank = false;
          break;
        }
      }
    }
  }

  // Callbacks run inside expat, which is C: an exception must not cross it.
  // The first one is kept, the parser stopped, and feed() throws it.
  template <class F>
  static void guarded(void* user, F&& step) {
    auto* self = static_cast<document*>(user);
    if (self->failure) return;
    try {
      step(*self);
    } catch (const missing_member_error&) {
      self->failure = std::current_exception();  // names the operation already
      XML_StopParser(self->parser, XML_FALSE);
    } catch (const response_error& e) {
      self->failure = prefixed(e);
      XML_StopParser(self->parser, XML_FALSE);
    } catch (...) {
      self->failure = std::current_exception();
      XML_StopParser(self->parser, XML_FALSE);
    }
  }

  // Value errors (a bad integer or timestamp) name the operation, as the
  // other readers' do; the reader's own messages already do.
  static std::exception_ptr prefixed(const response_error& e) {
    std::string_view what = e.what();
    if (what.substr(0, operation.size()) == operation) return std::make_exception_ptr(e);
    return std::make_exception_ptr(response_error(std::string(operation) + ": " + e.what()));
  }

  static void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char**) {
    guarded(user, [&](document& s) { s.start_element(name); });
  }
  static void XMLCALL on_end(void* user, const XML_Char*) {
    guarded(user, [](document& s) { s.end_element(); });
  }
  static void XMLCALL on_text(void* user, const XML_Char* data, int length) {
    guarded(user, [&](document& s) { s.characters(data, length); });
  }
  static void XMLCALL on_cdata_start(void* user) {
    guarded(user, [](document& s) {
      if (s.reading_text()) s.end_run();
      s.in_cdata = true;
    });
  }
  static void XMLCALL on_cdata_end(void* user) {
    guarded(user, [](document& s) {
      s.in_cdata = false;
      if (!s.reading_text()) return;
      s.run_blank = false;
      s.end_run();
    });
  }
  static void XMLCALL on_comment(void* user, const XML_Char*) {
    guarded(user, [](document& s) {
      if (s.reading_text()) s.end_run();
    });
  }
  static void XMLCALL on_instruction(void* user, const XML_Char*, const XML_Char*) {
    guarded(user, [](document& s) {
      if (s.reading_text()) s.end_run();
    });
  }
  static void XMLCALL on_entity_declaration(void* user, const XML_Char*, int, const XML_Char*, int,
                                            const XML_Char*, const XML_Char*, const XML_Char*,
                                            const XML_Char*) {
    guarded(user, [](document&) -> void { unreadable("it declares entities"); });
  }

  void parse(const char* data, std::size_t size, bool last) {
    if (failure) std::rethrow_exception(failure);
    if (!parser) throw response_error(std::string(operation) + ": the reply was already read");
    do {
      std::size_t piece = std::min<std::size_t>(size, std::numeric_limits<int>::max() / 2);
      bool final_piece = last && piece == size;
      fed += piece;
      if (XML_Parse(parser, data, static_cast<int>(piece), final_piece ? XML_TRUE : XML_FALSE) !=
          XML_STATUS_OK) {
        if (!failure) {
          try {
            unreadable(std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at byte " +
                       std::to_string(XML_GetCurrentByteIndex(parser)) + " of " +
                       std::to_string(fed));
          } catch (...) {
            failure = std::current_exception();
          }
        }
        stop();
        std::rethrow_exception(failure);
      }
      data += piece;
      size -= piece;
    } while (size > 0);
  }
};

snapshot_stream_reader::snapshot_stream_reader() : document_(std::make_unique<document>()) {}
snapshot_stream_reader::~snapshot_stream_reader() = default;

void snapshot_stream_reader::feed(std::string_view piece) {
  if (piece.empty()) return;
  document_->parse(piece.data(), piece.size(), false);
}

void snapshot_stream_reader::expect_size(std::uint64_t body_bytes) {
  // A hint only: a length far beyond any reply is not trusted with memory.
  if (body_bytes <= (std::uint64_t{1} << 32)) document_->expected_bytes = body_bytes;
}

describe_snapshots_page snapshot_stream_reader::finish() {
  document_->parse("", 0, true);
  document_->stop();
  return std::move(document_->page);
}

void snapshot_stream_reader::reset() { document_ = std::make_unique<document>(); }

describe_snapshots_page read_describe_snapshots(std::string_view body) {
  snapshot_stream_reader reader;
  reader.expect_size(body.size());
  reader.feed(body);
  return reader.finish();
}

}  // namespace cloud::wire
