// The software bitmap's pixel code. Every primitive reaches the pixels only
// through the toolkit's alpha pixel format (wxAlphaPixelData and its
// iterator); no channel is addressed by a fixed byte offset.
#include "gfx/bitmap.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include <wx/rawbmp.h>

// GCC cannot see that the accessor's optional is engaged wherever its
// iterator is read, and warns about the toolkit's iterator copy.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "client/debug_log.h"

namespace {

typedef wxAlphaPixelData::Iterator pixel_iterator;

void log_pixel_failure(const char* message) {
  if (zarn_client_debug_log_level > 1) zarn_client_debug_log_function("%s", message);
}

// The raw access to one bitmap for the duration of a primitive. Opening it
// locks the bitmap's pixels (GetRawData at 32 bits per pixel); closing it
// marks the bitmap as using alpha and unlocks the pixels (UngetRawData, run
// by the wxAlphaPixelData member after the destructor's body).
class pixel_access {
 public:
  // An invalid bitmap is never handed to the toolkit's raw access (which
  // would assert on it); its accessor is simply not valid.
  // When the pixels cannot be reached and failure_message is not null, the
  // message is logged at debug log level 2 and above.
  explicit pixel_access(const wxBitmap& bitmap, const char* failure_message = nullptr)
      : bitmap_(const_cast<wxBitmap&>(bitmap)) {
    if (bitmap_.IsOk()) data_.emplace(bitmap_);
    if (!ok() && failure_message) log_pixel_failure(failure_message);
  }
  ~pixel_access() {
    if (ok()) bitmap_.UseAlpha();
    data_.reset();
  }
  pixel_access(const pixel_access&) = delete;
  pixel_access& operator=(const pixel_access&) = delete;

  // True when the pixels could be reached.
  bool ok() const { return data_ && static_cast<bool>(*data_); }
  int width() const { return data_->GetWidth(); }
  int height() const { return data_->GetHeight(); }
  // An iterator on pixel (x, y), which must exist.
  pixel_iterator at(int x, int y) {
    pixel_iterator it(*data_);
    it.Offset(*data_, x, y);
    return it;
  }
  // Moves an iterator down by one row (one stride).
  void next_row(pixel_iterator& it) { it.OffsetY(*data_, 1); }

