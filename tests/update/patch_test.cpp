// The index of objects and patches (parser) and the streaming rebuild of a
// file from a compressed object or a patch made by the zstd program.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader: the window an object asks for
#include <zstd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/small_tmpfs.h"
#include "tests/common/test_servers.h"
#include "tests/update/update_test_util.h"
#include "update/bsdiff_patch.h"
#include "update/patch_apply.h"
#include "update/patch_index.h"
#include "update/patch_route.h"
#include "update/remote_manifest.h"
#include "update/routes/update_routes.h"
#include "update/tools/bsdiff_encode.h"

namespace {

using vtest::pattern;

const std::string A(64, 'a'), B(64, 'b'), C(64, 'c');

bool has(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// ---- the index parser ----------------------------------------------------

struct index_case {
  const char* what;
  std::string text;
  int ok;                    // 1: accepted
  size_t records;            // when accepted
  const char* error_part;    // when refused: part of the reason
  size_t vias = 0;           // "#via" lines, when accepted
};

std::vector<index_case> index_cases() {
  const std::string head = "vandrel-index 1\n";
  const std::string obj = "- " + A + " 1234 " + B + " objects/" + A + ".zst\n";
  const std::string patch = B + " " + A + " 99 " + C + " patches/" + B + "-" + A + ".zst\n";
  return {
      {"header only", head, 1, 0, ""},
      {"object and patch, comment between", head + obj + "# a comment\n" + patch, 1, 2, ""},
      {"no header", obj, 0, 0, "first line"},
      {"other version", "vandrel-index 2\n" + obj, 0, 0, "first line"},
      {"empty input", "", 0, 0, "first line"},
      {"header cut", "vandrel-ind", 0, 0, "first line"},
      {"last line without feed", head + obj.substr(0, obj.size() - 1), 0, 0, "line feed"},
      {"empty line", head + "\n", 0, 0, "empty line"},
      {"upper-case hash", head + "- " + std::string(64, 'A') + " 1 " + B + " o\n", 0, 0, "TO"},
      {"short from", head + "abc " + A + " 1 " + B + " o\n", 0, 0, "FROM"},
      {"long hash", head + "- " + A + "a 1 " + B + " o\n", 0, 0, "too long"},
      {"size not a number", head + "- " + A + " 1x " + B + " o\n", 0, 0, "SIZE"},
      {"size empty", head + "- " + A + "  " + B + " o\n", 0, 0, "SIZE"},
      {"size 19 digits", head + "- " + A + " 1234567890123456789 " + B + " o\n", 0, 0, "digits"},
      {"record cut after hash", head + "- " + A + " 1 " + B + "\n", 0, 0, "after its hash"},
      {"dot-dot name", head + "- " + A + " 1 " + B + " objects/../x\n", 0, 0, "NAME"},
      {"absolute name", head + "- " + A + " 1 " + B + " /etc/x\n", 0, 0, "NAME"},
      {"name with space", head + "- " + A + " 1 " + B + " a b\n", 0, 0, "NAME"},
      {"empty component", head + "- " + A + " 1 " + B + " a//b\n", 0, 0, "NAME"},
      {"patch to itself", head + A + " " + A + " 1 " + B + " p\n", 0, 0, "itself"},
      // A difference patch's line: a comment to clients before it.
      {"difference patch", head + obj + "#bsdiff " + patch, 1, 2, ""},
      {"near the mark: comments", head + "#bsdif\n#bsdiffx " + patch + "#\n# bsdiff " + patch, 1, 0, ""},
      {"coded difference patch", head + obj + "#bsdiff2 " + patch, 1, 2, ""},
      {"learned difference patch", head + obj + "#bsdiff3 " + patch, 1, 2, ""},
      {"difference patch with relocations", head + obj + "#bsdiff4 " + patch, 1, 2, ""},
      {"near the coded marks: comments",
       head + "#bsdiff5 " + patch + "#bsdiff22 " + patch + "#bsdiff33 " + patch + "#bsdiff44 " + patch, 1, 0, ""},
      {"difference patch without a base", head + "#bsdiff - " + A + " 1 " + B + " o\n", 0, 0, "without a base"},
      {"difference patch cut", head + "#bsdiff " + B, 0, 0, "line feed"},
      {"difference mark cut", head + "#bsd", 0, 0, "line feed"},
      // A file on the way to a listed one: a comment to clients before it.
      {"via line", head + "#via " + C + " 4096\n" + patch + "#via " + B + " 0001\n", 1, 1, "", 2},
      {"near the via mark: comments", head + "#vi\n#vix\n#via\n#v " + C + " 1\n# via " + C + " 1\n",
       1, 0, ""},
      {"via beside a difference patch", head + "#via " + B + " 7\n#bsdiff " + patch, 1, 1, "", 1},
      {"via short hash", head + "#via abc 1\n", 0, 0, "HASH"},
      {"via long hash", head + "#via " + C + "c 1\n", 0, 0, "HASH"},
      {"via hash then line feed", head + "#via " + C + "\n", 0, 0, "HASH"},
      {"via upper-case hash", head + "#via " + std::string(64, 'C') + " 1\n", 0, 0, "HASH"},
      {"via size empty", head + "#via " + C + " \n", 0, 0, "SIZE"},
      {"via size not a number", head + "#via " + C + " 1 x\n", 0, 0, "SIZE"},
      {"via size 19 digits", head + "#via " + C + " 1234567890123456789\n", 0, 0, "digits"},
      {"via line cut", head + "#via " + C + " 12", 0, 0, "line feed"},
      {"via mark cut", head + "#vi", 0, 0, "line feed"},
  };
}

// Feeds text in pieces cut at the given offsets; the parser's verdict.
int parse_split(zarn_patch_index_parser& p, const std::string& text, std::vector<size_t> cuts) {
  p.reset();
  cuts.push_back(text.size());
  size_t at = 0;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t cut : cuts) {
    if (!p.feed(bytes + at, cut - at)) return 0;
    at = cut;
  }
  return p.finish();
}

TEST(PatchIndex, CasesWholeByteByByteAndSplitAtEveryOffset) {
  zarn_patch_index_parser p;
  for (const index_case& c : index_cases()) {
    std::vector<std::vector<size_t>> splits = {{}};
    std::vector<size_t> every;
    for (size_t i = 1; i < c.text.size(); i++) every.push_back(i);
    splits.push_back(every);
    for (size_t i = 1; i < c.text.size(); i++) splits.push_back({i});
    for (const std::vector<size_t>& cuts : splits) {
      int ok = parse_split(p, c.text, cuts);
      ASSERT_EQ(c.ok, ok) << c.what << " cut into " << cuts.size() + 1 << ": " << p.error();
      if (ok) {
        ASSERT_EQ(c.records, p.records().size()) << c.what;
        ASSERT_EQ(c.vias, p.vias().size()) << c.what;
      } else {
        ASSERT_NE(std::string(p.error()).find(c.error_part), std::string::npos)
            << c.what << ": " << p.error();
        ASSERT_TRUE(p.records().empty() && p.vias().empty()) << c.what;
      }
    }
  }
}

TEST(PatchIndex, RecordFields) {
  zarn_patch_index_parser p;
  std::string text = "vandrel-index 1\n- " + A + " 000123 " + B + " objects/x.zst\n" + B + " " + A +
                     " 99 " + C + " patches/b-a.zst\n";
  ASSERT_EQ(1, parse_split(p, text, {}));
  ASSERT_EQ(2u, p.records().size());
  const zarn_patch_index_record& o = p.records()[0];
  EXPECT_EQ("", o.from);
  EXPECT_EQ(A, o.to);
  EXPECT_EQ(123, o.size);
  EXPECT_EQ(B, o.hash);
  EXPECT_EQ("objects/x.zst", o.name);
  const zarn_patch_index_record& q = p.records()[1];
  EXPECT_EQ(B, q.from);
  EXPECT_EQ(99, q.size);
  EXPECT_EQ("patches/b-a.zst", q.name);
  EXPECT_FALSE(q.difference);
  ASSERT_EQ(1, parse_split(p, "vandrel-index 1\n#bsdiff " + B + " " + A + " 7 " + C + " patches/b-a.bsd\n", {}));
  ASSERT_EQ(1u, p.records().size());
  EXPECT_TRUE(p.records()[0].difference);
  EXPECT_EQ(B, p.records()[0].from);
  EXPECT_EQ("patches/b-a.bsd", p.records()[0].name);
  ASSERT_EQ(1, parse_split(p, "vandrel-index 1\n#bsdiff2 " + B + " " + A + " 7 " + C + " patches/b-a.bsd\n", {}));
  ASSERT_EQ(1u, p.records().size());
  EXPECT_TRUE(p.records()[0].difference);
  EXPECT_EQ(B, p.records()[0].from);
  ASSERT_EQ(1, parse_split(p, "vandrel-index 1\n#via " + C + " 000123\n", {}));
  ASSERT_EQ(1u, p.vias().size());
  EXPECT_EQ(C, p.vias()[0].hash);
  EXPECT_EQ(123, p.vias()[0].size);
  EXPECT_TRUE(p.records().empty());
  // A refusal clears what was read and holds until reset.
  const unsigned char bad[] = "\n";
  EXPECT_EQ(0, p.feed(bad, 1));
  EXPECT_EQ(0, p.feed(bad, 1));
  EXPECT_TRUE(p.records().empty());
  EXPECT_EQ(0, p.finish());
}

// The list names the index in a leading comment line; only a whole,
// well-formed line counts, and the next list starts afresh.
TEST(PatchIndex, TheListNamesItsIndex) {
  const std::string entry = A + " 1 a\n";
  struct {
    std::string line;
    const char* name;  // "" when not taken
  } cases[] = {
      {"# vandrel-index: " + B + " 440 manifest_macos_executables.idx\n", "manifest_macos_executables.idx"},
      {"# vandrel-index: " + B + " 440 .vandrel/manifest_macos_executables.idx\n",
       ".vandrel/manifest_macos_executables.idx"},
      {"# vandrel-index: " + B + " 440 ../idx\n", ""},
      {"# vandrel-index: " + B + " -1 idx\n", ""},
      {"# vandrel-index: " + B + " 12x idx\n", ""},
      {"# vandrel-index: " + B.substr(1) + " 1 idx\n", ""},
      {"# vandrel-index: " + B + " 1\n", ""},
  };
  for (auto& c : cases) {
    for (bool leading : {true, false}) {
      http_fetch_remote_manifest_data f;
      std::string body = utest::gzip(leading ? "# vandrel-hashes: sha256\n" + c.line + entry : entry + c.line);
      ASSERT_EQ(1, f.parse_compressed(reinterpret_cast<const unsigned char*>(body.data()),
                                      static_cast<int64_t>(body.size())))
          << c.line;
      std::string want = leading ? c.name : "";
      EXPECT_EQ(want, f.index_name()) << c.line;
      EXPECT_EQ(want.empty() ? "" : B, f.index_hash()) << c.line;
      EXPECT_EQ(want.empty() ? -1 : 440, f.index_size()) << c.line;
      std::string plain = utest::gzip(entry);
      ASSERT_EQ(1, f.parse_compressed(reinterpret_cast<const unsigned char*>(plain.data()),
                                      static_cast<int64_t>(plain.size())));
      EXPECT_EQ("", f.index_name()) << "the next list starts afresh";
    }
  }
}

// Files marked executable: leading comment lines only, the name to the end
// of its line; the next list starts afresh.
TEST(RemoteList, ExecutableMarksComeFromLeadingCommentLines) {
  std::string body = utest::gzip("# vandrel-hashes: sha256\n# vandrel-executable: game 0001\n"
                                 "# vandrel-executable: \n# vandrel-executable: bin/run.sh\n" +
                                 A + " 1 game 0001\n# vandrel-executable: late\n" + B + " 2 x\n");
  http_fetch_remote_manifest_data f;
  ASSERT_EQ(2, f.parse_compressed(reinterpret_cast<const unsigned char*>(body.data()),
                                  static_cast<int64_t>(body.size())));
  EXPECT_EQ((std::vector<std::string>{"game 0001", "bin/run.sh"}), f.executable_names());
  std::string plain = utest::gzip(A + " 1 a\n");
  ASSERT_EQ(1, f.parse_compressed(reinterpret_cast<const unsigned char*>(plain.data()),
                                  static_cast<int64_t>(plain.size())));
  EXPECT_TRUE(f.executable_names().empty());
}

// ---- the choice of route ----------------------------------------------------

// An index record from FROM ("" for the object) to TO, of size bytes, whose
// own SHA-256 is C.
zarn_patch_index_record rec(const std::string& from, const std::string& to, int64_t size, const char* name) {
  zarn_patch_index_record r;
  r.from = from;
  r.to = to;
  r.size = size;
  r.hash = C;
  r.name = name;
  return r;
}

TEST(PatchRoute, CheapestFirstRawLastOnlyPatchesFromBasesAtHand) {
  const std::string D(64, 'd'), E(64, 'e');
  zarn_patch_routes routes({rec("", A, 300, "objects/a"), rec(B, A, 100, "patches/b-a"),
                            rec(D, A, 50, "patches/d-a"), rec(E, A, 2000, "patches/e-a"),
                            rec("", B, 10, "objects/b")});
  auto names = [](const std::vector<zarn_patch_route>& list) {
    std::string text;
    for (const zarn_patch_route& r : list) text += (r.name.empty() ? "raw" : r.name) + " ";
    return text;
  };
  auto have = [&](const std::string& hash) { return hash == B || hash == E; };
  // d-a is cheapest but its base is not at hand; e-a costs more than raw.
  EXPECT_EQ("patches/b-a objects/a raw ", names(routes.routes(A, 1000, have)));
  EXPECT_EQ("objects/a raw ", names(routes.routes(A, 1000, [](const std::string&) { return false; })));
  EXPECT_EQ("patches/d-a patches/b-a objects/a raw ",
            names(routes.routes(A, 1000, [](const std::string&) { return true; })));
  // Larger than the decoder's window: no patch, the object still.
  EXPECT_EQ("objects/a raw ",
            names(routes.routes(A, zarn_patch_routes::max_patched_size + 1, have)));
  // Nothing indexed, or nothing smaller than the file: raw only.
  EXPECT_EQ("raw ", names(routes.routes(std::string(64, 'f'), 1000, have)));
  EXPECT_EQ("raw ", names(routes.routes(B, 10, have)));
  // Many ways to one file (a hostile or careless index): the cheapest
  // object and the cheapest patch from each base only, a repeated line once;
  // target_of knows only the routes kept.
  std::vector<zarn_patch_index_record> many;
  for (int n = 0; n < 1000; n++) {
    many.push_back(rec("", A, 500 + n, ("objects/o" + std::to_string(n)).c_str()));
    many.push_back(rec(n % 2 ? B : E, A, 100 + n, ("patches/p" + std::to_string(n)).c_str()));
  }
  many.push_back(many.front());
  zarn_patch_routes bounded(many);
  EXPECT_EQ("patches/p0 patches/p1 objects/o0 raw ",
            names(bounded.routes(A, 1000, [](const std::string&) { return true; })));
  EXPECT_EQ(A, bounded.target_of("objects/o0", 500, C));
  EXPECT_EQ("", bounded.target_of("objects/o1", 501, C));
  std::vector<zarn_patch_route> best = routes.routes(A, 1000, have);
  EXPECT_EQ(zarn_patch_route::patch, best[0].kind);
  EXPECT_EQ(B, best[0].from);
  EXPECT_EQ(100, best[0].bytes);
  EXPECT_EQ(1000, best.back().bytes);
  EXPECT_FALSE(best[0].difference);
  // A difference patch is a patch like the others; the route says its kind.
  zarn_patch_index_record difference = rec(B, A, 60, "patches/b-a.bsd");
  difference.difference = true;
  std::vector<zarn_patch_route> with = zarn_patch_routes({rec("", A, 300, "objects/a"), difference}).routes(A, 1000, have);
  ASSERT_EQ(3u, with.size());
  EXPECT_EQ(zarn_patch_route::patch, with[0].kind);
  EXPECT_TRUE(with[0].difference);
  EXPECT_FALSE(with[1].difference);
}

// ---- the streaming rebuild -------------------------------------------------

// Two versions of an executable-like file: the second changes a few
// places, moves a block and grows.
struct Versions {
  vtest::TempDir dir{"vandrel-patch"};
  std::string base = pattern(400000, 7);
  std::string target;
  Versions() {
    target = base;
    target.replace(1000, 16, "sixteen new byte");
    target.insert(200000, pattern(5000, 9));
    target += base.substr(10000, 30000);
    EXPECT_TRUE(vtest::write_file(dir.file("base"), base));
    EXPECT_TRUE(vtest::write_file(dir.file("target"), target));
    EXPECT_TRUE(vtest::write_file(dir.file("other"), pattern(400000, 8)));
  }
  // Runs the zstd program; its output file's bytes.
  std::string zstd(std::vector<std::string> args, const std::string& out) {
    args.insert(args.begin(), "zstd");
    args.push_back("-q");
    args.push_back("-f");
    args.push_back("-o");
    args.push_back(dir.file(out));
    vtest::RunResult r = vtest::run_program(args);
    EXPECT_EQ(0, r.exit_status) << r.err;
    return vtest::read_file(dir.file(out));
  }
  std::string object() { return zstd({"-19", dir.file("target")}, "object.zst"); }
  std::string patch() {
    return zstd({"-19", "--patch-from=" + dir.file("base"), dir.file("target")}, "patch.zst");
  }
};

struct Rebuild {
  int ok = 0;
  std::string hex, bytes, error;
};

// Rebuilds into a fresh file from frame fed in chunks of `chunk` bytes.
Rebuild rebuild(Versions& v, const std::string& frame, const char* base_file, int64_t size,
                size_t chunk, int max_window_log = zarn_patch_apply::default_max_window_log,
                size_t drop_bytes = size_t(8) << 20,
                zarn_patch_apply::format_t format = zarn_patch_apply::zstd_frame) {
  Rebuild r;
  std::string out_path = v.dir.file("out");
  unlink(out_path.c_str());
  int out = open(out_path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  int base = base_file ? open(v.dir.file(base_file).c_str(), O_RDONLY) : -1;
  zarn_patch_apply apply;
  apply.drop_bytes = drop_bytes;
  apply.format = format;
  r.ok = apply.begin(out, size, base, max_window_log);
  for (size_t at = 0; r.ok && at < frame.size(); at += chunk)
    r.ok = zarn_patch_apply::data_callback(
        &apply, reinterpret_cast<const unsigned char*>(frame.data()) + at,
        static_cast<int>(std::min(chunk, frame.size() - at)));
  char hex[65] = "";
  if (r.ok) r.ok = apply.finish(hex);
  r.hex = hex;
  r.error = apply.error();
  close(out);
  if (base >= 0) close(base);
  r.bytes = vtest::read_file(out_path);
  return r;
}

TEST(PatchApply, ObjectAndPatchRebuildTheFileInAnyChunking) {
  Versions v;
  std::string object = v.object(), patch = v.patch();
  ASSERT_LT(patch.size() * 10, v.target.size()) << "a patch is a small part of the file";
  const std::string want = utest::sha256_hex(v.target);
  // Dropping every page once written: the decoder's matches far back (the
  // target ends with a copy of the base's start) read the file's own bytes.
  const int default_drop = -1, page_drop = 4096;
  for (int drop : {default_drop, page_drop}) {
    size_t drop_bytes = drop == default_drop ? size_t(8) << 20 : size_t(drop);
    for (size_t chunk : {size_t(1), size_t(7), size_t(4096), size_t(1) << 30}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk) + ", drop " + std::to_string(drop_bytes));
      const int window = zarn_patch_apply::default_max_window_log;
      Rebuild o = rebuild(v, object, nullptr, v.target.size(), chunk, window, drop_bytes);
      ASSERT_EQ(1, o.ok) << o.error;
      EXPECT_EQ(want, o.hex);
      EXPECT_TRUE(o.bytes == v.target);
      Rebuild p = rebuild(v, patch, "base", v.target.size(), chunk, window, drop_bytes);
      ASSERT_EQ(1, p.ok) << p.error;
      EXPECT_EQ(want, p.hex);
      EXPECT_TRUE(p.bytes == v.target);
    }
  }
  EXPECT_EQ(utest::sha256_hex(v.base), utest::sha256_hex(vtest::read_file(v.dir.file("base"))))
      << "the base is never written";
}

