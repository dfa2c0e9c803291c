// The GTK 4 / WebKitGTK 6.0 backend of the shell.
//
// Every GTK and WebKit call happens on the thread that runs `run` (the main thread). Other
// threads reach it only through `run_on_main_thread`, which queues an idle source on the
// default main context.
#include "shell/window_backend.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit/webkit.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/memory.h"
#include "base/paths.h"
#include "shell/assets.h"
#include "shell/languages.h"
#include "shell/window/page_bridge.h"

// The 32 x 32 application icon, compiled in from the build's icon folder.
extern "C" void morvik_window_icon_register_resource(void);

namespace shell {
namespace {

constexpr const char* kTarget = "shell::window";
using window::kOrigin;

// A GObject reference that is released with its owner.
template <class T>
struct GRef {
  T* ptr = nullptr;
  GRef() = default;
  explicit GRef(T* p) : ptr(p) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() {
    if (ptr) g_object_unref(ptr);
  }
  T* get() const { return ptr; }
};

std::string css_colour(const GdkRGBA& c) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "rgba(%d, %d, %d, %.3f)", static_cast<int>(c.red * 255 + 0.5),
                static_cast<int>(c.green * 255 + 0.5), static_cast<int>(c.blue * 255 + 0.5), c.alpha);
  return buf;
}

double clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

// The settings portal's colour scheme: 1 asks for dark, 0 and 2 do not. Empty when no portal
// answers within half a second.
std::optional<bool> portal_prefers_dark() {
  // Without a session bus, GLib would try to launch one.
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) return std::nullopt;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
      "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 500, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  // Older portals wrap the value in one more variant.
  for (int i = 0; i < 3 && value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT); ++i) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  std::optional<bool> dark;
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) dark = g_variant_get_uint32(value) == 1;
  if (value) g_variant_unref(value);
  return dark;
}

// Whether a session bus can be reached without GLib launching one of its own.
bool session_bus_known() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  std::string socket = std::string(runtime) + "/bus";
  return g_file_test(socket.c_str(), G_FILE_TEST_EXISTS);
}

bool ends_with_nocase(const std::string& text, std::string_view end) {
  return text.size() >= end.size() && g_ascii_strcasecmp(text.c_str() + text.size() - end.size(), end.data()) == 0;
}

// A GTK theme of the dark kind: "Name-dark" from the desktop, or GTK_THEME=Name:dark.
bool dark_theme_name(GtkSettings* settings) {
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-theme-name", &theme, nullptr);
  std::string name = theme ? theme : "";
  g_free(theme);
  const char* env = g_getenv("GTK_THEME");
  return ends_with_nocase(name, "-dark") || ends_with_nocase(env ? env : "", ":dark");
}

// The desktop's preference without a settings portal: a dark GTK theme, or a dark variant asked
// for before this process started (GTK's own settings file). Read before this process sets the
// variant itself.
bool gtk_settings_prefer_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean prefer_dark = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
  return prefer_dark || dark_theme_name(settings);
}

// One native window with its web view. Only touched on the main thread; `closed` turns every
// method into a no-op once GTK has destroyed the widgets.
class WebWindow final : public Window {
 public:
  WebWindow(std::string label, GtkWindow* window, GtkHeaderBar* header, WebKitWebView* view, bool desktop_dark)
      : label_(std::move(label)),
        window_(window),
        header_(header),
        view_(view),
        css_(gtk_css_provider_new()),
        desktop_dark_(desktop_dark) {
    gtk_widget_set_name(GTK_WIDGET(window_), ("morvik-window-" + label_).c_str());
    gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css_.get()),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  ~WebWindow() override {
    if (GdkDisplay* display = gdk_display_get_default()) {
      gtk_style_context_remove_provider_for_display(display, GTK_STYLE_PROVIDER(css_.get()));
    }
  }

  std::string label() const override { return label_; }

