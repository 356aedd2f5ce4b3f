// The executable update run against nginx serving a published tree: which
// entries it selects in and out of beta-test mode, the size rule, what it
// logs, and the progress it hands to the launcher window.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/debug_log.h"
#include "tests/common/large_files.h"
#include "tests/common/log_capture.h"
#include "tests/common/test_servers.h"
#include "tests/launcher/launcher_test_util.h"
#include "update/update_run.h"
#include "update/update_server.h"

namespace {

std::vector<double> progress_seen;

int beta_mode = 0;

void record_progress(void*, double percent) { progress_seen.push_back(percent); }
int beta_test(void* context) { return *static_cast<int*>(context); }

class UpdateRun : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = server_root_.path() + "/downloads/ferrow_v3";
    // In list order (descending names): client_beta_106, client_105, client_104.
    ASSERT_TRUE(vtest::write_file(files_ + "/client_105", std::string(3000, '5')));
    ASSERT_TRUE(vtest::write_file(files_ + "/client_beta_106", std::string(2000, '6')));
    ASSERT_TRUE(vtest::write_file(files_ + "/client_104", std::string(1000, '4')));
    ASSERT_EQ("", launcher_test::publish(files_));
    server_ = std::make_unique<launcher_test::UpdateServer>(server_root_.path(), "");
    ASSERT_TRUE(server_->running());
    host_ = server_->host();
  }

  std::string exe() const { return home_.file("executables"); }

  // One run in a child process (the beta-test setting and the run's
  // globals are process-wide); returns what went wrong, or "". check sees
  // the log and the run's result.
  std::string run(int beta, int verbose, const std::string& host,
                  const std::function<std::string(const std::string& log, int result)>& check,
                  int timeout_ms = 60000) {
    vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
      vtest::LogCapture log;
      beta_mode = beta;
      downloader_verbose_level = verbose;
      progress_seen.clear();
      executable_update_hooks hooks = {beta_test, record_progress, &beta_mode};
      int result = run_executable_updater(&hooks, host.c_str(), zarn_update_server_root_path,
                                          zarn_update_server_list_name,
                                          (exe() + "/update_manifest.lst").c_str(), exe().c_str(),
                                          (exe() + "/download.tmp").c_str());
      return check(log.text(), result);
    }, timeout_ms);
    if (!child.finished) return "the run did not finish";
    return child.failure;
  }

  static bool has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
  }

  vtest::TempDir home_{"vandrel-run"};
  vtest::TempDir server_root_{"vandrel-server"};
  std::string files_;
  std::string host_;
  std::unique_ptr<launcher_test::UpdateServer> server_;
};

TEST_F(UpdateRun, TakesTheFirstReleaseAndInBetaModeTheFirstBeta) {
  EXPECT_EQ("", run(0, 0, host_, [&](const std::string& log, int result) -> std::string {
              if (result != 1) return "result " + std::to_string(result);
              if (!has(log, "One file to update.\n")) return "log: " + log;
              if (has(log, "Found first file")) return "per-entry message without -v: " + log;
              if (progress_seen.empty() || progress_seen.back() != 100.0) return "progress did not reach 100";
              return "";
            }));
  EXPECT_TRUE(vtest::file_exists(exe() + "/client_105"));
  EXPECT_FALSE(vtest::file_exists(exe() + "/client_104"));
  EXPECT_FALSE(vtest::file_exists(exe() + "/client_beta_106"));

  // Beta mode on: the first beta entry joins; the release is up to date.
  EXPECT_EQ("", run(1, 1, host_, [&](const std::string& log, int result) -> std::string {
              if (!has(log, "Found first beta file 'client_beta_106'.\n")) return "log: " + log;
              if (!has(log, "File 'client_105' up to date.\n")) return "log: " + log;
              if (!has(log, "No backing file for '" + exe() + "/client_104'.\n")) return "log: " + log;
              if (!has(log, "One file to update.\n")) return "log: " + log;
              return "";
            }));
  EXPECT_EQ(std::string(2000, '6'), vtest::read_file(exe() + "/client_beta_106"));
  EXPECT_FALSE(vtest::file_exists(exe() + "/client_104"));

  // The first release up to date and the second missing: nothing to do.
  EXPECT_EQ("", run(0, 0, host_, [&](const std::string& log, int result) -> std::string {
              if (result != 1) return "result " + std::to_string(result);
              if (!has(log, "Everything appears to be up to date already.\n")) return "log: " + log;
              return progress_seen.empty() ? "" : "progress without a download";
            }));
}

