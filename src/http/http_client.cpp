#include "http/http_client.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "http/headers.hpp"
#include "http/roots.hpp"
#include "http/url.hpp"

namespace {

// The base address of libcurl in this process.
const void* libcurl_base() {
  static const void* const base = [] {
    Dl_info info{};
    return dladdr(reinterpret_cast<const void*>(&curl_easy_init), &info) != 0 ? info.dli_fbase : nullptr;
  }();
  return base;
}

}  // namespace

// libcurl opens a socket pair of its own per transfer handle (the wake-up of the loop it waits in) and per name
// look-up, without close-on-exec and without an option to ask for it; the web view starts its page processes
// with every descriptor that is not. This definition takes the place of the C library's for the whole process
// (an executable's symbols come first), and adds close-on-exec to the pairs libcurl makes; every other caller
// gets the plain call.
extern "C" int socketpair(int domain, int type, int protocol, int pair[2]) noexcept {
  Dl_info caller{};
  if (dladdr(__builtin_return_address(0), &caller) != 0 && caller.dli_fbase == libcurl_base()) type |= SOCK_CLOEXEC;
  return static_cast<int>(::syscall(SYS_socketpair, domain, type, protocol, pair));
}

namespace quelt {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Every connection's socket is close-on-exec from the start: a program started meanwhile (a page process of the
// web view, the new version of an update) never holds one open after the host has closed it.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

constexpr long receive_buffer_size = 256 * 1024;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string for_url(std::string_view kind, std::string_view url) {
  return std::string(kind) + " for url (" + std::string(url) + ")";
}

bool is_redirect(uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// One request/answer on the wire; a redirect chain is several of these.
struct Hop {
  std::string method;
  Url url;
  HeaderList headers;
  std::optional<std::string> body;
};

// What the header and body callbacks learn about one hop.
struct Transfer {
  const CookieHooks* hooks = nullptr;
  const ResponseHandler* handler = nullptr;
  const Hop* hop = nullptr;
  bool may_redirect = true;
  ResponseHead head;
  bool head_delivered = false;
  std::optional<Url> redirect_to;
  std::optional<std::string> abort_error;  // our own failure, raised from inside a callback
  std::size_t body_limit = 0;
  std::size_t body_bytes = 0;
  std::chrono::seconds stall_limit{0};
  const std::atomic<bool>* cancel = nullptr;
  bool cancelled = false;
  // What the caller's code threw inside a callback: caught there, since no exception may cross libcurl's C
  // frames; the transfer is aborted and execute() throws it again once libcurl has returned.
  std::exception_ptr thrown;
};

// Runs a callback's work; an exception is kept for execute() and the transfer aborted (by answering 0).
template <class Work>
size_t guarded(Transfer& t, Work&& work) noexcept {
  try {
    return work();
  } catch (...) {
    t.thrown = std::current_exception();
    return 0;
  }
}

// Decides at the end of a head: a redirect to follow, a failure, or the answer itself.
bool finish_head(Transfer& t) {
  if (t.head.status >= 100 && t.head.status < 200) {  // an interim answer; the real head follows
    t.head.headers.clear();
    return true;
  }
  std::vector<std::string> set_cookies;
  std::optional<std::string> location;
  for (const auto& [name, value] : t.head.headers) {
    if (header_name_is(name, "set-cookie")) set_cookies.push_back(value);
    if (header_name_is(name, "location")) location = value;
  }
  // The jar takes the cookies of every answer, redirects included, before anything else sees it.
  if (!set_cookies.empty() && t.hooks->set_cookies) t.hooks->set_cookies(t.hop->url.text, set_cookies);
  if (is_redirect(t.head.status) && location) {
    const UrlResult target = resolve_location(t.hop->url, *location);
    if (target.url) {
      if (!t.may_redirect) {
        t.abort_error = for_url("error following redirect", t.hop->url.text);
        return false;
      }
      t.redirect_to = target.url;
      return true;
    }
    if (target.fault != UrlFault::unparsable) {
      t.abort_error = for_url("builder error", *location);
      return false;
    }
    // A Location that does not parse is not followed: the redirect answer is the answer.
  }
  t.head.url = t.hop->url.text;
  t.head_delivered = true;
  if (t.handler->on_head) t.handler->on_head(t.head);
  return true;
}

size_t read_header_line(Transfer& t, std::string_view line) {
  const size_t length = line.size();
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    t.head = {};
    if (space != std::string_view::npos && line.size() >= space + 4) {
      uint16_t status = 0;
      for (size_t i = space + 1; i < space + 4; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) return 0;
        status = static_cast<uint16_t>(status * 10 + (line[i] - '0'));
      }
      t.head.status = status;
    }
    return length;
  }
  if (line == "\r\n" || line == "\n") return finish_head(t) ? length : 0;
  if (!t.head.headers.empty() && (line.front() == ' ' || line.front() == '\t')) {  // folded continuation
    t.head.headers.back().second += ' ';
    t.head.headers.back().second += trim_ows(line);
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  t.head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
  return length;
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  return guarded(t, [&] { return read_header_line(t, std::string_view(data, size * count)); });
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  return guarded(t, [&] {
    if (t.cancel && t.cancel->load()) {
      t.cancelled = true;
      return size_t{0};
    }
    if (t.head_delivered && t.body_limit != 0) {
      t.body_bytes += length;
      if (t.body_bytes > t.body_limit) {
        t.abort_error = "the response body is larger than " + std::to_string(t.body_limit) + " bytes";
        return size_t{0};
      }
    }
    if (t.head_delivered && t.handler->on_body) t.handler->on_body(std::string_view(data, length));
    return length;  // a redirect's body is read and dropped, so its connection can serve the next hop
  });
}

// libcurl calls it while it waits as well (about once a second with nothing arriving), so a cancel ends a
// stalled exchange too.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (!t.cancel->load()) return 0;
  t.cancelled = true;
  return 1;
}

