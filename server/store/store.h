// The sync server's storage: accounts, devices, pairings and the sealed records of each account.
//
// Records are kept exactly as the devices sent them; the store never looks inside a ciphertext.
// Per record (account, type, id) only the newest version is kept, and every stored version gets
// a cursor from one counter that only grows, so a pull by cursor sees each record's newest
// version once. Secrets arrive here only as digests (SHA-256 hex of token or verifier).
//
// Every method is thread-safe. Failures of the backend itself (disk, connection) are errors;
// expected refusals (verifier in use, nothing matches) are part of each method's result.
// The notice handler is called, from any thread, once new records of an account are committed;
// with several servers on one database it also hears the pushes made through the others.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace sync_server::store {

struct Device {
  std::string account_id;
  std::string device_id;
};

struct Recovered {
  std::string account_id;
  std::string device_id;
  std::string wrapped_key;  // as given at account creation
};

struct NewPairing {
  std::string account_id;
  std::string pairing_id;
  std::string verifier_hash;
  std::string payload;  // as sent (Base64)
  std::int64_t expires_at = 0;
};

enum class PairingCreate { created, too_many_open, id_taken };

struct PairingClaimed {
  std::string account_id;
  std::string device_id;
  std::string payload;
};

struct PairingState {
  bool claimed = false;
  std::optional<std::string> device_name;
  std::int64_t expires_at = 0;
};

struct Record {
  std::string record_id;
  std::string record_type;
  std::string version;
  bool deleted = false;
  std::optional<std::string> ciphertext;
};

struct RecordRef {
  std::string record_id;
  std::string version;
};

struct PushResult {
  std::vector<RecordRef> accepted;
  std::vector<RecordRef> stale;
  std::int64_t cursor = 0;  // the account's newest cursor after the push
  // Nothing was stored: the push would have grown the account past its quota.
  bool over_quota = false;
};

struct PullPage {
  std::vector<Record> records;
  std::int64_t cursor = 0;
  bool has_more = false;
};

using NoticeHandler = std::function<void(const std::string& account_id, std::int64_t cursor)>;

constexpr std::int64_t kNoQuota = INT64_MAX;

// A record's cost to its account's quota: every byte kept for it (id, type, version and
// ciphertext, a deletion included) and a fixed share for its row and index entries, so that
// records without ciphertext are not free. The backends count the same in SQL.
constexpr std::int64_t kRecordOverheadBytes = 128;
inline std::int64_t stored_size(const Record& r) {
  return static_cast<std::int64_t>(r.record_id.size() + r.record_type.size() + r.version.size() +
                                   (r.ciphertext ? r.ciphertext->size() : 0)) +
         kRecordOverheadBytes;
}

// What a push does, decided from the stored state of its records before anything is written.
struct StoredRecord {
  std::string record_type;
  std::string record_id;
  std::string version;
  std::int64_t size = 0;  // its `stored_size`
};
struct PushPlan {
  std::vector<RecordRef> accepted;
  std::vector<RecordRef> stale;
  // The rows to write, in push order: the last accepted copy of each record named more than once.
  std::vector<const Record*> writes;
  std::int64_t growth = 0;  // bytes the account's records grow by
  std::int64_t added = 0;   // records the account did not hold
};

// Weighs the records in order against `stored` (rows of the push's records the account holds),
// a record named twice against its earlier copy. The plan points into `records`.
PushPlan plan_push(const std::vector<Record>& records, const std::vector<StoredRecord>& stored);

// Whether the plan would grow the account past either bound, given what it holds.
inline bool over_quota(const PushPlan& plan, std::int64_t held_bytes, std::int64_t held_records,
                       std::int64_t max_account_bytes, std::int64_t max_account_records) {
  return (plan.growth > 0 && held_bytes + plan.growth > max_account_bytes) ||
         (plan.added > 0 && held_records + plan.added > max_account_records);
}

struct StoreOptions {
  // Database connections at most (PostgreSQL), or reading connections (SQLite).
  int connections = 16;
};

class Store {
 public:
  virtual ~Store() = default;

  // A new account with its first device; nullopt when the recovery verifier is already in use.
  virtual base::Result<std::optional<Device>> create_account(std::string_view device_name,
                                                             std::string_view recovery_hash,
                                                             std::string_view wrapped_key,
                                                             std::string_view token_hash) = 0;

  // A new device of the account whose recovery verifier matches; nullopt when none does.
  virtual base::Result<std::optional<Recovered>> recover(std::string_view recovery_hash, std::string_view device_name,
                                                         std::string_view token_hash) = 0;

  // The device whose token has this digest, unless it was revoked.
  virtual base::Result<std::optional<Device>> authenticate(std::string_view token_hash) = 0;

  virtual base::Status revoke_device(std::string_view device_id) = 0;

  // Registers a pairing unless the account already has `max_open` unclaimed, unexpired ones or
  // the id is registered. Expired pairings are forgotten on the way.
  virtual base::Result<PairingCreate> create_pairing(const NewPairing& pairing, std::int64_t now, int max_open) = 0;

  // Claims an unclaimed, unexpired pairing whose verifier matches, making a new device of its
  // account; nullopt when nothing matches.
  virtual base::Result<std::optional<PairingClaimed>> claim_pairing(std::string_view pairing_id,
                                                                    std::string_view verifier_hash,
                                                                    std::string_view device_name,
                                                                    std::string_view token_hash, std::int64_t now) = 0;

  // The account's own pairing while it has not expired.
  virtual base::Result<std::optional<PairingState>> pairing_status(std::string_view account_id,
                                                                   std::string_view pairing_id, std::int64_t now) = 0;

  // Stores each record whose version is greater (bytewise) than the stored one; the others are
  // stale. Records are handled in order, so a later duplicate is weighed against an earlier one.
  // The account keeps at most `max_account_bytes` (counted by `stored_size`) and at most
  // `max_account_records` records: a push that would grow either past its bound stores nothing
  // and answers `over_quota` (one that grows neither always goes through).
  virtual base::Result<PushResult> push(std::string_view account_id, const std::vector<Record>& records,
                                        std::int64_t max_account_bytes = kNoQuota,
                                        std::int64_t max_account_records = kNoQuota) = 0;

  // The `stored_size` of the records the account keeps, summed, and how many they are.
  virtual base::Result<std::int64_t> stored_bytes(std::string_view account_id) = 0;
  virtual base::Result<std::int64_t> stored_records(std::string_view account_id) = 0;

  // Up to `limit` records after `since` in cursor order, stopping early once the ciphertexts
  // passed `max_bytes` (always at least one record when any waits).
  virtual base::Result<PullPage> pull(std::string_view account_id, std::int64_t since, int limit,
                                      std::size_t max_bytes) = 0;

  virtual base::Result<std::int64_t> newest_cursor(std::string_view account_id) = 0;

  // How many calls the store can put to use at once; the server runs at least this many store
  // threads, so that no call that could go ahead waits for a thread.
  virtual int useful_calls() const = 0;

  // Set before serving; called for every committed push that stored something.
  virtual void set_notice_handler(NoticeHandler handler) = 0;

  // Stops notices and closes the backend; later calls fail.
  virtual void close() = 0;
};

// "sqlite:PATH" or "postgresql://..." / "postgres://..." (a libpq connection URI).
base::Result<std::unique_ptr<Store>> open(std::string_view spec, const StoreOptions& options = {});

}  // namespace sync_server::store
