// Helpers of the gfx tests.
#include "tests/gfx/gfx_test_support.h"

#include <unistd.h>

#include <chrono>
#include <ostream>
#include <sstream>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/rawbmp.h>

#include "client/debug_log.h"

namespace gfx_test {

std::ostream& operator<<(std::ostream& os, const rgba& p) {
  return os << "(" << p.r << "," << p.g << "," << p.b << " a" << p.a << ")";
}

rgba get_pixel(const wxBitmap& bitmap, int x, int y) {
  wxBitmap& b = const_cast<wxBitmap&>(bitmap);
  wxAlphaPixelData data(b);
  if (!data) return rgba{-1, -1, -1, -1};
  wxAlphaPixelData::Iterator p(data);
  p.Offset(data, x, y);
  return rgba{p.Red(), p.Green(), p.Blue(), p.Alpha()};
}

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

rgba pattern_pixel(int x, int y) {
  return rgba{x & 255, y & 255, (x + y) & 255, (100 + x) & 255};
}

void fill_pattern(wxBitmap& bitmap) { fill_with(bitmap, pattern_pixel); }

std::string pixels_of_color(const wxBitmap& bitmap, const zarn_color& c) {
  wxBitmap& b = const_cast<wxBitmap&>(bitmap);
  wxAlphaPixelData data(b);
  std::ostringstream out;
  if (!data) return "(no pixel data)";
  bool first = true;
  for (int y = 0; y < data.GetHeight(); y++) {
    wxAlphaPixelData::Iterator p(data);
    p.Offset(data, 0, y);
    for (int x = 0; x < data.GetWidth(); x++, ++p) {
      if (p.Red() != (c.red & 255) || p.Green() != (c.green & 255) || p.Blue() != (c.blue & 255))
        continue;
      out << (first ? "" : " ") << "(" << x << "," << y << ")";
      first = false;
    }
  }
  return out.str();
}

LogCapture::LogCapture(int level) : path_(dir_.file("log.txt")) {
  if (zarn_client_is_debug_logfile_open()) zarn_client_debug_logfile_close();
  zarn_client_set_debug_logfile_name(path_.c_str());
  zarn_client_debug_log_level = level;
}

LogCapture::~LogCapture() {
  zarn_client_debug_log_level = 1;
  if (zarn_client_is_debug_logfile_open()) zarn_client_debug_logfile_close();
}

std::string LogCapture::text() const { return vtest::read_file(path_); }

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool deadline_passed(long long started_ms, int timeout_ms) {
  return now_ms() - started_ms >= timeout_ms;
}

void pump_events_once() {
  wxEventLoopGuarantor guarantee_a_loop;
  wxTheApp->Yield(true);
  wxTheApp->ProcessPendingEvents();
  usleep(5000);
}

}  // namespace gfx_test
