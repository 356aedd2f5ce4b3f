// vandrel-update against real faults on 127.0.0.36-38 and a held lock: a server that
// trickles (nginx with a rate limit) is cut by the low-speed limit at every
// connections setting and the file fails with the reason in the log, in
// bounded time; a closed port, nginx's 404, a host with a port, a
// read-only destination and another user's each give the usual report line
// and after it what failed, whose fault it is and what to do.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/small_tmpfs.h"
#include "tests/common/test_servers.h"
#include "os/file_ops.h"
#include "tests/update/update_test_util.h"

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

using utest::run_update;

// nginx sends about 300 bytes a second (1 KiB every 3.4 s); with a 2 s
// window the low-speed limit (1024 bytes per second) cuts the transfer. At
// setting 0 the file fails at once; with persistent connections the pool
// asks once more for the rest (a Range request), which trickles too.
TEST(FailureMessages, ATricklingServerIsCutByTheLowSpeedLimit) {
  const std::string address = "127.0.0.36";
  utest::server_tree tree;
  tree.put("client_105", vtest::pattern(64 * 1024, 36));
  tree.publish({"--no-objects"});
  vtest::NginxServer nginx(address, 80, tree.root(), "location /downloads/ferrow_v3/client_105 { limit_rate 300; }");
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  for (const char* connections : {"0", "4"}) {
    SCOPED_TRACE(std::string("--connections ") + connections);
    vtest::TempDir home;
    auto start = std::chrono::steady_clock::now();
    vtest::RunResult r = run_update({"--host", address, "--dest", home.file("game"), "--connections", connections},
                                    {{"VANDREL_LOW_SPEED_TIME", "2"}});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exit_status, 6) << r.out;
    EXPECT_TRUE(has(r.out, "fewer than 2048 bytes received in 2 seconds, below 1024 bytes per second")) << r.out;
    EXPECT_TRUE(has(r.out, "Unable to update file 'client_105'")) << r.out;
    EXPECT_LT(seconds, 20) << r.out;
    EXPECT_FALSE(vtest::file_exists(home.file("game/client_105")));
  }
  // The setting-4 run asked for the rest once.
  EXPECT_TRUE(has(nginx.access_log(), "\" 206 ")) << nginx.access_log();
}

