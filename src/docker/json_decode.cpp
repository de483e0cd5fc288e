/*
 * Parses JSON text and reads typed members from it, returning failures as error values with
 * messages in one common form. The readers look a member up by name, check its type and write to
 * the caller's variable only on success, so defaults set beforehand survive an absent or null
 * member. Decoding an error answer chains these steps: parse, check for an object, read its
 * message.
 */
#include "docker/json_decode.h"

#include <limits>

#include "common/quote.h"

namespace corvane::docker {
namespace {

// Folds ASCII letters only; other bytes, including those of UTF-8 sequences, must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view kindName(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

}  // namespace

Result<nlohmann::json> ParseJSON(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." becomes "parse error at ..."; without
    // a "] " the text stays whole.
    if (!what.empty() && what.front() == '[') {
      const size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return Error(EscapeControls(what));  // it may quote bytes of the answer
  }
}

// An exact match wins over an earlier one that differs in case: "message" in
// {"Message":1,"message":2} gives 2. The pointer leads into `obj` and is valid only while that
// value lives unchanged.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const nlohmann::json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == name) return &it.value();
    if (!found && equalFold(it.key(), name)) found = &it.value();
  }
  return found;
}

// For 5 in a string field the text ends "number 5 into ErrorResponse.message of type string";
// other kinds are named without their value.
Error TypeError(const nlohmann::json& value, std::string_view field, std::string_view type) {
  if (value.is_number()) {
    return Errorf("json: cannot unmarshal number {} into {} of type {}", value.dump(), field, type);
  }
  return Errorf("json: cannot unmarshal {} into {} of type {}", kindName(value), field, type);
}

Status ReadString(const nlohmann::json& obj, std::string_view name, std::string_view field,
                  std::string& out) {
  const nlohmann::json* v = Member(obj, name);
  if (!v || v->is_null()) return Status();
  if (!v->is_string()) return TypeError(*v, field, "string");
  out = v->get<std::string>();
  return Status();
}

Status ReadBool(const nlohmann::json& obj, std::string_view name, std::string_view field,
                bool& out) {
  const nlohmann::json* v = Member(obj, name);
  if (!v || v->is_null()) return Status();
  if (!v->is_boolean()) return TypeError(*v, field, "bool");
  out = v->get<bool>();
  return Status();
}

Status ReadInt64(const nlohmann::json& obj, std::string_view name, std::string_view field,
                 int64_t& out) {
  const nlohmann::json* v = Member(obj, name);
  if (!v || v->is_null()) return Status();
  // The parser stores non-negative integers as unsigned, so this branch takes the negative ones.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return Status();
  }
  // 9223372036854775807 still fits; one more is a type error, and so is a fraction such as 1.5.
  if (v->is_number_unsigned() &&
      v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return Status();
  }
  return TypeError(*v, field, "int");
}

Result<std::string> DecodeErrorMessage(std::string_view body) {
  auto parsed = ParseJSON(body);
  if (!parsed.ok()) return parsed.error();
  const nlohmann::json& doc = parsed.value();
  // A null document or an object without a message gives "", while an empty body is a parse error.
  if (doc.is_null()) return std::string();
  if (!doc.is_object()) {
    return Errorf("json: cannot unmarshal {} into a value of type ErrorResponse", kindName(doc));
  }
  std::string message;
  if (Status st = ReadString(doc, "message", "ErrorResponse.message", message); !st.ok()) {
    return st.error();
  }
  return message;
}

std::string DumpJSON(const nlohmann::ordered_json& value) {
  // The -1 gives compact output on one line. Invalid UTF-8 is replaced with U+FFFD, where the
  // default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace corvane::docker