TEST_F(UpdateRun, ALocalCopyOfTheWrongSizeIsFetchedWhateverItsPlace) {
  ASSERT_TRUE(vtest::write_file(exe() + "/client_104", "short"));
  EXPECT_EQ("", run(0, 1, host_, [&](const std::string& log, int result) -> std::string {
              if (!has(log, "File 'client_104' had different expected size, forcing update.\n")) {
                return "log: " + log;
              }
              if (!has(log, "2 files to update.\n")) return "log: " + log;
              // What moved, apart from the files' size: the two bodies.
              if (!has(log, "4000 bytes moved in this run (3.9 KiB, response bodies, headers apart).\n"))
                return "log: " + log;
              return "";
            }));
  EXPECT_EQ(std::string(1000, '4'), vtest::read_file(exe() + "/client_104"));
  EXPECT_EQ(std::string(3000, '5'), vtest::read_file(exe() + "/client_105"));
}

// The debug log ends a run with a failed file with whose fault it was and
// what to do: the server's for a file it does not serve, this machine's for
// a link in the way in the destination; a directory at the temporary
// file's name stops the run, saying so.
TEST_F(UpdateRun, TheLogSaysWhoseFaultAFailedFileWas) {
  ASSERT_TRUE(vtest::remove_tree(files_ + "/client_105"));  // listed, not served
  EXPECT_EQ("", run(0, 0, host_, [&](const std::string& log, int result) -> std::string {
              if (result != 1) return "result " + std::to_string(result);
              if (!has(log, "Unable to update file 'client_105' - download failed.\n")) return "log: " + log;
              if (!has(log, "bytes moved in this run (") ||
                  !has(log.substr(log.find("bytes moved in this run (")),
                       "File 'client_105' failed at the server or on the network, not on this machine: try "
                       "again later; if it goes on, tell the server's operator what the lines above say.\n"))
                return "log: " + log;
              return has(log, "failed on this machine") ? "log: " + log : "";
            }));
  ASSERT_TRUE(vtest::write_file(files_ + "/client_105", std::string(3000, '5')));
  mkdir(exe().c_str(), 0755);  // the first run made it
  ASSERT_EQ(0, symlink((home_.path() + "/elsewhere").c_str(), (exe() + "/client_105").c_str()));
  EXPECT_EQ("", run(0, 0, host_, [&](const std::string& log, int result) -> std::string {
              if (!has(log, "Unable to update file 'client_105' - a link is in the way.\n")) return "log: " + log;
              if (!has(log, "File 'client_105' failed on this machine (its disk, files or permissions), not at the "
                            "server: remove or move away the link at that name in the destination, then update "
                            "again.\n"))
                return "log: " + log;
              return "";
            }));

  // A directory at the temporary file's name: the run stops before any
  // file, saying what is in the way.
  ASSERT_TRUE(vtest::write_file(exe() + "/download.tmp/kept", "x"));
  EXPECT_EQ("", run(0, 0, host_, [&](const std::string& log, int result) -> std::string {
              if (result != 0) return "result " + std::to_string(result);
              if (!has(log, "Unable to access temporary download file '" + exe() +
                                "/download.tmp', aborting update.\nThis machine's fault, not the server's: '" +
                                exe() + "/download.tmp' is a directory, where the temporary download file goes; "
                                "move it out of the way, then update again.\n"))
                return "log: " + log;
              return "";
            }));
}

TEST_F(UpdateRun, GivesUpWhenTheListCannotBeFetched) {
  EXPECT_EQ("", run(0, 0, launcher_test::unreachable_host,
                    [&](const std::string& log, int result) -> std::string {
                      if (result != 0) return "result " + std::to_string(result);
                      if (!has(log, "Error fetching update file 'manifest_macos_executables.txt.gz' "
                                    "from remote server, aborting update.\n")) {
                        return "log: " + log;
                      }
                      return "";
                    }));
  EXPECT_FALSE(vtest::file_exists(exe() + "/client_105"));
}

