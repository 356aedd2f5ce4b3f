// The destination directory and temporary file: no link is followed below
// the destination or at the temporary file; another user's destination is
// refused, an open one made private.
#include "update/destination_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/common/test_servers.h"

namespace {

// Writes text into a fresh temporary file of d.
bool write_temporary(zarn_update_destination& d, const std::string& text) {
  int fd = d.create_temporary();
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

TEST(UpdateDestination, LinksAreRefusedAndNothingOutsideChanges) {
  vtest::TempDir dest, outside, tmp_dir;
  ASSERT_TRUE(vtest::write_file(outside.file("victim"), "outside"));
  ASSERT_EQ(0, symlink(outside.path().c_str(), dest.file("sub").c_str()));
  ASSERT_EQ(0, symlink(outside.file("victim").c_str(), dest.file("image").c_str()));
  ASSERT_EQ(0, symlink(outside.file("victim").c_str(), tmp_dir.file("download.tmp").c_str()));

  zarn_update_destination d;
  ASSERT_EQ(1, d.open(dest.path().c_str(), nullptr));
  ASSERT_EQ(1, d.open_temporary(tmp_dir.file("download.tmp").c_str()));
  // The link at the temporary file is removed, not written through.
  ASSERT_TRUE(write_temporary(d, "new bytes"));
  EXPECT_EQ("outside", vtest::read_file(outside.file("victim")));

  EXPECT_EQ(0, d.prepare("image"));
  EXPECT_EQ(ELOOP, errno);
  EXPECT_EQ(0, d.prepare("sub/x"));
  EXPECT_EQ(ELOOP, errno);
  EXPECT_EQ(-1, d.open_file("image"));
  EXPECT_EQ(ELOOP, errno);

  EXPECT_EQ(0, d.place("sub/x"));
  EXPECT_EQ(ELOOP, errno);
  EXPECT_EQ(0, d.place("image"));
  EXPECT_EQ(ELOOP, errno);
  EXPECT_FALSE(vtest::file_exists(outside.file("x")));
  EXPECT_EQ("outside", vtest::read_file(outside.file("victim")));

  // A real place: directories made on the way, the bytes moved there.
  EXPECT_EQ(1, d.place("new/dir/file"));
  EXPECT_EQ("new bytes", vtest::read_file(dest.file("new/dir/file")));
  int fd = d.open_file("new/dir/file");
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  // The same directory again (its descriptor is kept): still no "..".
  EXPECT_EQ(0, d.prepare("new/dir/.."));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_FALSE(vtest::file_exists(tmp_dir.file("download.tmp")));
  ASSERT_TRUE(write_temporary(d, "x"));
  d.remove_temporary();
  EXPECT_FALSE(vtest::file_exists(tmp_dir.file("download.tmp")));
}

// Writes text at the start of slot's file (reused or fresh) and cuts it to
// that length, as the updater does; the file's inode, or 0.
ino_t write_slot(zarn_update_destination& d, int slot, const std::string& text) {
  int fd = d.open_temporary_for_writing(slot);
  if (fd < 0) return 0;
  struct stat st;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ftruncate(fd, static_cast<off_t>(text.size())) == 0 && fstat(fd, &st) == 0;
  close(fd);
  return ok ? st.st_ino : 0;
}

ino_t inode_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Placing over a file leaves the replaced version in the slot, and the next
// file written there reuses it, unless something still has it open: a
// program running or reading the old version keeps its bytes.
TEST(UpdateDestination, SlotsReuseAReplacedVersionNobodyHasOpen) {
  vtest::TempDir dest, tmp_dir;
  ASSERT_TRUE(vtest::write_file(dest.file("a"), "old version of a, longer"));
  ASSERT_TRUE(vtest::write_file(dest.file("b"), "old b"));
  ino_t old_a = inode_of(dest.file("a"));
  zarn_update_destination d;
  ASSERT_EQ(1, d.open(dest.path().c_str(), nullptr));
  ASSERT_EQ(1, d.open_temporary(tmp_dir.file("download.tmp").c_str()));

  ASSERT_NE(0u, write_slot(d, 0, "new a"));
  ASSERT_NE(0u, write_slot(d, 2, "new b"));
  EXPECT_TRUE(vtest::file_exists(tmp_dir.file("download.tmp.2")));
  EXPECT_EQ(1, d.place("a", 0));
  EXPECT_EQ("new a", vtest::read_file(dest.file("a")));
#ifdef __linux__
  EXPECT_EQ(old_a, inode_of(tmp_dir.file("download.tmp")));
  // Nobody has the old a open: slot 0 writes over it, cut to the new length.
  EXPECT_EQ(old_a, write_slot(d, 0, "third"));
  EXPECT_EQ(5, d.temporary_size(0));
  EXPECT_EQ("third", vtest::read_file(tmp_dir.file("download.tmp")));
#endif

  // A reader of the old b keeps it: slot 2's next file is a new one.
  int reader = open(dest.file("b").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  ino_t old_b = inode_of(dest.file("b"));
  EXPECT_EQ(1, d.place("b", 2));
  EXPECT_EQ("new b", vtest::read_file(dest.file("b")));
  ino_t next = write_slot(d, 2, "overwrite?");
  EXPECT_NE(0u, next);
  EXPECT_NE(old_b, next);
  char old_bytes[16] = {};
  EXPECT_EQ(5, pread(reader, old_bytes, sizeof old_bytes, 0));
  EXPECT_STREQ("old b", old_bytes);
  close(reader);

  // A placement onto a new name is a plain rename: the slot is empty.
  EXPECT_EQ(1, d.place("c", 2));
  EXPECT_EQ("overwrite?", vtest::read_file(dest.file("c")));
  EXPECT_EQ(-1, d.temporary_size(2));
  d.remove_temporaries();
  EXPECT_FALSE(vtest::file_exists(tmp_dir.file("download.tmp")));
  EXPECT_FALSE(vtest::file_exists(tmp_dir.file("download.tmp.1")));
  EXPECT_FALSE(vtest::file_exists(tmp_dir.file("download.tmp.2")));
}

#ifdef __linux__
// A replaced program's file, reused by its slot for the next file, loses
// its execute and set-ID bits: a data file written there is never placed
// executable.
TEST(UpdateDestination, AReusedSlotDropsTheReplacedProgramsExecuteBits) {
  vtest::TempDir dest, tmp_dir;
  ASSERT_TRUE(vtest::write_file(dest.file("game"), "old program"));
  ASSERT_EQ(0, chmod(dest.file("game").c_str(), 04755));
  ino_t old_game = inode_of(dest.file("game"));
  zarn_update_destination d;
  ASSERT_EQ(1, d.open(dest.path().c_str(), nullptr));
  ASSERT_EQ(1, d.open_temporary(tmp_dir.file("download.tmp").c_str()));
  ASSERT_NE(0u, write_slot(d, 0, "new program"));
  ASSERT_EQ(1, d.place("game", 0));
  ASSERT_EQ(old_game, write_slot(d, 0, "data"));
  ASSERT_EQ(1, d.place("data.bin", 0));
  struct stat st;
  ASSERT_EQ(0, stat(dest.file("data.bin").c_str(), &st));
  EXPECT_EQ(0u, st.st_mode & 07111) << std::oct << (st.st_mode & 07777);
  EXPECT_EQ(0644u, st.st_mode & 0777);
  d.remove_temporaries();
}
#endif

TEST(UpdateDestination, OwnershipAndMode) {
  vtest::TempDir base;
  ASSERT_EQ(0, mkdir(base.file("open").c_str(), 0777));
  ASSERT_EQ(0, chmod(base.file("open").c_str(), 0777));
  zarn_update_destination d;
  int made_private = 0;
  EXPECT_EQ(1, d.open(base.file("open").c_str(), &made_private));
  EXPECT_EQ(1, made_private);
  struct stat st;
  ASSERT_EQ(0, stat(base.file("open").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  EXPECT_EQ(1, d.open(base.file("made/on/the/way").c_str(), &made_private));
  EXPECT_EQ(0, made_private);
  if (geteuid() == 0) {
    ASSERT_EQ(0, mkdir(base.file("theirs").c_str(), 0700));
    ASSERT_EQ(0, chown(base.file("theirs").c_str(), 12345, 12345));
    EXPECT_EQ(0, d.open(base.file("theirs").c_str(), &made_private));
    EXPECT_EQ(EPERM, errno);
  }
}

}  // namespace
