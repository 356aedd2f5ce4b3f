// Tests of the software bitmap: construction and copies, the two primitives
// the launcher draws with, and the rest of the drawing library, each against
// worked pixel examples.
#include "gfx/bitmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/gfx/gfx_test_support.h"

using gfx_test::fill;
using gfx_test::get_pixel;
using gfx_test::pattern_pixel;
using gfx_test::pixels_of_color;
using gfx_test::rgba;
using gfx_test::set_pixel;

namespace {

// The three colour values all differ, so a drawing routine that swapped channels would fail these
// comparisons as well.
const rgba kBackground = {10, 20, 30, 77};  // a non-opaque alpha shows alpha writes

// Every pixel outside the inclusive rectangle keeps `before`; every pixel
// inside has the colour with alpha kept.
void expect_rect(const zarn_bitmap& b, int xmin, int ymin, int xmax, int ymax,
                 const zarn_color& c, const rgba& before, const std::string& what) {
  // The whole bitmap is walked, so a write outside the target is caught too. Passing xmin greater
  // than xmax makes the rectangle empty, and then every pixel must still equal `before`.
  for (int y = 0; y < b.GetHeight(); y++)
    for (int x = 0; x < b.GetWidth(); x++) {
      bool inside = x >= xmin && x <= xmax && y >= ymin && y <= ymax;
      // Masking with 255 gives the expected value the same low-8-bits rule that plain fills
      // follow, so components outside 0 to 255 can be passed in.
      rgba want = inside ? rgba{c.red & 255, c.green & 255, c.blue & 255, before.a} : before;
      // A failed ASSERT leaves only this helper, not the calling test. The caller's loop goes on
      // to its next row, so `what` has to name the row that failed.
      ASSERT_EQ(get_pixel(b, x, y), want) << what << " at (" << x << "," << y << ")";
    }
}

}  // namespace

TEST(ZarnBitmap, ConstructionIsOpaqueAndOfTheGivenSize) {
  zarn_bitmap standard;
  EXPECT_EQ(standard.GetWidth(), 16);
  EXPECT_EQ(standard.GetHeight(), 16);
  EXPECT_EQ(standard.GetDepth(), 32);
  zarn_bitmap sized(7, 3);
  EXPECT_EQ(sized.GetWidth(), 7);
  EXPECT_EQ(sized.GetHeight(), 3);
  // The list holds addresses because listing the bitmaps by value would check copies instead of
  // the constructed objects.
  for (const zarn_bitmap* b : {&standard, &sized})
    for (int y = 0; y < b->GetHeight(); y++)
      for (int x = 0; x < b->GetWidth(); x++) ASSERT_EQ(get_pixel(*b, x, y).a, 255);
  // Through the base class the overridden getters answer the same.
  const wxBitmap& base = sized;
  EXPECT_EQ(base.GetWidth(), 7);
  EXPECT_EQ(base.GetHeight(), 3);
}

// Colour must come through unscaled by alpha. Pixel (0,0) has alpha 0 but blue 200, so a
// conversion that premultiplied the colours would turn that blue into 0.
TEST(ZarnBitmap, ImageConversionKeepsTheImageAlpha) {
  wxImage image(3, 2);
  // A wxImage of a given size starts without an alpha channel, and SetAlpha needs one to write to.
  image.InitAlpha();
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 3; x++) {
      image.SetRGB(x, y, 10 * x, 20 * y, 200);
      // The largest value is 40 * 2 + 100 * 1 = 180, so the cast to unsigned char loses nothing.
      image.SetAlpha(x, y, static_cast<unsigned char>(40 * x + 100 * y));
    }
  zarn_bitmap b(image);
  ASSERT_EQ(b.GetWidth(), 3);
  ASSERT_EQ(b.GetHeight(), 2);
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 3; x++)
      EXPECT_EQ(get_pixel(b, x, y), (rgba{10 * x, 20 * y, 200, 40 * x + 100 * y}))
          << x << "," << y;
}

// wxBitmap itself shares pixel data between copies by reference counting, so independent pixels
// are something zarn_bitmap has to provide. The test changes the copies and checks the original,
// then changes the original and checks a copy.
TEST(ZarnBitmap, CopiesAreDeep) {
  zarn_bitmap original(4, 4);
  gfx_test::fill_pattern(original);
  zarn_bitmap copy(original);
  // Starting at 1 by 1 makes the assignment replace the size as well as the pixels.
  zarn_bitmap assigned(1, 1);
  assigned = original;
  for (zarn_bitmap* b : {&copy, &assigned}) {
    ASSERT_EQ(b->GetWidth(), 4);
    ASSERT_EQ(b->GetHeight(), 4);
    EXPECT_EQ(get_pixel(*b, 3, 2), pattern_pixel(3, 2));
    b->Clear(zarn_color(1, 2, 3));
  }
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) ASSERT_EQ(get_pixel(original, x, y), pattern_pixel(x, y));
  // The other direction: `copy` was cleared to (1,2,3) in the loop above and must not follow the
  // original to (9,9,9).
  original.Clear(zarn_color(9, 9, 9));
  EXPECT_EQ(get_pixel(copy, 0, 0), (rgba{1, 2, 3, 255}));
  // Self-assignment must leave the pixels intact. An operator that released its own pixels before
  // reading the source would fail here.
  assigned = assigned;
  EXPECT_EQ(get_pixel(assigned, 1, 1), (rgba{1, 2, 3, 255}));
}