 private:
  wxBitmap& bitmap_;
  std::optional<wxAlphaPixelData> data_;  // engaged while the pixels are open
};

inline unsigned char low8(int64_t value) { return static_cast<unsigned char>(value & 0xff); }

void set_rgb(pixel_iterator& p, const zarn_color& c) {
  p.Red() = low8(c.red);
  p.Green() = low8(c.green);
  p.Blue() = low8(c.blue);
}

// An inclusive rectangle, both corners inside it.
struct span_rect {
  int xmin, ymin, xmax, ymax;
};

// The rectangle of two corners given in any order.
void normalise_rect(int x1, int y1, int x2, int y2, span_rect* r) {
  r->xmin = x1 < x2 ? x1 : x2;
  r->xmax = x1 < x2 ? x2 : x1;
  r->ymin = y1 < y2 ? y1 : y2;
  r->ymax = y1 < y2 ? y2 : y1;
}

// Clips the rectangle to a w by h bitmap; false when nothing of it is
// visible (r is then unchanged).
bool clip_rect(span_rect* r, int w, int h) {
  if (r->xmax < 0 || r->ymax < 0 || r->xmin >= w || r->ymin >= h) return false;
  if (r->xmin < 0) r->xmin = 0;
  if (r->ymin < 0) r->ymin = 0;
  if (r->xmax > w - 1) r->xmax = w - 1;
  if (r->ymax > h - 1) r->ymax = h - 1;
  return true;
}

// The overlap of a sw by sh source placed at (x, y) on a dw by dh
// destination, in destination coordinates (inclusive start, exclusive end).
struct blit_area {
  int x0, y0, x1, y1;
};

bool place_blit(int x, int y, int sw, int sh, int dw, int dh, blit_area* a) {
  int64_t right = static_cast<int64_t>(x) + sw;
  int64_t bottom = static_cast<int64_t>(y) + sh;
  a->x0 = x > 0 ? x : 0;
  a->y0 = y > 0 ? y : 0;
  a->x1 = static_cast<int>(right < dw ? right : dw);
  a->y1 = static_cast<int>(bottom < dh ? bottom : dh);
  return a->x0 < a->x1 && a->y0 < a->y1;
}

// Runs op(dest_pixel, src_pixel) over the overlap of src placed at (x, y).
// Draws nothing (after logging the matching message) when an accessor
// cannot be opened; the source is not opened when the destination fails.
template <typename Op>
void blit(const wxBitmap& dest_bitmap, const wxBitmap& src_bitmap, int x, int y,
          const char* dest_failure, const char* src_failure, Op op) {
  pixel_access dest(dest_bitmap, dest_failure);
  if (!dest.ok()) return;
  pixel_access src(src_bitmap, src_failure);
  if (!src.ok()) return;
  blit_area a;
  if (!place_blit(x, y, src.width(), src.height(), dest.width(), dest.height(), &a)) return;
  pixel_iterator dest_row = dest.at(a.x0, a.y0);
  pixel_iterator src_row = src.at(a.x0 - x, a.y0 - y);
  for (int row = a.y0; row < a.y1; row++) {
    pixel_iterator d = dest_row;
    pixel_iterator s = src_row;
    for (int col = a.x0; col < a.x1; col++) {
      op(d, s);
      ++d;
      ++s;
    }
    dest.next_row(dest_row);
    src.next_row(src_row);
  }
}

// One gradient channel: the step over a span and the running accumulator
// (value * 256). Computed in 64 bits so that no input overflows; within the
// meant range of 0 to 255 the values are those of 32-bit arithmetic.
struct gradient_channel {
  int64_t step;
  int64_t accumulator;
  void init(int32_t start, int32_t end, int64_t divisor) {
    int64_t difference = static_cast<int64_t>(end) * 256 - static_cast<int64_t>(start) * 256;
    step = static_cast<int32_t>(difference / divisor);
    accumulator = static_cast<int64_t>(start) * 256;
  }
  unsigned char value() const { return low8(accumulator >> 8); }
};

struct gradient {
  gradient_channel red, green, blue;
  void init(const zarn_color& start, const zarn_color& end, int64_t divisor) {
    red.init(start.red, end.red, divisor);
    green.init(start.green, end.green, divisor);
    blue.init(start.blue, end.blue, divisor);
  }
  void advance() {
    red.accumulator += red.step;
    green.accumulator += green.step;
    blue.accumulator += blue.step;
  }
  void set(pixel_iterator& p) const {
    p.Red() = red.value();
    p.Green() = green.value();
    p.Blue() = blue.value();
  }
};

// A gradient rectangle whose colour changes from column to column (along_x)
// or from row to row. The step follows the unclipped span; the progression
// starts at the first visible column or row.
void draw_gradient_rectangle(const wxBitmap& bitmap, int x1, int y1, int x2, int y2,
                             const zarn_color& start, const zarn_color& end, bool along_x,
                             const char* failure_message) {
  pixel_access px(bitmap, failure_message);
  if (!px.ok()) return;
  span_rect r;
  normalise_rect(x1, y1, x2, y2, &r);
  gradient g;
  int64_t span = along_x ? static_cast<int64_t>(r.xmax) - r.xmin
                         : static_cast<int64_t>(r.ymax) - r.ymin;
  g.init(start, end, span + 2);
  if (!clip_rect(&r, px.width(), px.height())) return;
  int bands = along_x ? r.xmax - r.xmin + 1 : r.ymax - r.ymin + 1;
  int band_length = along_x ? r.ymax - r.ymin + 1 : r.xmax - r.xmin + 1;
  pixel_iterator band = px.at(r.xmin, r.ymin);
  for (int i = 0; i < bands; i++) {
    g.advance();
    pixel_iterator p = band;
    for (int k = 0; k < band_length; k++) {
      g.set(p);
      if (along_x)
        px.next_row(p);
      else
        ++p;
    }
    if (along_x)
      ++band;
    else
      px.next_row(band);
  }
}

// |a - b| without overflow.
inline int64_t distance(int a, int b) {
  return a > b ? static_cast<int64_t>(a) - b : static_cast<int64_t>(b) - a;
}

// The position and axes of a line walk: the major axis is x when dx > dy,
// else y (diagonals walk along y).
struct line_walk {
  int64_t x, y;   // current pixel
  bool x_major;   // walking along x
  int64_t major;  // length of the walk along the major axis
  int64_t minor;  // extent along the minor axis
  line_walk(int x0, int y0, int64_t dx, int64_t dy)
      : x(x0), y(y0), x_major(dx > dy), major(dx > dy ? dx : dy), minor(dx > dy ? dy : dx) {}
  int64_t& major_pos() { return x_major ? x : y; }
  int64_t& minor_pos() { return x_major ? y : x; }
};

// (fg * k + other * (255 - k)) / 256, truncating toward zero, low 8 bits.
inline unsigned char blend(int32_t fg, int other, int k) {
  return low8((static_cast<int64_t>(fg) * k + static_cast<int64_t>(other) * (255 - k)) / 256);
}

}  // namespace