TEST(PatchApply, EmptyFile) {
  Versions v;
  ASSERT_TRUE(vtest::write_file(v.dir.file("empty"), ""));
  std::string frame = v.zstd({v.dir.file("empty")}, "empty.zst");
  Rebuild r = rebuild(v, frame, nullptr, 0, 4096);
  ASSERT_EQ(1, r.ok) << r.error;
  EXPECT_EQ(utest::sha256_hex(""), r.hex);
}

TEST(PatchApply, RefusesWhatDoesNotRebuildTheListedFile) {
  Versions v;
  std::string object = v.object(), patch = v.patch();
  int64_t size = static_cast<int64_t>(v.target.size());
  struct refusal {
    const char* what;
    std::string frame;
    const char* base;
    int64_t size;
    int max_window_log;
    const char* error_part;
  } cases[] = {
      {"patch on another base", patch, "other", size, 31, "decoded"},
      {"patch without its base", patch, nullptr, size, 31, "decoded"},
      {"window above the limit", patch, "base", size, 18, "window"},
      {"cut frame", object.substr(0, object.size() / 2), nullptr, size, 31, "before its end"},
      {"bytes after the frame", object + "x", nullptr, size, 31, "follow"},
      {"listed size too small", object, nullptr, size - 1, 31, "more than"},
      {"listed size too large", object, nullptr, size + 1, 31, "fewer"},
      {"not a frame", std::string(100, 'z'), nullptr, size, 31, "decoded"},
  };
  for (const refusal& c : cases) {
    for (size_t chunk : {size_t(1) << 30, size_t(1000)}) {
      Rebuild r = rebuild(v, c.frame, c.base, c.size, chunk, c.max_window_log);
      EXPECT_EQ(0, r.ok) << c.what;
      EXPECT_NE(r.error.find(c.error_part), std::string::npos) << c.what << ": " << r.error;
    }
  }
}

// ---- the difference patch -----------------------------------------------------

// The encoder's patch from base to target (gains: its scans, the
// encoder's own by default).
std::string difference_patch(const std::string& base, const std::string& target, int level = 3,
                             unsigned threads = 0,
                             const std::vector<int>& gains = bsdiff_encode_default_gains, bool coded = true,
                             bool places = true) {
  char* data = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&data, &size);
  int ok = bsdiff_encode_scans(reinterpret_cast<const unsigned char*>(base.data()), base.size(),
                               reinterpret_cast<const unsigned char*>(target.data()), target.size(),
                               level, out, threads, gains, coded, places);
  fclose(out);
  std::string patch(data, size);
  free(data);
  EXPECT_EQ(1, ok);
  return patch;
}

std::string le(uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; i++) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

// A patch written by hand: its header and chunks of raw streams {control,
// difference, extra}, each compressed (or, when raw is false, given as is).
struct hand_chunk {
  std::string control, diff, extra;
};
std::string hand_patch(uint64_t target_size, uint64_t base_size, const std::vector<hand_chunk>& chunks) {
  std::string out = std::string(zarn_bsdiff_decoder::magic) + le(target_size, 8) + le(base_size, 8);
  for (const hand_chunk& c : chunks) {
    std::string frames, header;
    for (const std::string* raw : {&c.control, &c.diff, &c.extra}) {
      std::string frame(ZSTD_compressBound(raw->size()), '\0');
      frame.resize(ZSTD_compress(&frame[0], frame.size(), raw->data(), raw->size(), 1));
      header += le(frame.size(), 4) + le(raw->size(), 4);
      frames += frame;
    }
    out += header + frames;
  }
  return out;
}

// Steps as control bytes: ADD, COPY, SEEK (already zigzag-coded) varints.
std::string steps(std::initializer_list<uint64_t> values) {
  std::string out;
  for (uint64_t v : values) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>(v | 0x80));
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// Rebuilds with the client's difference decoder (base_file null: no base).
Rebuild rebuild_difference(Versions& v, const std::string& patch, const char* base_file, int64_t size,
                           size_t chunk) {
  return rebuild(v, patch, base_file, size, chunk, zarn_patch_apply::default_max_window_log,
                 size_t(8) << 20, zarn_patch_apply::difference);
}

// Pairs of versions, from nothing shared to a build that moved every
// address: each rebuilt exactly whole and in pieces, and small where the
// versions share bytes.
TEST(DifferencePatch, RebuildsEveryPairWholeAndInPieces) {
  Versions v;
  // Every 4-byte word of the base shifted by a small amount: a relinked
  // executable. A zstd patch finds no match here; the difference is zeros
  // but for a few bytes.
  std::string relinked = v.base;
  for (size_t i = 0; i + 4 <= relinked.size(); i += 64) relinked[i] = static_cast<char>(relinked[i] + 3);
  std::string large_base = pattern(9 << 20, 3), large_target = large_base;
  large_target.insert(5 << 20, pattern(70000, 4));
  large_target.erase(1 << 20, 300);
  // A target that goes on past the end of its base: the later segments
  // start beyond the base and find their matches back in it.
  std::string short_base = pattern(1 << 20, 5), long_target = short_base + pattern(3 << 20, 6);
  for (int i = 0; i < 4; i++) long_target += short_base.substr(i * 1000, 1 << 19) + pattern(100000, 7 + i);
  struct pair_case {
    const char* what;
    std::string base, target;
    double at_most;  // patch size over target size
  } cases[] = {
      {"edited, moved, grown", v.base, v.target, 0.05},
      {"relinked", v.base, relinked, 0.05},
      {"identical", v.base, v.base, 0.01},
      {"nothing shared", v.base, pattern(300000, 11), 1.01},
      {"empty base", "", pattern(5000, 12), 1.1},
      {"empty target", v.base, "", 1e9},
      {"three chunks", large_base, large_target, 0.02},
      {"grown past its base", short_base, long_target, 0.6},
  };
  for (const pair_case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(vtest::write_file(v.dir.file("pair-base"), c.base));
    std::string patch = difference_patch(c.base, c.target);
    EXPECT_LE(patch.size(), c.at_most * c.target.size() + 100);
    // The chunks are encoded apart: the same patch on any number of threads.
    for (unsigned threads : {1u, 3u})
      EXPECT_TRUE(difference_patch(c.base, c.target, 3, threads) == patch) << threads << " threads";
    for (size_t chunk : {size_t(1) << 30, size_t(4096), size_t(7)}) {
      Rebuild r = rebuild_difference(v, patch, "pair-base", c.target.size(), chunk);
      ASSERT_EQ(1, r.ok) << r.error << " chunk " << chunk;
      EXPECT_EQ(utest::sha256_hex(c.target), r.hex);
      EXPECT_TRUE(r.bytes == c.target);
    }
    // Each scan alone rebuilds the target too, and each segment keeps the
    // smaller of their chunks: never more than either scan's patch.
    for (int gain : bsdiff_encode_default_gains) {
      std::string alone = difference_patch(c.base, c.target, 3, 0, {gain});
      EXPECT_LE(patch.size(), alone.size()) << "gain " << gain;
      Rebuild r = rebuild_difference(v, alone, "pair-base", c.target.size(), 4096);
      ASSERT_EQ(1, r.ok) << r.error << " gain " << gain;
      EXPECT_TRUE(r.bytes == c.target) << "gain " << gain;
    }
  }
  // The zstd patch of the relinked file against the difference patch.
  ASSERT_TRUE(vtest::write_file(v.dir.file("target"), relinked));
  EXPECT_LT(difference_patch(v.base, relinked).size() * 2, v.patch().size());
}

TEST(DifferencePatch, SplitAtEveryOffsetAndByteByByte) {
  Versions v;
  std::string patch = difference_patch(v.base, v.target);
  const std::string want = utest::sha256_hex(v.target);
  zarn_bsdiff_decoder d;
  std::string out;
  auto emit = [&out](const unsigned char* data, size_t length) {
    out.append(reinterpret_cast<const char*>(data), length);
    return 1;
  };
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(patch.data());
  const unsigned char* base = reinterpret_cast<const unsigned char*>(v.base.data());
  for (size_t cut = 0; cut <= patch.size(); cut++) {
    out.clear();
    d.begin(base, v.base.size(), v.target.size(), emit);
    ASSERT_EQ(1, d.feed(bytes, cut)) << cut << ": " << d.error();
    ASSERT_EQ(1, d.feed(bytes + cut, patch.size() - cut)) << cut << ": " << d.error();
    ASSERT_EQ(1, d.finish()) << cut << ": " << d.error();
    ASSERT_TRUE(out == v.target) << cut;
  }
  out.clear();
  d.begin(base, v.base.size(), v.target.size(), emit);
  for (size_t i = 0; i < patch.size(); i++) ASSERT_EQ(1, d.feed(bytes + i, 1)) << i << ": " << d.error();
  ASSERT_EQ(1, d.finish());
  EXPECT_TRUE(out == v.target);
}

