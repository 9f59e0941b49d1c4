// A small JSON writer for --json: values are added in order and rendered once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace z4817::tool {

class Json {
 public:
  static Json Object() { return Json('{'); }
  static Json Array() { return Json('['); }

  // Object members (the key is ignored inside an array).
  Json& Add(std::string_view key, std::string_view text);
  Json& Add(std::string_view key, const char* text) { return Add(key, std::string_view(text)); }
  Json& Add(std::string_view key, int64_t number);
  Json& Add(std::string_view key, uint64_t number);
  Json& Add(std::string_view key, int number) { return Add(key, int64_t(number)); }
  Json& Add(std::string_view key, unsigned number) { return Add(key, uint64_t(number)); }
  Json& Add(std::string_view key, double number);
  Json& Add(std::string_view key, bool value);
  Json& Add(std::string_view key, const Json& value);
  // Array elements.
  Json& Push(const Json& value) { return Add("", value); }
  Json& Push(std::string_view text) { return Add("", text); }

  std::string Text() const;

 private:
  explicit Json(char open) : open_(open) {}
  Json& Raw(std::string_view key, std::string value);
  char open_;
  std::vector<std::string> items_;
};

std::string Quote(std::string_view text);

}  // namespace z4817::tool
