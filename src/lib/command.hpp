#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace quelt {

// What a command call ends with: a JSON answer (compact text, "null" when there is nothing to give) or an
// error text that rejects the page's call as a plain string.
struct CommandOutcome {
  bool ok = false;
  std::string json;   // when ok
  std::string error;  // when not ok

  static CommandOutcome success(std::string json_text) { return {true, std::move(json_text), {}}; }
  static CommandOutcome null() { return {true, "null", {}}; }
  static CommandOutcome failure(std::string text) { return {false, {}, std::move(text)}; }
};

// Answers a call. Callable from any thread; a call is answered exactly once.
using Respond = std::function<void(CommandOutcome)>;

// The page a call came from, for work that outlives the call's answer (a stream): `ended` turns true once
// another document has replaced that page or its window has closed, and `generation` marks the events meant for
// that page alone. Empty for a call that no page made.
struct CallingPage {
  std::uint64_t generation = 0;
  std::shared_ptr<const std::atomic<bool>> ended;
};

// One call of the page, as the platform hands it to the dispatcher.
struct CommandCall {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  bool bytes_payload = false;  // the page passed raw bytes instead of a JSON argument object
  Respond respond;
  CallingPage page{};
};

// Wraps `respond` so that only its first answer goes through. When every copy is gone without any answer
// (a body that lost track of its call), the call is answered with an error naming `command` instead of
// being left pending forever.
Respond answer_once(Respond respond, std::string command);

}  // namespace quelt
