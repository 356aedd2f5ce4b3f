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
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/base64.h"
#include "update/file_updater.h"
#include "update/tools/publish_objects.h"
#include "update/trusted_update.h"
#include "update/update_server.h"
#include "vandrel_settings.h"

namespace {

const char* const program = "vandrel-publish";
// Longest name whose line in the updater's local manifest (64-byte hash,
// space, size of at least 10 characters, space, name) still fits its
// 1023-byte lines; a file of 10 GB or more has a longer size and so room
// for a shorter name (manifest_line_length).
const size_t max_name_length = 1023 - 64 - 1 - 10 - 1;

// The length of a file's line in the updater's local manifest.
size_t manifest_line_length(const std::string& name, int64_t size) {
  char digits[32];
  size_t size_length = (size_t)snprintf(digits, sizeof digits, "%10lld", (long long)size);
  return 64 + 1 + size_length + 1 + name.size();
}
const int usage_status = 64;

struct published_file {
  std::string name;  // relative to the directory, "/" separators
  int64_t size;
  std::string hash;  // lower-case hexadecimal SHA-256
  dev_t device;      // the file's identity (a link's target)
  ino_t inode;
  bool private_key;  // holds a PEM private key block
};

// Finds PEM private key blocks: a line that begins with "-----BEGIN " and
// ends with "PRIVATE KEY-----" ("PRIVATE KEY", "RSA PRIVATE KEY",
// "ENCRYPTED PRIVATE KEY", ...). Fed byte blocks in order.
class private_key_scanner {
 public:
  void feed(const unsigned char* data, size_t length) {
    for (size_t i = 0; i < length && !found_; i++) {
      char c = static_cast<char>(data[i]);
      if (c == '\n') {
        end_line();
      } else if (line_.size() < 80) {
        line_.push_back(c);
      }
    }
  }
  bool found() {
    end_line();
    return found_;
  }

 private:
  void end_line() {
    static const std::string begin = "-----BEGIN ", end = "PRIVATE KEY-----";
    std::string line = line_;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.size() >= begin.size() + end.size() && line.compare(0, begin.size(), begin) == 0 &&
        line.compare(line.size() - end.size(), end.size(), end) == 0)
      found_ = true;
    line_.clear();
  }
  std::string line_;
  bool found_ = false;
};

void usage(FILE* out) {
  fprintf(out,
          "Usage: %s [--list NAME] [--output FILE] [--sign KEY [--expires DAYS]]\n"
          "          [--patches K] [--level N] [--no-objects] DIR\n"
          "   or: %s --generate-key PREFIX\n"
          "\n"
          "Publishes the directory DIR of client files for the update server: writes the\n"
          "gzip-compressed list of every regular file below DIR, recursively. Each line\n"
          "holds the lower-case hexadecimal SHA-256 of the file, a space, its size in\n"
          "bytes, a space and its name relative to DIR (\"/\" separators); the lines stand\n"
          "in descending byte order of name, so the newest image of each kind comes first.\n"
          "\n"
          "  --list NAME    name of the list file in DIR (default \"%s\")\n"
          "  --output FILE  write the list to FILE instead of DIR/NAME\n"
          "  --upload-order  after writing the list, print what to upload to a CDN or\n"
          "                 object store, one name per line, in a safe order: every\n"
          "                 listed file, then the objects and patches the index names,\n"
          "                 then the index, then the signature, then the list (the\n"
          "                 summary then goes to standard error)\n"
          "  --patches K    patch each file from up to K earlier versions (default 3;\n"
          "                 0: compressed objects only)\n"
          "  --level N      zstd level of objects and patches (1 to 22, default 19; from\n"
          "                 16 up, patches and files above 8 MiB use a shallow search\n"
          "                 beside long-distance matching: about a tenth of the time)\n"
          "  --no-objects   write only the list (no objects, patches nor index)\n"
          "  --timings      print the time each object and patch took (standard error)\n"
          "  --help         show this text\n"
          "  --version      show the version\n"
          "\n"
          "Signed updates:\n"
          "  --generate-key PREFIX  write a new Ed25519 key pair: PREFIX.key (private, PEM,\n"
          "                 mode 0600; keep it off the server) and PREFIX.pub (the public\n"
          "                 key in Base64: the launcher's VANDREL_UPDATE_PUBKEY)\n"
          "  --sign KEY     sign the list with the private key file KEY: the list begins\n"
          "                 with \"# vandrel-serial: N\" (N the publication time in\n"
          "                 seconds, or one above the serial of the list it replaces\n"
          "                 when that is not lower) and \"# vandrel-expires: T\"; the\n"
          "                 Base64 signature of the compressed list is written to the list's\n"
          "                 name + \".sig\". KEY must not lie inside DIR, and no file\n"
          "                 of DIR may hold a PEM private key: signing is refused\n"
          "  --expires DAYS the signed list is refused DAYS days after publication\n"
          "                 (default 30; publish again before then)\n"
          "  --serial N     use N in place of the publication time; N must be above the\n"
          "                 serial of the list it replaces, else nothing is written\n"
          "\n"
          "Beside the list (for clients with persistent connections): objects/SHA.zst,\n"
          "each file compressed with zstd; patches/FROM-TO.zst, each file against up to\n"
          "K earlier versions; and the index of both, named in the list by a line\n"
          "\"# vandrel-index: SHA SIZE NAME\". .vandrel-history records earlier\n"
          "versions. None of these is listed.\n"
          "\n"
          "The list itself and its \".sig\" are not listed. Names the updater would\n"
          "refuse (an empty name, a \"..\" component, a line feed or carriage return, a\n"
          "leading space or tab, more than %zu bytes) and files of 2 GiB or more are\n"
          "refused: nothing is written and the exit status is 1. Then serve DIR under\n"
          "the root path \"%s\" with any web server.\n"
          "\n"
          "Exit status: 0 when the list was written, 1 on a refused file or an I/O\n"
          "error, %d on a command line error.\n",
          program, program, zarn_update_server_list_name, max_name_length,
          zarn_update_server_root_path,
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
      out.push_back({rel, (int64_t)st.st_size, "", st.st_dev, st.st_ino, false});
    }
  }
  return ok;
}

