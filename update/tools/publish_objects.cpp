// vandrel-publish: compressed objects, direct patches and their index.
#include "update/tools/publish_objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "update/patch_apply.h"
#include "update/bsdiff_patch.h"
#include "update/tools/bsdiff_encode.h"
#include "update/trusted_update.h"

namespace {

const char* const program = "vandrel-publish";
const char* const history_name = ".vandrel/history";
const char* const legacy_history_name = ".vandrel-history";

bool is_hex64(const std::string& text, size_t at) {
  if (text.size() < at + 64) return false;
  for (size_t i = at; i < at + 64; i++)
    if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return false;
  return true;
}
bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}
std::string without_tmp(const std::string& name) {
  return ends_with(name, ".tmp") ? name.substr(0, name.size() - 4) : name;
}
// Below a folder of objects ("objects/"), rest is "SHA.zst"; below one of
// patches, "FROM-TO.zst" or "FROM-TO.bsd" (a difference patch). The hashes
// named go to hashes.
bool is_object_leaf(const std::string& rest, std::vector<std::string>* hashes) {
  if (rest.size() != 64 + 4 || !is_hex64(rest, 0) || !ends_with(rest, ".zst")) return false;
  hashes->push_back(rest.substr(0, 64));
  return true;
}
bool is_patch_leaf(const std::string& rest, std::vector<std::string>* hashes) {
  if (rest.size() != 129 + 4 || !is_hex64(rest, 0) || rest[64] != '-' || !is_hex64(rest, 65) ||
      !(ends_with(rest, ".zst") || ends_with(rest, ".bsd")))
    return false;
  hashes->push_back(rest.substr(0, 64));
  hashes->push_back(rest.substr(65, 64));
  return true;
}
// 1 when name (relative to a folder of objects and patches, ".tmp" taken
// off) is an object or a patch; the hashes it names go to hashes.
bool is_route_file(const std::string& name, std::vector<std::string>* hashes) {
  if (name.compare(0, 8, "objects/") == 0) return is_object_leaf(name.substr(8), hashes);
  if (name.compare(0, 8, "patches/") == 0) return is_patch_leaf(name.substr(8), hashes);
  return false;
}

struct version {
  std::string hash;
  int64_t size;
  std::string name;
};

// A file mapped read-only (empty files map to nothing).
struct mapped_file {
  int fd = -1;
  const unsigned char* data = nullptr;
  size_t size = 0;
  bool open(const std::string& path) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return false;
    size = static_cast<size_t>(st.st_size);
    if (size == 0) return true;
    void* m = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED) return false;
    data = static_cast<const unsigned char*>(m);
    return true;
  }
  ~mapped_file() {
    if (data) munmap(const_cast<unsigned char*>(data), size);
    if (fd >= 0) close(fd);
  }
};

double seconds_now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec + tv.tv_usec / 1e6;
}

int window_log_for(uint64_t bytes) {
  int log = 10;
  while (log < 31 && (1ull << log) < bytes) log++;
  return log;
}

bool is_beta(const std::string& name) { return name.find("beta") != std::string::npos; }
std::string parent_of(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? "" : name.substr(0, slash);
}

