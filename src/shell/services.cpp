/*
 * Builds the Service values that answer a page's operations; each handler picks its work by the
 * operation's name and rejects names it does not know. Most answer before they return, while the
 * updater posts its work to the app's blocking pool and answers from there. The updater and the
 * process service meet in RestartTarget, kept in the app's managed state: the updater's init
 * registers it, a finished install writes the new program's path into it, and a later restart
 * reads it. Links pass is_openable_url before a child process is started for them.
 */
#include "shell/services.h"

#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "shell/update/updater.h"

// POSIX leaves this declaration to the program. The opener hands it to posix_spawnp so that the
// child gets this process's environment.
extern char** environ;

namespace shell::services {
namespace {

constexpr const char* kTarget = "shell::services";

// The name is captured by value because the handler outlives this call.
Service unsupported(std::string name) {
  return Service{name, nullptr, [name](App&, const std::string& op, const Json&, const Reply& reply) {
                   reply.reject(name + "." + op + " is not supported");
                 }};
}

// The program a restart starts: set once an update has switched to a new release. Managed state
// of the app, shared by the updater and the process service.
struct RestartTarget {
  // Guards executable: an install writes it on a blocking-pool thread, while a restart reads it on
  // the thread that handles the page's call.
  std::mutex mutex;
  // Empty until an install succeeds; a restart then uses the running program's path.
  std::string executable;
};

// The error_code overload reports a failure without throwing; the caller sees it as an empty
// string.
std::string running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

// execv returns only on failure, so the log line is reached only while the old program is still
// running. On success the process keeps its pid and environment, and the new program gets its own
// path as its sole argument: the arguments of the first start are not passed on.
void exec_restart(const std::string& executable) {
  char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
  execv(executable.c_str(), argv);
  base::log::error(kTarget, std::string("restart failed: ") + std::strerror(errno));
}

std::string host_name() {
  // Zeroed, and gethostname is told of one byte less, so the last byte stays a terminator even
  // when a long name is cut.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// "en_US.UTF-8" -> "en-US", as a page expects a BCP 47 tag.
std::string locale_tag() {
  // The C library's own precedence for messages: LC_ALL overrides LC_MESSAGES, which overrides
  // LANG.
  const char* vars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  for (const char* v : vars) {
    const char* value = std::getenv(v);
    // Values that name no language let the next variable speak: LC_ALL=C with LANG=de_DE.UTF-8
    // gives "de-DE".
    if (!value || !*value || std::strcmp(value, "C") == 0 || std::strcmp(value, "POSIX") == 0) continue;
    std::string tag(value);
    // Cuts at the encoding or the modifier, whichever comes first. With neither, the search
    // answers npos and substr keeps the whole text.
    tag = tag.substr(0, tag.find_first_of(".@"));
    for (auto& c : tag) {
      if (c == '_') c = '-';
    }
    return tag;
  }
  return "en-US";
}

}  // namespace

namespace {

// A code point that may not stand in a link: a control character (C0, DEL, C1) or white space.
// A link is handed to another program that may split it or show it differently.
bool is_space_or_control(char32_t c) {
  // The first test takes in the ordinary space (0x20) with C0, and the second ends at the no-break
  // space (0xA0). The others are Unicode spaces, the line and paragraph separators (0x2028,
  // 0x2029) and the byte order mark (0xFEFF), which is invisible when shown.
  return c <= 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// False for text that is not UTF-8 or that holds white space or a control character.
bool is_clean_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the sequence length: 0xC3 shifted right by 5 is 6, so two
    // bytes. A stray continuation byte, or 0xF8 and above, fits no pattern and gives 0.
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    // Refuses a sequence cut off by the end of the text, which the loop below would otherwise read
    // past.
    if (len == 0 || len > text.size() - i) return false;
    // Keeps the lead byte's payload bits; each continuation byte then adds six. For 0xC3 0xA9 that
    // is 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      c = (c << 6) | (b & 0x3F);
    }
    // The smallest code point each length may carry, indexed by length. It refuses overlong forms:
    // 0xC0 0xA0 decodes to 0x20, below the 0x80 that two bytes need. The other bounds refuse
    // values beyond Unicode and the UTF-16 surrogates.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (is_space_or_control(c)) return false;
    i += len;
  }
  return true;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative values other than EOF, which bytes above
    // 0x7F become where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A mail link may prefill subject, body, cc and bcc; other fields (an attachment, a reply-to
// or sender address the mail program might honour) are refused.
bool mail_fields_allowed(std::string_view url) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return true;
  std::string_view query = url.substr(q + 1);
  // Takes one field per round. In "subject=Hi&attach=x" the name "subject" passes, then "attach"
  // ends the walk with false.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view field = query.substr(0, amp);
    // Empty fields, from a doubled or trailing "&", name nothing and are passed over.
    if (!field.empty()) {
      // A field without "=" is judged by its whole text. Names are compared undecoded, so a
      // percent-encoded spelling such as "%73ubject" matches none of the allowed ones and is
      // refused.
      const std::string_view name = field.substr(0, field.find('='));
      bool known = false;
      for (std::string_view allowed : {"subject", "body", "cc", "bcc"})
        known = known || equals_ignoring_case(name, allowed);
      if (!known) return false;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return true;
}

}  // namespace

bool is_openable_url(std::string_view url) {
  auto starts = [&](std::string_view p) {
    return url.size() >= p.size() && equals_ignoring_case(url.substr(0, p.size()), p);
  };
  if (!is_clean_text(url)) return false;
  if (starts("mailto:")) return url.size() > 7 && mail_fields_allowed(url);
  return (starts("https://") && url.size() > 8) || (starts("http://") && url.size() > 7);
}

Service opener() {
  return Service{"opener", nullptr, [](App&, const std::string& op, const Json& args, const Reply& reply) {
                   if (op != "open_url") return reply.reject("opener." + op + " is not supported");
                   if (!args.contains("url") || !args["url"].is_string()) return reply.reject("url must be a string");
                   std::string url = args["url"].get<std::string>();
                   if (!is_openable_url(url)) return reply.reject("only http, https and mailto links can be opened");
                   // xdg-open receives the URL as one argument; no shell is involved.
                   const char* argv[] = {"xdg-open", url.c_str(), nullptr};
                   pid_t pid = 0;
                   // Searches PATH for the program and returns the error number itself instead of
                   // setting errno, hence strerror(rc) below. Zero means that the child was
                   // started; its exit status is not passed to the page.
                   int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ);
                   if (rc != 0) return reply.reject(std::string("cannot open link: ") + std::strerror(rc));
                   // Reap in the background so no zombie is left behind.
                   std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
                   reply.resolve(nullptr);
                 }};
}

