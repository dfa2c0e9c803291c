/*
 * Turns two JSON texts compiled into the program, the configuration and the permission grant, into
 * one Context, and answers permission questions from it. Text that does not parse, or an empty
 * identifier or version, ends in a failure result. File lookups go through a function stored in
 * the context.
 */
#include "shell/context.h"

#include "build_config.h"
#include "shell/assets.h"

namespace shell {

base::Result<Context> packaged_context() {
  // With exceptions turned off, a syntax error yields a discarded value, tested next.
  nlohmann::json config = nlohmann::json::parse(build_config::kAppConfig, nullptr, false);
  if (config.is_discarded()) return base::fail("packaged configuration is not valid JSON");
  nlohmann::json caps = nlohmann::json::parse(build_config::kCapabilities, nullptr, false);
  if (caps.is_discarded()) return base::fail("packaged permission grant is not valid JSON");

  Context ctx;
  ctx.identifier = config.value("identifier", "");
  ctx.product_name = config.value("productName", "");
  ctx.version = config.value("version", "");
  if (ctx.identifier.empty() || ctx.version.empty()) return base::fail("packaged configuration lacks identity");
  // A missing list reads as null, which loops zero times and leaves no windows.
  for (const auto& w : config["app"]["windows"]) {
    WindowConfig wc;
    wc.label = w.value("label", "main");
    wc.url = w.value("url", "index.html");
    wc.title = w.value("title", ctx.product_name);
    wc.width = w.value("width", 800);
    wc.height = w.value("height", 600);
    wc.transparent_titlebar = w.value("titleBarStyle", "") == "Transparent";
    ctx.windows.push_back(wc);
  }
  ctx.services = config["plugins"];
  ctx.content_security_policy = config["app"]["security"].value("csp", "");
  // Each listed window gets its own copy of the full permission list.
  for (const auto& window : caps["windows"]) {
    std::vector<std::string> ops;
    for (const auto& p : caps["permissions"]) ops.push_back(p.get<std::string>());
    ctx.grants.emplace_back(window.get<std::string>(), std::move(ops));
  }
  ctx.find_asset = [](std::string_view path) { return find_embedded_asset(path); };
  return ctx;
}

// Denies by default: the label and the operation must both equal a granted entry exactly, with no
// wildcards.
bool permitted(const Context& context, std::string_view window_label, std::string_view operation) {
  for (const auto& [pattern, ops] : context.grants) {
    if (pattern != window_label) continue;
    for (const auto& op : ops) {
      if (op == operation) return true;
    }
  }
  return false;
}

}  // namespace shell
