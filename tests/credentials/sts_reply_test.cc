// STS error replies read without a network: the code the caller sees.
#include <gtest/gtest.h>

#include <string>

#include "cloud/errors.h"
#include "cloud/sts_client.h"

namespace {

// Feeds stored STS replies to assume_role_with_web_identity through a transport that ignores the
// request and returns whatever the test put in it. A table pairs each status and body with the
// code the thrown service_error must carry: the document's own, or HTTP followed by the status
// when the body yields none.
struct one_reply : cloud::http_transport {
  cloud::http_response reply;
  cloud::http_response send(const cloud::http_request&) override { return reply; }
};

// An empty message means that the row leaves the message unchecked, not that it must be empty.
struct error_case {
  const char* name;
  int status;
  std::string body;
  std::string code;
  std::string message;
};

TEST(sts_errors, carry_the_document_s_code_or_else_the_http_status) {
  const auto document = [](const std::string& error) {
    return "<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error>" + error +
           "</Error><RequestId>r-1</RequestId></ErrorResponse>";
  };
  const error_case cases[] = {
      {"code_and_message", 403, document("<Code>AccessDenied</Code><Message>no</Message>"),
       "AccessDenied", "no"},
      {"empty_code", 400, document("<Code></Code><Message>no</Message>"), "HTTP400", ""},
      {"blank_code_element", 503, document("<Code/>"), "HTTP503", ""},
      {"no_code", 500, document("<Message>no</Message>"), "HTTP500", ""},
      {"not_xml", 502, "<html>bad gateway", "HTTP502", ""},
  };
  const cloud::detail::sts_endpoint endpoint{"https://sts.us-east-1.amazonaws.com", "us-east-1"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    one_reply transport;
    transport.reply.status = c.status;
    transport.reply.body = c.body;
    try {
      cloud::detail::assume_role_with_web_identity(transport, endpoint, {"arn", "s", "t", {}});
      // Reached only when the call returns normally. ADD_FAILURE does not leave the loop, so later
      // rows still run, while an exception of another type would end the whole test.
      ADD_FAILURE() << "an error status gave credentials";
    } catch (const cloud::service_error& e) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.http_status, c.status);
      if (!c.message.empty()) {
        EXPECT_EQ(e.message, c.message);
      }
    }
  }
}

// GetCallerIdentity: the Account of a good reply, signed for STS with the
// caller's keys; an error document or a reply without an account throws.
TEST(sts_caller_identity, reads_the_account_or_throws) {
  struct recording : one_reply {
    cloud::http_request sent;
    cloud::http_response send(const cloud::http_request& r) override {
      sent = r;
      return reply;
    }
  };
  const cloud::detail::sts_endpoint endpoint{"https://sts.us-east-1.amazonaws.com", "us-east-1"};
  const cloud::aws_credentials keys{"AKIDCALLER", "secret", "", std::nullopt};
  const auto identity = [](const std::string& result) {
    return "<GetCallerIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
           "<GetCallerIdentityResult>" +
           result + "</GetCallerIdentityResult></GetCallerIdentityResponse>";
  };
  recording transport;
  transport.reply = {200,
                     {},
                     identity("<Arn>arn:aws:iam::444455556666:user/dr</Arn>"
                              "<Account>444455556666</Account>")};
  EXPECT_EQ(cloud::detail::get_caller_account(transport, endpoint, keys), "444455556666");
  EXPECT_NE(transport.sent.body.find("Action=GetCallerIdentity"), std::string::npos);
  bool signed_for_sts = false;
  for (const auto& [name, value] : transport.sent.headers)
    if (name == "Authorization")
      signed_for_sts = value.find("AKIDCALLER/") != std::string::npos &&
                       value.find("/us-east-1/sts/aws4_request") != std::string::npos;
  EXPECT_TRUE(signed_for_sts);

  transport.reply = {200, {}, identity("<Arn>arn</Arn>")};
  EXPECT_THROW(cloud::detail::get_caller_account(transport, endpoint, keys), cloud::response_error);
  transport.reply = {403,
                     {},
                     "<ErrorResponse><Error><Code>InvalidClientTokenId</Code><Message>no"
                     "</Message></Error></ErrorResponse>"};
  try {
    cloud::detail::get_caller_account(transport, endpoint, keys);
    ADD_FAILURE() << "an error status gave an account";
  } catch (const cloud::service_error& e) {
    EXPECT_EQ(e.code, "InvalidClientTokenId");
  }
}

}  // namespace
