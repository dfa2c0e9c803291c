#include "legacy_import/legacy_import.h"

namespace app_lib::legacy_import {

std::optional<Sources> Sources::for_app(const std::string&) { return std::nullopt; }

std::string Outcome::debug_text() const {
  return "Outcome { imported: " + std::to_string(imported) + ", skipped: " + (skipped ? "true" : "false") + " }";
}

base::Result<Outcome> run_once(const std::shared_ptr<base::sqlite::Pool>&, const Sources&) {
  return Outcome{0, true};
}

}  // namespace app_lib::legacy_import