// Nothing listens on the port: the connect fails at once, and the line
// after the report names the host, the address and port and the system's
// error; nginx's 404 names the path, the status and its reason, and its
// 403 the likely cause. At both kinds of connection.
TEST(FailureMessages, AClosedPortAndA404SayWhatFailedAndWhatToDo) {
  const std::string closed = "127.0.0.37", serving = "127.0.0.38";
  utest::server_tree tree;
  tree.put("client_105", "five");
  tree.publish({"--no-objects"});
  ASSERT_TRUE(vtest::remove_tree(tree.files_dir() + "/client_105"));  // listed, not served
  vtest::NginxServer nginx(serving, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  for (const char* connections : {"0", "4"}) {
    SCOPED_TRACE(std::string("--connections ") + connections);
    vtest::TempDir home;
    vtest::RunResult r = run_update({"--host", closed, "--dest", home.file("game"), "--connections", connections});
    EXPECT_EQ(r.exit_status, 4) << r.out;
    EXPECT_TRUE(has(r.out, "connect failed")) << r.out;
    EXPECT_TRUE(has(r.out, "connect failed") &&
                has(r.out.substr(r.out.find("connect failed")),
                    "Cannot connect to '127.0.0.37' (127.0.0.37 port 80): connection refused. The server's fault "
                    "or a wrong host: nothing accepts connections there; check the update host setting, or try "
                    "again when the server is back.\n"))
        << r.out;

    r = run_update({"--host", serving, "--dest", home.file("game"), "--connections", connections});
    EXPECT_EQ(r.exit_status, 6) << r.out;
    EXPECT_TRUE(has(r.out, "The server answered 404 Not Found for '/downloads/ferrow_v3/client_105'. The "
                           "server's fault: it has no file at that path"))
        << r.out;
    // The summary says whose fault it was.
    EXPECT_TRUE(has(r.out, "File 'client_105' failed at the server or on the network, not on this machine: try "
                           "again later; if it goes on, tell the server's operator what the lines above say.\n"))
        << r.out;
  }
  // A file its web server may not read: nginx's 403.
  vtest::NginxServer denying(closed, 80, tree.root(), "location /downloads/ferrow_v3/client_104 { deny all; }");
  ASSERT_TRUE(denying.running()) << denying.error_log();
  tree.put("client_104", "four");
  tree.publish({"--no-objects"});
  vtest::TempDir home;
  vtest::RunResult r = run_update({"--host", closed, "--dest", home.file("game")});
  EXPECT_EQ(r.exit_status, 6) << r.out;
  EXPECT_TRUE(has(r.out, "The server answered 403 Forbidden for '/downloads/ferrow_v3/client_104'. The server's "
                         "fault: it refuses the file (its web server may not be allowed to read it, or it asks for "
                         "a login); tell the server's operator (vandrel-publish warns of files its web server could "
                         "not read).\n"))
      << r.out;
}

// A release that makes a folder of a name an earlier release gave a file
// ('data' -> 'data/pack'), and a file of a folder's name ('maps/m1' ->
// 'maps'): the publisher warns of both (refuses with --strict); the player's
// updater keeps what the earlier release left, says it is the server's
// fault (the manifest records what stands in the way) and what to do
// meanwhile, and fetches nothing for the file it cannot place. Where the
// player's own file stands in the way, it is this machine's; once it is
// moved away, the update goes through.
TEST(FailureMessages, ANameThatTurnsFromAFileIntoAFolderOrBackSaysWhoseFaultItIs) {
  const std::string address = "127.0.0.45";
  utest::server_tree tree;
  tree.put("game_0001", "#!/bin/sh\n");
  tree.put("data", "old data");
  tree.put("maps/m1", "old map");
  tree.publish();
  vtest::NginxServer nginx(address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  std::vector<vtest::TempDir> homes(2);
  const char* const settings[] = {"0", "4"};
  for (int i = 0; i < 2; i++) {
    vtest::RunResult r = run_update({"--host", address, "--dest", homes[i].file("game"), "--connections", settings[i]});
    ASSERT_EQ(r.exit_status, 0) << r.out;
  }

  ASSERT_TRUE(vtest::remove_tree(tree.files_dir() + "/data"));
  ASSERT_TRUE(vtest::remove_tree(tree.files_dir() + "/maps"));
  tree.put("data/pack", "new pack");
  tree.put("maps", "new maps");
  const std::string list = tree.files_dir() + "/manifest_macos_executables.txt.gz";
  const std::string first_list = vtest::read_file(list);
  vtest::RunResult strict = tree.publish_run({"--strict"});
  EXPECT_EQ(strict.exit_status, 1) << strict.out << strict.err;
  EXPECT_TRUE(has(strict.err, "error: 'data' is a directory now (it holds 'data/pack') and a file in the list this "
                              "one replaces: a player's updater cannot make the directory where the earlier "
                              "release's file stands"))
      << strict.err;
  EXPECT_TRUE(has(strict.err, "error: 'maps' is a file now and a directory in the list this one replaces (it held "
                              "'maps/m1'): a player's updater cannot put the file where the earlier release's "
                              "directory stands"))
      << strict.err;
  EXPECT_EQ(vtest::read_file(list), first_list);
  vtest::RunResult published = tree.publish_run();
  ASSERT_EQ(published.exit_status, 0) << published.err;
  EXPECT_TRUE(has(published.err, "warning: 'data' is a directory now")) << published.err;

  const size_t served_before = nginx.access_log().size();
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(std::string("--connections ") + settings[i]);
    const std::string dest = homes[i].file("game");
    vtest::RunResult r = run_update({"--host", address, "--dest", dest, "--connections", settings[i]});
    EXPECT_EQ(r.exit_status, 6) << r.out;
    EXPECT_TRUE(has(r.out, "Unable to update file 'data/pack' - cannot create directory.\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Unable to update file 'maps' - a directory is in the way.\n")) << r.out;
    EXPECT_TRUE(has(r.out, "File 'data/pack' failed at the server or on the network, not on this machine: the list "
                           "now needs a directory at 'data', where the file of an earlier release stands: tell the "
                           "server's operator (a new release turned a file into a directory); until then, move the "
                           "file 'data' out of the destination, then update again.\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "File 'maps' failed at the server or on the network, not on this machine: the list now "
                           "needs a file at 'maps', where the directory of an earlier release stands: tell the "
                           "server's operator (a new release turned a directory into a file); until then, move the "
                           "directory 'maps' out of the destination, then update again.\n"))
        << r.out;
    EXPECT_EQ(vtest::read_file(dest + "/data"), "old data");
    EXPECT_EQ(vtest::read_file(dest + "/maps/m1"), "old map");
  }
  // Neither file was fetched, as itself or as its object: only the list
  // (and the index) went.
  const std::string served = nginx.access_log().substr(served_before);
  for (const char* path : {"/maps", "/data/pack", "/.vandrel/objects/", "/.vandrel/patches/"})
    EXPECT_FALSE(has(served, path)) << path << "\n" << served;

  // The player's own file in the way; moved away, the update goes through.
  vtest::TempDir home;
  const std::string dest = home.file("game");
  ASSERT_TRUE(vtest::write_file(dest + "/data", "mine"));
  vtest::RunResult r = run_update({"--host", address, "--dest", dest});
  EXPECT_EQ(r.exit_status, 6) << r.out;
  EXPECT_TRUE(has(r.out, "File 'data/pack' failed on this machine (its disk, files or permissions), not at the "
                         "server: the file 'data', which no update placed, stands where the list needs a "
                         "directory: move it out of the destination, then update again.\n"))
      << r.out;
  EXPECT_EQ(vtest::read_file(dest + "/data"), "mine");
  ASSERT_EQ(rename((dest + "/data").c_str(), home.file("data.mine").c_str()), 0);
  r = run_update({"--host", address, "--dest", dest});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(vtest::read_file(dest + "/data/pack"), "new pack");
  EXPECT_EQ(vtest::read_file(dest + "/maps"), "new maps");
}

// What nginx serves at the list's path is no list vandrel-publish wrote: a
// page in its place, a gzip stream of other text (with a terminal's escape
// sequence, which is shown, not sent), a list cut short. Each is the
// server's fault (or the network's, for the cut), said after the usual
// report line, with what to do; nothing is written.
TEST(FailureMessages, ABodyThatIsNoListSaysWhatItIsAndWhoseFaultItIs) {
  const std::string address = "127.0.0.46";
  utest::server_tree tree;
  tree.put("client_105", "five");
  tree.publish({"--no-objects"});
  const std::string list = tree.files_dir() + "/manifest_macos_executables.txt.gz";
  const std::string whole = vtest::read_file(list);
  vtest::NginxServer nginx(address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  const std::string at = "The server's fault: what it sent for '/downloads/ferrow_v3/manifest_macos_executables.txt.gz' ";
  const std::string cure = "; tell the server's operator to publish with vandrel-publish and serve its list as it was "
                           "written.\n";
  const struct {
    const char* name;
    std::string body;
    std::vector<std::string> said;
  } cases[] = {
      {"a page", "<html><body>Welcome to nginx!</body></html>\n",
       {at + "is not gzip-compressed (it begins \"<html><body>Welcome to n\": a page or another file served in its "
             "place?)" + cure}},
      {"other text", utest::gzip("\x1b[2J not a list\n"),
       {"bad or missing hash field for line:\n\\x1b[2J not a list\n",
        at + "holds a line that is no list line (above)" + cure}},
      {"cut short", whole.substr(0, whole.size() / 2),
       {"The server's or the network's fault: what it sent for '/downloads/ferrow_v3/manifest_macos_executables.txt.gz' "
        "ends before its compressed stream does"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(vtest::write_file(list, c.body));
    for (const char* connections : {"0", "4"}) {
      SCOPED_TRACE(std::string(c.name) + ", --connections " + connections);
      vtest::TempDir home;
      vtest::RunResult r = run_update({"--host", address, "--dest", home.file("game"), "--connections", connections});
      EXPECT_EQ(r.exit_status, 4) << r.out;
      EXPECT_TRUE(has(r.out, "Error fetching update file 'manifest_macos_executables.txt.gz' from remote server, "
                             "aborting update.\n"))
          << r.out;
      for (const std::string& said : c.said) EXPECT_TRUE(has(r.out, said)) << r.out;
      EXPECT_FALSE(has(r.out, "\x1b")) << r.out;
      EXPECT_FALSE(vtest::file_exists(home.file("game/client_105")));
    }
  }
}

// https:// against nginx on port 443: a certificate from an authority this
// machine does not trust, one that does not name the host asked for, and a
// server without TLS on that port. Each is the server's (or the setting's),
// said with what to do, never as a network fault, at both settings.
TEST(FailureMessages, ATlsServerThatCannotBeTrustedSaysWhy) {
  const std::string named = "127.0.0.48", unnamed = "127.0.0.49", plain = "127.0.0.50";
  vtest::TestCa certs(named, "vandrel-failures.test");
  ASSERT_TRUE(certs.ok());
  utest::server_tree tree;
  tree.put("client_105", "five");
  tree.publish({"--no-objects"});
  vtest::NginxServer tls(named, 443, tree.root(),
                         "    listen " + unnamed + ":443 ssl;\n    ssl_certificate " + certs.file("server.pem") +
                             ";\n    ssl_certificate_key " + certs.file("server.key") + ";\n",
                         true);
  ASSERT_TRUE(tls.running()) << tls.error_log();
  vtest::NginxServer http(plain, 443, tree.root());
  ASSERT_TRUE(http.running()) << http.error_log();
  const std::string certificate =
      "The server's fault: its certificate must come from an authority this machine trusts and name the host; "
      "tell the server's operator (a test server's own authority goes into this machine's trusted "
      "certificates).\n";
  const struct {
    std::string host, trusted, said;
  } cases[] = {
      {named, "/dev/null", "Cannot connect to '" + named + "' (" + named + " port 443): the server's certificate "
                           "was not accepted (unable to get local issuer certificate). " + certificate},
      {unnamed, certs.file("ca.pem"), "Cannot connect to '" + unnamed + "' (" + unnamed + " port 443): the "
                                      "server's certificate was not accepted (IP address mismatch). " + certificate},
      {plain, certs.file("ca.pem"), "Cannot connect to '" + plain + "' (" + plain + " port 443): the TLS handshake "
                                    "failed. The server's fault or a wrong host: it does not speak TLS there; check "
                                    "the update host setting (http://HOST for a server without TLS), or tell the "
                                    "server's operator.\n"},
  };
  for (const auto& c : cases) {
    for (const char* connections : {"0", "4"}) {
      SCOPED_TRACE(c.host + ", --connections " + connections);
      vtest::TempDir home;
      vtest::RunResult r = run_update({"--host", "https://" + c.host, "--dest", home.file("game"), "--connections",
                                       connections},
                                      {{"SSL_CERT_FILE", c.trusted}, {"SSL_CERT_DIR", "/nonexistent"}});
      EXPECT_EQ(r.exit_status, 4) << r.out;
      EXPECT_TRUE(has(r.out, c.said)) << r.out;
      EXPECT_FALSE(has(r.out, "A network fault")) << r.out;
    }
  }
  // Trusted and named: the file arrives.
  vtest::TempDir home;
  vtest::RunResult r = run_update({"--host", "https://" + named, "--dest", home.file("game")},
                                  {{"SSL_CERT_FILE", certs.file("ca.pem")}, {"SSL_CERT_DIR", "/nonexistent"}});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(vtest::read_file(home.file("game/client_105")), "five");
}

// Ports are not supported: the setting is refused before anything is
// fetched, with what to write instead.
TEST(FailureMessages, AHostWithAPortSaysWhatToWriteInstead) {
  vtest::TempDir home;
  vtest::RunResult r = run_update({"--host", "127.0.0.201:8080", "--dest", home.file("game")});
  EXPECT_EQ(r.exit_status, 64) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Error in zarn_update_server_parse(), update host setting '127.0.0.201:8080' names a "
                         "port, and ports are not supported.\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "write '127.0.0.201' and serve the updates on that port.")) << r.out;
  r = run_update({"--host", "https://updates.example:8443/", "--dest", home.file("game")});
  EXPECT_TRUE(has(r.out, "write 'https://updates.example' and serve")) << r.out;
  EXPECT_FALSE(vtest::file_exists(home.file("game")));
}

// A destination on a read-only file system and one of another user, the
// temporary file on that file system or a directory at its name, and a
// directory at the lock file's name: the usual report line (where there is
// one), then the system's error and what to do; nothing is fetched (no
// server runs at the host).
TEST(FailureMessages, AnUnusableDestinationNamesTheSystemErrorAndTheCure) {
  vtest::SmallTmpfs disk(64);
  if (!disk.mounted()) GTEST_SKIP() << "needs the right to mount a tmpfs";
  ASSERT_EQ(mount(nullptr, disk.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  vtest::TempDir home;
  ASSERT_TRUE(vtest::write_file(home.file("game/download.tmp/kept"), "x"));
  ASSERT_TRUE(vtest::write_file(home.file("other/lock.tmp/kept"), "x"));
  ASSERT_EQ(mkdir(home.file("theirs").c_str(), 0755), 0);
  ASSERT_EQ(chown(home.file("theirs").c_str(), 65534, 65534), 0);
  const std::string read_only = "This machine's fault, not the server's: '" + disk.path() +
                                "': Read-only file system; update into a directory on a writable disk, or "
                                "mount that one read-write.\n";
  const std::string tmp = home.file("game/download.tmp");
  const struct {
    std::vector<std::string> options;
    std::string said;
  } cases[] = {
      {{"--dest", disk.path() + "/game"},
       "Unable to set download target directory, to '" + disk.path() + "/game', aborting update.\n" + read_only},
      {{"--dest", home.file("fresh"), "--tmp", disk.path() + "/download.tmp"},
       "Unable to access temporary download file '" + disk.path() + "/download.tmp', aborting update.\n" +
           read_only},
      {{"--dest", home.file("game")},
       "Unable to access temporary download file '" + tmp + "', aborting update.\nThis machine's fault, not the "
           "server's: '" + tmp + "' is a directory, where the temporary download file goes; move it out of the "
           "way, then update again.\n"},
      {{"--dest", home.file("other")},
       "This machine's fault, not another updater's: the lock file '" + home.file("other") + "/lock.tmp' cannot "
           "be opened: Is a directory; move the directory of that name out of the way, then try again.\n"},
      {{"--dest", home.file("theirs")},
       "Unable to set download target directory, to '" + home.file("theirs") + "', aborting update.\nThis "
           "machine's fault, not the server's: '" + home.file("theirs") + "': it belongs to another user (uid "
           "65534): Operation not permitted; update into a directory of your own, or have its owner hand it to "
           "you (chown).\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[1]);
    std::vector<std::string> options = {"--host", "127.0.0.37"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    vtest::RunResult r = run_update(options);
    EXPECT_EQ(r.exit_status, 5) << r.out;
    EXPECT_TRUE(has(r.out, c.said)) << r.out;
  }
  EXPECT_EQ(vtest::read_file(tmp + "/kept"), "x");
  EXPECT_EQ(vtest::read_file(home.file("other/lock.tmp/kept")), "x");
}

// One updater per destination: while another process holds DIR/lock.tmp
// (here this test, as a launcher would hold it) vandrel-update stops with
// status 7 and names the holder, or waits with --wait and goes on once the
// lock is free.
TEST(FailureMessages, ASecondUpdaterOfADestinationStopsOrWaits) {
  vtest::TempDir home;
  const std::string dest = home.file("game");
  ASSERT_EQ(mkdir(dest.c_str(), 0700), 0);
  int held = zarn_try_get_file_lock((dest + "/lock.tmp").c_str());
  ASSERT_GE(held, 0);
  const std::string holder = "process " + std::to_string(getpid()) + " holds its lock '" + dest + "/lock.tmp'";
  vtest::RunResult r = run_update({"--host", "127.0.0.37", "--dest", dest});
  EXPECT_EQ(r.exit_status, 7) << r.out;
  EXPECT_TRUE(has(r.out, "Another updater is working on '" + dest + "': " + holder)) << r.out;
  EXPECT_TRUE(has(r.out, "give --wait SECONDS to wait for it.")) << r.out;
  EXPECT_FALSE(vtest::file_exists(dest + "/update_manifest.lst"));

  auto start = std::chrono::steady_clock::now();
  r = run_update({"--host", "127.0.0.37", "--dest", dest, "--wait", "1"});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.exit_status, 7) << r.out;
  EXPECT_TRUE(has(r.out, "Waiting up to 1 s for process " + std::to_string(getpid()))) << r.out;
  EXPECT_GE(seconds, 1.0);

  // Freed while the second run waits: it goes on (and fails at the closed
  // port, status 4).
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    zarn_release_file_lock(held);
  });
  r = run_update({"--host", "127.0.0.37", "--dest", dest, "--wait", "20"});
  release.join();
  EXPECT_EQ(r.exit_status, 4) << r.out;
  EXPECT_TRUE(has(r.out, "Waiting up to 20 s for process")) << r.out;
}

}  // namespace

// A release the destination's file system cannot hold stops the run before
// any file is fetched, with the bytes needed and free in both units, whose
// fault it is and what to free where; what is on disk stays. One that fits
// the same small file system goes through.
TEST(FailureMessages, TooLittleFreeSpaceStopsTheRunBeforeAnyFile) {
  vtest::SmallTmpfs disk(256);
  if (!disk.mounted()) GTEST_SKIP() << "needs the right to mount a tmpfs";
  const std::string address = "127.0.0.216", dest = disk.path() + "/game";
  utest::server_tree tree;
  const std::string first = vtest::pattern(100 * 1024, 1), second = vtest::pattern(200 * 1024, 2);
  tree.put("client_a", first);
  tree.publish({"--no-objects"});
  vtest::NginxServer nginx(address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  vtest::RunResult r = run_update({"--host", address, "--dest", dest});
  ASSERT_EQ(r.exit_status, 0) << r.out;
  const std::string manifest = vtest::read_file(dest + "/update_manifest.lst");

  tree.put("client_b", second);
  tree.publish({"--no-objects"});
  size_t mark = nginx.access_log().size();
  r = run_update({"--host", address, "--dest", dest});
  EXPECT_EQ(r.exit_status, 8) << r.out;
  struct statvfs fs;
  ASSERT_EQ(statvfs(disk.path().c_str(), &fs), 0);
  const long long free_bytes = static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize);
  const size_t at = r.out.find("Not enough free space for the update of '" + dest + "': it needs up to ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const size_t open = r.out.find(" (", at), needed_at = open + 2;
  const long long needed = atoll(r.out.c_str() + needed_at);
  EXPECT_GT(needed, static_cast<long long>(second.size())) << r.out;
  EXPECT_TRUE(has(r.out.substr(at), " KiB (" + std::to_string(needed) + " bytes) on the file system mounted at '" +
                                        disk.path() + "', which has ")) << r.out;
  EXPECT_TRUE(has(r.out.substr(at), "KiB (" + std::to_string(free_bytes) + " bytes) free. Nothing was fetched.\n"
                                    "This machine's fault, not the server's: free " +
                                    std::to_string(needed - free_bytes) + " bytes (")) << r.out;
  EXPECT_TRUE(has(r.out, ") on the file system mounted at '" + disk.path() + "', then update again.\n")) << r.out;
  // Only the list was asked for; the first release stands as it was.
  const std::string asked = nginx.access_log().substr(mark);
  EXPECT_FALSE(has(asked, "client_b")) << asked;
  EXPECT_TRUE(vtest::read_file(dest + "/client_a") == first);
  EXPECT_EQ(vtest::read_file(dest + "/update_manifest.lst"), manifest);
  EXPECT_FALSE(vtest::file_exists(dest + "/client_b"));
}

// A replacement that fits is not refused: a 600 KiB file replaced by a
// 300 KiB one on a 1 MiB tmpfs holds at most both at once (900 KiB), though
// the larger version twice (the name's and the slot's) would not fit.
TEST(FailureMessages, AReplacementThatFitsIsNotRefused) {
  vtest::SmallTmpfs disk(1024);
  if (!disk.mounted()) GTEST_SKIP() << "needs the right to mount a tmpfs";
  const std::string address = "127.0.0.245", dest = disk.path() + "/game";
  utest::server_tree tree;
  tree.put("client_a", vtest::pattern(600 * 1024, 1));
  tree.publish({"--no-objects"});
  vtest::NginxServer nginx(address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  vtest::RunResult r = run_update({"--host", address, "--dest", dest});
  ASSERT_EQ(r.exit_status, 0) << r.out;

  const std::string smaller = vtest::pattern(300 * 1024, 2);
  tree.put("client_a", smaller);
  tree.publish({"--no-objects"});
  r = run_update({"--host", address, "--dest", dest});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_FALSE(has(r.out, "Not enough free space")) << r.out;
  EXPECT_TRUE(vtest::read_file(dest + "/client_a") == smaller);
}

namespace {

// Compressible bytes (lines of text), so that the publisher indexes a
// compressed object for the file.
std::string text_content(int seed, size_t size) {
  std::string s;
  for (int line = 0; s.size() < size; line++)
    s += "line " + std::to_string(line) + " of version " + std::to_string(seed) + " of this file\n";
  s.resize(size);
  return s;
}

// The free bytes of the file system that holds path.
long long free_bytes_of(const std::string& path) {
  struct statvfs fs;
  if (statvfs(path.c_str(), &fs) != 0) return -1;
  return static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize);
}

}  // namespace

// The disk fills after the space check, while the run goes on: a test
// holds the run's first request for a file (or, for the object route, for
// the index, just before the rebuilds begin) at a proxy in front of nginx,
// fills the tmpfs but for 64 KiB (too little for a 200 KB file, room for
// the manifest), then lets the request through. Every file then fails on
// this machine: after the usual report line, what failed (the file, its slot,
// the object rebuilt from, the system's error), the bytes it needs and
// those free on the mount point, that it is this machine's fault and what
// to free; the summary says the same per file. The old versions and the
// manifest stay as they were, and once the space is back the next run
// brings everything up to date. A rebuild that has begun has its room
// already (reserved whole at its start): held at its first object or patch
// request instead, the run places both files into the full disk; with no
// byte left for the manifest either, its save fails with the system's
// error and what to do, and the old manifest stays.
TEST(FailureMessages, ADiskThatFillsDuringTheRunSaysWhatToFreeAndKeepsWhatIsOnDisk) {
  const std::string upstream = "127.0.0.39", proxied = "127.0.0.41";
  const size_t size = 200000;
  struct scenario {
    const char* name;
    const char* connections;
    bool objects;                      // published with compressed objects (the rebuild route)
    std::vector<std::string> hold_on;  // the requests the proxy holds
    enum { files_fail, placed, save_fails } outcome;
    off_t left;                        // bytes left free by the fill
  } scenarios[] = {
      {"raw route, connections 0", "0", false, {"/downloads/ferrow_v3/client_"}, scenario::files_fail, 65536},
      {"raw route, connections 4", "4", false, {"/downloads/ferrow_v3/client_"}, scenario::files_fail, 65536},
      {"object route, connections 4, full before the rebuilds", "4", true, {"/.vandrel/"}, scenario::files_fail,
       65536},
      {"object route, connections 4, full once they began", "4", true,
       {"/.vandrel/objects/", "/.vandrel/patches/"}, scenario::placed, 65536},
      {"object route, connections 4, full to the last byte once they began", "4", true,
       {"/.vandrel/objects/", "/.vandrel/patches/"}, scenario::save_fails, 0},
  };
  for (const scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    vtest::SmallTmpfs disk(2048);
    if (!disk.mounted()) GTEST_SKIP() << "needs the right to mount a tmpfs";
    const std::string dest = disk.path() + "/game", manifest_file = dest + "/update_manifest.lst";
    utest::server_tree tree;
    std::vector<std::string> options;
    if (!s.objects) options.push_back("--no-objects");
    tree.put("client_a", text_content(1, size));
    tree.put("client_b", text_content(2, size));
    tree.publish(options);
    vtest::NginxServer nginx(upstream, 80, tree.root());
    ASSERT_TRUE(nginx.running()) << nginx.error_log();
    vtest::RunResult r = run_update({"--host", upstream, "--dest", dest, "--connections", s.connections});
    ASSERT_EQ(r.exit_status, 0) << r.out;
    const std::string manifest = vtest::read_file(manifest_file);

    tree.put("client_a", text_content(3, size));
    tree.put("client_b", text_content(4, size));
    std::string published = tree.publish(options);
    if (s.objects) {
      ASSERT_TRUE(has(published, "object")) << published;
    }
    vtest::HoldingProxy proxy(proxied, 80, upstream, 80, s.hold_on);
    ASSERT_TRUE(proxy.running());
    vtest::TempDir out;
    int pid = vtest::spawn_program({utest::program_path("vandrel-update"), "--host", proxied, "--dest", dest,
                                    "--connections", s.connections},
                                   {}, out.file("out"), out.file("err"));
    ASSERT_GT(pid, 0);
    // The space check has passed once the request comes.
    bool seen = proxy.wait_seen(60000);
    EXPECT_TRUE(seen);
    ASSERT_TRUE(disk.fill());
    const std::string filler = disk.path() + "/filler";
    ASSERT_EQ(truncate(filler.c_str(), static_cast<off_t>(vtest::read_file(filler).size()) - s.left), 0);
    const long long free_after_fill = free_bytes_of(disk.path());
    proxy.release();
    int status = 0;
    ASSERT_TRUE(vtest::wait_program(pid, 120000, &status));
    const std::string text = vtest::read_file(out.file("out"));
    if (s.outcome == scenario::save_fails) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << text;
      EXPECT_TRUE(has(text, "Error - unable to save manifest file.  Bailing out.\nThis machine's fault, not the "
                            "server's: saving '" + manifest_file + "' failed: No space left on device; free space "
                            "on that disk (or update into another directory), then try again.\n"))
          << text;
      EXPECT_EQ(vtest::read_file(manifest_file), manifest);
      continue;
    }
    if (s.outcome == scenario::placed) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << text;
      EXPECT_TRUE(has(text, "2 of 2 files updated, 400000 bytes; 0 download failures, 0 other failures.\n")) << text;
      EXPECT_TRUE(vtest::read_file(dest + "/client_a") == text_content(3, size));
      EXPECT_TRUE(vtest::read_file(dest + "/client_b") == text_content(4, size));
      const std::string saved = vtest::read_file(manifest_file);
      EXPECT_TRUE(has(saved, utest::sha256_hex(text_content(3, size))) &&
                  has(saved, utest::sha256_hex(text_content(4, size))))
          << saved;
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 6) << status << text;

    const long long needed = (size + 4095) / 4096 * 4096;
    for (const std::string name : {"client_a", "client_b"}) {
      SCOPED_TRACE(name);
      // The usual report line, then what failed and the figures.
      const std::string failed = "Unable to update file '" + name + "' - download failed.\n";
      size_t at = text.find(failed);
      ASSERT_NE(at, std::string::npos) << text;
      std::string what = s.objects ? "Unable to rebuild file '" + name + "' from '/downloads/ferrow_v3/.vandrel/"
                                   : "Unable to write file '" + name + "' into '" + dest + "/download.tmp";
      size_t report = text.find(what, at);
      ASSERT_NE(report, std::string::npos) << text;
      EXPECT_EQ(text.find("Unable to update file", at + failed.size()) > report, true) << text;
      const std::string line = text.substr(report, text.find('\n', report) - report);
      if (s.objects) {
        EXPECT_TRUE(has(line, "' in '" + dest + "/download.tmp")) << line;
        // The decoder's own line: its room is reserved as the rebuild begins.
        EXPECT_TRUE(has(text, "Error in zarn_patch_apply::begin(), no room for the rebuilt file: No space left "
                              "on device.\n"))
            << text;
      }
      const std::string figures = "': No space left on device; it needs " + std::to_string(needed / 1024) +
                                  ".0 KiB (" + std::to_string(needed) + " bytes) on the file system mounted at '" +
                                  disk.path() + "', which has ";
      ASSERT_TRUE(has(line, figures)) << line;
      const long long free_said = atoll(line.c_str() + line.find(" (", line.find(figures) + figures.size()) + 2);
      // One file at a time, or none holding room: the figure is exact.
      if (std::string(s.connections) == "0" || s.objects) {
        EXPECT_EQ(free_said, free_after_fill) << line;
      }
      EXPECT_TRUE(has(line, " bytes) free.")) << line;
      char lack_human[32];
      snprintf(lack_human, sizeof lack_human, "%.1f KiB", static_cast<double>(needed - free_said) / 1024);
      const std::string cure = "free " + std::to_string(needed - free_said) + " bytes (" + lack_human +
                               ") on the file system mounted at '" + disk.path() + "', then update again.";
      EXPECT_TRUE(has(text.substr(report), line + "\nThis machine's fault, not the server's: " + cure + "\n"))
          << text;
      // The summary: after the usual report lines, this machine's, and what to do.
      EXPECT_TRUE(has(text, "File '" + name + "' failed on this machine (its disk, files or permissions), not at the "
                            "server: free "))
          << text;
      EXPECT_TRUE(vtest::read_file(dest + "/" + name) == text_content(name == "client_a" ? 1 : 2, size));
    }
    EXPECT_TRUE(has(text, "0 of 2 files updated, 0 bytes; 2 download failures, 0 other failures.\n")) << text;
    EXPECT_FALSE(has(text, "at the server or on the network")) << text;
    EXPECT_FALSE(has(text, "trying the next way")) << text;  // no route failed
    EXPECT_EQ(vtest::read_file(manifest_file), manifest);

    // Space again: the next run brings both files.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    r = run_update({"--host", upstream, "--dest", dest, "--connections", s.connections});
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_TRUE(vtest::read_file(dest + "/client_a") == text_content(3, size));
    EXPECT_TRUE(vtest::read_file(dest + "/client_b") == text_content(4, size));
  }
}

// A rebuild whose room was reserved goes on when the disk fills behind it,
// but the bytes of its patch kept for a later run cannot be written: that
// is said (what, where, the system's error, whose fault), the file is
// placed all the same, and nothing kept is left behind.
TEST(FailureMessages, KeptBytesThatCannotBeWrittenAreSaidAndTheRebuildGoesOn) {
  const std::string upstream = "127.0.0.42", proxied = "127.0.0.43";
  const size_t size = 600000;
  vtest::SmallTmpfs disk(4096);
  if (!disk.mounted()) GTEST_SKIP() << "needs the right to mount a tmpfs";
  const std::string dest = disk.path() + "/game";
  utest::server_tree tree;
  // Random bytes (no object is smaller), of which a new release changes
  // 256 KiB: the patch is about that size.
  std::string old_version = vtest::pattern(size, 7), new_version = old_version;
  const std::string changed = vtest::pattern(256 * 1024, 8);
  new_version.replace(100000, changed.size(), changed);
  tree.put("client_a", old_version);
  tree.publish();
  vtest::NginxServer nginx(upstream, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  vtest::RunResult r = run_update({"--host", upstream, "--dest", dest, "--connections", "4"});
  ASSERT_EQ(r.exit_status, 0) << r.out;

  tree.put("client_a", new_version);
  tree.publish();
  vtest::HoldingProxy proxy(proxied, 80, upstream, 80, {"/.vandrel/patches/"});
  ASSERT_TRUE(proxy.running());
  vtest::TempDir out;
  int pid = vtest::spawn_program({utest::program_path("vandrel-update"), "--host", proxied, "--dest", dest,
                                  "--connections", "4", "--resume-min", "1024"},
                                 {}, out.file("out"), out.file("err"));
  ASSERT_GT(pid, 0);
  // The rebuild has reserved its room once its patch is asked for.
  EXPECT_TRUE(proxy.wait_seen(60000));
  ASSERT_TRUE(disk.fill());
  const std::string filler = disk.path() + "/filler";
  ASSERT_EQ(truncate(filler.c_str(), static_cast<off_t>(vtest::read_file(filler).size()) - 16384), 0);
  proxy.release();
  int status = 0;
  ASSERT_TRUE(vtest::wait_program(pid, 120000, &status));
  const std::string text = vtest::read_file(out.file("out"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << text;
  EXPECT_TRUE(has(text, "Unable to keep the bytes of '.vandrel/patches/")) << text;
  EXPECT_TRUE(has(text, "' for a later run in '" + dest + "/download.tmp.")) << text;
  EXPECT_TRUE(has(text, "': No space left on device; this run goes on, but a run cut from here on asks for it "
                        "from its start.\nThis machine's fault, not the server's: "))
      << text;
  EXPECT_TRUE(vtest::read_file(dest + "/client_a") == new_version);
  EXPECT_FALSE(vtest::file_exists(dest + "/update_manifest.lst.partial"));
}
