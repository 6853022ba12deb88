/*
 * Turns a tree of values into one line of text by recursion: append picks the form by the
 * variant's alternative, and append_record calls it back for each field, so lists and records may
 * nest. All pieces go onto the end of a single string, which the render overloads create and pass
 * down by reference.
 */
#include "restore/render.h"

#include <fmt/format.h>

namespace restore {

namespace {

// Needed ahead of its definition because append_record and append call each other.
void append(std::string& out, const render_value& value);

void append_record(std::string& out, const render_record& record) {
  out += '{';
  bool first = true;
  for (const auto& field : record.fields) {
    if (!first) out += ", ";
    first = false;
    out += render_text(field.key);
    out += ": ";
    append(out, field.value);
  }
  out += '}';
}

void append(std::string& out, const render_value& value) {
  struct visitor {
    std::string& out;
    void operator()(std::monostate) const { out += "None"; }
    void operator()(const std::string& text) const { out += render_text(text); }
    void operator()(std::int64_t n) const { out += std::to_string(n); }
    // std::visit passes the alternative's exact type, so a flag lands here and not in the integer
    // overload.
    void operator()(bool flag) const { out += flag ? "True" : "False"; }
    void operator()(const render_list& list) const {
      out += '[';
      bool first = true;
      for (const auto& item : list) {
        if (!first) out += ", ";
        first = false;
        append(out, item);
      }
      out += ']';
    }
    void operator()(const render_record& nested) const { append_record(out, nested); }
  };
  std::visit(visitor{out}, value.data);
}

}  // namespace

std::string render_text(std::string_view text) {
  std::string out;
  // Counts the text and its two quotes only; escapes grow the string further: a letter and a
  // newline reserve 4 bytes but fill 5.
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    // Where char is signed, the UTF-8 byte 0xC3 is -61 and would pass the test for control
    // characters below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Bytes of UTF-8 sequences pass as they are; only control
        // characters would disturb the line.
        if (byte < 0x20 || byte == 0x7f)
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(byte));
        else
          out += c;
    }
  }
  out += '\'';
  return out;
}

std::string render(const render_value& value) {
  std::string out;
  append(out, value);
  return out;
}

std::string render(const render_record& record) {
  std::string out;
  append_record(out, record);
  return out;
}

// Pairs print in the order written here; an absent optional keeps its key and shows None.
std::string render(const current_volume& volume) {
  return render(render_record{{"current_volume_id", volume.volume_id},
                              {"device_name", volume.device_name},
                              {"DeleteOnTermination", volume.delete_on_termination},
                              {"IsRootVolume", volume.is_root}});
}

}  // namespace restore
