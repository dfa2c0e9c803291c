// The engine's pass: push the outbox in batches, then pull and apply page by page, within the
// pass's bounds.
#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <iterator>
#include <string_view>
#include <unordered_set>

#include "base/log.h"
#include "blocking.h"
#include "sync_client.h"

namespace qor_shared::sync_client {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

void log_rejected(const std::string& record_id, const SyncError& error) {
  base::log::warn(kLogTarget, "[SYNC] Server rejected record " + record_id + ": " + error.display());
}

void log_acknowledged_nothing(std::size_t n) {
  base::log::warn(kLogTarget, "[SYNC] Push of " + std::to_string(n) + " records acknowledged nothing");
}

bool refused_alone(const SyncError& e) {
  return e.is(SyncError::Kind::Http) && (e.status() == 400 || e.status() == 413);
}

// The batch cut into pushes of at most `kPushBytes` each (a larger record alone), in order.
std::vector<std::vector<SyncRecord>> by_bytes(std::vector<SyncRecord> batch) {
  std::vector<std::vector<SyncRecord>> parts;
  std::size_t bytes = 0;
  for (auto& record : batch) {
    const std::size_t size = push_size(record);
    if (parts.empty() || (bytes + size > kPushBytes && !parts.back().empty())) {
      parts.emplace_back();
      bytes = 0;
    }
    bytes += size;
    parts.back().push_back(std::move(record));
  }
  return parts;
}

// Names one version of one record among those the server accepted from this pass.
std::string accepted_key(std::string_view record_id, std::string_view version) {
  std::string key(record_id);
  key.push_back('\0');
  key.append(version);
  return key;
}

void note_accepted(std::unordered_set<std::string>& accepted, const PushResponse& response) {
  for (const auto& ref : response.accepted) accepted.insert(accepted_key(ref.record_id, ref.version));
}

// The page without the records this pass pushed itself and the server accepted: versions are
// unique, so such a record is this device's own envelope coming back and holds nothing new.
std::vector<SyncRecord> without_accepted(std::vector<SyncRecord> records,
                                         const std::unordered_set<std::string>& accepted) {
  if (accepted.empty()) return records;
  std::erase_if(records, [&](const SyncRecord& r) { return accepted.contains(accepted_key(r.record_id, r.version)); });
  return records;
}

}  // namespace

std::vector<RecordRef> count_push(SyncOutcome& outcome, const PushResponse& response) {
  outcome.pushed += static_cast<std::uint32_t>(response.accepted.size());
  outcome.stale += static_cast<std::uint32_t>(response.stale.size());
  std::vector<RecordRef> refs;
  refs.reserve(response.accepted.size() + response.stale.size());
  refs.insert(refs.end(), response.accepted.begin(), response.accepted.end());
  refs.insert(refs.end(), response.stale.begin(), response.stale.end());
  return refs;
}

asio::awaitable<SyncResult<std::vector<RecordRef>>> SyncClient::push_part(
    const std::vector<SyncRecord>& part, SyncOutcome& outcome, std::unordered_set<std::string>& accepted) const {
  auto pushed = co_await push(part);
  if (pushed) {
    note_accepted(accepted, *pushed);
    co_return count_push(outcome, *pushed);
  }
  if (!refused_alone(pushed.error())) co_return fail(pushed.error());
  // Too large or refused as a whole: one record per request, so one bad record cannot hold back
  // the others.
  std::vector<RecordRef> refs;
  for (const auto& record : part) {
    std::vector<SyncRecord> alone;
    alone.push_back(record);
    auto one = co_await push(alone);
    if (one) {
      note_accepted(accepted, *one);
      auto got = count_push(outcome, *one);
      refs.insert(refs.end(), got.begin(), got.end());
    } else if (refused_alone(one.error())) {
      log_rejected(record.record_id, one.error());
      outcome.rejected.push_back(record.record_id);
      refs.push_back(RecordRef{record.record_id, record.version});
    } else {
      co_return fail(one.error());
    }
  }
  co_return refs;
}