Service process(Restart restart) {
  // Calling an empty std::function throws, so the default is filled in before the handler captures
  // it.
  if (!restart) restart = exec_restart;
  return Service{"process", nullptr, [restart](App& app, const std::string& op, const Json& args, const Reply& reply) {
                   if (op == "exit") {
                     // A code that is absent or not an integer counts as 0.
                     int code = args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
                     reply.resolve(nullptr);
                     app.exit(code);
                   } else if (op == "restart") {
                     std::string target;
                     // Registered by the updater's init, so it is absent when that service has not
                     // started. The path is copied out under the lock, which is released before
                     // the restart.
                     if (auto next = app.state<RestartTarget>()) {
                       std::lock_guard lock(next->mutex);
                       target = next->executable;
                     }
                     if (target.empty()) target = running_executable();
                     if (target.empty()) return reply.reject("restart failed: the program's path is unreadable");
                     // Answered first, because a successful exec does not return; a failed one
                     // shows only in the log.
                     reply.resolve(nullptr);
                     restart(target);
                   } else {
                     reply.reject("process." + op + " is not supported");
                   }
                 }};
}

Service dialog() { return unsupported("dialog"); }

Service os() {
  return Service{"os", nullptr, [](App&, const std::string& op, const Json&, const Reply& reply) {
                   utsname u{};
                   uname(&u);
                   if (op == "hostname") return reply.resolve(host_name());
                   if (op == "locale") return reply.resolve(locale_tag());
                   if (op == "platform") return reply.resolve("linux");
                   if (op == "os_type") return reply.resolve("linux");
                   if (op == "family") return reply.resolve("unix");
                   if (op == "arch") return reply.resolve(u.machine);
                   if (op == "version") return reply.resolve(u.release);
                   if (op == "exe_extension") return reply.resolve("");
                   reply.reject("os." + op + " is not supported");
                 }};
}

