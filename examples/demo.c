/*
 * demo.c - a lakeside landscape at dusk, written through the public
 * interface of libkzvwriter the way a client program would write it.
 *
 *   kzvdemo [-p] [OUT.kzv]
 *
 * Writes OUT.kzv (default demo.kzv), compressed unless -p is given: a page
 * of 200 by 150 millimetres in world units of a tenth of a millimetre, the
 * origin in its centre. Layers, back to front:
 *
 *   sky        a gradient sky, the sun and its rays, translucent clouds and a
 *              rainbow drawn from a palette
 *   land       two ranges of hills (filled cubic paths), a field tiled with an
 *              image of sunflowers and a meadow with a small mosaic image
 *              stretched over it
 *   lake       a lake and its island as faces bounded by shared edges, the
 *              shores drawn as edges, reflections of the sun
 *   village    houses and trees defined once as shapes and placed many times
 *   trail      a dashed path with an arrowhead, a fence, summit marks
 *   labels     the title, names of places, a framed picture of the tile
 *   guides     a hidden layer with a construction grid
 *
 * On failure the program prints the call that failed and the library's
 * description of the error, and returns 1.
 */
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <kzvwriter/kzvwriter.h>

static const double PI = 3.14159265358979323846;

/* The call that failed, for the message. */
static const char *failed_call = NULL;
static int failed_line = 0;

/* -1 from a call is a failure; -2 (nothing drawn, e.g. a degenerate figure)
 * is not. */
#define TRY(call)                       \
    do {                                \
        if ((call) == -1) {             \
            failed_call = #call;        \
            failed_line = __LINE__;     \
            return -1;                  \
        }                               \
    } while (0)

static KZV_Color rgb(int r, int g, int b) {
    return KZV_encodeRGBColor((uint8_t)r, (uint8_t)g, (uint8_t)b);
}

/* A straight piece of a cubic path from (*X, *Y) to (X1, Y1). */
static int straight(KZV_File *fl, double *x, double *y, double x1, double y1) {
    const double dx = (x1 - *x) / 3.0, dy = (y1 - *y) / 3.0;
    TRY(KZV_cubic(fl, *x + dx, *y + dy, *x + 2 * dx, *y + 2 * dy, x1, y1));
    *x = x1;
    *y = y1;
    return 0;
}

/* A curved piece: control points C1 and C2, end point E. */
static int curve(KZV_File *fl, double *x, double *y, double c1x, double c1y, double c2x,
                 double c2y, double ex, double ey) {
    TRY(KZV_cubic(fl, c1x, c1y, c2x, c2y, ex, ey));
    *x = ex;
    *y = ey;
    return 0;
}

/* ---- sky ---- */

