#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "configuration/permissions.hpp"

namespace quelt::platform {

// Who is calling: whether the page is the app's own (served from the embedded front end), and the labels of its
// window and web view.
struct Caller {
  bool local = false;
  std::string url;
  std::string window_label;
  std::string webview_label;
};

// "*" stands for any run of characters (slashes included), "?" for one; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

// The check every page call passes. Nothing when the call may go ahead (to the plugin, or for a name without
// "plugin:" to the dispatcher); else the refusal text the page sees.
std::optional<std::string> check_command(const permissions::AccessTables& tables, std::string_view name,
                                         const Caller& caller);

// The link opener's check of one URL against its table scope; `with` names a program to open it with.
std::optional<std::string> check_open_url(const permissions::AccessTables& tables, std::string_view url,
                                          const std::optional<std::string>& with);

}  // namespace quelt::platform
