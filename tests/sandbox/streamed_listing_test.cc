// Snapshot listings are written as they are sent, item by item, straight to
// text: the bytes must stay those of the reply built as one pugixml
// document, over every piece, every page and every fault.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pugixml.hpp>

#include "cloud/query.h"
#include "cloud/sigv4.h"
#include "sandbox/operations.h"
#include "sandbox/reply_xml.h"
#include "sandbox/state.h"
#include "signed_client.h"
#include "support/sandbox_process.h"
#include "test_world.h"

namespace {

using sandbox_test::ec2_call;
using test_support::http_reply;
using test_support::sandbox_process;

// Checks the snapshot listing against a second writer: built_whole makes the expected reply from
// the scenario JSON with pugixml, and the tests compare it with the sandbox's bytes. The request
// id and next token are made by the sandbox, so they are read from the reply and put into the
// expected document. Listings have side effects, since each describe moves pending snapshots on,
// so the order and number of calls decide which items must show as pending. The last test reads
// one reply slowly through slow_reader while other calls run.
constexpr const char* listed_volume = "vol-00000000000005eed";

// format_raw adds no indentation or line breaks, so the result can be compared byte for byte.
std::string saved(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

TEST(streamed_text, elements_are_escaped_as_pugixml_saves_them) {
  std::vector<std::string> texts = {"",
                                    "plain",
                                    "a & b <c> \"q\" 'x'",
                                    "tab\tline\nret\r",
                                    "caf\xc3\xa9 \xe2\x82\xac",
                                    std::string("cut\0here", 8)};
  // Every byte value but NUL, each followed by a plain character, so control characters and lone
  // bytes above 127 are covered one by one.
  for (int c = 1; c < 256; ++c) texts.push_back(std::string(1, static_cast<char>(c)) + "x");
  // A fixed seed: a failing text comes up again on the next run.
  std::mt19937 random(7);
  for (int i = 0; i < 200; ++i) {
    std::string s(random() % 40, ' ');
    // Random bytes are mostly not valid UTF-8 and can include NUL. The two writers must agree on
    // those too.
    for (char& ch : s) ch = static_cast<char>(random() % 256);
    texts.push_back(s);
  }
  for (const std::string& text : texts) {
    pugi::xml_document doc;
    // c_str() ends at the first NUL, so pugixml gets "cut" from the text with a NUL inside, and
    // append_text_element has to stop at the same place.
    doc.append_child("description").text().set(text.c_str());
    std::string ours;
    sandbox::append_text_element(ours, "description", text);
    std::ostringstream shown;
    // Prints byte values, since the text itself may be unprintable.
    for (unsigned char ch : text) shown << static_cast<int>(ch) << ' ';
    // pugixml puts a default declaration in front of a document that has none; it is cut off to
    // leave the element alone.
    EXPECT_EQ(ours, saved(doc).substr(std::string("<?xml version=\"1.0\"?>").size()))
        << shown.str();
  }
}

// Snapshots of one volume whose texts need every kind of escaping, some
// without tags, one still pending for one more describe and the last one
// for two more.
nlohmann::json listed_world(int count) {
  nlohmann::json world = sandbox_test::test_world();
  const char* descriptions[] = {"Hourly backup & <more>", "ctl\x01\x1f end", "",
                                "caf\xc3\xa9 \"quoted\" 'single'", "line\nbreak\ttab"};
  // Descriptions repeat every five items, tags every four and sizes every three, so the mix
  // repeats only after 60. The tests' counts are far above that.
  for (int i = 0; i < count; ++i) {
    char id[32];
    // The ids rise with i, so order by id and order in the array are the same.
    std::snprintf(id, sizeof id, "snap-%017x", 0x5eed0000 + i);
    nlohmann::json s = {{"id", id},
                        {"volume_id", listed_volume},
                        {"volume_size", 8 + i % 3},
                        {"start_time", "2026-12-01T00:00:00.000Z"},
                        {"description", std::string(descriptions[i % 5]) + std::to_string(i)}};
    // Items 0, 4, 8 and so on have no tags member at all; the others have two tags, one with an
    // empty value.
    if (i % 4 != 0)
      s["tags"] = {{{"Key", "Name"}, {"Value", "hourly <" + std::to_string(i) + ">"}},
                   {{"Key", "empty"}, {"Value", ""}}};
    if (i == 3) s["pending_describes"] = 1;
    // Comes after the check for item 3, so with a count of 4 both would fall on one snapshot and
    // the 2 would win.
    if (i == count - 1) s["pending_describes"] = 2;
    world["snapshots"].push_back(s);
  }
  return world;
}

const cloud::query_params list_volume = {{"Action", "DescribeSnapshots"},
                                         {"Filter.1.Name", "volume-id"},
                                         {"Filter.1.Value.1", listed_volume},
                                         {"Owner.1", "self"}};

std::string text_at(const std::string& body, const char* xpath) {
  pugi::xml_document doc;
  if (!doc.load_string(body.c_str())) return "<not xml>";
  return doc.select_node(xpath).node().text().get();
}

// The reply as the sandbox built it before it streamed: one document with
// every item, saved whole. `pending` lists the items shown as pending.
std::string built_whole(const nlohmann::json& world, std::size_t begin, std::size_t end,
                        const std::string& request_id, const std::string& next_token,
                        const std::vector<std::size_t>& pending) {
  pugi::xml_document doc;
  // With a declaration node of its own, the document is saved with the encoding attribute and
  // pugixml adds no default one.
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  pugi::xml_node root = doc.append_child("DescribeSnapshotsResponse");
  root.append_attribute("xmlns") = "http://ec2.amazonaws.com/doc/2016-11-15/";
  auto add = [](pugi::xml_node parent, const char* name, const std::string& text) {
    parent.append_child(name).text().set(text.c_str());
  };
  // The order of these calls is the order of the elements in the reply, and the byte comparison
  // depends on it.
  add(root, "requestId", request_id);
  pugi::xml_node set = root.append_child("snapshotSet");
  std::vector<nlohmann::json> listed;
  // Leaves out the test world's other snapshots. The indexes in begin, end and pending count
  // within this filtered list, not within world["snapshots"].
  for (const auto& s : world["snapshots"])
    if (s["volume_id"] == listed_volume) listed.push_back(s);
  // Half-open: item end belongs to the next page.
  for (std::size_t i = begin; i < end; ++i) {
    const nlohmann::json& s = listed[i];
    bool is_pending = std::find(pending.begin(), pending.end(), i) != pending.end();
    pugi::xml_node item = set.append_child("item");
    add(item, "snapshotId", s["id"]);
    add(item, "volumeId", s["volume_id"]);
    add(item, "status", is_pending ? "pending" : "completed");
    add(item, "startTime", s["start_time"]);
    add(item, "progress", is_pending ? "0%" : "100%");
    add(item, "ownerId", "111122223333");
    add(item, "volumeSize", std::to_string(s["volume_size"].get<int>()));
    add(item, "description", s["description"]);
    add(item, "encrypted", "false");
    // Without tags there is no tagSet element, not an empty one.
    if (s.contains("tags")) {
      pugi::xml_node tags = item.append_child("tagSet");
      for (const auto& t : s["tags"]) {
        pugi::xml_node ti = tags.append_child("item");
        add(ti, "key", t["Key"]);
        add(ti, "value", t["Value"]);
      }
    }
    add(item, "storageTier", "standard");
  }
  // The token follows the closed set and is left out on a last or only page.
  if (!next_token.empty()) add(root, "nextToken", next_token);
  return saved(doc);
}

const char* request_id_path = "/DescribeSnapshotsResponse/requestId";
const char* next_token_path = "/DescribeSnapshotsResponse/nextToken";

TEST(streamed_listing, a_listing_sent_in_many_pieces_is_the_document_built_whole) {
  // About 1.5 MB: several pieces of the writer.
  const int count = 2500;
  nlohmann::json world = listed_world(count);
  sandbox_process sb(OSTREL_SANDBOX, world);

  http_reply first = ec2_call(sb.port(), list_volume);
  ASSERT_EQ(first.status, 200) << first.body.substr(0, 500);
  // Makes sure the listing is big enough to be sent in several pieces; a small one would test
  // little.
  EXPECT_GT(first.body.size(), 1'000'000u);
  // Sent with its length, as a reply built whole is.
  EXPECT_EQ(first.headers["content-length"], std::to_string(first.body.size()));
  EXPECT_EQ(first.headers["transfer-encoding"], "");
  // Item 3 starts with one describe to go and item 2499 with two. This reply shows both as pending
  // and then takes one off each.
  EXPECT_EQ(first.body,
            built_whole(world, 0, count, text_at(first.body, request_id_path), "", {3, count - 1}));

  // The describe moved both pending snapshots on: one is complete now.
  http_reply second = ec2_call(sb.port(), list_volume);
  ASSERT_EQ(second.status, 200);
  // Item 2499 has one describe left and is still pending here; the third listing finds none.
  EXPECT_EQ(second.body,
            built_whole(world, 0, count, text_at(second.body, request_id_path), "", {count - 1}));
  http_reply third = ec2_call(sb.port(), list_volume);
  EXPECT_EQ(third.body, built_whole(world, 0, count, text_at(third.body, request_id_path), "", {}));

  // In-process, the same call gives the same bytes.
  sandbox::world w = sandbox::world_from_json(world);
  // Calls perform without ec2_call, so Version has to be set here. The world is built anew from
  // the scenario, so both snapshots are pending again.
  sandbox::params p(list_volume.begin(), list_volume.end());
  p["Version"] = "2016-11-15";
  EXPECT_EQ(sandbox::perform(w, p, "req-1"),
            built_whole(world, 0, count, "req-1", "", {3, count - 1}));
}

TEST(streamed_listing, pages_follow_next_token_byte_for_byte) {
  // A const with a literal value makes count - 1 a constant, which may go in braces into a
  // std::size_t; with a variable that would be a narrowing error.
  const int count = 2300;
  nlohmann::json world = listed_world(count);
  sandbox_process sb(OSTREL_SANDBOX, world);
  std::string token;
  std::size_t begin = 0;
  std::vector<std::size_t> ends;
  for (int guard = 0; guard < 5; ++guard) {
    cloud::query_params q = list_volume;
    q.emplace_back("MaxResults", "1000");
    if (!token.empty()) q.emplace_back("NextToken", token);
    http_reply r = ec2_call(sb.port(), q);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
    // Used twice: as the expected nextToken of this page and as the start of the next request.
    token = text_at(r.body, next_token_path);
    std::size_t end = std::min<std::size_t>(begin + 1000, count);
    std::vector<std::size_t> pending;
    // Item 3 is on the first page and item 2299 on the third. Item 2299 has two describes to go
    // and is expected to be pending still, so the two pages before must not have counted it down.
    for (std::size_t i : {std::size_t{3}, std::size_t{count - 1}})
      if (i >= begin && i < end) pending.push_back(i);
    EXPECT_EQ(r.body,
              built_whole(world, begin, end, text_at(r.body, request_id_path), token, pending));
    ends.push_back(end);
    begin = end;
    if (token.empty()) break;
  }
  // 2300 items at 1000 a page: two full pages and one of 300.
  EXPECT_EQ(ends, (std::vector<std::size_t>{1000, 2000, 2300}));
}

struct fault_case {
  const char* name;
  const char* fault;
  int status;           // of the first call; 0: the connection is dropped
  const char* code;     // its error code, if any
  bool applied;         // the first call moved the pending snapshots on
  bool second_dropped;  // the fault hits the second call instead
};

TEST(streamed_listing, faults_on_a_listing_answer_as_before) {
  const int count = 2000;
  nlohmann::json world = listed_world(count);
  // The two apply_then_drop rows carry out the call and then spoil the answer. The client sees the
  // same as with close or internal_error, and only the next listing tells them apart.
  const fault_case cases[] = {
      {"close", R"({"kind": "close"})", 0, "", false, false},
      {"internal_error", R"({"kind": "internal_error"})", 500, "InternalError", false, false},
      {"apply_then_close", R"({"kind": "apply_then_drop", "reply": "close"})", 0, "", true, false},
      {"apply_then_500", R"({"kind": "apply_then_drop", "reply": "500"})", 500, "InternalError",
       true, false},
      {"delay", R"({"kind": "delay", "delay_ms": 10})", 200, "", true, false},
      {"close_after_one", R"({"kind": "close", "after": 1})", 200, "", true, true},
  };
  for (const fault_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sandbox for each row, so that the pending counts and the fault counters start over.
    sandbox_process sb(OSTREL_SANDBOX, world);
    nlohmann::json fault = nlohmann::json::parse(c.fault);
    fault["operation"] = "DescribeSnapshots";
    sb.add_faults(fault);
    http_reply r = ec2_call(sb.port(), list_volume);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      // A delayed listing, or one before the fault sets in, must be complete and unchanged.
      EXPECT_EQ(r.body,
                built_whole(world, 0, count, text_at(r.body, request_id_path), "", {3, count - 1}));
    } else if (c.status != 0) {
      EXPECT_EQ(text_at(r.body, "/Response/Errors/Error/Code"), c.code);
    } else {
      EXPECT_TRUE(r.body.empty());
    }
    if (c.second_dropped) {
      // A dropped call must not count as a describe: if it did, item 1999 would go from 2 to 1 to
      // 0 and no longer be pending in the listing below.
      EXPECT_EQ(ec2_call(sb.port(), list_volume).status, 0);
    }

    // The next listing shows whether the first call took effect.
    sb.clear_faults();
    http_reply after = ec2_call(sb.port(), list_volume);
    ASSERT_EQ(after.status, 200);
    // If the first call did nothing, both are still pending; if it was applied, item 3 is done and
    // item 1999 has one describe left.
    std::vector<std::size_t> pending = {3, count - 1};
    if (c.applied) pending = {count - 1};
    EXPECT_EQ(after.body,
              built_whole(world, 0, count, text_at(after.body, request_id_path), "", pending));
  }
}

// A connection read at the test's pace: the request is sent at once, the
// reply read in steps.
class slow_reader {
 public:
  // Does what ec2_call does for a POST, but on its own socket, because http_request hands back a
  // reply only once it has it. The constructor returns with the request sent and nothing read.
  slow_reader(int port, cloud::query_params params) {
    params.insert(params.begin(), {"Version", "2016-11-15"});
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string body = cloud::form_body(params);
    cloud::header_list headers = {
        {"Host", host}, {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
    cloud::aws_credentials creds{sandbox_process::access_key, sandbox_process::secret_key, "",
                                 std::nullopt};
    // Host and Content-Type must be in the list before this point to be covered by the signature.
    cloud::sigv4_request req{"POST", "/", "", headers, body};
    for (auto& h :
         cloud::sign_request(req, "us-east-1", "ec2", creds, std::chrono::system_clock::now()))
      headers.push_back(h);
    std::string request = "POST / HTTP/1.1\r\n";
    for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
    // These two headers are added after signing and are not part of the signature. Connection:
    // close makes the sandbox end the connection after the reply, which read_all relies on.
    request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    request += body;

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small window, so that the sandbox is soon waiting for the reader.
    int window = 64 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The receive buffer is set before this call because TCP settles its window scaling while
    // connecting.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed");
    std::size_t sent = 0;
    while (sent < request.size()) {
      // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a closed
      // connection into an error return instead of a SIGPIPE that would end the test program.
      ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<std::size_t>(n);
    }
  }
  ~slow_reader() { ::close(fd_); }

  // Reads until `bytes` have come in all (or the connection ends).
  void read_until(std::size_t bytes) {
    char buf[16384];
    // Counts everything received, headers included, and can go past the target by up to one
    // buffer.
    while (raw_.size() < bytes) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // An error ends the reading just as the end of the connection does, so callers check
      // received() or the body afterwards.
      if (n <= 0) return;
      raw_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // npos is the largest size_t, a total never reached, so this reads until the connection ends.
  void read_all() { read_until(std::string::npos); }
  std::string body() const {
    // The first blank line ends the headers. What follows is taken as it is, with no decoding of
    // chunks, which fits a reply sent with its length.
    auto at = raw_.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : raw_.substr(at + 4);
  }
  std::size_t received() const { return raw_.size(); }

 private:
  int fd_ = -1;
  std::string raw_;
};

TEST(streamed_listing, a_half_read_listing_keeps_its_world_while_others_read_it) {
  // About 12 MB: far more than the connection holds while nobody reads.
  const int count = 20000;
  nlohmann::json world = listed_world(count);
  sandbox_process sb(OSTREL_SANDBOX, world);

  // The request is on its way once this returns; the reply waits for the reads below.
  slow_reader first(sb.port(), list_volume);
  // 256 KB of about 12 MB, so the sandbox is left in the middle of the listing.
  first.read_until(256 * 1024);
  ASSERT_GE(first.received(), 256u * 1024u);

  // The state dump only reads: it does not wait for the listing.
  nlohmann::json state = sb.state();
  EXPECT_EQ(state["snapshots"].size(), world["snapshots"].size());

  // A second describe moves the last snapshot on; it must not do so under
  // the first listing, which still shows it pending with one more
  // describe to go.
  http_reply second;
  // Runs on a thread of its own because it may have to wait for the first listing, which ends only
  // if this thread goes on reading.
  std::thread other([&] { second = ec2_call(sb.port(), list_volume); });
  first.read_all();
  // Joined before second is looked at, since the other thread writes it.
  other.join();

  const std::string first_body = first.body();
  ASSERT_EQ(second.status, 200);
  // Items 3 and 19999 are both pending, as they were when this listing began, although the second
  // describe was sent while it was half read.
  EXPECT_EQ(first_body,
            built_whole(world, 0, count, text_at(first_body, request_id_path), "", {3, count - 1}));
  EXPECT_EQ(second.body,
            built_whole(world, 0, count, text_at(second.body, request_id_path), "", {count - 1}));
  http_reply third = ec2_call(sb.port(), list_volume);
  // The two listings took both describes off item 19999, so nothing is pending any more: each of
  // them counted once.
  EXPECT_EQ(third.body, built_whole(world, 0, count, text_at(third.body, request_id_path), "", {}));
}

}  // namespace
