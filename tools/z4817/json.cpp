/*
 * Turns a JSON value into one line of text by walking it recursively. Objects and arrays are
 * written with ", " and ": " separators, and floating numbers get six significant digits, with
 * non-finite ones written as null. Every other value uses the library's compact dump, with invalid
 * UTF-8 replaced.
 */
#include "json.h"

#include <cmath>
#include <cstdio>

namespace z4817::tool {

namespace {

void Append(const Json& value, std::string* out) {
  switch (value.type()) {
    case Json::value_t::object: {
      *out += '{';
      const char* separator = "";
      // Dumping each key as a Json string gives it JSON quoting and escaping.
      for (const auto& [key, member] : value.items()) {
        *out += separator;
        *out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
        *out += ": ";
        Append(member, out);
        separator = ", ";
      }
      *out += '}';
      return;
    }
    case Json::value_t::array: {
      *out += '[';
      const char* separator = "";
      for (const Json& element : value) {
        *out += separator;
        Append(element, out);
        separator = ", ";
      }
      *out += ']';
      return;
    }
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      if (!std::isfinite(number)) {
        *out += "null";
        return;
      }
      char text[32];
      // For example, 29.97 prints as 29.97 and 1234567.0 as 1.23457e+06.
      std::snprintf(text, sizeof(text), "%.6g", number);
      *out += text;
      return;
    }
    default:
      *out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string JsonLine(const Json& value) {
  std::string out;
  Append(value, &out);
  return out;
}

}  // namespace z4817::tool
