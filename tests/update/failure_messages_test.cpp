// vandrel-update against real faults on 127.0.0.36-39: a server that
// trickles (nginx with a rate limit) is cut by the low-speed limit at every
// connections setting and the file fails with the reason in the log, in
// bounded time.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/common/test_servers.h"
#include "tests/update/update_test_util.h"

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

vtest::RunResult run_update(const std::vector<std::string>& options,
                            const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv = {utest::program_path("vandrel-update")};
  argv.insert(argv.end(), options.begin(), options.end());
  return vtest::run_program(argv, env, 120000);
}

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

}  // namespace
