// The embedded store: one SQLite file in WAL mode. Writes go through one connection under a
// mutex (no busy waiting between writers of one process); pushes that wait at the same time
// share one transaction and its commit. Reads use a pool of connections.
// Notices are delivered in-process right after each committing push.
#pragma once

#include <filesystem>
#include <memory>

#include "store/store.h"

namespace sync_server::store {

base::Result<std::unique_ptr<Store>> open_sqlite(const std::filesystem::path& path, const StoreOptions& options = {});

}  // namespace sync_server::store