TEST(ZarnBitmap, FilledRectangleNormalisesAndClipsCorners) {
  struct Row {
    const char* what;
    int x1, y1, x2, y2;
    // When `drawn` is false the four limits after it are not read, so those rows carry zeros
    // there.
    bool drawn;
    int xmin, ymin, xmax, ymax;
  };
  // The bitmap is 8 by 6, so valid columns are 0 to 7 and valid rows 0 to 5. Both corners are
  // inclusive: x = 8 and y = 6 are the first positions outside, while a rectangle starting at
  // (7,5) still colours one pixel.
  const Row rows[] = {
      {"corners in order", 2, 3, 5, 5, true, 2, 3, 5, 5},
      {"corners reversed", 5, 5, 2, 3, true, 2, 3, 5, 5},
      {"mixed corners", 5, 3, 2, 5, true, 2, 3, 5, 5},
      {"equal corners", 4, 1, 4, 1, true, 4, 1, 4, 1},
      {"wholly above and left", -5, -5, -1, -1, false, 0, 0, 0, 0},
      {"clipped on the left", -5, 2, 3, 2, true, 0, 2, 3, 2},
      {"clipped on every side", -3, -3, 100, 100, true, 0, 0, 7, 5},
      {"right of the bitmap", 8, 0, 12, 5, false, 0, 0, 0, 0},
      {"below the bitmap", 0, 6, 7, 9, false, 0, 0, 0, 0},
      {"last column and row", 7, 5, 9, 9, true, 7, 5, 7, 5},
  };
  const zarn_color c(200, 100, 50);
  for (const Row& row : rows) {
    // Each row of the table gets a fresh bitmap, so pixels left by one case cannot satisfy or
    // spoil the next.
    zarn_bitmap b(8, 6);
    fill(b, kBackground);
    b.DrawFilledRectangle(row.x1, row.y1, row.x2, row.y2, c);
    if (row.drawn)
      expect_rect(b, row.xmin, row.ymin, row.xmax, row.ymax, c, kBackground, row.what);
    else
      expect_rect(b, 1, 1, 0, 0, c, kBackground, row.what);
  }
}

TEST(ZarnBitmap, FilledRectangleOverTheSplashSizeLeavesAlpha) {
  zarn_bitmap b(480, 300);
  fill(b, rgba{0, 0, 0, 33});
  b.DrawFilledRectangle(0, 0, 1000, 1000, zarn_color(1, 2, 3));
  // Sampling every seventh pixel keeps the check short. The samples end at column 476 and row 294,
  // so the far corner (479,299) is checked separately below.
  for (int y = 0; y < 300; y += 7)
    for (int x = 0; x < 480; x += 7) ASSERT_EQ(get_pixel(b, x, y), (rgba{1, 2, 3, 33}));
  EXPECT_EQ(get_pixel(b, 479, 299), (rgba{1, 2, 3, 33}));
  // Plain fills store the low 8 bits of each component.
  b.DrawFilledRectangle(0, 0, 0, 0, zarn_color(256 + 5, -1, 511));
  // 261 keeps 5, -1 keeps 255 and 511 keeps 255: values wrap and are not clamped to the range 0 to
  // 255.
  EXPECT_EQ(get_pixel(b, 0, 0), (rgba{5, 255, 255, 33}));
}

// Each stored component is source * alpha >> 8. The old destination colour adds nothing, which is
// why a source of alpha 0 gives black and not the background.
TEST(ZarnBitmap, BitmapUseAlphaCompositesOverBlack) {
  struct Row {
    rgba src;
    rgba want;  // alpha of the destination (kBackground) stays
  };
  // Traced: 255 * 255 >> 8 = 254, 200 * 128 >> 8 = 100 and 255 * 128 >> 8 = 127. Because the shift
  // divides by 256, even alpha 255 darkens slightly: components 1, 2, 3 become 0, 1, 2.
  const Row rows[] = {
      {{200, 100, 50, 0}, {0, 0, 0, 77}},
      {{255, 255, 255, 255}, {254, 254, 254, 77}},
      {{200, 0, 255, 128}, {100, 0, 127, 77}},
      {{1, 2, 3, 255}, {0, 1, 2, 77}},
  };
  for (const Row& row : rows) {
    zarn_bitmap src(1, 1);
    set_pixel(src, 0, 0, row.src);
    zarn_bitmap dest(2, 2);
    fill(dest, kBackground);
    dest.DrawBitmapUseAlpha(src, 1, 1);
    EXPECT_EQ(get_pixel(dest, 1, 1), row.want) << "source " << row.src;
    // The 1 by 1 source lands on (1,1) only, so the black result must not spread to the rest of
    // the destination.
    EXPECT_EQ(get_pixel(dest, 0, 0), kBackground);
  }
}

