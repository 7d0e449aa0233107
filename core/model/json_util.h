#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace ombrel {

// Lenient readers over the service's JSON: a missing member, a member of another kind, or a
// top level that is not an object reads as "", 0 or false. Integers are 64-bit.

// Parses text; false on a syntax error, with the parser's message in *error when given.
// True when the text nests arrays and objects deeper than any message or answer of the
// service: such a value must not be printed back or handed to a model parser, which recurse
// once per level.
bool JsonNestedTooDeep(const std::string& text);
bool ParseJson(const std::string& text, nlohmann::json* out, std::string* error = nullptr);

std::string JsonString(const nlohmann::json& object, const char* key);
// For members an answer cannot do without (ids, tokens): true when the member is a string
// that is not empty.
bool JsonHasText(const nlohmann::json& object, const char* key);
// For names people see: a string as it is, a number or a flag as its JSON text (a display name
// of digits may arrive as a number), anything else "".
std::string JsonText(const nlohmann::json& object, const char* key);
int64_t JsonInt64(const nlohmann::json& object, const char* key);
int64_t JsonInt64(const nlohmann::json& value);
bool JsonBool(const nlohmann::json& object, const char* key);
// For members kept as int: an out-of-range number is clamped, never wrapped round into a
// plausible value.
int JsonInt32(const nlohmann::json& object, const char* key);
int ClampToInt(int64_t value);
// Fraction dropped, clamped to the int64 range; NaN reads as 0.
int64_t TruncateToInt64(double value);
// Compact text with keys in ascending byte order; invalid UTF-8 from the network is
// replaced rather than thrown on.
std::string DumpJson(const nlohmann::json& value);

// The member itself, or a null value.
const nlohmann::json& JsonMember(const nlohmann::json& object, const char* key);

}  // namespace ombrel