// A page where the list should be: the log says what came and whose fault
// it is after the usual report line.
TEST_F(UpdateRun, APageInPlaceOfTheListIsSaidToBeTheServers) {
  ASSERT_TRUE(vtest::write_file(files_ + "/manifest_macos_executables.txt.gz", "<!DOCTYPE html><html>\n"));
  EXPECT_EQ("", run(0, 0, host_, [&](const std::string& log, int result) -> std::string {
              if (result != 0) return "result " + std::to_string(result);
              if (!has(log, "Error fetching update file 'manifest_macos_executables.txt.gz' from remote server, "
                            "aborting update.\nThe server's fault: what it sent for "
                            "'/downloads/ferrow_v3/manifest_macos_executables.txt.gz' is not gzip-compressed (it "
                            "begins \"<!DOCTYPE html><html>\\x0a\": a page or another file served in its place?)"))
                return "log: " + log;
              return "";
            }));
  EXPECT_FALSE(vtest::file_exists(exe() + "/client_105"));
}

TEST_F(UpdateRun, EmptyFilesMeasureProgressAgainstOneByte) {
  // Only empty files to fetch: the total is 0 bytes, and the percentage is
  // computed against 1 instead (0 %, never NaN).
  std::string other = server_root_.path() + "/empty/downloads/ferrow_v3";
  ASSERT_TRUE(vtest::write_file(other + "/client_200", ""));
  ASSERT_EQ("", launcher_test::publish(other));
  launcher_test::UpdateServer server(server_root_.path() + "/empty", "");
  ASSERT_TRUE(server.running());
  EXPECT_EQ("", run(0, 0, server.host(), [&](const std::string& log, int result) -> std::string {
              if (!has(log, "One file to update.\n")) return "log: " + log;
              for (double p : progress_seen) {
                if (p != 0.0) return "progress " + std::to_string(p);
              }
              return "";
            }));
  EXPECT_TRUE(vtest::file_exists(exe() + "/client_200"));
}

// A release image just above 2 GiB (sparse on the server): fetched whole,
// each byte at its offset, recorded with its full size, progress rising to
// 100 % without a step outside 0..100, and current on the next run.
TEST_F(UpdateRun, AnImageJustAbove2GiB) {
  const int64_t size = (int64_t{1} << 31) + 4097;
  std::string skip = vtest::large_file_skip_reason(size);
  if (!skip.empty()) GTEST_SKIP() << skip;
  std::string other = server_root_.path() + "/large/downloads/ferrow_v3";
  ASSERT_TRUE(vtest::write_file(other + "/client_299", "older"));
  ASSERT_TRUE(vtest::write_sparse_file(other + "/client_300", size));
  vtest::RunResult published = launcher_test::run_publish({other});
  ASSERT_EQ(published.exit_status, 0) << published.out << published.err;
  launcher_test::UpdateServer server(server_root_.path() + "/large", "");
  ASSERT_TRUE(server.running());
  const int kSlowMs = 600000;
  EXPECT_EQ("", run(0, 0, server.host(), [&](const std::string& log, int result) -> std::string {
              if (result != 1) return "result " + std::to_string(result);
              if (!has(log, "One file to update.\n")) return "log: " + log;
              double last = 0;
              for (double p : progress_seen) {
                if (p < last || p > 100.0) return "progress " + std::to_string(p) + " after " + std::to_string(last);
                last = p;
              }
              return last == 100.0 ? "" : "progress ended at " + std::to_string(last);
            }, kSlowMs));
  EXPECT_EQ(vtest::check_sparse_copy(exe() + "/client_300", size), "");
  EXPECT_FALSE(vtest::file_exists(exe() + "/client_299"));
  EXPECT_TRUE(has(vtest::read_file(exe() + "/update_manifest.lst"), " " + std::to_string(size) + " client_300\n"));
  EXPECT_EQ("", run(0, 0, server.host(), [&](const std::string& log, int result) -> std::string {
              if (result != 1) return "result " + std::to_string(result);
              return has(log, "Everything appears to be up to date already.\n") ? "" : "log: " + log;
            }, kSlowMs));
}