Service sql() {
  return Service{"sql",
                 [](App& app) -> base::Status {
                   std::vector<std::string> preload;
                   const auto& settings = app.context().services;
                   if (settings.contains("sql") && settings["sql"].contains("preload")) {
                     // Entries must be strings: get throws on another type. Without the setting,
                     // init receives an empty list.
                     for (const auto& key : settings["sql"]["preload"]) preload.push_back(key.get<std::string>());
                   }
                   return app.sql().init(preload);
                 },
                 [](App& app, const std::string& op, const Json& args, const Reply& reply) {
                   if (op == "load") {
                     std::string key = args.value("db", "");
                     if (!app.sql().get(key)) return reply.reject("database " + key + " is not available");
                     return reply.resolve(key);
                   }
                   // Answered as done without touching the database, which the rest of the
                   // application may still be using.
                   if (op == "close") return reply.resolve(true);
                   // The interface runs no SQL: statements from pages are refused.
                   reply.reject("sql." + op + " is not available to pages");
                 }};
}

Service app_info() {
  return Service{"app", nullptr, [](App& app, const std::string& op, const Json&, const Reply& reply) {
                   const auto& c = app.context();
                   if (op == "name") return reply.resolve(c.product_name);
                   if (op == "version" || op == "app_version") return reply.resolve(c.version);
                   if (op == "identifier") return reply.resolve(c.identifier);
                   reply.reject("app." + op + " is not supported");
                 }};
}

Service event() {
  // Events reach every page; listening is kept by the page script itself.
  return Service{"event", nullptr, [](App&, const std::string& op, const Json&, const Reply& reply) {
                   if (op == "listen" || op == "unlisten") return reply.resolve(nullptr);
                   reply.reject("event." + op + " is not supported");
                 }};
}

namespace {

Json release_json(const update::Release& release, const std::string& current) {
  return Json{
      {"version", release.version}, {"currentVersion", current}, {"notes", release.notes}, {"date", release.date}};
}

// The updater's settings are read when the service starts; the last check's release is kept for
// the install that follows it.
struct UpdaterState {
  UpdaterHooks hooks;
  // Guards updater and offered. It is held only to copy or assign them, never across network or
  // disk work.
  std::mutex mutex;
  // Empty until init has run; calls before that are rejected.
  std::optional<update::Updater> updater;
  // Each successful check overwrites it, with nothing if no newer release was found; a finished
  // install clears it.
  std::optional<update::Release> offered;
  // Admits one install at a time. Each return after it has been taken must set it back, or later
  // installs would be refused until the program ends.
  std::atomic<bool> installing{false};
};

}  // namespace

