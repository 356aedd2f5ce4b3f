// Tests of the embedded window (back buffer sizing, the animation list, the
// paint path) and of the progress bar (widths, repaint requests), on the
// private X display of the test main.
#include "gfx/embedded_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <wx/frame.h>

#include "tests/gfx/gfx_test_support.h"

using gfx_test::get_pixel;
using gfx_test::pixels_of_color;
using gfx_test::rgba;

namespace {

// An embedded window that records what the base class asks of it.
class probe_window : public zarn_embedded_window {
 public:
  // The ticks vector is borrowed and may be null, in which case ticks are not recorded. Several
  // probes can share one vector, which then shows the order in which they were visited.
  probe_window(wxWindow* parent, const wxSize& size, std::vector<std::string>* ticks = nullptr,
               const char* name = "probe")
      : zarn_embedded_window(parent, wxID_ANY, name, wxDefaultPosition, size, wxBORDER_NONE),
        ticks_(ticks),
        name_(name) {}

  // The recorded value is 1 when the back buffer was replaced and 0 when it was kept.
  void resize(int replaced) override { resizes.push_back(replaced); }
  void repaint_dc(zarn_bitmap& buffer) override {
    paints++;
    buffer.Clear(zarn_color(10, 20, 30));
  }
  int animation_callback(int ms) override {
    if (ticks_) ticks_->push_back(name_ + ":" + std::to_string(ms));
    // Changes the animation list while animation_update is still walking it.
    if (start_during_tick) start_during_tick->start_animation();
    return keep_animating;
  }
  // Records the arguments and then passes the call on, so that a real paint event still follows.
  // The rectangle pointer is kept only for comparison with null; it may not outlive the call.
  void Refresh(bool erase, const wxRect* rect) override {
    refreshes++;
    last_refresh_erase = erase;
    last_refresh_rect = rect;
    zarn_embedded_window::Refresh(erase, rect);
  }

  std::vector<int> resizes;
  int paints = 0;
  int refreshes = 0;
  // Starts as true so that a later false can only come from a recorded call.
  bool last_refresh_erase = true;
  const wxRect* last_refresh_rect = nullptr;
  int keep_animating = 1;
  zarn_embedded_window* start_during_tick = nullptr;

 private:
  std::vector<std::string>* ticks_;
  std::string name_;
};

// A window that keeps the default animation callback.
class plain_window : public zarn_embedded_window {
 public:
  explicit plain_window(wxWindow* parent)
      : zarn_embedded_window(parent, wxID_ANY, "plain", wxDefaultPosition, wxSize(4, 4),
                             wxBORDER_NONE) {}
  void resize(int) override {}
  void repaint_dc(zarn_bitmap&) override {}
};

// A progress bar that counts repaint requests.
class counted_bar : public zarn_progress_bar {
 public:
  explicit counted_bar(wxWindow* parent) : zarn_progress_bar(parent, wxID_ANY, "bar") {}
  void Refresh(bool erase, const wxRect* rect) override {
    refreshes++;
    zarn_progress_bar::Refresh(erase, rect);
  }
  int refreshes = 0;
};

// The list as names in order, by walking animation_next.
std::vector<zarn_embedded_window*> animation_list_now() {
  std::vector<zarn_embedded_window*> out;
  // Follows the links from the static head. Since start_animation puts a window at the front, the
  // result runs from the newest to the oldest.
  for (zarn_embedded_window* w = zarn_embedded_window::animation_list; w; w = w->animation_next)
    out.push_back(w);
  return out;
}

class EmbeddedWindow : public testing::Test {
 protected:
  void SetUp() override {
    // If this fails, the test body is skipped but TearDown still runs, which is why TearDown
    // checks for a null frame.
    ASSERT_TRUE(gfx_test::require_gui());
    // The tests create their windows on the stack as children of this frame. They are destroyed
    // when the test body ends, before TearDown, and detach from the frame, so it does not delete
    // them again.
    frame = new wxFrame(nullptr, wxID_ANY, "gfx test", wxPoint(0, 0), wxSize(480, 300));
    frame->Show();
  }
  void TearDown() override {
    // The list head is static and outlives each test. Resetting it keeps a window left on the list
    // by one test from being visited in the next.
    zarn_embedded_window::animation_list = nullptr;
    if (!frame) return;
    frame->Destroy();
    // The frame goes at the next idle time; wait for it so that the next
    // test's screen holds nothing of this one.
    gfx_test::pump_events_until([] { return wxTopLevelWindows.IsEmpty(); });
  }
  wxFrame* frame = nullptr;
};

}  // namespace

