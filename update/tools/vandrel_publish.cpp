// vandrel-publish: writes the compressed remote list of a directory of client
// files, so that any web server can serve the directory as an update server.
//
// The list holds one line per regular file below the directory: the
// lower-case hexadecimal SHA-256 of the file, a space, the size in bytes, a
// space, the name relative to the directory ("/" separators) and a line
// feed, in descending byte order of name (the newest image of each kind
// first). It is written gzip-compressed to a temporary file and renamed into
// place, so a served list is always whole.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "update/file_updater.h"
#include "update/update_server.h"

namespace {

const char* const program = "vandrel-publish";
// Longest name whose line in the updater's local manifest (64-byte hash,
// space, 10-character size, space, name) still fits its 1023-byte lines.
const size_t max_name_length = 1023 - 64 - 1 - 10 - 1;
const int usage_status = 64;

struct published_file {
  std::string name;  // relative to the directory, "/" separators
  int64_t size;
  std::string hash;  // lower-case hexadecimal SHA-256
};

void usage(FILE* out) {
  fprintf(out,
          "Usage: %s [--list NAME] [--output FILE] DIR\n"
          "\n"
          "Publishes the directory DIR of client files for the update server: writes the\n"
          "gzip-compressed list of every regular file below DIR, recursively. Each line\n"
          "holds the lower-case hexadecimal SHA-256 of the file, a space, its size in\n"
          "bytes, a space and its name relative to DIR (\"/\" separators); the lines stand\n"
          "in descending byte order of name, so the newest image of each kind comes first.\n"
          "\n"
          "  --list NAME    name of the list file in DIR (default \"%s\")\n"
          "  --output FILE  write the list to FILE instead of DIR/NAME\n"
          "  --help         show this text\n"
          "\n"
          "The list itself is not listed. Names the updater would refuse (an empty name, a\n"
          "\"..\" component, a line feed or carriage return, a leading space or tab, more\n"
          "than %zu bytes) and files of 2 GiB or more are refused: nothing is written\n"
          "and the exit status is 1. Then serve DIR under the root path \"%s\"\n"
          "with any web server.\n"
          "\n"
          "Exit status: 0 when the list was written, 1 on a refused file or an I/O\n"
          "error, %d on a command line error.\n",
          program, zarn_update_server_list_name, max_name_length, zarn_update_server_root_path,
          usage_status);
}

// Why the updater would refuse name, or null when it would take it.
const char* name_problem(const std::string& name) {
  if (!zarn_update_name_is_safe(name.c_str())) return "it is empty or has a \"..\" component";
  if (name.find_first_of("\n\r") != std::string::npos)
    return "it holds a line feed or carriage return";
  if (name[0] == ' ' || name[0] == '\t') return "it begins with a space or tab";
  if (name.size() > max_name_length) return "it is too long";
  return nullptr;
}

// Collects the regular files below dir + "/" + prefix. Returns false after
// reporting a directory that cannot be read.
bool walk(const std::string& root, const std::string& prefix, std::vector<published_file>& out) {
  std::string dir_path = prefix.empty() ? root : root + "/" + prefix;
  DIR* dir = opendir(dir_path.c_str());
  if (!dir) {
    fprintf(stderr, "%s: cannot read directory '%s': %s\n", program, dir_path.c_str(),
            strerror(errno));
    return false;
  }
  std::vector<std::string> names;
  while (struct dirent* d = readdir(dir)) {
    if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
    names.push_back(d->d_name);
  }
  closedir(dir);
  bool ok = true;
  for (const std::string& n : names) {
    std::string rel = prefix.empty() ? n : prefix + "/" + n;
    std::string full = root + "/" + rel;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) {
      fprintf(stderr, "%s: cannot read '%s': %s\n", program, full.c_str(), strerror(errno));
      ok = false;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // A link to a file is served as that file; links to directories are
      // not followed (they could loop).
      if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "%s: skipping link '%s' (not a link to a regular file)\n", program,
                rel.c_str());
        continue;
      }
    }
    if (S_ISDIR(st.st_mode)) {
      if (!walk(root, rel, out)) ok = false;
    } else if (S_ISREG(st.st_mode)) {
      out.push_back({rel, (int64_t)st.st_size, ""});
    }
  }
  return ok;
}