zarn_bitmap::zarn_bitmap() : zarn_bitmap(16, 16) {}

zarn_bitmap::zarn_bitmap(int width, int height) {
  Create(width, height, 32);
  InitClearAlpha();
}

namespace {

// The image as the toolkit should convert it: with an alpha channel. An image
// without one (or with a mask colour) is given one, opaque wherever the mask
// does not clear it, so that the bitmap has the 32-bit alpha pixels the
// primitives read, as it has on every platform where bitmaps always carry
// alpha.
wxImage with_alpha_channel(const wxImage& image) {
  if (!image.IsOk() || image.HasAlpha()) return image;
  wxImage copy = image.Copy();
  copy.InitAlpha();
  return copy;
}

}  // namespace

zarn_bitmap::zarn_bitmap(const wxImage& image) : wxBitmap(with_alpha_channel(image), -1, 1.0) {}

zarn_bitmap::zarn_bitmap(const zarn_bitmap& other)
    : wxBitmap(other.IsOk() ? other.GetSubBitmap(wxRect(0, 0, other.GetWidth(), other.GetHeight()))
                            : wxBitmap()) {}

zarn_bitmap& zarn_bitmap::operator=(const zarn_bitmap& other) {
  if (this != &other) {
    wxBitmap::operator=(other.IsOk()
                            ? other.GetSubBitmap(wxRect(0, 0, other.GetWidth(), other.GetHeight()))
                            : wxBitmap());
  }
  return *this;
}

zarn_bitmap::~zarn_bitmap() {}

int zarn_bitmap::GetHeight() const { return wxBitmap::GetHeight(); }

int zarn_bitmap::GetWidth() const { return wxBitmap::GetWidth(); }

void zarn_bitmap::InitClearAlpha() {
  pixel_access px(*this, "Error in zarn_bitmap::ClearAlpha(), pixel data failed?\n");
  if (!px.ok()) return;
  int w = px.width();
  int h = px.height();
  if (w <= 0 || h <= 0) return;
  pixel_iterator row = px.at(0, 0);
  for (int y = 0; y < h; y++) {
    pixel_iterator p = row;
    for (int x = 0; x < w; x++, ++p) p.Alpha() = 255;
    px.next_row(row);
  }
}

void zarn_bitmap::DrawBitmapUseAlpha(const zarn_bitmap& src, int x, int y) {
  blit(*this, src, x, y, "Error in zarn_bitmap::DrawBitmapUseAlpha(), pixel data dest failed?\n",
       "Error in zarn_bitmap::DrawBitmapUseAlpha(), pixel data src failed?\n",
       [](pixel_iterator& d, pixel_iterator& s) {
         unsigned int a = s.Alpha();
         d.Red() = static_cast<unsigned char>((s.Red() * a) >> 8);
         d.Green() = static_cast<unsigned char>((s.Green() * a) >> 8);
         d.Blue() = static_cast<unsigned char>((s.Blue() * a) >> 8);
       });
}

void zarn_bitmap::DrawBitmapIgnoreAlpha(const zarn_bitmap& src, int x, int y) {
  blit(*this, src, x, y, "Error in zarn_bitmap::DrawBitmapIgnoreAlpha(), pixel data dest failed?\n",
       "Error in zarn_bitmap::DrawBitmapIgnoreAlpha(), pixel data src failed?\n",
       [](pixel_iterator& d, pixel_iterator& s) {
         d.Red() = s.Red();
         d.Green() = s.Green();
         d.Blue() = s.Blue();
         d.Alpha() = s.Alpha();
       });
}