TEST(ZarnBitmap, BlitPlacementTakesTheOverlapOnly) {
  struct Row {
    const char* what;
    int x, y;
  };
  // The source is 20 by 20 and the destination 12 by 8. At x = 10 only columns 10 and 11 are
  // covered, at (9,5) a 3 by 3 corner, and at x = -19 only source column 19 shows, in destination
  // column 0. At x = 12 or y = -20 the two just fail to meet.
  const Row rows[] = {
      {"negative position", -10, -10}, {"inside", 3, 2},        {"right edge", 10, 0},
      {"bottom right", 9, 5},          {"wholly right", 12, 0}, {"wholly above", 0, -20},
      {"left edge", -19, 1},
  };
  for (const Row& row : rows) {
    zarn_bitmap src(20, 20);
    gfx_test::fill_pattern(src);
    zarn_bitmap dest(12, 8);
    fill(dest, kBackground);
    dest.DrawBitmapIgnoreAlpha(src, row.x, row.y);
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 12; x++) {
        // Maps a destination pixel back to its source pixel. With the position (-10,-10),
        // destination (0,0) shows source (10,10).
        int sx = x - row.x, sy = y - row.y;
        bool covered = sx >= 0 && sx < 20 && sy >= 0 && sy < 20;
        // The expected value is the whole source pixel, alpha included, so this blit replaces the
        // destination's alpha where DrawBitmapUseAlpha keeps it.
        ASSERT_EQ(get_pixel(dest, x, y), covered ? pattern_pixel(sx, sy) : kBackground)
            << row.what << " at (" << x << "," << y << ")";
      }
  }
}

// Clipping at the left and top has to advance the source start by the same amount. A blit that
// only shortened the width and height would show source (0,0) at destination (0,0) instead of
// source (10,10).
TEST(ZarnBitmap, BitmapUseAlphaAtANegativePositionTakesTheSourceFromTheOffset) {
  zarn_bitmap src(20, 20);
  gfx_test::fill_pattern(src);
  zarn_bitmap dest(5, 5);
  fill(dest, kBackground);
  dest.DrawBitmapUseAlpha(src, -10, -10);
  for (int y = 0; y < 5; y++)
    for (int x = 0; x < 5; x++) {
      rgba s = pattern_pixel(x + 10, y + 10);
      // The same product and shift as in the single-pixel cases, applied to the colour and alpha
      // that the shifted source pixel supplies.
      rgba want = {(s.r * s.a) >> 8, (s.g * s.a) >> 8, (s.b * s.a) >> 8, kBackground.a};
      ASSERT_EQ(get_pixel(dest, x, y), want) << x << "," << y;
    }
}

TEST(ZarnBitmap, ClearMakesEveryPixelOpaque) {
  zarn_bitmap b(3, 3);
  fill(b, rgba{9, 9, 9, 0});
  // Unlike the drawing primitives, Clear also writes alpha, taking it from 0 to 255 here. The
  // colour is reduced to its low 8 bits: 300 - 256 = 44.
  b.Clear(zarn_color(300, 20, 30));
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 3; x++) ASSERT_EQ(get_pixel(b, x, y), (rgba{44, 20, 30, 255}));
  fill(b, rgba{9, 9, 9, 5});
  // InitClearAlpha makes the pixels opaque but leaves the colour at (9,9,9).
  b.InitClearAlpha();
  EXPECT_EQ(get_pixel(b, 2, 2), (rgba{9, 9, 9, 255}));
}

TEST(ZarnBitmap, DrawPixelClipsAndStoresLowBits) {
  zarn_bitmap b(3, 2);
  fill(b, kBackground);
  // These four calls each lie one step outside a different edge and must be dropped.
  b.DrawPixel(-1, 0, zarn_color(1, 1, 1));
  b.DrawPixel(0, -1, zarn_color(1, 1, 1));
  b.DrawPixel(3, 0, zarn_color(1, 1, 1));
  b.DrawPixel(0, 2, zarn_color(1, 1, 1));
  // Searching the whole bitmap also finds a write that landed on the wrong pixel, such as x = 3 in
  // row 0 running on into row 1.
  EXPECT_EQ(pixels_of_color(b, zarn_color(1, 1, 1)), "");
  // The overload with separate components stores low bits as well: 263 gives 7, -1 gives 255 and
  // 1000 gives 1000 - 3 * 256 = 232.
  b.DrawPixel(2, 1, 256 + 7, -1, 1000);
  EXPECT_EQ(get_pixel(b, 2, 1), (rgba{7, 255, 232, 77}));
  b.DrawPixel(0, 1, zarn_color(4, 5, 6));
  EXPECT_EQ(get_pixel(b, 0, 1), (rgba{4, 5, 6, 77}));
}

