#include "json.h"

#include <cmath>
#include <cstdio>

namespace z4817::tool {

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof(escape), "\\u%04x", c);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

Json& Json::Raw(std::string_view key, std::string value) {
  items_.push_back(open_ == '{' ? Quote(key) + ": " + value : std::move(value));
  return *this;
}

Json& Json::Add(std::string_view key, std::string_view text) { return Raw(key, Quote(text)); }
Json& Json::Add(std::string_view key, int64_t number) { return Raw(key, std::to_string(number)); }
Json& Json::Add(std::string_view key, uint64_t number) { return Raw(key, std::to_string(number)); }
Json& Json::Add(std::string_view key, bool value) { return Raw(key, value ? "true" : "false"); }
Json& Json::Add(std::string_view key, const Json& value) { return Raw(key, value.Text()); }

Json& Json::Add(std::string_view key, double number) {
  if (!std::isfinite(number)) return Raw(key, "null");
  char text[32];
  std::snprintf(text, sizeof(text), "%.6g", number);
  return Raw(key, text);
}

std::string Json::Text() const {
  std::string out(1, open_);
  for (size_t i = 0; i < items_.size(); i++) {
    if (i > 0) out += ", ";
    out += items_[i];
  }
  out += open_ == '{' ? '}' : ']';
  return out;
}

}  // namespace z4817::tool
