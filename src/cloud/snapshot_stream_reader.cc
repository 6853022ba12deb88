#include "cloud/snapshot_stream_reader.h"

#include <expat.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.h"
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

std::string_view local_name(std::string_view n) {
  std::size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

bool whitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

[[noreturn]] void unreadable(const std::string& detail) {
  throw response_error(std::string(operation) + ": the reply is not a readable XML document (" +
                       detail + ")");
}

// One expat parser over a document: the whole reply, its skeleton (the
// reply without the members of its snapshot list), or one batch of those
// members wrapped in an element of no meaning (`batch`).
struct document {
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
  bool batch = false;
  std::size_t expected_records = 0;  // room made for a batch's records up front

  explicit document(bool is_batch = false) : batch(is_batch) { start(); }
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
        break;
      case 9:
        if (name == "startTime") return first_required(seen_start_time, role::start_time);
        break;
      case 10:
        if (name == "snapshotId") return first_required(seen_snapshot_id, role::snapshot_id);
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

  void start_element(std::string_view raw) {
    std::string_view name = local_name(raw);
    if (open.empty() && batch) {
      page.response.Snapshots.emplace().reserve(expected_records);
      open.push_back(role::snapshot_set);
      return;
    }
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
    }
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
      default:
        break;
    }
  }

  void characters(const XML_Char* data, int length) {
    characters(std::string_view(data, static_cast<std::size_t>(length)));
  }

  void characters(std::string_view piece) {
    if (!reading_text()) return;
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
    const char* where = batch ? " in the snapshot list" : "";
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
                       std::to_string(fed) + where);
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

// Most batches are plain: names of ASCII letters and digits, no
// attributes, text of printable ASCII with at most the five predefined
// entities. Such a batch is read here, an order of magnitude faster than by
// expat, calling the document's own handlers in the order expat would. At
// the first byte outside that subset, and at any failure, it gives up
// (false) and the batch is read again by expat, from scratch: whatever the
// batch holds, its records and its first error are expat's.
class plain_scan {
 public:
  static bool read(document& d, std::string_view text) {
    try {
      return plain_scan(d).run(text.data(), text.data() + text.size());
    } catch (...) {
      return false;
    }
  }

 private:
  explicit plain_scan(document& d) : d_(d) {}

  static bool name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  static bool name_char(char c) {
    return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
  }
  // Character data that needs no second look: what expat passes on as it
  // is. '\r' (line ends are normalised), ']' (it may begin "]]>") and
  // anything beyond ASCII are left to expat.
  static bool plain_char(unsigned char c) {
    return (c >= 0x20 && c < 0x7f && c != '<' && c != '&' && c != ']') || c == '\n' || c == '\t';
  }

  bool run(const char* p, const char* end) {
    bool rooted = false;
    while (p < end) {
      if (*p != '<') {
        const char* q = p;
        while (q < end && plain_char(static_cast<unsigned char>(*q))) ++q;
        if (open_.empty()) return false;  // text outside the batch element
        if (q > p) d_.characters(std::string_view(p, static_cast<std::size_t>(q - p)));
        if (q == end) return false;  // unclosed
        if (*q == '&') {
          q = entity(q, end);
          if (!q) return false;
        } else if (*q != '<') {
          return false;
        }
        p = q;
        continue;
      }
      ++p;
      if (p < end && *p == '/') {
        ++p;
        const char* name = p;
        while (p < end && name_char(*p)) ++p;
        if (p == end || *p != '>' || open_.empty()) return false;
        if (open_.back() != std::string_view(name, static_cast<std::size_t>(p - name)))
          return false;
        ++p;
        open_.pop_back();
        d_.end_element();
        continue;
      }
      if (p == end || !name_start(*p)) return false;
      const char* name = p;
      while (p < end && name_char(*p)) ++p;
      if (p == end) return false;
      const std::string_view tag(name, static_cast<std::size_t>(p - name));
      const bool empty = *p == '/';
      if (empty) ++p;
      if (p == end || *p != '>') return false;
      ++p;
      if (open_.empty()) {
        if (rooted) return false;  // a second root
        rooted = true;
      }
      d_.start_element(tag);
      if (empty)
        d_.end_element();
      else
        open_.push_back(tag);
    }
    return rooted && open_.empty();
  }

  // One of the five predefined entities, passed on as the character it
  // stands for; nullptr for anything else.
  const char* entity(const char* p, const char* end) {
    static constexpr struct {
      std::string_view text;
      char stands_for;
    } entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    const std::string_view rest(p, static_cast<std::size_t>(end - p));
    for (const auto& e : entities) {
      if (rest.substr(0, e.text.size()) == e.text) {
        d_.characters(std::string_view(&e.stands_for, 1));
        return p + e.text.size();
      }
    }
    return nullptr;
  }

