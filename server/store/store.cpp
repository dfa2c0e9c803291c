/*
 * Works out in memory what a push would change, and opens the backend that a store address names.
 * plan_push touches no database: given the rows already held, it replays the push over them in a
 * hash map and returns the rows to write together with the growth to check against the quota. open
 * goes by the prefix of the address alone.
 */
#include "store/store.h"

#include <unordered_map>

#include "store/pg_store.h"
#include "store/sqlite_store.h"

namespace sync_server::store {
namespace {

struct KeyHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& key) const {
    const std::hash<std::string_view> h;
    return h(key.first) * 31 + h(key.second);
  }
};

}  // namespace

PushPlan plan_push(const std::vector<Record>& records, const std::vector<StoredRecord>& stored) {
  struct State {
    std::optional<std::string_view> version;  // none: the account does not hold it
    std::int64_t size = 0;
    const Record* last = nullptr;  // its last accepted copy in this push
  };
  std::unordered_map<std::pair<std::string_view, std::string_view>, State, KeyHash> state;
  state.reserve(records.size() + stored.size());
  for (const auto& row : stored) state.try_emplace({row.record_type, row.record_id}, State{row.version, row.size});
  PushPlan plan;
  std::size_t accepted = 0;
  for (const auto& record : records) {
    State& now = state[{record.record_type, record.record_id}];
    if (now.version && *now.version >= record.version) {
      plan.stale.push_back({record.record_id, record.version});
      continue;
    }
    const std::int64_t size = stored_size(record);
    // Each copy is measured against the one before it, so the sum ends at the last copy's size
    // less the held one: with 200 bytes held, copies of 250 and then 230 add 50 and -20, which is
    // 30.
    plan.growth += size - now.size;
    if (!now.version) ++plan.added;
    now = State{record.version, size, &record};
    plan.accepted.push_back({record.record_id, record.version});
    ++accepted;
  }
  plan.writes.reserve(accepted);
  for (const auto& record : records) {
    // Addresses tell copies with equal keys apart, so an accepted copy replaced later in the push
    // is not written.
    if (state[{record.record_type, record.record_id}].last == &record) plan.writes.push_back(&record);
  }
  return plan;
}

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
