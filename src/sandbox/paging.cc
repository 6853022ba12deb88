/*
 * Picks the slice of a result list that one reply may carry and makes the token for the rest. No
 * state is kept between calls: a token is the base64 of an offset plus a hash of the query. An
 * incoming token is not decoded. It is recognised by building the token for every possible offset
 * and comparing, so page_token must give the same text for the same request and offset.
 */
#include "sandbox/paging.h"

#include <algorithm>
#include <functional>

#include "sandbox/request.h"

namespace sandbox {

namespace {

std::string base64(const std::string& in) {
  static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned n =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += chars[n >> 18 & 63];
    out += chars[n >> 12 & 63];
    out += chars[n >> 6 & 63];
    out += chars[n & 63];
  }
  // One byte left over gives two characters and two pads: "M" (77) becomes "TQ==".
  if (i + 1 == in.size()) {
    unsigned n = (unsigned char)in[i] << 16;
    out += chars[n >> 18 & 63];
    out += chars[n >> 12 & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += chars[n >> 18 & 63];
    out += chars[n >> 12 & 63];
    out += chars[n >> 6 & 63];
    out += '=';
  }
  return out;
}

// What a page token is bound to: the request minus its paging members.
std::string query_fingerprint(const params& p) {
  // The hash covers parameters in key order, so the order the client sent them in does not matter.
  // std::hash need only be stable within one run of the program.
  std::string fp;
  for (const auto& [k, v] : p)
    if (k != "NextToken" && k != "MaxResults" && k != "DryRun") fp += k + "=" + v + "&";
  return std::to_string(std::hash<std::string>{}(fp));
}

std::string page_token(const params& p, std::size_t offset) {
  // Opaque to clients, and full of characters that must be percent-encoded
  // on the way back, as EC2's are.
  std::string plain =
      "{\"o\":" + std::to_string(offset) + ",\"q\":\"" + query_fingerprint(p) + "\"}";
  while (plain.size() % 3 != 1) plain += ' ';
  // The spaces bring the length to one more than a multiple of three, which makes base64 end in
  // "==".
  return base64(plain);
}

}  // namespace

page paginate(const world& w, const params& p, std::size_t total, bool has_ids,
              const std::string& set_name, std::int64_t cap) {
  auto max = get_int(p, "MaxResults");
  if (max && has_ids)
    throw ec2_error("InvalidParameterCombination",
                    "The parameter " + set_name + " cannot be used with the parameter maxResults");
  if (max && *max < 5)
    throw ec2_error(
        "InvalidParameterValue",
        "Value ( " + std::to_string(*max) +
            " ) for parameter maxResults is invalid. Expecting a value greater than 5.");
  std::size_t offset = 0;
  if (auto token = get(p, "NextToken"); token && !token->empty()) {
    bool ok = false;
    // The range includes total itself. An offset beyond it, as when the list has shrunk since,
    // finds no match and is refused.
    for (std::size_t o = 0; o <= total && !ok; ++o)
      if (page_token(p, o) == *token) {
        offset = o;
        ok = true;
      }
    if (!ok)
      throw ec2_error("InvalidPaginationToken",
                      "The specified pagination token is not valid or is expired.");
  }
  std::size_t size = total;
  // MaxResults is at least 5 here, so it cannot wrap in the cast; 1000 with a cap of 500 gives
  // 500. The page_size knob counts only when the client gave neither MaxResults nor IDs.
  if (max)
    size = static_cast<std::size_t>(std::min(*max, cap));
  else if (w.knobs.page_size > 0 && !has_ids)
    size = static_cast<std::size_t>(w.knobs.page_size);
  page pg;
  // With a total of 12, an offset of 10 and a size of 5 this gives 10 to 12 and no next token.
  pg.begin = std::min(offset, total);
  pg.end = std::min(total, pg.begin + size);
  if (pg.end < total) pg.next = page_token(p, pg.end);
  return pg;
}

}  // namespace sandbox
