// The double-buffered embedded window, its animation list and the progress
// bar.
#include "gfx/embedded_window.h"

#include <wx/dcclient.h>

#include "client/debug_log.h"

// Windows here paint in two steps: the subclass draws its picture into an off-screen bitmap, then
// the paint handler copies that bitmap to the screen. Size changes made through SetSize pass
// through one helper, which settles the bitmap before the toolkit resizes and the subclass is
// notified. Animated windows are chained through a pointer inside each window, starting at this
// shared head, so the list allocates nothing. The progress bar plugs into the paint step and
// compares the stored percentage with the last drawn one to decide whether to repaint.
zarn_embedded_window* zarn_embedded_window::animation_list = nullptr;

wxBEGIN_EVENT_TABLE(zarn_embedded_window, wxWindow)
  EVT_PAINT(zarn_embedded_window::repaint_handler)
  EVT_SIZE(zarn_embedded_window::resize_handler)
  EVT_ERASE_BACKGROUND(zarn_embedded_window::discard_erase_event_handler)
wxEND_EVENT_TABLE()

namespace {

int at_least_one(int n) { return n <= 0 ? 1 : n; }

}  // namespace

zarn_embedded_window::zarn_embedded_window(wxWindow* parent, int id, const wxString& name,
                                           const wxPoint& pos, const wxSize& size, long style)
    : wxWindow(parent, id, pos, size, style, name),
      back_buffer(new zarn_bitmap(at_least_one(size.GetWidth()), at_least_one(size.GetHeight()))),
      animation_next(nullptr) {}

zarn_embedded_window::~zarn_embedded_window() {
  delete back_buffer;
  back_buffer = nullptr;
}

int zarn_embedded_window::animation_callback(int ms) {
  if (zarn_client_debug_log_level > 0)
    zarn_client_debug_log_function(
        "Error in zarn_embedded_window::animation_callback(), this handler should never be "
        "called.\n");
  return 0;
}

// The old size has to be read before DoSetSize changes it, since the comparison decides whether
// the bitmap is replaced. The subclass is told last, when bitmap and window size are both settled.
void zarn_embedded_window::set_size_and_buffer(int x, int y, int width, int height,
                                               int size_flags) {
  width = at_least_one(width);
  height = at_least_one(height);
  int replaced = 0;
  wxSize current = GetSize();
  if (width != current.GetWidth() || height != current.GetHeight()) {
    delete back_buffer;
    back_buffer = new zarn_bitmap(width, height);
    replaced = 1;
  }
  DoSetSize(x, y, width, height, size_flags);
  resize(replaced);
}

void zarn_embedded_window::SetSize(int x, int y, int width, int height) {
  set_size_and_buffer(x, y, width, height, wxSIZE_AUTO);
}

void zarn_embedded_window::SetSize(int width, int height) {
  set_size_and_buffer(wxDefaultCoord, wxDefaultCoord, width, height, wxSIZE_USE_EXISTING);
}

void zarn_embedded_window::ResetSize() { resize(1); }

void zarn_embedded_window::Refresh(bool erase_background, const wxRect* rect) {
  wxWindow::Refresh(erase_background, rect);
}

void zarn_embedded_window::repaint() { Refresh(false, nullptr); }

void zarn_embedded_window::start_animation() {
  // Inserting a listed window again would corrupt the chain; the head, for instance, would end up
  // pointing to itself and a walk would not end.
  for (zarn_embedded_window* w = animation_list; w; w = w->animation_next)
    if (w == this) return;
  animation_next = animation_list;
  animation_list = this;
}

void zarn_embedded_window::stop_animation() {
  // Holding the address of the pointer that leads to each window lets the head and later entries
  // be unlinked by the same assignment.
  zarn_embedded_window** link = &animation_list;
  while (*link && *link != this) link = &(*link)->animation_next;
  if (!*link) return;
  *link = animation_next;
  animation_next = nullptr;
}

void zarn_embedded_window::animation_update(int ms) {
  zarn_embedded_window* w = animation_list;
  while (w) {
    // The successor is saved first because stop_animation clears animation_next, which would end
    // the walk early.
    zarn_embedded_window* next = w->animation_next;
    if (w->animation_callback(ms) == 0) w->stop_animation();
    w = next;
  }
}

void zarn_embedded_window::repaint_handler(wxPaintEvent& event) {
  // The toolkit requires a wxPaintDC in every paint handler, even when nothing is drawn; on
  // Windows the area would otherwise stay invalid and paint events would repeat.
  wxPaintDC dc(this);
  if (IsShown()) {
    repaint_dc(*back_buffer);
    dc.DrawBitmap(*back_buffer, 0, 0, false);
  }
}

void zarn_embedded_window::resize_handler(wxSizeEvent& event) {}

// Handling the event without Skip keeps the default background erase from running.
void zarn_embedded_window::discard_erase_event_handler(wxEraseEvent& event) {}

zarn_progress_bar::zarn_progress_bar(wxWindow* parent, int id, const wxString& name)
    : zarn_embedded_window(parent, id, name, wxDefaultPosition, wxSize(20, 20), wxBORDER_NONE),
      displayed_percent(-1.0),
      progress_percent(0.0),
      fg_color(0, 255, 0),
      bg_color(0, 0, 0) {}

void zarn_progress_bar::set_fg_color(int red, int green, int blue) {
  fg_color = zarn_color(red, green, blue);
}

void zarn_progress_bar::set_bg_color(int red, int green, int blue) {
  bg_color = zarn_color(red, green, blue);
}

void zarn_progress_bar::set_progress_percent(double percent) {
  progress_percent.store(percent, std::memory_order_relaxed);
  if (percent != displayed_percent) repaint();
}

void zarn_progress_bar::set_progress_percent_nodisplay(double percent) {
  progress_percent.store(percent, std::memory_order_relaxed);
}

void zarn_progress_bar::display() {
  if (progress_percent.load(std::memory_order_relaxed) != displayed_percent) repaint();
}

void zarn_progress_bar::resize(int back_buffer_replaced) { repaint(); }

void zarn_progress_bar::repaint_dc(zarn_bitmap& back_buffer) {
  wxSize size = GetSize();
  wxSize border = GetWindowBorderSize();
  int width = size.GetWidth() - border.GetWidth();
  int height = size.GetHeight() - border.GetHeight();
  double percent = progress_percent.load(std::memory_order_relaxed);
  // Truncated toward zero and clamped to 0 .. width; a percentage that is
  // not a number draws an empty bar.
  double exact = width * percent / 100.0;
  // Width 20 at 33 percent gives 6.6, so 6 columns are filled. NaN fails both comparisons and
  // leaves 0.
  int filled = 0;
  if (exact >= width)
    filled = width;
  else if (exact > 0)
    filled = static_cast<int>(exact);
  // Both guards matter because DrawFilledRectangle swaps reversed corners: with filled at 0, the
  // corners 0 and -1 would still colour column 0.
  if (filled > 0) back_buffer.DrawFilledRectangle(0, 0, filled - 1, height - 1, fg_color);
  if (filled < width) back_buffer.DrawFilledRectangle(filled, 0, width - 1, height - 1, bg_color);
  displayed_percent = percent;
}