TEST(DifferencePatch, RefusesWhatDoesNotRebuildTheListedFile) {
  Versions v;
  std::string good = difference_patch(v.base, v.target);
  const uint64_t size = v.target.size(), base_size = v.base.size();
  std::string big_frame = hand_patch(10, base_size, {{steps({0, 10, 0}), "", std::string(10, 'x')}});
  big_frame.replace(24 + 12, 4, le(zarn_bsdiff_decoder::max_stream + 1, 4));  // DR
  std::string corrupt = hand_patch(10, base_size, {{steps({0, 10, 0}), "", std::string(10, 'x')}});
  corrupt[48] ^= 0x55;  // the control frame's magic
  struct refusal {
    const char* what;
    std::string patch;
    const char* base;
    uint64_t size;
    const char* error_part;
  } cases[] = {
      {"no base", good, nullptr, size, "needs a base"},
      {"not a difference patch", v.patch(), "base", size, "not a difference patch"},
      {"listed size other", good, "base", size + 1, "another size"},
      {"base of another size", hand_patch(10, base_size + 1, {}), "base", 10, "base of another size"},
      {"cut", good.substr(0, good.size() - 1), "base", size, "before its end"},
      {"cut in the header", good.substr(0, 10), "base", size, "before its end"},
      {"bytes after the end", good + "x", "base", size, "follow"},
      {"stream over the bound", big_frame, "base", 10, "too large"},
      {"corrupt frame", corrupt, "base", 10, "cannot be decoded"},
      {"add beyond the base", hand_patch(10, base_size, {{steps({0, 0, (base_size - 5) * 2, 10, 0, 0}), std::string(10, 0), ""}}), "base", 10, "leaves the base"},
      {"seek before the start", hand_patch(10, base_size, {{steps({5, 0, 13, 5, 0, 0}), std::string(10, 0), ""}}), "base", 10, "leaves the base"},
      {"seek past the end", hand_patch(10, base_size, {{steps({5, 0, 0, 5, 0, base_size * 2}), std::string(10, 0), ""}}), "base", 10, "leaves the base"},
      {"step overruns the extra", hand_patch(10, base_size, {{steps({0, 11, 0}), "", std::string(10, 'x')}}), "base", 10, "overruns"},
      {"stream bytes left over", hand_patch(10, base_size, {{steps({0, 9, 0}), "", std::string(10, 'x')}}), "base", 10, "bytes over"},
      {"step cut", hand_patch(10, base_size, {{steps({0, 10}), "", std::string(10, 'x')}}), "base", 10, "cut"},
      {"more than listed", hand_patch(10, base_size, {{steps({0, 11, 0}), "", std::string(11, 'x')}}), "base", 10, "more than"},
      {"chunk rebuilds nothing", hand_patch(10, base_size, {{steps({0, 0, 0}), "", ""}}), "base", 10, "nothing"},
  };
  for (const refusal& c : cases) {
    for (size_t chunk : {size_t(1) << 30, size_t(1)}) {
      Rebuild r = rebuild_difference(v, c.patch, c.base, static_cast<int64_t>(c.size), chunk);
      EXPECT_EQ(0, r.ok) << c.what;
      EXPECT_NE(r.error.find(c.error_part), std::string::npos) << c.what << ": " << r.error;
    }
  }
  // A hand-made patch the decoder takes: the base's bytes 5..9 plus one.
  std::string diff(5, 1);
  Rebuild r = rebuild_difference(v, hand_patch(7, base_size, {{steps({0, 0, 10, 5, 2, 0}), diff, "ab"}}),
                                 "base", 7, 1);
  ASSERT_EQ(1, r.ok) << r.error;
  std::string want = v.base.substr(5, 5);
  for (char& c : want) c = static_cast<char>(c + 1);
  EXPECT_EQ(want + "ab", r.bytes);
}

// ---- the coded form: predicted operands of x86-64 code ------------------------

// Two builds of one C program, compiled here: the second has its functions
// in blocks of 50 in the reverse order (so calls move by amounts that
// differ from block to block) and one function changed; version 3 only has
// that function changed. path: where the program is written.
bool build_program(int version, const std::string& path) {
  const int functions = 600, block = 50;
  std::string src = "#include <stdio.h>\n";
  for (int i = 0; i < functions; i++) src += "int f" + std::to_string(i) + "(int x);\n";
  for (int n = 0; n < functions; n++) {
    int i = version == 2 ? (functions / block - 1 - n / block) * block + n % block : n;
    std::string k = std::to_string(version != 1 && i == 17 ? 1000 : i), name = std::to_string(i);
    std::string calls;
    for (int j = 0; j < 8; j++)
      calls += "f" + std::to_string((i * (j * 2 + 7) + j) % functions) + "(x - " + std::to_string(j + 1) + ") * " +
               std::to_string((i * 7919 + j * 104729) % 100000 + 3) + " + ";
    src += "__attribute__((noinline)) int f" + name + "(int x) { if (x <= 0) return " + k + "; return " + calls +
           "(x & " + k + ") + puts(\"s" + name + "\"); }\n";
  }
  src += "int main(int argc, char** argv) { (void)argv; return f0(argc) & 1; }\n";
  if (!vtest::write_file(path + ".c", src)) return false;
  vtest::RunResult r = vtest::run_program({"cc", "-O2", "-o", path, path + ".c"});
  EXPECT_EQ(0, r.exit_status) << r.err;
  return r.exit_status == 0;
}

// Decodes patch with the difference decoder, in pieces of piece bytes:
// 1 with *out, or 0 with *error.
int decode_difference(const std::string& base, uint64_t size, const std::string& patch, size_t piece,
                      std::string* out, std::string* error) {
  zarn_bsdiff_decoder d;
  out->clear();
  d.begin(reinterpret_cast<const unsigned char*>(base.data()), base.size(), size,
          [out](const unsigned char* data, size_t length) {
            out->append(reinterpret_cast<const char*>(data), length);
            return 1;
          });
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(patch.data());
  int ok = 1;
  for (size_t at = 0; ok && at < patch.size(); at += piece)
    ok = d.feed(bytes + at, std::min(piece, patch.size() - at));
  ok = ok && d.finish();
  *error = d.error();
  return ok;
}

std::string zstd_frame(const std::string& raw) {
  std::string frame(ZSTD_compressBound(raw.size()), '\0');
  frame.resize(ZSTD_compress(&frame[0], frame.size(), raw.data(), raw.size(), 1));
  return frame;
}

// A layout as the patch gives it: segments {offset, address, size, code},
// then tables {offset, size, address, kind}.
std::string layout(std::initializer_list<std::array<uint64_t, 4>> segments,
                   std::initializer_list<std::array<uint64_t, 4>> tables = {}) {
  std::string out;
  for (const auto* list : {&segments, &tables}) {
    out.push_back(static_cast<char>(list->size()));
    for (const auto& s : *list) out += le(s[0], 8) + le(s[1], 8) + le(s[2], 8) + std::string(1, static_cast<char>(s[3]));
  }
  return out;
}

// A coded patch written by hand: layouts (both, as raw bytes), all steps,
// then chunks of {steps run, difference, extra}.
struct coded_chunk {
  uint32_t steps;
  std::string diff, extra;
};
std::string coded_patch(uint64_t target_size, uint64_t base_size, const std::string& layouts,
                        const std::string& all_steps, const std::vector<coded_chunk>& chunks,
                        const char* magic = zarn_bsdiff_decoder::coded_magic) {
  std::string out = std::string(magic) + le(target_size, 8) + le(base_size, 8);
  out += le(layouts.size(), 4) + layouts;
  std::string frame = zstd_frame(all_steps);
  out += le(frame.size(), 4) + le(all_steps.size(), 4) + frame;
  for (const coded_chunk& c : chunks) {
    std::string d = zstd_frame(c.diff), e = zstd_frame(c.extra);
    out += le(c.steps, 4) + le(d.size(), 4) + le(c.diff.size(), 4) + le(e.size(), 4) + le(c.extra.size(), 4) + d + e;
  }
  return out;
}

// The coded form's prediction by hand: a base of two parts, code (A) that
// calls into data (B), rebuilt as B then A. The call's displacement in the
// target differs from the base's, yet an all-zero difference rebuilds it:
// the steps say where A and B went, so the decoder predicts it. Whole,
// split at every offset and byte by byte; then every refusal of the form.
TEST(CodedPatch, PredictsAMovedCallFromTheStepsAndRefusesWhatIsMalformed) {
  std::string base(256, '\x90');
  const uint64_t at = 0x400000;  // every offset's address: at + offset
  auto put_call = [](std::string* s, size_t where, int32_t displacement) {
    (*s)[where] = '\xe8';
    s->replace(where + 1, 4, le(static_cast<uint32_t>(displacement), 4));
  };
  put_call(&base, 10, (128 + 20) - (10 + 5));  // A calls B + 20
  std::string target = base.substr(128) + base.substr(0, 128);
  put_call(&target, 128 + 10, 20 - (128 + 10 + 5));
  const std::string layouts = layout({{0, at, 256, 1}}) + layout({{0, at, 256, 1}});
  // Seek to B, B, back to the start, A.
  const std::string all = steps({0, 0, 128 * 2, 128, 0, (256 << 1) - 1, 128, 0, 0});
  const std::string good = coded_patch(256, 256, layouts, all, {{3, std::string(256, 0), ""}});
  std::string out, error;
  for (size_t piece : {good.size(), size_t(1), size_t(7)}) {
    ASSERT_EQ(1, decode_difference(base, 256, good, piece, &out, &error)) << error;
    EXPECT_TRUE(out == target) << piece;
  }
  for (size_t cut = 0; cut <= good.size(); cut++) {
    zarn_bsdiff_decoder d;
    out.clear();
    d.begin(reinterpret_cast<const unsigned char*>(base.data()), 256, 256, [&out](const unsigned char* b, size_t n) {
      out.append(reinterpret_cast<const char*>(b), n);
      return 1;
    });
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(good.data());
    ASSERT_TRUE(d.feed(bytes, cut) && d.feed(bytes + cut, good.size() - cut) && d.finish()) << cut << ": " << d.error();
    ASSERT_TRUE(out == target) << cut;
  }
  // Without the code segment nothing is predicted: the same difference
  // rebuilds the base's displacement, which is not the target's.
  const std::string data_only = layout({{0, at, 256, 0}}) + layout({{0, at, 256, 0}});
  ASSERT_EQ(1, decode_difference(base, 256, coded_patch(256, 256, data_only, all, {{3, std::string(256, 0), ""}}),
                                 1, &out, &error)) << error;
  EXPECT_EQ(base.substr(128) + base.substr(0, 128), out);

  const std::string diff(256, 0);
  std::string too_many = coded_patch(256, 256, layouts, all, {{3, diff, ""}});
  too_many.replace(24 + 4 + layouts.size() + 4, 4, le(zarn_bsdiff_decoder::max_steps_stream + 1, 4));  // SR
  std::string corrupt = good;
  corrupt[24 + 4 + layouts.size() + 8] ^= 0x55;  // the steps frame's magic
  std::string no_frame = std::string(zarn_bsdiff_decoder::coded_magic) + le(256, 8) + le(256, 8) +
                         le(layouts.size(), 4) + layouts + le(0, 4) + le(0, 4);
  struct refusal {
    const char* what;
    std::string patch;
    const char* error_part;
  } cases[] = {
      {"layouts too short", coded_patch(256, 256, "\x01", all, {}), "layouts"},
      {"layouts too long", coded_patch(256, 256, std::string(zarn_bsdiff_decoder::max_layouts + 1, 0), all, {}), "layouts"},
      {"a layout of 17 segments", coded_patch(256, 256, std::string(1, 17) + std::string(17 * 25, 0) + layout({}), all, {}), "layouts"},
      {"a code flag of 2", coded_patch(256, 256, layout({{0, at, 256, 2}}) + layout({}), all, {}), "layouts"},
      {"a table of kind 4", coded_patch(256, 256, layout({}, {{0, 16, at, 4}}) + layout({}), all, {}), "layouts"},
      {"17 tables", coded_patch(256, 256, std::string(1, 0) + std::string(1, 17) + std::string(17 * 25, 1) + layout({}), all, {}), "layouts"},
      {"bytes after the layouts", coded_patch(256, 256, layouts + "x", all, {}), "layouts"},
      {"steps over the bound", too_many, "too large"},
      {"steps frame corrupt", corrupt, "cannot be decoded"},
      {"steps frame empty", no_frame, "cannot be decoded"},
      {"a step cut", coded_patch(256, 256, layouts, steps({0, 256}), {}), "cut"},
      {"steps that make less", coded_patch(256, 256, layouts, steps({0, 255, 0}), {}), "do not make"},
      {"steps that make more", coded_patch(256, 256, layouts, steps({0, 257, 0}), {}), "more than"},
      {"a step past the base", coded_patch(256, 256, layouts, steps({0, 0, 255 * 2, 2, 254, 0}), {}), "leaves the base"},
      {"a seek before the start", coded_patch(256, 256, layouts, steps({0, 256, 1}), {}), "leaves the base"},
      {"a chunk of no steps", coded_patch(256, 256, layouts, all, {{0, diff, ""}}), "does not have"},
      {"a chunk of more steps than there are", coded_patch(256, 256, layouts, all, {{4, diff, ""}}), "does not have"},
      {"a chunk whose steps overrun it", coded_patch(256, 256, layouts, all, {{3, diff.substr(1), ""}}), "overruns"},
      {"stream bytes left over", coded_patch(256, 256, layouts, all, {{3, diff + "x", ""}}), "bytes over"},
      {"a step left over", coded_patch(256, 256, layouts, all + steps({0, 0, 0}), {{3, diff, ""}}), "left over"},
      {"a chunk missing", coded_patch(256, 256, layouts, all, {}), "before its end"},
  };
  for (const refusal& c : cases) {
    for (size_t piece : {size_t(1) << 20, size_t(1)}) {
      EXPECT_EQ(0, decode_difference(base, 256, c.patch, piece, &out, &error)) << c.what;
      EXPECT_NE(error.find(c.error_part), std::string::npos) << c.what << ": " << error;
    }
  }
}

// The new code's calls in the absolute form: what one direction does the
// other undoes, for any bytes. Forms whose bytes an earlier place looked
// at stay relative (the decoder looks at them before converting them
// back); so do jumps and branches.
TEST(CodedPatch, NewCodesCallsTurnAbsoluteAndBackForAnyBytes) {
  const uint64_t at = 0x401000;
  struct conversion {
    const char* what;
    std::string code, absolute;
  };
  const std::string pad(8, '\x90');
  const conversion cases[] = {
      {"a call", "\xe8" + le(0x100, 4) + pad, "\xe8" + std::string("\x00\x40\x11\x05", 4) + pad},
      {"lea rax, [rip + 0x20]", "\x48\x8d\x05" + le(0x20, 4) + pad, "\x48\x8d\x05" + std::string("\x00\x40\x10\x27", 4) + pad},
      {"a backward call", "\xe8" + le(static_cast<uint32_t>(-0x1005), 4) + pad, "\xe8" + std::string("\x00\x40\x00\x00", 4) + pad},
      {"a jmp stays", "\xe9" + le(0x100, 4) + pad, "\xe9" + le(0x100, 4) + pad},
      {"a jcc stays", "\x0f\x84" + le(0x100, 4) + pad, "\x0f\x84" + le(0x100, 4) + pad},
      // At 0, 66 0F E8 looks at the byte after E8 as a ModRM byte, so the
      // call's operand stays relative.
      {"a call looked into", "\x66\x0f\xe8\xc0" + le(0x100, 3) + pad, "\x66\x0f\xe8\xc0" + le(0x100, 3) + pad},
      {"a call cut by the end", "\x90\x90\x90\x90\xe8\x01\x02\x03", "\x90\x90\x90\x90\xe8\x01\x02\x03"},
  };
  for (const conversion& c : cases) {
    std::string bytes = c.code;
    zarn_bsdiff_convert_calls(reinterpret_cast<unsigned char*>(&bytes[0]), bytes.size(), at, true);
    EXPECT_EQ(c.absolute, bytes) << c.what;
    zarn_bsdiff_convert_calls(reinterpret_cast<unsigned char*>(&bytes[0]), bytes.size(), at, false);
    EXPECT_EQ(c.code, bytes) << c.what;
  }
  // Random bytes rich in the forms' bytes, and real code.
  std::mt19937 random(7);
  const unsigned char alphabet[] = {0xe8, 0xe9, 0x0f, 0x84, 0x66, 0xf2, 0x48, 0x8b, 0x8d, 0x05, 0x15, 0xc0, 0x00, 0xff};
  std::vector<std::string> inputs;
  for (int n = 0; n < 2000; n++) {
    std::string bytes(8 + random() % 64, '\0');
    for (char& b : bytes) b = static_cast<char>(alphabet[random() % sizeof alphabet]);
    inputs.push_back(bytes);
  }
  vtest::TempDir dir("vandrel-calls");
  ASSERT_TRUE(build_program(1, dir.file("v1")));
  inputs.push_back(vtest::read_file(dir.file("v1")));
  size_t changed = 0;
  for (const std::string& in : inputs) {
    std::string bytes = in;
    zarn_bsdiff_convert_calls(reinterpret_cast<unsigned char*>(&bytes[0]), bytes.size(), at, true);
    changed += bytes != in;
    zarn_bsdiff_convert_calls(reinterpret_cast<unsigned char*>(&bytes[0]), bytes.size(), at, false);
    ASSERT_TRUE(bytes == in) << "input " << (&in - &inputs[0]);
  }
  EXPECT_GT(changed, inputs.size() / 2);
}