  document& d_;
  std::vector<std::string_view> open_;
};

// The snapshots of one batch of list members, read by the plain scanner
// where it can and by expat where it cannot.
std::vector<snapshot> read_batch(const std::string& text, bool plain) {
  // A snapshot of EC2's takes some 600 bytes of the reply, rarely less than
  // half that: room for that many saves the batch's records being moved
  // again and again as their vector grows. A batch made long by one huge
  // member does not get room for thousands.
  const std::size_t expected_records = std::min<std::size_t>(text.size() / 300, 4096);
  auto d = std::make_unique<document>(true);
  d->expected_records = expected_records;
  if (!plain || !plain_scan::read(*d, text)) {
    d = std::make_unique<document>(true);
    d->expected_records = expected_records;
    d->parse(text.data(), text.size(), true);
  }
  if (!d->page.response.Snapshots) return {};
  return std::move(*d->page.response.Snapshots);
}

// Reading batches of snapshot items on worker threads: expat reads some
// 100 MB/s, and a listing arrives much faster than that once the service
// starts sending it.
class batch_pool {
 public:
  // Up to `threads` workers, started as batches wait for one: a small
  // reply costs one thread.
  // `observer`, when given, is shown each batch's records as they join the
  // list.
  batch_pool(unsigned threads, bool plain, snapshot_listing_observer* observer)
      : plain_(plain), max_workers_(threads), observer_(observer) {}
  ~batch_pool() {
    {
      std::lock_guard lock(m_);
      closing_ = true;
      queue_.clear();  // an abandoned reply: nothing more is read
    }
    more_.notify_all();
    for (auto& w : workers_) w.join();
  }
  batch_pool(const batch_pool&) = delete;
  batch_pool& operator=(const batch_pool&) = delete;

  unsigned most_workers() const { return max_workers_; }

  // Queues a batch; waits while too many are waiting already, so that a
  // fast sender cannot pile the whole body up in memory.
  void submit(std::string text) {
    std::unique_lock lock(m_);
    if (workers_.size() < max_workers_ && (workers_.empty() || !queue_.empty()))
      workers_.emplace_back([this] { work(); });
    room_.wait(lock, [&] { return queue_.size() < workers_.size(); });
    results_.emplace_back();
    queue_.push_back({results_.size() - 1, std::move(text)});
    more_.notify_one();
  }

  // An emptied batch text whose memory a worker is done with, or an empty
  // string. Taking these back saves the thread that receives the reply a
  // fresh allocation, and its page faults, for every batch.
  std::string spare_text() {
    std::lock_guard lock(m_);
    if (spare_.empty()) return {};
    std::string text = std::move(spare_.back());
    spare_.pop_back();
    return text;
  }

  // The first failure in document order among the batches read so far.
  void rethrow_failure() {
    std::lock_guard lock(m_);
    if (failed_) std::rethrow_exception(failed_);
  }

  // Records in the list so far, and the bytes of the batches they came from.
  std::pair<std::size_t, std::size_t> records() {
    std::lock_guard order(list_m_);
    return {list_.size(), listed_bytes_};
  }

  void reserve(std::size_t records) {
    std::lock_guard order(list_m_);
    list_.reserve(records);
  }

  // Waits for every batch; their snapshots in document order. The first
  // failure in document order is thrown.
  std::vector<snapshot> take_all() {
    {
      // No batch comes after these: each worker ends once the queue is
      // empty, while the last batches are read, instead of being woken and
      // joined one by one after them.
      std::lock_guard lock(m_);
      closing_ = true;
    }
    more_.notify_all();
    {
      std::unique_lock lock(m_);
      done_.wait(lock, [&] { return finished_ == results_.size(); });
    }
    collect();
    rethrow_failure();
    std::lock_guard order(list_m_);
    return std::move(list_);
  }

 private:
  struct job {
    std::size_t index;
    std::string text;
  };
  struct result {
    std::vector<snapshot> snapshots;
    std::exception_ptr failure;
    std::size_t bytes = 0;  // of the batch's text
    bool done = false;
  };

  void work() {
    for (;;) {
      job j;
      {
        std::unique_lock lock(m_);
        more_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;
        j = std::move(queue_.front());
        queue_.pop_front();
      }
      room_.notify_one();
      result r;
      r.done = true;
      r.bytes = j.text.size();
      try {
        r.snapshots = read_batch(j.text, plain_);
      } catch (...) {
        r.failure = std::current_exception();
      }
      j.text.clear();
      {
        std::lock_guard lock(m_);
        results_[j.index] = std::move(r);
        ++finished_;
        if (spare_.size() < max_workers_) spare_.push_back(std::move(j.text));
      }
      done_.notify_all();
      // While another worker moves records onto the list, this one goes on
      // to the next batch rather than wait its turn: the one collecting
      // takes this batch too, or the next worker to finish, or take_all.
      std::unique_lock order(list_m_, std::try_to_lock);
      if (order.owns_lock()) collect_locked();
    }
  }

