// Process entry: "--mcp" as the first argument runs the AI tool access server on standard
// input and output; anything else opens the desktop application.
#include <malloc.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "app/assembly.h"
#include "mcp/server.h"

namespace app {

int main(int argc, char** argv) {
  // Both modes seal, open or wipe with libsodium; its guarded memory needs it started.
  if (sodium_init() < 0) {
    constexpr std::string_view kMessage = "morvik: the cryptography library could not be initialised\n";
    (void)!::write(STDERR_FILENO, kMessage.data(), kMessage.size());
    return 1;
  }
  if (argc > 1 && std::strcmp(argv[1], "--mcp") == 0) return mcp::run();
  // The web view paints on the processor and composites on the graphics card: painting a page
  // of text there is as quick, and it spares the graphics memory a painter's caches of every
  // glyph and tile hold (about 40 MiB of the web process here). Set before any thread starts,
  // for the web process to inherit; a value the user gave is kept.
  ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  // Large blocks of memory (the block list's answer is tens of megabytes at a hundred thousand
  // notes) are mapped on their own and given back when freed. The allocator's default threshold
  // rises after the first such block is freed, and the next ones then stay in the heap, whose
  // pages the process keeps after the answer has gone (about 50 MiB at that size).
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  app_lib::run();
  return 0;
}

}  // namespace app

int main(int argc, char** argv) {
  // A closed pipe must turn into a failed write, not a killed process.
  std::signal(SIGPIPE, SIG_IGN);
  // Notes are private to their user: whatever this process or its web view create (database
  // companions, web storage, caches) is readable by the user alone, whatever the caller's umask.
  ::umask(077);
  return app::main(argc, argv);
}