// The expected values follow 8-bit fixed point: step = (end - start) * 256 / (columns + 1), and a
// step is added before each column is drawn. So neither end colour is reached exactly. For one
// column from 0 to 255 the step is 32640, and 32640 >> 8 = 127.
TEST(ZarnBitmap, GradientRectangles) {
  const zarn_color black(0, 0, 0), white(255, 255, 255);
  {  // one column from black to white is grey 127, alpha kept
    zarn_bitmap b(3, 3);
    fill(b, kBackground);
    b.DrawXGradientRectangle(1, 0, 1, 2, black, white);
    for (int y = 0; y < 3; y++) EXPECT_EQ(get_pixel(b, 1, y), (rgba{127, 127, 127, 77}));
    EXPECT_EQ(get_pixel(b, 0, 0), kBackground);
    EXPECT_EQ(get_pixel(b, 2, 2), kBackground);
  }
  {  // 255 columns: step 255, so column k gets 255 * k >> 8
    zarn_bitmap b(255, 2);
    // The corners are given right to left, yet black still belongs to the left edge: corners are
    // put in order without swapping the colours. Counting columns from 0, column x holds 255 * (x
    // + 1) >> 8.
    b.DrawXGradientRectangle(254, 1, 0, 0, black, zarn_color(255, 0, 510));
    EXPECT_EQ(get_pixel(b, 0, 0).r, 0);
    EXPECT_EQ(get_pixel(b, 1, 1).r, 1);
    EXPECT_EQ(get_pixel(b, 128, 0).r, (255 * 129) >> 8);
    EXPECT_EQ(get_pixel(b, 254, 1).r, 254);
    EXPECT_EQ(get_pixel(b, 254, 1).g, 0);
    // Blue runs to 510, so the running value exceeds a byte: 510 * 255 >> 8 = 508, which is stored
    // as 508 - 256 = 252.
    EXPECT_EQ(get_pixel(b, 254, 1).b, (510 * 255 >> 8) & 255);
  }
  {  // clipped on the left: the progression begins afresh at column 0
    zarn_bitmap b(4, 1);
    // The step comes from the unclipped width, columns -4 to 3, which is 8 columns and a divisor
    // of 9. Only the starting value ignores the hidden part, so column 0 gets 10 and not 50.
    b.DrawXGradientRectangle(-4, 0, 3, 0, black, zarn_color(90, 0, 0));
    // step = 90 * 256 / 9 = 2560: columns get 10, 20, 30, 40.
    for (int x = 0; x < 4; x++) EXPECT_EQ(get_pixel(b, x, 0).r, 10 * (x + 1)) << x;
  }
  {  // falling gradients truncate toward zero
    zarn_bitmap b(2, 1);
    b.DrawXGradientRectangle(0, 0, 1, 0, zarn_color(100, 0, 0), zarn_color(0, 0, 0));
    // step = -25600 / 3 = -8533, truncated: 66, then 33.
    EXPECT_EQ(get_pixel(b, 0, 0).r, (25600 - 8533) >> 8);
    // 25600 - 17066 = 8534, and 8534 >> 8 = 33.
    EXPECT_EQ(get_pixel(b, 1, 0).r, (25600 - 2 * 8533) >> 8);
  }
  {  // the same along rows, clipped at the top
    zarn_bitmap b(2, 4);
    fill(b, kBackground);
    // The rows are given bottom to top and reach from -4 to 3, so ordering and clipping both
    // apply. Column 1 lies outside the rectangle and must keep the background.
    b.DrawYGradientRectangle(0, 3, 0, -4, black, zarn_color(0, 90, 0));
    for (int y = 0; y < 4; y++) EXPECT_EQ(get_pixel(b, 0, y), (rgba{0, 10 * (y + 1), 0, 77})) << y;
    for (int y = 0; y < 4; y++) EXPECT_EQ(get_pixel(b, 1, y), kBackground);
  }
  {  // nothing visible: nothing drawn
    zarn_bitmap b(2, 2);
    fill(b, kBackground);
    b.DrawXGradientRectangle(2, 0, 5, 1, black, white);
    b.DrawYGradientRectangle(0, -5, 1, -1, black, white);
    // All four pixels still have the background colour, listed row by row, so neither call wrote
    // anything.
    EXPECT_EQ(pixels_of_color(b, zarn_color(10, 20, 30)), "(0,0) (1,0) (0,1) (1,1)");
  }
}

TEST(ZarnBitmap, FilledCircles) {
  const zarn_color c(255, 0, 0);
  struct Row {
    const char* what;
    int cx, cy, r;
    const char* pixels;
  };
  // A radius of 0 or less still draws the centre pixel. Radius 1 fills the full 3 by 3 block, and
  // radius 2 fills 5 by 5 without its four corners. A centre outside the bitmap is allowed: with
  // centre (-1,1) and radius 2, only columns 0 and 1 of the disc are visible.
  const Row rows[] = {
      {"radius 0", 2, 2, 0, "(2,2)"},
      {"negative radius", 2, 2, -3, "(2,2)"},
      {"radius 1", 2, 2, 1, "(1,1) (2,1) (3,1) (1,2) (2,2) (3,2) (1,3) (2,3) (3,3)"},
      {"radius 2", 2, 2, 2,
       "(1,0) (2,0) (3,0) (0,1) (1,1) (2,1) (3,1) (4,1) (0,2) (1,2) (2,2) (3,2) (4,2) "
       "(0,3) (1,3) (2,3) (3,3) (4,3) (1,4) (2,4) (3,4)"},
      {"centre left of the bitmap", -1, 1, 2, "(0,0) (1,0) (0,1) (1,1) (0,2) (1,2) (0,3)"},
      {"centre below the bitmap", 2, 6, 2, "(1,4) (2,4) (3,4)"},
      {"wholly above", 2, -3, 2, ""},
      {"wholly right", 7, 2, 2, ""},
  };
  for (const Row& row : rows) {
    zarn_bitmap b(5, 5);
    b.Clear(zarn_color(0, 0, 0));
    b.DrawFilledCircle(row.cx, row.cy, row.r, c);
    EXPECT_EQ(pixels_of_color(b, c), row.pixels) << row.what;
  }
}

