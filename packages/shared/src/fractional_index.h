// Sort keys of blocks within a day: base-62 fractional-index texts over the digits, the upper-case
// and the lower-case letters in ASCII order, compared bytewise. A key between two neighbours is
// made from the neighbours alone, so no other block is ever renumbered. Bytes outside the
// alphabet ("foreign" bytes, from an import or sync) are tolerated as documented per function.
// Pure functions that never fail; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace qor_shared::fractional_index {

// "a0".
std::string generate_first_key();

// A key that sorts after `key` ("a0" for the empty key).
std::string generate_key_after(std::string_view key);

// A key that sorts before `key` ("a0" for the empty key), except for keys holding no alphabet
// character other than "0", for which the answer is "0" followed by the key.
std::string generate_key_before(std::string_view key);

// A key between `lower` and `upper` when lower sorts before upper; an empty bound is open.
// Keys in the wrong order, or equal, give the key after `lower`.
std::string generate_key_between(std::string_view lower, std::string_view upper);

}  // namespace qor_shared::fractional_index
