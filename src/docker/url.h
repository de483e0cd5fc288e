#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace corvane::docker {

// Percent-encoding of request URLs. Hex digits are upper case.

// A URL path: keeps letters, digits, "-._~" and "$&+,/:;=@"; encodes every other byte.
std::string EscapePath(std::string_view path);

// One path segment made from a container or network name. As EscapePath, and "/" is encoded
// too, and a segment that is "." or ".." has its dots encoded, so that no name can add segments
// or climb out of its own: "../x" becomes "..%2Fx", ".." becomes "%2E%2E".
std::string EscapeSegment(std::string_view name);

// The host part of a URL (an address, or a socket path): keeps letters, digits, "-._~",
// "!$&'()*+,;=:[]<>\""; encodes every other byte, so "/var/run/docker.sock" becomes
// "%2Fvar%2Frun%2Fdocker.sock".
std::string EscapeHost(std::string_view host);

// A query component: keeps letters, digits and "-._~", writes a space as "+".
std::string QueryEscape(std::string_view text);

// The shortest equivalent of a slash-separated path: doubled "/" made one, "." and ".."
// segments resolved, no trailing "/" (but "/" itself); "" becomes ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty parts with "/" and cleans the result; all parts empty give "".
std::string JoinPath(std::initializer_list<std::string_view> parts);

}  // namespace corvane::docker