// Compresses target (against base when given) into path through path +
// ".tmp": level, long-distance matching, a window that spans base and
// target, the content size and a checksum in the frame. Both inputs are
// mapped; the output is written as it is produced.
//
// An object (no base) gets the level's full search: it is made once per
// release and is what every first install moves; at level 19 it is the
// size of `zstd -19 --long`'s (bench/README.md). A patch is made for each
// of K earlier versions, and its base is the long-distance matcher's
// work: the regular match finder's deep search mostly finds again what
// that matcher found, so at the optimal parser's levels (16 and above) a
// patch's search is one candidate deep (searchLog 1), a match of 32 bytes
// is long enough to stop pricing (targetLength), the match finder's tree
// holds 2^22 entries (chainLog: its memory), and the long-distance matcher
// takes matches from 32 bytes. On executables of 11-100 MB at level 19 this
// keeps a patch within 0.1% of the file of the full search's (better or
// worse) at about a tenth of the time. Neither changes the window, so what
// a client needs to decode is the same.
bool compress_file(const mapped_file& target, const mapped_file* base, int level,
                   const std::string& path) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (!cctx) return false;
  uint64_t span = target.size + (base ? base->size : 0);
  bool ok = !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level)) &&
            !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1)) &&
            !ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(cctx, target.size));
  if (ok && (base || target.size > (8u << 20))) {
    // A patch must reach back over the whole base: the window covers both.
    ok = !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1)) &&
         !ZSTD_isError(ZSTD_CCtx_setParameter(
             cctx, ZSTD_c_windowLog, std::max(window_log_for(span), base ? 10 : 27)));
    if (ok && base && level >= 16)
      ok = !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_searchLog, 1)) &&
           !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_targetLength, 32)) &&
           !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_chainLog, 22)) &&
           !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_ldmMinMatch, 32));
  }
  if (ok && base && base->size > 0)
    ok = !ZSTD_isError(ZSTD_CCtx_refPrefix(cctx, base->data, base->size));
  std::string tmp = path + ".tmp";
  FILE* out = ok ? fopen(tmp.c_str(), "wbe") : nullptr;
  ok = ok && out;
  std::vector<unsigned char> area(ZSTD_CStreamOutSize());
  ZSTD_inBuffer in = {target.data, target.size, 0};
  while (ok) {
    ZSTD_outBuffer o = {area.data(), area.size(), 0};
    size_t rc = ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end);
    if (ZSTD_isError(rc) || fwrite(area.data(), 1, o.pos, out) != o.pos) ok = false;
    if (rc == 0) break;
  }
  ZSTD_freeCCtx(cctx);
  return publish_commit_tmp_file(out, tmp, path, ok);
}

// Writes the difference patch from base to target into path through path +
// ".tmp" (update/tools/bsdiff_encode.h). A base larger than the encoder
// takes gets an empty file: no patch of this kind, not tried again.
bool difference_file(const mapped_file& target, const mapped_file& base, int level,
                     const std::string& path) {
  std::string tmp = path + ".tmp";
  FILE* out = fopen(tmp.c_str(), "wbe");
  bool ok = out && (base.size > bsdiff_encode_max_base ||
                    bsdiff_encode(base.data, base.size, target.data, target.size, level, out) == 1);
  if (ok && base.size > bsdiff_encode_max_base) ok = ftruncate(fileno(out), 0) == 0;
  return publish_commit_tmp_file(out, tmp, path, ok);
}

bool file_hash(const std::string& path, std::string* hex, int64_t* size) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[65];
  bool ok = zarn_update_sha256_of_descriptor(fd, text, size);
  close(fd);
  if (ok) *hex = text;
  return ok;
}

bool make_dir(const std::string& path) {
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// Rebuilds the raw bytes of an object into path (to be mapped as a base).
bool unpack_object(const std::string& object, int64_t size, const std::string& path) {
  unlink(path.c_str());
  int out = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) return false;
  zarn_patch_apply apply;
  bool ok = apply.begin(out, size, -1) == 1;
  FILE* in = ok ? fopen(object.c_str(), "rbe") : nullptr;
  ok = ok && in;
  unsigned char block[1 << 16];
  size_t n;
  while (ok && (n = fread(block, 1, sizeof block, in)) > 0) ok = apply.feed(block, n) == 1;
  if (in) fclose(in);
  char hex[65];
  ok = ok && apply.finish(hex) == 1;
  if (!ok) apply.abandon();
  close(out);
  return ok;
}

// ---- chains of two patches --------------------------------------------------
//
// A client whose version is older than the K kept ones would otherwise
// take the whole object. With chains on, the publisher also patches each
// file from the version it retires at that publish (its (K + 1)-th
// earlier version: a direct patch, while its object is still there), and
// keeps that patch while its target is one of the K earlier versions it
// keeps: then a client on the retired version takes two patches, into the
// kept version (a "#via" file) and from it to the listed one. A client up
// to K + 1 versions behind takes one patch, up to 2K + 1 behind two.
//
// The server's disk per listed name: K + 1 objects (as without chains),
// K + 1 patches into the listed version (K without), and one patch into
// each of the K kept earlier versions: 2K + 1 patches of each kind in
// place of K; the history holds 2K + 2 versions' records.

// Bases patched from a version of the same name: K, and with chains the
// version retired now.
int same_name_bases(const publish_objects_options& options) {
  return options.patches + (options.chains && options.patches > 0 ? 1 : 0);
}
// Versions of a listed name the history records: K + 1, with chains 2K + 2
// (those K + 1 behind the kept ones are the chains' first bases). As an
// index from 0 (the newest).
int history_records(const publish_objects_options& options) {
  return options.chains && options.patches > 0 ? 2 * options.patches + 1 : options.patches;
}

