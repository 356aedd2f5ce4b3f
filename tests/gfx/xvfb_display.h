// XvfbDisplay: a private X server for the GUI tests. start() runs Xvfb on the
// first free display number of a range, waits (bounded) until it accepts
// clients and sets DISPLAY; the destructor stops and reaps it. The server
// does not reset when its last client leaves, so clients may come and go at
// any moment.
#ifndef VANDREL_TESTS_GFX_XVFB_DISPLAY_H
#define VANDREL_TESTS_GFX_XVFB_DISPLAY_H

#include <string>

namespace gfx_test {

class XvfbDisplay {
 public:
  XvfbDisplay() = default;
  ~XvfbDisplay() { stop(); }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // Tries displays first .. last in turn; true once one is up and DISPLAY
  // names it. Each attempt waits at most timeout_ms.
  bool start(int first = 90, int last = 99, int timeout_ms = 10000);
  // Stops the server (SIGTERM, then SIGKILL) and restores DISPLAY.
  void stop();
  // ":N" while running, else empty.
  const std::string& name() const { return name_; }

 private:
  int pid_ = -1;
  std::string name_;
  std::string saved_display_;
  bool had_display_ = false;
};

}  // namespace gfx_test

#endif