static int draw_sky(KZV_File *fl) {
    static const KZV_Color rainbow[6] = {0xE04030, 0xF08A30, 0xF0D040,
                                         0x60B050, 0x4080D0, 0x8050B0};
    int i;

    TRY(KZV_beginLayer(fl, "sky", KZV_TRUE, KZV_FALSE));
    TRY(KZV_beginObject(fl, "sky"));
    /* Deep blue overhead to a warm glow on the horizon. */
    TRY(KZV_setGradientFill(fl, 0, 750, rgb(40, 50, 120), 0, -100, rgb(250, 170, 110)));
    KZV_setFill(fl, KZV_TRUE);
    TRY(KZV_box(fl, -1000, -150, 2000, 900));
    TRY(KZV_endObject(fl));

    TRY(KZV_beginObject(fl, "sun"));
    TRY(KZV_setFillColor(fl, rgb(255, 205, 90)));
    TRY(KZV_circle(fl, 380, 170, 110));
    TRY(KZV_setLineColor(fl, rgb(255, 180, 70)));
    TRY(KZV_setLineStyle(fl, KZV_JOINT_ROUND, KZV_NO_ARROW, KZV_NO_ARROW, 6));
    for (i = 0; i < 16; ++i) {
        const double a = i * PI / 8.0;
        TRY(KZV_line(fl, 380 + 135 * cos(a), 170 + 135 * sin(a), 380 + 190 * cos(a),
                     170 + 190 * sin(a)));
    }
    TRY(KZV_endObject(fl));

    /* Clouds: white at 80 % opacity. */
    TRY(KZV_beginObject(fl, "clouds"));
    TRY(KZV_setBlendMode(fl, KZV_BLEND_SOURCE_OVER_DEST));
    TRY(KZV_setColorSize(fl, KZV_COLOR_RGBA));
    TRY(KZV_setFillColor(fl, KZV_encodeRGBAColor(255, 255, 255, 0.8)));
    TRY(KZV_ellipse(fl, -560, 520, 220, 80));
    TRY(KZV_ellipse(fl, -470, 555, 180, 100));
    TRY(KZV_ellipse(fl, -390, 520, 200, 70));
    TRY(KZV_ellipse(fl, -80, 610, 160, 50));
    TRY(KZV_ellipse(fl, -10, 630, 150, 70));
    TRY(KZV_ellipse(fl, 60, 605, 170, 45));
    TRY(KZV_setColorSize(fl, KZV_COLOR_RGB));
    TRY(KZV_endObject(fl));

    /* A rainbow over the lake, its colours taken from a palette. */
    TRY(KZV_beginObject(fl, "rainbow"));
    TRY(KZV_setPalette(fl, 6, rainbow));
    TRY(KZV_setColorSize(fl, KZV_COLOR_INDEX8));
    TRY(KZV_setLineStyle(fl, KZV_JOINT_ROUND, KZV_NO_ARROW, KZV_NO_ARROW, 12));
    KZV_setFill(fl, KZV_FALSE);
    for (i = 0; i < 6; ++i) {
        const double d = 1100 - 24.0 * i;
        TRY(KZV_setLineColor(fl, (KZV_Color)i));
        TRY(KZV_arc(fl, -380, -300, d, d * 0.8, 12, 168));
    }
    TRY(KZV_setColorSize(fl, KZV_COLOR_RGB));
    TRY(KZV_endObject(fl));
    return 0;
}

/* ---- land ---- */

static int draw_land(KZV_File *fl, uint32_t tile, uint32_t sunflowers) {
    double x = -1000, y = -750;

    TRY(KZV_beginLayer(fl, "land", KZV_TRUE, KZV_FALSE));
    KZV_setFill(fl, KZV_TRUE);

    /* Far hills: one filled chain of Bezier segments, back to its start. */
    TRY(KZV_beginObject(fl, "far hills"));
    TRY(KZV_setFillColor(fl, rgb(96, 128, 118)));
    TRY(KZV_begin(fl, KZV_BEGIN_CUBIC, x, y));
    if (straight(fl, &x, &y, -1000, -60) != 0) return -1;
    if (curve(fl, &x, &y, -850, 20, -650, 70, -500, 60) != 0) return -1;
    if (curve(fl, &x, &y, -330, 50, -200, -80, 0, -70) != 0) return -1;
    if (curve(fl, &x, &y, 180, -60, 330, 60, 520, 40) != 0) return -1;
    if (curve(fl, &x, &y, 700, 20, 850, -90, 1000, -70) != 0) return -1;
    if (straight(fl, &x, &y, 1000, -750) != 0) return -1;
    if (straight(fl, &x, &y, -1000, -750) != 0) return -1;
    TRY(KZV_end(fl));
    TRY(KZV_endObject(fl));

    /* Near hills, darker and lower. */
    TRY(KZV_beginObject(fl, "near hills"));
    TRY(KZV_setFillColor(fl, rgb(70, 120, 60)));
    x = -1000;
    y = -750;
    TRY(KZV_begin(fl, KZV_BEGIN_CUBIC, x, y));
    if (straight(fl, &x, &y, -1000, -250) != 0) return -1;
    if (curve(fl, &x, &y, -800, -160, -500, -260, -250, -240) != 0) return -1;
    if (curve(fl, &x, &y, 0, -220, 250, -140, 500, -170) != 0) return -1;
    if (curve(fl, &x, &y, 700, -190, 880, -260, 1000, -230) != 0) return -1;
    if (straight(fl, &x, &y, 1000, -750) != 0) return -1;
    if (straight(fl, &x, &y, -1000, -750) != 0) return -1;
    TRY(KZV_end(fl));
    TRY(KZV_endObject(fl));

    /* A field of sunflowers: their tile repeated over a polygon. */
    TRY(KZV_beginObject(fl, "field"));
    TRY(KZV_setTextureFill(fl, 450, -700, sunflowers));
    TRY(KZV_begin(fl, KZV_BEGIN_POLYGON, 480, -430));
    TRY(KZV_vertex(fl, 940, -400));
    TRY(KZV_vertex(fl, 985, -690));
    TRY(KZV_vertex(fl, 430, -720));
    TRY(KZV_vertex(fl, 480, -430)); /* back on the start: that side is implied */
    TRY(KZV_end(fl));
    TRY(KZV_endObject(fl));

    /* A round meadow with the tile stretched over it once. */
    TRY(KZV_beginObject(fl, "meadow"));
    TRY(KZV_setStretchedTextureFill(fl, -940, -690, 300, 160, tile));
    TRY(KZV_ellipse(fl, -790, -610, 300, 160));
    TRY(KZV_setFillColor(fl, rgb(70, 120, 60)));
    TRY(KZV_endObject(fl));
    return 0;
}

