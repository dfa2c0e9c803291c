/*
 * Turns JSON text into a value tree and takes typed fields out of it, with every refusal returned
 * as a Result that carries a readable reason. Text goes through parse_strict, which scans the raw
 * bytes first and then watches the keys while the library parses. The field readers work on the
 * finished tree: they share one lookup and one message form, and the integer ones add their own
 * range checks. No state is kept between calls.
 */
#include "base/json_read.h"

#include <limits>
#include <unordered_set>
#include <vector>

namespace base::json {
namespace {

// With what "args", key "id" and problem "missing" the text is "args: id: missing"; an empty what
// gives "id: missing".
Error field_error(std::string_view what, std::string_view key, std::string_view problem) {
  std::string text;
  if (!what.empty()) {
    text += what;
    text += ": ";
  }
  text += key;
  text += ": ";
  text += problem;
  return Error(std::move(text));
}

// The pointer leads into `object` and is good only while that value lives unchanged. A value that
// is no object reads like one without the key, so callers who want that told apart call
// require_object first.
const Json* find_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Drops the library's "[json.exception.parse_error.NNN] " tag and keeps its description.
std::string describe(const Json::exception& e) {
  std::string_view what = e.what();
  if (auto close = what.find("] "); what.starts_with("[") && close != std::string_view::npos) {
    what.remove_prefix(close + 2);
  }
  return std::string(what);
}

}  // namespace

// Works on bytes in a loop, without recursion, and returns the zero-based offset of the first
// bracket beyond the limit. With max_depth 2, "[[1]]" passes and "[[[" gives 2. Whether brackets
// match is left to the parser.
std::optional<std::size_t> too_deep_at(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The flag covers just the one byte after a backslash, so \" stays inside the string while
      // the quote in \\" ends it.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Reached only above zero: a stray closing bracket must not push the count negative, which
      // would let later text nest deeper than the limit.
      --depth;
    }
  }
  return std::nullopt;
}

Result<Json> parse_strict(std::string_view text, int max_depth) {
  // The reader would skip a byte order mark; only white space may surround the value.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("syntax error at byte 1: unexpected byte order mark");
  // The reader takes a NUL byte for the end of its input; JSON allows none, not even in strings.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return fail("syntax error at byte " + std::to_string(nul + 1) + ": unexpected NUL byte");
  }
  // Checked before the parse, so that no tree is built for text nested too deep. The offset counts
  // from zero, the message from one.
  if (auto at = too_deep_at(text, max_depth)) {
    return fail("nesting deeper than " + std::to_string(max_depth) + " levels at byte " + std::to_string(*at + 1));
  }
  // One set of keys per open object; a key seen twice marks the whole text as refused.
  std::vector<std::unordered_set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!duplicate && !open_objects.empty() && parsed.is_string() &&
            !open_objects.back().insert(parsed.get_ref<const std::string&>()).second) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // True keeps the value in the tree; false would make the library discard it.
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), watch);
    // Looked at only after the whole text has parsed, so a syntax error further on is reported
    // instead of the duplicate.
    if (duplicate) return fail("duplicate key \"" + *duplicate + "\"");
    return value;
  } catch (const Json::exception& e) {
    return fail(describe(e));
  }
}

Result<const Json*> require_object(const Json& value, std::string_view what) {
  if (!value.is_object()) return fail(std::string(what) + ": expected an object");
  return &value;
}

Result<std::string> required_string(const Json& object, std::string_view key, std::string_view what) {
  const Json* field = find_field(object, key);
  if (field == nullptr) return fail(field_error(what, key, "missing"));
  if (!field->is_string()) return fail(field_error(what, key, "expected a string"));
  return field->get<std::string>();
}

// A missing key and an explicit null both give none, whereas required_string refuses null as not a
// string.
Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key,
                                                   std::string_view what) {
  const Json* field = find_field(object, key);
  if (field == nullptr || field->is_null()) return std::optional<std::string>{};
  if (!field->is_string()) return fail(field_error(what, key, "expected a string"));
  return std::optional<std::string>(field->get<std::string>());
}

Result<bool> required_bool(const Json& object, std::string_view key, std::string_view what) {
  const Json* field = find_field(object, key);
  if (field == nullptr) return fail(field_error(what, key, "missing"));
  if (!field->is_boolean()) return fail(field_error(what, key, "expected a boolean"));
  return field->get<bool>();
}

// The unsigned test comes first because is_number_integer is also true for unsigned values.
// 9223372036854775808 is therefore refused as out of range instead of turning negative, and 1.0 is
// refused because it is a floating-point number.
Result<std::int64_t> as_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail("integer out of range");
    }
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return fail("expected an integer");
}

Result<std::uint64_t> as_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Only signed values get here: -1 is out of range, while a non-negative number stored as signed
  // converts unchanged.
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0) return fail("integer out of range");
    return static_cast<std::uint64_t>(n);
  }
  return fail("expected an integer");
}

Result<std::int64_t> required_i64(const Json& object, std::string_view key, std::string_view what) {
  const Json* field = find_field(object, key);
  if (field == nullptr) return fail(field_error(what, key, "missing"));
  auto n = as_i64(*field);
  // as_i64 knows nothing of the field, so its reason is wrapped here, as in "args: n: integer out
  // of range".
  if (!n) return fail(field_error(what, key, n.error().message()));
  return *n;
}

Result<std::uint64_t> required_u64(const Json& object, std::string_view key, std::string_view what) {
  const Json* field = find_field(object, key);
  if (field == nullptr) return fail(field_error(what, key, "missing"));
  auto n = as_u64(*field);
  if (!n) return fail(field_error(what, key, n.error().message()));
  return *n;
}

}  // namespace base::json
