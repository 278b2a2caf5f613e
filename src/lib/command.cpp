/*
 * Lets a call be answered only once: every copy of the Respond that answer_once returns shares one
 * OnceState, whose atomic flag passes only the first answer, and whose destructor sends a failure
 * when the last copy goes unanswered.
 */
#include "lib/command.hpp"

#include <atomic>
#include <cstdio>
#include <memory>

namespace quelt {
namespace {

struct OnceState {
  Respond respond;
  std::string command;
  std::atomic<bool> answered{false};

  ~OnceState() {
    if (answered.load() || !respond) return;
    try {
      respond(CommandOutcome::failure("命令 " + command + " 未返回结果"));
    } catch (...) {
      std::fprintf(stderr, "error: answering %s failed\n", command.c_str());
    }
  }
};

}  // namespace

Respond answer_once(Respond respond, std::string command) {
  auto state = std::make_shared<OnceState>();
  state->respond = std::move(respond);
  state->command = std::move(command);
  return [state](CommandOutcome outcome) {
    // exchange tests and sets in one step, so racing threads still pass a single answer.
    if (state->answered.exchange(true)) return;
    if (state->respond) state->respond(std::move(outcome));
  };
}

}  // namespace quelt
