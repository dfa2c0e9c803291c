// Result values used across the code base.
//
// Every fallible call returns `Result<T>`: either a value or an `Error`. An `Error` keeps a
// chain of messages, top-level first; `message()` is the top-level text shown to callers and
// `full()` joins the whole chain with ": " for logs. Exceptions never cross module boundaries.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // The top-level message, without causes.
  const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }

  // The top-level message followed by each cause, joined by ": ".
  std::string full() const {
    std::string out;
    for (const auto& part : chain_) {
      if (!out.empty()) out += ": ";
      out += part;
    }
    return out;
  }

  // A new error whose top-level message is `context` and whose cause is this error.
  Error context(std::string context) const {
    Error wrapped(std::move(context));
    wrapped.chain_.insert(wrapped.chain_.end(), chain_.begin(), chain_.end());
    return wrapped;
  }

  const std::vector<std::string>& chain() const { return chain_; }

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Wraps the error of `result` (if any) with `context` in front of it.
template <class T>
Result<T> with_context(Result<T> result, std::string context) {
  if (result) return result;
  return std::unexpected<Error>(result.error().context(std::move(context)));
}

}  // namespace base
