/*
 * symbols.c - map symbols defined once as shapes and placed many times.
 *
 * A shape is a group of records defined once in the main stream and then
 * placed by reference: stamped at its defined size, or centred on a point,
 * scaled and rotated. Here a tree, a house and an arrow are defined once and
 * placed along a road and over a forest.
 *
 * A shape is drawn around the origin, inside a box given by its upper-right
 * corner (W, H): the box runs from (-W, -H) to (W, H), so the symbol is 2W
 * wide and 2H high. Stamping puts the origin on the point; KZV_shape maps the
 * box onto the width and height it is given around its centre. The world
 * window -100..100 used here is centred on the origin, so world and shape
 * coordinates agree.
 *
 *   kzvsymbols [OUTPUT.kzv]
 */
#include <kzvwriter/kzvwriter.h>

#include <math.h>
#include <stdio.h>

static int fail(KZV_File *fl, const char *what) {
  const char *msg = KZV_getErrorDescription(fl);
  fprintf(stderr, "kzvsymbols: %s: %s\n", what, msg ? msg : "failed");
  KZV_discard(fl);
  return 1;
}

/* A tree 10 wide and 14 high: a brown trunk and a green crown. */
static int define_tree(KZV_File *fl, uint32_t *id) {
  if (KZV_beginSetShape(fl, 5, 7, id) != 0) return -1;
  KZV_setFill(fl, 1);
  if (KZV_setFillColor(fl, KZV_encodeRGBColor(0x7A, 0x50, 0x30)) != 0 ||
      KZV_box(fl, -1, -7, 2, 6) == -1 ||
      KZV_setFillColor(fl, KZV_encodeRGBColor(0x2E, 0x7D, 0x32)) != 0 ||
      KZV_circle(fl, 0, 2, 5) != 0)
    return -1;
  KZV_setFill(fl, 0);
  return KZV_endSetShape(fl);
}

/* A house 12 wide and 12 high: walls, outlined, and a roof. */
static int define_house(KZV_File *fl, uint32_t *id) {
  if (KZV_beginSetShape(fl, 6, 6, id) != 0) return -1;
  KZV_setFill(fl, 1);
  if (KZV_setFillColor(fl, KZV_encodeRGBColor(0xF0, 0xE6, 0xC8)) != 0 ||
      KZV_box(fl, -5, -6, 10, 7) == -1 ||
      KZV_setFillColor(fl, KZV_encodeRGBColor(0xB0, 0x30, 0x20)) != 0 ||
      KZV_begin(fl, KZV_BEGIN_POLYGON, -6, 1) != 0 || KZV_vertex(fl, 6, 1) == -1 ||
      KZV_vertex(fl, 0, 6) == -1 || KZV_end(fl) == -1)
    return -1;
  KZV_setFill(fl, 0);
  if (KZV_setLineColor(fl, KZV_encodeRGBColor(0x30, 0x20, 0x10)) != 0 ||
      KZV_box(fl, -5, -6, 10, 7) == -1)
    return -1;
  return KZV_endSetShape(fl);
}

/* An arrow 10 long pointing right, for the direction of the road. */
static int define_arrow(KZV_File *fl, uint32_t *id) {
  if (KZV_beginSetShape(fl, 5, 2, id) != 0) return -1;
  if (KZV_setLineColor(fl, KZV_encodeRGBColor(0x20, 0x20, 0x20)) != 0 ||
      KZV_setLineStyle(fl, KZV_JOINT_MITER, KZV_NO_ARROW, KZV_FILLED_ARROW, 1) != 0 ||
      KZV_line(fl, -5, 0, 5, 0) == -1)
    return -1;
  return KZV_endSetShape(fl);
}

/* The road: y = 30 sin(x / 40), from x = -90 to 90. */
static double road_y(double x) { return 30.0 * sin(x / 40.0); }

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : "symbols.kzv";
  KZV_FileOptions *opt = KZV_newFileOptions();
  if (!opt) return 1;
  KZV_setBackgroundFileOption(opt, KZV_encodeRGBColor(0xE8, 0xF0, 0xD8));
  KZV_File *fl = KZV_create(path, opt); /* world -100..100, 100 x 100 mm */
  KZV_deleteFileOptions(opt);
  if (!fl) {
    perror(path);
    return 1;
  }

  /* Definitions first: they go to the main stream, outside any layer. */
  uint32_t tree, house, arrow;
  if (define_tree(fl, &tree) != 0) return fail(fl, "tree");
  if (define_house(fl, &house) != 0) return fail(fl, "house");
  if (define_arrow(fl, &arrow) != 0) return fail(fl, "arrow");

  if (KZV_beginLayer(fl, "road", KZV_TRUE, KZV_TRUE) != 0) return fail(fl, "layer");
  if (KZV_setLineColor(fl, KZV_encodeRGBColor(0x80, 0x80, 0x80)) != 0 ||
      KZV_setLineStyle(fl, KZV_JOINT_ROUND, KZV_NO_ARROW, KZV_NO_ARROW, 3) != 0)
    return fail(fl, "road style");
  if (KZV_begin(fl, KZV_BEGIN_POLYLINE, -90, road_y(-90)) != 0) return fail(fl, "road");
  for (double x = -85; x <= 90; x += 5)
    if (KZV_vertex(fl, x, road_y(x)) == -1) return fail(fl, "road");
  if (KZV_end(fl) == -1) return fail(fl, "road");

  /* Arrows along the road, turned to its direction (degrees). */
  for (double x = -60; x <= 60; x += 40) {
    const double slope = 30.0 / 40.0 * cos(x / 40.0);
    const double degrees = atan(slope) * 180.0 / 3.14159265358979;
    if (KZV_shape(fl, arrow, x, road_y(x) + 8, degrees, 10, 4) == -1) return fail(fl, "arrow");
  }

  if (KZV_beginLayer(fl, "houses", KZV_TRUE, KZV_TRUE) != 0) return fail(fl, "layer");
  /* Houses beside the road, the later ones larger and turned. */
  for (int i = 0; i < 5; ++i) {
    const double x = -70 + 35.0 * i;
    const double size = 10 + 2.0 * i;
    if (KZV_shape(fl, house, x, road_y(x) - 16, -10.0 * i, size, size) == -1)
      return fail(fl, "house");
  }

  if (KZV_beginLayer(fl, "forest", KZV_TRUE, KZV_TRUE) != 0) return fail(fl, "layer");
  /* A forest: every tree stamped at its defined size. Stamping the same
   * shape again is written as a short repeat record. */
  for (int row = 0; row < 4; ++row)
    for (int col = 0; col < 8; ++col) {
      const double x = -85 + 22.0 * col + (row % 2) * 11.0;
      const double y = 50 + 11.0 * row;
      if (KZV_stampShape(fl, tree, x, y) != 0) return fail(fl, "tree");
    }

  if (KZV_close(fl) != 0) return fail(fl, "closing the file");
  printf("kzvsymbols: wrote %s\n", path);
  return 0;
}
