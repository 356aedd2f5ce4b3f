// vandrel-bench-apply FRAME BASE|- SIZE OUT [difference]: rebuilds OUT
// (SIZE bytes) from the compressed object or patch FRAME (BASE: the file it
// applies to, "-" for an object; "difference": FRAME is a difference
// patch) with the client's streaming decoder, fed in 16 KiB pieces
// as a download would, and prints "SECONDS SYNC_SECONDS SHA256": the
// rebuild (decode, write into the mapping, hash), then the fsync that puts
// it on disk. Exit status 1 on a refusal.
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "update/patch_apply.h"

int main(int argc, char** argv) {
  if (argc != 5 && !(argc == 6 && strcmp(argv[5], "difference") == 0)) {
    fprintf(stderr, "usage: %s FRAME BASE|- SIZE OUT [difference]\n", argv[0]);
    return 64;
  }
  int in = open(argv[1], O_RDONLY);
  int base = strcmp(argv[2], "-") == 0 ? -1 : open(argv[2], O_RDONLY);
  unlink(argv[4]);
  int out = open(argv[4], O_RDWR | O_CREAT | O_EXCL, 0600);
  if (in < 0 || out < 0 || (strcmp(argv[2], "-") != 0 && base < 0)) {
    perror("open");
    return 1;
  }
  struct timeval start, end;
  gettimeofday(&start, nullptr);
  zarn_patch_apply apply;
  if (argc == 6) apply.format = zarn_patch_apply::difference;
  int ok = apply.begin(out, strtoll(argv[3], nullptr, 10), base);
  static unsigned char block[16384];
  ssize_t n;
  while (ok && (n = read(in, block, sizeof block)) > 0) ok = apply.feed(block, (size_t)n);
  char hex[65] = "";
  if (ok) ok = apply.finish(hex);
  gettimeofday(&end, nullptr);
  // What a placement does before the rename: the bytes on disk.
  struct timeval synced;
  if (ok) ok = fsync(out) == 0;
  gettimeofday(&synced, nullptr);
  if (!ok) {
    fprintf(stderr, "refused: %s\n", apply.error());
    return 1;
  }
  printf("%.3f %.3f %s\n", (end.tv_sec - start.tv_sec) + (end.tv_usec - start.tv_usec) / 1e6,
         (synced.tv_sec - end.tv_sec) + (synced.tv_usec - end.tv_usec) / 1e6, hex);
  return 0;
}
