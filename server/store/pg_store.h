// The scale-out store: PostgreSQL through libpq, shared by several server instances.
//
// The cursor comes from one sequence; pushes of one account are serialised by locking the
// account's row, so within an account cursor order is commit order and a pull never skips a
// record that commits later with a lower cursor. Every push that stores something sends a
// NOTIFY in its transaction; each instance LISTENs on a connection of its own and hands the
// notices to its handler, so live channels hear pushes made through any instance.
#pragma once

#include <memory>
#include <string>

#include "store/store.h"

namespace sync_server::store {

base::Result<std::unique_ptr<Store>> open_postgresql(const std::string& conninfo, const StoreOptions& options = {});

}  // namespace sync_server::store
