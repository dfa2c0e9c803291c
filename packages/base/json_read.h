// Strict reading of JSON text that comes from outside the process: the sync server, the page,
// the keyring, the MCP client.
//
// `parse_strict` accepts exactly one JSON value surrounded only by white space and refuses what
// a lenient reader would let through: a key given twice in one object, nesting past a fixed
// depth (counted before a level past it is built, so deep input never reaches a recursive copy),
// invalid UTF-8, numbers beyond the range of a double, and trailing text. The field readers then
// take values of one exact type; an integer must be written as an integer (no fraction, no
// exponent) and fit the target. Every function is pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Deeper input is refused: copying, comparing or writing a value recurses once per level.
constexpr int kMaxNesting = 128;

// The byte offset of the first bracket that opens a level past `max_depth`, if any. Brackets
// inside strings do not count; on a valid prefix the count equals the parser's depth.
std::optional<std::size_t> too_deep_at(std::string_view text, int max_depth = kMaxNesting);

// One JSON value, strictly (see above). The error text says what was wrong and where.
// The text is first walked once by a reader of our own, which builds the value without the
// library's per-character lexer; on any fault it gives up and the library's reader reads the same
// text again, so every refusal and its text come from one place.
Result<Json> parse_strict(std::string_view text, int max_depth = kMaxNesting);

// The same, refusing a text of more than `max_values` values (containers, members and items
// all count) as soon as the reader meets one more: the tree's memory stays proportional to the
// bound, however many tiny values the text packs (a body of "[0,0,...]").
Result<Json> parse_strict_bounded(std::string_view text, std::size_t max_values, int max_depth = kMaxNesting);

// The same strict reading into an insertion-ordered value: objects keep their members in the
// order of the text. Linear in the text, however many keys an object has.
Result<OrderedJson> parse_strict_ordered(std::string_view text, int max_depth = kMaxNesting);

namespace detail {
// The two readers behind the strict readings, each alone, for tests that hold one against the
// other. `read_fast` answers nothing when it gives up. J is Json or OrderedJson.
template <class J>
std::optional<J> read_fast(std::string_view text, int max_depth, std::size_t max_values);
template <class J>
Result<J> read_with_library(std::string_view text, int max_depth, std::size_t max_values);
}  // namespace detail

// The text of the value of the top-level member `key` of the object that `text` holds (the last
// one when the key is given twice, as the reader keeps), read without parsing the rest and
// without recursion; nothing when there is none before the text stops being well formed. Lets a
// refused message still be answered by its id, and a number be echoed as it was written.
std::optional<std::string_view> top_level_member(std::string_view text, std::string_view key);

// Field readers for an object. `what` names the object in error texts ("pull answer"); each
// error names the key: "pull answer: cursor: expected an integer".
Result<const Json*> require_object(const Json& value, std::string_view what);
Result<std::string> required_string(const Json& object, std::string_view key, std::string_view what);
// Absent or null gives nullopt; any other type than a string is an error.
Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key,
                                                   std::string_view what);
Result<bool> required_bool(const Json& object, std::string_view key, std::string_view what);
Result<std::int64_t> required_i64(const Json& object, std::string_view key, std::string_view what);
Result<std::uint64_t> required_u64(const Json& object, std::string_view key, std::string_view what);
// A JSON integer token (number_integer or number_unsigned) that fits the target type.
Result<std::int64_t> as_i64(const Json& value);
Result<std::uint64_t> as_u64(const Json& value);

}  // namespace base::json
