// zarn_embedded_window: a double-buffered child window. It owns an off-screen
// zarn_bitmap of its own size (the back buffer); at every paint the subclass
// draws its whole picture into the back buffer (repaint_dc) and the back
// buffer is copied to the screen in one blit. Background erasing is
// suppressed, so nothing flickers.
//
// The class also keeps a static, singly linked list of windows that want
// animation ticks; whoever owns a timer calls animation_update(ms).
//
// zarn_progress_bar: a horizontal two-colour bar built on that base.
//
// Threads: everything here is for the GUI thread, except
// zarn_progress_bar::set_progress_percent_nodisplay, which any thread may call
// (it stores one atomic value). The animation list has no lock.
#ifndef VANDREL_GFX_EMBEDDED_WINDOW_H
#define VANDREL_GFX_EMBEDDED_WINDOW_H

#include <atomic>

#include <wx/window.h>

#include "gfx/bitmap.h"

class zarn_embedded_window : public wxWindow {
 public:
  // Creates the toolkit window; the back buffer gets the given size, where
  // a width or height of 0 or less (the toolkit's default size included)
  // becomes 1. The window starts off the animation list.
  zarn_embedded_window(wxWindow* parent, int id, const wxString& name, const wxPoint& pos,
                       const wxSize& size, long style);
  // Deletes the back buffer. Does not touch the animation list: a started
  // window must be stopped before it is destroyed.
  virtual ~zarn_embedded_window();

  // Called after every SetSize and by ResetSize; the argument is 1 when the
  // back buffer has just been replaced, else 0.
  virtual void resize(int back_buffer_replaced) = 0;
  // Draws the window's whole picture into the back buffer, which still holds
  // the previous picture.
  virtual void repaint_dc(zarn_bitmap& back_buffer) = 0;
  // One animation tick of ms milliseconds for a window on the list; non-zero
  // keeps it on the list, 0 takes it off. The default logs an error and
  // returns 0.
  virtual int animation_callback(int ms);
  // Geometry: a width or height of 0 or less becomes 1. When the size differs
  // from the toolkit's current window size the back buffer is replaced by a
  // new opaque one of the new size; then resize(replaced) is called. The
  // two-argument form keeps the position.
  virtual void SetSize(int x, int y, int width, int height);
  virtual void SetSize(int width, int height);
  // Calls resize(1); the size and the back buffer stay as they are.
  virtual void ResetSize();

  // The toolkit's Refresh with the same arguments.
  virtual void Refresh(bool erase_background = true, const wxRect* rect = NULL) override;
  // Asks the toolkit to repaint the whole window later, without erasing.
  void repaint();

  // Puts the window at the front of the animation list (nothing when it is
  // already on it).
  void start_animation();
  // Takes the window off the animation list (nothing when it is not on it).
  void stop_animation();
  // One tick for every listed window; a window whose callback returns 0
  // leaves the list. Windows started during the walk wait for the next tick.
  static void animation_update(int ms);

  zarn_bitmap* back_buffer;             // owned; never null; at least 1 by 1
  zarn_embedded_window* animation_next;  // next on the animation list, or null

  // First window of the animation list (the most recently started), or null.
  static zarn_embedded_window* animation_list;

 protected:
  void repaint_handler(wxPaintEvent& event);
  void resize_handler(wxSizeEvent& event);
  void discard_erase_event_handler(wxEraseEvent& event);

 private:
  void set_size_and_buffer(int x, int y, int width, int height, int size_flags);

  wxDECLARE_EVENT_TABLE();
};

class zarn_progress_bar : public zarn_embedded_window {
 public:
  // A borderless 20 by 20 bar at the toolkit's default position; green on
  // black, 0 percent, nothing drawn yet.
  zarn_progress_bar(wxWindow* parent, int id, const wxString& name);

  // Store a colour; no repaint.
  void set_fg_color(int red, int green, int blue);
  void set_bg_color(int red, int green, int blue);
  // Stores the percentage and asks for a repaint when it differs from the
  // one last drawn (NaN differs from everything).
  void set_progress_percent(double percent);
  // Stores the percentage only; safe from any thread.
  void set_progress_percent_nodisplay(double percent);
  // Asks for a repaint when the stored percentage differs from the one last
  // drawn.
  void display();

  // Any resize asks for a repaint.
  virtual void resize(int back_buffer_replaced) override;
  // Fills the first W * percent / 100 columns (truncated, clamped to 0 .. W)
  // in fg_color and the rest in bg_color, and records the percentage drawn.
  virtual void repaint_dc(zarn_bitmap& back_buffer) override;

  double displayed_percent;               // percentage of the last drawing; -1 at first
  std::atomic<double> progress_percent;   // current percentage, normally 0 to 100
  zarn_color fg_color;                    // colour of the filled part
  zarn_color bg_color;                    // colour of the unfilled part
};

#endif
