// The index of objects and patches (parser) and the streaming rebuild of a
// file from a compressed object or a patch made by the zstd program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/common/test_servers.h"
#include "tests/update/update_test_util.h"
#include "update/patch_apply.h"
#include "update/patch_index.h"

namespace {

using vtest::pattern;

const std::string A(64, 'a'), B(64, 'b'), C(64, 'c');

// ---- the index parser ----------------------------------------------------

struct index_case {
  const char* what;
  std::string text;
  int ok;                    // 1: accepted
  size_t records;            // when accepted
  const char* error_part;    // when refused: part of the reason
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
      } else {
        ASSERT_NE(std::string(p.error()).find(c.error_part), std::string::npos)
            << c.what << ": " << p.error();
        ASSERT_TRUE(p.records().empty()) << c.what;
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
  // A refusal clears what was read and holds until reset.
  const unsigned char bad[] = "\n";
  EXPECT_EQ(0, p.feed(bad, 1));
  EXPECT_EQ(0, p.feed(bad, 1));
  EXPECT_TRUE(p.records().empty());
  EXPECT_EQ(0, p.finish());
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
                size_t chunk, int max_window_log = zarn_patch_apply::default_max_window_log) {
  Rebuild r;
  std::string out_path = v.dir.file("out");
  unlink(out_path.c_str());
  int out = open(out_path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  int base = base_file ? open(v.dir.file(base_file).c_str(), O_RDONLY) : -1;
  zarn_patch_apply apply;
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
  for (size_t chunk : {size_t(1), size_t(7), size_t(4096), size_t(1) << 30}) {
    Rebuild o = rebuild(v, object, nullptr, v.target.size(), chunk);
    ASSERT_EQ(1, o.ok) << o.error;
    EXPECT_EQ(want, o.hex);
    EXPECT_TRUE(o.bytes == v.target);
    Rebuild p = rebuild(v, patch, "base", v.target.size(), chunk);
    ASSERT_EQ(1, p.ok) << p.error;
    EXPECT_EQ(want, p.hex);
    EXPECT_TRUE(p.bytes == v.target);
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

}  // namespace