TEST(ZarnBitmap, LinesAndGradientLines) {
  const zarn_color c(0, 0, 255);
  struct Row {
    const char* what;
    int x1, y1, x2, y2;
    bool gradient;
    const char* pixels;
  };
  // A plain line gives the same pixels in both directions. A gradient line does not: from (0,0) to
  // (4,2) it passes (1,1) and (3,2), but from (4,2) to (0,0) it passes (3,1) and (1,0). Changing
  // its rounding or its direction of travel changes these rows.
  const Row rows[] = {
      {"shallow", 0, 0, 4, 2, false, "(0,0) (1,0) (2,1) (3,1) (4,2)"},
      {"shallow reversed", 4, 2, 0, 0, false, "(0,0) (1,0) (2,1) (3,1) (4,2)"},
      {"steep", 0, 0, 2, 4, false, "(0,0) (0,1) (1,2) (1,3) (2,4)"},
      {"steep reversed", 2, 4, 0, 0, false, "(0,0) (0,1) (1,2) (1,3) (2,4)"},
      {"rising", 0, 2, 4, 0, false, "(4,0) (2,1) (3,1) (0,2) (1,2)"},
      {"diagonal", 3, 3, 0, 0, false, "(0,0) (1,1) (2,2) (3,3)"},
      {"single pixel", 2, 1, 2, 1, false, "(2,1)"},
      {"clipped pixel by pixel", -2, 1, 2, 1, false, "(0,1) (1,1) (2,1)"},
      {"gradient shallow", 0, 0, 4, 2, true, "(0,0) (1,1) (2,1) (3,2) (4,2)"},
      {"gradient reversed", 4, 2, 0, 0, true, "(0,0) (1,0) (2,1) (3,1) (4,2)"},
      {"gradient steep", 0, 0, 2, 4, true, "(0,0) (1,1) (1,2) (2,3) (2,4)"},
      {"gradient single pixel", 3, 3, 3, 3, true, "(3,3)"},
  };
  for (const Row& row : rows) {
    zarn_bitmap b(5, 5);
    b.Clear(zarn_color(0, 0, 0));
    if (row.gradient)
      b.DrawGradientLine(row.x1, row.y1, row.x2, row.y2, c, c);
    else
      b.DrawLine(row.x1, row.y1, row.x2, row.y2, c);
    EXPECT_EQ(pixels_of_color(b, c), row.pixels) << row.what;
  }
}

// Here the divisor is the pixel count, 5, and the first pixel gets the start colour before a step
// is added. The last pixel stops one step short of the end colour: red 4 * 13056 >> 8 = 204 and
// green 200 - 4 * 20 = 120.
TEST(ZarnBitmap, GradientLineColoursStartExactlyAndApproachTheEnd) {
  zarn_bitmap b(5, 1);
  fill(b, kBackground);
  b.DrawGradientLine(0, 0, 4, 0, zarn_color(0, 200, 10), zarn_color(255, 100, 10));
  // Steps: 255 * 256 / 5 = 13056 and -100 * 256 / 5 = -5120.
  for (int x = 0; x < 5; x++)
    EXPECT_EQ(get_pixel(b, x, 0), (rgba{(x * 13056) >> 8, (200 * 256 - x * 5120) >> 8, 10, 77}))
        << x;
  zarn_bitmap one(2, 2);
  // With both ends on one pixel the start colour is used and the end colour has no effect.
  one.DrawGradientLine(1, 1, 1, 1, zarn_color(7, 8, 9), zarn_color(200, 200, 200));
  EXPECT_EQ(get_pixel(one, 1, 1), (rgba{7, 8, 9, 255}));
}