// The distinct versions before hash (its last place in versions, one
// name's hashes in history order), newest first, up to count.
std::vector<std::string> earlier_versions(const std::vector<std::string>& versions, const std::string& hash,
                                          size_t count) {
  std::vector<std::string> out;
  bool found = false;
  for (auto it = versions.rbegin(); it != versions.rend() && out.size() < count; ++it) {
    if (!found) {
      found = *it == hash;
      continue;
    }
    if (*it != hash && std::find(out.begin(), out.end(), *it) == out.end()) out.push_back(*it);
  }
  return out;
}

// The index line mark of the difference patch at path: "#bsdiff4 " for one
// in the coded form's version that predicts the places of relocations,
// "#bsdiff3 " for one in its version that learns, which clients that know
// only the versions before must read as a comment, "#bsdiff2 " for one in the
// coded form's earlier versions, which clients that know only the plain
// form must read as a comment, else "#bsdiff ".
std::string difference_mark(const std::string& path) {
  char magic[8] = {};
  FILE* in = fopen(path.c_str(), "rbe");
  bool read = in && fread(magic, 1, 8, in) == 8;
  if (in) fclose(in);
  if (read && memcmp(magic, zarn_bsdiff_decoder::places_magic, 8) == 0) return "#bsdiff4 ";
  if (read && memcmp(magic, zarn_bsdiff_decoder::learned_magic, 8) == 0) return "#bsdiff3 ";
  if (read && (memcmp(magic, zarn_bsdiff_decoder::coded_magic, 8) == 0 ||
               memcmp(magic, zarn_bsdiff_decoder::calls_magic, 8) == 0))
    return "#bsdiff2 ";
  return "#bsdiff ";
}

// The smaller kind of the patch from -> to that stands in the patches
// folder (a non-empty file): its name, size and SHA-256. false when none.
bool made_patch(const std::string& dir, const std::string& from, const std::string& to,
                std::string* name, int64_t* size, std::string* hash, bool* difference,
                std::vector<std::string>* files) {
  *size = -1;
  for (const char* kind : {".zst", ".bsd"}) {
    std::string n = std::string(publish_own_dir) + "/patches/" + from + "-" + to + kind;
    std::string h;
    int64_t s = 0;
    if (!file_hash(dir + "/" + n, &h, &s)) continue;
    files->push_back(n);
    if (s > 0 && (*size < 0 || s < *size)) {
      *name = n;
      *size = s;
      *hash = h;
      *difference = std::string(kind) == ".bsd";
    }
  }
  return *size > 0;
}

// The chains to the listed file f (after its direct patches are indexed):
// for each of its K newest earlier versions M whose publish patched M from
// the version it retired (R), that patch is kept and, where R -> M -> f
// moves fewer bytes than f's object and f, indexed with a "#via M SIZE"
// line. false after a report on standard error.
// versions: the hashes of f's name in history order; size_of: the sizes of
// every version by hash.
template <class add_to_index_t>
bool chain_routes(const std::string& dir, const publish_objects_file& f, const std::vector<std::string>& versions,
                  const std::map<std::string, int64_t>& size_of, int64_t object_size,
                  const publish_objects_options& options, add_to_index_t& add_to_index,
                  std::set<std::string>* patches_kept, publish_file_routes* routes) {
  if (options.patches <= 0 || f.size > (int64_t(1) << 31)) return true;
  std::vector<std::string> kept = earlier_versions(versions, f.hash, static_cast<size_t>(options.patches));
  for (const std::string& via : kept) {
    int64_t second = -1;
    for (const publish_file_routes::patch& p : routes->patches)
      if (p.from_hash == via) second = p.size;
    if (second < 0) continue;  // no patch from it to f is indexed
    std::vector<std::string> before = earlier_versions(versions, via, static_cast<size_t>(options.patches) + 1);
    if (before.size() <= static_cast<size_t>(options.patches)) continue;
    const std::string& retired = before.back();
    std::string name, hash;
    int64_t size = 0;
    bool difference = false;
    std::vector<std::string> files;
    bool have = made_patch(dir, retired, via, &name, &size, &hash, &difference, &files);
    for (const std::string& file : files) patches_kept->insert(file);
    auto sized = size_of.find(via);
    int64_t via_size = sized != size_of.end() ? sized->second : 0;
    if (!have || size >= via_size || size + second >= std::min(object_size, f.size)) continue;
    add_to_index("#via " + via + " " + std::to_string(via_size) + "\n", std::string());
    add_to_index((difference ? difference_mark(dir + "/" + name) : std::string()) + retired + " " + via + " " + std::to_string(size) +
                     " " + hash + " " + name + "\n",
                 name);
    routes->chains.push_back({retired, via, size + second});
  }
  return true;
}

}  // namespace

