// The installation's settings record, kept in `app_settings`. The device id is minted once, on
// the first read, and is the same for every caller afterwards (a conditional upsert settles a
// race between two first reads). Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "base/sqlite.h"

namespace qor_shared::settings_repository {

struct AppSettings {
  std::string device_id;
};

struct SettingsRepository {
  static base::Result<AppSettings> get_settings(const std::shared_ptr<base::sqlite::Pool>& pool);
};

}  // namespace qor_shared::settings_repository
