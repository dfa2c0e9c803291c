// The tool catalog of the AI tool access server: the four read-only tools with their argument
// schemas, as "tools/list" answers them.
//
// Depends on no state (neither the database nor the access switch); thread-safe.
#pragma once

#include <nlohmann/json.hpp>

namespace mcp {

// A new array of the four tool objects, always in the same order.
nlohmann::json tools();

}  // namespace mcp
