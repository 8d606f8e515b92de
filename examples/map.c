/*
 * map.c - a map in layers, read from a polyline file.
 *
 * Reads examples/data/island.txt (or the file named first on the command
 * line; its format is described at its top) and writes map.kzv (or the file
 * named second): one layer per "layer" line, each polyline drawn in the
 * layer's colour and width or filled as an area, towns as marks with labels.
 *
 *   kzvmap [POLYLINES [OUTPUT.kzv]]
 */
#include <kzvwriter/kzvwriter.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Reports the file's last failure and abandons the file. */
static int fail(KZV_File *fl, const char *what, int line) {
  const char *msg = KZV_getErrorDescription(fl);
  fprintf(stderr, "kzvmap: line %d: %s: %s\n", line, what, msg ? msg : "failed");
  KZV_discard(fl);
  return 1;
}

int main(int argc, char **argv) {
  const char *input = argc > 1 ? argv[1] : "examples/data/island.txt";
  const char *output = argc > 2 ? argv[2] : "map.kzv";
  FILE *in = fopen(input, "r");
  if (!in) {
    perror(input);
    return 1;
  }

  /* The window comes first: it fixes the world coordinates of the file. */
  char text[256];
  double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
  int line = 0;
  while (fgets(text, sizeof text, in)) {
    ++line;
    if (sscanf(text, "window %lf %lf %lf %lf", &xmin, &xmax, &ymin, &ymax) == 4) break;
  }
  if (xmax <= xmin || ymax <= ymin) {
    fprintf(stderr, "kzvmap: %s: no window line\n", input);
    fclose(in);
    return 1;
  }

  KZV_FileOptions *opt = KZV_newFileOptions();
  if (!opt) {
    fclose(in);
    return 1;
  }
  /* A box of the window's aspect ratio, 4 file units per 10 metres here. */
  KZV_setWorldFileOption(opt, xmin, xmax, ymin, ymax);
  KZV_setResolutionFileOption(opt, (int32_t)((xmax - xmin) / 10.0), (int32_t)((ymax - ymin) / 10.0));
  KZV_setDimensionsFileOption(opt, 200.0, 200.0 * (ymax - ymin) / (xmax - xmin));
  KZV_setBackgroundFileOption(opt, KZV_encodeRGBColor(0xB8, 0xD8, 0xF0)); /* the sea */
  KZV_File *fl = KZV_create(output, opt);
  KZV_deleteFileOptions(opt);
  if (!fl) {
    perror(output);
    fclose(in);
    return 1;
  }

  int in_path = 0; /* a polyline is open */
  int filled = 0;  /* the current layer fills its polylines */
  int styled_towns = 0; /* marks and labels of the current layer are styled */
  KZV_Color layer_color = 0;
  while (fgets(text, sizeof text, in)) {
    ++line;
    char name[128];
    unsigned color = 0;
    unsigned width = 0;
    char flag[16] = "";
    double x, y;
    const int blank = strspn(text, " \t\r\n") == strlen(text);

    /* A blank line or any other keyword ends the polyline being read. */
    if (in_path && (blank || sscanf(text, "%lf %lf", &x, &y) != 2)) {
      if (KZV_end(fl) == -1) return fail(fl, "polyline", line);
      in_path = 0;
    }
    if (blank || text[0] == '#') continue;

    if (sscanf(text, "layer %127s %x %u %15s", name, &color, &width, flag) >= 3) {
      /* Every layer starts from the default attributes. */
      if (KZV_beginLayer(fl, name, KZV_TRUE, KZV_TRUE) != 0) return fail(fl, "layer", line);
      filled = strcmp(flag, "filled") == 0;
      styled_towns = 0;
      KZV_setFill(fl, filled);
      if (KZV_setLineColor(fl, color) != 0 ||
          KZV_setLineStyle(fl, KZV_JOINT_ROUND, KZV_NO_ARROW, KZV_NO_ARROW, (uint8_t)width) != 0 ||
          (filled && KZV_setFillColor(fl, color) != 0))
        return fail(fl, "layer attributes", line);
      layer_color = color;
    } else if (sscanf(text, "town %lf %lf %127[^\r\n]", &x, &y, name) == 3) {
      /* The first town of a layer sets the styles of marks and labels:
       * round marks 2 mm wide, labels above them in a 600 m bold font. */
      if (!styled_towns) {
        if (KZV_setMarkStyle(fl, KZV_MARK_CIRCLE, 40) != 0 ||
            KZV_setMarkColor(fl, layer_color) != 0 || KZV_setTextColor(fl, layer_color) != 0 ||
            KZV_setFont(fl, KZV_FONT_SANS_SERIF, KZV_FONT_BOLD, 600) != 0 ||
            KZV_setTextAlignment(fl, KZV_TEXT_BOTTOMCENTER, 0.0) != 0)
          return fail(fl, "town style", line);
        styled_towns = 1;
      }
      if (KZV_mark(fl, x, y) != 0 || KZV_text(fl, x, y + 400.0, name) != 0)
        return fail(fl, "town", line);
    } else if (sscanf(text, "%lf %lf", &x, &y) == 2) {
      /* The first vertex opens a polyline (or an area); repeats give -2. */
      int rc = in_path ? KZV_vertex(fl, x, y)
                       : KZV_begin(fl, filled ? KZV_BEGIN_POLYGON : KZV_BEGIN_POLYLINE, x, y);
      if (rc == -1) return fail(fl, "vertex", line);
      in_path = 1;
    } else {
      fprintf(stderr, "kzvmap: %s:%d: not understood: %s", input, line, text);
    }
  }
  fclose(in);
  if (in_path && KZV_end(fl) == -1) return fail(fl, "polyline", line);

  if (KZV_close(fl) != 0) return fail(fl, "closing the file", line);
  printf("kzvmap: wrote %s\n", output);
  return 0;
}
