// Helpers of the gfx tests.
#include "tests/gfx/gfx_test_support.h"

#include <unistd.h>

#include <chrono>
#include <ostream>
#include <sstream>
#include <vector>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/rawbmp.h>

#include "client/debug_log.h"

namespace gfx_test {

std::ostream& operator<<(std::ostream& os, const rgba& p) {
  return os << "(" << p.r << "," << p.g << "," << p.b << " a" << p.a << ")";
}

// The cast is there because the pixel data class takes a non-const bitmap; nothing is written. A
// bitmap without raw access yields -1 in all four channels, which equals no real pixel since those
// lie in 0 to 255. x and y are not checked, so they must lie inside the bitmap.
rgba get_pixel(const wxBitmap& bitmap, int x, int y) {
  wxBitmap& b = const_cast<wxBitmap&>(bitmap);
  wxAlphaPixelData data(b);
  if (!data) return rgba{-1, -1, -1, -1};
  wxAlphaPixelData::Iterator p(data);
  p.Offset(data, x, y);
  return rgba{p.Red(), p.Green(), p.Blue(), p.Alpha()};
}

// Does nothing when the bitmap gives no raw access, so a test notices that only by reading back.
// Channels keep their low 8 bits: 256 is stored as 0.
void set_pixel(wxBitmap& bitmap, int x, int y, const rgba& v) {
  wxAlphaPixelData data(bitmap);
  if (!data) return;
  wxAlphaPixelData::Iterator p(data);
  p.Offset(data, x, y);
  p.Red() = static_cast<unsigned char>(v.r);
  p.Green() = static_cast<unsigned char>(v.g);
  p.Blue() = static_cast<unsigned char>(v.b);
  p.Alpha() = static_cast<unsigned char>(v.a);
}

namespace {

// Writes value(x, y) into every pixel of the bitmap.
template <typename Value>
void fill_with(wxBitmap& bitmap, Value value) {
  wxAlphaPixelData data(bitmap);
  if (!data) return;
  for (int y = 0; y < data.GetHeight(); y++) {
    // A new iterator per row, moved to the row's start, because ++p steps from pixel to pixel and
    // knows nothing of where a row ends or how rows are laid out in memory.
    wxAlphaPixelData::Iterator p(data);
    p.Offset(data, 0, y);
    for (int x = 0; x < data.GetWidth(); x++, ++p) {
      rgba v = value(x, y);
      p.Red() = static_cast<unsigned char>(v.r);
      p.Green() = static_cast<unsigned char>(v.g);
      p.Blue() = static_cast<unsigned char>(v.b);
      p.Alpha() = static_cast<unsigned char>(v.a);
    }
  }
}

}  // namespace

void fill(wxBitmap& bitmap, const rgba& v) {
  fill_with(bitmap, [&v](int, int) { return v; });
}

// Pixel (200, 100) gives red 200, green 100, blue 300 & 255 = 44 and alpha 44. Red and green hold
// x and y, so values repeat once a side exceeds 256.
rgba pattern_pixel(int x, int y) {
  return rgba{x & 255, y & 255, (x + y) & 255, (100 + x) & 255};
}

void fill_pattern(wxBitmap& bitmap) { fill_with(bitmap, pattern_pixel); }

std::string pixels_of_color(const wxBitmap& bitmap, const zarn_color& c) {
  wxBitmap& b = const_cast<wxBitmap&>(bitmap);
  wxAlphaPixelData data(b);
  std::ostringstream out;
  // Differs from the empty string, which means that no pixel matched.
  if (!data) return "(no pixel data)";
  bool first = true;
  for (int y = 0; y < data.GetHeight(); y++) {
    wxAlphaPixelData::Iterator p(data);
    p.Offset(data, 0, y);
    for (int x = 0; x < data.GetWidth(); x++, ++p) {
      // Alpha takes no part, and the wanted components are cut to 8 bits to match the stored
      // bytes.
      if (p.Red() != (c.red & 255) || p.Green() != (c.green & 255) || p.Blue() != (c.blue & 255))
        continue;
      out << (first ? "" : " ") << "(" << x << "," << y << ")";
      first = false;
    }
  }
  return out.str();
}

LogCapture::LogCapture(int level) : path_(dir_.file("log.txt")) {
  // A log left open by earlier code is closed before the name changes, so that two files are not
  // mixed.
  if (zarn_client_is_debug_logfile_open()) zarn_client_debug_logfile_close();
  zarn_client_set_debug_logfile_name(path_.c_str());
  zarn_client_debug_log_level = level;
}

LogCapture::~LogCapture() {
  // The level goes to 1 whatever it was before, so captures must not be nested. The file is closed
  // here, before the members are destroyed and dir_ with them.
  zarn_client_debug_log_level = 1;
  if (zarn_client_is_debug_logfile_open()) zarn_client_debug_logfile_close();
}

std::string LogCapture::text() const { return vtest::read_file(path_); }

std::string screen_colors(wxWindow* window, int width, int height) {
  for (int i = 0; i < 5; i++) pump_events_once();
  // The crop is taken from the root window, so the client origin is needed in screen coordinates:
  // 20 by 10 pixels at (105, 40) become "20x10+105+40".
  wxPoint origin = window->ClientToScreen(wxPoint(0, 0));
  // An X client of its own reads the screen (the toolkit's screen context
  // can return an outdated picture): one "x,y: (...) #RRGGBB ..." line per
  // pixel, row by row.
  std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+" +
                     std::to_string(origin.x) + "+" + std::to_string(origin.y);
  vtest::RunResult shot =
      vtest::run_program({"import", "-window", "root", "-crop", crop, "-depth", "8", "txt:-"}, {},
                         30000);
  // The error goes back as the result, so a comparison with expected colours fails and shows the
  // cause.
  if (shot.exit_status != 0) return "(screen capture failed: " + shot.err + ")";
  std::vector<std::string> seen;
  std::istringstream lines(shot.out);
  std::string line;
  while (std::getline(lines, line)) {
    // Skips the header line, which starts with '#'; in pixel lines the '#' stands further on.
    if (line.empty() || line[0] == '#') continue;
    size_t hash = line.find('#');
    if (hash == std::string::npos) continue;
    size_t end = line.find_first_not_of("0123456789ABCDEFabcdef", hash + 1);
    std::string hex = line.substr(hash + 1, end == std::string::npos ? std::string::npos : end - hash - 1);
    // "FF0000" has 6 digits, so 3 components of 2; "FF0000FF" has 8, so 4 components, the last
    // being alpha. With 4 digits per component the first two are used, the high byte.
    size_t components = hex.size() % 3 == 0 ? 3 : 4;
    size_t digits = hex.size() / components;
    if (digits < 2) continue;
    std::string c;
    for (size_t k = 0; k < 3; k++)
      c += (k ? "," : "") + std::to_string(std::stoi(hex.substr(k * digits, 2), nullptr, 16));
    bool known = false;
    for (const std::string& s : seen) known = known || s == c;
    if (!known) seen.push_back(c);
  }
  std::string out;
  for (const std::string& s : seen) out += (out.empty() ? "" : " ") + s;
  return out;
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// True at exactly timeout_ms as well, so a timeout of 0 has passed at once.
bool deadline_passed(long long started_ms, int timeout_ms) {
  return now_ms() - started_ms >= timeout_ms;
}

void pump_events_once() {
  // Yield needs an active event loop, and tests run outside the toolkit's main loop. The guarantor
  // supplies one when there is none. The sleep at the end keeps polling callers from spinning and
  // gives the X server time to answer.
  wxEventLoopGuarantor guarantee_a_loop;
  wxTheApp->Yield(true);
  wxTheApp->ProcessPendingEvents();
  usleep(5000);
}

}  // namespace gfx_test
