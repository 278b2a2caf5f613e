#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>

#include "platform/drawing_mode.hpp"
#include "platform/page_scripts.hpp"
#include "platform/window.hpp"

namespace quelt::platform {

struct Window::impl {
  Options opt;
  Hooks hooks;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
};

namespace {

// The web process's memory limit, from which its release thresholds are reckoned.
constexpr guint kWebProcessMemoryLimitMiB = 768;

void fail_request(WebKitURISchemeRequest* request, const char* why) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

// Answers the web view's requests for the app's origin from the embedded table, decompressing per request.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Window::impl*>(data);
  const std::string path = request_path_of(webkit_uri_scheme_request_get_uri(request));
  const EmbeddedAsset* asset = path.empty() ? nullptr : find_asset(self->opt.assets, path);
  if (!asset) return fail_request(request, "not found");
  auto body = decompress_asset(*asset);
  if (!body) {
    std::fprintf(stderr, "quelt: damaged embedded file %.*s\n", static_cast<int>(asset->path.size()),
                 asset->path.data());
    return fail_request(request, "damaged embedded file");
  }
  const std::string type(media_type_for(asset->path));
  const std::string essence = type.substr(0, type.find(';'));
  auto* owned = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, essence.c_str());
  // fetch() reads the type from the headers, not from the response's content type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Acknowledged at once: nothing of the message (its value, its script context, its reply) is kept past this
// handler, since the last release of a context the web view has meanwhile retired tears its script engine down
// wherever that happens. The call's answer reaches the page later as a script (PageCalls).
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* self = static_cast<Window::impl*>(data);
  gchar* raw = jsc_value_to_string(value);
  std::string message = raw ? raw : "";
  g_free(raw);
  JSCValue* ack = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, ack);
  g_object_unref(ack);
  const char* uri = webkit_web_view_get_uri(self->view);
  Caller caller{uri && is_app_url(uri), uri ? uri : "", self->opt.label, self->opt.label};
  if (self->hooks.on_message) self->hooks.on_message(std::move(message), std::move(caller));
  return TRUE;
}

// The web view never leaves the app's origin; outside targets of a person's click go to the opener instead.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* self = static_cast<Window::impl*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_app_url(url) || url == "about:blank"))
    return FALSE;
  webkit_policy_decision_ignore(decision);
  if (!is_app_url(url) && webkit_navigation_action_is_user_gesture(action) && self->hooks.on_refused_navigation)
    self->hooks.on_refused_navigation(url);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Window::impl*>(data);
  if (event == WEBKIT_LOAD_COMMITTED && self->hooks.on_load_started) self->hooks.on_load_started();
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Window::impl*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Quelt");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<Window::impl*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !self->hooks.on_page_crashed) return;
  self->hooks.on_page_crashed(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "over its memory limit" : "crashed");
}

// What the window entry says that GTK can do: size limits, switches, the icon. Maximising and fullscreen
// follow once the window is shown.
void apply_window_options(GtkWindow* window, const Window::Options& opt) {
  gtk_window_set_title(window, opt.title.c_str());
  gtk_window_set_default_size(window, opt.width, opt.height);
  GdkGeometry hints{};
  int mask = 0;
  if (opt.min_width > 0 || opt.min_height > 0) {
    hints.min_width = opt.min_width;
    hints.min_height = opt.min_height;
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (opt.max_width > 0 || opt.max_height > 0) {
    hints.max_width = opt.max_width > 0 ? opt.max_width : G_MAXINT;
    hints.max_height = opt.max_height > 0 ? opt.max_height : G_MAXINT;
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  gtk_window_set_resizable(window, opt.resizable);
  gtk_window_set_decorated(window, opt.decorated);
  gtk_window_set_deletable(window, opt.closable);
  gtk_window_set_keep_above(window, opt.keep_above);
  gtk_window_set_keep_below(window, opt.keep_below);
  gtk_window_set_skip_taskbar_hint(window, opt.skip_taskbar);
  if (opt.icon) {
    const RgbaImage& icon = *opt.icon;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    g_bytes_unref(bytes);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* self = static_cast<Window::impl*>(data);
  if (self->window) gtk_widget_destroy(self->window);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<Window::impl*>(data);
  if (!self->hooks.on_close_request) return FALSE;
  self->hooks.on_close_request();
  return TRUE;
}

// A pagehide of the host's own: the window's teardown would end the page too late for its calls to arrive.
constexpr const char* kEndPageScript = R"js(
const held = [];
const event = new PageTransitionEvent("pagehide", { persisted: false });
Object.defineProperty(event, "waitUntil", { value: (done) => { held.push(Promise.resolve(done).catch(() => {})); } });
window.dispatchEvent(event);
await Promise.all(held);
)js";

// The completion of a script run for the host: its value and error are let go at once, then `done` (a
// heap-held std::function) runs, also when the script threw or the page went away meanwhile.
template <JSCValue* (*finish)(WebKitWebView*, GAsyncResult*, GError**)>
void after_script(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(data));
  GError* error = nullptr;
  if (JSCValue* value = finish(WEBKIT_WEB_VIEW(view), result, &error)) g_object_unref(value);
  if (error) g_error_free(error);
  (*done)();
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<Window::impl*>(data);
  self->window = nullptr;
  if (self->hooks.on_closed) self->hooks.on_closed();
}

}  // namespace

