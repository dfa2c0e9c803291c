// The AI tool access server: JSON-RPC 2.0 over standard input and output, one message per line.
//
// `Server` is the state of one serving loop: the read-only notes pool, opened by the first tool
// call that needs it and kept until the loop ends. It is used by the loop's one task on one
// thread; nothing in it is locked. Answers are nlohmann's sorted JSON objects, so every object
// written has its keys in ascending byte order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sqlite.h"

namespace mcp {

using Json = nlohmann::json;

// Where the notes database lies: $MORVIK_DB when set (even empty), else local.db in the
// application's data directory, by the desktop mode's rule.
base::Result<std::filesystem::path> db_path();

// An input line longer than this is answered -32700 unread; the server goes on with the next.
inline constexpr std::size_t kMaxLineBytes = 4 * 1024 * 1024;

// The result of "initialize" for the request's `params`.
Json initialize(const Json& params);

// An error answer {"error":{"code","message"},"id","jsonrpc":"2.0"}.
Json error_response(const Json& id, std::int64_t code, const std::string& message);

// The compact text of `answer` (bytes of stored text that are not UTF-8 become U+FFFD). A
// number `id` is written as `request_line` wrote it ("-0", "1E2", digits past 64 bits), which a
// JSON value would not keep.
std::string answer_line(const Json& answer, std::string_view request_line);

// One line of input as a JSON value; the failure names the fault, its line and column. Deeply
// nested input is refused before it is parsed.
base::Result<Json> parse_message(std::string_view line);

class Server {
 public:
  // The answer to write for one input line, or nothing (a notification).
  boost::asio::awaitable<std::optional<Json>> handle_line(std::string_view line);

  // One tool call: the pool, the access switch, then the named tool.
  boost::asio::awaitable<base::Result<std::string>> call_tool(std::string name, Json arguments);

  // The read-only pool, opened on first use; a failed opening keeps nothing.
  base::Result<std::shared_ptr<base::sqlite::Pool>> pool();

 private:
  std::shared_ptr<base::sqlite::Pool> pool_;
};

// The serving loop on standard input and output; ends with success at the end of input.
boost::asio::awaitable<base::Status> serve();

// Builds the single-threaded runtime, runs `serve` and reports a failure on standard error.
// The exit code: 0 after the end of input, 1 after a failure.
int run();

}  // namespace mcp