TEST_F(EmbeddedWindow, BackBufferFollowsTheConstructionSize) {
  // Each dimension is raised to at least 1: width 0 becomes 1, and wxDefaultSize, which is -1 by
  // -1, becomes 1 by 1.
  probe_window thin(frame, wxSize(0, 5));
  EXPECT_EQ(thin.back_buffer->GetWidth(), 1);
  EXPECT_EQ(thin.back_buffer->GetHeight(), 5);
  EXPECT_EQ(get_pixel(*thin.back_buffer, 0, 4).a, 255);
  probe_window standard(frame, wxDefaultSize);
  EXPECT_EQ(standard.back_buffer->GetWidth(), 1);
  EXPECT_EQ(standard.back_buffer->GetHeight(), 1);
  EXPECT_EQ(thin.animation_next, nullptr);
  // Creating the first buffer during construction is not reported through the probe's resize.
  EXPECT_TRUE(thin.resizes.empty());
}

TEST_F(EmbeddedWindow, SetSizeReplacesTheBufferOnlyWhenTheSizeChanges) {
  probe_window w(frame, wxSize(30, 20));
  zarn_bitmap* first = w.back_buffer;
  // Same size at a new position: the buffer must stay the same object, so the pointer is compared
  // and not just the dimensions.
  w.SetSize(5, 6, 30, 20);
  EXPECT_EQ(w.back_buffer, first);
  EXPECT_EQ(w.GetPosition(), wxPoint(5, 6));
  w.SetSize(40, 10);
  EXPECT_EQ(w.GetSize(), wxSize(40, 10));
  EXPECT_EQ(w.GetPosition(), wxPoint(5, 6));  // the two-argument form keeps the position
  EXPECT_EQ(w.back_buffer->GetWidth(), 40);
  EXPECT_EQ(w.back_buffer->GetHeight(), 10);
  EXPECT_EQ(get_pixel(*w.back_buffer, 39, 9).a, 255);
  w.SetSize(0, -3);
  EXPECT_EQ(w.GetSize(), wxSize(1, 1));
  EXPECT_EQ(w.back_buffer->GetWidth(), 1);
  EXPECT_EQ(w.back_buffer->GetHeight(), 1);
  w.SetSize(1, 2, 1, 1);
  // ResetSize replaces the buffer even though the size is unchanged.
  w.ResetSize();
  EXPECT_EQ(w.GetSize(), wxSize(1, 1));
  EXPECT_EQ(w.GetPosition(), wxPoint(1, 2));
  // One entry per call, in order: the move keeps the buffer (0), 40 by 10 and the clamped 1 by 1
  // replace it (1, 1), the second move keeps it (0) and ResetSize replaces it (1).
  EXPECT_EQ(w.resizes, (std::vector<int>{0, 1, 1, 0, 1}));
}

TEST_F(EmbeddedWindow, AnimationListStartsStopsAndTicks) {
  std::vector<std::string> ticks;
  probe_window a(frame, wxSize(4, 4), &ticks, "a");
  probe_window b(frame, wxSize(4, 4), &ticks, "b");
  probe_window c(frame, wxSize(4, 4), &ticks, "c");
  probe_window late(frame, wxSize(4, 4), &ticks, "late");

  a.stop_animation();  // not on the list: nothing
  EXPECT_TRUE(animation_list_now().empty());
  a.start_animation();
  b.start_animation();
  c.start_animation();
  b.start_animation();  // already on it: one entry
  EXPECT_EQ(animation_list_now(), (std::vector<zarn_embedded_window*>{&c, &b, &a}));

  // b leaves at this tick; the others are still visited in it; a window
  // started during the walk waits for the next tick.
  b.keep_animating = 0;
  c.start_during_tick = &late;
  // The walk visits c first. During that visit `late` goes in at the head, behind the walk, so it
  // gets no tick yet. Then b returns 0 and is unlinked, and the walk must still reach a, so the
  // next link cannot be lost when b's is cleared.
  zarn_embedded_window::animation_update(20);
  EXPECT_EQ(ticks, (std::vector<std::string>{"c:20", "b:20", "a:20"}));
  EXPECT_EQ(animation_list_now(), (std::vector<zarn_embedded_window*>{&late, &c, &a}));
  EXPECT_EQ(b.animation_next, nullptr);

  c.start_during_tick = nullptr;
  ticks.clear();
  zarn_embedded_window::animation_update(7);
  EXPECT_EQ(ticks, (std::vector<std::string>{"late:7", "c:7", "a:7"}));

  // The removals cover each position: c from the middle, then `late` from the head, then a as the
  // only entry.
  c.stop_animation();
  EXPECT_EQ(animation_list_now(), (std::vector<zarn_embedded_window*>{&late, &a}));
  EXPECT_EQ(c.animation_next, nullptr);
  late.stop_animation();
  a.stop_animation();
  EXPECT_TRUE(animation_list_now().empty());
}

