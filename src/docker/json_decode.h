#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::docker {

// Answers are decoded the way the daemon's own client decodes them: only the members read are
// looked at, a member name matches ignoring ASCII case, a null leaves the default, and a value
// of another type is an error.

// The parsed text, or the parser's description of what is wrong with it.
Result<nlohmann::json> ParseJSON(std::string_view text);

// The member of object `obj` named `name` (ignoring case), or null when it has none.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name);

// "json: cannot unmarshal number into State.Running of type bool"
Error TypeError(const nlohmann::json& value, std::string_view field, std::string_view type);

// Readers of one member of `obj`: `out` keeps its value when the member is missing or null.
Status ReadString(const nlohmann::json& obj, std::string_view name, std::string_view field,
                  std::string& out);
Status ReadBool(const nlohmann::json& obj, std::string_view name, std::string_view field,
                bool& out);
Status ReadInt64(const nlohmann::json& obj, std::string_view name, std::string_view field,
                 int64_t& out);

// The "message" of an error answer's JSON body; "" when it has none.
Result<std::string> DecodeErrorMessage(std::string_view body);

// JSON text of a request body. Bytes that are not UTF-8 are replaced, not refused.
std::string DumpJSON(const nlohmann::ordered_json& value);

}  // namespace corvane::docker
