/*
 * Checks request signing against known answers, first row by row and then from the receiving side.
 * The rows of vectors() feed one parameterized test, which signs the request, rebuilds the
 * intermediate values from the same inputs and compares them with the row. Further tests pin the
 * canonical request text, recompute a signature from a parsed Authorization header, and feed the
 * parser broken headers. All signing starts from the shared constant example_keys and a fixed time
 * from at(), so the results are reproducible.
 */
#include "cloud/sigv4.h"

#include <gtest/gtest.h>

#include "cloud/digest.h"
#include "cloud/xml.h"

namespace cloud {
namespace {

using std::chrono::system_clock;

// Goes through the duration since the epoch, which assumes that the parsed clock and system_clock
// count from the same one. A string that does not parse makes value() throw, so a mistyped time
// fails the test that uses it.
system_clock::time_point at(const char* iso) {
  return system_clock::time_point(xml::parse_iso8601(iso).value().time_since_epoch());
}

// Shared by the signing tests; one that needs a session token sets it on a copy.
const aws_credentials example_keys{
    "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", {}};

constexpr const char* form_type = "application/x-www-form-urlencoded; charset=utf-8";
// The adjacent literals join into one token without breaks. Its '/', '+' and '=' must reach the
// security token header unencoded, since the test compares that header with this text.
constexpr const char* long_sts_token =
    "AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfp"
    "SPfIeoIYRqTflfKD8YUuwthAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQ"
    "DYwT7WZ0wq5VSXDvp75YU9HFvlRd8Tx6q6fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+"
    "scqKmlzm8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==";

// One request to sign and what signing it must give. The test dereferences the optional
// expectations to see whether they are empty, so an unknown value has to be "" and not a null
// pointer.
struct vector_case {
  const char* name;
  const char* method;
  const char* query;
  header_list headers;  // without X-Amz-Date: sign_request adds it
  std::string body;
  const char* when;
  const char* host_service;
  // An empty token means that sign_request adds two headers; otherwise it adds three and
  // x-amz-security-token joins the signed list.
  const char* session_token;
  // Expected values; empty where the source gives none.
  const char* body_hash;
  // SHA-256 of the canonical request text, in hex.
  const char* canonical_hash;
  // The derived key in hex; it depends on the secret, the day, the region and the service, not on
  // the request.
  const char* signing_key;
  // This and the signature are compared in every row, so neither may be left empty.
  const char* signed_headers;
  const char* signature;
};

// Used by both D rows and by the server-side test, which therefore share one body hash and whose
// results can be compared.
const char* d1_body =
    "Action=DescribeInstances&Version=2016-11-15&InstanceId.1=i-1234567890abcdef0";

// A request of the published suite: no query, signed for "service" at
// 2015-08-30T12:36:00Z.
vector_case suite_case(const char* name, const char* method, header_list headers, std::string body,
                       const char* session_token, const char* body_hash, const char* canonical_hash,
                       const char* signing_key, const char* signed_headers, const char* signature) {
  // The order must follow the members of vector_case. Most of them are plain strings, so two
  // swapped arguments would still compile and show up just as a failed comparison.
  return {name,
          method,
          "",
          std::move(headers),
          std::move(body),
          "2015-08-30T12:36:00Z",
          "service",
          session_token,
          body_hash,
          canonical_hash,
          signing_key,
          signed_headers,
          signature};
}

// Some rows are meant to be read in pairs. A and B carry the same parameters, once in the query
// and once in the body. D1 and D2 differ in the session token alone: body hash and signing key
// stay the same, while the canonical hash and the signature change. The D rows also list Host
// before Content-Type, so their signed list comes out right just if the names are sorted.
std::vector<vector_case> vectors() {
  return {
      {"A_iam_get",
       "GET",
       "Action=ListUsers&Version=2010-05-08",
       {{"Content-Type", form_type}, {"Host", "iam.amazonaws.com"}},
       "",
       "2015-08-30T12:36:00Z",
       "iam",
       "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59",
       "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9",
       "content-type;host;x-amz-date",
       "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
      {"B_iam_post",
       "POST",
       "",
       {{"Content-Type", form_type}, {"Host", "iam.amazonaws.com"}},
       "Action=ListUsers&Version=2010-05-08",
       "2011-09-09T23:36:00Z",
       "iam",
       "",
       "b6359072c78d70ebee1e81adcbab4f01bf2c23245fa365ef83fe8f1f955085e2",
       "3511de7e95d28ecd39e9513b642aee07e54f4941150d8df8bf94b328ef7e55e2",
       "98f1d889fec4f4421adc522bab0ce1f82e6929c262ed15e5a94c90efd1e3b0e7",
       "content-type;host;x-amz-date",
       "ced6826de92d2bdeed8f846f0bf508e8559e98e4b0199114b84c54174deb456c"},
      suite_case("C_get_vanilla", "GET", {{"Host", "example.amazonaws.com"}}, "", "", "", "",
                 "938127b5336810ddb6a5d6af445fcac9e371f9ed418ed386b022aed82901be75",
                 "host;x-amz-date",
                 "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"),
      suite_case("C_post_vanilla", "POST", {{"Host", "example.amazonaws.com"}}, "", "", "", "", "",
                 "host;x-amz-date",
                 "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"),
      suite_case("C_post_form", "POST",
                 {{"Content-Type", "application/x-www-form-urlencoded"},
                  {"Host", "example.amazonaws.com"}},
                 "Param1=value1", "",
                 "9095672bbd1f56dfc5b65f3e153adc8731a4a654192329106275f4c7b24d0b6e",
                 "42a5e5bb34198acb3e84da4f085bb7927f2bc277ca766e6d19c73c2154021281", "",
                 "content-type;host;x-amz-date",
                 "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"),
      suite_case("C_post_form_parameters", "POST",
                 {{"Content-Type", "application/x-www-form-urlencoded; charset=utf8"},
                  {"Host", "example.amazonaws.com"}},
                 "Param1=value1", "", "", "", "", "content-type;host;x-amz-date",
                 "1a72ec8f64bd914b0e42e42607c7fbce7fb2c7465f63e3092b3b0d39fa77a6fe"),
      suite_case("C_post_sts_header_before", "POST", {{"Host", "example.amazonaws.com"}}, "",
                 long_sts_token, "", "", "", "host;x-amz-date;x-amz-security-token",
                 "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead"),
      {"D1_ec2",
       "POST",
       "",
       {{"Host", "ec2.us-east-1.amazonaws.com"}, {"Content-Type", form_type}},
       d1_body,
       "2015-08-30T12:36:00Z",
       "ec2",
       "",
       "55db06453684307b67e52c5ed6f2bd688037cda44e9feecfcc31266124c7ae58",
       "0f23110d0baeda116260f83e0a1a628083e79b555b51eee8389d9c358b443e48",
       "f683de3415e2edd5bd3ecba80fa9f855f4018470ccc66c03bb658895fef3aed2",
       "content-type;host;x-amz-date",
       "14c3ed54313c5a74d433ccb4e9e56ee06c9dc535b8ad8d820f52150a2314a841"},
      {"D2_ec2_session",
       "POST",
       "",
       {{"Host", "ec2.us-east-1.amazonaws.com"}, {"Content-Type", form_type}},
       d1_body,
       "2015-08-30T12:36:00Z",
       "ec2",
       "AQoDYXdzEXAMPLESESSIONTOKEN",
       "55db06453684307b67e52c5ed6f2bd688037cda44e9feecfcc31266124c7ae58",
       "1ff389b8ec0e5451d1e3e862368516eea2b459e62ac557839acc74898caac622",
       "f683de3415e2edd5bd3ecba80fa9f855f4018470ccc66c03bb658895fef3aed2",
       "content-type;host;x-amz-date;x-amz-security-token",
       "f95be812421bf05490dfccee953bd74d2d89219e44f8177c097b2214d220056f"},
      {"D3_sts",
       "POST",
       "",
       {{"Host", "sts.us-east-1.amazonaws.com"}, {"Content-Type", form_type}},
       "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%"
       "2Fdemo&"
       "RoleSessionName=s1",
       "2015-08-30T12:36:00Z",
       "sts",
       "",
       "a6a1c98d7e9f00cd6b063b53d79249ea093b3b379193512f6ff614e2b6383ea9",
       "5c5e2988d42c8d57fb0296dfe85700d026622b152ba583245949610adc4dd015",
       "a9d028e9e96178f3ed6acfa66eff308447119de7ba1dd1dc7b666bbcb5686dfd",
       "content-type;host;x-amz-date",
       "f58fd916927e8b761fefab3e234db1da6070427d925c22ec85793d178695194e"},
  };
}

class sigv4_vectors : public testing::TestWithParam<vector_case> {};

// Signs the row's request, then repeats the steps by hand: body hash, canonical request, signing
// key. The final signature is compared last, so the first failure reported points at the earliest
// step that went wrong.
TEST_P(sigv4_vectors, match_published_values) {
  const vector_case& v = GetParam();
  aws_credentials keys = example_keys;
  keys.session_token = v.session_token;
  const system_clock::time_point now = at(v.when);
  const std::string date = amz_date(now);

  // The result holds just the headers to add, in a fixed order: X-Amz-Date, then the token if
  // there is one, then Authorization.
  header_list added = sign_request({v.method, "/", v.query, v.headers, v.body}, "us-east-1",
                                   v.host_service, keys, now);

  // Intermediate values, where the source publishes them, locate a fault.
  if (*v.body_hash) {
    EXPECT_EQ(sha256_hex(v.body), v.body_hash);
  }
  // Rebuilds the header set that was signed. The last added header, Authorization, is left out,
  // because it carries the signature and cannot be part of what is signed.
  header_list signed_headers = v.headers;
  signed_headers.insert(signed_headers.end(), added.begin(), added.end() - 1);
  canonical_request_parts parts =
      make_canonical_request(v.method, "/", v.query, signed_headers, sha256_hex(v.body));
  EXPECT_EQ(parts.signed_headers, v.signed_headers);
  if (*v.canonical_hash) {
    EXPECT_EQ(sha256_hex(parts.canonical_request), v.canonical_hash);
  }
  if (*v.signing_key) {
    // The key is derived for a day, not a moment: the first eight characters of 20150830T123600Z
    // are 20150830.
    EXPECT_EQ(hex_encode(derive_signing_key(keys.secret_access_key, date.substr(0, 8), "us-east-1",
                                            v.host_service)),
              v.signing_key);
  }

  ASSERT_FALSE(added.empty());
  EXPECT_EQ(added.front(), (std::pair<std::string, std::string>{"X-Amz-Date", date}));
  if (*v.session_token) {
    // An ASSERT, because added[1] is read next.
    ASSERT_EQ(added.size(), 3u);
    EXPECT_EQ(added[1].first, "X-Amz-Security-Token");
    EXPECT_EQ(added[1].second, v.session_token);
  } else {
    EXPECT_EQ(added.size(), 2u);
  }
  EXPECT_EQ(added.back().first, "Authorization");
  // For A_iam_get the credential part reads AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request.
  EXPECT_EQ(added.back().second, "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/" + date.substr(0, 8) +
                                     "/us-east-1/" + v.host_service +
                                     "/aws4_request, SignedHeaders=" + v.signed_headers +
                                     ", Signature=" + v.signature);
}

// The row names become test names, so they have to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(all, sigv4_vectors, testing::ValuesIn(vectors()),
                         [](const auto& info) { return std::string(info.param.name); });

// The same request as row A_iam_get, compared as text instead of by hash, so that a mismatch shows
// which line differs.
TEST(sigv4, published_canonical_request_text_of_the_iam_get) {
  header_list headers{{"Content-Type", form_type},
                      {"Host", "iam.amazonaws.com"},
                      {"X-Amz-Date", "20150830T123600Z"}};
  // The text is method, path, query, one line per header, an empty line, the signed names and the
  // body hash.
  EXPECT_EQ(make_canonical_request("GET", "/", "Action=ListUsers&Version=2010-05-08", headers,
                                   sha256_hex(""))
                .canonical_request,
            "GET\n/\nAction=ListUsers&Version=2010-05-08\n"
            "content-type:application/x-www-form-urlencoded; charset=utf-8\n"
            "host:iam.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
            "content-type;host;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(sigv4, header_values_are_trimmed_collapsed_and_repeats_joined) {
  // X-Multi and x-multi count as one header. The first value shrinks to "a b", the second is
  // appended after a comma in order of arrival, and host sorts ahead of both.
  header_list headers{{"X-Multi", "  a   b  "}, {"host", "h"}, {"x-multi", "c"}};
  // The body hash is copied as given, so any text serves here; the empty query still takes up its
  // line.
  EXPECT_EQ(make_canonical_request("POST", "/", "", headers, "HASH").canonical_request,
            "POST\n/\n\nhost:h\nx-multi:a b,c\n\nhost;x-multi\nHASH");
}

TEST(sigv4, a_server_recomputes_the_signature_from_the_authorization_header) {
  header_list headers{{"Host", "ec2.us-east-1.amazonaws.com"}, {"Content-Type", form_type}};
  aws_credentials keys = example_keys;
  keys.session_token = "AQoDYXdzEXAMPLESESSIONTOKEN";
  header_list added = sign_request({"POST", "/", "", headers, d1_body}, "us-east-1", "ec2", keys,
                                   at("2015-08-30T12:36:00Z"));

  auto auth = parse_authorization(added.back().second);
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(auth->access_key_id, "AKIDEXAMPLE");
  EXPECT_EQ(auth->date8, "20150830");
  EXPECT_EQ(auth->region, "us-east-1");
  EXPECT_EQ(auth->service, "ec2");
  EXPECT_EQ(auth->signed_headers, (std::vector<std::string>{"content-type", "host", "x-amz-date",
                                                            "x-amz-security-token"}));

  // What a server would see, less the Authorization header it is checking.
  header_list received = headers;
  received.insert(received.end(), added.begin(), added.end() - 1);
  std::string cr =
      make_canonical_request("POST", "/", "", received, sha256_hex(d1_body)).canonical_request;
  // The scope is built from the parsed fields, so a header split in the wrong place also breaks
  // the signature below.
  std::string sts = make_string_to_sign(
      "20150830T123600Z", credential_scope(auth->date8, auth->region, auth->service), cr);
  EXPECT_EQ(compute_signature(keys.secret_access_key, "20150830T123600Z", "us-east-1", "ec2", sts),
            auth->signature);
  // The value of row D2_ec2_session. Without it, a mistake shared by signing and recomputing would
  // go unnoticed.
  EXPECT_EQ(auth->signature, "f95be812421bf05490dfccee953bd74d2d89219e44f8177c097b2214d220056f");
}

TEST(sigv4, malformed_authorization_headers_are_rejected) {
  // In turn: nothing at all, another algorithm, no Signature, a date that is not eight digits, a
  // scope without its aws4_request ending, and no fields after the algorithm.
  for (const char* bad :
       {"",
        "AWS4-HMAC-SHA1 Credential=a/20150830/r/s/aws4_request, SignedHeaders=host, Signature=x",
        "AWS4-HMAC-SHA256 Credential=a/20150830/r/s/aws4_request, SignedHeaders=host",
        "AWS4-HMAC-SHA256 Credential=a/2015/r/s/aws4_request, SignedHeaders=host, Signature=x",
        "AWS4-HMAC-SHA256 Credential=a/20150830/r/s, SignedHeaders=host, Signature=x",
        "AWS4-HMAC-SHA256 garbage"}) {
    EXPECT_FALSE(parse_authorization(bad).has_value()) << bad;
  }
}

TEST(digest, hmac_matches_rfc4231_case_2) {
  EXPECT_EQ(hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Checks the plain hash apart from the HMAC built on it, so a failure tells which of the two is
  // wrong.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace cloud