/* ---- lake ---- */

/* A shore from (X0, Y) to (X1, Y), bulging by DEPTH (up when positive). */
static int shore(KZV_File *fl, int32_t *id, double x0, double x1, double y, double depth,
                 double ripple) {
    int i;
    const int n = 28;
    TRY(KZV_beginSetEdge(fl, id, x0, y));
    for (i = 1; i <= n; ++i) {
        const double t = (double)i / n;
        TRY(KZV_vertexSetEdge(fl, x0 + (x1 - x0) * t,
                              y + depth * sin(PI * t) * (1.0 + 0.12 * sin(ripple * PI * t))));
    }
    TRY(KZV_endSetEdge(fl));
    return 0;
}

static int draw_lake(KZV_File *fl) {
    int32_t north, south, island_shore;
    uint32_t island, lake;
    int i;

    /* The edges and faces are definitions: they go to the main stream at
     * once, and are drawn below by reference. */
    if (shore(fl, &north, -720, -40, -390, 80, 5) != 0) return -1;
    if (shore(fl, &south, -40, -720, -390, -110, 7) != 0) return -1;
    TRY(KZV_beginSetEdge(fl, &island_shore, -420, -397));
    for (i = 1; i <= 20; ++i) {
        const double a = 2 * PI * i / 20;
        TRY(KZV_vertexSetEdge(fl, -480 + 60 * cos(a) + 4 * sin(3 * a),
                              -400 + 26 * sin(a) + 3 * cos(5 * a)));
    }
    TRY(KZV_endSetEdge(fl));

    TRY(KZV_beginSetFace(fl, &island));
    TRY(KZV_edgeSetFace(fl, island_shore, KZV_FALSE));
    TRY(KZV_endSetFace(fl));
    TRY(KZV_beginSetFace(fl, &lake));
    TRY(KZV_edgeSetFace(fl, north, KZV_FALSE));
    TRY(KZV_edgeSetFace(fl, south, KZV_FALSE));
    TRY(KZV_holeSetFace(fl, island));
    TRY(KZV_endSetFace(fl));

    TRY(KZV_beginLayer(fl, "lake", KZV_TRUE, KZV_TRUE));
    TRY(KZV_beginObject(fl, "Mill Lake"));
    TRY(KZV_setFillColor(fl, rgb(70, 120, 180)));
    TRY(KZV_face(fl, lake));
    TRY(KZV_setFillColor(fl, rgb(90, 140, 70)));
    TRY(KZV_face(fl, island));
    TRY(KZV_setLineColor(fl, rgb(40, 70, 110)));
    TRY(KZV_setLineStyle(fl, KZV_JOINT_ROUND, KZV_NO_ARROW, KZV_NO_ARROW, 3));
    TRY(KZV_edgeRange(fl, (int16_t)north, (int16_t)island_shore));
    /* Glints of the low sun on the water. */
    TRY(KZV_setLineColor(fl, rgb(250, 220, 150)));
    for (i = 0; i < 5; ++i)
        TRY(KZV_line(fl, -250 + 30 * i, -345 - 16 * i, -170 + 20 * i, -345 - 16 * i));
    TRY(KZV_endObject(fl));
    return 0;
}

