// vandrel-publish as a studio's operator runs it: its own files never touch
// the operator's, stale signatures and changed names are reported, the
// summary tells which image players boot and what they move, and execute
// permission reaches the players through vandrel-update.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/common/test_servers.h"
#include "tests/update/update_test_util.h"

namespace {

const std::string list_name = "manifest_macos_executables.txt.gz";

vtest::RunResult publish(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {utest::program_path("vandrel-publish")};
  argv.insert(argv.end(), args.begin(), args.end());
  return vtest::run_program(argv);
}

std::string listed(const utest::server_tree& tree) {
  return vtest::run_program({"gzip", "-dc", tree.files_dir() + "/" + list_name}).out;
}

bool has(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// A real program and a real shared library of this machine.
std::string program_bytes() { return vtest::read_file("/bin/true"); }
std::string library_bytes() {
  for (const char* path : {"/usr/lib/x86_64-linux-gnu/libzstd.so.1", "/lib/x86_64-linux-gnu/libzstd.so.1",
                           "/usr/lib/x86_64-linux-gnu/libz.so.1", "/lib/x86_64-linux-gnu/libz.so.1"})
    if (vtest::file_exists(path)) return vtest::read_file(path);
  return "";
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// One field of a JSON document, by a Python expression on "d".
std::string json_field(const std::string& json, const std::string& expression) {
  vtest::TempDir dir;
  vtest::write_file(dir.file("j"), json);
  vtest::RunResult r = vtest::run_program(
      {"python3", "-c",
       "import json,sys; d=json.load(open(sys.argv[1])); v=" + expression +
           "; print(json.dumps(v) if not isinstance(v, str) else v)",
       dir.file("j")});
  EXPECT_EQ(r.exit_status, 0) << r.err << json;
  return r.out.empty() ? "" : r.out.substr(0, r.out.size() - 1);
}

TEST(PublishRelease, OperatorFilesNeverMeetThePublishersOwn) {
  utest::server_tree tree;
  const std::string dir = tree.files_dir();
  tree.put("game_0001", program_bytes());
  tree.put("objects/readme.txt", "the operator's own");
  tree.put("patches/notes.txt", "the operator's own too");
  for (const std::vector<std::string>& args : {std::vector<std::string>{dir},
                                                std::vector<std::string>{"--no-objects", dir}}) {
    vtest::RunResult r = publish(args);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::string list = listed(tree);
    EXPECT_TRUE(has(list, " objects/readme.txt\n")) << list;
    EXPECT_TRUE(has(list, " patches/notes.txt\n")) << list;
    size_t index_line = list.find("# vandrel-index: ");
    if (index_line != std::string::npos) list.erase(index_line, list.find('\n', index_line) - index_line);
    EXPECT_FALSE(has(list, ".vandrel")) << "only the index line names the folder\n" << list;
    EXPECT_EQ(vtest::read_file(dir + "/objects/readme.txt"), "the operator's own");
    EXPECT_EQ(vtest::read_file(dir + "/patches/notes.txt"), "the operator's own too");
  }
  EXPECT_TRUE(vtest::file_exists(dir + "/.vandrel/objects/" + utest::sha256_hex(program_bytes()) + ".zst"));

  // A file of the operator's in the publisher's folder stops the publish.
  std::string before = vtest::read_file(dir + "/" + list_name);
  tree.put(".vandrel/mine.txt", "mine");
  vtest::RunResult r = publish({dir});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(has(r.err, "refusing '.vandrel/mine.txt': the folder '.vandrel/' holds only")) << r.err;
  EXPECT_EQ(vtest::read_file(dir + "/" + list_name), before);
  EXPECT_EQ(vtest::read_file(dir + "/.vandrel/mine.txt"), "mine");
}

// A server an older publisher wrote: objects/, patches/, the index and
// .vandrel-history at the top. Its files stay, unlisted, for clients of the
// list they came with; its objects are taken over, not made again; a file
// in objects/ its history does not vouch for is the operator's.
TEST(PublishRelease, AnOlderPublishersServerKeepsWorking) {
  utest::server_tree tree;
  const std::string dir = tree.files_dir();
  const std::string hash = utest::sha256_hex(program_bytes());
  tree.put("game_0001", program_bytes());
  ASSERT_EQ(publish({dir}).exit_status, 0);
  // The older layout, as that publisher left it.
  ASSERT_EQ(rename((dir + "/.vandrel/objects").c_str(), (dir + "/objects").c_str()), 0);
  ASSERT_EQ(rename((dir + "/.vandrel/patches").c_str(), (dir + "/patches").c_str()), 0);
  ASSERT_EQ(rename((dir + "/.vandrel/history").c_str(), (dir + "/.vandrel-history").c_str()), 0);
  ASSERT_EQ(rename((dir + "/.vandrel/manifest_macos_executables.idx").c_str(),
                   (dir + "/manifest_macos_executables.idx").c_str()),
            0);
  ASSERT_TRUE(vtest::remove_tree(dir + "/.vandrel"));
  const std::string stranger = "objects/" + std::string(64, 'a') + ".zst";
  tree.put(stranger, "not the publisher's");
  tree.put("notes.idx", "an operator's index of something else");

  tree.put("game_0002", program_bytes() + "v2");
  vtest::RunResult r = publish({dir});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::string list = listed(tree);
  EXPECT_TRUE(has(list, " " + stranger + "\n")) << list;
  EXPECT_TRUE(has(list, " notes.idx\n")) << list;
  for (const std::string& old : {"objects/" + hash + ".zst", std::string(".vandrel-history"),
                                 std::string("manifest_macos_executables.idx")}) {
    EXPECT_FALSE(has(list, " " + old + "\n")) << old;
    EXPECT_TRUE(vtest::file_exists(dir + "/" + old)) << old;
  }
  struct stat old_object, new_object;
  ASSERT_EQ(stat((dir + "/objects/" + hash + ".zst").c_str(), &old_object), 0);
  ASSERT_EQ(stat((dir + "/.vandrel/objects/" + hash + ".zst").c_str(), &new_object), 0);
  EXPECT_EQ(old_object.st_ino, new_object.st_ino) << "taken over by a link";
  EXPECT_TRUE(has(vtest::read_file(dir + "/.vandrel/history"), hash + " ")) << "history taken over";
  EXPECT_TRUE(has(vtest::read_file(dir + "/.vandrel/manifest_macos_executables.idx"),
                  " .vandrel/patches/" + hash + "-"))
      << "the new image is patched from the version the older publisher recorded";
}

TEST(PublishRelease, SignaturesExpiryAndNamesWhoseBytesChanged) {
  utest::server_tree tree;
  const std::string dir = tree.files_dir(), sig = dir + "/" + list_name + ".sig";
  vtest::TempDir keys;
  ASSERT_EQ(publish({"--generate-key", keys.file("k")}).exit_status, 0);
  tree.put("game_0001", program_bytes());

  // A list that expires before it reaches anyone is refused; dates are
  // printed as ISO 8601 beside the number.
  vtest::RunResult r = publish({"--sign", keys.file("k.key"), "--expires", "0", dir});
  EXPECT_EQ(r.exit_status, 64);
  EXPECT_TRUE(has(r.err, "--expires needs a number of days (1 to 36500)")) << r.err;
  r = publish({"--sign", keys.file("k.key"), "--expires", "1", dir});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Z) in '" + sig + "'")) << r.out;
  EXPECT_TRUE(vtest::file_exists(sig));

  // An unsigned publish takes the stale signature away and says so.
  r = publish({dir});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_FALSE(vtest::file_exists(sig));
  EXPECT_TRUE(has(r.out, "Removed '" + sig + "', the signature of an earlier list")) << r.out;

  // A name that gets other bytes: a warning with the fix; with --strict an
  // error, and the list stays as it was.
  tree.put("game_0001", program_bytes() + "rebuilt");
  std::string before = vtest::read_file(dir + "/" + list_name);
  r = publish({"--strict", dir});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(has(r.err, "error: 'game_0001' has other bytes than in the list this one replaces")) << r.err;
  EXPECT_TRUE(has(r.err, "give a new image a new name, else purge this name from every cache")) << r.err;
  EXPECT_EQ(vtest::read_file(dir + "/" + list_name), before);
  r = publish({dir});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(has(r.err, "warning: 'game_0001' has other bytes")) << r.err;
  r = publish({dir});
  EXPECT_FALSE(has(r.err, "other bytes")) << "the same bytes again: " << r.err;
}

// What a web server running as another user could not read is said, and
// --strict refuses it: a listed file and its folder, a directory above DIR,
// a umask that keeps others from reading what the publish writes. The
// machine's own user nobody agrees before the fix and after it.
TEST(PublishRelease, WhatAnotherUserCannotReadIsSaid) {
  utest::server_tree tree;
  const std::string dir = tree.files_dir();
  tree.put("game_0001", program_bytes());
  ASSERT_TRUE(vtest::write_file(dir + "/data/pack", "pack", 0600));
  ASSERT_EQ(chmod((dir + "/data").c_str(), 0700), 0);
  auto nobody_reads = [&](const std::string& path) {
    return vtest::run_program({"runuser", "-u", "nobody", "--", "cat", path}).exit_status == 0;
  };
  ASSERT_TRUE(nobody_reads(dir + "/game_0001"));
  EXPECT_FALSE(nobody_reads(dir + "/data/pack"));
  vtest::RunResult r = publish({"--strict", dir});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(has(r.err, "error: 'data/pack' cannot be read by other users (mode 0600), nor 1 more files and "
                         "folders below '" + dir + "': a web server that runs as a user other than their owner and "
                         "not of their group (Debian's nginx runs as www-data) answers 403 Forbidden for them; let "
                         "others read them (chmod -R o+rX '" + dir + "')"))
      << r.err;
  EXPECT_FALSE(vtest::file_exists(dir + "/" + list_name));

  ASSERT_EQ(vtest::run_program({"chmod", "-R", "o+rX", dir}).exit_status, 0);
  EXPECT_TRUE(nobody_reads(dir + "/data/pack"));
  r = publish({"--strict", dir});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_FALSE(has(r.err, "cannot be")) << r.err;

  ASSERT_EQ(chmod(tree.root().c_str(), 0700), 0);
  EXPECT_FALSE(nobody_reads(dir + "/game_0001"));
  r = publish({dir});
  EXPECT_TRUE(has(r.err, "warning: '" + tree.root() + "' cannot be entered by other users (mode 0700): a web "
                         "server"))
      << r.err;
  ASSERT_EQ(chmod(tree.root().c_str(), 0755), 0);

  r = vtest::run_program({"sh", "-c", "umask 077; exec \"$0\" \"$@\"", utest::program_path("vandrel-publish"), dir});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "warning: this publish runs under umask 0077, so others cannot read the list, index, "
                         "objects and patches it writes"))
      << r.err;
  EXPECT_FALSE(nobody_reads(dir + "/" + list_name)) << "the list was written under that umask";
}

