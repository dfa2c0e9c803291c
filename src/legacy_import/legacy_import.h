// The one-time import of notes from earlier editions of the product.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/sqlite.h"

namespace app_lib::legacy_import {

// The candidate databases of earlier editions found for this application.
struct Sources {
  std::vector<std::filesystem::path> databases;

  // None when no candidate exists (the import is then skipped).
  static std::optional<Sources> for_app(const std::string& identifier);
};

struct Outcome {
  std::uint64_t imported = 0;
  bool skipped = false;
  // The text logged after a successful run.
  std::string debug_text() const;
};

base::Result<Outcome> run_once(const std::shared_ptr<base::sqlite::Pool>& pool, const Sources& sources);

}  // namespace app_lib::legacy_import