/* ---- village ---- */

static int define_house(KZV_File *fl, uint32_t *id) {
    /* The box of a shape is centred on the origin (the middle of the world
     * window here) and reaches its upper-right corner at (W, H): this house
     * is drawn within -50..50 by -60..60, and a placement puts its centre at
     * the point given. */
    TRY(KZV_beginSetShape(fl, 50, 60, id));
    KZV_setFill(fl, KZV_TRUE);
    TRY(KZV_setFillColor(fl, rgb(236, 218, 182)));
    TRY(KZV_box(fl, -50, -60, 100, 70));
    TRY(KZV_setFillColor(fl, rgb(168, 62, 48)));
    TRY(KZV_begin(fl, KZV_BEGIN_POLYGON, -58, 8));
    TRY(KZV_vertex(fl, 0, 60));
    TRY(KZV_vertex(fl, 58, 8));
    TRY(KZV_end(fl));
    TRY(KZV_setFillColor(fl, rgb(110, 70, 40)));
    TRY(KZV_box(fl, -8, -60, 18, 36));
    TRY(KZV_setFillColor(fl, rgb(250, 226, 130))); /* lit windows */
    TRY(KZV_box(fl, -38, -26, 20, 18));
    TRY(KZV_box(fl, 18, -26, 20, 18));
    KZV_setFill(fl, KZV_FALSE);
    TRY(KZV_setLineColor(fl, rgb(70, 45, 30)));
    TRY(KZV_box(fl, -50, -60, 100, 70));
    TRY(KZV_endSetShape(fl));
    return 0;
}

static int define_tree(KZV_File *fl, uint32_t *id) {
    /* A tree within -30..30 by -50..50, its trunk's foot at (0, -50). */
    TRY(KZV_beginSetShape(fl, 30, 50, id));
    KZV_setFill(fl, KZV_TRUE);
    TRY(KZV_setFillColor(fl, rgb(100, 70, 45)));
    TRY(KZV_box(fl, -4, -50, 8, 40));
    TRY(KZV_setFillColor(fl, rgb(40, 95, 50)));
    TRY(KZV_circle(fl, 0, 12, 28));
    TRY(KZV_setFillColor(fl, rgb(70, 130, 70)));
    TRY(KZV_ellipse(fl, -8, 22, 22, 16));
    TRY(KZV_endSetShape(fl));
    return 0;
}

static int draw_village(KZV_File *fl, uint32_t house, uint32_t tree) {
    static const struct {
        double x, y, w, rotation;
    } houses[] = {
        {110, -140, 130, 0}, {260, -118, 105, 0}, {420, -150, 140, 0},
        {575, -112, 90, 0},  {710, -145, 120, 4},
    };
    int i;
    char name[32];

    TRY(KZV_beginLayer(fl, "village", KZV_TRUE, KZV_TRUE));
    for (i = 0; i < 5; ++i) {
        snprintf(name, sizeof name, "house %d", i + 1);
        TRY(KZV_beginObject(fl, name));
        TRY(KZV_shape(fl, house, houses[i].x, houses[i].y, houses[i].rotation, houses[i].w,
                      houses[i].w * 1.2));
        TRY(KZV_endObject(fl));
    }
    /* A row of trees along the near hills, each stamped at the centre of
     * its box, 50 units above its foot; placing the same shape again is
     * written as a short repeat. */
    TRY(KZV_beginObject(fl, "trees"));
    for (i = 0; i < 12; ++i)
        TRY(KZV_stampShape(fl, tree, -950 + 62 * i, -220 + 18 * sin(i * 0.9)));
    TRY(KZV_stampShape(fl, tree, -475, -365)); /* one on the island */
    TRY(KZV_shape(fl, tree, 860, -170, 0, 90, 150));
    TRY(KZV_endObject(fl));
    return 0;
}

