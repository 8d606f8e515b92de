/* Writes a small plain KZV file through the installed library and checks
 * that the headers and the library agree on the version. */
#include <kzvwriter/kzvwriter.h>

#include <stdio.h>
#include <string.h>

/* Prints the message while fl still exists and discards fl last, so callers must not use it
   afterwards; the constant 1 lets main write return fail(...). */
static int fail(KZV_File *fl, const char *what) {
  const char *msg = KZV_getErrorDescription(fl);
  fprintf(stderr, "consumer_c: %s failed: %s\n", what, msg ? msg : "(no message)");
  KZV_discard(fl);
  return 1;
}

int main(int argc, char **argv) {
  static const unsigned char magic[8] = {0x4B, 0x5A, 0x56, 0x98, 0xE1, 0x00, 0x00, 0x04};
  const char *path = argc > 1 ? argv[1] : "consumer_c.kzv";
  /* A part the library leaves unset stays -1 and shows up as a mismatch below. */
  int major = -1, minor = -1, patch = -1;
  const char *version = KZV_getVersion(&major, &minor, &patch);
  /* The macros are fixed when this program is compiled, while the variables come from the library
     it runs with. */
  if (major != KZV_VERSION_MAJOR || minor != KZV_VERSION_MINOR || patch != KZV_VERSION_PATCH ||
      strcmp(version, KZV_VERSION_STRING) != 0) {
    fprintf(stderr, "consumer_c: headers are %s, library is %s\n", KZV_VERSION_STRING, version);
    return 1;
  }

  KZV_FileOptions *opt = KZV_newFileOptions();
  if (!opt) return 1;
  KZV_setWorldFileOption(opt, 0.0, 10.0, 0.0, 10.0);
  /* Must stay off, since the final check compares the file's raw first bytes with magic. */
  KZV_setCompressionFileOption(opt, 0);
  KZV_File *fl = KZV_create(path, opt);
  /* Released before fl is tested, so both outcomes free the options. */
  KZV_deleteFileOptions(opt);
  if (!fl) {
    perror(path);
    return 1;
  }
  if (KZV_beginLayer(fl, "roads", KZV_TRUE, KZV_TRUE) != 0) return fail(fl, "KZV_beginLayer");
  if (KZV_begin(fl, KZV_BEGIN_POLYLINE, 1.0, 1.0) != 0 || KZV_vertex(fl, 4.0, 2.0) != 0 ||
      KZV_vertex(fl, 9.0, 8.0) != 0 || KZV_end(fl) != 0)
    return fail(fl, "polyline");
  if (KZV_text(fl, 5.0, 5.0, "hello") != 0) return fail(fl, "KZV_text");
  if (KZV_close(fl) != 0) return fail(fl, "KZV_close");

  unsigned char head[8] = {0};
  FILE *in = fopen(path, "rb");
  /* An unopened file counts as 0 bytes and a 5-byte file gives 5; either fails the size test
     before memcmp runs. */
  const size_t n = in ? fread(head, 1, sizeof head, in) : 0;
  if (in) fclose(in);
  if (n != sizeof head || memcmp(head, magic, sizeof magic) != 0) {
    fprintf(stderr, "consumer_c: %s does not start with a KZV header\n", path);
    return 1;
  }
  printf("consumer_c: wrote %s with libkzvwriter %s\n", path, version);
  return 0;
}