TEST(ZarnBitmap, PolygonFillsBelowTheTopScanlineThenOutlines) {
  const zarn_color outline(255, 0, 0), fillc(0, 255, 0);
  {  // a square: the top row is outline only, the inside is filled
    zarn_bitmap b(8, 8);
    b.Clear(zarn_color(0, 0, 0));
    wxPoint square[] = {wxPoint(0, 0), wxPoint(4, 0), wxPoint(4, 4), wxPoint(0, 4)};
    // The offset (1,2) is added to every point, so the square's corners land on (1,2) and (5,6).
    // On the edges the outline colour must win over the fill.
    b.DrawPolygon(4, square, 1, 2, outline, fillc);
    EXPECT_EQ(pixels_of_color(b, fillc),
              "(2,3) (3,3) (4,3) (2,4) (3,4) (4,4) (2,5) (3,5) (4,5)");
    std::string border = pixels_of_color(b, outline);
    EXPECT_EQ(border,
              "(1,2) (2,2) (3,2) (4,2) (5,2) (1,3) (5,3) (1,4) (5,4) (1,5) (5,5) "
              "(1,6) (2,6) (3,6) (4,6) (5,6)");
  }
  {  // a diamond with the same outline and fill colour covers its whole area
    zarn_bitmap b(7, 7);
    b.Clear(zarn_color(0, 0, 0));
    wxPoint diamond[] = {wxPoint(3, 0), wxPoint(6, 3), wxPoint(3, 6), wxPoint(0, 3)};
    // With one colour for both parts, a gap between the fill and the outline would show as a
    // missing pixel.
    b.DrawPolygon(4, diamond, 0, 0, fillc, fillc);
    EXPECT_EQ(pixels_of_color(b, fillc),
              "(3,0) (2,1) (3,1) (4,1) (1,2) (2,2) (3,2) (4,2) (5,2) "
              "(0,3) (1,3) (2,3) (3,3) (4,3) (5,3) (6,3) "
              "(1,4) (2,4) (3,4) (4,4) (5,4) (2,5) (3,5) (4,5) (3,6)");
  }
  {  // all points on one row: only the outline
    zarn_bitmap b(6, 3);
    b.Clear(zarn_color(0, 0, 0));
    // The points are out of order along the row, and the polygon has no height, so there is no
    // inside to fill.
    wxPoint flat[] = {wxPoint(0, 1), wxPoint(5, 1), wxPoint(2, 1)};
    b.DrawPolygon(3, flat, 0, 0, outline, fillc);
    EXPECT_EQ(pixels_of_color(b, fillc), "");
    EXPECT_EQ(pixels_of_color(b, outline), "(0,1) (1,1) (2,1) (3,1) (4,1) (5,1)");
  }
}

TEST(ZarnBitmap, PolygonPointCountLimits) {
  const zarn_color outline(255, 0, 0), fillc(0, 255, 0);
  std::vector<wxPoint> points;
  // The points zigzag between columns 0 and 9 while the row rises by one every 100 points, which
  // keeps all of them inside the 10 by 10 bitmap.
  for (int i = 0; i < 1000; i++) points.push_back(wxPoint(i % 2 ? 9 : 0, i / 100));
  gfx_test::LogCapture log(1);
  // The vector holds only 1000 points, so the 5000 case relies on DrawPolygon refusing the count
  // before it reads any point. A count of 1000 is refused too; 999 is accepted below.
  for (int count : {0, 2, 1000, 5000}) {
    zarn_bitmap b(10, 10);
    b.Clear(zarn_color(0, 0, 0));
    b.DrawPolygon(count, points.data(), 0, 0, outline, fillc);
    EXPECT_EQ(pixels_of_color(b, outline), "") << count;
  }
  EXPECT_EQ(log.text(),
            "Error in zarn_bitmap::DrawPolygon(), only got 0 points, need a minimum of 3.\n"
            "Error in zarn_bitmap::DrawPolygon(), only got 2 points, need a minimum of 3.\n"
            "Error in zarn_bitmap::DrawPolygon(), got 1000 points, max is 1000.\n"
            "Error in zarn_bitmap::DrawPolygon(), got 5000 points, max is 1000.\n");
  zarn_bitmap b(10, 10);
  b.Clear(zarn_color(0, 0, 0));
  b.DrawPolygon(999, points.data(), 0, 0, outline, fillc);
  EXPECT_NE(pixels_of_color(b, outline), "");
}

namespace {

// A font whose glyph for 'A' (and so for byte 193) is 2 by 3 with coverage
// 0, 128, 255 down its first column and 255 down its second, and whose glyph
// for 'b' is 3 by 1 with full coverage; no other byte has a glyph.
struct test_font {
  // The font's table holds plain pointers to these two members, so a test_font has to stay in
  // place while it is used. They are declared before `font` and are therefore destroyed after it.
  zarn_bitmap a{2, 3};
  zarn_bitmap b{3, 1};
  zarn_font font;
  test_font() {
    // Every entry is set to null first, because a null entry is what marks a byte as having no
    // glyph.
    for (zarn_bitmap*& g : font.glyphs) g = nullptr;
    font.glyphs['A'] = &a;
    font.glyphs['b'] = &b;
    // Only green is coverage; the other channels must not matter.
    fill(a, rgba{255, 255, 255, 0});
    // This pixel has coverage 0 although its red, blue and alpha are 99. Code that read any other
    // channel would draw it.
    set_pixel(a, 0, 0, rgba{99, 0, 99, 99});
    set_pixel(a, 0, 1, rgba{0, 128, 0, 0});
    fill(b, rgba{0, 255, 0, 255});
  }
};

}  // namespace

