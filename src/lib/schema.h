// The notes database schema: the ordered migration list for "sqlite:local.db".
#pragma once

#include <vector>

#include "shell/sql_service.h"

namespace app_lib::schema {

inline constexpr const char* kDatabaseKey = "sqlite:local.db";

// Versions 1, 3, 4, 5, 6, 7 in this order (there is no version 2).
std::vector<shell::Migration> migrations();

}  // namespace app_lib::schema