  // Moves the records of the finished batches that follow the list in
  // document order onto its end, and drops their vectors, so that neither
  // is left to the thread that reads the body. Whoever holds list_m_
  // collects.
  void collect() {
    std::lock_guard order(list_m_);
    collect_locked();
  }

  void collect_locked() {
    for (;;) {
      std::vector<snapshot> next;
      {
        std::lock_guard lock(m_);
        if (failed_ || taken_ == results_.size() || !results_[taken_].done) return;
        result& r = results_[taken_];
        if (r.failure) {
          failed_ = r.failure;
          return;
        }
        next = std::move(r.snapshots);
        listed_bytes_ += r.bytes;
        ++taken_;
      }
      const std::size_t first = list_.size();
      if (list_.empty() && list_.capacity() < next.size()) {
        list_ = std::move(next);
      } else {
        list_.insert(list_.end(), std::make_move_iterator(next.begin()),
                     std::make_move_iterator(next.end()));
      }
      // Still under list_m_: the observer sees the ranges one at a time and
      // in order, while the records are in this thread's cache.
      if (observer_)
        observer_->appended(first, std::span<const snapshot>(list_).subspan(first));
    }
  }

  std::mutex m_;
  std::condition_variable more_, room_, done_;
  std::deque<job> queue_;
  std::vector<std::string> spare_;  // emptied batch texts, their memory kept
  std::deque<result> results_;      // a deque: growing it moves no element
  std::size_t finished_ = 0;
  std::size_t taken_ = 0;
  std::exception_ptr failed_;
  std::mutex list_m_;  // held while records join the list; taken before m_
  std::vector<snapshot> list_;
  std::size_t listed_bytes_ = 0;  // of the batches whose records are in list_
  bool closing_ = false;
  bool plain_;
  unsigned max_workers_;
  snapshot_listing_observer* observer_;
  std::vector<std::thread> workers_;
};

unsigned worker_count() {
  unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 6u);
}

}  // namespace

// The body is scanned as it arrives by a small lexer that knows only what
// it takes to find the members of the snapshot list: tags, end tags,
// comments, CDATA sections, processing instructions, quoted attribute
// values. Those members go, in batches, to the pool; everything else (the
// skeleton) to one expat parser. Each parser checks its part, so the whole
// is checked: a batch is balanced on its own, and the skeleton with the
// batches cut out is the document around them. Anything unusual before the
// root (a DOCTYPE, another encoding than UTF-8) reads the whole body with
// the one parser instead.
struct snapshot_stream_reader::state {
  enum class lex : unsigned char {
    text,
    open_angle,   // after '<'
    bang,         // after "<!"
    tag,          // inside a start tag
    tag_quote,    // inside a quoted attribute value
    end_tag,      // inside an end tag
    comment,      // inside <!-- -->
    cdata,        // inside <![CDATA[ ]]>
    instruction,  // inside <? ?>
  };

  state(std::size_t batch_size, bool plain_first) : batch_bytes(batch_size), plain(plain_first) {}
  ~state() { stop_lexer(); }
  state(const state&) = delete;
  state& operator=(const state&) = delete;

  std::size_t batch_bytes;
  bool plain;
  document skeleton;
  std::unique_ptr<batch_pool> pool;
  snapshot_listing_observer* observer = nullptr;  // shown the pool's batches
  std::optional<std::vector<snapshot>> sole_batch;  // the whole list, when one batch held it
  std::exception_ptr sole_failure;
  bool whole = false;  // no splitting: every byte to the skeleton
  lex mode = lex::text;
  int depth = 0;        // open elements
  bool in_set = false;  // inside the first snapshotSet under the root
  bool seen_set = false;
  bool tag_empty = false;  // the start tag so far ends in '/'
  bool name_done = false;  // the start tag's name is read
  char quote = 0;
  int match = 0;                // progress through a terminator such as "-->"
  std::string token;            // the current start tag's name, or what follows "<!"
  std::string declaration;      // the text of a processing instruction before the root
  bool token_to_batch = false;  // where the current markup goes
  std::string batch;
  std::size_t batch_goal = 0;  // the length of the batch under way, set as it begins
  std::uint64_t expected_bytes = 0;
  std::uint64_t seen_bytes = 0;
  std::uint64_t lexed_before_piece = 0;  // of the body, before the piece being lexed
  const char* piece_begin = nullptr;
  bool sized = false;