TEST(ZarnBitmap, GlyphCoverageBlendsForegroundOverBackground) {
  test_font f;
  zarn_bitmap b(4, 4);
  fill(b, kBackground);
  b.DrawTextGlyph(f.a, 1, 1, zarn_color(255, 255, 0), zarn_color(40, 50, 60));
  // Coverage 0 has to be handled apart from the blend: the formula would give 40 * 255 / 256 = 39
  // here, not 40.
  EXPECT_EQ(get_pixel(b, 1, 1), (rgba{40, 50, 60, 77}));  // coverage 0: background exactly
  // (fg * 128 + bg * 127) / 256
  EXPECT_EQ(get_pixel(b, 1, 2),
            (rgba{(255 * 128 + 40 * 127) / 256, (255 * 128 + 50 * 127) / 256, (60 * 127) / 256, 77}));
  // Glyph pixel (1,2) drawn at (1,1) lands on (2,3). Full coverage gives 255 * 255 / 256 = 254,
  // one short of the foreground.
  EXPECT_EQ(get_pixel(b, 2, 3), (rgba{254, 254, 0, 77}));  // full coverage: fg * 255 / 256
  EXPECT_EQ(get_pixel(b, 0, 0), kBackground);
  EXPECT_EQ(get_pixel(b, 3, 1), kBackground);

  zarn_bitmap t(4, 4);
  fill(t, kBackground);
  t.DrawTextGlyphTransparent(f.a, 1, 1, zarn_color(255, 255, 0));
  EXPECT_EQ(get_pixel(t, 1, 1), kBackground);  // coverage 0: untouched
  // The blend is the same, but against the pixel already in the destination, giving (132,137,14).
  EXPECT_EQ(get_pixel(t, 1, 2), (rgba{(255 * 128 + 10 * 127) / 256, (255 * 128 + 20 * 127) / 256,
                                      (30 * 127) / 256, 77}));
  EXPECT_EQ(get_pixel(t, 2, 1), (rgba{254, 254, 0, 77}));
}

TEST(ZarnBitmap, TextRunsGlyphsLeftToRightAndMeasuresThem) {
  test_font f;
  int w = -1, h = -1;
  zarn_bitmap b(12, 4);
  // A null text leaves both outputs untouched, which the starting value -1 makes visible.
  b.GetTextSize(&f.font, nullptr, &w, &h);
  EXPECT_EQ(w, -1);
  EXPECT_EQ(h, -1);
  // The literal is split because b is a hexadecimal digit: unsplit, the escape would swallow it
  // and no longer mean byte 193.
  b.GetTextSize(&f.font, "A\xC1" "b?", &w, &h);  // 'A' and byte 193 are the same glyph
  EXPECT_EQ(w, 2 + 2 + 3);
  EXPECT_EQ(h, 1);  // the height of the last glyph found
  // A text without any known glyph does write the outputs, setting both to 0.
  b.GetTextSize(&f.font, "xyz", &w, &h);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);

  const zarn_color fg(255, 255, 255), bg(0, 0, 200);
  b.Clear(zarn_color(0, 0, 0));
  b.RenderText(&f.font, "xyz", 0, 0, fg, bg);
  zarn_bitmap untouched(12, 4);
  untouched.Clear(zarn_color(0, 0, 0));
  EXPECT_EQ(pixels_of_color(b, zarn_color(0, 0, 0)), pixels_of_color(untouched, zarn_color(0, 0, 0)));
  // The characters ? and - have no glyph and take no width, so the first glyph starts at x = 1.
  // The half-covered pixels (1,2) and (3,2) become (127,127,226) and so appear in neither list
  // below.
  b.RenderText(&f.font, "?A\xC1-b", 1, 1, fg, bg);
  // Coverage-0 pixels of the glyphs show the background colour.
  EXPECT_EQ(pixels_of_color(b, bg), "(1,1) (3,1)");
  // Full coverage: 254; the second 'A' starts at x = 3 and 'b' at x = 5.
  EXPECT_EQ(pixels_of_color(b, zarn_color(254, 254, 254)),
            "(2,1) (4,1) (5,1) (6,1) (7,1) (2,2) (4,2) (1,3) (2,3) (3,3) (4,3)");
  b.Clear(zarn_color(0, 0, 0));
  // The b fills columns 0 to 2 and the A starts at x = 3. Its coverage-0 pixel (3,0) stays black
  // because no background is painted.
  b.RenderTextTransparent(&f.font, "bA", 0, 0, fg);
  EXPECT_EQ(pixels_of_color(b, zarn_color(254, 254, 254)), "(0,0) (1,0) (2,0) (4,0) (4,1) (3,2) (4,2)");
  // Nothing at all when the text starts beyond the bitmap.
  b.Clear(zarn_color(0, 0, 0));
  b.RenderText(&f.font, "A", 13, 0, fg, bg);
  b.RenderText(&f.font, "A", 0, 5, fg, bg);
  b.RenderText(&f.font, "", 0, 0, fg, bg);
  b.RenderTextTransparent(&f.font, nullptr, 0, 0, fg);
  EXPECT_EQ(pixels_of_color(b, bg), "");
}

