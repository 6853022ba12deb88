// Records in log lines: "{'key': 'text', 'n': 3, 'flag': True, 'list': [..],
// 'nested': {...}}", the pairs in the order given. Texts stand in single
// quotes with a backslash before a quote or backslash inside them (and
// \n, \r, \t, \xNN for control characters), so a rendered record reads
// back unambiguously; an absent value shows as None.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "restore/attempt.h"

namespace restore {

struct render_value;
struct render_field;
using render_list = std::vector<render_value>;

// An ordered list of (key, value) pairs.
struct render_record {
  std::vector<render_field> fields;

  // Declared here, defined below where render_field is complete: a vector of
  // an incomplete type may not have its members made yet (clang holds to it).
  render_record();
  render_record(std::initializer_list<render_field> pairs);
  render_record(const render_record&);
  render_record(render_record&&) noexcept;
  render_record& operator=(const render_record&);
  render_record& operator=(render_record&&) noexcept;
  ~render_record();
  render_record& add(std::string key, render_value value);
};

// Text, whole number, flag, list, nested record, or absent.
struct render_value {
  std::variant<std::monostate, std::string, std::int64_t, bool, render_list, render_record> data;

  render_value() = default;  // absent
  render_value(std::nullopt_t) {}
  render_value(std::string text) : data(std::move(text)) {}
  render_value(std::string_view text) : data(std::string(text)) {}
  render_value(const char* text) : data(std::string(text)) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) render_value(T n) : data(static_cast<std::int64_t>(n)) {}
  render_value(bool flag) : data(flag) {}
  render_value(render_list list) : data(std::move(list)) {}
  render_value(render_record nested) : data(std::move(nested)) {}
  template <typename T>
  render_value(const std::optional<T>& maybe) {
    if (maybe) *this = render_value(*maybe);
  }
  template <typename T>
  render_value(const std::vector<T>& items) {
    render_list list;
    list.reserve(items.size());
    for (const auto& item : items) list.emplace_back(item);
    data = std::move(list);
  }
};

struct render_field {
  std::string key;
  render_value value;
};

inline render_record::render_record() = default;
inline render_record::render_record(std::initializer_list<render_field> pairs) : fields(pairs) {}
inline render_record::render_record(const render_record&) = default;
inline render_record::render_record(render_record&&) noexcept = default;
inline render_record& render_record::operator=(const render_record&) = default;
inline render_record& render_record::operator=(render_record&&) noexcept = default;
inline render_record::~render_record() = default;
inline render_record& render_record::add(std::string key, render_value value) {
  fields.push_back({std::move(key), std::move(value)});
  return *this;
}

std::string render(const render_value& value);
std::string render(const render_record& record);

// A text in quotes, escaped as above: 'it\'s'.
std::string render_text(std::string_view text);

// A current volume of the source as discovery logs it:
// {'current_volume_id': 'vol-0a1', 'device_name': '/dev/xvda',
// 'DeleteOnTermination': True, 'IsRootVolume': True}.
std::string render(const current_volume& volume);

}  // namespace restore

template <>
struct fmt::formatter<restore::render_record> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const restore::render_record& record, FormatContext& ctx) const {
    const std::string text = restore::render(record);
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