  // Consecutive bytes of the piece bound for one place are passed on
  // together, so that the list's members are copied once, not token by
  // token.
  const char* run_begin = nullptr;
  const char* run_end = nullptr;
  bool run_to_batch = false;
  const char* lt_at = nullptr;  // the '<' in the current piece that opened this markup

  void emit(bool to_batch, const char* data, std::size_t size) {
    if (size == 0) return;
    if (run_begin && to_batch == run_to_batch && data == run_end) {
      run_end += size;
      return;
    }
    flush_run();
    run_begin = data;
    run_end = data + size;
    run_to_batch = to_batch;
  }

  void flush_run() {
    if (!run_begin) return;
    const char* begin = run_begin;
    const std::size_t size = static_cast<std::size_t>(run_end - run_begin);
    run_begin = run_end = nullptr;
    if (run_to_batch)
      batch_text().append(begin, size);
    else
      skeleton.parse(begin, size, false);
  }

  // A batch is its members wrapped in an element of no meaning, written
  // around them as they are appended, so that handing it on copies nothing.
  static constexpr std::string_view batch_open = "<batch>";
  static constexpr std::string_view batch_close = "</batch>";

  std::string& batch_text() {
    if (batch.empty()) {
      batch_goal = batch_target();
      if (pool) batch = pool->spare_text();
      // No batch is longer than the body: a small page does not take a
      // whole batch's memory.
      std::size_t room = std::min<std::size_t>(batch_bytes, std::size_t{1} << 20) + 4096;
      if (expected_bytes > 0) room = std::min<std::size_t>(room, expected_bytes + 64);
      batch.reserve(room);
      batch.append(batch_open);
    }
    return batch;
  }

  // Near the end of a body of known length that the workers read (one
  // longer than a batch), the batches shrink, so that the workers share its
  // last stretch: a whole batch still to be read after the last byte would
  // hold up the list by the time one worker needs for it. A reply of one
  // batch stays one.
  static constexpr std::size_t least_tail_batch_bytes = 16 * 1024;

  std::size_t batch_target() const {
    // Where the lexing is: the markup that begins a batch starts at lt_at.
    const std::uint64_t at =
        lexed_before_piece + (lt_at ? static_cast<std::uint64_t>(lt_at - piece_begin) : 0);
    if (!pool || expected_bytes <= at) return batch_bytes;
    const std::uint64_t share = (expected_bytes - at) / pool->most_workers();
    return static_cast<std::size_t>(std::min<std::uint64_t>(
        batch_bytes, std::max<std::uint64_t>(share, least_tail_batch_bytes)));
  }

  void flush_batch(bool last) {
    flush_run();
    if (batch.empty() || (!last && batch.size() - batch_open.size() < batch_goal)) return;
    batch.append(batch_close);
    if (last && !pool) {
      // A reply of one batch (most pages) is read here: a worker would
      // only cost a thread. A failure is thrown where the pool's would be,
      // after the skeleton's own.
      try {
        sole_batch = read_batch(batch, plain);
      } catch (...) {
        sole_failure = std::current_exception();
      }
      batch = std::string();
      return;
    }
    if (!pool) pool = std::make_unique<batch_pool>(worker_count(), plain, observer);
    pool->submit(std::move(batch));
    batch = std::string();
    pool->rethrow_failure();
    // Records per byte of the batches read so far (not of the body lexed,
    // which can be well ahead of the reading), times the length of the body,
    // and a little more: one allocation for the whole list.
    const auto [records, bytes] = sized ? std::pair<std::size_t, std::size_t>{} : pool->records();
    if (!sized && expected_bytes > seen_bytes && records > 0 && bytes > 0) {
      sized = true;
      const double per_byte = static_cast<double>(records) / static_cast<double>(bytes);
      pool->reserve(
          static_cast<std::size_t>(per_byte * static_cast<double>(expected_bytes) * 1.02) + 64);
    }
  }

  // Before the root: only UTF-8 is split.
  void check_declaration() {
    std::size_t at = declaration.find("encoding");
    if (at == std::string::npos) return;
    std::size_t q = declaration.find_first_of("\"'", at);
    if (q == std::string::npos) return;
    std::size_t end = declaration.find(declaration[q], q + 1);
    std::string_view name = std::string_view(declaration).substr(q + 1, end - q - 1);
    if (!base::iequals(name, "utf-8") && !base::iequals(name, "utf8")) whole = true;
  }

  void start_tag_done() {
    if (!tag_empty) {
      ++depth;
      if (depth == 2 && !seen_set && local_name(token.c_str()) == "snapshotSet") {
        seen_set = true;
        in_set = true;
      }
    }
    token.clear();
  }

