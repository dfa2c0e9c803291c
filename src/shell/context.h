// The packaged application context: identity, window, service settings, the permission grant
// and the embedded front-end files. Built once at start from data compiled into the executable;
// immutable afterwards.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace shell {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Morvik";
  int width = 800;
  int height = 600;
  bool transparent_titlebar = true;
};

// One embedded front-end file.
struct Asset {
  std::string_view path;       // with a leading "/"
  std::string_view mime_type;  // e.g. "text/html"
  std::string_view data;       // the file's bytes
};

struct Context {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<WindowConfig> windows;
  nlohmann::json services;  // service name -> settings
  // Per window pattern, the shell operations it may call ("plugin:NAME|OP").
  std::vector<std::pair<std::string, std::vector<std::string>>> grants;
  std::string content_security_policy;
  std::function<std::optional<Asset>(std::string_view path)> find_asset;
};

// Builds the packaged context from the configuration compiled into the executable.
base::Result<Context> packaged_context();

// True when `window_label` may call shell operation `operation` ("plugin:os|hostname").
bool permitted(const Context& context, std::string_view window_label, std::string_view operation);

}  // namespace shell