  void set_background_color(double r, double g, double b, double a) override {
    if (closed_) return;
    background_ = GdkRGBA{static_cast<float>(clamp01(r)), static_cast<float>(clamp01(g)),
                          static_cast<float>(clamp01(b)), static_cast<float>(clamp01(a))};
    webkit_web_view_set_background_color(view_, &*background_);
    restyle();
  }

  // The title bar is coloured here rather than by GTK's dark variant: the variant is one per
  // application and the web view's colour-scheme query follows it, so it stays the desktop's
  // and the page's "auto" keeps seeing the desktop whatever theme the page chose.
  void set_titlebar_dark(bool dark) override {
    if (closed_) return;
    titlebar_dark_ = dark;
    restyle();
  }

  bool system_prefers_dark() const override { return desktop_dark_; }

  void set_titlebar_transparent(bool transparent) override {
    if (closed_) return;
    transparent_titlebar_ = transparent;
    restyle();
  }

  void set_title_visible(bool visible) override {
    if (closed_) return;
    // An empty title widget hides the title; none brings back the window's own title.
    gtk_header_bar_set_title_widget(header_, visible ? nullptr : gtk_label_new(""));
  }

  // The press that started the drag is the pointer's current one: GTK 4 moves the window
  // from where the pointer now is on its surface.
  void start_dragging() override {
    if (closed_) return;
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_)));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!surface || !pointer || !GDK_IS_TOPLEVEL(surface)) return;
    double x = 0, y = 0;
    gdk_surface_get_device_position(surface, pointer, &x, &y, nullptr);
    gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), pointer, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
  }

  void toggle_maximize() override {
    if (closed_) return;
    if (gtk_window_is_maximized(window_))
      gtk_window_unmaximize(window_);
    else
      gtk_window_maximize(window_);
  }

  WebKitWebView* view() const { return closed_ ? nullptr : view_; }
  GtkWindow* native() const { return closed_ ? nullptr : window_; }
  void mark_closed() { closed_ = true; }

 private:
  // The title bar shows the window's background colour: the header bar draws none of its own.
  void restyle() {
    std::string id = "#morvik-window-" + label_;
    std::string css;
    if (background_) css += id + " { background-color: " + css_colour(*background_) + "; }\n";
    if (transparent_titlebar_) {
      std::string bg = background_ ? css_colour(*background_) : std::string("transparent");
      css += id + " headerbar { background: " + bg + "; box-shadow: none; border-bottom: none; }\n";
    }
    // The buttons' symbols take the text colour; an unfocused window shows them fainter, as the
    // desktop's theme does.
    if (transparent_titlebar_ && titlebar_dark_) {
      const char* fg = *titlebar_dark_ ? "rgba(255, 255, 255, 0.9)" : "rgba(0, 0, 0, 0.8)";
      const char* faint = *titlebar_dark_ ? "rgba(255, 255, 255, 0.5)" : "rgba(0, 0, 0, 0.45)";
      css += id + " headerbar, " + id + " headerbar button { color: " + fg + "; }\n";
      css += id + " headerbar:backdrop, " + id + " headerbar:backdrop button { color: " + faint + "; }\n";
    }
#if GTK_CHECK_VERSION(4, 12, 0)
    gtk_css_provider_load_from_string(css_.get(), css.c_str());
#else
    gtk_css_provider_load_from_data(css_.get(), css.c_str(), static_cast<gssize>(css.size()));
#endif
  }

  std::string label_;
  GtkWindow* window_;
  GtkHeaderBar* header_;
  WebKitWebView* view_;
  GRef<GtkCssProvider> css_;
  std::optional<GdkRGBA> background_;
  bool transparent_titlebar_ = false;
  std::optional<bool> titlebar_dark_;
  bool desktop_dark_ = false;
  bool closed_ = false;
};

class WindowBackend final : public Backend {
 public:
  ~WindowBackend() override {
    if (expiry_source_) g_source_remove(expiry_source_);
    if (portal_watch_ && bus_.get()) g_dbus_connection_signal_unsubscribe(bus_.get(), portal_watch_);
    if (loop_) g_main_loop_unref(loop_);
  }