Window::Window(Options options, Hooks hooks) : impl_(std::make_unique<impl>()) {
  impl* self = impl_.get();
  self->opt = std::move(options);
  self->hooks = std::move(hooks);

  // Without a data folder the web view keeps its data in memory for this run.
  WebKitWebsiteDataManager* data =
      self->opt.data_dir.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", self->opt.data_dir.c_str(),
                                            "base-cache-directory", self->opt.cache_dir.c_str(), nullptr);
  // The web process checks its footprint every 30 s: past a third of the limit it drops its caches, past half it
  // also collects its script heap at once. It is never ended for its size.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMiB);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
  self->context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                  "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  // One page that serves its own files: no back/forward cache, a small memory cache.
  webkit_web_context_set_cache_model(self->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(self->context, scheme.c_str(), serve_asset, self, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(self->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (self->opt.automation) {
    webkit_web_context_set_automation_allowed(self->context, TRUE);
    g_signal_connect(self->context, "automation-started", G_CALLBACK(on_automation_started), self);
  }

  self->content = webkit_user_content_manager_new();
  for (const auto& source : self->opt.page_scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(self->content, script);
    webkit_user_script_unref(script);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(self->content, "quelt", nullptr);
  g_signal_connect(self->content, "script-message-with-reply-received::quelt", G_CALLBACK(on_script_message),
                   self);

  self->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->context,
                                            "user-content-manager", self->content, "is-controlled-by-automation",
                                            self->opt.automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(self->view);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, self->opt.automation);
  // Without a GPU, composited drawing runs GL on the CPU and costs more than it saves; with one, WebKit's own
  // default (composited) stays.
  if (choose_drawing_mode(read_drawing_host(self->opt.automation)) == DrawingMode::uncomposited)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(self->view, "decide-policy", G_CALLBACK(on_decide_policy), self);
  g_signal_connect(self->view, "load-changed", G_CALLBACK(on_load_changed), self);
  g_signal_connect(self->view, "close", G_CALLBACK(on_view_close), self);
  g_signal_connect(self->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), self);

  self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  apply_window_options(GTK_WINDOW(self->window), self->opt);
  gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(self->view));
  g_signal_connect(self->window, "destroy", G_CALLBACK(on_window_destroy), self);
  g_signal_connect(self->window, "delete-event", G_CALLBACK(on_delete_event), self);
  gtk_widget_show_all(self->window);
  if (self->opt.maximized) gtk_window_maximize(GTK_WINDOW(self->window));
  if (self->opt.fullscreen) gtk_window_fullscreen(GTK_WINDOW(self->window));
  webkit_web_view_load_uri(self->view, self->opt.start_url.c_str());
}

Window::~Window() {
  if (impl_->window) {
    g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
    gtk_widget_destroy(impl_->window);
  }
  if (impl_->content) g_object_unref(impl_->content);
  if (impl_->context) g_object_unref(impl_->context);
}

void Window::evaluate_script(const std::string& script, std::function<void()> done) {
  if (!impl_->window) {
    if (done) done();
    return;
  }
  if (!done) {
    webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return;
  }
  // The completion comes for a script that threw and for a page that was replaced or whose process ended (then
  // with an error), so `done` is never left behind.
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, after_script<webkit_web_view_evaluate_javascript_finish>,
                                      new std::function<void()>(std::move(done)));
}

void Window::end_page(std::function<void()> done) {
  if (!impl_->window) return done();
  webkit_web_view_call_async_javascript_function(
      impl_->view, kEndPageScript, -1, nullptr, nullptr, nullptr, nullptr,
      after_script<webkit_web_view_call_async_javascript_function_finish>, new std::function<void()>(std::move(done)));
}

void Window::close() {
  if (impl_->window) gtk_widget_destroy(impl_->window);
}

void Window::reload() {
  if (!impl_->window) return;
  webkit_web_view_load_uri(impl_->view, impl_->opt.start_url.c_str());
}

void Window::show_html(const std::string& html) {
  if (!impl_->window) return;
  webkit_web_view_load_html(impl_->view, html.c_str(), "about:blank");
}

}  // namespace quelt::platform
