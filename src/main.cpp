// Process entry: "--mcp" as the first argument runs the AI tool access server on standard
// input and output; anything else opens the desktop application.
#include <csignal>
#include <cstring>

#include "lib/assembly.h"

namespace app {

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--mcp") == 0) return app_lib::run_mcp();
  app_lib::run();
  return 0;
}

}  // namespace app

int main(int argc, char** argv) {
  // A closed pipe must turn into a failed write, not a killed process.
  std::signal(SIGPIPE, SIG_IGN);
  return app::main(argc, argv);
}