// The extra streams of a "VNDBSDF3" patch: one zstd frame, flushed at the
// end of each chunk's bytes (ZSTD_e_flush) and ended with the last chunk's
// (ZSTD_e_end, or where end_at says).
std::vector<std::string> extra_frame(const std::vector<std::string>& parts, size_t end_at = SIZE_MAX) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 19);
  std::vector<std::string> out;
  for (size_t k = 0; k < parts.size(); k++) {
    if (k == end_at + 1) ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);  // a frame of its own
    std::string bytes(ZSTD_compressBound(parts[k].size()) + 64, '\0');
    ZSTD_inBuffer in = {parts[k].data(), parts[k].size(), 0};
    ZSTD_outBuffer o = {&bytes[0], bytes.size(), 0};
    bool end = end_at == SIZE_MAX ? k + 1 == parts.size() : k == end_at || k + 1 == parts.size();
    while (ZSTD_compressStream2(cctx, &o, &in, end ? ZSTD_e_end : ZSTD_e_flush) != 0) {
    }
    bytes.resize(o.pos);
    out.push_back(bytes);
  }
  ZSTD_freeCCtx(cctx);
  return out;
}

// The "VNDBSDF3" form by hand: two chunks, each one step of new code, the
// second a copy of the first but for its call's place. With the calls in
// the absolute form, the second chunk's part of the extra frame refers to
// the first's bytes whole; the decoder turns each call back to the
// target's own displacement. Then what the form refuses.
TEST(CodedPatch, NewCodeIsAbsoluteAndOneFrameOverTheChunks) {
  const uint64_t at = 0x400000, half = 4096;
  std::mt19937 random(3);
  std::string unit(half, '\0');
  for (char& c : unit) c = static_cast<char>(0xb0 + random() % 48);  // begins no form
  std::string target = unit + unit;
  // Both halves call at + 0x123456, each from its own place.
  for (uint64_t h : {uint64_t(0), half}) {
    target[h + 100] = '\xe8';
    target.replace(h + 101, 4, le(static_cast<uint32_t>(0x123456 - (h + 105)), 4));
  }
  std::string absolute = unit;
  absolute[100] = '\xe8';
  absolute.replace(101, 4, std::string("\x00\x52\x34\x56", 4));
  const std::string layouts = layout({{0, at, 16, 0}}) + layout({{0, at, 2 * half, 1}});
  const std::string all = steps({0, half, 0, 0, half, 0});
  const std::string no_diff = zstd_frame("");
  auto patch_of = [&](const std::vector<std::string>& frames, const std::vector<uint32_t>& sizes) {
    std::string p = std::string(zarn_bsdiff_decoder::calls_magic) + le(2 * half, 8) + le(16, 8) +
                    le(layouts.size(), 4) + layouts;
    std::string f = zstd_frame(all);
    p += le(f.size(), 4) + le(all.size(), 4) + f;
    for (size_t k = 0; k < frames.size(); k++)
      p += le(1, 4) + le(no_diff.size(), 4) + le(0, 4) + le(frames[k].size(), 4) + le(sizes[k], 4) + no_diff +
           frames[k];
    return p;
  };
  const std::vector<std::string> frames = extra_frame({absolute, absolute});
  ASSERT_LT(frames[1].size(), 40u) << "the second chunk's part refers to the first's bytes";
  const std::string good = patch_of(frames, {half, half});
  const std::string base(16, '\0');
  std::string out, error;
  for (size_t piece : {good.size(), size_t(1)}) {
    ASSERT_EQ(1, decode_difference(base, 2 * half, good, piece, &out, &error)) << error;
    EXPECT_TRUE(out == target) << piece;
  }
  struct refusal {
    const char* what;
    std::string patch;
  };
  std::string first_version = good;
  first_version.replace(0, 8, zarn_bsdiff_decoder::coded_magic);
  const std::string whole = extra_frame({absolute + absolute})[0];
  const refusal cases[] = {
      {"the first version of the form (a frame per chunk)", first_version},
      {"the frame ends with the first chunk", patch_of(extra_frame({absolute, absolute}, 0), {half, half})},
      {"the frame does not end with the last", patch_of({frames[0], extra_frame({absolute, absolute, "x"})[1]}, {half, half})},
      {"a chunk's part makes more than its size", patch_of({whole, ""}, {half, half})},
      {"a chunk's part makes less than its size", patch_of(extra_frame({absolute.substr(1), absolute}), {half, half})},
      {"a chunk's part cut", patch_of({frames[0].substr(0, frames[0].size() - 1), frames[1]}, {half, half})},
  };
  for (const refusal& c : cases) {
    for (size_t piece : {c.patch.size(), size_t(1)}) {
      EXPECT_EQ(0, decode_difference(base, 2 * half, c.patch, piece, &out, &error)) << c.what;
      EXPECT_NE(error.find("cannot be decoded or has another size"), std::string::npos) << c.what << ": " << error;
    }
  }
}

// Filler of bytes that begin no form (for made_elf's code).
std::string code_filler(std::mt19937& random, uint64_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(0xb0 + random() % 48);
  return s;
}

// An ELF64 x86-64 file of body after a header of made_elf_header bytes,
// with one code segment over the whole file at made_elf_address.
const uint64_t made_elf_address = 0x400000, made_elf_header = 120;
std::string made_elf(const std::string& body) {
  const uint64_t address = made_elf_address, header = made_elf_header;
  std::string h = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(9, '\0') + le(3, 2) + le(62, 2) + le(1, 4) +
                  le(address + header, 8) + le(64, 8) + le(0, 8) + le(0, 4) + le(64, 2) + le(56, 2) + le(1, 2) +
                  le(0, 2) + le(0, 2) + le(0, 2);
  uint64_t size = header + body.size();
  h += le(1, 4) + le(5, 4) + le(0, 8) + le(address, 8) + le(address, 8) + le(size, 8) + le(size, 8) + le(4096, 8);
  return h + body;
}

// The encoder on new code that a target has twice, in chunks 4 MiB apart:
// the second copy costs next to nothing, though each of its calls has
// another displacement, because the extra streams are one frame and hold
// the calls as absolute addresses.
TEST(CodedPatch, NewCodeRepeatedInALaterChunkCostsLittle) {
  const uint64_t address = made_elf_address, header = made_elf_header, block = 256 << 10;
  std::mt19937 random(11);
  auto filler = [&random](uint64_t n) { return code_filler(random, n); };
  auto elf = made_elf;
  // New code placed at offset at: filler, each 16 bytes a call to one of
  // 64 functions.
  const std::string pattern = filler(block);
  auto new_code = [&](uint64_t at) {
    std::string s = pattern;
    for (uint64_t i = 0; i + 16 <= block; i += 16) {
      uint64_t function = address + 0x1000 * (1 + (i / 16) * 7919 % 64);
      s[i + 11] = '\xe8';
      s.replace(i + 12, 4, le(static_cast<uint32_t>(function - (address + header + at + i + 16)), 4));
    }
    return s;
  };
  const std::string old_code = filler(6 << 20);
  const uint64_t first = (1 << 20) + 777, second = (5 << 20) + 12345;
  const std::string once = old_code.substr(0, first) + new_code(first) + old_code.substr(first);
  const std::string twice = old_code.substr(0, first) + new_code(first) + old_code.substr(first, second - first - block) +
                            new_code(second) + old_code.substr(second - block);
  const std::string base = elf(old_code), target_once = elf(once), target_twice = elf(twice);
  std::string patch_once = difference_patch(base, target_once, 19);
  std::string patch_twice = difference_patch(base, target_twice, 19);
  ASSERT_EQ(std::string(zarn_bsdiff_decoder::learned_magic), patch_twice.substr(0, 8));
  EXPECT_LT(patch_twice.size(), patch_once.size() + patch_once.size() / 20)
      << patch_twice.size() << " against " << patch_once.size() << " for one copy";
  EXPECT_EQ(patch_twice, difference_patch(base, target_twice, 19, 1)) << "the same on one thread";
  std::string out, error;
  for (size_t piece : {patch_twice.size(), size_t(4099)}) {
    ASSERT_EQ(1, decode_difference(base, target_twice.size(), patch_twice, piece, &out, &error)) << error;
    ASSERT_TRUE(out == target_twice) << piece;
  }
}

// Functions that moved where no matched block says so (their bodies all
// new), called from thousands of places in code that stayed: the map
// predicts every call wrongly, but the decoder learns each function's
// place from its first call, so the patch costs about what it costs when
// the functions stayed where they were.
TEST(CodedPatch, AFunctionThatMovedUnseenIsLearnedFromItsFirstCall) {
  const uint64_t address = made_elf_address, header = made_elf_header, kept = 3 << 20, area = 48 << 10;
  const int functions = 32, calls = 16384;
  std::mt19937 random(17);
  auto filler = [&random](uint64_t n) { return code_filler(random, n); };
  auto elf = made_elf;
  // The code that stays, then the functions' area; each call site is the
  // same in every version but for where its function is.
  const std::string old_code = filler(kept), old_area = filler(area), new_area = filler(area);
  std::vector<std::pair<uint64_t, int>> sites;
  for (int k = 0; k < calls; k++) sites.push_back({16 + (random() % (kept / 16 - 2)) * 16, static_cast<int>(random() % functions)});
  auto with_calls = [&](const std::string& area_bytes, uint64_t moved_by) {
    std::string code = old_code;
    for (const auto& site : sites) {
      uint64_t function = address + header + kept + 1024 * static_cast<uint64_t>(site.second) +
                          (moved_by ? moved_by + 16 * static_cast<uint64_t>(site.second) : 0);
      code[site.first] = '\xe8';
      code.replace(site.first + 1, 4, le(static_cast<uint32_t>(function - (address + header + site.first + 5)), 4));
    }
    return elf(code + area_bytes);
  };
  const std::string base = with_calls(old_area, 0), stayed = with_calls(new_area, 0), moved = with_calls(new_area, 256);
  const std::string patch_stayed = difference_patch(base, stayed, 19), patch_moved = difference_patch(base, moved, 19);
  ASSERT_EQ(std::string(zarn_bsdiff_decoder::learned_magic), patch_moved.substr(0, 8));
  // Without learning, the moved calls cost 45 KB more (80602 bytes against
  // 35098); learned, 168 bytes.
  EXPECT_LT(patch_moved.size(), patch_stayed.size() + 2048)
      << patch_moved.size() << " against " << patch_stayed.size() << " where the functions stayed";
  EXPECT_EQ(patch_moved, difference_patch(base, moved, 19, 1)) << "the same on one thread";
  std::string out, error;
  for (size_t piece : {patch_moved.size(), size_t(1), size_t(4099)}) {
    ASSERT_EQ(1, decode_difference(base, moved.size(), patch_moved, piece, &out, &error)) << error;
    ASSERT_TRUE(out == moved) << piece;
  }
  // What is learned is the decoder's own: the same patch under the
  // magic of the version before, which learns nothing, rebuilds other
  // bytes (refused by their SHA-256 as any wrong rebuild is).
  std::string unlearned = patch_moved;
  unlearned.replace(0, 8, zarn_bsdiff_decoder::calls_magic);
  if (decode_difference(base, moved.size(), unlearned, unlearned.size(), &out, &error) == 1) {
    EXPECT_FALSE(out == moved);
  }
}

// The encoder on two real builds of a program: the coded form rebuilds the
// second exactly, in any pieces, and is much smaller than the plain form;
// files that are not x86-64 programs get the plain form. (On real releases
// it is 10-45% smaller: bench/README.md.)
TEST(CodedPatch, TwoBuildsOfAProgramRebuildExactlyAndSmallerThanThePlainForm) {
  vtest::TempDir dir("vandrel-coded");
  ASSERT_TRUE(build_program(1, dir.file("v1")));
  ASSERT_TRUE(build_program(2, dir.file("v2")));
  const std::string v1 = vtest::read_file(dir.file("v1")), v2 = vtest::read_file(dir.file("v2"));
  std::string coded = difference_patch(v1, v2, 19);
  std::string plain = difference_patch(v1, v2, 19, 0, bsdiff_encode_default_gains, false);
  // A position-independent program: its relocations' places predicted.
  ASSERT_EQ(std::string(zarn_bsdiff_decoder::places_magic), coded.substr(0, 8));
  ASSERT_EQ(std::string(zarn_bsdiff_decoder::magic), plain.substr(0, 8));
  EXPECT_LT(coded.size(), plain.size()) << coded.size() << " against " << plain.size();
  EXPECT_EQ(coded, difference_patch(v1, v2, 19, 1)) << "the same on one thread";
  std::string out, error;
  for (size_t piece : {coded.size(), size_t(1), size_t(1000)}) {
    ASSERT_EQ(1, decode_difference(v1, v2.size(), coded, piece, &out, &error)) << error;
    ASSERT_TRUE(out == v2) << piece;
  }
  // And backwards, from the larger build to the smaller.
  std::string back = difference_patch(v2, v1, 19);
  ASSERT_EQ(1, decode_difference(v2, v1.size(), back, 4096, &out, &error)) << error;
  EXPECT_TRUE(out == v1);
  // Not an ELF file: the plain form.
  std::string not_elf = v2;
  not_elf[0] = 'X';
  EXPECT_EQ(std::string(zarn_bsdiff_decoder::magic), difference_patch(v1, not_elf).substr(0, 8));
}

// A shared object of version (1 or 2) at path, whose table of names and
// functions (in .data.rel.ro: a pointer at each relative relocation's
// place) moves with its functions, which version 2 makes of other sizes.
bool build_library(int version, const std::string& path) {
  const int functions = 1500;
  std::string src, table = "struct entry { const char* name; int (*f)(int); };\nconst struct entry table[] = {\n";
  for (int i = 0; i < functions; i++) {
    std::string n = std::to_string(i), body = "x * " + std::to_string(i * 7919 % 1000 + 3);
    // Version 2 grows every third function by a few instructions.
    if (version == 2 && i % 3 == 0) body = "(" + body + " ^ (x >> " + std::to_string(i % 13 + 1) + "))";
    src += "static __attribute__((noinline)) int g" + n + "(int x) { return " + body + " + " + n + "; }\n";
    table += "  {\"entry " + n + (version == 2 && i % 5 == 0 ? " renamed" : "") + "\", g" + n + "},\n";
  }
  src += table + "};\nint call(int i, int x) { return table[i].f(x) + table[i].name[0]; }\n";
  if (!vtest::write_file(path + ".c", src)) return false;
  vtest::RunResult r = vtest::run_program({"cc", "-O2", "-shared", "-fPIC", "-o", path, path + ".c"});
  EXPECT_EQ(0, r.exit_status) << r.err;
  return r.exit_status == 0;
}

