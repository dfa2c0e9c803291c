#include "store/store.h"

#include "store/pg_store.h"
#include "store/sqlite_store.h"

namespace sync_server::store {

base::Result<std::unique_ptr<Store>> open(std::string_view spec, const StoreOptions& options) {
  if (spec.starts_with("sqlite:")) {
    auto path = spec.substr(7);
    if (path.empty()) return base::fail("the sqlite store needs a path: sqlite:PATH");
    return open_sqlite(std::filesystem::path(std::string(path)), options);
  }
  if (spec.starts_with("postgresql://") || spec.starts_with("postgres://")) {
    return open_postgresql(std::string(spec), options);
  }
  return base::fail("unknown store (expected sqlite:PATH or postgresql://...)");
}

}  // namespace sync_server::store