TEST_F(EmbeddedWindow, DefaultAnimationCallbackLogsOnceAndLeavesTheList) {
  gfx_test::LogCapture log(1);
  plain_window w(frame);
  w.start_animation();
  zarn_embedded_window::animation_update(20);
  // The first update already took the window off the list, so this one finds nothing to call and
  // adds no second message.
  zarn_embedded_window::animation_update(20);
  EXPECT_TRUE(animation_list_now().empty());
  EXPECT_EQ(log.text(),
            "Error in zarn_embedded_window::animation_callback(), this handler should never be "
            "called.\n");
}

TEST_F(EmbeddedWindow, PaintDrawsTheBackBufferOnlyWhileShown) {
  probe_window w(frame, wxSize(20, 10));
  w.SetSize(0, 0, 20, 10);
  w.repaint();
  // The count is exactly 1, so the SetSize before it requested no repaint through Refresh. The
  // request asks for no background erase and, with a null rectangle, for the whole window.
  EXPECT_EQ(w.refreshes, 1);
  EXPECT_FALSE(w.last_refresh_erase);
  EXPECT_EQ(w.last_refresh_rect, nullptr);
  // Refresh only queues a paint; the drawing happens once events are processed.
  ASSERT_TRUE(gfx_test::pump_events_until([&] { return w.paints > 0; }));
  EXPECT_EQ(get_pixel(*w.back_buffer, 19, 9), (rgba{10, 20, 30, 255}));
  // The back buffer reached the screen.
  EXPECT_EQ(gfx_test::screen_colors(&w, 20, 10), "10,20,30");

  w.Hide();
  int before = w.paints;
  w.repaint();
  // There is no condition to wait for when nothing should happen, so a fixed number of event
  // rounds gives a wrong paint time to arrive.
  for (int i = 0; i < 40; i++) gfx_test::pump_events_once();
  EXPECT_EQ(w.paints, before);
}