void zarn_bitmap::DrawFilledRectangle(int x1, int y1, int x2, int y2, const zarn_color& color) {
  pixel_access px(*this, "Error in zarn_bitmap::DrawFilledRectangle(), pixel data failed?\n");
  if (!px.ok()) return;
  span_rect r;
  normalise_rect(x1, y1, x2, y2, &r);
  if (!clip_rect(&r, px.width(), px.height())) return;
  pixel_iterator row = px.at(r.xmin, r.ymin);
  for (int y = r.ymin; y <= r.ymax; y++) {
    pixel_iterator p = row;
    for (int x = r.xmin; x <= r.xmax; x++, ++p) set_rgb(p, color);
    px.next_row(row);
  }
}

void zarn_bitmap::Clear(const zarn_color& color) {
  pixel_access px(*this, "Error in zarn_bitmap::Clear(), pixel data failed?\n");
  if (!px.ok()) return;
  int w = px.width();
  int h = px.height();
  if (w <= 0 || h <= 0) return;
  pixel_iterator row = px.at(0, 0);
  for (int y = 0; y < h; y++) {
    pixel_iterator p = row;
    for (int x = 0; x < w; x++, ++p) {
      set_rgb(p, color);
      p.Alpha() = 255;
    }
    px.next_row(row);
  }
}

void zarn_bitmap::DrawPixel(int x, int y, const zarn_color& color) {
  DrawPixel(x, y, color.red, color.green, color.blue);
}

void zarn_bitmap::DrawPixel(int x, int y, int red, int green, int blue) {
  if (x < 0 || y < 0) return;
  pixel_access px(*this);
  if (!px.ok() || x >= px.width() || y >= px.height()) return;
  pixel_iterator p = px.at(x, y);
  p.Red() = low8(red);
  p.Green() = low8(green);
  p.Blue() = low8(blue);
}

void zarn_bitmap::DrawXGradientRectangle(int x1, int y1, int x2, int y2, const zarn_color& start,
                                         const zarn_color& end) {
  draw_gradient_rectangle(*this, x1, y1, x2, y2, start, end, true,
                          "Error in zarn_bitmap::DrawXGradientRectangle(), pixel data failed?\n");
}

void zarn_bitmap::DrawYGradientRectangle(int x1, int y1, int x2, int y2, const zarn_color& start,
                                         const zarn_color& end) {
  draw_gradient_rectangle(*this, x1, y1, x2, y2, start, end, false,
                          "Error in zarn_bitmap::DrawYGradientRectangle(), pixel data failed?\n");
}

void zarn_bitmap::DrawFilledCircle(int cx, int cy, int radius, const zarn_color& color) {
  pixel_access px(*this, "Error in zarn_bitmap::DrawFilledCircle(), pixel data failed?\n");
  if (!px.ok()) return;
  int64_t r = radius < 0 ? 0 : radius;
  int w = px.width();
  int h = px.height();
  if (cy - r >= h || cy + r < 0) return;
  int64_t top = cy - r > 0 ? cy - r : 0;
  int64_t bottom = cy + r < h - 1 ? cy + r : h - 1;
  for (int64_t y = top; y <= bottom; y++) {
    int64_t dy = y - cy;
    float square = static_cast<float>(r * r + r - dy * dy);
    int64_t half = static_cast<int64_t>(std::sqrt(static_cast<double>(square)));
    if (cx - half >= w || cx + half < 0) continue;
    int64_t left = cx - half > 0 ? cx - half : 0;
    int64_t right = cx + half < w - 1 ? cx + half : w - 1;
    pixel_iterator p = px.at(static_cast<int>(left), static_cast<int>(y));
    for (int64_t x = left; x <= right; x++, ++p) set_rgb(p, color);
  }
}

void zarn_bitmap::DrawLine(int x1, int y1, int x2, int y2, const zarn_color& color) {
  if (x1 == x2 && y1 == y2) {
    DrawPixel(x1, y1, color);
    return;
  }
  int64_t dx = distance(x1, x2);
  int64_t dy = distance(y1, y2);
  // Walk the major axis upwards from the endpoint with the smaller major
  // coordinate, so that the order of the endpoints does not matter.
  if (dx > dy ? x2 < x1 : y2 < y1) {
    std::swap(x1, x2);
    std::swap(y1, y2);
  }
  line_walk w(x1, y1, dx, dy);
  int minor_step = (w.x_major ? y2 > y1 : x2 > x1) ? 1 : -1;
  int64_t error = w.major / 2;
  for (int64_t n = 0; n <= w.major; n++, w.major_pos()++) {
    DrawPixel(static_cast<int>(w.x), static_cast<int>(w.y), color);
    error -= w.minor;
    if (error < 0) {
      error += w.major;
      w.minor_pos() += minor_step;
    }
  }
}

