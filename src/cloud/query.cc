/*
 * Encodes and decodes request parameters and flattens nested members and lists into key-value
 * pairs. A param_writer appends pairs to a caller's list, with its typed overloads all ending in
 * the one that takes two strings. That list then becomes either a form body, in the order written,
 * or a canonical query string, which is sorted. parse_form goes the other way and rebuilds the
 * list from a body.
 */
#include "cloud/query.h"

#include <algorithm>

namespace cloud {
namespace {

// Spelled out as ASCII ranges, so the result does not depend on the locale, and bytes from 0x80 up
// are escaped.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Returns -1 for a character that is not a hex digit, which percent_decode uses to recognise a
// malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  // The loop variable must be unsigned: as a negative char, a byte such as 0xE9 would give a
  // negative index into `digits`. Here it gives 14 and 9, so "%E9".
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0f]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // For "%41" this is 4 * 16 + 1 = 65, the letter A. The decoded byte is not scanned again, so
      // "%2541" becomes "%41" and no more. A cut-off "%4" fails the length test above and is
      // copied as it is.
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string form_body(const query_params& params) {
  std::string body;
  for (const auto& [key, value] : params) {
    // Works even for an empty key and value, since the first pair leaves at least "=" in the body.
    if (!body.empty()) body.push_back('&');
    body.append(percent_encode(key)).append("=").append(percent_encode(value));
  }
  return body;
}

query_params parse_form(std::string_view body) {
  query_params params;
  while (!body.empty()) {
    std::size_t amp = body.find('&');
    std::string_view piece = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (piece.empty()) continue;
    // Splits at the first '=', so "a=b=c" has the value "b=c". Splitting comes before decoding,
    // which keeps an escaped '&' or '=' inside its key or value.
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      params.emplace_back(percent_decode(piece), std::string());
    } else {
      params.emplace_back(percent_decode(piece.substr(0, eq)),
                          percent_decode(piece.substr(eq + 1)));
    }
  }
  return params;
}

std::string canonical_query_string(const query_params& params) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(params.size());
  for (const auto& [key, value] : params)
    encoded.emplace_back(percent_encode(key), percent_encode(value));
  // Sorting has to follow encoding, because escapes change the order: "a0" sorts before "a:", but
  // "a%3A" sorts before "a0".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [key, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out.append(key).append("=").append(value);
  }
  return out;
}

void param_writer::add(std::string key, std::string value) {
  out.emplace_back(std::move(key), std::move(value));
}

// An absent value writes nothing, while a present but empty string still writes the key with an
// empty value.
void param_writer::add(const std::string& key, const std::optional<std::string>& value) {
  if (value) add(key, *value);
}

void param_writer::add(const std::string& key, std::int64_t value) {
  add(key, std::to_string(value));
}

void param_writer::add(const std::string& key, const std::optional<std::int64_t>& value) {
  if (value) add(key, *value);
}

void param_writer::add(const std::string& key, const std::optional<bool>& value) {
  if (value) add_bool(key, *value);
}

void param_writer::add_bool(const std::string& key, bool value) {
  add(key, std::string(value ? "true" : "false"));
}

std::string param_writer::element_key(const std::string& key, std::size_t n) const {
  return dialect == query_dialect::ec2 ? key + "." + std::to_string(n)
                                       : key + ".member." + std::to_string(n);
}

void param_writer::add_list(const std::string& key, const std::vector<std::string>& values) {
  if (values.empty()) {
    empty_list(key);
    return;
  }
  for (std::size_t i = 0; i < values.size(); ++i) add(element_key(key, i + 1), values[i]);
}

// Sends an empty list as a bare key in the Query dialect, which tells it apart from a list that
// was never written; in the EC2 dialect both look the same.
void param_writer::empty_list(const std::string& key) {
  if (dialect == query_dialect::query) add(key, std::string());
}

}  // namespace cloud
