#include "base/json_read.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

namespace base::json {
namespace {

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

const Json* find_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Drops the library's "[json.exception.parse_error.NNN] " tag and keeps its description: the
// position and the kind of fault. The text the reader quotes ("; last read: '...'") is cut off,
// with all after it: it is outside text, perhaps a secret or a note.
std::string describe(const Json::exception& e) {
  std::string_view what = e.what();
  if (auto close = what.find("] "); what.starts_with("[") && close != std::string_view::npos) {
    what.remove_prefix(close + 2);
  }
  if (auto quoted = what.find("; last read: "); quoted != std::string_view::npos) what = what.substr(0, quoted);
  return std::string(what);
}

}  // namespace

std::optional<std::size_t> too_deep_at(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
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
      --depth;
    }
  }
  return std::nullopt;
}

namespace {

// Builds a value from the reader's events with an explicit stack (no recursion), refusing a key
// given twice in one object. Members are appended in the order of the text; an ordered object
// is appended to directly, so many keys stay linear (its own insert searches every key).
template <class J>
class StrictBuilder {
 public:
  using string_t = typename J::string_t;

  explicit StrictBuilder(std::size_t max_values = std::numeric_limits<std::size_t>::max()) : max_values_(max_values) {}

  bool null() { return add(J(nullptr)); }
  bool boolean(bool v) { return add(J(v)); }
  bool number_integer(typename J::number_integer_t v) { return add(J(v)); }
  bool number_unsigned(typename J::number_unsigned_t v) { return add(J(v)); }
  bool number_float(typename J::number_float_t v, const string_t&) { return add(J(v)); }
  bool string(string_t& v) { return add(J(std::move(v))); }
  bool binary(typename J::binary_t&) { return fail_with("binary values are not JSON"); }
  bool start_object(std::size_t) {
    if (!add(J::object())) return false;
    if constexpr (kOrdered) keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) {
    if constexpr (kOrdered) {
      if (!keys_.back().insert(k).second) return fail_with(duplicate(k));
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    if constexpr (kOrdered) keys_.pop_back();
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return add(J::array()); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    return fail_with(describe(e));
  }

  J take() { return std::move(root_); }

  static constexpr bool kOrdered = requires { typename J::object_t::Container; };
  static std::string duplicate(const string_t& k) { return "duplicate key \"" + k + "\""; }
  const std::string& error() const { return error_; }

 private:
  // Places `value` in the innermost open container (or as the root); a container is opened.
  bool add(J value) {
    if (++values_ > max_values_) return fail_with("more than " + std::to_string(max_values_) + " values");
    const bool container = value.is_object() || value.is_array();
    J* placed = nullptr;
    if (open_.empty()) {
      root_ = std::move(value);
      placed = &root_;
    } else if (J& parent = *open_.back(); parent.is_array()) {
      auto& items = parent.template get_ref<typename J::array_t&>();
      items.push_back(std::move(value));
      placed = &items.back();
    } else {
      auto& members = parent.template get_ref<typename J::object_t&>();
      if constexpr (kOrdered) {
        auto& in_order = static_cast<typename J::object_t::Container&>(members);
        in_order.emplace_back(std::move(key_), std::move(value));
        placed = &in_order.back().second;
      } else {
        // A map finds a key given twice itself, with no set of keys per object beside it.
        auto [at, fresh] = members.try_emplace(std::move(key_), std::move(value));
        if (!fresh) return fail_with(duplicate(at->first));
        placed = &at->second;
      }
    }
    if (container) open_.push_back(placed);
    return true;
  }
  bool fail_with(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  J root_;
  std::vector<J*> open_;
  std::vector<std::unordered_set<std::string>> keys_;
  string_t key_;
  std::string error_;
  const std::size_t max_values_;
  std::size_t values_ = 0;
};

// A reader that walks the text once, with an explicit stack, and feeds the same builder as the
// library's reader. It takes only what that reader would take, with the same value; on anything
// else it gives up (answers false) rather than describe the fault, and the library's reader runs.
class FastReader {
 public:
  explicit FastReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  template <class J>
  bool read(StrictBuilder<J>& out, int max_depth) {
    std::vector<bool> in_object;  // one per open container
    for (;;) {
      // A value is due.
      skip_space();
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
        case '[': {
          const bool object = *p_ == '{';
          if (static_cast<long>(in_object.size()) >= max_depth) return false;
          if (!(object ? out.start_object(kUnknownSize) : out.start_array(kUnknownSize))) return false;
          ++p_;
          skip_space();
          if (p_ < end_ && *p_ == (object ? '}' : ']')) {
            ++p_;
            if (!(object ? out.end_object() : out.end_array())) return false;
            break;
          }
          in_object.push_back(object);
          if (object && !key(out)) return false;
          continue;
        }
        case '"': {
          std::string text;
          if (!string(text) || !out.string(text)) return false;
          break;
        }
        case 't':
          if (!literal("true") || !out.boolean(true)) return false;
          break;
        case 'f':
          if (!literal("false") || !out.boolean(false)) return false;
          break;
        case 'n':
          if (!literal("null") || !out.null()) return false;
          break;
        default:
          if (!number(out)) return false;
      }
      // A value is complete: close what it completes, then expect the next item or the end.
      for (;;) {
        skip_space();
        if (in_object.empty()) return p_ == end_;
        if (p_ == end_) return false;
        const bool object = in_object.back();
        if (*p_ == ',') {
          ++p_;
          if (object && !key(out)) return false;
          break;
        }
        if (*p_ != (object ? '}' : ']')) return false;
        ++p_;
        in_object.pop_back();
        if (!(object ? out.end_object() : out.end_array())) return false;
      }
    }
  }

 private:
  static constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // A member's key and its colon; the value is due after it.
  template <class J>
  bool key(StrictBuilder<J>& out) {
    skip_space();
    std::string text;
    if (p_ == end_ || *p_ != '"' || !string(text)) return false;
    skip_space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return out.key(text);
  }

  // Bytes copied as they are: printable ASCII but the quote and the backslash.
  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    return plain;
  }();