const char* const publish_own_dir = ".vandrel";

std::string publish_objects_index_name(const std::string& list_name) {
  const std::string suffix = ".txt.gz";
  std::string base = list_name;
  if (base.size() > suffix.size() && ends_with(base, suffix)) base.resize(base.size() - suffix.size());
  return std::string(publish_own_dir) + "/" + base + ".idx";
}

publish_legacy publish_legacy_load(const std::string& dir) {
  publish_legacy legacy;
  legacy.dir = dir;
  FILE* h = fopen((dir + "/" + legacy_history_name).c_str(), "re");
  if (!h) return legacy;
  legacy.present = true;
  char line[4096];
  while (fgets(line, sizeof line, h))
    if (is_hex64(line, 0)) legacy.hashes.insert(std::string(line, 64));
  fclose(h);
  return legacy;
}

publish_name_kind publish_classify_name(const std::string& name, const publish_legacy& legacy) {
  std::vector<std::string> hashes;
  const std::string own = std::string(publish_own_dir) + "/";
  if (name == publish_own_dir) return publish_clash;
  if (name.compare(0, own.size(), own) == 0) {
    std::string rest = without_tmp(name.substr(own.size()));
    if (rest == "history" || rest == "history.base" || is_route_file(rest, &hashes) ||
        (rest.find('/') == std::string::npos && ends_with(rest, ".idx") && rest.size() > 4))
      return publish_own_file;
    return publish_clash;
  }
  if (!legacy.present) return publish_operator_file;
  // An older publisher's file: its history, an index it wrote (the first
  // line tells), or an object or patch of versions its history names.
  std::string bare = without_tmp(name);
  if (bare == legacy_history_name || bare == std::string(legacy_history_name) + ".base")
    return publish_own_file;
  if (bare.find('/') == std::string::npos && ends_with(bare, ".idx")) {
    char head[17] = {0};
    FILE* f = fopen((legacy.dir + "/" + name).c_str(), "re");
    size_t n = f ? fread(head, 1, 16, f) : 0;
    if (f) fclose(f);
    return n == 16 && memcmp(head, "vandrel-index 1\n", 16) == 0 ? publish_own_file
                                                                  : publish_operator_file;
  }
  if (!is_route_file(bare, &hashes)) return publish_operator_file;
  if (bare != name) return publish_own_file;  // a write it left unfinished
  for (const std::string& hash : hashes)
    if (!legacy.hashes.count(hash)) return publish_operator_file;
  return publish_own_file;
}