// With VANDREL_UPDATE_CONNECTIONS set the list, like the files, goes over
// the persistent connections, and is kept beside the manifest so that the
// next start asks for it only if it changed.
TEST_F(UpdateRun, OverPersistentConnectionsTheListIsKeptForTheNextStart) {
  setenv("VANDREL_UPDATE_CONNECTIONS", "4", 1);
  std::string failure = run(0, 0, host_, [&](const std::string& log, int result) -> std::string {
    if (result != 1) return "result " + std::to_string(result);
    return has(log, "One file to update.\n") ? "" : "log: " + log;
  });
  EXPECT_EQ("", failure);
  EXPECT_EQ(std::string(3000, '5'), vtest::read_file(exe() + "/client_105"));
  EXPECT_TRUE(vtest::file_exists(exe() + "/update_manifest.lst.last-list"));
  // The next start: the server answers 304 and the kept copy is used (a
  // trace, logged from level 3 on).
  int level = zarn_client_debug_log_level;
  zarn_client_debug_log_level = 3;
  failure = run(0, 0, host_, [&](const std::string& log, int result) -> std::string {
    if (result != 1) return "result " + std::to_string(result);
    if (!has(log, "has not changed; the copy kept in '" + exe() + "/update_manifest.lst.last-list' is used."))
      return "log: " + log;
    return has(log, "Everything appears to be up to date already.\n") ? "" : "log: " + log;
  });
  zarn_client_debug_log_level = level;
  unsetenv("VANDREL_UPDATE_CONNECTIONS");
  EXPECT_EQ("", failure);
}

// The update protocol, byte for byte, when VANDREL_UPDATE_CONNECTIONS is
// not set and when it is 0: the launcher's update run and vandrel-update
// open one connection per request and send exactly its request head (Host,
// "Content-Length: 0", "Accept-Encoding: identity", "Connection: close"),
// for the list and for every file (a name with a space and a subdirectory
// escaped).
TEST(UpdateProtocol, SettingZeroSendsOneRequestHeadPerConnection) {
  const std::string address = "127.0.0.188";
  vtest::TempDir root("vandrel-server");
  const std::string files = root.path() + "/downloads/ferrow_v3";
  ASSERT_TRUE(vtest::write_file(files + "/client_105", std::string(3000, '5')));
  ASSERT_TRUE(vtest::write_file(files + "/sub dir/data 1.bin", std::string(700, 'd')));
  ASSERT_EQ("", launcher_test::publish(files));
  auto request = [&](const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + address +
           "\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n";
  };
  const std::string list = request("/downloads/ferrow_v3/manifest_macos_executables.txt.gz");
  const std::string data = request("/downloads/ferrow_v3/sub%20dir/data%201.bin");
  const std::string client = request("/downloads/ferrow_v3/client_105");
  const std::string update_program = std::string(VANDREL_BINARY_DIR) + "/vandrel-update";

  for (const std::string setting : {"", "0"}) {
    SCOPED_TRACE("VANDREL_UPDATE_CONNECTIONS '" + setting + "'");
    vtest::TempDir home("vandrel-run");
    const std::string exe = home.file("executables");
    {
      // The update run takes the first release entry of the list: the file
      // in the subdirectory.
      vtest::ScriptedServer server(address, 80,
                                   {vtest::ScriptStep::read_request(), vtest::ScriptStep::serve_file(root.path())});
      ASSERT_TRUE(server.running());
      vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
        if (setting.empty())
          unsetenv("VANDREL_UPDATE_CONNECTIONS");
        else
          setenv("VANDREL_UPDATE_CONNECTIONS", setting.c_str(), 1);
        vtest::LogCapture log;
        int result = run_executable_updater(nullptr, address.c_str(), zarn_update_server_root_path,
                                            zarn_update_server_list_name, (exe + "/update_manifest.lst").c_str(),
                                            exe.c_str(), (exe + "/download.tmp").c_str());
        return result == 1 && log.text().find("One file to update.\n") != std::string::npos ? ""
                                                                                           : "log: " + log.text();
      }, 60000);
      EXPECT_TRUE(child.finished);
      EXPECT_EQ("", child.failure);
      EXPECT_EQ(std::string(700, 'd'), vtest::read_file(exe + "/sub dir/data 1.bin"));
      EXPECT_EQ(server.requests(), (std::vector<std::string>{list, data}));
      EXPECT_EQ(server.connections(), 2);
    }
    {
      // vandrel-update fetches every file the list names.
      vtest::ScriptedServer server(address, 80,
                                   {vtest::ScriptStep::read_request(), vtest::ScriptStep::serve_file(root.path())});
      ASSERT_TRUE(server.running());
      vtest::RunResult r = vtest::run_program({update_program, "--host", address, "--dest", home.file("game")},
                                              {{"VANDREL_UPDATE_CONNECTIONS", setting}});
      EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
      EXPECT_EQ(std::string(3000, '5'), vtest::read_file(home.file("game/client_105")));
      EXPECT_EQ(server.requests(), (std::vector<std::string>{list, data, client}));
      EXPECT_EQ(server.connections(), 3);
    }
  }
}

}  // namespace
