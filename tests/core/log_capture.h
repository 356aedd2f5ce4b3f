// The debug log of the core tests goes to a private file; take_log() returns
// what was logged since its last call. Every test process sets this up
// before its first test.
#pragma once

#include <string>

namespace core_test {

// Everything logged since the previous call (or since the start).
std::string take_log();
// Sets the debug log level for the life of the object.
class LogLevel {
 public:
  explicit LogLevel(int level);
  ~LogLevel();

 private:
  int saved_;
};

}  // namespace core_test