/* ---- trail ---- */

static int draw_trail(KZV_File *fl) {
    int i;

    TRY(KZV_beginLayer(fl, "trail", KZV_TRUE, KZV_FALSE));
    TRY(KZV_beginObject(fl, "trail"));
    TRY(KZV_setLineColor(fl, rgb(120, 80, 50)));
    TRY(KZV_setLineDashes(fl, 0xF0F0));
    TRY(KZV_setLineStyle(fl, KZV_JOINT_ROUND, KZV_NO_ARROW, KZV_FILLED_ARROW, 4));
    TRY(KZV_begin(fl, KZV_BEGIN_CUBIC, 720, -740));
    TRY(KZV_cubic(fl, 600, -600, 300, -640, 200, -520));
    TRY(KZV_cubic(fl, 120, -420, 280, -330, 260, -230));
    TRY(KZV_end(fl));
    TRY(KZV_endObject(fl));

    /* A fence: a rail and its posts. */
    TRY(KZV_beginObject(fl, "fence"));
    TRY(KZV_setLineDashes(fl, 0xFFFF));
    TRY(KZV_setLineStyle(fl, KZV_JOINT_MITER, KZV_NO_ARROW, KZV_NO_ARROW, 3));
    TRY(KZV_setLineColor(fl, rgb(230, 225, 210)));
    TRY(KZV_begin(fl, KZV_BEGIN_POLYLINE, 430, -420));
    for (i = 1; i <= 8; ++i) TRY(KZV_vertex(fl, 430 + 70 * i, -420 + 4 * i));
    TRY(KZV_end(fl));
    for (i = 0; i <= 8; ++i) TRY(KZV_line(fl, 430 + 70 * i, -440 + 4 * i, 430 + 70 * i, -405 + 4 * i));
    TRY(KZV_endObject(fl));

    /* Summits. */
    TRY(KZV_beginObject(fl, "summits"));
    TRY(KZV_setMarkColor(fl, rgb(200, 30, 40)));
    TRY(KZV_setMarkStyle(fl, KZV_MARK_STAR, 40));
    TRY(KZV_mark(fl, -500, 60));
    TRY(KZV_mark(fl, 520, 40));
    TRY(KZV_setMarkStyle(fl, KZV_MARK_HOLLOW_CIRCLE, 30));
    TRY(KZV_mark(fl, -250, -240));
    TRY(KZV_endObject(fl));
    return 0;
}

/* ---- labels ---- */

