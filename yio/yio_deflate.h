/*
 * yio_deflate.h - which compressor writes YIO_ZLIB streams.
 *
 * The stream layer compresses with ISA-L's igzip where it is built with it
 * and with zlib otherwise; both write the same gzip container, read back by
 * zlib. These calls let tests and benchmarks run both compressors of one
 * build. They are not part of the library's interface.
 *
 * Plain C99; includable on its own from C and C++.
 */
#ifndef YIO_DEFLATE_H
#define YIO_DEFLATE_H

#include "yio.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The compressors. */
enum { YIO_DEFLATE_ZLIB = 0, YIO_DEFLATE_IGZIP = 1 };

/** The compressor this build uses by default: YIO_DEFLATE_IGZIP when built
 *  with ISA-L, YIO_DEFLATE_ZLIB otherwise. */
int YIO_deflateBuiltIn(void) YIO_NOEXCEPT;

/** Makes every stream opened for writing from now on compress with WHICH
 *  (streams already open keep theirs). 0 on success, -1 when this build
 *  does not have WHICH. Process-wide; not meant for concurrent use. */
int YIO_deflateUse(int which) YIO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* YIO_DEFLATE_H */