// The relative relocations of an ELF file: (the file offset of its
// entry, of its place).
std::vector<std::pair<uint64_t, uint64_t>> relative_relocations(const std::string& file) {
  zarn_bsdiff_layout layout;
  std::vector<std::pair<uint64_t, uint64_t>> out;
  if (!layout.read_elf(reinterpret_cast<const unsigned char*>(file.data()), file.size())) return out;
  auto u64 = [&file](uint64_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(file[at + static_cast<uint64_t>(i)]);
    return v;
  };
  for (const zarn_bsdiff_table& t : layout.tables) {
    if (t.kind != zarn_bsdiff_table::relocations) continue;
    for (uint64_t at = t.offset; at + 24 <= t.offset + t.size; at += 24) {
      if ((u64(at + 8) & 0xffffffff) != 8) continue;
      for (const zarn_bsdiff_segment& seg : layout.segments)
        if (u64(at) >= seg.address && u64(at) - seg.address < seg.size) {
          out.push_back({at, seg.offset + (u64(at) - seg.address)});
          break;
        }
    }
  }
  return out;
}

// Two builds of a shared object whose table of pointers moved: the places
// of the target's relative relocations are predicted from its own
// relocation table as the decoder rebuilds it ("VNDBSDF5"), which makes
// the patch much smaller than the version before, and rebuilds the target
// exactly in any pieces. A target whose entries are out of order (those
// after a lower place count no more, on both sides alike) rebuilds as
// well; one whose places do not hold their addresses (a linker may leave
// them for the loader) gets the version before.
TEST(CodedPatch, ALibrarysPointersArePredictedFromItsOwnRelocations) {
  vtest::TempDir dir("vandrel-places");
  ASSERT_TRUE(build_library(1, dir.file("v1")));
  ASSERT_TRUE(build_library(2, dir.file("v2")));
  const std::string v1 = vtest::read_file(dir.file("v1")), v2 = vtest::read_file(dir.file("v2"));
  const auto relocations = relative_relocations(v2);
  ASSERT_GT(relocations.size(), 3000u);
  std::string swapped = v2, zeroed = v2;
  // The entries of the table's middle, swapped pairwise.
  for (size_t k = relocations.size() / 3; k + 1 < relocations.size() / 2; k += 2)
    for (uint64_t b = 0; b < 24; b++)
      std::swap(swapped[relocations[k].first + b], swapped[relocations[k + 1].first + b]);
  for (const auto& r : relocations) zeroed.replace(r.second, 8, std::string(8, '\0'));
  struct {
    const char* what;
    const std::string& target;
    const char* magic;
  } cases[] = {
      {"as built", v2, zarn_bsdiff_decoder::places_magic},
      {"entries out of order", swapped, zarn_bsdiff_decoder::places_magic},
      {"places left 0", zeroed, zarn_bsdiff_decoder::learned_magic},
  };
  for (const auto& c : cases) {
    std::string patch = difference_patch(v1, c.target, 19);
    ASSERT_EQ(std::string(c.magic), patch.substr(0, 8)) << c.what;
    EXPECT_EQ(patch, difference_patch(v1, c.target, 19, 1)) << c.what << ": the same on one thread";
    std::string out, error;
    for (size_t piece : {patch.size(), size_t(1), size_t(4099)}) {
      ASSERT_EQ(1, decode_difference(v1, c.target.size(), patch, piece, &out, &error)) << c.what << ": " << error;
      ASSERT_TRUE(out == c.target) << c.what << ", in pieces of " << piece;
    }
  }
  std::string places = difference_patch(v1, v2, 19);
  std::string before = difference_patch(v1, v2, 19, 0, bsdiff_encode_default_gains, true, false);
  ASSERT_EQ(std::string(zarn_bsdiff_decoder::learned_magic), before.substr(0, 8));
  EXPECT_LT(places.size(), before.size() * 9 / 10) << places.size() << " against " << before.size();
  // What the places predict is the decoder's own: the same patch under
  // the magic of the version before rebuilds other bytes.
  std::string unplaced = places, out, error;
  unplaced.replace(0, 8, zarn_bsdiff_decoder::learned_magic);
  if (decode_difference(v1, v2.size(), unplaced, unplaced.size(), &out, &error) == 1) {
    EXPECT_FALSE(out == v2);
  }
}

}  // namespace

// ---- the publisher's objects, patches and index ------------------------------

