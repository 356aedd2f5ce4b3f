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
#include <map>
#include <string>
#include <vector>

#include "core/base64.h"
#include "update/file_updater.h"
#include "update/tools/publish_objects.h"
#include "update/tools/publish_report.h"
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
  bool executable;   // any execute bit set
  bool private_key;  // holds a PEM private key block
};

// Finds PEM private key blocks: a line that begins with "-----BEGIN " and
// ends with "PRIVATE KEY-----" ("PRIVATE KEY", "RSA PRIVATE KEY",
// "ENCRYPTED PRIVATE KEY", ...). Fed byte blocks in order.
class private_key_scanner {
 public:
  // Every file is scanned: a line's first 80 bytes are kept, the rest of
  // it is passed over by memchr.
  void feed(const unsigned char* data, size_t length) {
    const unsigned char* end = data + length;
    while (data < end && !found_) {
      const unsigned char* feed_at =
          static_cast<const unsigned char*>(memchr(data, '\n', static_cast<size_t>(end - data)));
      const unsigned char* stop = feed_at ? feed_at : end;
      size_t room = line_.size() < 80 ? 80 - line_.size() : 0;
      line_.append(reinterpret_cast<const char*>(data),
                   std::min(room, static_cast<size_t>(stop - data)));
      if (!feed_at) break;
      end_line();
      data = feed_at + 1;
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
          "          [--patches K] [--level N] [--no-objects] [--strict] [--json] DIR\n"
          "   or: %s --generate-key PREFIX\n"
          "\n"
          "Publishes the directory DIR of client files for the update server: writes the\n"
          "gzip-compressed list of every regular file below DIR, recursively. Each line\n"
          "holds the lower-case hexadecimal SHA-256 of the file, a space, its size in\n"
          "bytes, a space and its name relative to DIR (\"/\" separators); the lines stand\n"
          "in descending byte order of name, so the newest image of each kind comes first.\n"
          "Leading comment lines, which every reader of the list skips and a signature\n"
          "covers, say \"# vandrel-hashes: sha256\", name the index of objects and\n"
          "patches (\"# vandrel-index: SHA SIZE NAME\") and mark each file that has an\n"
          "execute bit (\"# vandrel-executable: NAME\"; vandrel-update places it so).\n"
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
          "  --level N      zstd level of objects and patches (1 to 22, default 19;\n"
          "                 objects take the level's full search; from 16 up, zstd\n"
          "                 patches use a shallow search beside long-distance\n"
          "                 matching: about a tenth of the time)\n"
          "  --no-chains    no chains of two patches: patch each file from K earlier\n"
          "                 versions only (by default also from the version retired now,\n"
          "                 whose patch stays as the first of two for older clients)\n"
          "  --no-objects   write only the list (no objects, patches nor index)\n"
          "  --strict       make every warning an error: nothing is written, status 1\n"
          "  --json         print the summary as one JSON object on standard output\n"
          "                 (the text summary and warnings go to standard error); see\n"
          "                 JSON SUMMARY below. Not with --upload-order\n"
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
          "                 name + \".sig\". KEY must not lie inside DIR\n"
          "  --expires DAYS the signed list is refused DAYS days after publication\n"
          "                 (1 to 36500, default 30; publish again before then)\n"
          "  --serial N     use N in place of the publication time; N must be above the\n"
          "                 serial of the list it replaces, else nothing is written\n"
          "\n"
          "An unsigned publish removes a signature (NAME.sig) of an earlier list and\n"
          "says so: clients with a key would refuse the new list as signed by another.\n"
          "\n"
          "Objects and patches (for clients with persistent connections) live in the\n"
          "folder \".vandrel\" of DIR, which holds nothing of the operator's:\n"
          ".vandrel/objects/SHA.zst, each file compressed with zstd;\n"
          ".vandrel/patches/FROM-TO.zst, each file against up to K earlier versions, and\n"
          "beside it FROM-TO.bsd, a difference patch, offered where smaller (with\n"
          "chains also from the version retired now, kept as the first of two patches\n"
          "through a kept version for clients further behind than K); the\n"
          "index of all, .vandrel/NAME.idx (NAME the list's name without \".txt.gz\"); and\n"
          ".vandrel/history, the record of earlier versions (not for clients). None of\n"
          "these is listed, and only these are ever removed. Another file in .vandrel\n"
          "stops the publish. Where an older publisher's \".vandrel-history\" stands, its\n"
          "objects/, patches/ and index (those its history vouches for) are left in\n"
          "place and unlisted, for clients of the earlier list; its history and objects\n"
          "are taken over.\n"
          "\n"
          "Refused, with nothing written and exit status 1: a file that holds a PEM\n"
          "private key (a line \"-----BEGIN ... PRIVATE KEY-----\") or is the signing key;\n"
          "names the updater would refuse (an empty name, a \"..\" component, a line feed\n"
          "or carriage return, a leading space or tab, more than %zu bytes). Files of\n"
          "2 GiB or more are listed but never patched. The list itself and its \".sig\"\n"
          "are not listed. Then serve DIR under the root path \"%s\" with any web\n"
          "server.\n"
          "\n"
          "Warnings (errors with --strict): a name whose bytes differ from those the list\n"
          "being replaced gives it (caches keep the old bytes: give a new image a new\n"
          "name, else purge the cache); a boot image that does not look like a program\n"
          "(no ELF executable, Mach-O or \"#!\" header); a name that is a directory now\n"
          "and a file in the list being replaced, or the other way (a player's updater\n"
          "cannot put the one where the other stands); a file, folder or directory above\n"
          "DIR that other users cannot read or enter, or a umask that keeps them from\n"
          "reading what the publish writes (a web server that runs as another user\n"
          "answers 403 Forbidden); names that differ only in numbers\n"
          "of different widths, or a boot image without a number.\n"
          "\n"
          "The summary names the image launchers boot first (the first name without\n"
          "\"beta\" in the list's order) and the first beta image, and what a player moves\n"
          "for each: a new player, and a player on each earlier version it is patched\n"
          "from. Times are printed as seconds and as ISO 8601 in UTC.\n"
          "\n"
          "JSON SUMMARY (--json): one object on one line, printed after a successful\n"
          "publish only, with these keys in this order: \"list\" (path), \"files\",\n"
          "\"bytes\", \"signed\" (true or false), \"serial\", \"expires\" (seconds),\n"
          "\"expires_utc\" (ISO 8601; these three null when unsigned), \"signature\" (path\n"
          "or null), \"signature_removed\" (path of a stale signature removed, or null),\n"
          "\"index\" (path, null with --no-objects), \"objects_made\", \"patches_made\",\n"
          "\"indexed\", \"executables\" (files marked executable), \"boot\" and\n"
          "\"beta_boot\" (null when none, else an object: \"name\", \"size\", \"sha256\",\n"
          "\"executable\", \"looks_like_program\", \"problem\" (null or why not),\n"
          "\"object_bytes\" (null when not indexed), \"patches\": a list of \"from_name\",\n"
          "\"from_sha256\", \"bytes\"), \"warnings\" (list of strings) and \"upload_order\"\n"
          "(list of names, as --upload-order prints them). Names are given as their\n"
          "bytes, control characters escaped.\n"
          "\n"
          "Exit status: 0 when the list was written, 1 on a refused file, a warning with\n"
          "--strict or an I/O error, %d on a command line error.\n",
          program, program, zarn_update_server_list_name, max_name_length,
          zarn_update_server_root_path, usage_status);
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
      out.push_back({rel, (int64_t)st.st_size, "", st.st_dev, st.st_ino, (st.st_mode & 0111) != 0,
                     false});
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

// The published names in the order an upload keeps every client safe: the
// files, then the signature, then the list, so that a list never names a
// file that is not there yet. Names below dir are relative to it.
std::vector<std::string> upload_order(const std::string& dir,
                                      const std::vector<published_file>& files,
                                      const publish_objects_result* objects,
                                      const std::string& signature_file,
                                      const std::string& list_file) {
  std::vector<std::string> order;
  for (const published_file& f : files) order.push_back(f.name);
  // Objects and patches before the index that names them, the index
  // before the list (and signature) that names it.
  if (objects) {
    order.insert(order.end(), objects->uploads.begin(), objects->uploads.end());
    order.push_back(objects->index_name);
  }
  for (const std::string* path : {&signature_file, &list_file}) {
    if (path == &signature_file && signature_file.empty()) continue;
    std::string name = relative_to(dir, *path);
    order.push_back(name.empty() ? *path : name);
  }
  return order;
}

bool parse_count(const char* s, long long max, long long* out) {
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(s, &end, 10);
  if (!*s || *end || errno || v < 0 || v > max) return false;
  *out = v;
  return true;
}

// The list that a publish replaces: its serial and the hash of each name.
struct previous_list {
  long long serial = -1;  // -1: none (no file, or a list without a serial); -2: unreadable
  std::map<std::string, std::string> hash_of;  // SHA-256 lists only
  std::vector<std::string> names;              // every listed name
};

// The list that path holds now. When it cannot be read as a list, serial is
// -2 (after a report when signing, which needs it).
previous_list read_previous_list(const std::string& path, bool signing) {
  previous_list previous;
  FILE* f = fopen(path.c_str(), "rbe");
  if (!f) {
    if (errno == ENOENT) return previous;
    previous.serial = -2;
    fprintf(stderr, "%s: %scannot read '%s': %s\n", program, signing ? "" : "warning: ",
            path.c_str(), strerror(errno));
    return previous;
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
    if (signing)
      fprintf(stderr,
              "%s: cannot read the list already in '%s', so its serial is unknown; move it "
              "away and sign with --serial above the last serial published\n",
              program, path.c_str());
    else
      fprintf(stderr,
              "%s: warning: cannot read the list already in '%s'; names whose bytes changed "
              "since it cannot be found\n",
              program, path.c_str());
    previous.serial = -2;
    return previous;
  }
  previous.serial = list.list_serial();
  for (const quv_file_manifest_entry* e = list.entries(); e; e = e->next)
    if (e->name) previous.names.push_back(e->name);
  // Only hashes of the same kind compare (a list of another publisher may
  // hold other hashes).
  if (list.list_hashes_sha256())
    for (const quv_file_manifest_entry* e = list.entries(); e; e = e->next)
      if (e->name && e->hash) previous.hash_of[e->name] = e->hash;
  return previous;
}

// False (after a report of each) when any file holding a PEM private key,
// or the signing key (with --sign), lies inside dir.
bool private_keys_outside(const std::vector<published_file>& files, const std::string& sign_key,
                          const std::string& dir) {
  struct stat key_info;
  bool have_key_info = !sign_key.empty() && stat(sign_key.c_str(), &key_info) == 0;
  bool ok = true;
  for (const published_file& f : files) {
    bool is_signing_key =
        have_key_info && f.device == key_info.st_dev && f.inode == key_info.st_ino;
    if (is_signing_key) {
      fprintf(stderr,
              "%s: refusing to publish: the signing key '%s' lies inside '%s' (as '%s'), which "
              "is served; keep it outside DIR\n",
              program, sign_key.c_str(), dir.c_str(), f.name.c_str());
      ok = false;
    } else if (f.private_key) {
      fprintf(stderr,
              "%s: refusing to publish: '%s' inside '%s' holds a PEM private key, which every "
              "player would download; move it out of DIR\n",
              program, f.name.c_str(), dir.c_str());
      ok = false;
    }
  }
  if (!ok) fprintf(stderr, "%s: nothing was published\n", program);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string list = zarn_update_server_list_name, output, dir, sign_key;
  long long expires_days = -1, serial = -1;
  bool print_upload_order = false, json = false, strict = false;
  bool objects = true;
  publish_objects_options object_options;
  const long long default_expires_days = 30;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--upload-order") {
      print_upload_order = true;
    } else if (a == "--json") {
      json = true;
    } else if (a == "--strict") {
      strict = true;
    } else if (a == "--no-chains") {
      object_options.chains = false;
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
      // A list must outlive its way to the players: a day at least.
      if (!parse_count(argv[++i], 36500, &expires_days) || expires_days < 1) {
        fprintf(stderr, "%s: --expires needs a number of days (1 to 36500)\n", program);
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
  if (json && print_upload_order) {
    fprintf(stderr, "%s: --json holds the upload order already (\"upload_order\")\n", program);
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
  previous_list replaced = read_previous_list(output, signing_key != nullptr);
  if (signing_key) {
    // A serial names one list: each new list gets one above the list it
    // replaces, also when two are published within the same second (a
    // client that took the newer would otherwise take the older again).
    long long previous = replaced.serial;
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
  // The publisher's own files are never listed; a file of the operator's
  // where only the publisher's belong stops the publish.
  publish_legacy legacy = publish_legacy_load(dir);
  int refused = 0;
  files.erase(std::remove_if(files.begin(), files.end(),
                             [&](const published_file& f) {
                               if (f.name == output_name || f.name == tmp_name ||
                                   f.name == signature_name || f.name == signature_tmp_name)
                                 return true;
                               publish_name_kind kind = publish_classify_name(f.name, legacy);
                               if (kind == publish_clash) {
                                 fprintf(stderr,
                                         "%s: refusing '%s': the folder '%s/' holds only "
                                         "vandrel-publish's objects, patches and index; move "
                                         "the file elsewhere in DIR\n",
                                         program, f.name.c_str(), publish_own_dir);
                                 refused++;
                               }
                               return kind != publish_operator_file;
                             }),
              files.end());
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
    if (!hash_file(dir + "/" + f.name, &f.hash, &scanner)) {
      fprintf(stderr, "%s: cannot read '%s': %s\n", program, f.name.c_str(), strerror(errno));
      return 1;
    }
    f.private_key = scanner.found();
    total += f.size;
  }
  // A served private key is every player's: nothing is published while one
  // lies in the served tree, signed or not.
  if (!private_keys_outside(files, sign_key, dir)) return 1;

  // What players will get, and what may go wrong for them.
  publish_report report;
  std::vector<std::string> names;
  for (const published_file& f : files) {
    names.push_back(f.name);
    auto before = replaced.hash_of.find(f.name);
    if (before != replaced.hash_of.end() && before->second != f.hash)
      report.warnings.push_back(
          "'" + f.name + "' has other bytes than in the list this one replaces (" +
          before->second.substr(0, 12) + " before, " + f.hash.substr(0, 12) +
          " now): caches and players that keep files by name (the guide's nginx sample marks "
          "them immutable for a year) keep the old bytes; give a new image a new name, "
          "else purge this name from every cache");
  }
  for (const published_file& f : files) {
    bool beta = f.name.find("beta") != std::string::npos;
    publish_report_image& image = beta ? report.beta_boot : report.boot;
    if (image.present) continue;
    image.present = true;
    image.file = {f.name, f.size, f.hash, f.executable};
    image.problem = publish_image_problem(dir + "/" + f.name);
    if (!image.problem.empty())
      report.warnings.push_back(std::string(beta ? "beta testers' launchers" : "launchers") +
                                " will boot '" + f.name + "', which does not look like a " +
                                "program (" + image.problem + "): a launcher boots the name " +
                                "that sorts highest; give the game image the highest name");
  }
  for (const std::string& w : publish_layout_warnings(names, replaced.names)) report.warnings.push_back(w);
  mode_t mask = umask(0);
  umask(mask);
  for (const std::string& w : publish_readability_warnings(dir, names, mask)) report.warnings.push_back(w);
  for (const std::string& w : publish_version_warnings(names, report.boot.file.name))
    report.warnings.push_back(w);
  for (const std::string& w : report.warnings)
    fprintf(stderr, "%s: %s: %s\n", program, strict ? "error" : "warning", w.c_str());
  if (strict && !report.warnings.empty()) {
    fprintf(stderr, "%s: %zu warning(s) with --strict: nothing was published\n", program,
            report.warnings.size());
    return 1;
  }

  publish_objects_result object_result;
  if (objects) {
    std::vector<publish_objects_file> inputs;
    for (const published_file& f : files) inputs.push_back({f.name, f.size, f.hash});
    if (!publish_objects(dir, inputs, index_name, legacy, object_options, &object_result))
      return 1;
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
  // The files to place with execute permission, one line each (the name
  // runs to the end of the line).
  for (const published_file& f : files) {
    if (!ok || !f.executable) continue;
    report.executables++;
    if (gzprintf(gz, "%s", zarn_update_executable_tag) <= 0 ||
        gzwrite(gz, f.name.data(), (unsigned)f.name.size()) != (int)f.name.size() ||
        gzputc(gz, '\n') != '\n')
      ok = false;
  }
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
  // A signature beside an unsigned list is another list's: clients with a
  // key would refuse this one as signed by another key.
  if (!signing_key && access(signature_file.c_str(), F_OK) == 0) {
    if (unlink(signature_file.c_str()) == 0) {
      report.signature_removed = signature_file;
    } else {
      fprintf(stderr,
              "%s: cannot remove '%s', the signature of an earlier list: %s; remove it by hand, "
              "else clients with a key refuse this list\n",
              program, signature_file.c_str(), strerror(errno));
      return 1;
    }
  }
  report.list = output;
  report.files = files.size();
  report.bytes = total;
  report.is_signed = signing_key != nullptr;
  report.serial = serial;
  report.expires = signing_key ? now + expires_days * 86400 : -1;
  report.signature = signature_file;
  report.objects = objects;
  report.objects_made = object_result.objects_made;
  report.patches_made = object_result.patches_made;
  report.indexed = object_result.uploads.size();
  report.index_name = dir + "/" + object_result.index_name;
  for (publish_report_image* image : {&report.boot, &report.beta_boot}) {
    auto routes = object_result.routes.find(image->file.hash);
    image->routes_known = objects && image->present;
    if (routes != object_result.routes.end()) image->routes = routes->second;
  }
  report.upload_order = upload_order(dir, files, objects ? &object_result : nullptr,
                                     signing_key ? signature_file : "", output);
  publish_print_text(print_upload_order || json ? stderr : stdout, report);
  if (json) publish_print_json(stdout, report);
  if (print_upload_order)
    for (const std::string& name : report.upload_order) printf("%s\n", name.c_str());
  return 0;
}
