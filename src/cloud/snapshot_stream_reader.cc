#include "cloud/snapshot_stream_reader.h"

#include <expat.h>

#include <exception>
#include <limits>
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
  next_token,
  tag_key,
  tag_value,
};

bool collecting(role r) { return r >= role::snapshot_id; }

std::string_view local_name(const XML_Char* name) {
  std::string_view n = name;
  std::size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

bool whitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

[[noreturn]] void unreadable(const std::string& detail) {
  throw response_error(std::string(operation) + ": the reply is not a readable XML document (" +
                       detail + ")");
}

}  // namespace

struct snapshot_stream_reader::state {
  XML_Parser parser = nullptr;
  describe_snapshots_page page;
  std::vector<role> open;  // the open elements, outermost first
  bool seen_set = false;
  bool seen_token = false;
  bool seen_key = false;
  bool seen_value = false;
  // The text of the element being read, and where its current run of
  // character data began: a run of whitespace alone is dropped when markup
  // ends it (a CDATA section always counts).
  std::string text;
  std::size_t run_start = 0;
  bool run_blank = true;
  bool in_cdata = false;
  std::exception_ptr failure;
  std::size_t fed = 0;

  state() { start(); }
  ~state() { stop(); }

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
    if (run_blank) text.resize(run_start);
    run_start = text.size();
    run_blank = true;
  }

  bool reading_text() const { return !open.empty() && collecting(open.back()); }

  void begin_text(role r) {
    text.clear();
    run_start = 0;
    run_blank = true;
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
        if (name == "volumeId") return first(s.VolumeId, role::volume_id);
        if (name == "progress") return first(s.Progress, role::progress);
        break;
      case 9:
        if (name == "startTime") return first(s.StartTime, role::start_time);
        break;
      case 10:
        if (name == "snapshotId") return first(s.SnapshotId, role::snapshot_id);
        if (name == "volumeSize") return first(s.VolumeSize, role::volume_size);
        break;
      case 11:
        if (name == "description") return first(s.Description, role::description);
        break;
      default:
        break;
    }
    return role::skip;
  }

  void start_element(const XML_Char* raw) {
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
      end_run();
      store(r);
    } else if (reading_text()) {
      end_run();
    }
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
      default:
        break;
    }
  }

  void characters(const XML_Char* data, int length) {
    if (!reading_text()) return;
    std::string_view piece(data, static_cast<std::size_t>(length));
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
    auto* self = static_cast<state*>(user);
    if (self->failure) return;
    try {
      step(*self);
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
    guarded(user, [&](state& s) { s.start_element(name); });
  }
  static void XMLCALL on_end(void* user, const XML_Char*) {
    guarded(user, [](state& s) { s.end_element(); });
  }
  static void XMLCALL on_text(void* user, const XML_Char* data, int length) {
    guarded(user, [&](state& s) { s.characters(data, length); });
  }
  static void XMLCALL on_cdata_start(void* user) {
    guarded(user, [](state& s) {
      if (s.reading_text()) s.end_run();
      s.in_cdata = true;
    });
  }
  static void XMLCALL on_cdata_end(void* user) {
    guarded(user, [](state& s) {
      s.in_cdata = false;
      if (!s.reading_text()) return;
      s.run_blank = false;
      s.end_run();
    });
  }
  static void XMLCALL on_comment(void* user, const XML_Char*) {
    guarded(user, [](state& s) {
      if (s.reading_text()) s.end_run();
    });
  }
  static void XMLCALL on_instruction(void* user, const XML_Char*, const XML_Char*) {
    guarded(user, [](state& s) {
      if (s.reading_text()) s.end_run();
    });
  }
  static void XMLCALL on_entity_declaration(void* user, const XML_Char*, int, const XML_Char*, int,
                                            const XML_Char*, const XML_Char*, const XML_Char*,
                                            const XML_Char*) {
    guarded(user, [](state&) -> void { unreadable("it declares entities"); });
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

snapshot_stream_reader::snapshot_stream_reader() : state_(std::make_unique<state>()) {}
snapshot_stream_reader::~snapshot_stream_reader() = default;

void snapshot_stream_reader::feed(std::string_view piece) {
  if (piece.empty()) return;
  state_->parse(piece.data(), piece.size(), false);
}

describe_snapshots_page snapshot_stream_reader::finish() {
  state_->parse("", 0, true);
  state_->stop();
  return std::move(state_->page);
}

void snapshot_stream_reader::reset() { state_ = std::make_unique<state>(); }

describe_snapshots_page read_describe_snapshots(std::string_view body) {
  snapshot_stream_reader reader;
  reader.feed(body);
  return reader.finish();
}

}  // namespace cloud::wire