bool has_header(const HeaderList& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (header_name_is(header.first, name)) return true;
  }
  return false;
}

void drop_headers(HeaderList& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& header) {
    for (const auto name : names) {
      if (header_name_is(header.first, name)) return true;
    }
    return false;
  });
}

// The request of the next hop, by the usual browser rules: 301/302/303 turn into a body-less GET (307/308 keep
// method and body), and credentials the page gave stay with the host they were meant for.
void follow(Hop& hop, uint16_t status, const Url& target) {
  if ((status == 301 || status == 302 || status == 303) && hop.method != "GET") {
    hop.method = "GET";
    hop.body.reset();
    drop_headers(hop.headers, {"content-type", "content-length"});
  }
  if (hop.url.scheme != target.scheme || hop.url.host != target.host || hop.url.port != target.port) {
    drop_headers(hop.headers, {"authorization", "cookie", "proxy-authorization", "www-authenticate"});
  }
  hop.url = target;
}

}  // namespace

struct HttpClient::Impl {
  CookieHooks hooks;
  ClientOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Idle transfer handles, each with the connections it keeps open. libcurl does not let threads that run at
  // the same time share one connection cache, so every exchange takes a handle of its own from here (a new one
  // when none is idle) and puts it back at its end: a connection is only ever used by the thread holding its
  // handle, and later requests still reuse it.
  std::mutex idle_mutex;
  std::vector<CURL*> idle;
  static constexpr std::size_t max_idle = 8;

  CURL* take_handle();
  void give_back(CURL* easy);

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->locks[data].unlock(); }

  curl_slist* header_list(const Hop& hop) const;
  void configure(CURL* easy, const Hop& hop, Transfer& transfer, SteadyClock::duration remaining,
                 curl_slist* headers) const;
};

CURL* HttpClient::Impl::take_handle() {
  {
    std::lock_guard lock(idle_mutex);
    if (!idle.empty()) {
      CURL* easy = idle.back();
      idle.pop_back();
      return easy;
    }
  }
  return curl_easy_init();
}

