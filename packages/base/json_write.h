// Writing JSON text piece by piece, byte for byte as the JSON library writes a compact value
// (its "replace" handling of invalid UTF-8 included), for answers written straight from their
// sources without building a value first. Pure functions; thread-safe.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace base::json {

// Appends `text` as a JSON string: \b \t \n \f \r \" \\ escaped short, other control
// characters as \u00xx, everything else as UTF-8; invalid UTF-8 gets replacement characters.
void append_string(std::string& out, std::string_view text);

// Appends one sync record object as devices and the sync server send it, members in the JSON
// library's order; a record without ciphertext (a deletion) has no such member.
void append_sync_record(std::string& out, std::string_view record_id, std::string_view record_type,
                        std::string_view version, bool deleted, const std::optional<std::string>& ciphertext);

// Whether a text travels through a JSON list (read back by SQLite's json_each) unchanged: valid
// UTF-8 without control characters. Statements over a list of many rows read the others one by one.
bool listable(std::string_view text);

// Appends one row of texts, [a,b,...], to a JSON list begun with "[" (for json_each).
void append_list_row(std::string& list, std::initializer_list<std::string_view> texts);

}  // namespace base::json
