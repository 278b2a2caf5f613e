/*
 * Answers the page's open_url command: it checks the arguments, asks the access authority whether
 * the URL is in scope for the rows that admitted the call, then runs the launch callback on a
 * blocking worker and turns any error text into the call's failure. open_url runs the same check
 * and launch at once for callers outside the bridge. refused_navigation_line builds a log line
 * that keeps only the address's scheme.
 */
#include "platform/opener_plugin.hpp"

#include "lib/runtime.hpp"
#include "platform/access.hpp"
#include "platform/page_scripts.hpp"

namespace quelt::platform {

std::string_view OpenerPlugin::page_script() const { return link_click_script(); }

std::optional<std::string> OpenerPlugin::open_url(const std::string& url, const std::optional<std::string>& with,
                                                 const Admission& admission) {
  if (auto refusal = authority_.check_open_url(url, with, admission)) return refusal;
  return launch_(url);
}

bool OpenerPlugin::handle(std::string_view command, const nlohmann::json& args, Respond& respond) {
  // A call that arrives without admission rows is checked against an empty Admission.
  return handle_admitted(command, args, Admission{}, respond);
}

bool OpenerPlugin::handle_admitted(std::string_view command, const nlohmann::json& args, const Admission& admission,
                                   Respond& respond) {
  if (command != "open_url") return false;
  std::string error;
  auto url = text_arg(args, "url", "open_url", error);
  if (!url) return respond(CommandOutcome::failure(error)), true;
  std::optional<std::string> with;
  // An absent "with" and a null one both mean no handler was named; only a present value that is
  // not a string is refused.
  if (args.contains("with") && !args["with"].is_null()) {
    if (!args["with"].is_string())
      return respond(CommandOutcome::failure(invalid_args("with", "open_url", "invalid type: expected a string"))),
             true;
    with = args["with"].get<std::string>();
  }
  if (auto refusal = authority_.check_open_url(*url, with, admission))
    return respond(CommandOutcome::failure(*refusal)), true;
  // Starting the desktop's handler can block (its look-up, a bus call): never on the main thread.
  spawn_blocking([launch = launch_, url = *url, respond = std::move(respond)] {
    auto failure = launch(url);
    respond(failure ? CommandOutcome::failure(*failure) : CommandOutcome::null());
  });
  return true;
}

std::string refused_navigation_line(std::string_view url) {
  // A scheme counts only when it is 1 to 32 letters, digits, plus, minus or dots. For example,
  // "mailto:x" gives "a mailto: address", while "//host/x" (no colon) or "my app:x" (a space)
  // gives the wording without a scheme.
  const auto colon = url.find(':');
  std::string scheme(colon == std::string_view::npos ? std::string_view{} : url.substr(0, colon));
  const bool plain = !scheme.empty() && scheme.size() <= 32 &&
                     scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
                         std::string::npos;
  return "quelt: a navigation of the window was refused and not opened (" +
         (plain ? "a " + scheme + ": address" : std::string("an address without a scheme")) + ")";
}

}  // namespace quelt::platform