  // Once the list has begun, in a body long enough for several batches, the
  // lexing moves to a thread of its own: the thread that feeds the reader
  // (libcurl's, for a reply) then only copies each piece, and goes back to
  // receiving the next while the last is lexed. A listing arrives about as
  // fast as one thread can lex it; both on one thread make the sender wait.
  // From then on a failure of the reply is thrown by a later feed() or by
  // finish(), the same failure the lexing would have thrown itself.
  void feed(const char* p, std::size_t n) {
    if (lexer) return hand_to_lexer(p, n);
    lex_piece(p, n);
    if (!whole && in_set && !lexer_refused &&
        std::max<std::uint64_t>(expected_bytes, seen_bytes) >=
            lexer_after_batches * std::max<std::size_t>(batch_bytes, 1))
      start_lexer();
  }

  void lex_piece(const char* p, std::size_t n) {
    lexed_before_piece = seen_bytes;
    piece_begin = p;
    seen_bytes += n;
    if (whole) return skeleton.parse(p, n, false);
    lt_at = nullptr;
    split(p, p + n);
    flush_run();
  }

  static constexpr std::uint64_t lexer_after_batches = 4;
  // Pieces copied but not yet lexed, at most: a lexer that falls behind
  // holds up the sender instead of the body piling up in memory.
  static constexpr std::size_t lexer_queue_bytes = 2 << 20;

  struct lexing_thread {
    std::mutex m;
    std::condition_variable more, room;
    std::deque<std::string> pieces;
    std::vector<std::string> spare;  // lexed pieces, their memory kept for the next copies
    std::size_t queued_bytes = 0;
    bool closing = false;  // every piece is in
    bool abandon = false;
    std::atomic<bool> idle{false};  // waiting for a piece
    std::exception_ptr failure;
    std::thread thread;
  };
  std::unique_ptr<lexing_thread> lexer;
  bool lexer_refused = false;
  std::string gathered;  // what the next piece for the lexer holds so far
  static constexpr std::size_t lexer_piece_bytes = 256 << 10;

  void start_lexer() {
    lexer = std::make_unique<lexing_thread>();
    try {
      lexer->thread = std::thread([this] { lex_queued(); });
    } catch (const std::system_error&) {
      lexer.reset();  // no thread to be had: the lexing stays on this one
      lexer_refused = true;
    }
  }

  void lex_queued() {
    lexing_thread& t = *lexer;
    for (;;) {
      std::string piece;
      {
        std::unique_lock lock(t.m);
        if (t.pieces.empty()) t.idle.store(true, std::memory_order_relaxed);
        t.more.wait(lock, [&] { return t.abandon || t.closing || !t.pieces.empty(); });
        t.idle.store(false, std::memory_order_relaxed);
        if (t.abandon || t.pieces.empty()) return;
        piece = std::move(t.pieces.front());
        t.pieces.pop_front();
        t.queued_bytes -= piece.size();
      }
      t.room.notify_one();
      try {
        lex_piece(piece.data(), piece.size());
      } catch (...) {
        std::lock_guard lock(t.m);
        t.failure = std::current_exception();
        t.pieces.clear();
        t.room.notify_one();
        return;
      }
      piece.clear();
      std::lock_guard lock(t.m);
      if (t.spare.size() < 4) t.spare.push_back(std::move(piece));
    }
  }

  // The pieces libcurl hands over are often a few dozen kilobytes: they are
  // gathered into larger ones, so that the two threads meet once per
  // quarter megabyte instead of at every piece, unless the lexer is waiting
  // for work.
  void hand_to_lexer(const char* p, std::size_t n) {
    lexing_thread& t = *lexer;
    if (gathered.capacity() < lexer_piece_bytes) gathered.reserve(lexer_piece_bytes);
    gathered.append(p, n);
    if (gathered.size() >= lexer_piece_bytes || t.idle.load(std::memory_order_relaxed))
      pass_gathered();
  }

  void pass_gathered() {
    lexing_thread& t = *lexer;
    std::string next;
    {
      std::unique_lock lock(t.m);
      t.room.wait(lock, [&] { return t.failure || t.queued_bytes < lexer_queue_bytes; });
      if (t.failure) std::rethrow_exception(t.failure);
      if (gathered.empty()) return;
      if (!t.spare.empty()) {
        next = std::move(t.spare.back());
        t.spare.pop_back();
      }
      t.queued_bytes += gathered.size();
      t.pieces.push_back(std::move(gathered));
    }
    t.more.notify_one();
    gathered = std::move(next);
  }

