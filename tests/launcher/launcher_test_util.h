// Helpers shared by the launcher's tests: an update server (nginx on the
// first free loopback address of 127.0.0.80 .. 127.0.0.97, port 80) and
// publishing a directory with build/vandrel-publish.
#ifndef VANDREL_TESTS_LAUNCHER_LAUNCHER_TEST_UTIL_H
#define VANDREL_TESTS_LAUNCHER_LAUNCHER_TEST_UTIL_H

#include <memory>
#include <string>

#include "tests/common/test_servers.h"

namespace launcher_test {

// An address of the launcher tests' range on which nothing ever listens.
extern const char* const unreachable_host;

// nginx serving root on port 80 of a free address of the range, stored in
// *host; null when none could be started. extra goes into the server block.
std::unique_ptr<vtest::NginxServer> start_update_server(const std::string& root,
                                                        const std::string& extra,
                                                        std::string* host);

// Runs vandrel-publish on dir; "" on success, else its output.
std::string publish(const std::string& dir);

}  // namespace launcher_test

#endif
