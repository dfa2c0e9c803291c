// Writing JSON text piece by piece, byte for byte as the JSON library writes a compact value
// (its "replace" handling of invalid UTF-8 included), for answers written straight from their
// sources without building a value first. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace base::json {

// Appends `text` as a JSON string: \b \t \n \f \r \" \\ escaped short, other control
// characters as \u00xx, everything else as UTF-8; invalid UTF-8 gets replacement characters.
void append_string(std::string& out, std::string_view text);

}  // namespace base::json
