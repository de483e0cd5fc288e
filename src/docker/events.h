#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace corvane::docker {

// One event of the Engine's stream, as far as the daemon reads it.
struct Event {
  std::string type;       // "container" or "network" ("" from an Engine too old to say)
  std::string id;         // the container's or the network's full ID
  std::string name;       // its name, without a leading "/"
  std::string action;     // "start"; for a network "create", "destroy", "connect", "disconnect"
  std::string container;  // of a network's connect and disconnect: the container's ID
};

// The Engine's event stream, as the daemon follows it. Client is the real one; tests put a
// scripted fake in its place.
class EventStream {
 public:
  virtual ~EventStream() = default;

  // One subscription to container starts and network changes (EventFilter()), on a connection
  // of its own. onOpen runs once
  // the Engine has accepted the subscription, onEvent once for each event, both on the calling
  // thread. Returns when the stream ends, fails or sends something that is not an event (with
  // an error that says which), or when ctx ends. Never succeeds: a stream has no natural end.
  // The answer's headers must come within a time limit (10 s), or the subscription fails.
  virtual Status FollowEvents(const Context& ctx, const std::function<void()>& onOpen,
                              const std::function<void(const Event&)>& onEvent) = 0;
};

// The longest single event the stream may send; a real one is well under a kilobyte.
inline constexpr size_t kMaxEventSize = 1 << 20;

// Cuts a byte stream into the JSON objects it carries, whatever the pieces it arrives in. Only
// objects and the white space between them are expected.
class JsonObjectSplitter {
 public:
  explicit JsonObjectSplitter(size_t maxObject = kMaxEventSize) : maxObject_(maxObject) {}

  // Takes the next bytes and appends every object they complete to `objects`. Fails on a byte
  // outside an object or on an object longer than the limit; the splitter is then spent.
  Status Feed(std::string_view data, std::vector<std::string>& objects);

 private:
  size_t maxObject_;
  std::string current_;
  int depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
};

// The event in one object of the stream.
Result<Event> DecodeEvent(std::string_view object);

// The "filters" query value of the subscription: container starts, and the network changes
// that make Docker move its own rules.
std::string EventFilter();

}  // namespace corvane::docker