static int draw_labels(KZV_File *fl, uint32_t tile) {
    TRY(KZV_beginLayer(fl, "labels", KZV_TRUE, KZV_FALSE));
    TRY(KZV_extension(fl, "generator", "kzvdemo"));

    TRY(KZV_beginObject(fl, "title"));
    TRY(KZV_setTextColor(fl, rgb(255, 250, 235)));
    TRY(KZV_setFont(fl, KZV_FONT_SANS_SERIF, KZV_FONT_BOLD, 70));
    TRY(KZV_setTextAlignment(fl, KZV_TEXT_TOPLEFT, 0));
    TRY(KZV_text(fl, -960, 720, "Lakeside"));
    TRY(KZV_setFont(fl, KZV_FONT_SERIF, KZV_FONT_ITALIC, 28));
    TRY(KZV_text(fl, -960, 630, "an evening drawn with libkzvwriter"));
    TRY(KZV_endObject(fl));

    TRY(KZV_beginObject(fl, "names"));
    TRY(KZV_setFont(fl, KZV_FONT_SERIF, KZV_FONT_ITALIC, 30));
    TRY(KZV_setTextAlignment(fl, KZV_TEXT_CENTER, 0));
    TRY(KZV_setTextColor(fl, rgb(225, 238, 255)));
    TRY(KZV_text(fl, -330, -462, "Mill Lake"));
    TRY(KZV_setTextColor(fl, rgb(40, 40, 40)));
    TRY(KZV_setFont(fl, KZV_FONT_SANS_SERIF, KZV_FONT_PLAIN, 24));
    TRY(KZV_setTextAlignment(fl, KZV_TEXT_BASECENTER, 6));
    TRY(KZV_text(fl, -500, 90, "North Hill"));
    TRY(KZV_setTextAlignment(fl, KZV_TEXT_BASECENTER, -4));
    TRY(KZV_text(fl, 520, 70, "Beacon"));
    TRY(KZV_setTextAlignment(fl, KZV_TEXT_BASELEFT, 25));
    TRY(KZV_text(fl, 330, -600, "to the village"));
    TRY(KZV_endObject(fl));

    /* The field's tile, framed like a stamp, and a detail of it. */
    TRY(KZV_beginObject(fl, "picture"));
    TRY(KZV_setImageStretchMode(fl, KZV_STRETCH_NEAREST));
    TRY(KZV_image(fl, tile, 800, 540, 160, 160));
    TRY(KZV_subImage(fl, tile, 0, 0, 4, 4, 800, 360, 160, 160));
    KZV_setFill(fl, KZV_FALSE);
    TRY(KZV_setLineColor(fl, rgb(255, 250, 235)));
    TRY(KZV_setLineStyle(fl, KZV_JOINT_MITER, KZV_NO_ARROW, KZV_NO_ARROW, 4));
    TRY(KZV_box(fl, 790, 530, 180, 180));
    TRY(KZV_box(fl, 790, 350, 180, 180));
    TRY(KZV_endObject(fl));
    return 0;
}

/* ---- guides (hidden) ---- */

static int draw_guides(KZV_File *fl) {
    int i;
    TRY(KZV_beginLayer(fl, "guides", KZV_FALSE, KZV_FALSE));
    TRY(KZV_setLineColor(fl, rgb(0, 160, 255)));
    TRY(KZV_setLineDashes(fl, 0xCCCC));
    for (i = -9; i <= 9; ++i) TRY(KZV_line(fl, 100 * i, -750, 100 * i, 750));
    for (i = -7; i <= 7; ++i) TRY(KZV_line(fl, -1000, 100 * i, 1000, 100 * i));
    return 0;
}

/* ---- the drawing ---- */

/* An 8 by 8 tile: sunflowers on two greens. */
static int define_tile(KZV_File *fl, uint32_t *id) {
    KZV_Color pixels[64];
    int x, y;
    for (y = 0; y < 8; ++y)
        for (x = 0; x < 8; ++x) {
            KZV_Color c = ((x / 2 + y / 2) % 2) ? rgb(88, 140, 60) : rgb(110, 160, 70);
            if (x % 4 == 1 && y % 4 == 1) c = rgb(250, 200, 40);
            if ((x % 4 == 1 && (y % 4 == 0 || y % 4 == 2)) ||
                (y % 4 == 1 && (x % 4 == 0 || x % 4 == 2)))
                c = rgb(240, 170, 30);
            pixels[y * 8 + x] = c;
        }
    TRY(KZV_setImage(fl, 8, 8, pixels, id));
    return 0;
}

/* A 64 by 64 tile of two sunflowers on rows of crop, for the field. At
 * one pixel per file unit it repeats every 3.2 millimetres. */