void zarn_bitmap::DrawGradientLine(int x1, int y1, int x2, int y2, const zarn_color& start,
                                   const zarn_color& end) {
  // From the first endpoint to the second along the major axis; the minor
  // step is taken when the error reaches 0.
  line_walk w(x1, y1, distance(x1, x2), distance(y1, y2));
  int major_step = (w.x_major ? x2 > x1 : y2 > y1) ? 1 : -1;
  int minor_step = (w.x_major ? y2 > y1 : x2 > x1) ? 1 : -1;
  gradient g;
  g.init(start, end, w.major + 1);
  int64_t error = -(w.major / 2);
  for (int64_t n = 0; n <= w.major; n++, w.major_pos() += major_step) {
    DrawPixel(static_cast<int>(w.x), static_cast<int>(w.y), g.red.value(), g.green.value(),
              g.blue.value());
    error += w.minor;
    if (error >= 0) {
      error -= w.major;
      w.minor_pos() += minor_step;
    }
    g.advance();
  }
}

namespace {

enum { polygon_max_points = 1000 };

// One edge of the polygon's scanline fill.
struct polygon_edge {
  int top;       // smaller y; raised to y + 1 once the scanline y has passed it
  int bottom;    // larger y; the edge leaves the table after this scanline
  bool started;  // set at the first scanline that reaches the edge's top
  double slope;  // change of x per scanline
  double x;      // x at the current top
};

// Stable insertion sort by x; the table is nearly sorted from one scanline to
// the next, and nothing is allocated.
void sort_edges(polygon_edge* edges, int count) {
  for (int i = 1; i < count; i++) {
    polygon_edge e = edges[i];
    int j = i;
    while (j > 0 && edges[j - 1].x > e.x) {
      edges[j] = edges[j - 1];
      j--;
    }
    edges[j] = e;
  }
}

// The next entry from index `from` that ends a span on scanline y, or -1.
// Entries reached for the first time at their top are only marked started.
int next_span_end(polygon_edge* edges, int count, int from, int y) {
  for (int i = from; i < count; i++) {
    if (edges[i].top > y) continue;
    if (!edges[i].started) {
      edges[i].started = true;
      continue;
    }
    return i;
  }
  return -1;
}

}  // namespace

void zarn_bitmap::DrawPolygon(int count, const wxPoint* points, int x_offset, int y_offset,
                              const zarn_color& outline_color, const zarn_color& fill_color) {
  if (count < 3) {
    if (zarn_client_debug_log_level > 0)
      zarn_client_debug_log_function(
          "Error in zarn_bitmap::DrawPolygon(), only got %d points, need a minimum of 3.\n", count);
    return;
  }
  if (count >= polygon_max_points) {
    if (zarn_client_debug_log_level > 0)
      zarn_client_debug_log_function(
          "Error in zarn_bitmap::DrawPolygon(), got %d points, max is %d.\n", count,
          static_cast<int>(polygon_max_points));
    return;
  }
  if (!points) return;

  polygon_edge edges[polygon_max_points];
  int edge_count = 0;
  int last_y = points[count - 1].y + y_offset;
  int top = last_y;
  int bottom = last_y;
  for (int i = 0; i < count; i++) {
    const wxPoint& from = points[i == 0 ? count - 1 : i - 1];
    const wxPoint& to = points[i];
    int fx = from.x + x_offset, fy = from.y + y_offset;
    int tx = to.x + x_offset, ty = to.y + y_offset;
    if (fy == ty) continue;
    polygon_edge& e = edges[edge_count++];
    int upper_x = fy < ty ? fx : tx;
    int lower_x = fy < ty ? tx : fx;
    e.top = fy < ty ? fy : ty;
    e.bottom = fy < ty ? ty : fy;
    e.started = false;
    e.slope = static_cast<double>(lower_x - upper_x) / static_cast<double>(e.bottom - e.top);
    e.x = upper_x;
    if (e.top < top) top = e.top;
    if (e.bottom > bottom) bottom = e.bottom;
  }
  sort_edges(edges, edge_count);

  for (int64_t scan = top; scan <= bottom; scan++) {
    int y = static_cast<int>(scan);
    // Pair the counting edges from the left into spans.
    int from = 0;
    for (;;) {
      int left = next_span_end(edges, edge_count, from, y);
      if (left < 0) break;
      int right = next_span_end(edges, edge_count, left + 1, y);
      if (right < 0) {
        if (left + 1 < edge_count && zarn_client_debug_log_level > 1)
          zarn_client_debug_log_function("Error in DrawPolygon(), unclosed poly for draw line?\n");
        break;
      }
      DrawLine(static_cast<int>(edges[left].x), y, static_cast<int>(edges[right].x), y, fill_color);
      from = right + 1;
    }
    // Drop the edges that end here and step the others down one scanline.
    int kept = 0;
    for (int i = 0; i < edge_count; i++) {
      if (edges[i].bottom <= y) continue;
      polygon_edge e = edges[i];
      if (e.top <= y) {
        e.top = y + 1;
        e.x += e.slope;
      }
      edges[kept++] = e;
    }
    edge_count = kept;
    sort_edges(edges, edge_count);
  }

  for (int i = 0; i < count; i++) {
    const wxPoint& p = points[i];
    const wxPoint& prev = points[i == 0 ? count - 1 : i - 1];
    DrawLine(p.x + x_offset, p.y + y_offset, prev.x + x_offset, prev.y + y_offset, outline_color);
  }
}