asio::awaitable<SyncResult<SyncOutcome>> SyncClient::sync_once(const SyncStore& store,
                                                               const crypto::SecretKey& account_key,
                                                               PassContext context) const {
  SyncOutcome outcome;
  const auto started = Clock::now();
  const auto out_of_time = [&] { return Clock::now() - started >= context.limits.duration; };
  std::unordered_set<std::string> accepted;

  // Push: batch after batch until nothing is left, an acknowledgement removes nothing from the
  // outbox (the server named other versions: the same rows would come back for ever), or a
  // bound of the pass is reached.
  for (int batches = 0;; ++batches) {
    if (batches >= context.limits.push_batches || out_of_time()) {
      outcome.cut_short = "more local changes wait for the next pass";
      break;
    }
    auto batch = co_await run_blocking(
        context.blocking, std::bind(&SyncStore::next_outgoing, &store, std::cref(account_key), kPushBatch));
    if (!batch) co_return fail(SyncError::local(batch.error()));
    if (batch->empty()) break;
    const std::size_t sent = batch->size();

    std::vector<RecordRef> refs;
    for (const auto& part : by_bytes(std::move(*batch))) {
      auto got = co_await push_part(part, outcome, accepted);
      if (!got) co_return fail(got.error());
      refs.insert(refs.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
    }

    if (refs.empty()) {
      log_acknowledged_nothing(sent);
      break;
    }
    auto removed = co_await run_blocking(context.blocking, std::bind(&SyncStore::ack, &store, std::cref(refs)));
    if (!removed) co_return fail(SyncError::local(removed.error()));
    if (*removed == 0) {
      base::log::warn(kLogTarget, "[SYNC] Push of " + std::to_string(sent) +
                                      " records removed nothing from the outbox: the server named other versions");
      break;
    }
  }

  // Pull: page after page while the server has more and the cursor moves, within the bounds.
  // A page too large to read is asked for again with fewer records, down to one.
  auto since = co_await run_blocking(context.blocking, std::bind(&SyncStore::get_cursor, &store));
  if (!since) co_return fail(SyncError::local(since.error()));
  std::int64_t cursor = *since;
  std::uint32_t limit = kPullPage;
  for (int pages = 0;; ++pages) {
    if (pages >= context.limits.pull_pages || out_of_time()) {
      outcome.cut_short = "more changes from the server follow in the next pass";
      break;
    }
    auto page = co_await pull(cursor, limit);
    if (!page && page.error().answer_too_large() && limit > 1) {
      limit = std::max<std::uint32_t>(1, limit / 2);
      base::log::info(kLogTarget, "[SYNC] Pull answer too large; asking for " + std::to_string(limit) + " records");
      continue;
    }
    if (!page) co_return fail(page.error());
    const bool advanced = page->cursor > cursor;
    const std::optional<std::int64_t> next = advanced ? std::optional(page->cursor) : std::nullopt;
    if (!page->records.empty()) {
      // Still applied when nothing is left: the step also retries what waits for a parent. The
      // cursor moves in the same transaction.
      const std::size_t page_size = page->records.size();
      const std::vector<SyncRecord> news = without_accepted(std::move(page->records), accepted);
      auto counts =
          co_await run_blocking(context.blocking, [&] { return store.apply_remote(account_key, news, next); });
      if (!counts) co_return fail(SyncError::local(counts.error()));
      outcome.pulled += static_cast<std::uint32_t>(page_size);
      outcome.applied += counts->applied;
      outcome.failed += counts->failed;
    } else if (next) {
      auto stored = co_await run_blocking(context.blocking, std::bind(&SyncStore::set_cursor, &store, *next));
      if (!stored) co_return fail(SyncError::local(stored.error()));
    }
    if (next) cursor = *next;
    if (!(page->has_more && advanced)) break;
    limit = std::min(kPullPage, limit * 2);  // a smaller page was one large answer, not the rule
  }
  outcome.cursor = cursor;
  co_return outcome;
}

}  // namespace qor_shared::sync_client
