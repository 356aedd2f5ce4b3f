// Helpers of the gfx tests: raw pixel reads and writes, capture of the debug
// log into a temporary file, and a bounded event pump.
#ifndef VANDREL_TESTS_GFX_GFX_TEST_SUPPORT_H
#define VANDREL_TESTS_GFX_GFX_TEST_SUPPORT_H

#include <string>

#include <wx/window.h>

#include "gfx/bitmap.h"
#include "tests/common/test_servers.h"

namespace gfx_test {

// One pixel's four channels.
struct rgba {
  int r, g, b, a;
  bool operator==(const rgba& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
  bool operator!=(const rgba& o) const { return !(*this == o); }
};
std::ostream& operator<<(std::ostream& os, const rgba& p);

// Reads and writes pixels through the toolkit's alpha pixel access.
rgba get_pixel(const wxBitmap& bitmap, int x, int y);
void set_pixel(wxBitmap& bitmap, int x, int y, const rgba& p);
// Fills every pixel of the bitmap with p.
void fill(wxBitmap& bitmap, const rgba& p);
// A distinct value for every pixel: (x, y, x + y, 100 + x) mod 256.
rgba pattern_pixel(int x, int y);
void fill_pattern(wxBitmap& bitmap);
// Coordinates of the pixels whose red, green and blue equal the colour's,
// sorted by y then x, as "(x,y) (x,y) ...".
std::string pixels_of_color(const wxBitmap& bitmap, const zarn_color& color);

// Sends the debug log to a fresh file for the lifetime of the object and
// sets the log level; restores level 1 and closes the file at the end.
class LogCapture {
 public:
  explicit LogCapture(int level);
  ~LogCapture();
  // Everything logged so far.
  std::string text() const;

 private:
  vtest::TempDir dir_;
  std::string path_;
};

// Starts a private X server and initialises the toolkit on it, once per
// process (the test main tears both down); false when either fails.
bool require_gui();

// The distinct colours now on the screen in the top-left width by height
// pixels of the window's client area, as "r,g,b r,g,b ..." in the order first
// met row by row. Pumps pending events first so that the last paint is there.
std::string screen_colors(wxWindow* window, int width, int height);

// Runs the toolkit's pending events until done() holds or timeout_ms passes;
// returns done().
template <typename Done>
bool pump_events_until(Done done, int timeout_ms = 5000);
void pump_events_once();
bool deadline_passed(long long started_ms, int timeout_ms);
long long now_ms();

template <typename Done>
bool pump_events_until(Done done, int timeout_ms) {
  long long start = now_ms();
  while (!done()) {
    if (deadline_passed(start, timeout_ms)) return done();
    pump_events_once();
  }
  return true;
}

}  // namespace gfx_test

#endif