  unsigned byte(std::size_t i) const { return static_cast<unsigned char>(p_[i]); }
  bool byte_in(std::size_t i, unsigned low, unsigned high) const {
    return static_cast<std::size_t>(end_ - p_) > i && byte(i) >= low && byte(i) <= high;
  }

  // The length of the well-formed UTF-8 sequence at p_ (RFC 3629: no overlong forms, no
  // surrogates, nothing past U+10FFFF), or 0.
  std::size_t utf8_sequence() const {
    const unsigned lead = byte(0);
    if (lead >= 0xC2 && lead <= 0xDF) return byte_in(1, 0x80, 0xBF) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
      const bool ok = byte_in(1, lead == 0xE0 ? 0xA0 : 0x80, lead == 0xED ? 0x9F : 0xBF) && byte_in(2, 0x80, 0xBF);
      return ok ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
      const bool ok = byte_in(1, lead == 0xF0 ? 0x90 : 0x80, lead == 0xF4 ? 0x8F : 0xBF) && byte_in(2, 0x80, 0xBF) &&
                      byte_in(3, 0x80, 0xBF);
      return ok ? 4 : 0;
    }
    return 0;
  }

  // Four hex digits after "\u", or -1.
  long hex4() {
    if (end_ - p_ < 4) return -1;
    long value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  // The escape after a backslash at p_, decoded onto `out`; a surrogate must come in a pair.
  bool escape(std::string& out) {
    if (++p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    long code = hex4();
    if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      const long low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    const auto put = [&](long bits) { out += static_cast<char>(bits); };
    if (code < 0x80) {
      put(code);
    } else if (code < 0x800) {
      put(0xC0 | (code >> 6));
      put(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      put(0xE0 | (code >> 12));
      put(0x80 | ((code >> 6) & 0x3F));
      put(0x80 | (code & 0x3F));
    } else {
      put(0xF0 | (code >> 18));
      put(0x80 | ((code >> 12) & 0x3F));
      put(0x80 | ((code >> 6) & 0x3F));
      put(0x80 | (code & 0x3F));
    }
    return true;
  }

  // The string whose opening quote is at p_. Runs of plain bytes and well-formed UTF-8 are
  // appended whole: a ciphertext of Base64 is one scan and one copy.
  bool string(std::string& out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      for (;;) {
        while (p_ < end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
        if (p_ == end_ || byte(0) < 0x80) break;
        const std::size_t length = utf8_sequence();
        if (length == 0) return false;
        p_ += length;
      }
      out.append(run, p_);
      if (p_ == end_) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\' || !escape(out)) return false;  // a control byte, or a bad escape
    }
  }

  bool digits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > start;
  }

  // A number by the JSON grammar, typed as the library types it: an integer that fits is
  // unsigned, or signed when negative; anything else a double, which must be finite.
  template <class J>
  bool number(StrictBuilder<J>& out) {
    const char* start = p_;
    const bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
      integral = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
      integral = false;
    }
    if (integral && negative) {
      std::int64_t value = 0;
      if (std::from_chars(start, p_, value).ec == std::errc()) return out.number_integer(value);
    } else if (integral) {
      std::uint64_t value = 0;
      if (std::from_chars(start, p_, value).ec == std::errc()) return out.number_unsigned(value);
    }
    // Rounds as strtod does; a value out of a double's range (either way) is left to the library.
    double value = 0;
    const auto [end, ec] = std::from_chars(start, p_, value);
    if (ec != std::errc() || end != p_ || !std::isfinite(value)) return false;
    static const typename J::string_t kNoText;
    return out.number_float(value, kNoText);
  }

  const char* p_;
  const char* const end_;
};

}  // namespace