void zarn_bitmap::GetTextSize(const zarn_font* font, const char* text, int* width,
                              int* height) const {
  if (!text) return;
  int w = 0;
  int h = 0;
  if (font) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
      const zarn_bitmap* glyph = font->glyphs[*p & 127];
      if (!glyph) continue;
      w += glyph->GetWidth();
      h = glyph->GetHeight();
    }
  }
  if (width) *width = w;
  if (height) *height = h;
}

void zarn_bitmap::RenderText(const zarn_font* font, const char* text, int x, int y,
                             const zarn_color& fg, const zarn_color& bg) {
  if (GetHeight() < y || GetWidth() < x || !text || !*text || !font) return;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
    const zarn_bitmap* glyph = font->glyphs[*p & 127];
    if (!glyph) continue;
    DrawTextGlyph(*glyph, x, y, fg, bg);
    x += glyph->GetWidth();
  }
}

void zarn_bitmap::RenderTextTransparent(const zarn_font* font, const char* text, int x, int y,
                                        const zarn_color& fg) {
  if (GetHeight() < y || GetWidth() < x || !text || !*text || !font) return;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
    const zarn_bitmap* glyph = font->glyphs[*p & 127];
    if (!glyph) continue;
    DrawTextGlyphTransparent(*glyph, x, y, fg);
    x += glyph->GetWidth();
  }
}

void zarn_bitmap::DrawTextGlyph(const zarn_bitmap& glyph, int x, int y, const zarn_color& fg,
                                const zarn_color& bg) {
  blit(*this, glyph, x, y, "Error in zarn_bitmap::DrawTextGlyph(), pixel data dest failed?\n",
       "Error in zarn_bitmap::DrawTextGlyph(), pixel data src failed?\n",
       [&fg, &bg](pixel_iterator& d, pixel_iterator& s) {
         int k = s.Green();
         if (k == 0) {
           set_rgb(d, bg);
           return;
         }
         d.Red() = blend(fg.red, bg.red, k);
         d.Green() = blend(fg.green, bg.green, k);
         d.Blue() = blend(fg.blue, bg.blue, k);
       });
}

void zarn_bitmap::DrawTextGlyphTransparent(const zarn_bitmap& glyph, int x, int y,
                                           const zarn_color& fg) {
  blit(*this, glyph, x, y,
       "Error in zarn_bitmap::DrawTextGlyphTransparent(), pixel data dest failed?\n",
       "Error in zarn_bitmap::DrawTextGlyphTransparent(), pixel data src failed?\n",
       [&fg](pixel_iterator& d, pixel_iterator& s) {
         int k = s.Green();
         if (k == 0) return;
         d.Red() = blend(fg.red, d.Red(), k);
         d.Green() = blend(fg.green, d.Green(), k);
         d.Blue() = blend(fg.blue, d.Blue(), k);
       });
}
