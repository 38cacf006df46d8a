/*
 * Puts the host on a GTK desktop: one window showing the built-in page, a tray indicator,
 * notifications and a single-instance check. The page arrives through a custom URI scheme answered
 * from the asset table, and its script calls host commands by posting messages that the dispatcher
 * answers through a promise. GTK and WebKit objects belong to the thread that constructs the
 * shell, so calls from other threads are queued on the main loop. The single-instance check has to
 * come before the tray, the window or the loop, because the first registration of the application
 * fixes whether it is unique. An exit request stores its code first and then stops the loop, which
 * returns that code.
 */
#include "gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/entry.hpp"
#include "navigation.hpp"
#include "opener.hpp"
#include "toolkit.hpp"
#include "wire/parse.hpp"

namespace host::gtk {

namespace fs = std::filesystem;

namespace {

// Without QV_HOST_TRACE at compile time the environment is not consulted, so no run-time setting
// turns tracing on. With it, only the exact value "1" does.
bool trace_enabled() {
#ifdef QV_HOST_TRACE
  const char* t = std::getenv("QUORVANE_HOST_TRACE");
  return t != nullptr && std::strcmp(t, "1") == 0;
#else
  return false;
#endif
}

void trace(const std::string& line) {
  if (trace_enabled()) shell_line("test: " + line);
}

// Test builds: the page reports its status note and where the sidebar's
// server buttons are, so a test can press them with the X pointer and read
// what the page then says.
constexpr const char* trace_script = R"js((() => {
  const post = (line) => window.webkit.messageHandlers.quorvaneTrace.postMessage(line).catch(() => {});
  let note = "";
  const seen = new Set();
  const look = () => {
    const text = document.querySelector(".qv-note[role=status]")?.textContent ?? "";
    if (text !== note && text !== "") post("note " + text);
    note = text;
    for (const b of document.querySelectorAll(".qv-controls button")) {
      const r = b.getBoundingClientRect();
      const line = "button " + b.textContent + (b.disabled ? " (disabled)" : "") + " at " +
        Math.round(r.left + r.width / 2) + "," + Math.round(r.top + r.height / 2);
      if (!seen.has(line)) post(line);
      seen.add(line);
    }
  };
  new MutationObserver(look).observe(document.documentElement, { subtree: true, childList: true, characterData: true, attributes: true });
  look();
})();)js";

// The catch-all keeps C++ exceptions from unwinding through GLib's C frames. G_SOURCE_REMOVE makes
// the task run once; a true result would have GLib call it again.
gboolean run_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  try {
    (*task)();
  } catch (...) {
    // A task's fault stays with the task.
  }
  return G_SOURCE_REMOVE;
}

// GLib calls this once it has finished with the task, so the heap copy made in invoke_on_main is
// freed here and not in run_task.
void drop_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// A caller that already owns the main context runs the task before this returns. While the main
// loop is running, a call from another thread is queued and this returns at once.
void invoke_on_main(std::function<void()> task) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)),
                             drop_task);
}