  // Waits until every piece is lexed; throws what the lexing threw.
  void drain_lexer() {
    if (!lexer) return;
    try {
      pass_gathered();
    } catch (...) {
      // The lexer failed: its failure is thrown below, once it has ended.
    }
    {
      std::lock_guard lock(lexer->m);
      lexer->closing = true;
    }
    lexer->more.notify_one();
    lexer->thread.join();
    const std::exception_ptr failure = lexer->failure;
    lexer.reset();
    if (failure) std::rethrow_exception(failure);
  }

  void stop_lexer() {
    if (!lexer) return;
    {
      std::lock_guard lock(lexer->m);
      lexer->abandon = true;
    }
    lexer->more.notify_one();
    lexer->thread.join();
    lexer.reset();
  }

  // Hands the rest of the body to the skeleton's parser alone.
  void read_whole_from(const char* p, const char* end) {
    whole = true;
    flush_run();
    if (p < end) skeleton.parse(p, static_cast<std::size_t>(end - p), false);
  }

  void split(const char* p, const char* end) {
    while (p < end) {
      switch (mode) {
        case lex::text:
          if (in_set) {
            p = through_plain_members(p, end);
            if (p == end) break;
          }
          p = after_text(p, end);
          break;
        case lex::open_angle:
          p = after_open_angle(p, end);
          break;
        case lex::bang:
          p = after_bang(p, end);
          break;
        case lex::tag:
          p = after_tag(p, end);
          break;
        case lex::tag_quote:
          p = through(p, end, quote, lex::tag);
          break;
        case lex::end_tag:
          p = through(p, end, '>', lex::text);
          break;
        case lex::comment:
        case lex::cdata:
        case lex::instruction:
          p = after_terminated(p, end);
          break;
      }
    }
  }

  // Each step below reads from p while the lexer stays in its mode and
  // returns where it stopped: end when the rest went to the skeleton's
  // parser alone.

  // The bulk of the list: text, end tags and start tags without quotes,
  // inside a member of the list. Passed to the batch in one run without
  // going through the modes one by one; whatever else turns up (the start
  // of a member, the list's end tag, comments, quotes, a piece that ends
  // inside a tag) is left to the modes, from the '<' that begins it.
  const char* through_plain_members(const char* p, const char* end) {
    const char* from = p;
    for (;;) {
      p = through_tags_by_block(p, end);
      const char* next = past_plain_tag(p, end);
      if (!next) break;
      p = next;
    }
    emit(true, from, p - from);
    return p;
  }

  // One step of through_plain_members: past the next tag, or nullptr when
  // that tag is to be left to the modes.
  const char* past_plain_tag(const char* p, const char* end) {
    const char* lt = static_cast<const char*>(std::memchr(p, '<', end - p));
    if (!lt || end - lt < 2) return nullptr;
    const char c = lt[1];
    const char* q = lt + 2;
    if (c == '/') {
      if (depth <= 2) return nullptr;
      while (q < end && *q != '>') ++q;
      if (q == end) return nullptr;
      --depth;
    } else if (name_start_byte(c)) {
      if (depth < 3) return nullptr;
      while (q < end && *q != '>' && *q != '"' && *q != '\'') ++q;
      if (q == end || *q != '>') return nullptr;
      if (q[-1] != '/') ++depth;
    } else {
      return nullptr;
    }
    return q + 1;
  }

  static bool name_start_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }

  // The same steps over 64 bytes at a time: the '<', '>' and quotes of a
  // block are found at once, and each tag that lies inside the block is
  // passed by bit arithmetic instead of byte by byte. A tag that the block
  // cuts off begins the next block (blocks overlap, then) instead of going
  // to the byte-wise steps: at some 25 tags in a 600-byte member, one block
  // in three or so ends inside a tag. Returns at the '<' of the first tag
  // that past_plain_tag would not pass or that is too long for a block
  // (text only before it), or with less than a block left. At the rate a
  // listing arrives, this is the difference between the thread that lexes
  // it keeping up or not.
  const char* through_tags_by_block(const char* p, const char* end) {
#if defined(__SSE2__)
    constexpr std::ptrdiff_t block = 64;
    while (end - p >= block) {
      const char* next = p + block;
      std::uint64_t lt = 0;
      std::uint64_t gt = 0;
      std::uint64_t quote = 0;
      for (int k = 0; k < 4; ++k) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const auto mask = [&](char c) {
          return static_cast<std::uint64_t>(static_cast<unsigned>(
                     _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)))))
                 << (16 * k);
        };
        lt |= mask('<');
        gt |= mask('>');
        quote |= mask('"') | mask('\'');
      }
      while (lt) {
        const int i = __builtin_ctzll(lt);
        // The byte after '<' and the tag's first '>' from the byte after
        // that, as past_plain_tag reads them.
        const std::uint64_t after_name_start =
            i > block - 3 ? 0 : ~std::uint64_t{0} << (i + 2);
        const std::uint64_t closing = gt & after_name_start;
        if (!closing) {
          if (i == 0) return p;
          next = p + i;
          break;
        }
        const int j = __builtin_ctzll(closing);
        const char c = p[i + 1];
        if (c == '/') {
          if (depth <= 2) return p + i;
          --depth;
        } else if (name_start_byte(c)) {
          if (depth < 3) return p + i;
          if (quote & after_name_start & ((std::uint64_t{1} << j) - 1)) return p + i;
          if (p[j - 1] != '/') ++depth;
        } else {
          return p + i;
        }
        // A '<' inside the tag is part of it, as past_plain_tag takes it.
        lt = j == block - 1 ? 0 : lt & (~std::uint64_t{0} << (j + 1));
      }
      p = next;
    }
