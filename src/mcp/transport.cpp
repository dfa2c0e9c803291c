// The serving loop: reads standard input line by line with blocking reads, answers each request
// on standard output before it reads on, and reports how it ended.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <exception>

#include "base/utf8.h"
#include "mcp/server.h"

namespace mcp {
namespace {

std::string os_error(int code) { return std::strerror(code); }

// One line of input, or the note that a line was longer than the limit (its bytes were dropped).
struct Line {
  std::string text;
  bool too_long = false;
};

// Reads lines from a file descriptor: a line ends at a line feed, which (with a carriage
// return just before it) is not part of it; the last line may lack the line feed. A line longer
// than `kMaxLineBytes` is not kept: the rest of it is read and dropped up to its line feed.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, nothing at the end of input, or the read failure.
  base::Result<std::optional<Line>> next() {
    while (true) {
      if (auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        if (dropping_ || nl > kMaxLineBytes) {
          buffer_.erase(0, nl + 1);
          scanned_ = 0;
          dropping_ = false;
          return std::optional<Line>(Line{{}, true});
        }
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return checked(std::move(line));
      }
      if (buffer_.size() > kMaxLineBytes) {
        // No line feed yet and already too long: keep nothing of it.
        dropping_ = true;
        buffer_.clear();
      }
      scanned_ = buffer_.size();
      if (at_end_) {
        if (dropping_) {
          dropping_ = false;
          buffer_.clear();
          scanned_ = 0;
          return std::optional<Line>(Line{{}, true});
        }
        if (buffer_.empty()) return std::optional<Line>();
        std::string line = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return checked(std::move(line));
      }
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::fail(base::Error(os_error(errno)).context("failed to read standard input"));
      }
      if (n == 0)
        at_end_ = true;
      else
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  static base::Result<std::optional<Line>> checked(std::string line) {
    if (!base::utf8::is_valid(line)) {
      return base::fail(base::Error("stream did not contain valid UTF-8").context("failed to read standard input"));
    }
    return std::optional<Line>(Line{std::move(line), false});
  }

  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of `buffer_` known to hold no line feed
  bool dropping_ = false;    // inside a line that is too long, up to its line feed
  bool at_end_ = false;
};

// Writes all of `bytes`; the descriptor is unbuffered, so a successful write is flushed.
base::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::Error(os_error(errno)).context("failed to write standard output"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void report(const std::string& text) {
  const std::string line = "morvik mcp: " + text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

boost::asio::awaitable<base::Status> serve() {
  Server server;
  LineReader input(STDIN_FILENO);
  while (true) {
    auto line = input.next();
    if (!line) co_return base::fail(line.error());
    if (!*line) co_return base::Status{};
    std::string out;
    if ((*line)->too_long) {
      out = answer_line(
          error_response(nullptr, -32700, "Parse error: line longer than " + std::to_string(kMaxLineBytes) + " bytes"),
          {});
    } else {
      const std::string& text = (*line)->text;
      if (base::utf8::trim(text).empty()) continue;
      auto answer = co_await server.handle_line(text);
      if (!answer) continue;
      out = answer_line(*answer, text);
    }
    out += '\n';
    if (auto st = write_all(STDOUT_FILENO, out); !st) co_return st;
  }
}

int run() {
  std::optional<boost::asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception& e) {
    report(e.what());
    return 1;
  }
  base::Status outcome = base::fail("the serving loop did not finish");
  boost::asio::co_spawn(*runtime, serve(), [&](std::exception_ptr error, base::Status status) {
    if (!error) {
      outcome = std::move(status);
      return;
    }
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      outcome = base::fail(std::string("internal error: ") + e.what());
    } catch (...) {
      outcome = base::fail("internal error");
    }
  });
  try {
    runtime->run();
  } catch (const std::exception& e) {
    outcome = base::fail(std::string("internal error: ") + e.what());
  }
  if (!outcome) {
    report(outcome.error().full());
    return 1;
  }
  return 0;
}

}  // namespace mcp
