/*
 * Takes a named command with JSON arguments from the shell, finds its entry in a static table,
 * runs it and answers through the request's reply. An entry's body first reads its arguments
 * through Args, which keeps the first error, and calls the command only if the reads went well.
 * How it runs depends on the entry: coroutines are spawned on the app's runtime, entries marked
 * inline run on the calling thread, and the rest are posted to the runtime. Exceptions derived
 * from std::exception become error answers on each of these paths.
 */
#include "app/router.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <unordered_map>

#include "lib/commands.h"
#include "mcp/mcp_commands.h"
#include "sync/sync_commands.h"

namespace app_lib {
namespace {

using shell::Json;

// A type mismatch described the way a JSON reader states it.
std::string describe_mismatch(const Json& value, std::string_view expected) {
  std::string got;
  // Integers are tested before numbers in general, or 5 would be called a floating point. Given 5
  // where a string is wanted, the text says that the type is integer 5 and that a string was
  // expected.
  if (value.is_null())
    got = "null";
  else if (value.is_boolean())
    got = std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
  else if (value.is_number_integer())
    got = "integer `" + value.dump() + "`";
  else if (value.is_number())
    got = "floating point `" + value.dump() + "`";
  else if (value.is_string())
    got = "string " + value.dump();
  else if (value.is_array())
    got = "sequence";
  else
    got = "map";
  return "invalid type: " + got + ", expected " + std::string(expected);
}

// Reads arguments for one command; the first failure is kept as the answer.
class Args {
 public:
  Args(std::string_view command, const Json& args) : command_(command), args_(args) {}

  std::string text(const char* key) {
    // After one failure the reads do nothing more and return empty values, so the first error
    // stands. Those values are placeholders and must not reach a command, which is why the table's
    // bodies go through when_valid.
    if (failed()) return {};
    const Json* v = find(key);
    if (!v) return missing(key), std::string();
    if (!v->is_string()) return mismatch(key, *v, "a string"), std::string();
    return v->get<std::string>();
  }

  OptionalText optional_text(const char* key) {
    if (failed()) return std::nullopt;
    const Json* v = find(key);
    // A missing key and an explicit null both mean no value and are no error; a value of another
    // type than string still fails the command.
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return mismatch(key, *v, "a string"), std::nullopt;
    return v->get<std::string>();
  }

  bool boolean(const char* key) {
    if (failed()) return false;
    const Json* v = find(key);
    if (!v) return missing(key), false;
    if (!v->is_boolean()) return mismatch(key, *v, "a boolean"), false;
    return v->get<bool>();
  }

  bool failed() const { return error_.has_value(); }
  const std::string& error() const { return *error_; }

 private:
  const Json* find(const char* key) const {
    // Arguments that are not an object hold no keys: required reads then report the key as missing
    // and optional ones give nothing.
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }
  void missing(const char* key) { frame(key, "command " + std::string(command_) + " missing required key " + key); }
  void mismatch(const char* key, const Json& v, std::string_view expected) {
    frame(key, describe_mismatch(v, expected));
  }
  void frame(const char* key, const std::string& reason) {
    // For delete_block without its argument, the key is blockId and the reason reads: command
    // delete_block missing required key blockId. So key and command appear twice in that message,
    // but only once after a type mismatch.
    error_ = "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + reason;
  }