// Which image launchers boot (the highest name; without "beta"), and a
// warning where it would not start or names would sort wrongly.
TEST(PublishRelease, TellsWhichImagePlayersBoot) {
  struct release {
    const char* label;
    std::vector<std::pair<std::string, std::string>> files;
    std::string boot;     // the summary's line
    std::string warning;  // "" when none
  } releases[] = {
      {"a library sorts above the game",
       {{"game_0001", program_bytes()}, {"lib/libzstd.so.1", library_bytes()}},
       "Launchers boot 'lib/libzstd.so.1'",
       "launchers will boot 'lib/libzstd.so.1', which does not look like a program (an ELF "
       "shared library: no program interpreter)"},
      {"numbers of different widths",
       {{"game_9", program_bytes()}, {"game_10", program_bytes() + "10"}},
       "Launchers boot 'game_9'",
       "'game_9' and 'game_10' carry numbers of different widths"},
      {"no version in the name", {{"game", program_bytes()}}, "Launchers boot 'game'",
       "the boot image 'game' carries no version number"},
      {"a text as beta image",
       {{"game_0002", program_bytes()}, {"game_beta_0003", "not a program"}},
       "Beta testers boot 'game_beta_0003'",
       "beta testers' launchers will boot 'game_beta_0003', which does not look like a program "
       "(no ELF, Mach-O or \"#!\" header)"},
      {"a script and a program", {{"game_0002.sh", "#!/bin/sh\n"}, {"game_0001.sh", program_bytes()}},
       "Launchers boot 'game_0002.sh'", ""},
  };
  for (const release& c : releases) {
    SCOPED_TRACE(c.label);
    utest::server_tree tree;
    for (const auto& f : c.files) tree.put(f.first, f.second);
    vtest::RunResult r = publish({"--no-objects", tree.files_dir()});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(has(r.out, c.boot)) << r.out;
    if (c.warning.empty())
      EXPECT_FALSE(has(r.err, "warning")) << r.err;
    else
      EXPECT_TRUE(has(r.err, "vandrel-publish: warning: " + c.warning)) << r.err;
  }
}

