/*
 * yio.h - the stream layer: buffered plain or gzip-compressed files.
 *
 * Failures are reported only through results; nothing is printed. Writes are
 * buffered, so a full disk may first show at YIO_close, which then fails.
 *
 * Plain C99; includable on its own from C and C++.
 */
#ifndef YIO_H
#define YIO_H

#include <stddef.h>

#ifndef YIO_NOEXCEPT
#  ifdef __cplusplus
#    define YIO_NOEXCEPT noexcept
#  else
#    define YIO_NOEXCEPT
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** An open stream; opaque. */
typedef struct YIO_File YIO_File;

/** Access modes. */
enum { YIO_READ = 0, YIO_WRITE = 1 };
/** Kinds: bytes stored as written, or compressed in a gzip container. */
enum { YIO_PLAIN = 0, YIO_ZLIB = 1 };

/** Opens NAME for reading or writing (MODE) as a plain or compressed stream
 *  (KIND). Writing creates or truncates the file with mode 0666 & ~umask.
 *  Reading a YIO_ZLIB stream also accepts plain bytes. NULL on failure. */
YIO_File *YIO_open(const char *name, int mode, int kind) YIO_NOEXCEPT;

/** As YIO_open, on the already open descriptor FD, which the stream owns from
 *  then on (YIO_close closes it, also when this call fails). For files made
 *  with mkstemp. NULL on failure. */
YIO_File *YIO_fdopen(int fd, int mode, int kind) YIO_NOEXCEPT;

/** Opens a stream for writing, plain or compressed (KIND), whose bytes go to
 *  memory instead of a file: the bytes YIO_open's file would hold, the same
 *  for the same writes. YIO_closeMemory ends it. NULL on failure. */
YIO_File *YIO_openMemory(int kind) YIO_NOEXCEPT;

/** Flushes and finishes the memory stream F, releases it and stores its
 *  bytes in *DATA (a block from malloc, which the caller frees; never NULL
 *  on success, also for no bytes) and their count in *SIZE. 0 on success;
 *  -1 (*DATA NULL, *SIZE 0) when any write failed, memory ran out, or F is
 *  not a memory stream (F is released all the same). */
int YIO_closeMemory(YIO_File *f, unsigned char **data, size_t *size) YIO_NOEXCEPT;

/** Opens a spill stream for writing: a plain stream that keeps its bytes in
 *  memory up to BOUND bytes and moves them to a temporary file in FOLDER
 *  once it holds more. The file is made with mkstemp (a fresh name, created
 *  exclusively, readable and writable by the owner only) and removed when
 *  the stream is closed. A BOUND of 0 makes the file at once. After the
 *  last write, YIO_rewind turns the stream into one that reads the bytes
 *  back. NULL on failure (no memory, or with BOUND 0 no file, errno set). */
YIO_File *YIO_openSpill(const char *folder, size_t bound) YIO_NOEXCEPT;

/** Ends writing the spill stream F and opens what was written for reading,
 *  from its first byte, on the same stream. 0 on success; -1 when F is not
 *  a spill stream open for writing, when any write to it failed or when its
 *  bytes cannot be read back. */
int YIO_rewind(YIO_File *f) YIO_NOEXCEPT;

/** The name of the temporary file of the spill stream F, or NULL while it
 *  has none (its bytes are all in memory) and for other streams. */
const char *YIO_spillName(const YIO_File *f) YIO_NOEXCEPT;

/** Writes the byte C & 0xFF. Returns that byte, or -1 on failure. */
int YIO_putc(YIO_File *f, int c) YIO_NOEXCEPT;

/** Writes SIZE bytes of BUF; returns the number written, SIZE on success.
 *  A SIZE of 0 returns 0 (success). */
size_t YIO_write(YIO_File *f, const void *buf, size_t size) YIO_NOEXCEPT;

/** Reads up to SIZE bytes into BUF; returns the number read (0 at the end or
 *  on failure). */
size_t YIO_read(YIO_File *f, void *buf, size_t size) YIO_NOEXCEPT;

/** Non-zero once a stream open for reading has no more bytes (or has failed),
 *  so that a copy loop "while (!YIO_eof(f))" always ends. */
int YIO_eof(YIO_File *f) YIO_NOEXCEPT;

/** Flushes, finishes the compressed stream, closes the file and releases F
 *  (NULL is accepted). 0 on success; non-zero when any buffered byte could not
 *  be written or any earlier write failed, and on a stream open for reading
 *  when a read failed (a read failure otherwise looks like the end of the
 *  data to YIO_read and YIO_eof). */
int YIO_close(YIO_File *f) YIO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* YIO_H */
