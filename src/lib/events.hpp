#pragma once

#include <string>

namespace quelt {

// Where the host's events go: every page of every window. The payload is compact JSON. Events of one
// emitter (one thread calling emit in turn) must reach the pages in the order they were emitted.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string event, std::string payload_json) = 0;
};

}  // namespace quelt
