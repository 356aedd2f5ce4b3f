// The demo game of scripts/demo: a stand-in for the game client that the
// launcher installs and boots. It tells that it was started, with which
// arguments and from where, on standard output and in the file
// $HOME/demo_game_received.txt. Like a real client that has come up well,
// it then clears the launcher's crash-detect file, with the function the
// operator's guide gives game developers ("For game developers: what the
// game must do"), so the next launch does not take its start for a failure.
// Then it ends. DEMO_GAME_ASSET_BYTES bytes of stand-in assets make the image
// as large as scripts/demo wants it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#ifndef DEMO_GAME_ASSET_BYTES
#define DEMO_GAME_ASSET_BYTES 1
#endif
__attribute__((used)) static const unsigned char demo_game_assets[DEMO_GAME_ASSET_BYTES] = {1};

// The launcher writes the image's name into bootname.txt, two levels above
// the image, before it starts it; a name still there at the next start is
// taken for a crash. VANDREL_IMAGE_PATH names the image's file when the
// launcher started it from a checked copy in memory.
/* Call once the game has come up well: the launcher's next start takes this image again. */
void vandrel_clear_crash_detect_file(void) {
  char path[4096] = "";
  const char* image = getenv("VANDREL_IMAGE_PATH");
  if (image && strlen(image) < sizeof path) strcpy(path, image);
  else if (readlink("/proc/self/exe", path, sizeof path - 1) < 0) return;
  for (int up = 0; up < 2; up++) { char* slash = strrchr(path, '/'); if (!slash) return; *slash = 0; }
  if (strlen(path) + 13 < sizeof path) { strcat(path, "/bootname.txt"); unlink(path); }
}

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
  vandrel_clear_crash_detect_file();
  return 0;
}
