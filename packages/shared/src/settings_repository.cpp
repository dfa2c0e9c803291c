#include "settings_repository.h"

#include "base/uuid.h"
#include "block_repository.h"

namespace qor_shared::settings_repository {
namespace {

constexpr const char* kReadDeviceId = "SELECT value FROM app_settings WHERE key = 'device_id' AND value != ''";

base::Result<std::optional<std::string>> read_device_id(base::sqlite::Connection& conn) {
  auto v = conn.query_value(kReadDeviceId);
  if (!v) return base::fail(v.error());
  if (!v->has_value()) return std::optional<std::string>();
  if (auto* s = std::get_if<std::string>(&**v)) return std::optional<std::string>(*s);
  // A value stored in another type is still the stored id, in its text form.
  if (auto* i = std::get_if<std::int64_t>(&**v)) return std::optional<std::string>(std::to_string(*i));
  return std::optional<std::string>();
}

}  // namespace

base::Result<AppSettings> SettingsRepository::get_settings(const std::shared_ptr<base::sqlite::Pool>& pool) {
  auto conn = pool->acquire();
  if (!conn) return base::fail(conn.error());
  auto first = read_device_id(**conn);
  if (!first) return base::fail(first.error());
  if (*first) return AppSettings{std::move(**first)};

  // Only an empty value is filled, so a racing caller's id, stored first, wins for everyone.
  auto minted = (*conn)->execute(
      "INSERT INTO app_settings (key, value, updated_at) VALUES ('device_id', ?1, datetime('now')) ON CONFLICT(key) DO "
      "UPDATE SET value = excluded.value, updated_at = excluded.updated_at WHERE app_settings.value = ''",
      {base::uuid::v7()});
  if (!minted) return base::fail(minted.error());
  auto stored = read_device_id(**conn);
  if (!stored) return base::fail(stored.error());
  if (!*stored) return base::fail(block_repository::kNoRows);
  return AppSettings{std::move(**stored)};
}

}  // namespace qor_shared::settings_repository
