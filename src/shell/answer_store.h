// Long answers for a page, kept until the page reads them as data (a fetch of the page's own
// scheme) instead of receiving them as the source of a script it would have to parse as code.
// Each waits under a one-shot token that cannot be guessed, belongs to one window, and goes
// once served, once expired or when its window's page goes away. Not thread-safe: the window
// keeps it on its main thread.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace shell {

class AnswerStore {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AnswerStore(Clock::duration lifetime) : lifetime_(lifetime) {}
  AnswerStore(const AnswerStore&) = delete;
  AnswerStore& operator=(const AnswerStore&) = delete;
  ~AnswerStore() { clear(); }

  // Keeps `message` for `owner` and gives the token to read it with (32 hex digits).
  base::Result<std::string> put(std::string owner, std::string message, Clock::time_point now);

  // The message under `token` when `owner` put it and it has not expired; it is removed.
  std::optional<std::string> take(std::string_view owner, std::string_view token, Clock::time_point now);

  // Forgets what `owner` has not read (its page reloads or closes).
  void drop_owner(std::string_view owner);
  // Forgets what has waited longer than the lifetime.
  void expire(Clock::time_point now);
  void clear();

  bool empty() const { return entries_.empty(); }
  Clock::duration lifetime() const { return lifetime_; }

 private:
  struct Entry {
    std::string owner;
    std::string message;
    Clock::time_point until;
  };
  Clock::duration lifetime_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// Overwrites the text before it is freed: answers may hold the plain text of locked notes.
void wipe(std::string& text);

}  // namespace shell