static int define_sunflowers(KZV_File *fl, uint32_t *id) {
    static KZV_Color pixels[64 * 64];
    static const int centres[2][2] = {{16, 20}, {48, 52}};
    int x, y, k;
    for (y = 0; y < 64; ++y)
        for (x = 0; x < 64; ++x) {
            KZV_Color c = (y / 4) % 2 ? rgb(84, 132, 56) : rgb(100, 150, 64);
            for (k = 0; k < 2; ++k) {
                const int dx = x - centres[k][0], dy = y - centres[k][1];
                const int d2 = dx * dx + dy * dy;
                if (dx == 0 && dy < -8 && dy > -20) c = rgb(60, 100, 40); /* stalk */
                if (d2 <= 81) c = rgb(250, 196, 40);
                if (d2 <= 49 && (dx * dy) % 3 == 0) c = rgb(240, 170, 30);
                if (d2 <= 16) c = rgb(110, 70, 30);
            }
            pixels[y * 64 + x] = c;
        }
    TRY(KZV_setImage(fl, 64, 64, pixels, id));
    return 0;
}

static int draw(KZV_File *fl) {
    uint32_t tile, sunflowers, house, tree;
    if (define_tile(fl, &tile) != 0) return -1;
    if (define_sunflowers(fl, &sunflowers) != 0) return -1;
    if (define_house(fl, &house) != 0) return -1;
    if (define_tree(fl, &tree) != 0) return -1;
    if (draw_sky(fl) != 0) return -1;
    if (draw_land(fl, tile, sunflowers) != 0) return -1;
    if (draw_lake(fl) != 0) return -1;
    if (draw_village(fl, house, tree) != 0) return -1;
    if (draw_trail(fl) != 0) return -1;
    if (draw_labels(fl, tile) != 0) return -1;
    if (draw_guides(fl) != 0) return -1;
    return 0;
}

static void report(const char *out, KZV_File *fl) {
    const char *why = KZV_getErrorDescription(fl);
    if (failed_call)
        fprintf(stderr, "kzvdemo: %s: line %d: %s failed: %s\n", out, failed_line, failed_call,
                why ? why : "no description");
    else
        fprintf(stderr, "kzvdemo: %s: %s\n", out, why ? why : "failed");
}

int main(int argc, char **argv) {
    const char *out = "demo.kzv";
    int compress = 1;
    int arg = 1;
    KZV_FileOptions *opt;
    KZV_File *fl;

    if (arg < argc && strcmp(argv[arg], "-p") == 0) {
        compress = 0;
        ++arg;
    }
    if (arg < argc) out = argv[arg++];
    if (arg < argc || (out[0] == '-' && out[1] != '\0')) {
        fprintf(stderr, "usage: kzvdemo [-p] [OUT.kzv]\n");
        return 2;
    }

    opt = KZV_newFileOptions();
    if (!opt) {
        fprintf(stderr, "kzvdemo: %s\n", strerror(ENOMEM));
        return 1;
    }
    /* World units of a tenth of a millimetre on a 200 x 150 mm page; 4000 x
     * 3000 file units, so a file unit is 0.05 mm. */
    KZV_setWorldFileOption(opt, -1000, 1000, -750, 750);
    KZV_setDimensionsFileOption(opt, 200, 150);
    KZV_setResolutionFileOption(opt, 4000, 3000);
    KZV_setBackgroundFileOption(opt, rgb(20, 24, 40));
    KZV_setCompressionFileOption(opt, compress);
    errno = 0;
    fl = KZV_create(out, opt);
    KZV_deleteFileOptions(opt);
    if (!fl) {
        fprintf(stderr, "kzvdemo: cannot create %s: %s\n", out,
                errno ? strerror(errno) : "unknown error");
        return 1;
    }

    if (draw(fl) != 0) {
        report(out, fl);
        KZV_discard(fl);
        return 1;
    }
    if (KZV_close(fl) != 0) {
        report(out, fl);
        KZV_discard(fl);
        return 1;
    }
    printf("kzvdemo: wrote %s\n", out);
    return 0;
}