  // One application per user session, named by the identifier: a second start asks the first
  // to bring its window forward and ends. The program name gives the windows their class, so
  // desktops match them to the desktop entry of that name. Without a session bus there is no
  // other instance to ask (and GLib must not launch a bus of its own), so the window stands alone.
  base::Result<bool> claim_instance(const Context& context) override {
    g_set_prgname(context.identifier.c_str());
    if (!gtk_init_check()) return base::fail("cannot open a display (neither DISPLAY nor WAYLAND_DISPLAY works)");
    if (!session_bus_known() || !g_application_id_is_valid(context.identifier.c_str())) return true;
    application_.ptr = gtk_application_new(context.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(application_.get()), nullptr, &error)) {
      base::log::warn(kTarget, std::string("running without the single-instance guard: ") +
                                   (error && error->message ? error->message : "the session bus refused"));
      g_clear_error(&error);
      g_clear_object(&application_.ptr);
      return true;
    }
    if (!g_application_get_is_remote(G_APPLICATION(application_.get()))) return true;
    // The desktop mode takes no arguments, so the running instance is only activated; GLib's own
    // run of a remote instance does that and leaves the bus in order.
    (void)g_application_run(G_APPLICATION(application_.get()), 0, nullptr);
    return false;
  }

  base::Status emit(std::string_view event, const Json& payload) override {
    std::string message = Bridge::event_message(event, payload);
    return run_on_main_thread([this, message] {
      for (auto& [label, window] : windows_) deliver(*window, message);
    });
  }

  base::Status run_on_main_thread(std::function<void()> job) override {
    if (ended_) return base::fail("the event loop has ended");
    post_to_main_loop(std::move(job));
    return {};
  }

  std::shared_ptr<Window> window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }

  void exit(int code) override {
    exit_code_ = code;
    (void)run_on_main_thread([this] { quit(); });
  }

  base::Result<int> run(App& app, Bridge& bridge, std::function<base::Status()> ready) override {
    if (!gtk_init_check()) return base::fail("cannot open a display (neither DISPLAY nor WAYLAND_DISPLAY works)");
    app_ = &app;
    if (application_.get()) {
      // A later start activates this instance: its window comes forward.
      g_signal_connect(
          application_.get(), "activate",
          G_CALLBACK(+[](GApplication*, gpointer self) { static_cast<WindowBackend*>(self)->present_main(); }), this);
    }
    bridge_ = &bridge;
    use_window_icon(app.identifier());
    // The page draws its editors' carets itself (blinking for a while after each input, then
    // still); the web view's own caret under them is invisible, yet each of its blinks makes
    // the whole window be composited again, twice a second for as long as a note has the focus.
    if (GtkSettings* settings = gtk_settings_get_default()) g_object_set(settings, "gtk-cursor-blink", FALSE, nullptr);
    loop_ = g_main_loop_new(nullptr, FALSE);
    std::optional<base::Error> failure;
    // The windows and the setup hook wait until the loop runs, as the application expects.
    (void)run_on_main_thread([&] {
      if (auto st = open_windows(); !st) {
        failure = st.error();
      } else if (auto hook = ready(); !hook) {
        failure = hook.error().context("setup hook failed");
      }
      if (failure) quit();
    });
    g_main_loop_run(loop_);
    ended_ = true;
    // Destroying a window calls `on_closed`, which edits the table: work on a copy.
    auto remaining = std::move(windows_);
    windows_.clear();
    for (auto& [label, window] : remaining) {
      if (auto* native = window->native()) gtk_window_destroy(native);
    }
    // The name on the session bus goes with the windows: a start from now on is a first one.
    g_clear_object(&application_.ptr);
    if (failure) return base::fail(*failure);
    return exit_code_.load();
  }

 private:
  // Windows take the icon named after the identifier: the installed one in the icon theme,
  // else the built-in 32 x 32 image.
  static void use_window_icon(const std::string& identifier) {
    morvik_window_icon_register_resource();
    if (GdkDisplay* display = gdk_display_get_default()) {
      gtk_icon_theme_add_resource_path(gtk_icon_theme_get_for_display(display), "/morvik/icons");
    }
    gtk_window_set_default_icon_name(identifier.c_str());
  }

  base::Status open_windows() {
    const Context& ctx = app_->context();
    if (ctx.windows.empty()) return base::fail("the packaged configuration has no window");
    setup_web_context();
    auto dir = app_->sql().data_dir() / "webview";
    // The web view's storage is as private as the notes: folders an earlier edition left open
    // to other users are mended, and new ones are made private before the web view fills them.
    if (auto st = base::paths::mend_private_tree(dir); !st)
      return base::fail(st.error().context("the web view's data"));
    for (const auto& folder : {dir, dir / "data", dir / "cache"}) {
      if (auto st = base::paths::ensure_private_dir(folder); !st) return base::fail(st.error());
    }
    session_.ptr = webkit_network_session_new((dir / "data").c_str(), (dir / "cache").c_str());
    // Asked before the first window shows, so that it opens in the right colours.
    portal_dark_ = portal_prefers_dark();
    bool desktop_dark = portal_dark_ ? *portal_dark_ : gtk_settings_prefer_dark();
    follow_desktop(desktop_dark);
    for (const auto& config : ctx.windows) open_window(config, desktop_dark);
    watch_desktop();
    return {};
  }

  // GTK's variant is the desktop's preference, never the page's theme: it draws the native
  // pop-ups, and the web view answers the page's colour-scheme query from it, so a page in
  // "auto" follows the desktop (a page with a theme of its own asks for its colours again).
  static void follow_desktop(bool dark) {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    gboolean now = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
    // An unchanged value is not set again: the page answers every change by asking for colours.
    if (static_cast<bool>(now) != dark)
      g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  }

  void watch_desktop() {
    if (g_getenv("DBUS_SESSION_BUS_ADDRESS")) bus_.ptr = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_.get()) {
      portal_watch_ = g_dbus_connection_signal_subscribe(
          bus_.get(), "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
          "/org/freedesktop/portal/desktop", "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
              gpointer self) {
            if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
            const gchar* key = nullptr;
            GVariant* value = nullptr;
            g_variant_get(params, "(&s&sv)", nullptr, &key, &value);
            if (g_strcmp0(key, "color-scheme") == 0 && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
              auto* backend = static_cast<WindowBackend*>(self);
              backend->portal_dark_ = g_variant_get_uint32(value) == 1;
              follow_desktop(*backend->portal_dark_);
            }
            g_variant_unref(value);
          },
          this, nullptr);
    }
    if (GtkSettings* settings = gtk_settings_get_default()) {
      // Where the portal answers, its colour scheme is the preference, not the theme's name.
      g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(+[](GtkSettings* s, GParamSpec*, gpointer self) {
                         if (!static_cast<WindowBackend*>(self)->portal_dark_) follow_desktop(dark_theme_name(s));
                       }),
                       this);
    }
  }

  void setup_web_context() {
    WebKitWebContext* web = webkit_web_context_get_default();
    window::register_page_scheme(
        web, [](WebKitURISchemeRequest* request, gpointer self) { static_cast<WindowBackend*>(self)->serve(request); },
        this);
    // WebKit guesses the page's language from the C library's locale, which is "C" (English)
    // when the user's locale is not generated here: the environment's own choice goes first.
    auto languages = preferred_languages_from_environment();
    if (!languages.empty()) {
      std::vector<const char*> list;
      for (const auto& tag : languages) list.push_back(tag.c_str());
      list.push_back(nullptr);
      webkit_web_context_set_preferred_languages(web, list.data());
    }
  }

  // The label of the window whose page made `request`, while that page is one of ours; empty
  // otherwise. Answers are served to their own window's page alone.
  std::string requesting_window(WebKitURISchemeRequest* request) const {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    for (const auto& [label, window] : windows_) {
      if (!view || window->view() != view) continue;
      const char* page = webkit_web_view_get_uri(view);
      if (page && std::string_view(page).starts_with(std::string(kOrigin) + "/")) return label;
    }
    return {};
  }

  void serve(WebKitURISchemeRequest* request) {
    // The allocator keeps freed memory for reuse; a long answer (all the notes) is rare.
    auto give_back = [pool = app_->blocking_pool()](std::size_t size) {
      if (size >= kLargeMessage) (void)boost::asio::post(pool, [] { base::memory::give_back_free(); });
    };
    if (window::serve_answer(answers_, requesting_window(request), request, give_back)) return;
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    const Context& ctx = app_->context();
    auto asset = ctx.find_asset ? ctx.find_asset(path) : std::nullopt;
    GRef<GInputStream> body;
    GRef<WebKitURISchemeResponse> response;
    if (asset) {
      // The bytes live as long as the process: the stream need not copy them.
      body.ptr =
          g_memory_input_stream_new_from_data(asset->data.data(), static_cast<gssize>(asset->data.size()), nullptr);
      response.ptr = webkit_uri_scheme_response_new(body.get(), static_cast<gint64>(asset->data.size()));
      webkit_uri_scheme_response_set_content_type(response.get(), std::string(asset->mime_type).c_str());
    } else {
      static constexpr std::string_view kNotFound = "Not Found";
      body.ptr = g_memory_input_stream_new_from_data(kNotFound.data(), kNotFound.size(), nullptr);
      response.ptr = webkit_uri_scheme_response_new(body.get(), kNotFound.size());
      webkit_uri_scheme_response_set_status(response.get(), 404, "Not Found");
      webkit_uri_scheme_response_set_content_type(response.get(), "text/plain");
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response_headers(asset, ctx.content_security_policy)) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  void open_window(const WindowConfig& config, bool desktop_dark) {
    const Context& ctx = app_->context();
    GRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
    window::install_page_bridge(content.get());

    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session_.get(), "user-content-manager", content.get(),
                     "default-content-security-policy",
                     ctx.content_security_policy.empty() ? nullptr : ctx.content_security_policy.c_str(), nullptr));
    GtkWidget* win = gtk_window_new();
    // The application's window: its id is the application's, on every desktop.
    if (application_.get()) gtk_window_set_application(GTK_WINDOW(win), application_.get());
    GtkWidget* header = gtk_header_bar_new();
    gtk_window_set_titlebar(GTK_WINDOW(win), header);
    gtk_window_set_title(GTK_WINDOW(win), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), config.width, config.height);
    gtk_window_set_child(GTK_WINDOW(win), GTK_WIDGET(view));

    auto entry = std::make_shared<WebWindow>(config.label, GTK_WINDOW(win), GTK_HEADER_BAR(header), view, desktop_dark);
    if (config.transparent_titlebar) entry->set_titlebar_transparent(true);
    windows_[config.label] = entry;
    auto* hooks = new WindowHooks{this, entry};
    g_signal_connect_data(
        content.get(), window::page_request_signal().c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WindowHooks* h) {
          h->backend->on_message(*h->window, value);
        }),
        new WindowHooks{this, entry}, [](gpointer data, GClosure*) { delete static_cast<WindowHooks*>(data); },
        GConnectFlags{});
    // What the page did not fetch before it went away is not kept for the next one.
    g_signal_connect_data(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, WindowHooks* h) {
          if (event == WEBKIT_LOAD_STARTED) h->backend->answers_.drop_owner(h->window->label());
        }),
        new WindowHooks{this, entry}, [](gpointer data, GClosure*) { delete static_cast<WindowHooks*>(data); },
        GConnectFlags{});
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) -> gboolean { return decide_policy(decision, type); }),
                     nullptr);
    g_signal_connect_data(
        win, "destroy", G_CALLBACK(+[](GtkWidget*, WindowHooks* h) { h->backend->on_closed(*h->window); }), hooks,
        [](gpointer data, GClosure*) { delete static_cast<WindowHooks*>(data); }, GConnectFlags{});

    std::string uri = std::string(kOrigin) + "/" + config.url;
    webkit_web_view_load_uri(view, uri.c_str());
    gtk_window_present(GTK_WINDOW(win));
  }

  struct WindowHooks {
    WindowBackend* backend;
    std::shared_ptr<WebWindow> window;
  };

  // Pages navigate only within the application's own scheme; links leave through the opener.
  static gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view target = uri ? uri : "";
    std::string prefix = std::string(kOrigin) + "/";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target.starts_with(prefix)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  void on_message(WebWindow& window, JSCValue* value) {
    std::weak_ptr<WebWindow> weak = std::static_pointer_cast<WebWindow>(this->window(window.label()));
    window::handle_page_request(*bridge_, window.view(), value, window.label(), [this, weak](std::string answer) {
      if (auto w = weak.lock()) deliver(*w, std::move(answer));
    });
  }

  // A message at least this long leaves free memory behind once the page has read it, which is
  // given back to the system.
  static constexpr std::size_t kLargeMessage = 1 << 20;

  // Short messages go as a script; long ones wait for the page to fetch them (see `serve`).
  void deliver(WebWindow& window, std::string message) {
    WebKitWebView* view = window.view();
    if (!view) return;
    std::string script = window::page_delivery_script(answers_, window.label(), std::move(message));
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    if (!answers_.empty()) expire_answers_later();
  }

  // Answers no page fetched go after their lifetime; the timer runs only while some wait.
  void expire_answers_later() {
    if (expiry_source_) return;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(answers_.lifetime()).count();
    expiry_source_ = g_timeout_add_seconds(
        static_cast<guint>(seconds),
        +[](gpointer self) -> gboolean {
          auto* backend = static_cast<WindowBackend*>(self);
          backend->answers_.expire(AnswerStore::Clock::now());
          if (!backend->answers_.empty()) return G_SOURCE_CONTINUE;
          backend->expiry_source_ = 0;
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void on_closed(WebWindow& window) {
    answers_.drop_owner(window.label());
    window.mark_closed();
    windows_.erase(window.label());
    if (windows_.empty()) quit();
  }

  void quit() {
    if (loop_) g_main_loop_quit(loop_);
  }

  void present_main() {
    auto it = windows_.find("main");
    if (it == windows_.end()) it = windows_.begin();
    if (it == windows_.end()) return;
    if (GtkWindow* native = it->second->native()) gtk_window_present(native);
  }

  App* app_ = nullptr;
  GRef<GtkApplication> application_;
  Bridge* bridge_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GRef<WebKitNetworkSession> session_;
  GRef<GDBusConnection> bus_;
  guint portal_watch_ = 0;
  // The settings portal's colour scheme, when it answers.
  std::optional<bool> portal_dark_;
  std::map<std::string, std::shared_ptr<WebWindow>> windows_;
  // Long answers waiting for their page to fetch them, and the timer that expires them.
  AnswerStore answers_{window::kAnswerLifetime};
  guint expiry_source_ = 0;
  std::atomic<bool> ended_{false};
  std::atomic<int> exit_code_{0};
};

}  // namespace

std::unique_ptr<Backend> make_window_backend() { return std::make_unique<WindowBackend>(); }

namespace {
// Jobs queued on the main loop that have not started (or were dropped unrun).
std::atomic<long> queued_jobs{0};

struct QueuedJob {
  std::function<void()> job;
  bool started = false;
};
}  // namespace

void post_to_main_loop(std::function<void()> job) {
  auto* queued = new QueuedJob{std::move(job)};
  queued_jobs.fetch_add(1);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* queued = static_cast<QueuedJob*>(data);
        // A running job no longer waits: what it answers at once keeps its place.
        queued->started = true;
        queued_jobs.fetch_sub(1);
        queued->job();
        return G_SOURCE_REMOVE;
      },
      queued,
      [](gpointer data) {
        auto* queued = static_cast<QueuedJob*>(data);
        if (!queued->started) queued_jobs.fetch_sub(1);
        delete queued;
      });
}

void run_on_main_loop_in_order(std::function<void()> job) {
  if (queued_jobs.load() == 0 && g_main_context_is_owner(g_main_context_default())) return job();
  post_to_main_loop(std::move(job));
}

}  // namespace shell