TEST_F(EmbeddedWindow, ProgressBarFillsTruncatedWidths) {
  struct Row {
    int width;
    double percent;
    int filled;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The filled width is width * percent / 100, truncated and held between 0 and the width: 460 *
  // 99.9 / 100 = 459.54 gives 459, and 3 * 66.67 / 100 = 2.0001 gives 2. NaN fills nothing. The
  // values of 1e300 check the limits for results no int can hold.
  const Row rows[] = {
      {460, 50, 230},  {460, 0.1, 0},   {460, 99.9, 459}, {460, 100, 460}, {460, 150, 460},
      {460, -5, 0},    {460, 0, 0},     {460, nan, 0},    {1, 99.99, 0},   {1, 100, 1},
      {1, 1e300, 1},   {3, 66.67, 2},   {460, -1e300, 0},
  };
  const zarn_color fg(128, 128, 128), bg(32, 32, 32);
  for (const Row& row : rows) {
    counted_bar bar(frame);
    bar.set_fg_color(128, 128, 128);
    bar.set_bg_color(32, 32, 32);
    bar.SetSize(10, 280, row.width, 10);
    bar.set_progress_percent_nodisplay(row.percent);
    // Calls the drawing routine directly on the bar's own buffer, so no paint event is involved.
    bar.repaint_dc(*bar.back_buffer);
    std::string want_fg, want_bg;
    for (int x = 0; x < row.width; x++) {
      std::string& list = x < row.filled ? want_fg : want_bg;
      list += (list.empty() ? "" : " ") + ("(" + std::to_string(x) + ",0)");
    }
    // Row 0 tells the split; every row is the same.
    zarn_bitmap row0(row.width, 1);
    // The one-row destination clips the blit to row 0 of the bar.
    row0.DrawBitmapIgnoreAlpha(*bar.back_buffer, 0, 0);
    EXPECT_EQ(pixels_of_color(row0, fg), want_fg) << row.width << " at " << row.percent;
    EXPECT_EQ(pixels_of_color(row0, bg), want_bg) << row.width << " at " << row.percent;
    EXPECT_EQ(get_pixel(*bar.back_buffer, row.width - 1, 9),
              get_pixel(*bar.back_buffer, row.width - 1, 0));
    // NaN is not equal even to itself, so it cannot be compared this way. For the other rows the
    // raw value is kept, for example 150 and not 100.
    if (!std::isnan(row.percent)) {
      EXPECT_EQ(bar.displayed_percent, row.percent);
    }
  }
}

TEST_F(EmbeddedWindow, ProgressBarRequestsRepaintsOnlyForNewValues) {
  counted_bar bar(frame);
  EXPECT_EQ(bar.GetSize(), wxSize(20, 20));
  // -1 marks a bar that has not been painted. It differs from the initial progress of 0, so the
  // first display requests a paint.
  EXPECT_EQ(bar.displayed_percent, -1.0);
  EXPECT_EQ(bar.progress_percent.load(), 0.0);
  EXPECT_EQ(bar.fg_color.green, 255);
  EXPECT_EQ(bar.bg_color.green, 0);

  bar.display();  // -1 differs from 0
  EXPECT_EQ(bar.refreshes, 1);
  ASSERT_TRUE(gfx_test::pump_events_until([&] { return bar.displayed_percent == 0.0; }));
  // That first paint draws an empty bar.
  EXPECT_EQ(pixels_of_color(*bar.back_buffer, zarn_color(0, 255, 0)), "");

  bar.refreshes = 0;
  bar.set_progress_percent(0.0);  // already drawn
  bar.display();
  EXPECT_EQ(bar.refreshes, 0);
  bar.set_progress_percent_nodisplay(40.0);
  EXPECT_EQ(bar.refreshes, 0);
  bar.display();
  bar.display();
  // Both calls request a repaint, because displayed_percent changes when the bar is painted and
  // not when the paint is requested.
  EXPECT_EQ(bar.refreshes, 2);
  ASSERT_TRUE(gfx_test::pump_events_until([&] { return bar.displayed_percent == 40.0; }));
  // 40 percent of 20 columns is 8, so column 7 is the last filled one and column 8 the first in
  // the background colour.
  EXPECT_EQ(get_pixel(*bar.back_buffer, 7, 19), (rgba{0, 255, 0, 255}));
  EXPECT_EQ(get_pixel(*bar.back_buffer, 8, 0), (rgba{0, 0, 0, 255}));
  EXPECT_EQ(gfx_test::screen_colors(&bar, 8, 20), "0,255,0");
  EXPECT_EQ(gfx_test::screen_colors(&bar, 20, 20), "0,255,0 0,0,0");

  bar.refreshes = 0;
  // NaN compares unequal to the 40 already drawn, so it counts as a new value.
  bar.set_progress_percent(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(bar.refreshes, 1);
  bar.set_fg_color(1, 2, 3);
  bar.set_bg_color(4, 5, 6);
  // Setting colours alone requests no repaint, so the count is still the one from the NaN value.
  EXPECT_EQ(bar.refreshes, 1);
  bar.SetSize(30, 5);  // any resize asks for a repaint
  EXPECT_EQ(bar.refreshes, 2);

  // While hidden, paints draw nothing and the value drawn stays.
  ASSERT_TRUE(gfx_test::pump_events_until([&] { return std::isnan(bar.displayed_percent); }));
  bar.Hide();
  bar.set_progress_percent(70.0);
  for (int i = 0; i < 40; i++) gfx_test::pump_events_once();
  EXPECT_TRUE(std::isnan(bar.displayed_percent));
}