Service updater(UpdaterHooks hooks) {
  // Shared by the two lambdas, so copies of the Service, such as the one Builder::start makes,
  // still work on one state.
  auto state = std::make_shared<UpdaterState>();
  state->hooks = std::move(hooks);
  auto init = [state](App& app) -> base::Status {
    const auto& c = app.context();
    update::Config config;
    // Settings that are absent or of the wrong type are passed over and leave the field at its
    // default. Of several endpoints only the first is read.
    if (c.services.contains("updater") && c.services["updater"].is_object()) {
      const auto& settings = c.services["updater"];
      if (settings.contains("endpoints") && settings["endpoints"].is_array() && !settings["endpoints"].empty() &&
          settings["endpoints"][0].is_string()) {
        config.endpoint = settings["endpoints"][0].get<std::string>();
      }
      if (settings.contains("pubkey") && settings["pubkey"].is_string())
        config.pubkey = settings["pubkey"].get<std::string>();
    }
    config.current_version = c.version;
    config.executable =
        state->hooks.executable.empty() ? std::filesystem::path("/proc/self/exe") : state->hooks.executable;
    config.fetch = state->hooks.fetch;
    // Lets the service start without a network client: a fetch then fails with this message, where
    // calling an empty function would throw.
    if (!config.fetch) {
      config.fetch = [](const std::string&, std::size_t, std::chrono::seconds) -> base::Result<std::string> {
        return base::fail("no network client is available");
      };
    }
    if (!app.state<RestartTarget>()) app.manage(std::make_shared<RestartTarget>());
    std::lock_guard lock(state->mutex);
    state->updater.emplace(std::move(config));
    return {};
  };
  auto call = [state](App& app, const std::string& op, const Json&, const Reply& reply) {
    // Unknown names are turned away here, so the posted task may treat whatever is not "check" as
    // an install.
    if (op != "check" && op != "download_and_install") return reply.reject("updater." + op + " is not supported");
    // A copy taken under the lock, so the task can work for as long as it needs without holding
    // the mutex.
    std::optional<update::Updater> updater;
    {
      std::lock_guard lock(state->mutex);
      updater = state->updater;
    }
    if (!updater) return reply.reject("Self-update is not set up");
    const std::string current = app.context().version;
    // Network and disk work never runs on the main thread.
    auto next = app.state<RestartTarget>();
    boost::asio::post(app.blocking_pool(), [state, next, updater = std::move(*updater), op, reply, current] {
      // Remembers what it found in offered, so that an install can follow without asking again.
      // The lock is taken only after the network work, and a failed check leaves the earlier offer
      // standing.
      auto checked = [&]() -> base::Result<std::optional<update::Release>> {
        auto found = updater.check();
        if (!found) return found;
        std::lock_guard lock(state->mutex);
        state->offered = *found;
        return found;
      };
      if (op == "check") {
        auto found = checked();
        if (!found) return reply.reject(found.error().full());
        // The outer result tells failure from success, the inner optional whether there is a newer
        // release; null means up to date, not an error.
        return reply.resolve(*found ? release_json(**found, current) : Json(nullptr));
      }
      // Sets the flag and reads its old value in one step, so of two installs arriving together
      // only one goes on. The refused one must leave the flag alone, since it belongs to the other
      // task.
      if (state->installing.exchange(true)) return reply.reject("An update is already being installed");
      std::optional<update::Release> release;
      {
        std::lock_guard lock(state->mutex);
        release = state->offered;
      }
      // Reached when no check has offered a release yet, or the last one found none. The check
      // made here may also find none, hence the second test below.
      if (!release) {
        auto found = checked();
        if (!found) {
          state->installing = false;
          return reply.reject(found.error().full());
        }
        release = *found;
      }
      if (!release) {
        state->installing = false;
        return reply.reject("No update is available to install");
      }
      // A failure keeps the offer, so a retry goes for the same release without another check.
      auto installed = updater.install(*release);
      if (!installed) {
        state->installing = false;
        base::log::warn(kTarget, "[UPDATE] install failed: " + installed.error().full());
        return reply.reject(installed.error().full());
      }
      // Written only after the install succeeded, so a restart after a failed one does not switch
      // programs.
      if (next) {
        std::lock_guard lock(next->mutex);
        next->executable = installed->string();
      }
      {
        std::lock_guard lock(state->mutex);
        // With the offer spent, a further install request checks afresh instead of installing the
        // same release again.
        state->offered.reset();
      }
      // Cleared before the answer, so a page that reacts with another install at once is not
      // refused.
      state->installing = false;
      reply.resolve(nullptr);
    });
  };
  return Service{"updater", init, call};
}

Service window() {
  // call stays null and window_call is set instead, since the bridge passes the calling window's
  // label only to that one.
  Service s{"window", nullptr, nullptr, nullptr};
  s.window_call = [](App& app, const std::string& label, const std::string& op, const Json&, const Reply& reply) {
    auto target = app.window(label);
    if (op == "start_dragging") {
      if (target) target->start_dragging();
    } else if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
      if (target) target->toggle_maximize();
    } else {
      // Returns here so that the shared answer below is reached only by known operations.
      return reply.reject("window." + op + " is not supported");
    }
    reply.resolve(nullptr);
  };
  return s;
}

}  // namespace shell::services
