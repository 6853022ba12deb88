/*
 * Refuses the actions that a scenario denies. denied_actions_from_json reads the names, and
 * check_permission looks an action up in the world's list and throws when it is there. The error
 * carries a JSON description of the refusal in base64, and decoded_authorization_message gives
 * that same JSON in plain form, so the two agree.
 */
#include "sandbox/permissions.h"

#include <algorithm>
#include <stdexcept>

#include "sandbox/operations.h"

namespace sandbox {

namespace {

std::string base64(const std::string& in) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(n >> shift) & 63];
  }
  // Handles one or two leftover bytes, with absent bits as zero: "Ma" becomes "TWE=" and "M"
  // becomes "TQ==".
  if (i < in.size()) {
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

std::vector<std::string> denied_actions_from_json(const nlohmann::json& scenario) {
  std::vector<std::string> out;
  if (!scenario.is_object() || !scenario.contains("denied_actions")) return out;
  const auto& list = scenario.at("denied_actions");
  // A member that is present but null is not an array, so it is refused rather than read as an
  // empty list.
  if (!list.is_array()) throw std::runtime_error("scenario: denied_actions must be a list");
  for (const auto& item : list) {
    if (!item.is_string())
      throw std::runtime_error("scenario: denied_actions must hold Action names");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string decoded_authorization_message(const world& w, const std::string& action) {
  // The doubled braces matter: a single {"items", ...} would become a two-element array instead of
  // an object with one member.
  nlohmann::json context = {
      {"allowed", false},
      {"explicitDeny", false},
      {"matchedStatements", {{"items", nlohmann::json::array()}}},
      {"context",
       {{"principal", {{"arn", "arn:aws:iam::" + w.account_id + ":user/sandbox"}}},
        {"action", "ec2:" + action}}}};
  return context.dump();
}

void check_permission(const world& w, const std::string& action) {
  // The match is exact and case-sensitive, on the bare name: "AttachVolume", without the "ec2:"
  // that the message adds.
  if (std::find(w.denied_actions.begin(), w.denied_actions.end(), action) == w.denied_actions.end())
    return;
  throw ec2_error("UnauthorizedOperation",
                  "You are not authorized to perform this operation. Encoded authorization "
                  "failure message: " +
                      base64(decoded_authorization_message(w, action)),
                  403);
}

}  // namespace sandbox