bool hash_file(const std::string& path, std::string* hex) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  static unsigned char block[1 << 16];
  size_t n;
  while (ok && (n = fread(block, 1, sizeof block, f)) > 0) ok = EVP_DigestUpdate(ctx, block, n) == 1;
  if (ferror(f)) ok = false;
  fclose(f);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (ok) ok = EVP_DigestFinal_ex(ctx, digest, &length) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return false;
  static const char digits[] = "0123456789abcdef";
  hex->clear();
  for (unsigned int i = 0; i < length; i++) {
    hex->push_back(digits[digest[i] >> 4]);
    hex->push_back(digits[digest[i] & 15]);
  }
  return true;
}

// The name of path relative to root when path lies below root, else "".
std::string relative_to(const std::string& root, const std::string& path) {
  char resolved_root[PATH_MAX];
  if (!realpath(root.c_str(), resolved_root)) return "";
  std::string parent = ".", base = path;
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos) {
    parent = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  char resolved_parent[PATH_MAX];
  if (!realpath(parent.c_str(), resolved_parent)) return "";
  std::string r = resolved_root, p = resolved_parent;
  if (p == r) return base;
  if (r != "/" && p.compare(0, r.size() + 1, r + "/") == 0) return p.substr(r.size() + 1) + "/" + base;
  if (r == "/") return p.substr(1) + "/" + base;
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  std::string list = zarn_update_server_list_name, output, dir;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if ((a == "--list" || a == "--output") && i + 1 < argc) {
      (a == "--list" ? list : output) = argv[++i];
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      fprintf(stderr, "%s: unknown option or missing value: '%s'\n", program, a.c_str());
      usage(stderr);
      return usage_status;
    } else if (dir.empty()) {
      dir = a;
    } else {
      fprintf(stderr, "%s: more than one directory given\n", program);
      return usage_status;
    }
  }
  if (dir.empty()) {
    fprintf(stderr, "%s: no directory given\n", program);
    usage(stderr);
    return usage_status;
  }
  if (list.empty() || list.find('/') != std::string::npos) {
    fprintf(stderr, "%s: the list name must be a plain file name\n", program);
    return usage_status;
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "%s: '%s' is not a directory\n", program, dir.c_str());
    return 1;
  }
  if (output.empty()) output = dir + "/" + list;
  std::string tmp = output + ".tmp";
  std::string output_name = relative_to(dir, output);
  std::string tmp_name = relative_to(dir, tmp);

  std::vector<published_file> files;
  if (!walk(dir, "", files)) return 1;
  files.erase(std::remove_if(files.begin(), files.end(),
                             [&](const published_file& f) {
                               return f.name == output_name || f.name == tmp_name;
                             }),
              files.end());

  int refused = 0;
  for (const published_file& f : files) {
    if (const char* why = name_problem(f.name)) {
      fprintf(stderr, "%s: refusing '%s': %s; the updater would not take it\n", program,
              f.name.c_str(), why);
      refused++;
    } else if (f.size > INT32_MAX) {
      fprintf(stderr, "%s: refusing '%s': %lld bytes; files must be smaller than 2 GiB\n",
              program, f.name.c_str(), (long long)f.size);
      refused++;
    }
  }
  if (refused) {
    fprintf(stderr, "%s: %d file(s) refused, no list written\n", program, refused);
    return 1;
  }

  std::sort(files.begin(), files.end(),
            [](const published_file& a, const published_file& b) { return a.name > b.name; });
  int64_t total = 0;
  for (published_file& f : files) {
    if (!hash_file(dir + "/" + f.name, &f.hash)) {
      fprintf(stderr, "%s: cannot read '%s': %s\n", program, f.name.c_str(), strerror(errno));
      return 1;
    }
    total += f.size;
  }

  gzFile gz = gzopen(tmp.c_str(), "wb9");
  if (!gz) {
    fprintf(stderr, "%s: cannot write '%s': %s\n", program, tmp.c_str(), strerror(errno));
    return 1;
  }
  bool ok = true;
  for (const published_file& f : files) {
    if (gzprintf(gz, "%s %lld ", f.hash.c_str(), (long long)f.size) <= 0 ||
        gzwrite(gz, f.name.data(), (unsigned)f.name.size()) != (int)f.name.size() ||
        gzputc(gz, '\n') != '\n') {
      ok = false;
      break;
    }
  }
  if (gzclose(gz) != Z_OK) ok = false;
  if (ok) {
    int fd = open(tmp.c_str(), O_RDONLY);
    if (fd < 0 || fsync(fd) != 0) ok = false;
    if (fd >= 0) close(fd);
  }
  if (!ok || rename(tmp.c_str(), output.c_str()) != 0) {
    fprintf(stderr, "%s: cannot write '%s': %s\n", program, output.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return 1;
  }
  printf("Published %zu files, %lld bytes, in '%s'.\n", files.size(), (long long)total,
         output.c_str());
  return 0;
}