#else
    (void)end;
#endif
    return p;
  }

  // Text up to the next '<'.
  const char* after_text(const char* p, const char* end) {
    const char* lt = static_cast<const char*>(std::memchr(p, '<', end - p));
    const char* stop = lt ? lt : end;
    emit(in_set, p, stop - p);
    p = stop;
    if (lt) {
      lt_at = lt;
      ++p;
      mode = lex::open_angle;
    }
    return p;
  }

  // The character after a '<': what kind of markup begins.
  const char* after_open_angle(const char* p, const char* /*end*/) {
    char c = *p;
    if (c == '/') {
      // The snapshot list's own end tag belongs to the skeleton.
      bool closes_set = in_set && depth == 2;
      if (closes_set) {
        in_set = false;
        flush_batch(true);
      }
      token_to_batch = in_set;
      if (depth > 0) --depth;
      mode = lex::end_tag;
    } else if (c == '!') {
      token_to_batch = in_set;
      token.clear();
      mode = lex::bang;
    } else if (c == '?') {
      token_to_batch = in_set;
      declaration.clear();
      match = 0;
      mode = lex::instruction;
    } else if (c == '>') {
      // "<>": malformed; whichever parser gets it says so.
      token_to_batch = in_set;
      mode = lex::text;
    } else {
      if (in_set && depth == 2) flush_batch(false);
      token_to_batch = in_set;
      tag_empty = false;
      name_done = is_space(c) || c == '/';
      token.clear();
      if (!name_done) token.push_back(c);
      mode = lex::tag;
    }
    if (lt_at == p - 1) {
      emit(token_to_batch, lt_at, 2);
    } else {
      // The '<' ended the previous piece.
      flush_run();
      if (token_to_batch)
        batch_text().push_back('<');
      else
        skeleton.parse("<", 1, false);
      emit(token_to_batch, p, 1);
    }
    ++p;
    return p;
  }

  // "<!": a comment, a CDATA section, or something not worth splitting.
  const char* after_bang(const char* p, const char* end) {
    token.push_back(*p);
    emit(token_to_batch, p, 1);
    ++p;
    if (token == "--") {
      mode = lex::comment;
      match = 0;
    } else if (token == "[CDATA[") {
      mode = lex::cdata;
      match = 0;
    } else if (std::string_view("--").substr(0, token.size()) != token &&
               std::string_view("[CDATA[").substr(0, token.size()) != token) {
      // A DOCTYPE or worse: not worth splitting. Before the root
      // nothing has gone to a batch; later it is malformed anyway. Inside
      // the list the "<!" went to the batch under way, not to the
      // skeleton: that batch is read now, so that its parser says so,
      // instead of being left behind when the rest goes to the skeleton.
      if (token_to_batch) flush_batch(true);
      read_whole_from(p, end);
      return end;
    }
    return p;
  }

  // Inside a start tag, outside quotes.
  const char* after_tag(const char* p, const char* end) {
    // The name up to a space or '/', then attributes; '>' ends the
    // tag unless quoted, and "/>" ends an empty element.
    const char* q = p;
    // Only a child of the root needs its name (is it the snapshot list?);
    // deeper tags, the bulk of the list, skip the byte-wise read.
    if (!name_done && depth != 1) name_done = true;
    if (!name_done) {
      while (q < end && !is_space(*q) && *q != '/' && *q != '>' && *q != '"' && *q != '\'') {
        if (token.size() < 256) token.push_back(*q);
        ++q;
      }
      if (q < end) name_done = true;
    }
    const char* gt = static_cast<const char*>(std::memchr(q, '>', end - q));
    const char* limit = gt ? gt : end;
    const char* dq = static_cast<const char*>(std::memchr(q, '"', limit - q));
    const char* sq = static_cast<const char*>(std::memchr(q, '\'', limit - q));
    const char* quote_at = dq && sq ? std::min(dq, sq) : dq ? dq : sq;
    const char* stop = quote_at ? quote_at : limit;
    if (stop > p) tag_empty = stop[-1] == '/';
    emit(token_to_batch, p, stop - p);
    p = stop;
    if (p == end) return p;
    emit(token_to_batch, p, 1);
    if (*p == '>') {
      mode = lex::text;
      start_tag_done();
    } else {
      quote = *p;
      tag_empty = false;
      name_done = true;
      mode = lex::tag_quote;
    }
    ++p;
    return p;
  }

  // Up to and including `delimiter`, which ends the mode in favour of
  // `next`: a quoted attribute value, or an end tag.
  const char* through(const char* p, const char* end, char delimiter, lex next) {
    const char* at = static_cast<const char*>(std::memchr(p, delimiter, end - p));
    const char* stop = at ? at + 1 : end;
    emit(token_to_batch, p, stop - p);
    if (at) mode = next;
    return stop;
  }

  // A comment, CDATA section or processing instruction up to its terminator.
  const char* after_terminated(const char* p, const char* end) {
    const char* terminator = mode == lex::comment ? "-->" : mode == lex::cdata ? "]]>" : "?>";
    const int length = mode == lex::instruction ? 2 : 3;
    const char* q = p;
    while (q < end && match < length) {
      if (*q == terminator[match])
        ++match;
      else if (match == 2 && *q == terminator[0] && terminator[1] == terminator[0])
        ;  // "]]]>": the last two still begin the terminator
      else
        match = *q == terminator[0] ? 1 : 0;
      if (mode == lex::instruction && depth == 0 && declaration.size() < 1024)
        declaration.push_back(*q);
      ++q;
    }
    emit(token_to_batch, p, q - p);
    p = q;
    if (match == length) {
      if (mode == lex::instruction && depth == 0) check_declaration();
      mode = lex::text;
      match = 0;
      if (whole) {
        read_whole_from(p, end);
        return end;
      }
    }
    return p;
  }

  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  describe_snapshots_page finish() {
    drain_lexer();
    // A body cut off inside the list leaves the list unclosed: the
    // skeleton's parser reports it.
    if (!whole) flush_batch(true);
    skeleton.parse("", 0, true);
    skeleton.stop();
    describe_snapshots_page page = std::move(skeleton.page);
    // The skeleton's list is empty: every member went to a batch.
    if (pool) {
      page.response.Snapshots = pool->take_all();
      pool.reset();
    } else if (sole_failure) {
      std::rethrow_exception(sole_failure);
    } else if (sole_batch) {
      page.response.Snapshots = std::move(*sole_batch);
    }
    return page;
  }
};