// The SHA-256 of a file; with scanner, its bytes are also searched for a
// PEM private key.
bool hash_file(const std::string& path, std::string* hex, private_key_scanner* scanner) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  static unsigned char block[1 << 16];
  size_t n;
  while (ok && (n = fread(block, 1, sizeof block, f)) > 0) {
    ok = EVP_DigestUpdate(ctx, block, n) == 1;
    if (scanner) scanner->feed(block, n);
  }
  if (ferror(f)) ok = false;
  fclose(f);
  if (!ok) {
    EVP_MD_CTX_free(ctx);
    return false;
  }
  char text[65];
  if (!zarn_update_sha256_final_hex(ctx, text)) return false;
  *hex = text;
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

void report_openssl(const char* what) {
  fprintf(stderr, "%s: %s failed\n", program, what);
}

// Writes PREFIX.key (PKCS#8 PEM, created with mode 0600) and PREFIX.pub
// (Base64 of the raw 32-byte public key, one line). Refuses to overwrite.
int generate_key(const std::string& prefix) {
  std::string key_file = prefix + ".key", pub_file = prefix + ".pub";
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &pkey) != 1) {
    EVP_PKEY_CTX_free(ctx);
    report_openssl("Ed25519 key generation");
    return 1;
  }
  EVP_PKEY_CTX_free(ctx);
  unsigned char raw[32];
  size_t raw_length = sizeof raw;
  Buffer pub;
  if (EVP_PKEY_get_raw_public_key(pkey, raw, &raw_length) != 1 || raw_length != sizeof raw ||
      !base64_encode(pub, raw, (int)raw_length)) {
    EVP_PKEY_free(pkey);
    report_openssl("reading the public key");
    return 1;
  }
  int fd = open(key_file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    fprintf(stderr, "%s: cannot create '%s': %s\n", program, key_file.c_str(), strerror(errno));
    EVP_PKEY_free(pkey);
    return 1;
  }
  FILE* f = fdopen(fd, "w");
  bool ok = f && PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (f) {
    if (fflush(f) != 0 || fsync(fileno(f)) != 0) ok = false;
    if (fclose(f) != 0) ok = false;
  } else {
    close(fd);
  }
  EVP_PKEY_free(pkey);
  if (!ok) {
    fprintf(stderr, "%s: cannot write '%s'\n", program, key_file.c_str());
    unlink(key_file.c_str());
    return 1;
  }
  FILE* p = fopen(pub_file.c_str(), "wx");
  if (!p || fprintf(p, "%s\n", pub.text()) < 0 || fclose(p) != 0) {
    fprintf(stderr, "%s: cannot create '%s': %s\n", program, pub_file.c_str(), strerror(errno));
    unlink(key_file.c_str());
    return 1;
  }
  printf("Wrote private key '%s' (keep it secret) and public key '%s':\n%s\n", key_file.c_str(),
         pub_file.c_str(), pub.text());
  return 0;
}

