// The one-time import of notes from earlier editions of the product.
//
// On the first start with an empty notes database, `run_once` copies the blocks and inline code
// blocks of one earlier database into the notes database and records under the `sync_state`
// key "legacy_import_checked" that the check was made, so it happens at most once (until
// `reset_all_data` clears `sync_state`). The earlier database is never opened in place: it is
// copied (read only) into a private folder beside the notes database, and that copy is
// attached with its path bound as a parameter; nothing is created or changed next to the
// original. Called once by the start-up task; not meant for concurrent calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/sqlite.h"

namespace app_lib::legacy_import {

inline constexpr const char* kCheckedKey = "legacy_import_checked";
inline constexpr const char* kFromSandbox = "0.1.0 sandbox container";
inline constexpr const char* kFromEarlierEdition = "0.0.x Quenlow Notes";

// The candidate database files.
struct Sources {
  // The database a sandboxed release of this application kept in its container.
  std::filesystem::path sandbox_container;
  // The earlier editions' databases, in order of preference.
  std::vector<std::filesystem::path> earlier_editions;

  // From $HOME, this application's identifier and the earlier identifiers of the build
  // settings; none when HOME is unset or empty.
  static std::optional<Sources> for_app(const std::string& identifier);

  static Sources for_home(const std::filesystem::path& home, const std::string& identifier,
                          const std::vector<std::string>& earlier_identifiers);
};

struct AlreadyChecked {};
struct HasNotes {};
struct NothingToImport {};
struct Imported {
  std::string from;
  std::uint64_t blocks = 0;
  std::uint64_t inline_blocks = 0;
};

struct Outcome {
  std::variant<AlreadyChecked, HasNotes, NothingToImport, Imported> value;

  // "HasNotes", or `Imported { from: "0.0.x Quenlow Notes", blocks: 42, inline_blocks: 7 }`;
  // stored as the flag's value and logged by the start-up task.
  std::string debug_text() const;
};

base::Result<Outcome> run_once(const std::shared_ptr<base::sqlite::Pool>& pool, const Sources& sources);

// Attaches the database file at `path` as "src", the path bound as a parameter. Failures
// carry the context "can't open {shown}".
base::Status attach(base::sqlite::Connection& conn, const std::filesystem::path& path, const std::string& shown);

// Detaches "src"; a failure is ignored.
void detach(base::sqlite::Connection& conn);

}  // namespace app_lib::legacy_import