snapshot_stream_reader::snapshot_stream_reader(std::size_t batch_bytes, batch_reading reading)
    : batch_bytes_(batch_bytes),
      reading_(reading),
      state_(std::make_unique<state>(batch_bytes, reading == batch_reading::plain_first)) {}
snapshot_stream_reader::~snapshot_stream_reader() = default;

void snapshot_stream_reader::feed(std::string_view piece) {
  if (piece.empty()) return;
  state_->feed(piece.data(), piece.size());
}

void snapshot_stream_reader::expect_size(std::uint64_t body_bytes) {
  // A hint only: a length far beyond any reply is not trusted with memory.
  if (body_bytes <= (std::uint64_t{1} << 32) && !state_->lexer) state_->expected_bytes = body_bytes;
}

describe_snapshots_page snapshot_stream_reader::finish() {
  describe_snapshots_page page = state_->finish();
  // What no batch worker showed: a list of one batch, or a body read whole.
  if (observer_.to && page.response.Snapshots && observer_.seen < page.response.Snapshots->size())
    observer_.appended(observer_.seen,
                       std::span<const snapshot>(*page.response.Snapshots).subspan(observer_.seen));
  return page;
}

void snapshot_stream_reader::reset() {
  state_ = std::make_unique<state>(batch_bytes_, reading_ == batch_reading::plain_first);
  if (!observer_.to) return;
  state_->observer = &observer_;
  observer_.appended(0, {});
}

void snapshot_stream_reader::observe(snapshot_listing_observer& observer, std::size_t first) {
  observer_.to = &observer;
  observer_.first_in_listing = first;
  observer_.seen = 0;
  state_->observer = &observer_;
}

describe_snapshots_page read_describe_snapshots(std::string_view body) {
  snapshot_stream_reader reader;
  reader.expect_size(body.size());
  reader.feed(body);
  return reader.finish();
}

}  // namespace cloud::wire