// The Ed25519 private key of a PEM file; null after a report.
EVP_PKEY* load_signing_key(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) {
    fprintf(stderr, "%s: cannot read key '%s': %s\n", program, path.c_str(), strerror(errno));
    return nullptr;
  }
  EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (!pkey || EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519) {
    fprintf(stderr, "%s: '%s' is not an Ed25519 private key\n", program, path.c_str());
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return pkey;
}

// The Base64 Ed25519 signature of a whole file, or "" after a report.
std::string sign_file(EVP_PKEY* pkey, const std::string& path) {
  std::string data;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return "";
  char block[1 << 16];
  size_t n;
  while ((n = fread(block, 1, sizeof block, f)) > 0) data.append(block, n);
  bool read_ok = !ferror(f);
  fclose(f);
  if (!read_ok) return "";
  unsigned char signature[64];
  size_t length = sizeof signature;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestSign(ctx, signature, &length,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  Buffer text;
  if (!ok || length != sizeof signature || !base64_encode(text, signature, (int)length)) {
    report_openssl("signing the list");
    return "";
  }
  return text.text();
}

// Writes text + "\n" to path through path + ".tmp" and a rename.
bool write_small_file(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  bool ok = f && fprintf(f, "%s\n", text.c_str()) > 0;
  return publish_commit_tmp_file(f, tmp, path, ok);
}

// Prints the published names in the order an upload keeps every client
// safe: the files, then the signature, then the list, so that a list never
// names a file that is not there yet. Names below dir are relative to it.
void print_upload_order(const std::string& dir, const std::vector<published_file>& files,
                        const publish_objects_result* objects,
                        const std::string& signature_file, const std::string& list_file) {
  for (const published_file& f : files) printf("%s\n", f.name.c_str());
  // Objects and patches before the index that names them, the index
  // before the list (and signature) that names it.
  if (objects) {
    for (const std::string& name : objects->uploads) printf("%s\n", name.c_str());
    printf("%s\n", objects->index_name.c_str());
  }
  for (const std::string* path : {&signature_file, &list_file}) {
    if (path == &signature_file && signature_file.empty()) continue;
    std::string name = relative_to(dir, *path);
    printf("%s\n", name.empty() ? path->c_str() : name.c_str());
  }
}

bool parse_count(const char* s, long long max, long long* out) {
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(s, &end, 10);
  if (!*s || *end || errno || v < 0 || v > max) return false;
  *out = v;
  return true;
}

// The serial of the signed list that path holds now: -1 when there is none
// (no file, or a list without a serial), -2 after a report when the file
// cannot be read as a list (its serial is then unknown).
long long previous_serial(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rbe");
  if (!f) {
    if (errno == ENOENT) return -1;
    fprintf(stderr, "%s: cannot read '%s': %s\n", program, path.c_str(), strerror(errno));
    return -2;
  }
  std::string bytes;
  char block[65536];
  size_t n;
  while ((n = fread(block, 1, sizeof block, f)) > 0) bytes.append(block, n);
  bool read_error = ferror(f) != 0;
  fclose(f);
  http_fetch_remote_manifest_data list;
  if (read_error ||
      list.parse_compressed(reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int64_t>(bytes.size())) < 0) {
    fprintf(stderr,
            "%s: cannot read the list already in '%s', so its serial is unknown; move it away "
            "and sign with --serial above the last serial published\n",
            program, path.c_str());
    return -2;
  }
  return list.list_serial();
}

// With --sign: false (after a report of each) when the signing key, or any
// file holding a PEM private key, lies inside dir.
bool private_keys_outside(const std::vector<published_file>& files, const std::string& sign_key,
                          const std::string& dir) {
  struct stat key_info;
  bool have_key_info = stat(sign_key.c_str(), &key_info) == 0;
  bool ok = true;
  for (const published_file& f : files) {
    bool is_signing_key =
        have_key_info && f.device == key_info.st_dev && f.inode == key_info.st_ino;
    if (is_signing_key) {
      fprintf(stderr,
              "%s: refusing to sign: the signing key '%s' lies inside '%s' (as '%s'), which is "
              "served; keep it outside DIR\n",
              program, sign_key.c_str(), dir.c_str(), f.name.c_str());
      ok = false;
    } else if (f.private_key) {
      fprintf(stderr,
              "%s: refusing to sign: '%s' inside '%s' holds a PEM private key, which would be "
              "served; move it out of DIR\n",
              program, f.name.c_str(), dir.c_str());
      ok = false;
    }
  }
  if (!ok) fprintf(stderr, "%s: nothing was signed or written\n", program);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string list = zarn_update_server_list_name, output, dir, sign_key;
  long long expires_days = -1, serial = -1;
  bool upload_order = false;
  bool objects = true;
  publish_objects_options object_options;
  const long long default_expires_days = 30;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--upload-order") {
      upload_order = true;
    } else if (a == "--no-objects") {
      objects = false;
    } else if (a == "--timings") {
      object_options.verbose = true;
    } else if ((a == "--patches" || a == "--level") && i + 1 < argc) {
      long long value = 0;
      bool patches = a == "--patches";
      if (!parse_count(argv[++i], patches ? 16 : 22, &value) || (!patches && value < 1)) {
        fprintf(stderr, "%s: %s needs a number (%s)\n", program, a.c_str(),
                patches ? "0 to 16" : "1 to 22");
        return usage_status;
      }
      (patches ? object_options.patches : object_options.level) = (int)value;
    } else if (a == "--version") {
      printf("%s %s\n", program, VANDREL_VERSION);
      return 0;
    } else if (a == "--generate-key") {
      if (i + 1 >= argc || argc != 3 || !argv[i + 1][0]) {
        fprintf(stderr, "%s: --generate-key takes one PREFIX and nothing else\n", program);
        return usage_status;
      }
      return generate_key(argv[i + 1]);
    } else if ((a == "--list" || a == "--output" || a == "--sign") && i + 1 < argc) {
      (a == "--list" ? list : a == "--output" ? output : sign_key) = argv[++i];
    } else if (a == "--expires" && i + 1 < argc) {
      if (!parse_count(argv[++i], 36500, &expires_days)) {
        fprintf(stderr, "%s: --expires needs a number of days (0 to 36500)\n", program);
        return usage_status;
      }
    } else if (a == "--serial" && i + 1 < argc) {
      if (!parse_count(argv[++i], 999999999999999LL, &serial)) {
        fprintf(stderr, "%s: --serial needs a non-negative number\n", program);
        return usage_status;
      }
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
  if (sign_key.empty() && (expires_days >= 0 || serial >= 0)) {
    fprintf(stderr, "%s: --expires and --serial need --sign\n", program);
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
  std::string signature_file = output + zarn_update_signature_suffix;
  std::string signature_name = relative_to(dir, signature_file);
  std::string signature_tmp_name = relative_to(dir, signature_file + ".tmp");
  EVP_PKEY* signing_key = nullptr;
  if (!sign_key.empty() && !(signing_key = load_signing_key(sign_key))) return 1;
  struct key_holder {
    EVP_PKEY* key;
    ~key_holder() { EVP_PKEY_free(key); }
  } key_guard{signing_key};
  long long now = (long long)time(nullptr);
  if (signing_key) {
    // A serial names one list: each new list gets one above the list it
    // replaces, also when two are published within the same second (a
    // client that took the newer would otherwise take the older again).
    long long previous = previous_serial(output);
    if (previous == -2) return 1;
    if (serial < 0) {
      serial = previous >= now ? previous + 1 : now;
    } else if (previous >= 0 && serial <= previous) {
      fprintf(stderr,
              "%s: --serial %lld is not above %lld, the serial of the list already in '%s'; "
              "clients that took that list would refuse this one. Nothing was signed or "
              "written\n",
              program, serial, previous, output.c_str());
      return 1;
    }
  }
  if (signing_key && expires_days < 0) expires_days = default_expires_days;

  std::string index_name = publish_objects_index_name(list);
  std::vector<published_file> files;
  if (!walk(dir, "", files)) return 1;
  files.erase(std::remove_if(files.begin(), files.end(),
                             [&](const published_file& f) {
                               return f.name == output_name || f.name == tmp_name ||
                                      f.name == signature_name || f.name == signature_tmp_name ||
                                      publish_objects_is_own(f.name, index_name);
                             }),
              files.end());

  int refused = 0;
  for (const published_file& f : files) {
    if (const char* why = name_problem(f.name)) {
      fprintf(stderr, "%s: refusing '%s': %s; the updater would not take it\n", program,
              f.name.c_str(), why);
      refused++;
    } else if (manifest_line_length(f.name, f.size) > 1023) {
      fprintf(stderr,
              "%s: refusing '%s': its name is too long for a file of %lld bytes; the updater "
              "would not take it\n",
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
    private_key_scanner scanner;
    if (!hash_file(dir + "/" + f.name, &f.hash, signing_key ? &scanner : nullptr)) {
      fprintf(stderr, "%s: cannot read '%s': %s\n", program, f.name.c_str(), strerror(errno));
      return 1;
    }
    f.private_key = signing_key && scanner.found();
    total += f.size;
  }
  // A served private key signs anything for anyone: nothing is signed or
  // written while one lies in the served tree.
  if (signing_key && !private_keys_outside(files, sign_key, dir)) return 1;

  publish_objects_result object_result;
  if (objects) {
    std::vector<publish_objects_file> inputs;
    for (const published_file& f : files) inputs.push_back({f.name, f.size, f.hash});
    if (!publish_objects(dir, inputs, index_name, object_options, &object_result)) return 1;
  }

  gzFile gz = gzopen(tmp.c_str(), "wb9");
  if (!gz) {
    fprintf(stderr, "%s: cannot write '%s': %s\n", program, tmp.c_str(), strerror(errno));
    return 1;
  }
  // Comment lines, skipped by every reader of the list format. The first
  // says what the hashes are, so that a reader may check content.
  bool ok = gzprintf(gz, "# vandrel-hashes: sha256\n") > 0;
  if (ok && signing_key) {
    if (gzprintf(gz, "# vandrel-serial: %lld\n", serial) <= 0) ok = false;
    if (ok && expires_days >= 0 &&
        gzprintf(gz, "# vandrel-expires: %lld\n", now + expires_days * 86400) <= 0)
      ok = false;
  }
  // The index of objects and patches, covered by the list's signature.
  if (ok && objects &&
      gzprintf(gz, "# vandrel-index: %s %lld %s\n", object_result.index_hash.c_str(),
               (long long)object_result.index_size, object_result.index_name.c_str()) <= 0)
    ok = false;
  for (const published_file& f : files) {
    if (!ok) break;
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
  std::string signature;
  if (ok && signing_key) {
    signature = sign_file(signing_key, tmp);
    if (signature.empty()) {
      unlink(tmp.c_str());
      return 1;
    }
  }
  // A signed list goes out with its signature: the signature first, so
  // that a reader never pairs the new list with the old signature longer
  // than the moment between the two renames.
  if (ok && signing_key && !write_small_file(signature_file, signature)) {
    fprintf(stderr, "%s: cannot write '%s': %s\n", program, signature_file.c_str(),
            strerror(errno));
    unlink(tmp.c_str());
    return 1;
  }
  // A web server names a file's version by its modification time in whole
  // seconds and its size (nginx's ETag, Last-Modified): a list published
  // again within the same second, at the same size, would look unchanged
  // to a client that asks whether it changed. The new list's time is moved
  // past the old one's second.
  struct stat old_list, new_list;
  if (ok && stat(output.c_str(), &old_list) == 0 && stat(tmp.c_str(), &new_list) == 0 &&
      new_list.st_mtime <= old_list.st_mtime) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = old_list.st_mtime + 1;
    times[1].tv_nsec = 0;
    utimensat(AT_FDCWD, tmp.c_str(), times, 0);
  }
  if (!ok || rename(tmp.c_str(), output.c_str()) != 0) {
    fprintf(stderr, "%s: cannot write '%s': %s\n", program, output.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return 1;
  }
  FILE* report = upload_order ? stderr : stdout;
  fprintf(report, "Published %zu files, %lld bytes, in '%s'.\n", files.size(), (long long)total,
          output.c_str());
  if (signing_key)
    fprintf(report, "Signed it (serial %lld) in '%s'.\n", serial, signature_file.c_str());
  if (objects)
    fprintf(report, "Wrote %d objects and %d patches (%zu indexed) in '%s'.\n",
            object_result.objects_made, object_result.patches_made, object_result.uploads.size(),
            (dir + "/" + object_result.index_name).c_str());
  if (upload_order)
    print_upload_order(dir, files, objects ? &object_result : nullptr,
                       signing_key ? signature_file : "", output);
  return 0;
}
