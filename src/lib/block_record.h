// A note block as the interface receives it. Its JSON form has exactly twelve keys, in the
// order of the fields below; `title` is null when absent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"

namespace app_lib {

struct BlockRecord {
  std::string block_id;
  std::string content;
  std::string content_type;
  std::string assigned_date;
  std::string sort_key;
  std::string created_at;
  std::string updated_at;
  std::string version;
  bool is_locked = false;
  bool is_sealed = false;
  std::optional<std::string> title;
  std::vector<std::string> collection_ids;
};

shell::Json to_json(const BlockRecord& record);

}  // namespace app_lib