// What players move, as text and as JSON for a CI job.
TEST(PublishRelease, SummaryAndJsonGiveWhatPlayersMove) {
  utest::server_tree tree;
  const std::string dir = tree.files_dir();
  std::string v1 = program_bytes(), v2 = program_bytes();
  v2.replace(v2.size() / 2, 7, "rebuilt");
  tree.put("game_0001", v1);
  tree.put("game_beta_0001", v1 + "beta");
  ASSERT_EQ(publish({"--level", "3", dir}).exit_status, 0);
  tree.put("game_0002", v2);
  vtest::RunResult r = publish({"--level", "3", "--json", dir});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "Launchers boot 'game_0002'")) << r.err;
  EXPECT_TRUE(has(r.err, "A player on 'game_0001' (" + utest::sha256_hex(v1).substr(0, 12) + ") moves "))
      << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one object, one line:\n" << r.out;
  EXPECT_EQ(json_field(r.out, "list(d.keys())"),
            "[\"list\", \"files\", \"bytes\", \"signed\", \"serial\", \"expires\", \"expires_utc\", "
            "\"signature\", \"signature_removed\", \"index\", \"objects_made\", \"patches_made\", "
            "\"indexed\", \"executables\", \"boot\", \"beta_boot\", \"warnings\", \"upload_order\"]");
  EXPECT_EQ(json_field(r.out, "d['boot']['name']"), "game_0002");
  EXPECT_EQ(json_field(r.out, "d['boot']['looks_like_program']"), "true");
  EXPECT_EQ(json_field(r.out, "d['boot']['patches'][0]['from_name']"), "game_0001");
  EXPECT_EQ(json_field(r.out, "d['boot']['patches'][0]['bytes'] * 10 < d['boot']['size']"), "true");
  EXPECT_EQ(json_field(r.out, "d['beta_boot']['name']"), "game_beta_0001");
  EXPECT_EQ(json_field(r.out, "d['upload_order'][-1]"), list_name);
  EXPECT_EQ(json_field(r.out, "d['signed']"), "false");
  EXPECT_EQ(json_field(r.out, "d['serial']"), "null");
  r = publish({"--json", "--upload-order", dir});
  EXPECT_EQ(r.exit_status, 64);
}

