// The user's preferred languages as the environment names them, for the web view: the locale
// may name a language whose locale data is not generated on this machine, in which case the C
// library (and with it WebKit's own guess) falls back to "C" and English.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace shell {

// BCP 47 tags, most preferred first, without repeats: the entries of LANGUAGE (a list split at
// ":"), then the first of LC_ALL, LC_MESSAGES and LANG that is set and not empty. "ko_KR.UTF-8"
// becomes "ko-KR"; "C", "POSIX" and malformed entries are skipped. `lookup` answers a variable's
// value or null. Empty when the environment names no language.
std::vector<std::string> preferred_languages(const std::function<const char*(const char*)>& lookup);

// The same for this process's environment.
std::vector<std::string> preferred_languages_from_environment();

}  // namespace shell