namespace {

// Executable-like bytes that compress: a few blocks repeated with a seed
// of their own, so that two seeds share most of their bytes.
std::string image(unsigned seed) {
  std::string text;
  for (unsigned i = 0; i < 64; i++) text += pattern(2048, i % 8) + std::to_string(i * seed);
  return text;
}

std::string inflate_file(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  std::string text;
  char block[4096];
  int n;
  while (gz && (n = gzread(gz, block, sizeof block)) > 0) text.append(block, n);
  if (gz) gzclose(gz);
  return text;
}

std::map<std::string, zarn_patch_index_record> read_index(const std::string& dir) {
  std::string text = vtest::read_file(dir + "/.vandrel/manifest_macos_executables.idx");
  zarn_patch_index_parser p;
  EXPECT_EQ(1, p.feed(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  EXPECT_EQ(1, p.finish()) << p.error();
  std::map<std::string, zarn_patch_index_record> by_name;
  for (const zarn_patch_index_record& r : p.records()) by_name[r.name] = r;
  return by_name;
}

// Rebuilds a file from the object or patch rec with base (a path, "" for
// none); the SHA-256 of the result.
std::string apply(const std::string& dir, const zarn_patch_index_record& rec, const std::string& base,
                  int64_t size) {
  vtest::TempDir out_dir;
  int out = open(out_dir.file("out").c_str(), O_RDWR | O_CREAT, 0600);
  int base_fd = base.empty() ? -1 : open(base.c_str(), O_RDONLY);
  std::string frame = vtest::read_file(dir + "/" + rec.name);
  EXPECT_EQ(rec.hash, utest::sha256_hex(frame)) << rec.name;
  EXPECT_EQ(rec.size, static_cast<int64_t>(frame.size())) << rec.name;
  zarn_patch_apply a;
  if (rec.difference) a.format = zarn_patch_apply::difference;
  char hex[65] = "";
  int ok = a.begin(out, size, base_fd) &&
           a.feed(reinterpret_cast<const unsigned char*>(frame.data()), frame.size()) && a.finish(hex);
  close(out);
  if (base_fd >= 0) close(base_fd);
  return ok ? hex : a.error();
}

}  // namespace

TEST(PublishObjects, ObjectsAndDirectPatchesFromEarlierVersions) {
  utest::server_tree tree;
  const std::string dir = tree.files_dir();
  const std::string v1 = image(1), v2 = image(2), v3 = image(3), beta = image(9);
  const std::string h1 = utest::sha256_hex(v1), h2 = utest::sha256_hex(v2), h3 = utest::sha256_hex(v3);
  tree.put("game_0104", v1);
  tree.put("game_beta_0200", beta);
  tree.put("tiny", "x");
  tree.publish();
  auto index = read_index(dir);
  ASSERT_TRUE(index.count(".vandrel/objects/" + h1 + ".zst"));
  EXPECT_EQ(h1, apply(dir, index[".vandrel/objects/" + h1 + ".zst"], "", v1.size()));
  EXPECT_FALSE(index.count(".vandrel/objects/" + utest::sha256_hex("x") + ".zst")) << "not smaller: not indexed";

  // A new image is patched from the newest earlier image of its kind (not
  // from the beta one); the list names the index by its hash and size.
  tree.put("game_0105", v2);
  vtest::RunResult r = vtest::run_program(
      {utest::program_path("vandrel-publish"), "--upload-order", dir});
  ASSERT_EQ(0, r.exit_status) << r.err;
  index = read_index(dir);
  std::string p12 = ".vandrel/patches/" + h1 + "-" + h2 + ".zst";
  ASSERT_TRUE(index.count(p12));
  EXPECT_EQ(h1, index[p12].from);
  EXPECT_LT(index[p12].size * 4, index[".vandrel/objects/" + h2 + ".zst"].size);
  EXPECT_EQ(h2, apply(dir, index[p12], dir + "/game_0104", v2.size()));
  for (const auto& rec : index) EXPECT_NE(utest::sha256_hex(beta), rec.second.from) << rec.first;
  std::string order = r.out;
  EXPECT_LT(order.find("game_0104\n"), order.find(p12));
  EXPECT_LT(order.find(p12), order.find(".vandrel/manifest_macos_executables.idx\n"));
  EXPECT_LT(order.find(".vandrel/manifest_macos_executables.idx\n"), order.find("manifest_macos_executables.txt.gz\n"));
  std::string list = inflate_file(dir + "/manifest_macos_executables.txt.gz");
  std::string idx = vtest::read_file(dir + "/.vandrel/manifest_macos_executables.idx");
  EXPECT_NE(list.find("# vandrel-index: " + utest::sha256_hex(idx) + " " + std::to_string(idx.size()) +
                      " .vandrel/manifest_macos_executables.idx\n"),
            std::string::npos);
  EXPECT_EQ(std::string::npos, list.find("objects/"));
  EXPECT_EQ(std::string::npos, list.find("history"));

  // A name that gets other bytes, its earlier version gone from the tree:
  // patched from that version (rebuilt from its kept object).
  ASSERT_TRUE(vtest::remove_tree(dir + "/game_0104"));
  ASSERT_TRUE(vtest::remove_tree(dir + "/game_0105"));
  tree.put("game_0105", v3);
  tree.publish();
  index = read_index(dir);
  std::string p23 = ".vandrel/patches/" + h2 + "-" + h3 + ".zst";
  ASSERT_TRUE(index.count(p23));
  EXPECT_NE(h3, apply(dir, index[p23], "", v3.size())) << "a patch needs its base";
  vtest::write_file(tree.root() + "/v2", v2);
  EXPECT_EQ(h3, apply(dir, index[p23], tree.root() + "/v2", v3.size()));
  EXPECT_FALSE(index.count(p12)) << "patches to versions no longer listed go";

  // Images retired one after another: the history keeps the K newest
  // retired names of the kind (K = 3), not every name ever published, and
  // the objects of the others go.
  ASSERT_TRUE(vtest::remove_tree(dir + "/game_0105"));
  for (int n = 6; n <= 9; n++) {
    std::string name = "game_010" + std::to_string(n);
    tree.put(name, image(10 + n));
    tree.publish();
    ASSERT_TRUE(vtest::remove_tree(dir + "/" + name));
  }
  tree.put("game_0110", image(20));
  tree.publish();
  std::string history = vtest::read_file(dir + "/.vandrel/history");
  for (const char* gone : {"game_0104", "game_0105", "game_0106"})
    EXPECT_EQ(std::string::npos, history.find(gone)) << gone << " in\n" << history;
  for (const char* kept : {"game_0107", "game_0108", "game_0109", "game_0110"})
    EXPECT_NE(std::string::npos, history.find(kept)) << kept << " not in\n" << history;
  EXPECT_FALSE(vtest::file_exists(dir + "/.vandrel/objects/" + h3 + ".zst")) << "a retired image's object goes";
  index = read_index(dir);
  EXPECT_TRUE(index.count(".vandrel/patches/" + utest::sha256_hex(image(19)) + "-" + utest::sha256_hex(image(20)) + ".zst"))
      << "a new image is still patched from the newest retired ones";

  // --patches 0: objects only.
  r = vtest::run_program({utest::program_path("vandrel-publish"), "--patches", "0", dir});
  ASSERT_EQ(0, r.exit_status) << r.err;
  for (const auto& rec : read_index(dir)) EXPECT_EQ("", rec.second.from) << rec.first;
}

// An object of a file above 8 MiB, made with the level's full search and
// long-distance matching (the publisher's default level, 19): its frame
// asks for a window of at most 2^27 bytes (the file's size: one segment),
// within the client's limit, and the client's decoder rebuilds it under a
// limit of that window.
TEST(PublishObjects, LargeObjectDecodesWithinTheClientsWindow) {
  utest::server_tree tree;
  const std::string dir = tree.files_dir();
  std::string large;
  for (unsigned i = 0; large.size() <= (9u << 20); i++) large += image(i + 1);
  const std::string hash = utest::sha256_hex(large);
  tree.put("game_0104", large);
  tree.publish();
  auto index = read_index(dir);
  const std::string object = ".vandrel/objects/" + hash + ".zst";
  ASSERT_TRUE(index.count(object));
  std::string frame = vtest::read_file(dir + "/" + object);
  ZSTD_frameHeader header;
  ASSERT_EQ(0u, ZSTD_getFrameHeader(&header, frame.data(), frame.size()));
  EXPECT_LE(header.windowSize, uint64_t(1) << 27);
  const int client_limit = zarn_patch_apply::default_max_window_log;
  EXPECT_LT(27, client_limit);
  vtest::TempDir out_dir;
  int out = open(out_dir.file("out").c_str(), O_RDWR | O_CREAT, 0600);
  zarn_patch_apply a;
  char hex[65] = "";
  int ok = a.begin(out, large.size(), -1, 27) &&
           a.feed(reinterpret_cast<const unsigned char*>(frame.data()), frame.size()) && a.finish(hex);
  close(out);
  ASSERT_EQ(1, ok) << a.error();
  EXPECT_EQ(hash, hex);
}

// A build that moved every address a little: the difference patch is
// indexed beside the zstd patch, which older clients still take; where it
// is not smaller it is emptied, not indexed, and not made again.
TEST(PublishObjects, DifferencePatchWhereSmaller) {
  utest::server_tree tree;
  const std::string dir = tree.files_dir();
  const std::string v1 = image(1);
  std::string relinked = v1;
  for (size_t i = 0; i < relinked.size(); i += 48) relinked[i] = static_cast<char>(relinked[i] + 5);
  const std::string h1 = utest::sha256_hex(v1), h2 = utest::sha256_hex(relinked);
  tree.put("game_0104", v1);
  tree.publish();
  tree.put("game_0105", relinked);
  tree.publish();
  auto index = read_index(dir);
  std::string zstd_patch = ".vandrel/patches/" + h1 + "-" + h2 + ".zst", difference = ".vandrel/patches/" + h1 + "-" + h2 + ".bsd";
  ASSERT_TRUE(index.count(zstd_patch));
  ASSERT_TRUE(index.count(difference));
  EXPECT_FALSE(index[zstd_patch].difference);
  EXPECT_TRUE(index[difference].difference);
  EXPECT_EQ(h1, index[difference].from);
  EXPECT_LT(index[difference].size * 2, index[zstd_patch].size);
  EXPECT_EQ(h2, apply(dir, index[difference], dir + "/game_0104", relinked.size()));
  std::string idx = vtest::read_file(dir + "/.vandrel/manifest_macos_executables.idx");
  EXPECT_NE(idx.find("\n#bsdiff " + h1 + " " + h2 + " "), std::string::npos) << idx;

  // An image with nothing in common with the last (noise): the difference
  // patch is no smaller; it stays empty, made once.
  const std::string v3 = pattern(100000, 77), h3 = utest::sha256_hex(v3);
  tree.put("game_0106", v3);
  tree.publish();
  std::string empty = dir + "/.vandrel/patches/" + h2 + "-" + h3 + ".bsd";
  std::string p23 = ".vandrel/patches/" + h2 + "-" + h3 + ".zst";
  index = read_index(dir);
  EXPECT_TRUE(index.count(difference)) << "still there for the clients one behind";
  ASSERT_TRUE(vtest::file_exists(empty));
  EXPECT_EQ(0u, vtest::read_file(empty).size());
  EXPECT_FALSE(index.count(".vandrel/patches/" + h2 + "-" + h3 + ".bsd"));
  EXPECT_TRUE(vtest::file_exists(dir + "/" + p23));
  vtest::RunResult r = vtest::run_program({utest::program_path("vandrel-publish"), "--timings", dir});
  ASSERT_EQ(0, r.exit_status) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("patch of")) << "nothing made again:\n" << r.err;
}

// Two builds of a real program published in turn (a function changed): the
// difference patch takes the coded form (a position-independent program:
// its version that predicts the places of relocations) and its own mark, which the
// client's parser reads as a difference patch, and it rebuilds the second
// build.
TEST(PublishObjects, AProgramsDifferencePatchTakesTheCodedFormAndItsMark) {
  utest::server_tree tree;
  const std::string dir = tree.files_dir();
  vtest::TempDir builds("vandrel-builds");
  ASSERT_TRUE(build_program(1, builds.file("v1")));
  ASSERT_TRUE(build_program(3, builds.file("v2")));
  const std::string v1 = vtest::read_file(builds.file("v1")), v2 = vtest::read_file(builds.file("v2"));
  const std::string h1 = utest::sha256_hex(v1), h2 = utest::sha256_hex(v2);
  tree.put("game_0104", v1);
  tree.publish();
  tree.put("game_0105", v2);
  tree.publish();
  const std::string difference = ".vandrel/patches/" + h1 + "-" + h2 + ".bsd";
  std::string idx = vtest::read_file(dir + "/.vandrel/manifest_macos_executables.idx");
  EXPECT_NE(idx.find("\n#bsdiff4 " + h1 + " " + h2 + " "), std::string::npos) << idx;
  EXPECT_EQ(std::string::npos, idx.find("\n#bsdiff " + h1)) << idx;
  EXPECT_EQ(std::string(zarn_bsdiff_decoder::places_magic), vtest::read_file(dir + "/" + difference).substr(0, 8));
  auto index = read_index(dir);
  ASSERT_TRUE(index.count(difference)) << idx;
  EXPECT_TRUE(index[difference].difference);
  EXPECT_EQ(h2, apply(dir, index[difference], dir + "/game_0104", v2.size()));
}

// A launcher with persistent connections off, against a tree published with
// objects, patches and an index: it asks for the list and the raw files
// exactly as before, and no object, patch nor index.
TEST(PublishObjects, ClientAtSettingZeroReadsWhatItAlwaysRead) {
  const std::string address = "127.0.1.1";
  utest::server_tree tree;
  vtest::TempDir home;
  const std::string dest = home.file("game");
  tree.put("game_0104", image(1));
  tree.publish();
  vtest::NginxServer nginx(address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  auto update = [&] {
    vtest::RunResult r = vtest::run_program(
        {utest::program_path("vandrel-update"), "--host", address, "--dest", dest},
        {{"VANDREL_UPDATE_CONNECTIONS", "0"}});
    EXPECT_EQ(0, r.exit_status) << r.out << r.err;
    return r.out;
  };
  update();
  tree.put("game_0105", image(2));
  tree.publish();
  ASSERT_TRUE(vtest::file_exists(tree.files_dir() + "/.vandrel/manifest_macos_executables.idx"));
  EXPECT_NE(update().find("One file to update."), std::string::npos);
  EXPECT_TRUE(vtest::read_file(dest + "/game_0105") == image(2));
  std::string access = nginx.access_log();
  std::vector<std::string> asked;
  for (size_t at = access.find("\"GET "); at != std::string::npos; at = access.find("\"GET ", at + 1))
    asked.push_back(access.substr(at + 5, access.find(' ', at + 5) - at - 5));
  const std::string root = "/downloads/ferrow_v3/";
  const std::string list = root + "manifest_macos_executables.txt.gz";
  EXPECT_EQ((std::vector<std::string>{list, root + "game_0104", list, root + "game_0105"}), asked)
      << access;
}

// ---- the client's routes over persistent connections --------------------------

namespace {

// Paths asked for (GET) in an nginx access log, from byte `from` on.
std::vector<std::string> asked_paths(const std::string& access, size_t from = 0) {
  std::vector<std::string> asked;
  for (size_t at = access.find("\"GET ", from); at != std::string::npos; at = access.find("\"GET ", at + 1)) {
    std::string path = access.substr(at + 5, access.find(' ', at + 5) - at - 5);
    asked.push_back(path.substr(path.find_last_of('/') == std::string::npos ? 0 : 0));
  }
  return asked;
}

// The body bytes nginx sent (the access log's field after the status), from
// byte `from` on.
long long body_bytes_sent(const std::string& access, size_t from = 0) {
  long long sent = 0;
  for (size_t at = access.find("HTTP/1.1\" ", from); at != std::string::npos;
       at = access.find("HTTP/1.1\" ", at + 1))
    sent += atoll(access.c_str() + access.find(' ', at + 10) + 1);
  return sent;
}

// Where a run's one connection, carrying the list, the index, then a
// route of route_size bytes, is half-way through that route (headers: well
// under 1000 bytes).
int64_t halfway_through_route(const std::string& files, int64_t route_size) {
  return static_cast<int64_t>(vtest::read_file(files + "/manifest_macos_executables.txt.gz").size() +
                              vtest::read_file(files + "/.vandrel/manifest_macos_executables.idx").size()) +
         1000 + route_size / 2;
}

std::string kinds_of(const std::vector<std::string>& asked) {
  std::string text;
  for (const std::string& path : asked) {
    if (path.find("/objects/") != std::string::npos) text += "object ";
    else if (path.find("/patches/") != std::string::npos) text += "patch ";
    else if (path.find(".sig") != std::string::npos) text += "sig ";
    else if (path.find(".idx") != std::string::npos) text += "index ";
    else if (path.find(".txt.gz") != std::string::npos) text += "list ";
    else text += path.substr(path.rfind('/') + 1) + " ";
  }
  return text;
}

}  // namespace

// Release 1 arrives as its compressed object, release 2 as a patch from the
// file at hand; every failure of a route takes the next one, the raw file
// last; with a key the same.
TEST(PatchRoutes, CheapestRouteAndEveryFallback) {
  const std::string address = "127.0.1.2";
  struct fallback {
    const char* what;
    std::function<void(const std::string& files, const std::string& dest)> spoil;
    const char* second_run;  // what the second run asks for
  };
  const std::string v1 = image(1), v2 = image(2);
  const std::string h1 = utest::sha256_hex(v1), h2 = utest::sha256_hex(v2);
  auto write_frame = [](const std::string& path, const std::string& content) {
    vtest::TempDir tmp;
    vtest::write_file(tmp.file("in"), content);
    vtest::RunResult r = vtest::run_program({"zstd", "-q", "-f", tmp.file("in"), "-o", path});
    EXPECT_EQ(0, r.exit_status) << r.err;
  };
  std::vector<fallback> cases = {
      {"nothing spoilt", nullptr, "list index patch "},
      {"patch missing (404)",
       [&](const std::string& files, const std::string&) {
         unlink((files + "/.vandrel/patches/" + h1 + "-" + h2 + ".zst").c_str());
       },
       "list index patch object "},
      {"patch not a frame",
       [&](const std::string& files, const std::string&) {
         std::string p = files + "/.vandrel/patches/" + h1 + "-" + h2 + ".zst";
         std::string bytes = vtest::read_file(p);
         vtest::write_file(p, std::string(bytes.size(), 'z'));
       },
       "list index patch object "},
      {"base changed on disk",
       [&](const std::string&, const std::string& dest) {
         std::string changed = v1;
         changed[100] ^= 1;
         vtest::write_file(dest + "/game_0104", changed);
       },
       "list index object "},
      {"patch and object rebuild other bytes",
       [&](const std::string& files, const std::string&) {
         write_frame(files + "/.vandrel/patches/" + h1 + "-" + h2 + ".zst", image(3));
         write_frame(files + "/.vandrel/objects/" + h2 + ".zst", image(3));
       },
       "list index patch object game_0105 "},
      {"index missing",
       [&](const std::string& files, const std::string&) {
         unlink((files + "/.vandrel/manifest_macos_executables.idx").c_str());
       },
       "list index game_0105 "},
      {"index changed after publishing",
       [&](const std::string& files, const std::string&) {
         std::string idx = files + "/.vandrel/manifest_macos_executables.idx";
         std::string text = vtest::read_file(idx);
         text[text.size() - 2] = 'y';
         vtest::write_file(idx, text);
       },
       "list index game_0105 "},
  };
  for (bool signed_list : {false, true}) {
    for (const fallback& c : cases) {
      if (signed_list && c.spoil && std::string(c.what) != "patch and object rebuild other bytes")
        continue;  // with a key: the main path and the wrong result
      SCOPED_TRACE(std::string(c.what) + (signed_list ? ", signed" : ""));
      utest::server_tree tree;
      vtest::TempDir home;
      const std::string files = tree.files_dir(), dest = home.file("game");
      std::vector<std::string> sign_args;
      std::map<std::string, std::string> env = {{"VANDREL_UPDATE_CONNECTIONS", "1"}};
      if (signed_list) {
        vtest::RunResult k = vtest::run_program(
            {utest::program_path("vandrel-publish"), "--generate-key", home.file("k")});
        ASSERT_EQ(0, k.exit_status) << k.err;
        sign_args = {"--sign", home.file("k.key")};
        env["VANDREL_UPDATE_PUBKEY"] = vtest::read_file(home.file("k.pub")).substr(0, 44);
      }
      auto publish = [&] {
        std::vector<std::string> argv = {utest::program_path("vandrel-publish")};
        argv.insert(argv.end(), sign_args.begin(), sign_args.end());
        argv.push_back(files);
        vtest::RunResult r = vtest::run_program(argv);
        ASSERT_EQ(0, r.exit_status) << r.err;
      };
      tree.put("game_0104", v1);
      publish();
      vtest::NginxServer nginx(address, 80, tree.root());
      ASSERT_TRUE(nginx.running()) << nginx.error_log();
      auto update = [&] {
        vtest::RunResult r = vtest::run_program(
            {utest::program_path("vandrel-update"), "--verbose", "--host", address, "--dest", dest}, env);
        EXPECT_EQ(0, r.exit_status) << r.out << r.err;
        return r.out;
      };
      std::string out = update();
      EXPECT_NE(out.find("Rebuilt file 'game_0104' from its compressed object"), std::string::npos) << out;
      // What a run asked for; a signed list's signature apart.
      auto asked = [&](size_t from) {
        std::string text = kinds_of(asked_paths(nginx.access_log(), from));
        for (size_t at; (at = text.find("sig ")) != std::string::npos;) text.erase(at, 4);
        return text;
      };
      EXPECT_EQ("list index object ", asked(0));
      ASSERT_TRUE(vtest::read_file(dest + "/game_0104") == v1);

      tree.put("game_0105", v2);
      publish();
      if (c.spoil) c.spoil(files, dest);
      size_t mark = nginx.access_log().size();
      out = update();
      EXPECT_EQ(c.second_run, asked(mark)) << out;
      EXPECT_TRUE(vtest::read_file(dest + "/game_0105") == v2) << out;
      EXPECT_NE(out.find("files updated"), std::string::npos) << out;
      // The summary says what moved when a route rebuilt the file.
      EXPECT_EQ(std::string(c.second_run).find("game_0105") == std::string::npos,
                out.find("1 of them rebuilt from compressed objects or patches") != std::string::npos)
          << out;
      // The next run finds everything in place.
      out = update();
      EXPECT_NE(out.find("up to date"), std::string::npos) << out;
    }
  }
}

// Bytes that compress to about half (16 symbols), from seed: an object or
// a patch of a useful size that arrives slowly enough to be cut or killed.
std::string noise(size_t size, unsigned seed) {
  std::string text(size, '\0');
  std::mt19937 random(seed);
  for (char& c : text) c = static_cast<char>('a' + (random() & 15));
  return text;
}

// Release 2 of the noisy image: release 1 with new bytes in three places.
std::string noise_release2(const std::string& v1) {
  std::string v2 = v1;
  v2.insert(v2.size() / 3, noise(6000, 91));
  v2.replace(v2.size() / 2, 3000, noise(3000, 92));
  v2 += noise(4000, 93);
  return v2;
}

// A run killed while a compressed object (a first install) or a patch (the
// next release) is rebuilt into its slot leaves the destination as it was,
// with the route's first bytes kept (from 4 KiB on, --resume-min); the
// next run feeds them to the decoder again, asks for the rest only, and
// ends with the exact file.
TEST(PatchRoutes, KillDuringRebuildNextRunEndsExact) {
  const std::string address = "127.0.1.3";
  const std::string v1 = noise(300000, 1), v2 = noise_release2(v1);
  for (bool patch : {false, true}) {
    SCOPED_TRACE(patch ? "a patch" : "an object");
    utest::server_tree tree;
    vtest::TempDir home;
    const std::string dest = home.file("game");
    const std::map<std::string, std::string> env = {{"VANDREL_UPDATE_CONNECTIONS", "1"}};
    const std::vector<std::string> argv = {utest::program_path("vandrel-update"), "--verbose",
                                           "--host", address, "--dest", dest, "--resume-min", "4096"};
    tree.put("game_0104", v1);
    tree.publish({"--level", "3"});
    const std::string* target = &v1;
    std::string name = "game_0104", route = "its compressed object";
    if (patch) {
      {
        vtest::NginxServer fast(address, 80, tree.root());
        ASSERT_TRUE(fast.running()) << fast.error_log();
        vtest::RunResult first = vtest::run_program(argv, env, 120000);
        ASSERT_EQ(0, first.exit_status) << first.out << first.err;
      }
      tree.put("game_0105", v2);
      tree.publish({"--level", "3"});
      target = &v2;
      name = "game_0105";
      route = "a patch";
    }
    // Slow enough that the object or patch is still arriving when the run
    // is killed.
    vtest::NginxServer nginx(address, 80, tree.root(), "limit_rate 4k;");
    ASSERT_TRUE(nginx.running()) << nginx.error_log();
    int pid = vtest::spawn_program(argv, env, home.file("out1"), home.file("err1"));
    ASSERT_GT(pid, 0);
    // Killed once a record names kept bytes of the route.
    const std::string kept_route = patch ? "\t.vandrel/patches/" : "\t.vandrel/objects/";
    for (int i = 0; i < 1000 && !has(vtest::read_file(dest + "/update_manifest.lst.partial"), kept_route); i++)
      usleep(10000);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_TRUE(vtest::wait_program(pid, 10000, &status));
    ASSERT_TRUE(WIFSIGNALED(status)) << vtest::read_file(home.file("out1"));
    EXPECT_FALSE(vtest::file_exists(dest + "/" + name));
    if (patch) {
      EXPECT_TRUE(vtest::read_file(dest + "/game_0104") == v1) << "the base is untouched";
    }

    size_t mark = nginx.access_log().size();
    vtest::RunResult r = vtest::run_program(argv, env, 240000);
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_NE(r.out.find("Resuming at byte"), std::string::npos) << r.out;
    EXPECT_NE(nginx.access_log().find("\" 206 ", mark), std::string::npos) << nginx.access_log();
    EXPECT_NE(r.out.find("Rebuilt file '" + name + "' from " + route), std::string::npos) << r.out;
    EXPECT_TRUE(vtest::read_file(dest + "/" + name) == *target);
    // The resumed run counts what it moved, not the whole route: every body
    // byte nginx sent it (the list's apart), and the route's rest alone.
    // (The killed run's last answer may be logged after the mark.)
    const size_t run_start = nginx.access_log().rfind('\n', nginx.access_log().find(".txt.gz HTTP", mark));
    long long list_bytes = 0;
    for (size_t at = nginx.access_log().find(".txt.gz HTTP/1.1\" ", mark); at != std::string::npos;
         at = nginx.access_log().find(".txt.gz HTTP/1.1\" ", at + 1))
      list_bytes += body_bytes_sent(nginx.access_log().substr(at, nginx.access_log().find('\n', at) - at));
    const long long sent = body_bytes_sent(nginx.access_log(), run_start) - list_bytes;
    EXPECT_NE(r.out.find(std::to_string(sent) + " bytes moved in this run ("), std::string::npos)
        << r.out << nginx.access_log();
    const size_t rebuilt = r.out.find("Rebuilt file '" + name + "' from " + route + ", ");
    ASSERT_NE(rebuilt, std::string::npos) << r.out;
    const long long route_moved = atoll(r.out.c_str() + r.out.find(", ", rebuilt) + 2);
    const size_t answer = nginx.access_log().find("\" 206 ", mark);
    ASSERT_NE(answer, std::string::npos);
    EXPECT_EQ(route_moved, atoll(nginx.access_log().c_str() + answer + 6)) << r.out << nginx.access_log();
    EXPECT_NE(r.out.find(", " + std::to_string(route_moved) + " bytes moved for them"), std::string::npos)
        << r.out;
    r = vtest::run_program(argv, env);
    EXPECT_NE(r.out.find("up to date"), std::string::npos) << r.out;
    // No slot file of the killed run is left.
    vtest::RunResult listing = vtest::run_program({"ls", "-a", dest});
    EXPECT_EQ(std::string::npos, listing.out.find("download.tmp.")) << listing.out;
  }
}

// An object or a patch cut part-way is asked for again from where it
// stopped (Range with If-Range): the decoder goes on with the rest, and the
// file is rebuilt from what moved once. The progress counts the route's
// bytes, not the file's.
TEST(PatchRoutes, ACutObjectOrPatchIsResumed) {
  const std::string upstream = "127.0.1.4", proxied = "127.0.1.5";
  const std::string v1 = noise(300000, 1), v2 = noise_release2(v1);
  for (bool patch : {false, true}) {
    SCOPED_TRACE(patch ? "a patch" : "an object");
    utest::server_tree tree;
    vtest::TempDir home;
    const std::string dest = home.file("game"), files = tree.files_dir();
    const std::map<std::string, std::string> env = {{"VANDREL_UPDATE_CONNECTIONS", "1"}};
    auto argv = [&](const std::string& host) {
      return std::vector<std::string>{utest::program_path("vandrel-update"), "--verbose", "--host",
                                      host, "--dest", dest};
    };
    tree.put("game_0104", v1);
    tree.publish({"--level", "3"});
    vtest::NginxServer nginx(upstream, 80, tree.root());
    ASSERT_TRUE(nginx.running()) << nginx.error_log();
    std::string name = "game_0104", kind = "object", route = "its compressed object";
    std::string frame = files + "/.vandrel/objects/" + utest::sha256_hex(v1) + ".zst";
    if (patch) {
      vtest::RunResult first = vtest::run_program(argv(upstream), env, 120000);
      ASSERT_EQ(0, first.exit_status) << first.out << first.err;
      tree.put("game_0105", v2);
      tree.publish({"--level", "3"});
      name = "game_0105", kind = "patch", route = "a patch";
      frame = files + "/.vandrel/patches/" + utest::sha256_hex(v1) + "-" + utest::sha256_hex(v2) + ".zst";
    }
    const int64_t frame_size = static_cast<int64_t>(vtest::read_file(frame).size());
    ASSERT_GT(frame_size, 4000);
    // The one connection carries the list, the index, then the frame: cut
    // half-way through the frame.
    vtest::CuttingProxy proxy(proxied, 80, upstream, 80, halfway_through_route(files, frame_size));
    ASSERT_TRUE(proxy.running());
    size_t mark = nginx.access_log().size();
    vtest::RunResult r = vtest::run_program(argv(proxied), env, 120000);
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_TRUE(proxy.cut());
    std::string access = nginx.access_log().substr(mark);
    EXPECT_EQ("list index " + kind + " " + kind + " ", kinds_of(asked_paths(access))) << access;
    EXPECT_NE(access.find("\" 206 "), std::string::npos) << access;
    EXPECT_NE(r.out.find("Resuming at byte"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Rebuilt file '" + name + "' from " + route + ", " +
                         std::to_string(frame_size) + " of"),
              std::string::npos)
        << r.out;
    char received[80];
    snprintf(received, sizeof received, "Received %10.0f / %10.0f bytes.",
             static_cast<double>(frame_size), static_cast<double>(frame_size));
    EXPECT_NE(r.out.find(received), std::string::npos) << r.out;
    EXPECT_TRUE(vtest::read_file(dest + "/" + name) == (patch ? v2 : v1));
  }
}

// A hostile index within its 64 MiB limit, unsigned, named by the list:
// about 430,000 compressed objects for one file, none of them served, and
// one unserved object for each of nine more files. Each file is offered
// its cheapest object only (one per file, not one per line), a run tries
// at most max_route_failures of them, warns once when it stops, and brings
// every file raw: a bounded number of requests, in useful time.
TEST(PatchRoutes, AHostileIndexCostsABoundedNumberOfRequests) {
  const std::string address = "127.0.1.6";
  utest::server_tree tree;
  vtest::TempDir home;
  const std::string files = tree.files_dir(), dest = home.file("game");
  std::vector<std::string> names, bodies;
  for (int i = 0; i < 20; i++) {
    names.push_back("game_" + std::to_string(1000 + i));
    bodies.push_back(noise(20000 + i, 10 + i));
    tree.put(names.back(), bodies.back());
  }
  tree.publish({"--level", "3"});
  const std::string list_file = files + "/manifest_macos_executables.txt.gz";
  const std::string index_file = files + "/.vandrel/manifest_macos_executables.idx";
  std::string list = inflate_file(list_file);
  const int hostile_file = 19;  // (taken first as the list stands)
  std::string index = vtest::read_file(index_file);
  const std::string fake_hash(64, 'e');
  const int hostile = 430000;
  index.reserve(index.size() + static_cast<size_t>(hostile) * 150);
  char line[200];
  const std::string first = utest::sha256_hex(bodies[hostile_file]);
  for (int n = 0; n < hostile; n++) {
    snprintf(line, sizeof line, "- %s %d %s objects/o/%06d\n", first.c_str(), 1000 + n % 9000, fake_hash.c_str(), n);
    index += line;
  }
  for (int i = 0; i < 20; i++) {
    if (i == hostile_file) continue;
    snprintf(line, sizeof line, "- %s 100 %s objects/q/%d\n", utest::sha256_hex(bodies[i]).c_str(), fake_hash.c_str(), i);
    index += line;
  }
  ASSERT_LE(index.size(), size_t(64) << 20);
  ASSERT_TRUE(vtest::write_file(index_file, index));
  const size_t at = list.find("# vandrel-index: ");
  ASSERT_NE(at, std::string::npos) << list;
  list.replace(at, list.find('\n', at) - at,
               "# vandrel-index: " + utest::sha256_hex(index) + " " + std::to_string(index.size()) +
                   " .vandrel/manifest_macos_executables.idx");
  ASSERT_TRUE(vtest::write_file(list_file, utest::gzip(list)));
  vtest::NginxServer nginx(address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();

  vtest::RunResult r = vtest::run_program({utest::program_path("vandrel-update"), "--host", address, "--dest",
                                           dest, "--connections", "2"},
                                          {}, 120000);
  ASSERT_EQ(0, r.exit_status) << r.out.substr(0, 4000) << r.err;
  for (int i = 0; i < 20; i++) EXPECT_TRUE(vtest::read_file(dest + "/" + names[i]) == bodies[i]) << names[i];
  // The list, the index, the cheapest object of the files tried until the
  // eighth failure (and of those already in flight then: up to nine per
  // connection, small files being pipelined eight deep), then twenty raw
  // files.
  std::string kinds = kinds_of(asked_paths(nginx.access_log()));
  size_t objects = 0;
  for (size_t a = kinds.find("object "); a != std::string::npos; a = kinds.find("object ", a + 1)) objects++;
  EXPECT_GE(objects, size_t(zarn_update_routes::max_route_failures)) << kinds;
  EXPECT_LE(objects, size_t(zarn_update_routes::max_route_failures) + 2 * 9) << kinds;
  EXPECT_EQ(asked_paths(nginx.access_log()).size(), 2 + objects + 20) << kinds;
  // Of the hostile file's 430,000 routes, the cheapest alone (when the run
  // tried it before the eighth failure).
  EXPECT_EQ(std::string::npos, nginx.access_log().find("/objects/o/000001 ")) << "one route for that file";
  size_t warnings = 0;
  for (size_t a = r.out.find("did not rebuild file"); a != std::string::npos; a = r.out.find("did not rebuild file", a + 1))
    warnings++;
  EXPECT_EQ(warnings, size_t(zarn_update_routes::max_route_failures)) << r.out;
  EXPECT_NE(r.out.find("8 objects or patches of index '.vandrel/manifest_macos_executables.idx' failed in this run (the "
                       "server's fault): the files still to come are fetched whole"),
            std::string::npos)
      << r.out;
}

// A chain of two patches: from a base at hand into a "#via" file, then to
// the listed file; only where cheaper than the object, the cheapest per
// base, never for a base with a patch of its own or through a file the
// client holds; a client that knows no "#via" line (no vias) never takes
// one.
TEST(PatchRoute, ChainsThroughViaFilesWhereCheaperThanTheObject) {
  const std::string D(64, 'd'), E(64, 'e'), F(64, 'f');
  auto names = [](const std::vector<zarn_patch_route>& list) {
    std::string text;
    for (const zarn_patch_route& r : list)
      text += (r.name.empty() ? "raw" : r.kind == zarn_patch_route::chain ? r.name + "+" + r.then_name : r.name) + " ";
    return text;
  };
  // A is listed; B and D are kept earlier versions (B a "#via" file, D not).
  std::vector<zarn_patch_index_record> records = {
      rec("", A, 300, "objects/a"),   rec(B, A, 100, "patches/b-a"), rec(D, A, 90, "patches/d-a"),
      rec(E, B, 120, "patches/e-b"),  rec(F, B, 250, "patches/f-b"), rec(E, D, 10, "patches/e-d"),
  };
  std::vector<zarn_patch_index_via> vias = {{B, 5000}};
  zarn_patch_routes routes(records, vias);
  auto only = [](std::initializer_list<std::string> at_hand) {
    std::vector<std::string> hashes(at_hand);
    return [hashes](const std::string& h) { return std::find(hashes.begin(), hashes.end(), h) != hashes.end(); };
  };
  std::vector<zarn_patch_route> list = routes.routes(A, 1000, only({E}));
  EXPECT_EQ("patches/e-b+patches/b-a objects/a raw ", names(list)) << "e-d+d-a: D is no via file";
  ASSERT_EQ(zarn_patch_route::chain, list[0].kind);
  EXPECT_EQ(220, list[0].bytes);
  EXPECT_EQ(B, list[0].via);
  EXPECT_EQ(5000, list[0].via_size);
  EXPECT_EQ("patches/e-b", list[0].step(0).name);
  EXPECT_EQ(E, list[0].step(0).from);
  EXPECT_EQ(120, list[0].step(0).bytes);
  EXPECT_EQ("patches/b-a", list[0].step(1).name);
  EXPECT_EQ(B, list[0].step(1).from);
  EXPECT_EQ(100, list[0].step(1).bytes);
  // f-b + b-a (350) costs more than the object: not offered.
  EXPECT_EQ("objects/a raw ", names(routes.routes(A, 1000, only({F}))));
  // Without an object, against the raw file only.
  zarn_patch_routes no_object({records.begin() + 1, records.end()}, vias);
  EXPECT_EQ("patches/f-b+patches/b-a raw ", names(no_object.routes(A, 1000, only({F}))));
  EXPECT_EQ("raw ", names(no_object.routes(A, 340, only({F})))) << "not cheaper than the raw file";
  // The client holds the via file: its own patch, no chain.
  EXPECT_EQ("patches/b-a objects/a raw ", names(routes.routes(A, 1000, only({E, B}))));
  // A client that knows no "#via" line: the object.
  zarn_patch_routes older(records);
  EXPECT_EQ("objects/a raw ", names(older.routes(A, 1000, only({E}))));
}

// ---- chains of two patches past the K kept versions -----------------------------

namespace {

// Publishes releases 0..8 of one file ("game", image(40 + n)) one after
// another (K = 3); before each next release, the clients whose version is
// that one take it (their first install). Returns the releases' hashes.
std::vector<std::string> publish_history(utest::server_tree& tree, const std::string& address,
                                         const std::map<int, std::string>& client_dest,
                                         const std::function<std::string(int)>& release = nullptr) {
  std::vector<std::string> hashes;
  for (int n = 0; n <= 8; n++) {
    std::string bytes = release ? release(n) : image(40 + n);
    tree.put("game", bytes);
    tree.publish();
    hashes.push_back(utest::sha256_hex(bytes));
    auto at = client_dest.find(n);
    if (at == client_dest.end()) continue;
    vtest::RunResult r = vtest::run_program(
        {utest::program_path("vandrel-update"), "--host", address, "--dest", at->second},
        {{"VANDREL_UPDATE_CONNECTIONS", "1"}});
    EXPECT_EQ(0, r.exit_status) << r.out << r.err;
  }
  return hashes;
}

// Release n of a file whose releases each add 3000 new bytes of noise to
// the last (patches of some KB, larger than the list and the index).
std::string growing_release(int n) {
  std::string bytes = noise(200000, 7);
  for (int k = 1; k <= n; k++) bytes.insert(bytes.size() * k / 10, noise(3000, 100 + k));
  return bytes;
}

// A client on release 2 of growing_release, and the server at upstream
// (port 80; directives go into nginx's server block) with releases 0 to 8
// published.
struct two_behind_client {
  explicit two_behind_client(const std::string& upstream, const std::string& directives = "")
      : dest(home.file("c2")), files(tree.files_dir()), nginx(upstream, 80, tree.root(), directives) {
    if (nginx.running()) h = publish_history(tree, upstream, {{2, dest}}, growing_release);
  }
  utest::server_tree tree;
  vtest::TempDir home;
  const std::string dest, files;
  vtest::NginxServer nginx;
  std::vector<std::string> h;  // the releases' SHA-256s
};

// No file under dir holds the bytes with SHA-256 hash.
bool holds_no_file_with(const std::string& dir, const std::string& hash) {
  vtest::RunResult r = vtest::run_program({"sh", "-c", "find '" + dir + "' -type f -exec sha256sum {} +"});
  return r.out.find(hash) == std::string::npos;
}

}  // namespace

// Clients 1, 2, K, K + 1, K + 3 and 2K + 2 releases behind the newest: a
// patch up to K + 1 behind (the last from the version the publisher
// retired), two patches through a kept version (a "#via" file) up to
// 2K + 1 behind, the object past that; every file exact, no intermediate
// left on disk.
TEST(PatchRoutes, ChainsPastTheKeptVersions) {
  const std::string address = "127.0.1.8";
  utest::server_tree tree;
  vtest::TempDir home;
  vtest::NginxServer nginx(address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  struct behind_case {
    int version;           // the client's release (the newest is 8)
    const char* asked;     // what its update asks for
    int via;               // the chain's intermediate release, -1 for none
  };
  const std::vector<behind_case> cases = {
      {7, "list index patch ", -1}, {6, "list index patch ", -1},       {5, "list index patch ", -1},
      {4, "list index patch ", -1}, {2, "list index patch patch ", 6}, {0, "list index object ", -1},
  };
  std::map<int, std::string> dests;
  for (const behind_case& c : cases) dests[c.version] = home.file("c" + std::to_string(c.version));
  std::vector<std::string> h = publish_history(tree, address, dests);
  std::string idx = vtest::read_file(tree.files_dir() + "/.vandrel/manifest_macos_executables.idx");
  for (int via : {5, 6, 7})
    EXPECT_NE(idx.find("#via " + h[via] + " " + std::to_string(image(40 + via).size()) + "\n"),
              std::string::npos) << idx;
  // The server's disk stays bounded: K + 1 objects, K + 1 patches into the
  // listed release and one into each of the K kept ones (each of both
  // kinds), the records of 2K + 2 releases.
  auto count_in = [&](const std::string& folder) {
    vtest::RunResult r = vtest::run_program({"sh", "-c", "ls '" + tree.files_dir() + "/.vandrel/" + folder + "' | wc -l"});
    return atoi(r.out.c_str());
  };
  EXPECT_EQ(4, count_in("objects"));
  EXPECT_EQ(2 * (4 + 3), count_in("patches"));
  std::string history = vtest::read_file(tree.files_dir() + "/.vandrel/history");
  EXPECT_EQ(8, std::count(history.begin(), history.end(), '\n')) << history;
  for (const behind_case& c : cases) {
    SCOPED_TRACE(std::to_string(8 - c.version) + " behind");
    ASSERT_TRUE(vtest::read_file(dests[c.version] + "/game") == image(40 + c.version));
    size_t mark = nginx.access_log().size();
    vtest::RunResult r = vtest::run_program(
        {utest::program_path("vandrel-update"), "--verbose", "--host", address, "--dest", dests[c.version]},
        {{"VANDREL_UPDATE_CONNECTIONS", "1"}});
    EXPECT_EQ(0, r.exit_status) << r.out << r.err;
    std::vector<std::string> asked = asked_paths(nginx.access_log(), mark);
    EXPECT_EQ(c.asked, kinds_of(asked)) << r.out;
    EXPECT_TRUE(vtest::read_file(dests[c.version] + "/game") == image(48)) << r.out;
    if (c.via >= 0) {
      ASSERT_EQ(4u, asked.size());
      EXPECT_NE(asked[2].find("/patches/" + h[c.version] + "-" + h[c.via] + "."), std::string::npos) << asked[2];
      EXPECT_NE(asked[3].find("/patches/" + h[c.via] + "-" + h[8] + "."), std::string::npos) << asked[3];
      EXPECT_NE(r.out.find("Rebuilt file 'game' from two patches"), std::string::npos) << r.out;
    } else if (8 - c.version == 4) {
      EXPECT_NE(asked.back().find("/patches/" + h[4] + "-" + h[8] + "."), std::string::npos)
          << "the patch from the version retired at the last publish";
    }
    EXPECT_TRUE(holds_no_file_with(dests[c.version], h[6])) << "the intermediate is gone";
  }
  // Published without chains, the client four behind takes the object.
  tree.put("game", image(49));
  tree.publish({"--no-chains"});
  std::string plain = vtest::read_file(tree.files_dir() + "/.vandrel/manifest_macos_executables.idx");
  EXPECT_EQ(std::string::npos, plain.find("#via ")) << plain;
  EXPECT_EQ(std::string::npos, plain.find(h[5] + "-" + utest::sha256_hex(image(49)))) << plain;
}

// A chain that fails at either patch takes the object, then the raw file.
// The second patch goes out with the first, so the server answers it even
// when the first fails (its answer is refused, and it is not asked again).
TEST(PatchRoutes, AChainThatFailsFallsBackToTheObjectThenRaw) {
  const std::string address = "127.0.1.9";
  struct spoil_case {
    const char* what;
    std::function<void(const std::string& patches, const std::vector<std::string>& h)> spoil;
    const char* asked;
  };
  auto replace_patch = [](const std::string& patches, const std::string& from, const std::string& to,
                          const std::string& bytes) {
    for (const char* kind : {".zst", ".bsd"}) {
      std::string path = patches + "/" + from + "-" + to + kind;
      if (vtest::file_exists(path)) {
        if (bytes == "gone") unlink(path.c_str());
        else vtest::write_file(path, bytes.empty() ? std::string(vtest::read_file(path).size(), 'z') : bytes);
      }
    }
  };
  const std::vector<spoil_case> cases = {
      {"first patch missing", [&](const std::string& p, const std::vector<std::string>& h) { replace_patch(p, h[2], h[6], "gone"); },
       "list index patch patch object "},
      {"first patch corrupt", [&](const std::string& p, const std::vector<std::string>& h) { replace_patch(p, h[2], h[6], ""); },
       "list index patch patch object "},
      {"second patch corrupt", [&](const std::string& p, const std::vector<std::string>& h) { replace_patch(p, h[6], h[8], ""); },
       "list index patch patch object "},
      {"both patches missing",
       [&](const std::string& p, const std::vector<std::string>& h) {
         replace_patch(p, h[2], h[6], "gone");
         replace_patch(p, h[6], h[8], "gone");
       },
       "list index patch patch object "},
      {"first patch corrupt, object gone",
       [&](const std::string& p, const std::vector<std::string>& h) {
         replace_patch(p, h[2], h[6], "");
         unlink((p + "/../objects/" + h[8] + ".zst").c_str());
       },
       "list index patch patch object game "},
  };
  for (const spoil_case& c : cases) {
    SCOPED_TRACE(c.what);
    utest::server_tree tree;
    vtest::TempDir home;
    vtest::NginxServer nginx(address, 80, tree.root());
    ASSERT_TRUE(nginx.running()) << nginx.error_log();
    const std::string dest = home.file("c2");
    std::vector<std::string> h = publish_history(tree, address, {{2, dest}});
    c.spoil(tree.files_dir() + "/.vandrel/patches", h);
    size_t mark = nginx.access_log().size();
    vtest::RunResult r = vtest::run_program(
        {utest::program_path("vandrel-update"), "--verbose", "--host", address, "--dest", dest},
        {{"VANDREL_UPDATE_CONNECTIONS", "1"}});
    EXPECT_EQ(0, r.exit_status) << r.out << r.err;
    std::vector<std::string> asked = asked_paths(nginx.access_log(), mark);
    EXPECT_EQ(c.asked, kinds_of(asked)) << r.out;
    ASSERT_GE(asked.size(), 4u);
    EXPECT_NE(asked[3].find("/patches/" + h[6] + "-" + h[8] + "."), std::string::npos) << asked[3];
    EXPECT_TRUE(vtest::read_file(dest + "/game") == image(48)) << r.out;
    EXPECT_TRUE(holds_no_file_with(dest, h[6])) << "the intermediate is gone";
    // Where the first patch failed, the answer to the second (a patch or
    // nginx's 404) is no failure to report.
    if (r.out.find("Rebuilt the intermediate") == std::string::npos) {
      EXPECT_EQ(std::string::npos, r.out.find(asked[3].substr(asked[3].rfind('/') + 1))) << r.out;
    }
  }
}

// An intermediate that does not fit beside what the run holds: the chain
// is not taken, the object is (release 6, the chain's intermediate for a
// client on release 2, is 4 MiB larger than the others).
TEST(PatchRoutes, AChainWhoseIntermediateHasNoRoomTakesTheObject) {
  vtest::SmallTmpfs disk(1024);
  if (!disk.mounted()) GTEST_SKIP() << "needs the right to mount a tmpfs";
  const std::string address = "127.0.1.7", dest = disk.path() + "/game";
  utest::server_tree tree;
  vtest::NginxServer nginx(address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  auto release = [](int n) { return n == 6 ? image(46) + std::string(4 << 20, '\0') : image(40 + n); };
  std::vector<std::string> h = publish_history(tree, address, {{2, dest}}, release);
  std::string idx = vtest::read_file(tree.files_dir() + "/.vandrel/manifest_macos_executables.idx");
  ASSERT_NE(idx.find("#via " + h[6] + " " + std::to_string(release(6).size()) + "\n"), std::string::npos) << idx;
  size_t mark = nginx.access_log().size();
  vtest::RunResult r = vtest::run_program(
      {utest::program_path("vandrel-update"), "--verbose", "--host", address, "--dest", dest},
      {{"VANDREL_UPDATE_CONNECTIONS", "1"}});
  EXPECT_EQ(0, r.exit_status) << r.out << r.err;
  EXPECT_EQ("list index object ", kinds_of(asked_paths(nginx.access_log(), mark))) << r.out;
  EXPECT_NE(r.out.find("no room for its intermediate file"), std::string::npos) << r.out;
  EXPECT_TRUE(vtest::read_file(dest + "/game") == image(48)) << r.out;
}

// A chain's second patch goes out right behind the first, on the same
// connection, before any of the first's answer has come: its answer
// follows without a round trip of its own. Where nginx closes the
// connection after each answer, the second is asked for once more, on a
// new connection, and is still taken.
TEST(PatchRoutes, AChainsSecondPatchGoesOutWithTheFirst) {
  for (bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "nginx closing after each answer" : "nginx keeping the connection");
    const std::string upstream = "127.0.1.12", proxied = "127.0.1.13";
    two_behind_client client(upstream, closing ? "    keepalive_requests 1;\n" : "");
    ASSERT_TRUE(client.nginx.running()) << client.nginx.error_log();
    vtest::NginxServer& nginx = client.nginx;
    const std::string &dest = client.dest, &files = client.files;
    const std::vector<std::string>& h = client.h;
    // The proxy holds the second patch's request when it comes, noting how
    // many bytes had reached the client by then.
    vtest::HoldingProxy proxy(proxied, 80, upstream, 80, {"/patches/" + h[6] + "-" + h[8] + "."});
    ASSERT_TRUE(proxy.running());
    std::thread releaser([&proxy] {
      proxy.wait_seen(60000);
      proxy.release();
    });
    size_t mark = nginx.access_log().size();
    vtest::RunResult r = vtest::run_program(
        {utest::program_path("vandrel-update"), "--verbose", "--host", proxied, "--dest", dest},
        {{"VANDREL_UPDATE_CONNECTIONS", "1"}}, 120000);
    releaser.join();
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    std::vector<std::string> asked = asked_paths(nginx.access_log(), mark);
    EXPECT_EQ("list index patch patch ", kinds_of(asked)) << r.out;
    ASSERT_EQ(4u, asked.size());
    EXPECT_NE(asked[2].find("/patches/" + h[2] + "-" + h[6] + "."), std::string::npos) << asked[2];
    auto size_of = [&](const std::string& path) { return static_cast<long long>(vtest::read_file(path).size()); };
    const long long through_first = size_of(files + "/manifest_macos_executables.txt.gz") +
                                    size_of(files + "/.vandrel/manifest_macos_executables.idx") +
                                    size_of(files + asked[2].substr(asked[2].find("/.vandrel/")));
    EXPECT_GE(proxy.to_clients_when_seen(), 0);
    EXPECT_LT(proxy.to_clients_when_seen(), through_first)
        << "the second patch was asked for only after the first's answer";
    EXPECT_NE(r.out.find("Rebuilt file 'game' from two patches"), std::string::npos) << r.out;
    EXPECT_TRUE(vtest::read_file(dest + "/game") == growing_release(8));
    EXPECT_TRUE(holds_no_file_with(dest, h[6])) << "the intermediate is gone";
  }
}

// A chain's first patch cut half-way: asked for again from where it
// stopped (Range), the intermediate rebuilt from both parts, then the
// second patch; the file exact.
TEST(PatchRoutes, AChainsCutFirstPatchIsResumed) {
  const std::string upstream = "127.0.1.10", proxied = "127.0.1.11";
  two_behind_client client(upstream);
  ASSERT_TRUE(client.nginx.running()) << client.nginx.error_log();
  vtest::NginxServer& nginx = client.nginx;
  const std::string &dest = client.dest, &files = client.files;
  const std::vector<std::string>& h = client.h;
  std::string first;
  for (const char* kind : {".zst", ".bsd"}) {
    std::string path = ".vandrel/patches/" + h[2] + "-" + h[6] + kind;
    std::string idx = vtest::read_file(files + "/.vandrel/manifest_macos_executables.idx");
    if (idx.find(" " + path + "\n") != std::string::npos &&
        (first.empty() || vtest::read_file(files + "/" + path).size() < vtest::read_file(files + "/" + first).size()))
      first = path;
  }
  ASSERT_FALSE(first.empty());
  const int64_t first_size = static_cast<int64_t>(vtest::read_file(files + "/" + first).size());
  ASSERT_GT(first_size, 4000);
  vtest::CuttingProxy proxy(proxied, 80, upstream, 80, halfway_through_route(files, first_size));
  ASSERT_TRUE(proxy.running());
  size_t mark = nginx.access_log().size();
  vtest::RunResult r = vtest::run_program(
      {utest::program_path("vandrel-update"), "--verbose", "--host", proxied, "--dest", dest},
      {{"VANDREL_UPDATE_CONNECTIONS", "1"}}, 120000);
  ASSERT_EQ(0, r.exit_status) << r.out << r.err;
  EXPECT_TRUE(proxy.cut());
  std::string access = nginx.access_log().substr(mark);
  std::vector<std::string> asked = asked_paths(access);
  // The second patch went out right behind the first: the server may have
  // answered it before the cut reached the client. It is asked for again
  // behind the rest of the first, and only once.
  ASSERT_GE(asked.size(), 5u) << access;
  if (asked[3] == asked.back()) asked.erase(asked.begin() + 3);
  EXPECT_EQ("list index patch patch patch ", kinds_of(asked)) << access;
  ASSERT_EQ(5u, asked.size());
  EXPECT_NE(asked[2].find(first), std::string::npos) << asked[2];
  EXPECT_EQ(asked[2], asked[3]) << "the rest of the first patch";
  EXPECT_NE(access.find("\" 206 "), std::string::npos) << access;
  EXPECT_NE(r.out.find("Resuming at byte"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Rebuilt file 'game' from two patches"), std::string::npos) << r.out;
  // A cut is the connection's failure, not pipelining's.
  EXPECT_EQ(std::string::npos, r.out.find("with pipelined requests unanswered")) << r.out;
  EXPECT_TRUE(vtest::read_file(dest + "/game") == growing_release(8));
  EXPECT_TRUE(holds_no_file_with(dest, h[6])) << "the intermediate is gone";
}