// The list marks the files that have an execute bit; vandrel-update gives
// them execute permission at every setting, and again on a later run when
// a cut left a file without it.
TEST(UpdateTool, PlacesExecutableFilesWithTheirMode) {
  const std::string address = "127.0.2.28";
  utest::server_tree tree;
  vtest::TempDir home;
  tree.put("game_0001", program_bytes());
  tree.put("bin/run 1.sh", "#!/bin/sh\nexit 0\n");
  tree.put("data.txt", "data");
  ASSERT_EQ(chmod((tree.files_dir() + "/game_0001").c_str(), 0755), 0);
  ASSERT_EQ(chmod((tree.files_dir() + "/bin/run 1.sh").c_str(), 0750), 0);
  ASSERT_EQ(chmod((tree.files_dir() + "/data.txt").c_str(), 0644), 0);
  ASSERT_EQ(publish({"--generate-key", home.file("k")}).exit_status, 0);
  vtest::NginxServer nginx(address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  struct setting {
    const char* connections;
    bool sign;
  } settings[] = {{"0", false}, {"4", false}, {"0", true}, {"2", true}};
  for (const setting& s : settings) {
    SCOPED_TRACE(std::string(s.connections) + (s.sign ? " signed" : ""));
    ASSERT_EQ(publish(s.sign ? std::vector<std::string>{"--sign", home.file("k.key"), tree.files_dir()}
                             : std::vector<std::string>{tree.files_dir()})
                  .exit_status,
              0);
    std::string list = listed(tree);
    EXPECT_TRUE(has(list, "# vandrel-executable: game_0001\n# vandrel-executable: bin/run 1.sh\n"))
        << list;
    const std::string dest = home.file(std::string("game") + s.connections + (s.sign ? "s" : ""));
    std::map<std::string, std::string> env = {{"VANDREL_UPDATE_CONNECTIONS", s.connections}};
    if (s.sign) env["VANDREL_UPDATE_PUBKEY"] = vtest::read_file(home.file("k.pub"));
    auto update = [&] {
      vtest::RunResult r = vtest::run_program(
          {utest::program_path("vandrel-update"), "--host", address, "--dest", dest}, env);
      EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
      return r.out;
    };
    EXPECT_TRUE(has(update(), "2 files made executable, as the list marks them.\n"));
    EXPECT_NE(mode_of(dest + "/game_0001") & 0100, 0u);
    EXPECT_NE(mode_of(dest + "/bin/run 1.sh") & 0100, 0u);
    EXPECT_EQ(mode_of(dest + "/data.txt") & 0111, 0u);
    EXPECT_EQ(vtest::run_program({dest + "/game_0001"}).exit_status, 0) << "the program runs";
    // A cut between the placement and the mode: the next run completes it.
    ASSERT_EQ(chmod((dest + "/game_0001").c_str(), 0644), 0);
    std::string out = update();
    EXPECT_TRUE(has(out, "1 files made executable")) << out;
    EXPECT_TRUE(has(out, "Everything appears to be up to date already.")) << out;
    EXPECT_EQ(mode_of(dest + "/game_0001"), 0755u);
  }
}

}  // namespace