TEST(ZarnBitmap, UnreachablePixelsAreLoggedAtLevelTwoAndDrawNothing) {
  zarn_bitmap broken(2, 2);
  // UnRef drops the reference to the bitmap's data, leaving an object that has no pixels to reach.
  broken.UnRef();  // no pixels behind it
  zarn_bitmap good(2, 2);
  fill(good, kBackground);
  const zarn_color c(1, 2, 3);
  wxPoint tri[] = {wxPoint(0, 0), wxPoint(1, 0), wxPoint(1, 1)};
  // The order of the calls fixes the order of the expected messages below. Routines that take two
  // bitmaps are run twice, with the broken one first as destination and then as source.
  auto draw_all = [&]() {
    broken.InitClearAlpha();
    broken.Clear(c);
    broken.DrawTextGlyph(good, 0, 0, c, c);
    good.DrawTextGlyph(broken, 0, 0, c, c);
    broken.DrawTextGlyphTransparent(good, 0, 0, c);
    good.DrawTextGlyphTransparent(broken, 0, 0, c);
    broken.DrawBitmapIgnoreAlpha(good, 0, 0);
    good.DrawBitmapIgnoreAlpha(broken, 0, 0);
    broken.DrawBitmapUseAlpha(good, 0, 0);
    good.DrawBitmapUseAlpha(broken, 0, 0);
    broken.DrawFilledCircle(0, 0, 1, c);
    broken.DrawFilledRectangle(0, 0, 1, 1, c);
    broken.DrawXGradientRectangle(0, 0, 1, 1, c, c);
    broken.DrawYGradientRectangle(0, 0, 1, 1, c, c);
    // This call and the three after it have no line in the expected text: pixels, lines and
    // polygons must fail silently even at level 2.
    broken.DrawPixel(0, 0, c);
    broken.DrawLine(0, 0, 1, 1, c);
    broken.DrawGradientLine(0, 0, 1, 1, c, c);
    broken.DrawPolygon(3, tri, 0, 0, c, c);
  };
  {
    // The inner block ends this capture before the level 2 capture begins. At level 1 the same
    // calls must log nothing.
    gfx_test::LogCapture log(1);
    draw_all();
    EXPECT_EQ(log.text(), "");
  }
  gfx_test::LogCapture log(2);
  draw_all();
  EXPECT_EQ(log.text(),
            "Error in zarn_bitmap::ClearAlpha(), pixel data failed?\n"
            "Error in zarn_bitmap::Clear(), pixel data failed?\n"
            "Error in zarn_bitmap::DrawTextGlyph(), pixel data dest failed?\n"
            "Error in zarn_bitmap::DrawTextGlyph(), pixel data src failed?\n"
            "Error in zarn_bitmap::DrawTextGlyphTransparent(), pixel data dest failed?\n"
            "Error in zarn_bitmap::DrawTextGlyphTransparent(), pixel data src failed?\n"
            "Error in zarn_bitmap::DrawBitmapIgnoreAlpha(), pixel data dest failed?\n"
            "Error in zarn_bitmap::DrawBitmapIgnoreAlpha(), pixel data src failed?\n"
            "Error in zarn_bitmap::DrawBitmapUseAlpha(), pixel data dest failed?\n"
            "Error in zarn_bitmap::DrawBitmapUseAlpha(), pixel data src failed?\n"
            "Error in zarn_bitmap::DrawFilledCircle(), pixel data failed?\n"
            "Error in zarn_bitmap::DrawFilledRectangle(), pixel data failed?\n"
            "Error in zarn_bitmap::DrawXGradientRectangle(), pixel data failed?\n"
            "Error in zarn_bitmap::DrawYGradientRectangle(), pixel data failed?\n");
  // The good bitmap was the destination for each broken source, in both runs, and must have kept
  // its pixels.
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 2; x++) EXPECT_EQ(get_pixel(good, x, y), kBackground);
}

TEST(ZarnBitmap, ImageWithoutAlphaIsDrawnOpaque) {
  wxImage image(2, 1);
  image.SetRGB(0, 0, 200, 100, 50);
  image.SetRGB(1, 0, 255, 255, 255);
  // Guards the premise: if the image had an alpha channel, the rest of the test would cover a
  // different case.
  ASSERT_FALSE(image.HasAlpha());
  zarn_bitmap src(image);
  zarn_bitmap dest(3, 1);
  fill(dest, kBackground);
  gfx_test::LogCapture log(2);
  dest.DrawBitmapUseAlpha(src, 1, 0);
  // A missing alpha channel counts as 255, so the usual scaling applies: 200 * 255 >> 8 = 199, 100
  // gives 99 and 50 gives 49.
  EXPECT_EQ(get_pixel(dest, 1, 0), (rgba{199, 99, 49, 77}));
  EXPECT_EQ(get_pixel(dest, 2, 0), (rgba{254, 254, 254, 77}));
  EXPECT_EQ(log.text(), "");
}
