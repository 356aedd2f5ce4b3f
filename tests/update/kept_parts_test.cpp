// The kept parts alone (update/store/kept_parts.h), without a server: which
// records of "<manifest>.partial" an update takes up and what becomes of
// their files, and the pace at which kept bytes are counted.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/pointer_array.h"
#include "tests/common/test_servers.h"
#include "tests/update/update_test_util.h"
#include "update/destination_dir.h"
#include "update/progress/update_progress.h"
#include "update/store/kept_parts.h"
#include "update/updater_settings.h"

namespace {

// The names in dir other than the records file, sorted, one per line.
std::string files_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return "(no directory)";
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != ".." && name != "m.lst.partial") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) text += name + "\n";
  return text;
}

const std::string kHash = utest::fake_hash(1);

// One line of the records file ("" count: the older format without it).
std::string line(const std::string& leaf, const std::string& name, const std::string& size,
                 const std::string& count, const std::string& hash = kHash) {
  return leaf + "\t" + size + "\t" + hash + "\t\"v1\"\t" + name + (count.empty() ? "" : "\t" + count) + "\n";
}

// A kept parts object over a private temporary file's directory, for one
// listed file "big" of 1000 bytes.
struct kept_fixture {
  vtest::TempDir dir{"vandrel-kept"};
  zarn_update_settings settings;
  zarn_update_counters counters;
  zarn_update_progress progress{settings, counters};
  zarn_update_destination destination;
  zarn_kept_parts kept{destination, settings, progress};
  std::unique_ptr<quv_file_manifest_entry> big = utest::make_entry("big", kHash.c_str(), 1000);
  PointerArray<quv_file_manifest_entry const> entries;

  kept_fixture() {
    EXPECT_TRUE(destination.open_temporary(dir.file("download.tmp").c_str()));
    kept.set_manifest(dir.file("m.lst").c_str());
    entries.push(big.get());
  }
  std::string records() const {
    bool ok = false;
    std::string text = vtest::read_file(dir.file("m.lst.partial"), &ok);
    return ok ? text : "(none)";
  }
};

TEST(KeptParts, AnUpdateTakesUpOnlySyncedBytesOfItsOwnFilesTheListStillNames) {
  const std::string kept1 = line("download.tmp.partial.1", "big", "1000", "400");
  struct {
    const char* what;
    std::string records;  // "<manifest>.partial" before
    std::vector<std::string> files;
    std::string records_after;  // "(none)": the file is gone
    std::string files_after;
  } cases[] = {
      {"a synced record of the listed file stays", kept1, {"download.tmp.partial.1"}, kept1,
       "download.tmp.partial.1\n"},
      {"a slot's file (a killed run) moves to a kept name of its own",
       line("download.tmp.3", "big", "1000", "400"), {"download.tmp.3"}, kept1,
       "download.tmp.partial.1\n"},
      {"the older format, without the count, goes with its file",
       line("download.tmp.partial.1", "big", "1000", ""), {"download.tmp.partial.1"}, "(none)", ""},
      {"a count that is not below the size goes with its file",
       line("download.tmp.partial.1", "big", "1000", "1000"), {"download.tmp.partial.1"}, "(none)", ""},
      {"a count that is not a number goes with its file",
       line("download.tmp.partial.1", "big", "1000", "4x"), {"download.tmp.partial.1"}, "(none)", ""},
      {"a name the list does not give goes with its file",
       line("download.tmp.partial.1", "other", "1000", "400"), {"download.tmp.partial.1"}, "(none)", ""},
      {"another listed size goes with its file",
       line("download.tmp.partial.1", "big", "999", "400"), {"download.tmp.partial.1"}, "(none)", ""},
      {"another listed hash goes with its file",
       line("download.tmp.partial.1", "big", "1000", "400", utest::fake_hash(2)),
       {"download.tmp.partial.1"}, "(none)", ""},
      {"a record naming a file not of the updater is passed over, the file untouched",
       line("placed.dat", "big", "1000", "400"), {"placed.dat"}, "(none)", "placed.dat\n"},
      {"a kept file no record names goes", "", {"download.tmp.partial.7"}, "(none)", ""},
      {"a cut-short last line is no record",
       kept1 + "download.tmp.partial.2\t1000\t" + kHash,
       {"download.tmp.partial.1", "download.tmp.partial.2"}, kept1, "download.tmp.partial.1\n"},
      {"a second record of the same name goes with its file",
       kept1 + line("download.tmp.partial.2", "big", "1000", "500"),
       {"download.tmp.partial.1", "download.tmp.partial.2"}, kept1, "download.tmp.partial.1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kept_fixture f;
    if (!c.records.empty()) vtest::write_file(f.dir.file("m.lst.partial"), c.records);
    for (const std::string& name : c.files) vtest::write_file(f.dir.file(name), std::string(600, 'k'));
    f.kept.load(f.entries, nullptr, nullptr);
    EXPECT_EQ(f.records(), c.records_after);
    EXPECT_EQ(files_in(f.dir.path()), c.files_after);
    zarn_kept_record* record = f.kept.find("big");
    EXPECT_EQ(record != nullptr, c.records_after != "(none)");
  }
}

TEST(KeptParts, WithoutResumingEveryRecordAndKeptFileGoes) {
  kept_fixture f;
  vtest::write_file(f.dir.file("m.lst.partial"), line("download.tmp.partial.1", "big", "1000", "400"));
  vtest::write_file(f.dir.file("download.tmp.partial.1"), std::string(600, 'k'));
  vtest::write_file(f.dir.file("download.tmp.partial.5"), std::string(600, 'k'));
  vtest::write_file(f.dir.file("m.lst.partial.tmp"), "torn");
  f.kept.drop_all();
  EXPECT_EQ(f.records(), "(none)");
  EXPECT_EQ(files_in(f.dir.path()), "");
}

// A record reaches the disk with its first synced bytes; later counts come
// at most ten times a second unless resume_min_bytes came (or always).
TEST(KeptParts, KeptBytesAreCountedOnlyOnceSyncedAndAtTheirPace) {
  kept_fixture f;
  zarn_kept_record* record = f.kept.add();
  record->leaf = "download.tmp.1";
  record->size = 1000;
  record->hash = kHash;
  record->version = "\"v1\"";
  record->name = "big";
  f.kept.save();
  EXPECT_EQ(f.records(), "(none)");  // names no bytes yet
  FILE* stream = fopen(f.dir.file("download.tmp.1").c_str(), "wb");
  ASSERT_NE(stream, nullptr);
  fwrite(std::string(700, 'k').data(), 1, 700, stream);
  f.kept.sync(record, stream, 400, 1);
  EXPECT_EQ(f.records(), line("download.tmp.1", "big", "1000", "400"));
  record->synced_ms += 10000;  // counted "just now", however loaded the machine
  f.kept.sync(record, stream, 500, 0);  // too soon, too few: not counted
  EXPECT_EQ(record->durable, 400);
  f.settings.resume_min_bytes = 100;
  f.kept.sync(record, stream, 500, 0);  // resume_min_bytes came, but within 100 ms
  EXPECT_EQ(record->durable, 400);
  record->synced_ms -= 10200;
  f.kept.sync(record, stream, 500, 0);
  EXPECT_EQ(f.records(), line("download.tmp.1", "big", "1000", "500"));
  fclose(stream);
}

}  // namespace