bool publish_objects(const std::string& dir, const std::vector<publish_objects_file>& files,
                     const std::string& index_name, const publish_legacy& legacy,
                     const publish_objects_options& options,
                     publish_objects_result* result) {
  result->index_name = index_name;
  const std::string own = dir + "/" + publish_own_dir;
  struct stat own_info;
  if (lstat(own.c_str(), &own_info) == 0 && !S_ISDIR(own_info.st_mode)) {
    fprintf(stderr,
            "%s: '%s' is not a folder; vandrel-publish keeps its objects, patches and index "
            "there: move it away and publish again\n",
            program, own.c_str());
    return false;
  }
  if (!make_dir(own) || !make_dir(own + "/objects") || !make_dir(own + "/patches")) {
    fprintf(stderr, "%s: cannot create '%s/objects' or '%s/patches': %s\n", program, own.c_str(),
            own.c_str(), strerror(errno));
    return false;
  }
  // Earlier versions, oldest first; the listed ones join at the end. The
  // first publish over an older publisher's files takes over its history.
  std::vector<version> history;
  std::string history_path = dir + "/" + history_name;
  if (legacy.present && access(history_path.c_str(), F_OK) != 0)
    history_path = dir + "/" + legacy_history_name;
  if (FILE* h = fopen(history_path.c_str(), "re")) {
    char line[4096];
    while (fgets(line, sizeof line, h)) {
      char hash[65];
      long long size;
      int at = 0;
      if (sscanf(line, "%64s %lld %n", hash, &size, &at) != 2 || at <= 0) continue;
      std::string name = line + at;
      while (!name.empty() && name.back() == '\n') name.pop_back();
      if (strlen(hash) == 64 && !name.empty()) history.push_back({hash, size, name});
    }
    fclose(h);
  }
  std::map<std::string, const publish_objects_file*> listed_by_hash;
  std::map<std::string, const publish_objects_file*> listed_by_name;
  for (const publish_objects_file& f : files) {
    listed_by_hash.emplace(f.hash, &f);
    listed_by_name[f.name] = &f;
  }
  for (const publish_objects_file& f : files) {
    bool newest = false;
    for (auto it = history.rbegin(); it != history.rend(); ++it)
      if (it->name == f.name) {
        newest = it->hash == f.hash;
        break;
      }
    if (!newest) history.push_back({f.hash, f.size, f.name});
  }
  // The newest version of every name ever published.
  std::map<std::string, version> newest_of;
  for (const version& v : history) newest_of[v.name] = v;

  std::string index = "vandrel-index 1\n";
  std::set<std::string> indexed;  // index lines already written (files may share content)
  auto add_to_index = [&](const std::string& line, const std::string& name) {
    if (!indexed.insert(line).second) return;
    index += line;
    if (!name.empty()) result->uploads.push_back(name);
  };
  std::set<std::string> objects_kept, patches_kept;
  std::map<std::string, int64_t> size_of_hash;
  std::map<std::string, std::string> name_of_hash;  // the newest name that had the bytes
  std::map<std::string, std::vector<std::string>> versions_of_name;  // hashes, in history order
  for (const version& v : history) {
    size_of_hash[v.hash] = v.size;
    name_of_hash[v.hash] = v.name;
    if (options.chains) versions_of_name[v.name].push_back(v.hash);
  }
  // An object or patch an older publisher made is linked, not made again.
  auto adopt = [&](const std::string& name, const std::string& path) {
    struct stat st;
    if (!legacy.present || stat(path.c_str(), &st) == 0) return;
    std::string old = dir + "/" + name.substr(strlen(publish_own_dir) + 1);
    if (publish_classify_name(old.substr(dir.size() + 1), legacy) == publish_own_file)
      link(old.c_str(), path.c_str());
  };
  for (const publish_objects_file& f : files) {
    // The object: made once per content, indexed where smaller.
    std::string object = std::string(publish_own_dir) + "/objects/" + f.hash + ".zst";
    std::string object_path = dir + "/" + object;
    objects_kept.insert(object);
    adopt(object, object_path);
    struct stat st;
    mapped_file target;
    if (!target.open(dir + "/" + f.name) || static_cast<int64_t>(target.size) != f.size) {
      fprintf(stderr, "%s: cannot map '%s'\n", program, f.name.c_str());
      return false;
    }
    if (stat(object_path.c_str(), &st) != 0) {
      double start = seconds_now();
      if (!compress_file(target, nullptr, options.level, object_path)) {
        fprintf(stderr, "%s: cannot write '%s'\n", program, object.c_str());
        return false;
      }
      result->objects_made++;
      if (options.verbose)
        fprintf(stderr, "%s: object of '%s' in %.2f s\n", program, f.name.c_str(),
                seconds_now() - start);
    }
    std::string object_hash;
    int64_t object_size = 0;
    if (!file_hash(object_path, &object_hash, &object_size)) {
      fprintf(stderr, "%s: cannot read '%s'\n", program, object.c_str());
      return false;
    }
    publish_file_routes& routes = result->routes[f.hash];
    if (object_size < f.size) {
      routes.object_size = object_size;
      add_to_index("- " + f.hash + " " + std::to_string(object_size) + " " + object_hash + " " +
                       object + "\n",
                   object);
    }
    // Its bases: earlier versions of its name, else its newest elders of
    // the same kind in the same directory.
    std::vector<std::string> bases;
    bool seen_before = false;
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
      if (it->name != f.name) continue;
      if (it->hash != f.hash) seen_before = true;
      if (static_cast<int>(bases.size()) < same_name_bases(options) && it->hash != f.hash &&
          std::find(bases.begin(), bases.end(), it->hash) == bases.end())
        bases.push_back(it->hash);
    }
    if (!seen_before) {
      bases.resize(std::min(bases.size(), static_cast<size_t>(options.patches)));
      for (auto it = newest_of.rbegin(); it != newest_of.rend(); ++it) {
        if (static_cast<int>(bases.size()) >= options.patches) break;
        const version& v = it->second;
        if (v.name >= f.name || is_beta(v.name) != is_beta(f.name) ||
            parent_of(v.name) != parent_of(f.name) || v.hash == f.hash ||
            std::find(bases.begin(), bases.end(), v.hash) != bases.end())
          continue;
        bases.push_back(v.hash);
      }
    }
    // A client patches files up to its decoder's window (2 GiB); a larger
    // file comes as its object or raw.
    if (f.size > (int64_t(1) << 31)) bases.clear();
    for (const std::string& from : bases) {
      std::string patch = std::string(publish_own_dir) + "/patches/" + from + "-" + f.hash + ".zst";
      std::string patch_path = dir + "/" + patch;
      adopt(patch, patch_path);
      std::string difference = std::string(publish_own_dir) + "/patches/" + from + "-" + f.hash + ".bsd";
      std::string difference_path = dir + "/" + difference;
      bool make_patch = stat(patch_path.c_str(), &st) != 0;
      bool make_difference = options.difference && stat(difference_path.c_str(), &st) != 0;
      if (make_patch || make_difference) {
        // The base's bytes: a listed file that has them, else its object.
        std::string base_path, unpacked = dir + "/" + history_name + ".base";
        auto listed = listed_by_hash.find(from);
        std::string from_object = own + "/objects/" + from + ".zst";
        adopt(from_object.substr(dir.size() + 1), from_object);
        if (listed != listed_by_hash.end()) {
          base_path = dir + "/" + listed->second->name;
        } else if (unpack_object(from_object, size_of_hash[from], unpacked)) {
          base_path = unpacked;
        } else {
          fprintf(stderr, "%s: no earlier bytes %s for '%s' (its object is gone); no patch\n",
                  program, from.c_str(), f.name.c_str());
          unlink(unpacked.c_str());
          continue;
        }
        mapped_file base;
        bool mapped = base.open(base_path);
        for (bool zstd_kind : {true, false}) {
          if (!(zstd_kind ? make_patch : make_difference)) continue;
          const std::string& made_name = zstd_kind ? patch : difference;
          double start = seconds_now();
          bool made = mapped && (zstd_kind ? compress_file(target, &base, options.level, patch_path)
                                           : difference_file(target, base, options.level, difference_path));
          if (!made) {
            if (base_path == unpacked) unlink(unpacked.c_str());
            fprintf(stderr, "%s: cannot write '%s'\n", program, made_name.c_str());
            return false;
          }
          result->patches_made++;
          if (options.verbose)
            fprintf(stderr, "%s: %s patch of '%s' from %.12s in %.2f s\n", program,
                    zstd_kind ? "zstd" : "difference", f.name.c_str(), from.c_str(), seconds_now() - start);
        }
        if (base_path == unpacked) unlink(unpacked.c_str());
      }
      patches_kept.insert(patch);
      std::string patch_hash;
      int64_t patch_size = 0;
      if (!file_hash(patch_path, &patch_hash, &patch_size)) {
        fprintf(stderr, "%s: cannot read '%s'\n", program, patch.c_str());
        return false;
      }
      if (patch_size < f.size && patch_size < object_size) {
        routes.patches.push_back({from, name_of_hash[from], patch_size});
        add_to_index(from + " " + f.hash + " " + std::to_string(patch_size) + " " + patch_hash +
                         " " + patch + "\n",
                     patch);
      }
      // The difference patch: indexed beside the zstd patch where smaller
      // than it (clients that know it take the smaller; older ones still
      // have the zstd patch). One not smaller is emptied: it stays as the
      // record that it was made, and is not made again.
      std::string difference_hash;
      int64_t difference_size = 0;
      if (!options.difference || !file_hash(difference_path, &difference_hash, &difference_size)) continue;
      patches_kept.insert(difference);
      if (difference_size > 0 && difference_size >= std::min(patch_size, object_size)) {
        if (truncate(difference_path.c_str(), 0) != 0) {
          fprintf(stderr, "%s: cannot empty '%s': %s\n", program, difference.c_str(), strerror(errno));
          return false;
        }
        difference_size = 0;
      }
      if (difference_size > 0 && difference_size < f.size) {
        // What a player on FROM moves (older clients: the zstd patch).
        if (!routes.patches.empty() && routes.patches.back().from_hash == from)
          routes.patches.back().size = difference_size;
        else
          routes.patches.push_back({from, name_of_hash[from], difference_size});
        add_to_index(difference_mark(difference_path) + from + " " + f.hash + " " + std::to_string(difference_size) + " " +
                         difference_hash + " " + difference + "\n",
                     difference);
      }
    }
    if (options.chains && seen_before &&
        !chain_routes(dir, f, versions_of_name[f.name], size_of_hash, object_size, options, add_to_index,
                      &patches_kept, &routes))
      return false;
  }
  // The history keeps the last K + 1 versions of each listed name (their
  // objects stay as the source of later patches), and with chains the
  // records of K + 1 older ones (no objects: only to find the chains'
  // first patches, see chain_routes). A name no longer listed
  // keeps only its newest version, and only while it is one of the K
  // newest such names of its kind in its directory (the retired images a
  // new image may still be patched from): retired images leave the
  // server's disk in the end.
  std::map<std::string, std::vector<std::string>> names_of_kind;  // sorted, as newest_of
  for (const auto& n : newest_of)
    if (!listed_by_name.count(n.first))
      names_of_kind[(is_beta(n.first) ? "b" : "r") + parent_of(n.first)].push_back(n.first);
  std::set<std::string> elders_kept;
  for (const auto& kind : names_of_kind)
    for (size_t i = kind.second.size(), taken = 0;
         i > 0 && taken < static_cast<size_t>(options.patches); i--, taken++)
      elders_kept.insert(kind.second[i - 1]);
  std::vector<version> kept;
  std::map<std::string, int> count_of;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    int limit = listed_by_name.count(it->name) ? options.patches : elders_kept.count(it->name) ? 0 : -1;
    int records = listed_by_name.count(it->name) ? history_records(options) : limit;
    int at = limit >= 0 ? count_of[it->name]++ : -1;
    if (limit >= 0 && at <= records) kept.push_back(*it);
    if (limit >= 0 && at <= limit)
      objects_kept.insert(std::string(publish_own_dir) + "/objects/" + it->hash + ".zst");
  }
  std::reverse(kept.begin(), kept.end());
  std::string history_text;
  for (const version& v : kept)
    history_text += v.hash + " " + std::to_string(v.size) + " " + v.name + "\n";
  // Only what the publisher makes goes: objects and patches of ".vandrel/".
  for (const char* sub : {"objects", "patches"}) {
    std::set<std::string>& keep = std::string(sub) == "objects" ? objects_kept : patches_kept;
    if (DIR* d = opendir((own + "/" + sub).c_str())) {
      std::vector<std::string> gone;
      while (struct dirent* e = readdir(d)) {
        std::string name = std::string(publish_own_dir) + "/" + sub + "/" + e->d_name;
        std::vector<std::string> hashes;
        if (is_route_file(std::string(sub) + "/" + e->d_name, &hashes) && !keep.count(name))
          gone.push_back(name);
      }
      closedir(d);
      for (const std::string& name : gone) unlink((dir + "/" + name).c_str());
    }
  }
  // The index and the history, each through a temporary file.
  for (const auto& file : {std::make_pair(index_name, &index),
                           std::make_pair(std::string(history_name), &history_text)}) {
    std::string path = dir + "/" + file.first, tmp = path + ".tmp";
    FILE* out = fopen(tmp.c_str(), "we");
    bool ok = out && fwrite(file.second->data(), 1, file.second->size(), out) == file.second->size();
    if (out) {
      if (fflush(out) != 0 || fsync(fileno(out)) != 0) ok = false;
      if (fclose(out) != 0) ok = false;
    }
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
      fprintf(stderr, "%s: cannot write '%s': %s\n", program, path.c_str(), strerror(errno));
      unlink(tmp.c_str());
      return false;
    }
  }
  return file_hash(dir + "/" + index_name, &result->index_hash, &result->index_size);
}

bool publish_commit_tmp_file(FILE* f, const std::string& tmp, const std::string& path, bool ok) {
  if (f) {
    if (fflush(f) != 0 || fsync(fileno(f)) != 0) ok = false;
    if (fclose(f) != 0) ok = false;
  }
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}
