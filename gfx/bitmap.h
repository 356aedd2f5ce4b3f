// zarn_bitmap: the off-screen drawing surface (a 32-bit toolkit bitmap with an
// alpha channel) and the pixel code that draws on it: blits with and without
// alpha, filled and gradient rectangles, pixels, lines, gradient lines, filled
// circles, polygons and text from a 128-glyph bitmap font.
//
// Pixels are reached only through the toolkit's raw access in its alpha pixel
// format (wxAlphaPixelData); channel positions come from that format. Each
// primitive opens the accessor of its destination (and of its source for
// blits and glyphs) at its start and closes it at its end. When an accessor
// cannot be opened the primitive draws nothing and, when the debug log level
// is above 1, logs one line naming the primitive.
//
// Coordinates: x to the right, y downwards, (0, 0) the top-left pixel.
// Everything outside the bitmap is clipped silently; reversed corners are
// normalised. No primitive that takes a colour writes the alpha channel,
// except Clear, which makes every pixel opaque.
//
// Ownership: a zarn_bitmap owns its pixels; copies are deep (the copy never
// shares pixels with its source). Sources, glyphs and fonts passed to the
// drawing functions are only read and stay the caller's. All drawing is for
// the GUI thread; there is no locking.
#ifndef VANDREL_GFX_BITMAP_H
#define VANDREL_GFX_BITMAP_H

#include <cstdint>

#include <wx/bitmap.h>
#include <wx/gdicmn.h>
#include <wx/image.h>

// A colour without alpha. Components are meant to lie in 0 to 255: plain
// fills store the low 8 bits, blends and gradients compute with the whole
// integer and store the low 8 bits of the result.
struct zarn_color {
  int32_t red;
  int32_t green;
  int32_t blue;

  zarn_color() : red(0), green(0), blue(0) {}
  zarn_color(int32_t r, int32_t g, int32_t b) : red(r), green(g), blue(b) {}
};

class zarn_bitmap;

// A bitmap font: glyphs[byte & 127] is the glyph of a text byte, or null where
// the font has none. A glyph's width is its advance and its green channel is
// its coverage (0 = background only, 255 = full foreground); its other
// channels are not read. The font and its glyphs belong to the caller; no
// code here builds fonts.
struct zarn_font {
  zarn_bitmap* glyphs[128];
};

class zarn_bitmap : public wxBitmap {
 public:
  // A 16 by 16 bitmap of depth 32, every pixel opaque (see InitClearAlpha).
  zarn_bitmap();
  // A width by height bitmap of depth 32, every pixel opaque.
  zarn_bitmap(int width, int height);
  // The toolkit's conversion of the image (default depth, scale 1); the
  // image's alpha channel carries over and the alpha is not reset. An image
  // without an alpha channel converts as opaque (its mask colour, if any,
  // transparent), so that the primitives can reach its pixels.
  explicit zarn_bitmap(const wxImage& image);
  // Deep copies of the whole source area.
  zarn_bitmap(const zarn_bitmap& other);
  zarn_bitmap& operator=(const zarn_bitmap& other);
  virtual ~zarn_bitmap();

  // The toolkit's height and width, unchanged.
  virtual int GetHeight() const override;
  virtual int GetWidth() const override;

  // Sets the alpha of every pixel to 255; colour channels untouched.
  void InitClearAlpha();

  // Blit placement of a source: its top-left pixel lands at (x, y), which
  // may be negative; only the overlap with this bitmap is written.
  //
  // Each colour channel becomes (channel * source alpha) >> 8: the source
  // composited over black (255 with alpha 255 gives 254). The destination's
  // alpha and previous colour take no part and alpha stays as it was.
  void DrawBitmapUseAlpha(const zarn_bitmap& src, int x, int y);
  // Copies the source pixels, all four channels including alpha.
  void DrawBitmapIgnoreAlpha(const zarn_bitmap& src, int x, int y);

  // Fills the rectangle with both corners inclusive, in any order. Alpha
  // stays as it was.
  void DrawFilledRectangle(int x1, int y1, int x2, int y2, const zarn_color& color);
  // Every pixel gets the colour and alpha 255.
  void Clear(const zarn_color& color);
  // One pixel; outside the bitmap nothing happens. The int form stores the
  // low 8 bits of each component.
  void DrawPixel(int x, int y, const zarn_color& color);
  void DrawPixel(int x, int y, int red, int green, int blue);

  // Gradient rectangles: every column (X) or row (Y) is one colour. A span
  // of n columns gets start + k * ((end - start) * 256 / (n + 1)) / 256 in
  // its k-th column (k = 1 .. n), so neither end colour is drawn exactly.
  // Clipping restarts the progression at the first visible column or row.
  void DrawXGradientRectangle(int x1, int y1, int x2, int y2, const zarn_color& start,
                              const zarn_color& end);
  void DrawYGradientRectangle(int x1, int y1, int x2, int y2, const zarn_color& start,
                              const zarn_color& end);

  // Row Y spans cx - h .. cx + h with h = floor(sqrt(r*r + r - (Y-cy)^2)):
  // radius 0 is one pixel, radius 1 a 3 by 3 block. A negative radius is 0.
  void DrawFilledCircle(int cx, int cy, int radius, const zarn_color& color);

  // A Bresenham line, both ends inclusive, plotted pixel by pixel with
  // DrawPixel; the pixels do not depend on the order of the endpoints.
  void DrawLine(int x1, int y1, int x2, int y2, const zarn_color& color);
  // A line from the first endpoint to the second whose colour starts exactly
  // at start and approaches end; its minor-axis steps can differ from
  // DrawLine's for the same endpoints.
  void DrawGradientLine(int x1, int y1, int x2, int y2, const zarn_color& start,
                        const zarn_color& end);

  // Scanline fill in fill_color, then the outline in outline_color. Accepts
  // 3 to 999 points (others are logged and draw nothing); every point is
  // moved by (x_offset, y_offset). The points stay the caller's.
  void DrawPolygon(int count, const wxPoint* points, int x_offset, int y_offset,
                   const zarn_color& outline_color, const zarn_color& fill_color);

  // Width = sum of the advances of the glyphs found for the text's bytes,
  // height = the height of the last glyph found (0 when none). A null text
  // leaves both outputs untouched; null output pointers are not written.
  void GetTextSize(const zarn_font* font, const char* text, int* width, int* height) const;
  // Draws the text's glyphs left to right from (x, y), all with the same top
  // y; bytes without a glyph are skipped without advancing. RenderText blends
  // over the background colour, RenderTextTransparent over what is there.
  void RenderText(const zarn_font* font, const char* text, int x, int y,
                  const zarn_color& fg, const zarn_color& bg);
  void RenderTextTransparent(const zarn_font* font, const char* text, int x, int y,
                             const zarn_color& fg);
  // One glyph at (x, y). With coverage k (the glyph's green), each channel is
  // (fg * k + bg * (255 - k)) / 256, or exactly bg where k = 0. The
  // transparent form uses the destination's channel in place of bg and leaves
  // coverage-0 pixels untouched. Alpha stays as it was.
  void DrawTextGlyph(const zarn_bitmap& glyph, int x, int y, const zarn_color& fg,
                     const zarn_color& bg);
  void DrawTextGlyphTransparent(const zarn_bitmap& glyph, int x, int y, const zarn_color& fg);
};

#endif