// The caller owns the returned pixbuf and must unref it. A row is 16 * 4 = 64 bytes, so the 16
// rows need exactly the 1024 bytes of a WindowIcon. The pixbuf holds its own reference on the
// copied bytes, which is why ours can be dropped.
GdkPixbuf* icon_pixbuf(const WindowIcon& icon) {
  GBytes* bytes = g_bytes_new(icon.data(), icon.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon_side, icon_side, icon_side * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

// Signal handlers and queued tasks carry a raw pointer to this object, so it must outlive the
// window, the application's signals and the loop. Apart from the exit code, the fields have no
// lock and rely on main-thread use.
struct GtkShell::Impl {
  // Held by reference: the context given to the constructor must live as long as the shell.
  const ShellContext& context;
  GtkApplication* application = nullptr;
  GMainLoop* loop = nullptr;
  // Taken when the shell is constructed, so whichever thread constructs it counts as the main
  // thread from then on.
  std::thread::id main_thread = std::this_thread::get_id();
  // Guards exit_code, which request_exit may set from another thread while run_event_loop reads
  // it.
  std::mutex mu;
  std::optional<int> exit_code;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  AppIndicator* indicator = nullptr;
  std::function<void(const std::string&)> on_tray;
  std::function<void(std::vector<std::string>, fs::path)> on_second;
  // Null until create_main_window. The handlers that dereference app and dispatcher are connected
  // only after both are set.
  App* app = nullptr;
  Dispatcher* dispatcher = nullptr;
  Opener opener = Opener::desktop();
  bool notify_ready = false;

  explicit Impl(const ShellContext& c) : context(c) {}

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  // GTK is used from the main thread only; other threads hand their call over.
  Done on_main_thread(std::function<Done()> call) {
    // On the main thread the caller gets the call's real result. Elsewhere the call is queued, its
    // result is discarded and the caller gets success at once, so an error such as a missing
    // window is seen only by main-thread callers.
    if (on_main()) return call();
    invoke_on_main([call = std::move(call)] { (void)call(); });
    return {};
  }

  // Registering emits the application's startup, which initialises GTK, so this must come before
  // any widget is made. If enable_single_instance has already registered, nothing changes here;
  // otherwise the application becomes non-unique, and a later single-instance check could no
  // longer find another host.
  void ensure_registered() {
    if (g_application_get_is_registered(G_APPLICATION(application))) return;
    // GApplication accepts new flags only before registration, so these two calls cannot be
    // swapped.
    g_application_set_flags(G_APPLICATION(application),
                            static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE));
    g_application_register(G_APPLICATION(application), nullptr, nullptr);
  }

  // Null for any label but "main", and also before the window is created and after on_destroy has
  // cleared it.
  GtkWidget* find(std::string_view label) const {
    return window != nullptr && label == "main" ? window : nullptr;
  }

  Done with_window(std::string_view label, void (*action)(GtkWidget*)) {
    // The label is copied because the caller's view may be gone when a queued call runs. The
    // lookup also waits until then, so a window destroyed in the meantime gives an error instead
    // of a stale pointer.
    return on_main_thread([this, label = std::string(label), action]() -> Done {
      GtkWidget* w = find(label);
      if (w == nullptr) return std::unexpected("no window '" + label + "'");
      action(w);
      return {};
    });
  }

  // Returns the folder and the file name without its extension: process 4242 writes tray-4242.png.
  // The process id keeps hosts running side by side from overwriting each other's icon.
  void write_tray_icon(std::string& dir, std::string& name) {
    dir = (fs::path(g_get_user_runtime_dir()) / context.config.identifier).string();
    g_mkdir_with_parents(dir.c_str(), 0700);
    name = "tray-" + std::to_string(::getpid());
    GdkPixbuf* pixbuf = icon_pixbuf(context.default_window_icon);
    gdk_pixbuf_save(pixbuf, (fs::path(dir) / (name + ".png")).c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
  }

  // Bridge: one message {"cmd","args"} in, one promise settled on the main loop.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<Impl*>(data);
    gchar* text = jsc_value_to_json(value, 0);
    // A value with no JSON form gives a null text, which is parsed as "null", fails the object
    // test below and gets the same error reply as any other malformed message.
    auto message = wire::parse_json(text != nullptr ? std::string_view(text) : std::string_view("null"));
    g_free(text);
    if (!message || !message->is_object() || !message->contains("cmd") || !(*message)["cmd"].is_string()) {
      webkit_script_message_reply_return_error_message(reply, "message must be {\"cmd\",\"args\"}");
      return TRUE;
    }
    const std::string name = (*message)["cmd"].get<std::string>();
    // A message without "args" runs its command with an empty object.
    nlohmann::json args = message->contains("args") ? (*message)["args"] : nlohmann::json::object();
    JSCContext* js = jsc_value_get_context(value);
    // The reply may be settled long after this handler has returned, so the script context and the
    // reply each need a reference of their own until then.
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    // Must run exactly once per message: it releases the two references taken above, and its
    // copies share the same raw pointers without adding any. A success carries JSON text that
    // becomes the promise's value; a failure rejects the promise with the error text.
    const auto settle = [js, reply, name](const Reply& r) {
      if (r) {
        trace("bridge " + name + " -> ok");
        JSCValue* v = jsc_value_new_from_json(js, r->c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      } else {
        trace("bridge " + name + " -> error " + r.error());
        webkit_script_message_reply_return_error_message(reply, r.error().c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    // Whichever thread delivers the answer, settling goes through the main loop, because the
    // script objects may be touched only there.
    const bool taken = self->dispatcher->invoke(name, std::move(args), [settle](Reply r) {
      invoke_on_main([settle, r = std::move(r)] { settle(r); });
    });
    // Already on the main thread, so this settles directly. It relies on a refused invoke not
    // calling its callback as well; otherwise the references would be released twice.
    if (!taken) settle(std::unexpected(not_found_text(name)));
    return TRUE;
  }

  static gboolean on_trace(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    if (jsc_value_is_string(value)) {
      gchar* text = jsc_value_to_string(value);
      trace(text);
      g_free(text);
    }
    // The page's postMessage returns a promise, so even a message that is not a string, and is
    // therefore not logged, gets an answer.
    JSCValue* none = jsc_value_new_undefined(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
    return TRUE;
  }

  // Answers one request for the page's origin from the asset table. A URI that origin_request
  // turns down and a table that yields no response end in the same not-found error.
  static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const auto target = origin_request(uri);
    std::optional<AssetResponse> r;
    if (target) r = asset_response(*self->context.assets, *target, page_origin);
    if (!r) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const auto size = static_cast<gint64>(r->body.size());
    // The body is copied because the stream is read after this function, and r with it, has gone.
    GBytes* bytes = g_bytes_new(r->body.data(), r->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r->status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : r->headers) {
      if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    // The response takes over the headers, so they are not freed here. The request keeps its own
    // reference on the response, so ours is released below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // Judges navigations and new windows before they start. Returning FALSE for a response leaves it
  // to WebKit's default; TRUE says the decision has been made here.
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const auto kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? NavigationKind::new_window
                                                                             : NavigationKind::frame;
    // A missing URI is judged as an empty string, so it passes through the same rule as the
    // others.
    if (navigation_allowed(uri != nullptr ? uri : "", kind)) {
      webkit_policy_decision_use(decision);
    } else {
      trace(std::string("navigation refused: ") + (uri != nullptr ? uri : ""));
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static void on_snapshot(GObject* view, GAsyncResult* result, gpointer) {
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    const char* path = std::getenv("QUORVANE_HOST_SNAPSHOT");
    if (surface == nullptr || path == nullptr) return;
    const bool written = cairo_surface_write_to_png(surface, path) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    trace(std::string(written ? "snapshot " : "snapshot failed ") + path);
  }

  // Test builds: once the page is in, one unknown command and a snapshot.
  static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    // The signal fires at several stages of a load; only the last one matters here, and only when
    // tracing is on.
    if (event != WEBKIT_LOAD_FINISHED || !trace_enabled()) return;
    trace("page loaded");
    webkit_web_view_evaluate_javascript(
        view, "window.webkit.messageHandlers.quorvane.postMessage({cmd:'no_such',args:{}}).catch(()=>{});", -1,
        nullptr, nullptr, nullptr, nullptr, nullptr);
    g_timeout_add(
        2000,
        [](gpointer v) -> gboolean {
          webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(v), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                       nullptr, on_snapshot, nullptr);
          return G_SOURCE_REMOVE;
        },
        view);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // TRUE stops GTK's default action, which would destroy the window, so the application can keep
    // it alive when the user closes it. FALSE lets the destruction go ahead and leads to
    // on_destroy.
    return on_window_event(*self->app, "main", WindowEvent::close_requested) ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Cleared before the application is told, so a handler that asks has_window during the event
    // already gets false.
    self->window = nullptr;
    self->view = nullptr;
    (void)on_window_event(*self->app, "main", WindowEvent::destroyed);
  }

  static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Only command lines forwarded by another process count as a second start. The 0 returned
    // becomes that process's exit status.
    if (!g_application_command_line_get_is_remote(line) || !self->on_second) return 0;
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    // The strings are copied first because g_strfreev frees the originals.
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(line);
    self->on_second(std::move(args), cwd != nullptr ? fs::path(cwd) : fs::path());
    return 0;
  }
};

GtkShell::GtkShell(const ShellContext& context) : impl_(std::make_unique<Impl>(context)) {
  // Created without the non-unique flag and not yet registered, which leaves the choice between
  // enable_single_instance and ensure_registered open.
  impl_->application = gtk_application_new(context.config.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(impl_->application, "command-line", G_CALLBACK(Impl::on_command_line), impl_.get());
}

GtkShell::~GtkShell() {
  if (impl_->loop != nullptr) g_main_loop_unref(impl_->loop);
  g_object_unref(impl_->application);
}

int GtkShell::run_event_loop() {
  impl_->ensure_registered();
  g_application_hold(G_APPLICATION(impl_->application));
  {
    std::lock_guard lock(impl_->mu);
    impl_->loop = g_main_loop_new(nullptr, FALSE);
    // An exit requested before the loop existed had nothing to quit. Its stored code is found
    // here, and the loop is never entered.
    if (impl_->exit_code) return *impl_->exit_code;
  }
  g_main_loop_run(impl_->loop);
  // Emits "destroy", which reaches the App through on_destroy, so the App must still be alive when
  // the loop ends. A window that is already gone has left a null pointer and is skipped.
  if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
  std::lock_guard lock(impl_->mu);
  return impl_->exit_code.value_or(0);
}

// When called on the thread that is running the main loop, the task runs before post returns, not
// on a later turn.
void GtkShell::post(std::function<void()> task) { invoke_on_main(std::move(task)); }

void GtkShell::request_exit(int code) {
  {
    std::lock_guard lock(impl_->mu);
    // The first request wins: after request_exit(3), a later request_exit(0) still ends the loop,
    // but run_event_loop returns 3.
    if (!impl_->exit_code) impl_->exit_code = code;
  }
  invoke_on_main([impl = impl_.get()] {
    if (impl->loop != nullptr) g_main_loop_quit(impl->loop);
  });
}

bool GtkShell::has_window(std::string_view label) {
  // Asked on the main thread (the handlers); the window lives as long as the loop.
  return impl_->find(label) != nullptr;
}

Done GtkShell::show_window(std::string_view label) {
  return impl_->with_window(label, [](GtkWidget* w) { gtk_widget_show(w); });
}

Done GtkShell::hide_window(std::string_view label) {
  return impl_->with_window(label, [](GtkWidget* w) { gtk_widget_hide(w); });
}

Done GtkShell::unminimize_window(std::string_view label) {
  return impl_->with_window(label, [](GtkWidget* w) { gtk_window_deiconify(GTK_WINDOW(w)); });
}

Done GtkShell::focus_window(std::string_view label) {
  return impl_->with_window(label, [](GtkWidget* w) { gtk_window_present_with_time(GTK_WINDOW(w), GDK_CURRENT_TIME); });
}

// Can be called again to change the menu: the callback, title and entries are replaced, while the
// indicator and its icon file are made only the first time.
Done GtkShell::set_tray(const TrayMenu& menu, std::function<void(const std::string&)> on_item) {
  return impl_->on_main_thread([impl = impl_.get(), menu, on_item = std::move(on_item)]() mutable -> Done {
    impl->ensure_registered();
    impl->on_tray = std::move(on_item);
    if (impl->indicator == nullptr) {
      std::string dir;
      std::string name;
      impl->write_tray_icon(dir, name);
      // A file path as the icon: no theme path, which the fallback icon misreads.
      impl->indicator = app_indicator_new(impl->context.config.identifier.c_str(),
                                          (fs::path(dir) / (name + ".png")).c_str(),
                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    }
    app_indicator_set_title(impl->indicator, menu.tooltip.c_str());
    GtkWidget* items = gtk_menu_new();
    for (const auto& item : menu.items) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
      // The entry owns a copy of its id, freed along with it, because the menu description
      // captured by this call does not outlive it.
      g_object_set_data_full(G_OBJECT(entry), "qv-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* e, gpointer data) {
                         auto* self = static_cast<Impl*>(data);
                         const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(e), "qv-id"));
                         // The callback is read at click time, so the one from the latest set_tray
                         // call is used.
                         if (self->on_tray && id != nullptr) self->on_tray(id);
                       }),
                       impl);
      gtk_menu_shell_append(GTK_MENU_SHELL(items), entry);
    }
    gtk_widget_show_all(items);
    app_indicator_set_menu(impl->indicator, GTK_MENU(items));
    app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  });
}

Done GtkShell::notify(std::string_view title, std::string_view body) {
  trace("notify: " + std::string(title) + " / " + std::string(body));
  return impl_->on_main_thread([impl = impl_.get(), title = std::string(title), body = std::string(body)]() -> Done {
    // Initialisation is tried again on each notification until it succeeds. Until then the
    // notification is dropped and the caller still gets success.
    if (!impl->notify_ready) impl->notify_ready = notify_init(impl->context.config.product_name.c_str()) != FALSE;
    if (!impl->notify_ready) return {};
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    // No notification service is not the host's failure.
    (void)notify_notification_show(n, nullptr);
    g_object_unref(n);
    return {};
  });
}

std::expected<bool, std::string> GtkShell::autostart_enabled() { return host_autostart_enabled(); }
Done GtkShell::set_autostart(bool enabled) { return set_host_autostart(enabled); }

// Runs on the calling thread instead of being queued, so the opener's error reaches the caller
// from any thread. The same holds for reveal_path.
Done GtkShell::open_path(const fs::path& path) {
  trace("open " + path.string());
  return impl_->opener.open(path);
}

Done GtkShell::reveal_path(const fs::path& path) {
  trace("reveal " + path.string());
  return impl_->opener.reveal(path);
}

// True means this process is the host and should carry on; false means another host is running and
// has been handed the arguments, so this start has nothing more to do. The unnamed first parameter
// is ignored, since uniqueness goes by the identifier given to the constructor.
std::expected<bool, std::string> GtkShell::enable_single_instance(
    std::string_view, const std::vector<std::string>& args,
    std::function<void(std::vector<std::string>, fs::path)> on_second) {
  auto* application = G_APPLICATION(impl_->application);
  // Stored before registering, so that a second start arriving right afterwards finds its handler.
  impl_->on_second = std::move(on_second);
  GError* error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "could not register";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(text);
  }
  if (!g_application_get_is_remote(application)) return true;
  // Hands this start's arguments to the running host, which handles them.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // C argument lists end with a null that the count leaves out: two arguments make three pointers
  // and a count of 2. The pointers borrow from args, which outlives the call.
  argv.push_back(nullptr);
  (void)g_application_run(application, static_cast<int>(args.size()), argv.data());
  return false;
}

void GtkShell::create_main_window(App& app, Dispatcher& dispatcher) {
  auto* impl = impl_.get();
  impl->ensure_registered();
  impl->app = &app;
  impl->dispatcher = &dispatcher;
  const WindowConfig* config = impl->context.window("main");
  // Without a "main" entry in the configuration no window is made, and the window calls then
  // report that there is none.
  if (config == nullptr) return;

  apply_dark_theme();
  WebKitWebContext* web = webkit_web_context_get_default();
  // Registered before the view loads anything, because the page's own address uses this scheme.
  webkit_web_context_register_uri_scheme(web, std::string(page_scheme).c_str(), Impl::on_scheme, impl, nullptr);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(web),
                                                              std::string(page_scheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The signal is connected before the handler name is registered, so no message can arrive
  // unheard. The name after "::" must match the registered one, which is also the name the page's
  // script uses.
  g_signal_connect(content, "script-message-with-reply-received::quorvane", G_CALLBACK(Impl::on_message), impl);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorvane", nullptr);
  if (trace_enabled()) {
    g_signal_connect(content, "script-message-with-reply-received::quorvaneTrace", G_CALLBACK(Impl::on_trace), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorvaneTrace", nullptr);
    // Injected at document end, when the root element that the script observes exists, and only
    // into the top frame.
    WebKitUserScript* script = webkit_user_script_new(trace_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  // The web context and the content manager can be given to a view only at construction, hence
  // g_object_new with properties. The view keeps its own references, so the local ones are dropped
  // afterwards.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                            "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(Impl::on_policy), impl);
  g_signal_connect(view, "load-changed", G_CALLBACK(Impl::on_load), impl);
  // The page draws its own tooltips: the toolkit's kept showing over a dialog
  // that the click had just opened.
  g_signal_connect(view, "query-tooltip", G_CALLBACK(+[](GtkWidget* w, gint, gint, gboolean, GtkTooltip*, gpointer) {
                     // Returning FALSE alone would let the emission go on to the view's own
                     // handler, which could still show a tooltip.
                     g_signal_stop_emission_by_name(w, "query-tooltip");
                     return FALSE;
                   }),
                   nullptr);

  GtkWidget* window = gtk_application_window_new(impl->application);
  gtk_window_set_title(GTK_WINDOW(window), config->title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config->width, config->height);
  GdkGeometry hints{};
  hints.min_width = config->min_width;
  hints.min_height = config->min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), config->centred ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_window_set_resizable(GTK_WINDOW(window), config->resizable ? TRUE : FALSE);
  gtk_window_set_decorated(GTK_WINDOW(window), config->decorations ? TRUE : FALSE);
  GdkPixbuf* icon = icon_pixbuf(impl->context.default_window_icon);
  gtk_window_set_icon(GTK_WINDOW(window), icon);
  g_object_unref(icon);
  // The window now owns the view and destroys it along with itself, which is why on_destroy clears
  // both pointers.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(Impl::on_delete), impl);
  g_signal_connect(window, "destroy", G_CALLBACK(Impl::on_destroy), impl);
  impl->window = window;
  impl->view = view;

  // Loaded last, so the first navigation already passes through on_policy and on_scheme. The page
  // loads even when the window starts hidden.
  webkit_web_view_load_uri(view, (std::string(page_origin) + "/" + config->page).c_str());
  if (config->visible) gtk_widget_show_all(window);
  if (config->focus) gtk_window_present(GTK_WINDOW(window));
}

}  // namespace host::gtk
