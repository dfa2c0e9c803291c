// The one managed state object of the desktop mode, handed to every command.
#pragma once

#include <memory>

#include "base/result.h"
#include "base/sqlite.h"
#include "sync/manager.h"

namespace app_lib {

struct AppState {
  std::shared_ptr<sync::SyncManager> sync;

  // The notes pool, or the text of why it is not there (see SyncManager::get_db_pool).
  std::expected<std::shared_ptr<base::sqlite::Pool>, std::string> pool() const {
    auto got = sync->get_db_pool();
    if (!got) return std::unexpected(got.error().message());
    return *got;
  }
};

}  // namespace app_lib
