// Files larger than 2 or 4 GiB for the tests of whole update runs: sparse on
// the server side (holes read as zeros) with a few marked places around the
// 2^31 and 2^32 boundaries and at the end, so that a copy shows whether every
// byte landed at its offset. Also the reason to skip such a test (a sanitizer
// build, too little free space under /tmp). Header-only.
#pragma once

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vtest {

// The marked places of a file of `size` bytes: 8 bytes each, straddling
// 2^31 and 2^32 when the file reaches past them, and the last 8 bytes.
inline std::vector<int64_t> large_file_marks(int64_t size) {
  std::vector<int64_t> marks;
  for (int64_t boundary : {int64_t{1} << 31, int64_t{1} << 32})
    if (size >= boundary + 4) marks.push_back(boundary - 4);
  marks.push_back(size - 8);
  return marks;
}

// The 8 bytes written at offset: its value, byte by byte, never all zero.
inline std::string large_file_mark(int64_t offset) {
  std::string mark(8, '\0');
  for (int i = 0; i < 8; i++) mark[i] = static_cast<char>(((offset >> (8 * i)) & 0xff) ^ (0x5a + i));
  return mark;
}

// Creates path as a sparse file of size bytes holding only its marks.
inline bool write_sparse_file(const std::string& path, int64_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, size) == 0;
  for (int64_t at : large_file_marks(size)) {
    std::string mark = large_file_mark(at);
    ok = ok && pwrite(fd, mark.data(), mark.size(), at) == static_cast<ssize_t>(mark.size());
  }
  return close(fd) == 0 && ok;
}

// "" when path has size bytes with the marks write_sparse_file puts, and
// zeros in the 4 KiB before each mark (up to the mark before it); else what
// differs.
inline std::string check_sparse_copy(const std::string& path, int64_t size) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "cannot open " + path;
  std::string fault;
  off_t end = lseek(fd, 0, SEEK_END);
  if (end != size) fault = "size " + std::to_string(static_cast<long long>(end));
  int64_t previous_end = 0;
  for (int64_t at : large_file_marks(size)) {
    if (!fault.empty()) break;
    int64_t from = at - 4096 > previous_end ? at - 4096 : previous_end;
    std::string before(static_cast<size_t>(at - from), '\1'), mark(8, '\0');
    if (pread(fd, &before[0], before.size(), from) != static_cast<ssize_t>(before.size()) ||
        pread(fd, &mark[0], 8, at) != 8)
      fault = "short read at " + std::to_string(static_cast<long long>(at));
    else if (before != std::string(before.size(), '\0') || mark != large_file_mark(at))
      fault = "wrong bytes at " + std::to_string(static_cast<long long>(at));
    previous_end = at + 8;
  }
  close(fd);
  return fault;
}

// Why a test that writes `bytes` real bytes below /tmp cannot run here, or
// "" when it can: sanitizer builds are too slow for it, and /tmp must keep
// 1 GiB free beyond it.
inline std::string large_file_skip_reason(int64_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  return "sanitizer build: a run of several GiB is too slow there; the regular build runs it";
#endif
  struct statvfs fs;
  if (statvfs("/tmp", &fs) != 0) return "cannot read the free space of /tmp";
  int64_t free_bytes = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
  int64_t need = bytes + (int64_t{1} << 30);
  if (free_bytes < need)
    return "/tmp has " + std::to_string(static_cast<long long>(free_bytes >> 20)) + " MiB free, " +
           std::to_string(static_cast<long long>(need >> 20)) + " MiB needed";
  return "";
}

}  // namespace vtest
