/*
 * Runs the update check over HTTP. make_updater validates the setup and builds a client for it.
 * fetch_update asks each endpoint in turn through get and hands each answer to decide_update.
 * download_package fetches the package bytes. run_update_check ties these together into an
 * UpdateInfo and emits an event when an offer exists.
 */
#include "updater/updater.hpp"

#include "http/http_client.hpp"
#include "lib/app.hpp"
#include "lib/events.hpp"

namespace quelt {
namespace {

// No deadline of its own for the whole exchange: the stall bound and the size caps end a bad transfer.
constexpr std::chrono::hours transfer_time_limit{24};

// The status and body collected by the streaming callbacks of one exchange.
struct Fetched {
  int status = 0;
  std::string body;
};

// The status comes from the head callback and the body is appended piece by piece, bounded by
// `limit`. A transport error from the client takes precedence over any status seen. Otherwise any
// status is returned for the caller to judge.
Result<Fetched> get(const Updater& updater, const std::string& url, const char* accept, std::size_t limit) {
  OutgoingRequest request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"accept", accept}, {"user-agent", updater_user_agent(updater)}};
  request.time_limit = transfer_time_limit;
  request.body_limit = limit;
  request.stall_limit = updater.settings.stall_limit;
  Fetched fetched;
  const ExchangeResult result = updater.client->execute(
      request, {[&](const ResponseHead& head) { fetched.status = head.status; },
                [&](std::string_view piece) { fetched.body.append(piece); }});
  if (result.error) return Error{*result.error};
  return fetched;
}

}  // namespace

Result<Updater> make_updater(UpdaterSetup settings, std::vector<std::string> platform_keys) {
  // The endpoints and the target are checked before the version, so an empty endpoint list is
  // reported even when the version is also bad.
  if (settings.endpoints.empty()) return Error{"Updater does not have any endpoints set."};
  if (settings.target.empty()) return Error{"Failed to determine updater package extract path."};
  auto current = parse_version(settings.current_version);
  if (!current) return Error{current.error()};
  ClientOptions options;
  options.connect_limit = settings.connect_limit;
  // System roots are requested together with the configured PEM text.
  options.system_roots = true;
  options.root_certificates = settings.ca_pem;
  auto client = std::make_shared<HttpClient>(CookieHooks{}, std::move(options));
  return Updater{std::move(settings), std::move(*current), std::move(platform_keys), std::move(client)};
}

std::string updater_user_agent(const Updater& updater) { return "quelt-updater/" + updater.current.text(); }

// A failed request or a non-2xx answer moves on to the next endpoint, and the first 2xx answer
// (204 included) is returned at once. When no endpoint answers with 2xx, the outcome of the last
// endpoint is returned. With two endpoints where the first times out and the second answers 500,
// the result is decide_update's outcome for the 500. An empty endpoint list would return the empty
// outcome, but make_updater refuses that setup.
CheckOutcome fetch_update(const Updater& updater) {
  CheckOutcome outcome;
  for (const auto& endpoint : updater.settings.endpoints) {
    auto fetched = get(updater, endpoint, "application/json", updater.settings.manifest_limit);
    if (!fetched) {
      outcome = {std::nullopt, fetched.error()};
      continue;
    }
    outcome = decide_update(fetched->status, fetched->body, updater.current, updater.platform_keys);
    const bool answered = fetched->status >= 200 && fetched->status <= 299;
    if (answered) return outcome;
  }
  return outcome;
}

Result<std::string> download_package(const Updater& updater, const std::string& url) {
  auto fetched = get(updater, url, "application/octet-stream", updater.settings.package_limit);
  if (!fetched) return Error{fetched.error()};
  // Only 2xx counts: a 404 yields "Download request failed with status: 404 Not Found".
  if (fetched->status < 200 || fetched->status > 299) {
    return Error{"Download request failed with status: " + status_with_reason(fetched->status)};
  }
  return std::move(fetched->body);
}

std::string status_with_reason(int status) {
  // The registered codes with their standard reason phrases.
  static const std::pair<int, const char*> reasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"}, {200, "OK"},
      {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"}, {204, "No Content"},
      {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"},
      {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // Scans the table in order; a code not in it falls through to the generic text.
  for (const auto& [code, reason] : reasons) {
    if (code == status) return std::to_string(status) + " " + reason;
  }
  return std::to_string(status) + " <unknown status code>";
}

// Only a setup failure is an error. A failed check is still a result, with status "check_failed"
// and the reason in the body. A newer version fills the version, date and notes from the offer.
Result<UpdateInfo> run_update_check(App& app, const UpdaterSetup& settings) {
  // Uses the default platform keys of this build.
  auto updater = make_updater(settings);
  if (!updater) return Error{"初始化 updater 失败: " + updater.error()};
  UpdateInfo info;
  info.current_version = updater->current.text();
  const CheckOutcome outcome = fetch_update(*updater);
  if (outcome.error) {
    info.status = "check_failed";
    info.body = "检查更新失败: " + *outcome.error;
    return info;
  }
  if (!outcome.offer) {
    info.status = "up_to_date";
    return info;
  }
  info.available = true;
  info.status = "update_available";
  info.version = outcome.offer->version;
  info.date = outcome.offer->date;
  info.body = outcome.offer->notes;
  // The event goes out before the answer, through the same queue, so a listener sees it first.
  app.events().emit("update_available", write_record(info));
  return info;
}

Result<UpdateInfo> run_update_check(App& app) { return run_update_check(app, updater_settings_for(app)); }

}  // namespace quelt