void HttpClient::Impl::give_back(CURL* easy) {
  {
    std::lock_guard lock(idle_mutex);
    if (idle.size() < max_idle) {
      idle.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

curl_slist* HttpClient::Impl::header_list(const Hop& hop) const {
  curl_slist* list = nullptr;
  const auto add = [&list](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  for (const auto& [name, value] : hop.headers) {
    add(value.empty() ? name + ";" : name + ": " + value);  // "name;" is libcurl's way to send an empty value
  }
  if (!has_header(hop.headers, "accept")) add("accept: */*");
  // Remove what libcurl would add on its own: a form content type on POST, and Expect on large bodies.
  if (!has_header(hop.headers, "content-type")) add("Content-Type:");
  if (!has_header(hop.headers, "expect")) add("Expect:");
  if (!has_header(hop.headers, "cookie") && hooks.cookies) {
    if (auto cookie = hooks.cookies(hop.url.text)) add("cookie: " + *cookie);
  }
  return list;
}

void HttpClient::Impl::configure(CURL* easy, const Hop& hop, Transfer& transfer, SteadyClock::duration remaining,
                                 curl_slist* headers) const {
  const auto remaining_ms = std::max<long>(1, std::chrono::ceil<std::chrono::milliseconds>(remaining).count());
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(easy, CURLOPT_URL, hop.url.text.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_limit.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, remaining_ms);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body_bytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A larger receive buffer: a fast body arrives in fewer, larger pieces (fewer reads, fewer events); a slow one
  // still comes through as soon as each read returns.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, receive_buffer_size);

  if (transfer.cancel) {
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  }
  if (transfer.stall_limit.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(transfer.stall_limit.count()));
  }

  // Only the built-in roots are trusted; no file or folder of the system is consulted. A client made for the
  // system store (the updater's) keeps libcurl's own default bundle instead.
  if (!options.system_roots || !options.root_certificates.empty()) {
    const std::string_view roots = options.root_certificates.empty() ? builtin_root_certificates()
                                                                     : std::string_view(options.root_certificates);
    curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }

  // Our own proxy choice; the empty text also stops libcurl from reading the environment itself.
  const auto proxy = proxy_for(hop.url.scheme, hop.url.host, options.environment);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");

  if (hop.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body->data());
    if (hop.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  } else if (hop.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
}

HttpClient::HttpClient(CookieHooks hooks, ClientOptions options) : impl_(std::make_unique<Impl>()) {
  init_curl_once();
  impl_->hooks = std::move(hooks);
  impl_->options = std::move(options);
  if (!impl_->options.environment) impl_->options.environment = process_environment();
  impl_->share = curl_share_init();
  if (impl_->share == nullptr) throw std::runtime_error("libcurl could not make a connection share");
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  // Name look-ups and TLS sessions are shared by all requests through this client; connections stay with the
  // transfer handles (see `idle`).
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() {
  for (CURL* easy : impl_->idle) curl_easy_cleanup(easy);
  curl_share_cleanup(impl_->share);
}

ExchangeResult HttpClient::execute(const OutgoingRequest& request, const ResponseHandler& handler) const {
  const auto deadline = SteadyClock::now() + request.time_limit;
  const UrlResult parsed = parse_url(request.url);
  if (!parsed.url) {
    return {false, parsed.fault == UrlFault::unparsable ? "builder error" : for_url("builder error", request.url)};
  }
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name) || !valid_header_value(value)) return {false, "builder error"};
  }
  Hop hop{request.method, *parsed.url, request.headers, request.body};
  const auto give_back = [this](CURL* handle) { impl_->give_back(handle); };
  std::unique_ptr<CURL, decltype(give_back)> easy(impl_->take_handle(), give_back);
  if (!easy) return {false, for_url("error sending request", hop.url.text)};

  for (int redirects = 0;; ++redirects) {
    const auto remaining = deadline - SteadyClock::now();
    if (remaining <= SteadyClock::duration::zero()) return {false, for_url("error sending request", hop.url.text)};
    Transfer transfer;
    transfer.hooks = &impl_->hooks;
    transfer.handler = &handler;
    transfer.hop = &hop;
    transfer.may_redirect = redirects < impl_->options.max_redirects;
    transfer.body_limit = request.body_limit;
    transfer.stall_limit = request.stall_limit;
    transfer.cancel = request.cancel.get();
    if (transfer.cancel && transfer.cancel->load()) return {false, "the exchange was cancelled", true};
    std::unique_ptr<curl_slist, ListDeleter> headers(impl_->header_list(hop));
    impl_->configure(easy.get(), hop, transfer, remaining, headers.get());
    const CURLcode rc = curl_easy_perform(easy.get());

    if (transfer.thrown) std::rethrow_exception(transfer.thrown);
    if (transfer.cancelled) return {transfer.head_delivered, "the exchange was cancelled", true};
    if (transfer.abort_error) return {transfer.head_delivered, transfer.abort_error};
    const bool stalled = rc == CURLE_OPERATION_TIMEDOUT && request.stall_limit.count() > 0 &&
                         SteadyClock::now() < deadline;
    if (stalled) {
      return {transfer.head_delivered,
              "the transfer stalled: under 1 byte/s for " + std::to_string(request.stall_limit.count()) + " s"};
    }
    if (transfer.head_delivered) {
      if (rc != CURLE_OK) return {true, "request or response body error"};
      return {true, std::nullopt};
    }
    if (rc != CURLE_OK || !transfer.redirect_to) return {false, for_url("error sending request", hop.url.text)};
    follow(hop, transfer.head.status, *transfer.redirect_to);
  }
}

}  // namespace quelt
