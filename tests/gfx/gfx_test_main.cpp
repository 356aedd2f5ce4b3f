// Test main of the gfx tests. The bitmap and transliteration tests need no
// display; the window tests ask for one with require_gui(), which starts a
// private Xvfb server and initialises the toolkit on it once per process.
// Listing the tests needs neither.
#include <cstdio>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

#include "tests/gfx/gfx_test_support.h"
#include "tests/gfx/xvfb_display.h"

namespace {

// Toolkit assertions are failures of the test that triggered them.
void fail_on_toolkit_assert(const wxString& file, int line, const wxString& func,
                            const wxString& cond, const wxString& msg) {
  ADD_FAILURE() << "toolkit assertion " << cond.utf8_str().data() << " in "
                << func.utf8_str().data() << " (" << file.utf8_str().data() << ":" << line
                << "): " << msg.utf8_str().data();
}

gfx_test::XvfbDisplay* gui_display = nullptr;
bool gui_started = false;
bool gui_failed = false;

}  // namespace

// The desktop libraries under the toolkit keep process-lifetime caches
// (fonts, the session bus, type registries) that the leak checker would
// report once the toolkit has been started on the display.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libgdk-3.so\n"
         "leak:libgtk-3.so\n"
         "leak:libpango\n"
         "leak:libcairo.so\n"
         "leak:libX11.so\n";
}

namespace gfx_test {

bool require_gui() {
  if (gui_started) return true;
  if (gui_failed) return false;
  gui_failed = true;
  gui_display = new XvfbDisplay();
  if (!gui_display->start()) {
    fprintf(stderr, "cannot start Xvfb on any display from :90 to :99\n");
    return false;
  }
  wxApp::SetInstance(new wxApp());
  static char program[] = "test_gfx";
  static char* wx_argv[] = {program, nullptr};
  int wx_argc = 1;
  if (!wxEntryStart(wx_argc, wx_argv)) {
    fprintf(stderr, "cannot initialise the toolkit on %s\n", gui_display->name().c_str());
    return false;
  }
  wxSetAssertHandler(fail_on_toolkit_assert);
  gui_started = true;
  gui_failed = false;
  return true;
}

}  // namespace gfx_test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  wxSetAssertHandler(fail_on_toolkit_assert);
  int result = RUN_ALL_TESTS();
  if (gui_started) wxEntryCleanup();
  delete gui_display;  // stops the server
  return result;
}