  std::string_view command_;
  const Json& args_;
  std::optional<std::string> error_;
};

using Body = std::function<CommandResult(const CommandContext&, Args&)>;
// Reads the arguments at once and gives the coroutine that does the work.
using AsyncBody = std::function<AsyncCommandResult(const CommandContext&, Args&)>;

// A body whose answer is already JSON text.
using TextBody = std::function<TextCommandResult(const CommandContext&, Args&)>;

// The table sets one of the three bodies in each entry, and the path is picked by which one is
// set. inline_on_caller matters only where async_body is empty, as that is looked at first.
struct Entry {
  bool inline_on_caller;
  Body body;
  AsyncBody async_body = nullptr;
  TextBody text_body = nullptr;
};

// Turns a finished result into a coroutine, so a refusal takes the same path as real work. The
// parameter is by value because the coroutine starts later, when the caller's own result may be
// gone.
AsyncCommandResult ready(CommandResult result) { co_return result; }

// Runs `call` only when every argument was read.
template <class F>
auto when_valid(Args& a, F&& call) -> decltype(call()) {
  // The return type follows call, so one helper serves both plain and text results. The arguments
  // must have been read before this check, as call uses them unchecked.
  if (a.failed()) return std::unexpected(a.error());
  return call();
}

// The same for a body that waits (for the sync manager's locks or the sync server).
template <class F>
AsyncCommandResult when_valid_async(Args& a, F&& call) {
  if (a.failed()) return ready(std::unexpected(a.error()));
  return call();
}

#define ARGS_THEN(...) [](const CommandContext& c, [[maybe_unused]] Args& a) -> CommandResult { __VA_ARGS__ }
// The braces fill Entry by position, here skipping body and async_body, so a change to the order
// of its fields must be made in these macros too.
#define TEXT_ARGS_THEN(...)                                                                        \
  {                                                                                                \
    false, nullptr, nullptr,                                                                       \
        [](const CommandContext& c, [[maybe_unused]] Args& a) -> TextCommandResult { __VA_ARGS__ } \
  }
#define ASYNC_ARGS_THEN(...)                                                                                    \
  {                                                                                                             \
    false, nullptr, [](const CommandContext& c, [[maybe_unused]] Args& a) -> AsyncCommandResult { __VA_ARGS__ } \
  }

// Built on first use and then left unchanged, since index keeps pointers to its entries and posted
// work keeps references to them.
const std::vector<std::pair<std::string_view, Entry>>& table() {
  using namespace commands;
  // Arguments are read in the order written, so the first bad one is reported: in create_block a
  // bad assignedDate hides a bad collectionId. The entries marked true, vault_lock, vault_touch
  // and vault_status, answer on the calling thread without queueing on the runtime.
  static const std::vector<std::pair<std::string_view, Entry>> entries = {
      {"load_all_blocks", TEXT_ARGS_THEN(return load_all_blocks(c);)},
      {"load_timeline_blocks", TEXT_ARGS_THEN(return load_timeline_blocks(c);)},
      {"load_timeline_start",
       TEXT_ARGS_THEN(auto order = a.text("order"); auto today = a.text("today");
                      return when_valid(a, [&] { return load_timeline_start(c, order, today); });)},
      {"get_block_by_id",
       {false, ARGS_THEN(auto id = a.text("blockId"); return when_valid(a, [&] { return get_block_by_id(c, id); });)}},
      {"create_block",
       {false, ARGS_THEN(auto date = a.text("assignedDate"); auto after = a.optional_text("insertAfterBlockId");
                         auto coll = a.optional_text("collectionId");
                         return when_valid(a, [&] { return create_block(c, date, after, coll); });)}},
      {"save_block_immediate",
       {false,
        ARGS_THEN(auto id = a.text("blockId"); auto content = a.text("content"); auto version = a.text("version");
                  return when_valid(a, [&] { return save_block_immediate(c, id, content, version); });)}},
      {"delete_block",
       {false, ARGS_THEN(auto id = a.text("blockId"); return when_valid(a, [&] { return delete_block(c, id); });)}},
      {"set_block_title",
       {false, ARGS_THEN(auto id = a.text("blockId"); auto title = a.text("title");
                         return when_valid(a, [&] { return set_block_title(c, id, title); });)}},
      {"reset_all_data", {false, ARGS_THEN(return reset_all_data(c);)}},
      {"create_inline_block_with_parent",
       {false, ARGS_THEN(auto id = a.text("blockId"); auto parent = a.text("parentBlockId");
                         auto lang = a.optional_text("language");
                         return when_valid(a, [&] { return create_inline_block_with_parent(c, id, parent, lang); });)}},
      {"update_inline_block_content",
       {false, ARGS_THEN(auto id = a.text("blockId"); auto content = a.text("content");
                         return when_valid(a, [&] { return update_inline_block_content(c, id, content); });)}},
      {"update_inline_block_language",
       {false, ARGS_THEN(auto id = a.text("blockId"); auto lang = a.text("language");
                         return when_valid(a, [&] { return update_inline_block_language(c, id, lang); });)}},
      {"delete_inline_block",
       {false,
        ARGS_THEN(auto id = a.text("blockId"); return when_valid(a, [&] { return delete_inline_block(c, id); });)}},
      {"get_inline_block_by_id",
       {false,
        ARGS_THEN(auto id = a.text("blockId"); return when_valid(a, [&] { return get_inline_block_by_id(c, id); });)}},
      {"list_collections", {false, ARGS_THEN(return list_collections(c);)}},
      {"create_collection",
       {false, ARGS_THEN(auto name = a.text("name"); auto color = a.text("color");
                         return when_valid(a, [&] { return create_collection(c, name, color); });)}},
      {"rename_collection",
       {false, ARGS_THEN(auto id = a.text("collectionId"); auto name = a.text("name");
                         return when_valid(a, [&] { return rename_collection(c, id, name); });)}},
      {"set_collection_color",
       {false, ARGS_THEN(auto id = a.text("collectionId"); auto color = a.text("color");
                         return when_valid(a, [&] { return set_collection_color(c, id, color); });)}},
      {"delete_collection",
       {false,
        ARGS_THEN(auto id = a.text("collectionId"); return when_valid(a, [&] { return delete_collection(c, id); });)}},
      {"set_block_collection",
       {false,
        ARGS_THEN(auto id = a.text("blockId"); auto coll = a.text("collectionId"); auto member = a.boolean("member");
                  return when_valid(a, [&] { return set_block_collection(c, id, coll, member); });)}},
      {"get_app_settings", {false, ARGS_THEN(return get_app_settings(c);)}},
      {"update_titlebar_color",
       {false, ARGS_THEN(auto dark = a.boolean("isDark");
                         return when_valid(a, [&] { return update_titlebar_color(c, dark); });)}},
      {"vault_unlock",
       {false,
        ARGS_THEN(auto reason = a.text("reason"); return when_valid(a, [&] { return vault_unlock(c, reason); });)}},
      {"vault_lock", {true, ARGS_THEN(return vault_lock(c);)}},
      {"vault_touch", {true, ARGS_THEN(return vault_touch(c);)}},
      {"vault_status", {true, ARGS_THEN(return vault_status(c);)}},
      {"lock_block",
       {false, ARGS_THEN(auto id = a.text("blockId"); return when_valid(a, [&] { return lock_block(c, id); });)}},
      {"unlock_block",
       {false, ARGS_THEN(auto id = a.text("blockId"); return when_valid(a, [&] { return unlock_block(c, id); });)}},
      {"sync_status", ASYNC_ARGS_THEN(return sync_status(c);)},
      {"sync_setup_new", ASYNC_ARGS_THEN(auto name = a.text("deviceName");
                                         return when_valid_async(a, [&] { return sync_setup_new(c, name); });)},
      {"sync_setup_pair", ASYNC_ARGS_THEN(auto code = a.text("code"); auto name = a.text("deviceName");
                                          return when_valid_async(a, [&] { return sync_setup_pair(c, code, name); });)},
      {"sync_pairing_start", ASYNC_ARGS_THEN(return sync_pairing_start(c);)},
      {"sync_pairing_status", ASYNC_ARGS_THEN(auto id = a.text("pairingId");
                                              return when_valid_async(a, [&] { return sync_pairing_status(c, id); });)},
      {"sync_recovery_code", ASYNC_ARGS_THEN(return sync_recovery_code(c);)},
      {"sync_disable", ASYNC_ARGS_THEN(return sync_disable(c);)},
      {"sync_now", ASYNC_ARGS_THEN(return sync_now(c);)},
      {"mcp_get_setup", {false, ARGS_THEN(return mcp_get_setup(c);)}},
      {"mcp_set_enabled",
       {false, ARGS_THEN(auto enabled = a.boolean("enabled");
                         return when_valid(a, [&] { return mcp_set_enabled(c, enabled); });)}},
  };
  return entries;
}

#undef ARGS_THEN
#undef TEXT_ARGS_THEN
#undef ASYNC_ARGS_THEN

const std::unordered_map<std::string_view, const Entry*>& index() {
  static const auto map = [] {
    std::unordered_map<std::string_view, const Entry*> m;
    // The pointers stay valid because the vector is static and not resized. With two entries of
    // one name, emplace would keep the first and the second could not be reached.
    for (const auto& [name, entry] : table()) m.emplace(name, &entry);
    return m;
  }();
  return map;
}

template <class Result>
void answer(const shell::Reply& reply, Result result) {
  if (result)
    reply.resolve(std::move(*result));
  else
    reply.reject(std::move(result.error()));
}

// Runs a body, reporting a fault inside it as the command's failure: a body must not bring the
// process down.
template <class Result, class Run>
Result guarded(Run run) {
  try {
    return run();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("internal error: ") + e.what());
  }
}

// Runs an async body on the runtime; a fault inside it is answered as the command's failure.
void spawn_async_entry(const shell::AppHandle& app, const Entry& entry, const std::string& name,
                       const CommandContext& ctx, const Json& args, const shell::Reply& reply) {
  Args a(name, args);
  // Faults can come at two times. This catch covers the part that runs now, on the calling thread:
  // reading the arguments and making the coroutine. What the coroutine throws once it runs on the
  // runtime reaches the completion handler below as an exception_ptr.
  AsyncCommandResult work = [&]() -> AsyncCommandResult {
    try {
      return entry.async_body(ctx, a);
    } catch (const std::exception& e) {
      return ready(std::unexpected(std::string("internal error: ") + e.what()));
    }
  }();
  boost::asio::co_spawn(app->runtime(), std::move(work), [reply](std::exception_ptr error, CommandResult result) {
    if (error) {
      // An exception_ptr can only be examined by rethrowing it. The result passed along with it
      // holds no answer of the command, so both branches replace it.
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        result = std::unexpected(std::string("internal error: ") + e.what());
      } catch (...) {
        result = std::unexpected(std::string("internal error"));
      }
    }
    answer(reply, std::move(result));
  });
}

