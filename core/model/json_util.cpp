#include "core/model/json_util.h"

#include <cmath>
#include <limits>
#include <string>

#include "core/util/log.h"

namespace ombrel {

namespace {

// Real messages and answers nest a few levels. The JSON library parses and frees without
// recursion, but printing and the nested models' parsers recurse once per level, so a
// hostile text a few megabytes deep could exhaust the stack.
constexpr int kMaxJsonDepth = 128;

}  // namespace

bool JsonNestedTooDeep(const std::string& text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

bool ParseJson(const std::string& text, nlohmann::json* out, std::string* error) {
  try {
    *out = nlohmann::json::parse(text);
    return true;
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own text quotes what it last read, which may be part of a message or
    // a credential: outside debugging only where the text broke is told.
    if (error) *error = LogContents() ? e.what() : "parse error at byte " + std::to_string(e.byte);
    return false;
  } catch (const nlohmann::json::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

std::string DumpJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const nlohmann::json& JsonMember(const nlohmann::json& object, const char* key) {
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::string JsonString(const nlohmann::json& object, const char* key) {
  const nlohmann::json& v = JsonMember(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

bool JsonHasText(const nlohmann::json& object, const char* key) {
  const nlohmann::json& v = JsonMember(object, key);
  return v.is_string() && !v.get_ref<const std::string&>().empty();
}

std::string JsonText(const nlohmann::json& object, const char* key) {
  const nlohmann::json& v = JsonMember(object, key);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number() || v.is_boolean()) return v.dump();
  return std::string();
}

int64_t JsonInt64(const nlohmann::json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (v.is_number_float()) return TruncateToInt64(v.get<double>());
  return 0;
}

int64_t TruncateToInt64(double d) {
  if (std::isnan(d)) return 0;
  // Clamp before converting: out-of-range conversions are undefined.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

int ClampToInt(int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

int JsonInt32(const nlohmann::json& object, const char* key) {
  return ClampToInt(JsonInt64(object, key));
}

int64_t JsonInt64(const nlohmann::json& object, const char* key) {
  return JsonInt64(JsonMember(object, key));
}

bool JsonBool(const nlohmann::json& object, const char* key) {
  const nlohmann::json& v = JsonMember(object, key);
  return v.is_boolean() && v.get<bool>();
}

}  // namespace ombrel
