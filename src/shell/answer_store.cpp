/*
 * Keeps each answer in memory under a random token until its owner takes it, its deadline passes
 * or its owner is dropped. Both put and take sweep out expired entries first, so a late take finds
 * nothing even if no one called expire. Text that is discarded rather than taken is overwritten
 * before its memory is freed.
 */
#include "shell/answer_store.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace shell {
namespace {

base::Result<std::string> new_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // Bounded: getrandom only comes back short when a signal interrupts it.
  for (int tries = 0; got < sizeof bytes && tries < 8; ++tries) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0)
      got += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR)
      break;
  }
  if (got < sizeof bytes) return base::fail("no random bytes for an answer token");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    // High half first: byte 0xa7 gives 'a', then '7'.
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

void forget(std::string& message) {
  wipe(message);
  // The swap makes the temporary free the old buffer at once, which clear() need not do.
  std::string().swap(message);
}

}  // namespace

void wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
}

base::Result<std::string> AnswerStore::put(std::string owner, std::string message, Clock::time_point now) {
  expire(now);
  auto token = new_token();
  if (!token) {
    forget(message);
    return base::fail(token.error());
  }
  // With a lifetime of 30 s, an answer put at 100 s is already gone at 130 s, as expire counts the
  // deadline itself as past.
  entries_[*token] = Entry{std::move(owner), std::move(message), now + lifetime_};
  return std::move(*token);
}

std::optional<std::string> AnswerStore::take(std::string_view owner, std::string_view token, Clock::time_point now) {
  expire(now);
  auto it = entries_.find(token);
  // Another window's token is as unknown as a wrong one, and stays for its own window.
  if (it == entries_.end() || it->second.owner != owner) return std::nullopt;
  // Moved out before erase destroys the entry; wiping the text is then up to the caller.
  std::string message = std::move(it->second.message);
  entries_.erase(it);
  return message;
}

void AnswerStore::drop_owner(std::string_view owner) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.owner == owner) {
      forget(it->second.message);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void AnswerStore::expire(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.until <= now) {
      forget(it->second.message);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void AnswerStore::clear() {
  for (auto& [token, entry] : entries_) forget(entry.message);
  entries_.clear();
}

}  // namespace shell