void run_entry(const Entry& entry, const std::string& name, const CommandContext& ctx, const Json& args,
               const shell::Reply& reply) {
  // The reader is made here and not in the router, so that for posted work it refers to the
  // arguments kept by the posted lambda.
  Args a(name, args);
  if (entry.text_body) {
    answer(reply, guarded<TextCommandResult>([&] { return entry.text_body(ctx, a); }));
    return;
  }
  answer(reply, guarded<CommandResult>([&] { return entry.body(ctx, a); }));
}

}  // namespace

const std::vector<std::string_view>& command_names() {
  static const auto names = [] {
    std::vector<std::string_view> v;
    for (const auto& [name, entry] : table()) v.push_back(name);
    return v;
  }();
  return names;
}

// Returns false for an unknown name and leaves the reply untouched; true means that the command
// was taken on and its answer goes through the reply, even when the command fails.
bool command_router(shell::CommandRequest& request) {
  auto it = index().find(request.name);
  if (it == index().end()) return false;
  const Entry& entry = *it->second;
  // The async and posted paths need an app for its runtime. A request without one gets a null
  // state here, which the inline path passes on to the command.
  CommandContext ctx{request.app, request.app ? request.app->state<AppState>() : nullptr};
  if (entry.async_body) {
    spawn_async_entry(request.app, entry, request.name, ctx, request.args, request.reply);
    return true;
  }
  if (entry.inline_on_caller) {
    run_entry(entry, request.name, ctx, request.args, request.reply);
    return true;
  }
  // The request belongs to the caller and may be gone when this runs, so the name and reply are
  // copied and the arguments moved in; request.args must not be read after this. entry can stay a
  // reference because it points into the static table.
  boost::asio::post(request.app->runtime(), [&entry, name = request.name, ctx, args = std::move(request.args),
                                             reply = request.reply] { run_entry(entry, name, ctx, args, reply); });
  return true;
}

}  // namespace app_lib
