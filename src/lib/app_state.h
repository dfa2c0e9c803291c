// The one managed state object of the desktop mode, handed to every command, and the one thing
// the commands need of the layer that owns the notes database.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/sqlite.h"

namespace app_lib {

inline constexpr const char* kStillStarting = "App is still starting, try again in a moment";

// Where the commands take the notes pool from. The sync manager implements it (it opens the
// database at start-up and owns it while sync replaces its contents); the assembly hands it to
// `AppState`. Implementations are thread-safe.
class NotesDatabase {
 public:
  virtual ~NotesDatabase() = default;
  // A clone of the notes pool, or why there is none yet.
  virtual base::Result<std::shared_ptr<base::sqlite::Pool>> get_db_pool() const = 0;
};

struct AppState {
  std::shared_ptr<NotesDatabase> notes;

  // The notes pool, or the text of why it is not there.
  std::expected<std::shared_ptr<base::sqlite::Pool>, std::string> pool() const {
    auto got = notes->get_db_pool();
    if (!got) return std::unexpected(got.error().message());
    return *got;
  }
};

}  // namespace app_lib
