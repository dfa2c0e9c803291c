// Helpers for the self-update tests: throwaway minisign keys, gzip tar archives built entry by
// entry (also hostile ones), and a tiny HTTP server on 127.0.0.1.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace update_support {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates missing parent folders and replaces an existing file. The stream closes on return, so a
// command run next sees the whole content.
inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string base64(std::string_view bytes) {
  // The length sodium gives includes the closing NUL: 3 bytes ask for 5 characters, four of Base64
  // and the NUL that the resize below cuts off.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Quotes one argument for /bin/sh.
inline std::string sh_quote(const std::string& s) {
  // Nothing can be escaped inside single quotes, so a quote in the text closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Gives the raw value of std::system: zero is success, anything else a wait status and not the
// plain exit code. Arguments have to be quoted with sh_quote first.
inline int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A key pair made by minisign itself, without a password.
struct KeyPair {
  fs::path public_file, secret_file;
  // Encodes the whole public key file, its comment line included, not just the key line.
  std::string pubkey_setting() const { return base64(read_file(public_file)); }

  // Needs minisign on the PATH. With -f a repeated name overwrites the earlier pair; a failed run
  // is recorded as a test failure, yet the paths are still returned.
  static KeyPair make(const fs::path& dir, const std::string& name) {
    KeyPair k{dir / (name + ".pub"), dir / (name + ".key")};
    fs::create_directories(dir);
    EXPECT_EQ(run("minisign -G -W -f -p " + sh_quote(k.public_file) + " -s " + sh_quote(k.secret_file)), 0);
    return k;
  }

  // The Base64 signature file of `bytes`, signed with this key and `trusted` as trusted comment.
  std::string sign(std::string_view bytes, const std::string& trusted, bool legacy = false) const {
    // The input and the signature have fixed names beside the secret key, so calls for keys in the
    // same folder must not overlap.
    auto dir = secret_file.parent_path();
    auto file = dir / "to-sign.bin";
    write_file(file, bytes);
    // Without this a failed run could hand back the signature of an earlier call; now it reads as
    // an empty string.
    fs::remove(dir / "to-sign.bin.minisig");
    // The -l flag selects minisign's older format, which signs the data itself instead of its
    // hash.
    EXPECT_EQ(run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + sh_quote(secret_file) + " -m " +
                  sh_quote(file) + " -t " + sh_quote(trusted)),
              0);
    return base64(read_file(dir / "to-sign.bin.minisig"));
  }
};

// One tar entry.
struct Entry {
  // Handed to libarchive without cleaning, so a test can use an absolute path or one with "..".
  std::string path;
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string data;      // file contents
  std::string link;      // symbolic link target
  std::string hardlink;  // hard link target
};

inline Entry file_entry(std::string path, std::string data, mode_t perm = 0644) {
  return Entry{std::move(path), AE_IFREG, perm, std::move(data), {}, {}};
}
inline Entry dir_entry(std::string path) { return Entry{std::move(path), AE_IFDIR, 0755, {}, {}, {}}; }
inline Entry link_entry(std::string path, std::string target) {
  return Entry{std::move(path), AE_IFLNK, 0777, {}, std::move(target), {}};
}
// Tar marks a hard link by its target and not by a file type, so the entry is a regular one with
// hardlink set, which tar() tests before the type.
inline Entry hardlink_entry(std::string path, std::string target) {
  return Entry{std::move(path), AE_IFREG, 0644, {}, {}, std::move(target)};
}
inline Entry special_entry(std::string path, mode_t type) { return Entry{std::move(path), type, 0644, {}, {}, {}}; }

// A tar archive (gzip-compressed unless `gzip` is false) holding exactly `entries`.
inline std::string tar(const std::vector<Entry>& entries, bool gzip = true) {
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The archive has to fit in these 8 MiB, since libarchive does not grow a caller's buffer. It
  // reports the bytes written through used.
  std::vector<char> buffer(8 << 20);
  size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(a, buffer.data(), buffer.size(), &used), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    // A fixed time instead of the clock keeps the entry headers the same from run to run.
    archive_entry_set_mtime(entry, 1700000000, 0);
    if (!e.hardlink.empty()) {
      archive_entry_set_hardlink(entry, e.hardlink.c_str());
      // The header announces how many bytes follow it, and a link has no body.
      archive_entry_set_size(entry, 0);
    } else if (e.type == AE_IFLNK) {
      archive_entry_set_symlink(entry, e.link.c_str());
      archive_entry_set_size(entry, 0);
    } else if (e.type == AE_IFCHR || e.type == AE_IFBLK) {
      archive_entry_set_rdev(entry, makedev(1, 3));
    } else {
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing flushes the compressor and writes the end of the archive, so used is final after this
  // call and not before.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// Serves fixed bodies by path on 127.0.0.1 (404 for the rest) until dropped.
class HttpServer {
 public:
  // Port 0 lets the system choose a free port, which url() reads back. The first accept is queued
  // before the thread starts, because run() returns at once when it has no work.
  HttpServer() : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // The thread uses the members below, so it is joined before they are destroyed; stop() lets a
  // handler already running finish first.
  ~HttpServer() {
    io_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  // May be called while the server runs, as the serving thread reads bodies_ under the same mutex.
  // A second put for a path replaces its body.
  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    bodies_[path] = std::move(body);
  }
  // Counts requests for this exact target, query string included and 404 answers too; a target not
  // yet asked for gives 0.
  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    return hits_[path];
  }

 private:
  // The next accept is queued after the current connection has been served, so requests are
  // handled one at a time. An accept error ends the chain.
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      serve(std::move(socket));
      accept();
    });
  }
  void serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    timeval limit{5, 0};  // a silent client cannot hold the server
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code ec;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    http::response<http::string_body> response;
    response.version(11);
    response.keep_alive(false);
    {
      std::lock_guard lock(mutex_);
      std::string target(request.target());
      ++hits_[target];
      auto it = bodies_.find(target);
      response.result(it == bodies_.end() ? http::status::not_found : http::status::ok);
      if (it != bodies_.end()) response.body() = it->second;
    }
    // Derives Content-Length from the body, so it has to follow the assignment above.
    response.prepare_payload();
    http::write(socket, response, ec);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  // Declared before acceptor_, which is built on it and must be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, int> hits_;
};

}  // namespace update_support
