#include "shell/services.h"

#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/log.h"

extern char** environ;

namespace shell::services {
namespace {

constexpr const char* kTarget = "shell::services";

Service unsupported(std::string name) {
  return Service{name, nullptr, [name](App&, const std::string& op, const Json&, const Reply& reply) {
                   reply.reject(name + "." + op + " is not supported");
                 }};
}

std::string host_name() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// "en_US.UTF-8" -> "en-US", as a page expects a BCP 47 tag.
std::string locale_tag() {
  const char* vars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  for (const char* v : vars) {
    const char* value = std::getenv(v);
    if (!value || !*value || std::strcmp(value, "C") == 0 || std::strcmp(value, "POSIX") == 0) continue;
    std::string tag(value);
    tag = tag.substr(0, tag.find_first_of(".@"));
    for (auto& c : tag) {
      if (c == '_') c = '-';
    }
    return tag;
  }
  return "en-US";
}

}  // namespace

bool is_openable_url(std::string_view url) {
  auto starts = [&](std::string_view p) {
    if (url.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
    }
    return true;
  };
  if (url.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;
  return (starts("https://") && url.size() > 8) || (starts("http://") && url.size() > 7) ||
         (starts("mailto:") && url.size() > 7);
}

Service opener() {
  return Service{"opener", nullptr, [](App&, const std::string& op, const Json& args, const Reply& reply) {
                   if (op != "open_url") return reply.reject("opener." + op + " is not supported");
                   if (!args.contains("url") || !args["url"].is_string()) return reply.reject("url must be a string");
                   std::string url = args["url"].get<std::string>();
                   if (!is_openable_url(url)) return reply.reject("only http, https and mailto links can be opened");
                   // xdg-open receives the URL as one argument after "--"; no shell is involved.
                   const char* argv[] = {"xdg-open", url.c_str(), nullptr};
                   pid_t pid = 0;
                   int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ);
                   if (rc != 0) return reply.reject(std::string("cannot open link: ") + std::strerror(rc));
                   // Reap in the background so no zombie is left behind.
                   std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
                   reply.resolve(nullptr);
                 }};
}

Service process() {
  return Service{"process", nullptr, [](App& app, const std::string& op, const Json& args, const Reply& reply) {
                   if (op == "exit") {
                     int code = args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
                     reply.resolve(nullptr);
                     app.exit(code);
                   } else if (op == "restart") {
                     reply.resolve(nullptr);
                     char path[4096] = {};
                     ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
                     if (n <= 0) return base::log::error(kTarget, "restart failed: executable path unreadable");
                     char* argv[] = {path, nullptr};
                     execv(path, argv);
                     base::log::error(kTarget, std::string("restart failed: ") + std::strerror(errno));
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

Service updater() {
  return Service{"updater", nullptr, [](App&, const std::string&, const Json&, const Reply& reply) {
                   reply.reject("Self-update is not available yet");
                 }};
}

Service window() {
  Service s{"window", nullptr, nullptr, nullptr};
  s.window_call = [](App& app, const std::string& label, const std::string& op, const Json&, const Reply& reply) {
    auto target = app.window(label);
    if (op == "start_dragging") {
      if (target) target->start_dragging();
    } else if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
      if (target) target->toggle_maximize();
    } else {
      return reply.reject("window." + op + " is not supported");
    }
    reply.resolve(nullptr);
  };
  return s;
}

}  // namespace shell::services
