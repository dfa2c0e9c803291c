// The self-update service's downloads, through the HTTPS client with the compiled-in roots.
#pragma once

#include "shell/update/updater.h"

namespace app_lib {

// Fetches on its own small event loop on the calling thread (the updater calls it from the
// blocking pool); https everywhere, plain http only to this machine. Thread-safe.
shell::update::Fetch update_fetch();

}  // namespace app_lib
