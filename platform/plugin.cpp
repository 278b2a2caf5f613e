/*
 * Builds the refusal texts plugins give for bad arguments, and reads a required string argument
 * using those texts.
 */
#include "platform/plugin.hpp"

namespace quelt::platform {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

std::string missing_key(std::string_view key, std::string_view command) {
  // The key and command appear twice. For example, missing_key("url", "open_url") gives "invalid
  // args `url` for command `open_url`: command open_url missing required key url".
  return invalid_args(key, command,
                      "command " + std::string(command) + " missing required key " + std::string(key));
}

std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view key, std::string_view command,
                                    std::string& error) {
  const std::string k(key);
  // Arguments that are not an object, an absent key and a null value all count as missing.
  if (!args.is_object() || !args.contains(k) || args[k].is_null()) {
    error = missing_key(key, command);
    return std::nullopt;
  }
  if (!args[k].is_string()) {
    error = invalid_args(key, command, "invalid type: " + std::string(args[k].type_name()) + ", expected a string");
    return std::nullopt;
  }
  return args[k].get<std::string>();
}

}  // namespace quelt::platform
