// The demo game of scripts/demo: a stand-in for the game client that the
// launcher installs and boots. It tells that it was started, with which
// arguments and from where, on standard output and in the file
// $HOME/demo_game_received.txt. Like a real client that has come up well,
// it then clears the launcher's crash-detect file (bootname.txt, two levels
// above its own image, found through VANDREL_IMAGE_PATH or /proc/self/exe),
// so the next launch does not take its start for a failure. Then it ends.
// DEMO_GAME_ASSET_BYTES bytes of stand-in assets make the image as large as
// scripts/demo wants it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#ifndef DEMO_GAME_ASSET_BYTES
#define DEMO_GAME_ASSET_BYTES 1
#endif
__attribute__((used)) static const unsigned char demo_game_assets[DEMO_GAME_ASSET_BYTES] = {1};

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
  // Where its image lies: the launcher names it in VANDREL_IMAGE_PATH when
  // it starts the image from a sealed copy in memory (then /proc/self/exe
  // names the memory file); else /proc/self/exe.
  char self[4096];
  const char* named = getenv("VANDREL_IMAGE_PATH");
  ssize_t n = -1;
  if (named && named[0]) {
    snprintf(self, sizeof self, "%s", named);
    n = static_cast<ssize_t>(strlen(self));
  } else {
    n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) self[n] = '\0';
  }
  if (n > 0) {
    std::string path = self;
    size_t cut = path.rfind('/');
    if (cut != std::string::npos) cut = path.rfind('/', cut - 1);
    if (cut != std::string::npos) unlink((path.substr(0, cut) + "/bootname.txt").c_str());
  }
  return 0;
}
