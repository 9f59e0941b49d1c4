// --json results are nlohmann::ordered_json values: members keep the order they were added in.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace z4817::tool {

using Json = nlohmann::ordered_json;

// The tool's layout of a result, one line: {"key": value, ...} and [a, b] with a space after
// each separator, numbers with at most six significant digits (29.97, not 29.970029970029973),
// a number that is not finite as null, and bytes that are not UTF-8 replaced rather than
// refused.
std::string JsonLine(const Json& value);

}  // namespace z4817::tool
