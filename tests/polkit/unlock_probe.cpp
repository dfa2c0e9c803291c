// Asks polkit, through the vault's own authenticator, whether this process may unlock the vault:
// prints its process id, waits for one line on standard input (the authentication agent for
// this process is registered by then), checks, and prints "authorized" or "refused: REASON".
// Exit code 0 when authorized, 1 otherwise. Run by tests/polkit/run-private-polkit.sh only.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/authenticator.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ACTION_ID\n", argv[0]);
    return 2;
  }
  std::printf("%d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  std::string go;
  if (!std::getline(std::cin, go)) return 2;
  auto outcome = platform::make_polkit_authenticator(argv[1])->authenticate("Unlock your notes");
  if (outcome) {
    std::printf("authorized\n");
    return 0;
  }
  std::printf("refused: %s\n", outcome.error().message().c_str());
  return 1;
}
