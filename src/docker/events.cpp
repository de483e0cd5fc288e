/*
 * Cuts the Engine's event stream into JSON objects and decodes each into an Event. The splitter
 * only tracks nesting and strings, keeping its state between calls, and leaves the JSON's validity
 * to DecodeEvent. Bytes must therefore be fed in order, and each finished object then decoded.
 */
#include "docker/events.h"

#include "docker/json_decode.h"

namespace corvane::docker {

Status JsonObjectSplitter::Feed(std::string_view data, std::vector<std::string>& objects) {
  for (char c : data) {
    if (depth_ == 0) {
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
      // The mask keeps a byte above 0x7f from printing as negative where char is signed.
      if (c != '{') return Errorf("unexpected byte {:#04x} between events", c & 0xff);
    }
    current_ += c;
    // Bounds the memory an unfinished object can take; exactly maxObject_ bytes still pass.
    if (current_.size() > maxObject_) {
      return Errorf("event longer than {} bytes", maxObject_);
    }
    // Braces inside a string don't count, and an escaped quote doesn't end it.
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
      continue;
    }
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      // Both bracket kinds share one counter, so "{]" is cut out here and left for the parser to
      // refuse.
      if (--depth_ == 0) {
        objects.push_back(std::move(current_));
        current_.clear();
      }
    }
  }
  return Status();
}

Result<Event> DecodeEvent(std::string_view object) {
  auto doc = ParseJSON(object);
  if (!doc.ok()) return doc.error();
  if (!doc.value().is_object()) return TypeError(doc.value(), "a value", "events.Message");
  Event ev;
  std::string status;
  if (Status s = ReadString(doc.value(), "id", "events.Message.id", ev.id); !s) return s.error();
  if (Status s = ReadString(doc.value(), "status", "events.Message.status", status); !s) {
    return s.error();
  }
  if (Status s = ReadString(doc.value(), "Action", "events.Message.Action", ev.action); !s) {
    return s.error();
  }
  if (Status s = ReadString(doc.value(), "Type", "events.Message.Type", ev.type); !s) {
    return s.error();
  }
  if (ev.action.empty()) ev.action = status;  // the older form
  if (const nlohmann::json* actor = Member(doc.value(), "Actor"); actor && !actor->is_null()) {
    if (!actor->is_object()) return TypeError(*actor, "Actor", "events.Actor");
    // Read after the top-level "id", so the actor's ID takes its place.
    if (Status s = ReadString(*actor, "ID", "events.Actor.ID", ev.id); !s) return s.error();
    const nlohmann::json* attrs = Member(*actor, "Attributes");
    if (attrs && !attrs->is_null()) {
      if (!attrs->is_object()) return TypeError(*attrs, "Attributes", "map[string]string");
      if (Status s = ReadString(*attrs, "name", "events.Actor.Attributes", ev.name); !s) {
        return s.error();
      }
      if (Status s = ReadString(*attrs, "container", "events.Actor.Attributes", ev.container); !s) {
        return s.error();
      }
    }
  }
  if (!ev.name.empty() && ev.name.front() == '/') ev.name.erase(0, 1);
  return ev;
}

std::string EventFilter() {
  return R"({"event":["start","create","destroy","connect","disconnect"],)"
         R"("type":["container","network"]})";
}

}  // namespace corvane::docker