namespace detail {

template <class J>
Result<J> read_with_library(std::string_view text, int max_depth, std::size_t max_values) {
  // The reader would skip a byte order mark; only white space may surround the value.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("syntax error at byte 1: unexpected byte order mark");
  // The reader takes a NUL byte for the end of its input; JSON allows none, not even in strings.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return fail("syntax error at byte " + std::to_string(nul + 1) + ": unexpected NUL byte");
  }
  if (auto at = too_deep_at(text, max_depth)) {
    return fail("nesting deeper than " + std::to_string(max_depth) + " levels at byte " + std::to_string(*at + 1));
  }
  StrictBuilder<J> builder(max_values);
  try {
    if (!J::sax_parse(text.begin(), text.end(), &builder)) {
      return fail(builder.error().empty() ? std::string("syntax error") : builder.error());
    }
  } catch (const Json::exception& e) {
    return fail(describe(e));
  }
  return builder.take();
}

template <class J>
std::optional<J> read_fast(std::string_view text, int max_depth, std::size_t max_values) {
  StrictBuilder<J> builder(max_values);
  if (!FastReader(text).read(builder, max_depth)) return std::nullopt;
  return builder.take();
}

template std::optional<Json> read_fast(std::string_view, int, std::size_t);
template std::optional<OrderedJson> read_fast(std::string_view, int, std::size_t);
template Result<Json> read_with_library(std::string_view, int, std::size_t);
template Result<OrderedJson> read_with_library(std::string_view, int, std::size_t);

}  // namespace detail

namespace {

template <class J>
Result<J> parse_with_builder(std::string_view text, int max_depth,
                             std::size_t max_values = std::numeric_limits<std::size_t>::max()) {
  if (auto value = detail::read_fast<J>(text, max_depth, max_values)) return std::move(*value);
  return detail::read_with_library<J>(text, max_depth, max_values);
}

}  // namespace

Result<Json> parse_strict(std::string_view text, int max_depth) { return parse_with_builder<Json>(text, max_depth); }

Result<Json> parse_strict_bounded(std::string_view text, std::size_t max_values, int max_depth) {
  return parse_with_builder<Json>(text, max_depth, max_values);
}

Result<OrderedJson> parse_strict_ordered(std::string_view text, int max_depth) {
  return parse_with_builder<OrderedJson>(text, max_depth);
}

namespace {

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  return i;
}

// The end of the string that opens at `i` (one past its closing quote), or npos.
std::size_t skip_string(std::string_view text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      return i + 1;
  }
  return std::string_view::npos;
}

// The end of the value that starts at `i`, counting brackets without recursion, or npos.
std::size_t skip_value(std::string_view text, std::size_t i) {
  if (i >= text.size()) return std::string_view::npos;
  if (text[i] == '"') return skip_string(text, i);
  if (text[i] != '{' && text[i] != '[') {
    while (i < text.size() && std::string_view(",}] \t\r\n").find(text[i]) == std::string_view::npos) ++i;
    return i;
  }
  std::size_t depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = skip_string(text, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> top_level_member(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  std::size_t i = skip_space(text, 0);
  if (i >= text.size() || text[i] != '{') return found;
  i = skip_space(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    const std::size_t key_end = skip_string(text, i);
    if (key_end == std::string_view::npos) return found;
    const std::string_view raw_key = text.substr(i + 1, key_end - i - 2);
    bool matches = raw_key == key;
    if (!matches && raw_key.find('\\') != std::string_view::npos && raw_key.size() <= 6 * key.size()) {
      // An escaped key ("\u0069d") names the same member as its plain form.
      Json decoded = Json::parse(text.substr(i, key_end - i), nullptr, false);
      matches = decoded.is_string() && decoded.get_ref<const std::string&>() == key;
    }
    i = skip_space(text, key_end);
    if (i >= text.size() || text[i] != ':') return found;
    const std::size_t value_start = skip_space(text, i + 1);
    const std::size_t value_end = skip_value(text, value_start);
    if (value_end == std::string_view::npos || value_end == value_start) return found;
    if (matches) found = text.substr(value_start, value_end - value_start);
    i = skip_space(text, value_end);
    if (i >= text.size() || text[i] != ',') return found;
    i = skip_space(text, i + 1);
  }
  return found;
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

Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key, std::string_view what) {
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
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0) return fail("integer out of range");
    return static_cast<std::uint64_t>(n);
  }
  return fail("expected an integer");
}

namespace {

// A required field read by `read` (as_i64 or as_u64), its failure named after the field.
template <class T>
Result<T> required_number(const Json& object, std::string_view key, std::string_view what,
                          Result<T> (*read)(const Json&)) {
  const Json* field = find_field(object, key);
  if (field == nullptr) return fail(field_error(what, key, "missing"));
  auto n = read(*field);
  if (!n) return fail(field_error(what, key, n.error().message()));
  return *n;
}

}  // namespace

Result<std::int64_t> required_i64(const Json& object, std::string_view key, std::string_view what) {
  return required_number<std::int64_t>(object, key, what, as_i64);
}

Result<std::uint64_t> required_u64(const Json& object, std::string_view key, std::string_view what) {
  return required_number<std::uint64_t>(object, key, what, as_u64);
}

}  // namespace base::json
