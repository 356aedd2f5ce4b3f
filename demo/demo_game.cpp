// The demo game of scripts/demo: a stand-in for the game client that the
// launcher installs and boots. It tells that it was started, with which
// arguments and from where, on standard output and in the file
// $HOME/demo_game_received.txt, and then ends.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  std::string text = "Vandrel demo game " DEMO_GAME_VERSION " started.\n";
  for (int i = 0; i < argc; i++) {
    text += "  argument " + std::to_string(i) + ": '" + argv[i] + "'\n";
  }
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) text += std::string("  working directory: ") + cwd + "\n";
  text += "  process id: " + std::to_string(static_cast<long>(getpid())) + "\n";
  fputs(text.c_str(), stdout);
  fflush(stdout);
  const char* home = getenv("HOME");
  if (home && home[0]) {
    std::string path = std::string(home) + "/demo_game_received.txt";
    FILE* out = fopen(path.c_str(), "w");
    if (out) {
      fputs(text.c_str(), out);
      fclose(out);
    }
  }
  return 0;
}
