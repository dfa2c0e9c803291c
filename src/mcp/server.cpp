#include "mcp/server.h"

#include <cstdlib>
#include <exception>

#include "base/json_read.h"
#include "base/paths.h"
#include "build_config.h"
#include "mcp/catalog.h"
#include "mcp/tools.h"

namespace mcp {
namespace {

using base::json::kMaxNesting;

constexpr const char* kAccessOff =
    "Access is turned off. Turn on \"AI tools (MCP)\" in Morvik \u2192 Settings to let this app read your notes.";

constexpr const char* kInstructions =
    "Morvik is the user's daily note app: notes are blocks grouped by date (YYYY-MM-DD). Use search_notes to find "
    "notes by keyword, get_notes_by_date for a day or range, and recent_notes for what the user worked on lately. "
    "Blocks can be grouped into collections: list_collections shows them (Inbox holds every note), and every note "
    "tool takes an optional `collection` to look only inside one. Locked notes are private and never returned.";

Json success_response(const Json& id, Json result) {
  Json answer = Json::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = id;
  answer["result"] = std::move(result);
  return answer;
}

Json text_content(std::string text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  Json result = Json::object();
  result["content"] = Json::array({std::move(item)});
  return result;
}

// The gate: tool calls run only while the desktop application's switch reads exactly "true".
base::Status check_access(base::sqlite::Connection& conn) {
  auto value = conn.query_value("SELECT value FROM app_settings WHERE key = ?", {"mcp_enabled"});
  if (!value) return base::fail(value.error());
  if (value->has_value()) {
    if (const auto* s = std::get_if<std::string>(&**value); s && *s == "true") return {};
  }
  return base::fail(kAccessOff);
}

base::Result<std::string> run_tool(base::sqlite::Connection& conn, const std::string& name, const Json& args) {
  if (name == "search_notes") return search_notes(conn, args);
  if (name == "get_notes_by_date") return get_notes_by_date(conn, args);
  if (name == "recent_notes") return recent_notes(conn, args);
  if (name == "list_collections") return list_collections(conn);
  return base::fail("Unknown tool: " + name);
}

}  // namespace

base::Result<std::filesystem::path> db_path() {
  if (const char* env = std::getenv("MORVIK_DB")) return std::filesystem::path(env);
  auto dir = base::paths::data_dir(build_config::kIdentifier);
  if (!dir) {
    if (std::getenv("HOME") == nullptr) return base::fail("HOME is not set");
    return base::fail(dir.error());
  }
  return *dir / "local.db";
}

Json initialize(const Json& params) {
  std::string version = "2025-06-18";
  if (params.is_object()) {
    auto it = params.find("protocolVersion");
    if (it != params.end() && it->is_string()) {
      const auto& asked = it->get_ref<const std::string&>();
      if (asked == "2025-06-18" || asked == "2025-03-26" || asked == "2024-11-05") version = asked;
    }
  }
  Json capabilities = Json::object();
  capabilities["tools"] = Json::object();
  Json info = Json::object();
  info["name"] = "morvik";
  info["version"] = build_config::kVersion;
  Json result = Json::object();
  result["capabilities"] = std::move(capabilities);
  result["instructions"] = kInstructions;
  result["protocolVersion"] = version;
  result["serverInfo"] = std::move(info);
  return result;
}

Json error_response(const Json& id, std::int64_t code, const std::string& message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = message;
  Json answer = Json::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = id;
  answer["error"] = std::move(error);
  return answer;
}

namespace {

// Drops the library's "[json.exception.parse_error.NNN] " tag, keeps its description.
std::string describe(const Json::exception& e) {
  std::string_view what = e.what();
  if (auto close = what.find("] "); what.starts_with("[") && close != std::string_view::npos) {
    what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// Reads a line only to find where the reader gives up; the value is not built.
struct FaultPosition {
  std::size_t at = 0;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    at = position;
    return false;
  }
};

}  // namespace

base::Result<Json> parse_message(std::string_view line) {
  // The JSON reader would skip a byte order mark; only white space may surround the value.
  if (line.starts_with("\xEF\xBB\xBF")) {
    return base::fail("syntax error at line 1, column 1: unexpected byte order mark");
  }
  // The reader takes a NUL byte for the end of its input and would answer what came before it;
  // JSON allows none anywhere, so the whole line is refused.
  if (auto nul = line.find('\0'); nul != std::string_view::npos) {
    return base::fail("parse error at line 1, column " + std::to_string(nul + 1) + ": unexpected NUL byte");
  }
  if (auto at = base::json::too_deep_at(line)) {
    return base::fail("nesting deeper than " + std::to_string(kMaxNesting) + " levels at line 1, column " +
                      std::to_string(*at + 1));
  }
  try {
    return Json::parse(line.begin(), line.end());
  } catch (const Json::parse_error& e) {
    return base::fail(describe(e));
  } catch (const Json::exception& e) {
    // A number beyond the range of a double: as much a fault of the line as a syntax error.
    FaultPosition probe;
    Json::sax_parse(line.begin(), line.end(), &probe);
    return base::fail("parse error at line 1, column " + std::to_string(probe.at) + ": " + describe(e));
  }
}

std::string answer_line(const Json& answer, std::string_view request_line) {
  constexpr auto kReplace = Json::error_handler_t::replace;
  auto id = answer.is_object() ? answer.find("id") : answer.end();
  std::optional<std::string_view> written;
  if (id != answer.end() && id->is_number()) written = base::json::top_level_member(request_line, "id");
  if (!written) return answer.dump(-1, ' ', false, kReplace);
  // Members in key order, as the object keeps them; only the id's text is the request's own.
  std::string out = "{";
  for (auto it = answer.begin(); it != answer.end(); ++it) {
    if (out.size() > 1) out += ',';
    out += Json(it.key()).dump(-1, ' ', false, kReplace);
    out += ':';
    if (it.key() == "id")
      out += *written;
    else
      out += it->dump(-1, ' ', false, kReplace);
  }
  out += '}';
  return out;
}

base::Result<std::shared_ptr<base::sqlite::Pool>> Server::pool() {
  if (pool_) return pool_;
  auto path = db_path();
  if (!path) return base::fail(path.error());
  std::error_code ec;
  const bool present = std::filesystem::exists(*path, ec);
  if (ec || !present) return base::fail("No Morvik notes found at " + path->string() + " (open the app once first)");
  base::sqlite::PoolOptions options;
  options.max_connections = 1;
  options.open.read_only = true;
  options.open.create = false;
  options.open.busy_timeout = std::chrono::seconds(5);
  // Opened by plain path: "?", "#" and "%" in the name are part of the file name.
  auto opened = base::sqlite::Pool::open(*path, options);
  if (!opened) return base::fail(opened.error());
  // Reading a WAL database may create its -shm file, with the database file's mode: whatever
  // this mode makes is the user's alone, even beside a database that an earlier edition left
  // readable to others. Failing that is no reason to refuse the read.
  if (auto conn = (*opened)->acquire()) (void)(*conn)->query_value("PRAGMA schema_version");  // opens the -shm
  for (const char* suffix : {"-wal", "-shm"}) (void)base::paths::mend_private_file(path->string() + suffix);
  pool_ = *opened;
  return pool_;
}

boost::asio::awaitable<base::Result<std::string>> Server::call_tool(std::string name, Json arguments) {
  auto pool = this->pool();
  if (!pool) co_return base::fail(pool.error());
  auto conn = (*pool)->acquire();
  if (!conn) co_return base::fail(conn.error());
  if (auto open = check_access(**conn); !open) co_return base::fail(open.error());
  try {
    co_return run_tool(**conn, name, arguments);
  } catch (const std::exception& e) {
    // A fault in one call must not end the server; the client sees it as a failed call.
    co_return base::fail(std::string("internal error: ") + e.what());
  }
}

boost::asio::awaitable<std::optional<Json>> Server::handle_line(std::string_view line) {
  auto message = parse_message(line);
  if (!message) co_return error_response(nullptr, -32700, "Parse error: " + message.error().full());
  if (!message->is_object()) co_return std::nullopt;
  auto id_it = message->find("id");
  if (id_it == message->end()) co_return std::nullopt;
  const Json id = *id_it;

  std::string method;
  if (auto it = message->find("method"); it != message->end() && it->is_string()) method = it->get<std::string>();
  Json params = nullptr;
  if (auto it = message->find("params"); it != message->end()) params = *it;

  if (method == "ping") co_return success_response(id, Json::object());
  if (method == "initialize") co_return success_response(id, initialize(params));
  if (method == "tools/list") {
    Json result = Json::object();
    result["tools"] = tools();
    co_return success_response(id, std::move(result));
  }
  if (method == "tools/call") {
    std::string name;
    Json arguments = Json::object();
    if (params.is_object()) {
      if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
      if (auto it = params.find("arguments"); it != params.end()) arguments = *it;
    }
    auto outcome = co_await call_tool(std::move(name), std::move(arguments));
    if (outcome) co_return success_response(id, text_content(std::move(*outcome)));
    Json result = text_content(outcome.error().full());
    result["isError"] = true;
    co_return success_response(id, std::move(result));
  }
  co_return error_response(id, -32601, "Method not found: " + method);
}

}  // namespace mcp
