#pragma once

#include <functional>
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

// One call of the page, as the platform hands it to the dispatcher.
struct CommandCall {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  bool bytes_payload = false;  // the page passed raw bytes instead of a JSON argument object
  Respond respond;
};

// Wraps `respond` so that only its first answer goes through. When every copy is gone without any answer
// (a body that lost track of its call), the call is answered with an error naming `command` instead of
// being left pending forever.
Respond answer_once(Respond respond, std::string command);

}  // namespace quelt
