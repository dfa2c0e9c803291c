/*
 * Refuses the server mode with a message on standard error and returns 1.
 */
#include <cstdio>

#include "lib/assembly.h"

namespace app_lib {

int run_mcp() {
  std::fprintf(stderr, "morvik mcp: the AI tool access server is not available yet\n");
  return 1;
}

}  // namespace app_lib
