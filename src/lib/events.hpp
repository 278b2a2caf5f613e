#pragma once

#include <cstdint>
#include <string>

namespace quelt {

// Where the host's events go: every page of every window. The payload is compact JSON. Events of one
// emitter (one thread calling emit in turn) must reach the pages in the order they were emitted.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string event, std::string payload_json) = 0;
  // The same for one page only (CallingPage::generation): dropped instead once another page has replaced it.
  virtual void emit_to_page(std::uint64_t page, std::string event, std::string payload_json) {
    (void)page;
    emit(std::move(event), std::move(payload_json));
  }
  // Called by a stream's reader between pieces: returns once the pages are near enough to keep up, so a service
  // faster than the pages is held back rather than read into memory. Other emitters never call it. Not on the
  // main thread.
  virtual void wait_for_room() {}
};

}  // namespace quelt
