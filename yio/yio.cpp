// The stream layer: buffered plain files and gzip-compressed files.
//
// Choices:
// - Compressed files are gzip members (deflate with a gzip header and CRC),
//   so standard tools (zcat, gunzip) read them; reading accepts plain bytes too.
// - One 64 KiB buffer per stream: YIO_putc is a compare and a store in the
//   common case, and the system is called once per 64 KiB. A stream for
//   writing starts with 4 KiB and takes 64 KiB when that is full, before it first
//   hands bytes on, so a small file costs little memory while the file and
//   the compressor see the same pieces (64 KiB, then the rest at the close).
// - igzip's stream, level area and output buffer are one block, made with
//   the stream and not cleared: igzip sets up what it reads. Over 128 KiB,
//   the C library's allocator takes the first from the system and then
//   raises its own thresholds to keep blocks of that size, so that a
//   program writing many files reuses the memory instead of faulting in
//   fresh pages for every file. A small file is compressed with a token
//   area sized for it, which touches little of the block and gives the
//   same bytes as the full area. zlib's output buffer is made with its
//   first bytes, at the close of a small file sized for it.
// - Compressed output goes through ISA-L's igzip at level 2 where the layer
//   is built with it (YIO_HAVE_ISAL), and through zlib at level 6 otherwise.
//   KZV data is already bit-packed, so deflate finds little beyond the
//   repeats of records and coordinates: igzip level 2 finds most of them at
//   7 to 30 times zlib's speed, and zlib above level 6 gains nothing.
//   Reading always goes through zlib, which reads the output of both.
// - Spill streams (YIO_openSpill) hold a temporary stream of the caller:
//   their bytes stay in the stream's own buffer up to a bound, so a small
//   one never touches the file system, and only beyond it go to a file made
//   with mkostemp. Reading it back uses the same descriptor (no second open
//   by name), and closing the stream removes the file.
// - Failures are sticky and reported only through results; YIO_close returns
//   the result of the final flush and close, so a full disk is never a
//   silently short file.
#include "yio.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#ifdef YIO_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <atomic>

#include "yio_deflate.h"
#include "yio_fault.h"  // the operation families; counted only in test builds

namespace {

constexpr size_t kBufferSize = size_t{64} * 1024;
// A stream for writing starts with this much, and takes the whole buffer
// when it is full (one step: the allocator reuses blocks of these sizes from
// file to file, where steps in between would leave it blocks it gives back
// to the system). A spill stream starts with the whole buffer.
constexpr size_t kFirstBuffer = size_t{4} * 1024;
constexpr int kLevel = 6;
constexpr int kGzipWindow = 15 + 16;      // deflate window 32 KiB, gzip wrapper
constexpr int kAutoWindow = 15 + 32;      // inflate gzip or zlib, told by the header
#ifdef YIO_HAVE_ISAL
constexpr int kIgzipLevel = 2;
constexpr size_t kIgzipLevelBuf = ISAL_DEF_LVL2_DEFAULT;
// igzip's level area is its hash table and a token area; when the whole
// input fits the token area with this many tokens to spare, it writes the
// same bytes as with the default area (checked on every length from 1 to
// 4096 and on lengths to 64 KiB of plain KZV files, random and zero bytes).
constexpr size_t kIgzipSpareTokens = 4096;
// The block of a stream compressing with igzip: its isal_zstream, the level
// area, the output buffer, each at a multiple of 64 bytes.
constexpr size_t roundUp64(size_t n) { return (n + 63) / 64 * 64; }
constexpr size_t kIzLevelAt = roundUp64(sizeof(isal_zstream));
constexpr size_t kIzOutAt = kIzLevelAt + roundUp64(kIgzipLevelBuf);
constexpr size_t kIzAreaSize = kIzOutAt + kBufferSize;
constexpr int kBuiltInDeflate = YIO_DEFLATE_IGZIP;
#else
constexpr int kBuiltInDeflate = YIO_DEFLATE_ZLIB;
#endif

// The compressor of streams opened for writing from now on (yio_deflate.h).
std::atomic<int> deflateChoice{kBuiltInDeflate};

}  // namespace

struct YIO_File {
    // Writing: free room of the buffer. Both null while reading, so YIO_putc
    // on a reading stream takes the slow path and fails there.
    unsigned char* wpos = nullptr;
    unsigned char* wend = nullptr;
    // Reading: bytes available in the buffer.
    unsigned char* rpos = nullptr;
    unsigned char* rend = nullptr;

    int fd = -1;
    int mode = YIO_READ;
    bool compressed = false;  // deflating (through zs or iz) or inflating (through zs)
    bool zready = false;      // zs initialised
    bool failed = false;      // a write, read or codec step failed; sticky
    bool atEnd = false;       // reading: the file has no more bytes
    bool inMember = false;    // reading compressed: inside a gzip member
    // Spill streams: the buffer holds up to `bound` bytes (growing to it)
    // until the bytes go to the file made in `folder`, whose name is then in
    // `path`.
    bool spill = false;
    size_t cap = kBufferSize;               // size of buf
    size_t zcap = 0;                        // size of zbuf
    bool closing = false;                   // writing: YIO_close hands on the last bytes
    size_t bound = 0;
    std::unique_ptr<char[]> folder;
    std::unique_ptr<char[]> path;
    std::unique_ptr<unsigned char[]> buf;   // bytes as the caller sees them
    std::unique_ptr<unsigned char[]> zbuf;  // compressed bytes, on their way to or from the file
    // Memory streams (YIO_openMemory): the bytes that would go to the file
    // are appended here instead (fd stays -1); malloc'ed, as the caller
    // takes them over with YIO_closeMemory.
    bool memory = false;
    std::unique_ptr<unsigned char, void (*)(void*)> mem{nullptr, &std::free};
    size_t memSize = 0;
    size_t memCap = 0;
    z_stream zs{};
#ifdef YIO_HAVE_ISAL
    // Writing with igzip: its stream and the work area of its level. Null
    // when zlib compresses.
    std::unique_ptr<unsigned char[]> izArea;  // stream, level area, output buffer
    isal_zstream* iz = nullptr;               // in izArea
    unsigned char* izLevel = nullptr;
    unsigned char* izOut = nullptr;           // kBufferSize bytes
#endif

    ~YIO_File() {
        if (zready) {
            if (mode == YIO_WRITE) deflateEnd(&zs);
            else inflateEnd(&zs);
        }
        if (fd >= 0) ::close(fd);
        if (path) ::unlink(path.get());
    }
};

namespace {

using FilePtr = std::unique_ptr<YIO_File>;

// Writes all N bytes of P to the descriptor; false on any failure.
bool writeAll(int fd, const unsigned char* p, size_t n) noexcept {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads up to N bytes; the count, 0 at the end, -1 on failure.
ssize_t readSome(int fd, unsigned char* p, size_t n) noexcept {
    for (;;) {
        const ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

// Appends N bytes of P to the memory of F, growing it by half again as
// much (at least 4 KiB); false when there is no memory for it.
bool memoryAppend(YIO_File* f, const unsigned char* p, size_t n) noexcept {
    if (n == 0) return true;
    if (n > f->memCap - f->memSize) {
        if (n > SIZE_MAX / 2 - f->memSize) return false;
        size_t cap = f->memCap + f->memCap / 2;
        if (cap < f->memSize + n) cap = f->memSize + n;
        if (cap < kFirstBuffer) cap = kFirstBuffer;
        void* grown = std::realloc(f->mem.get(), cap);
        if (!grown) return false;
        f->mem.release();
        f->mem.reset(static_cast<unsigned char*>(grown));
        f->memCap = cap;
    }
    std::memcpy(f->mem.get() + f->memSize, p, n);
    f->memSize += n;
    return true;
}

// Hands N bytes on to where the stream's bytes go: its file, or its memory.
bool sinkOut(YIO_File* f, const unsigned char* p, size_t n) noexcept {
    if (f->memory) return memoryAppend(f, p, n);
    return writeAll(f->fd, p, n);
}

// Runs deflate over the whole pending input with FLUSH and writes what it
// produces. False on a codec or write failure.
bool deflateOut(YIO_File* f, int flush) noexcept {
    for (;;) {
        f->zs.next_out = f->zbuf.get();
        f->zs.avail_out = static_cast<uInt>(f->zcap);
        const int rc = deflate(&f->zs, flush);
        if (rc == Z_STREAM_ERROR) return false;
        const size_t produced = f->zcap - f->zs.avail_out;
        if (produced > 0 && !sinkOut(f, f->zbuf.get(), produced)) return false;
        if (flush == Z_FINISH) {
            if (rc == Z_STREAM_END) return true;
            continue;  // more output to come
        }
        if (f->zs.avail_out != 0) return true;  // all input taken, output drained
    }
}

#ifdef YIO_HAVE_ISAL
// As deflateOut, with igzip: compresses the whole pending input of f->iz,
// and with FINISH also ends the deflate stream and writes the gzip trailer.
bool igzipOut(YIO_File* f, bool finish) noexcept {
    isal_zstream& zs = *f->iz;
    zs.end_of_stream = finish ? 1 : 0;
    int stalls = 0;
    for (;;) {
        zs.next_out = f->izOut;
        zs.avail_out = static_cast<uint32_t>(kBufferSize);
        const uint32_t inBefore = zs.avail_in;
        if (isal_deflate(&zs) != COMP_OK) return false;
        const size_t produced = kBufferSize - zs.avail_out;
        if (produced > 0 && !sinkOut(f, f->izOut, produced)) return false;
        if (finish) {
            if (zs.internal_state.state == ZSTATE_END) return true;
        } else if (zs.avail_in == 0 && zs.avail_out != 0) {
            return true;  // all input taken; igzip keeps what it holds back for later calls
        }
        // igzip returns only with the input used up or the output full, so
        // a call that does neither is a fault: fail rather than loop forever.
        if (produced != 0 || zs.avail_in != inBefore) stalls = 0;
        else if (++stalls > 4) return false;
    }
}
#endif

// Compresses the N buffered bytes at P (or with FINISH, ends the stream) and
// writes the result. False on a codec or write failure. The first call sets
// the work areas: when its bytes are the whole stream (at the close), sized
// for them.
bool compressOut(YIO_File* f, unsigned char* p, size_t n, bool finish) noexcept {
#ifdef YIO_HAVE_ISAL
    if (f->iz) {
        if (f->iz->level_buf == nullptr) {
            size_t size = kIgzipLevelBuf;
            const size_t fit = ISAL_DEF_LVL2_REQ + ISAL_DEF_LVL2_TOKEN_SIZE * (n + kIgzipSpareTokens);
            if (f->closing && fit < size) size = fit;
            f->iz->level_buf = f->izLevel;
            f->iz->level_buf_size = static_cast<uint32_t>(size);
        }
        f->iz->next_in = p;
        f->iz->avail_in = static_cast<uint32_t>(n);
        return igzipOut(f, finish);
    }
#endif
    if (!f->zbuf) {
        f->zcap = f->closing && n < kBufferSize / 2 ? n + n / 8 + 1024 : kBufferSize;
        f->zbuf.reset(new (std::nothrow) unsigned char[f->zcap]);
        if (!f->zbuf) return false;
    }
    f->zs.next_in = p;
    f->zs.avail_in = static_cast<uInt>(n);
    return deflateOut(f, finish ? Z_FINISH : Z_NO_FLUSH);
}

bool spillOut(YIO_File* f) noexcept;

// Grows the write buffer of F to TO bytes, or with TO 0 doubles it up to
// LIMIT, keeping what it holds. False when there is no memory for it.
bool growBuffer(YIO_File* f, size_t limit, size_t to = 0) noexcept {
    const size_t cap = to != 0 ? to : f->cap <= limit / 2 ? f->cap * 2 : limit;
    std::unique_ptr<unsigned char[]> grown{new (std::nothrow) unsigned char[cap]};
    if (!grown) return false;
    const size_t used = static_cast<size_t>(f->wpos - f->buf.get());
    std::memcpy(grown.get(), f->buf.get(), used);
    f->buf = std::move(grown);
    f->cap = cap;
    f->wpos = f->buf.get() + used;
    f->wend = f->buf.get() + cap;
    return true;
}

// Hands the buffered bytes to the file (through deflate when compressing) and
// empties the buffer. False, and the stream failed, when anything went wrong.
// A spill stream still in memory takes its full buffer to spillOut instead,
// and a buffer below its full size grows instead while the stream is open
// (without memory to grow, the bytes go on at once).
bool drain(YIO_File* f) noexcept {
    if (f->failed) return false;
    if (f->spill && f->fd < 0) return spillOut(f);
    if (f->cap < kBufferSize && !f->closing && growBuffer(f, kBufferSize, kBufferSize)) return true;
    unsigned char* const start = f->buf.get();
    const size_t n = static_cast<size_t>(f->wpos - start);
    f->wpos = start;
    if (n == 0) return true;
    bool ok;
    if (f->compressed) {
        ok = compressOut(f, start, n, false);
    } else {
        ok = sinkOut(f, start, n);
    }
    if (!ok) {
        f->failed = true;
        f->wpos = f->wend = nullptr;  // every later putc fails at once
    }
    return ok;
}

// Refills the read buffer; false at the end of the data or on failure.
bool refill(YIO_File* f) noexcept {
    if (f->atEnd || f->failed) return false;
    unsigned char* const out = f->buf.get();
    if (!f->compressed) {
        const ssize_t r = readSome(f->fd, out, f->cap);  // a rewound spill stream keeps its buffer
        if (r <= 0) {
            if (r < 0) f->failed = true;
            f->atEnd = true;
            return false;
        }
        f->rpos = out;
        f->rend = out + r;
        return true;
    }
    f->zs.next_out = out;
    f->zs.avail_out = static_cast<uInt>(kBufferSize);
    while (f->zs.avail_out == kBufferSize) {
        if (f->zs.avail_in == 0) {
            const ssize_t r = readSome(f->fd, f->zbuf.get(), kBufferSize);
            if (r < 0) { f->failed = true; break; }
            if (r == 0) {
                if (f->inMember) f->failed = true;  // a truncated member is damage, not the end
                break;
            }
            f->zs.next_in = f->zbuf.get();
            f->zs.avail_in = static_cast<uInt>(r);
        }
        f->inMember = true;
        const int rc = inflate(&f->zs, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            f->inMember = false;
            // gzip allows several members one after another; go on with the next.
            if (inflateReset(&f->zs) != Z_OK) { f->failed = true; break; }
            continue;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) { f->failed = true; break; }
    }
    const size_t produced = kBufferSize - f->zs.avail_out;
    if (produced == 0) {
        f->atEnd = true;
        return false;
    }
    f->rpos = out;
    f->rend = out + produced;
    return true;
}

// True when the next two bytes of FD are the gzip magic; leaves them in zbuf
// as input for inflate, or in buf as plain data.
bool sniffGzip(YIO_File* f) noexcept {
    unsigned char* head = f->buf.get();
    size_t got = 0;
    while (got < 2) {
        const ssize_t r = readSome(f->fd, head + got, 2 - got);
        if (r < 0) { f->failed = true; break; }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    if (got == 2 && head[0] == 0x1F && head[1] == 0x8B) {
        std::memcpy(f->zbuf.get(), head, 2);
        f->zs.next_in = f->zbuf.get();
        f->zs.avail_in = 2;
        return true;
    }
    f->rpos = head;
    f->rend = head + got;
    return false;
}

// Sets up the compressor chosen for a stream opened for writing.
bool startDeflate(YIO_File* f) noexcept {
#ifdef YIO_HAVE_ISAL
    if (deflateChoice.load() == YIO_DEFLATE_IGZIP) {
        f->izArea.reset(new (std::nothrow) unsigned char[kIzAreaSize]);
        if (!f->izArea) return false;
        unsigned char* const area = f->izArea.get();
        f->iz = new (area) isal_zstream;  // isal_deflate_init sets it up
        f->izLevel = area + kIzLevelAt;
        f->izOut = area + kIzOutAt;
        isal_deflate_init(f->iz);
        f->iz->level_buf = nullptr;  // set with the first bytes (compressOut)
        f->iz->level = kIgzipLevel;
        f->iz->gzip_flag = IGZIP_GZIP;
        f->iz->flush = NO_FLUSH;
        f->compressed = true;
        return true;
    }
#endif
    if (deflateInit2(&f->zs, kLevel, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    f->zready = true;
    f->compressed = true;
    return true;
}

YIO_File* openOn(int fd, int mode, int kind, bool memory = false) noexcept {
    if (fd < 0 && !memory) return nullptr;
    FilePtr f{new (std::nothrow) YIO_File};
    if (!f) {
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    f->fd = fd;
    f->memory = memory;
    if ((mode != YIO_READ && mode != YIO_WRITE) || (kind != YIO_PLAIN && kind != YIO_ZLIB)) return nullptr;
    f->mode = mode;
    f->cap = mode == YIO_WRITE ? kFirstBuffer : kBufferSize;
    f->buf.reset(new (std::nothrow) unsigned char[f->cap]);
    if (!f->buf) return nullptr;
    if (mode == YIO_WRITE) {
        if (kind == YIO_ZLIB && !startDeflate(f.get())) return nullptr;
        f->wpos = f->buf.get();
        f->wend = f->buf.get() + f->cap;
    } else if (kind == YIO_ZLIB) {
        f->zcap = kBufferSize;
        f->zbuf.reset(new (std::nothrow) unsigned char[f->zcap]);
        if (!f->zbuf) return nullptr;
        if (inflateInit2(&f->zs, kAutoWindow) != Z_OK) return nullptr;
        f->zready = true;
        f->compressed = sniffGzip(f.get());
    }
    return f.release();
}

#ifdef YIO_FAULT_INJECTION
// Test builds: call counters and the planned faults (yio_fault.h).
std::atomic<long> faultCalls[YIO_FAULT_COUNT];
std::atomic<long> faultAt[YIO_FAULT_COUNT];
std::atomic<long> faultsInjected{0};

// Counts a call of OP; true when this is the call planned to fail.
bool injectFault(int op) noexcept {
    const long n = ++faultCalls[op];
    if (n != faultAt[op].load()) return false;
    ++faultsInjected;
    return true;
}
#else
constexpr bool injectFault(int) noexcept { return false; }
#endif

// The stream's device failed: nothing more goes in or comes out.
void markFailed(YIO_File* f) noexcept {
    f->failed = true;
    if (f->mode == YIO_WRITE) f->wpos = f->wend = nullptr;
    else f->rpos = f->rend = nullptr;
}

// Makes the temporary file of the spill stream F in its folder. COUNTED:
// this is an open of its own for fault injection (not part of YIO_openSpill).
// False with errno set when no file can be made.
bool makeSpillFile(YIO_File* f, bool counted) noexcept {
    if (counted && injectFault(YIO_FAULT_OPEN)) return false;
    static constexpr char kName[] = "/kzvXXXXXX";
    const size_t n = std::strlen(f->folder.get());
    std::unique_ptr<char[]> name{new (std::nothrow) char[n + sizeof kName]};
    if (!name) {
        errno = ENOMEM;
        return false;
    }
    std::memcpy(name.get(), f->folder.get(), n);
    std::memcpy(name.get() + n, kName, sizeof kName);
    // A fresh name that no one else can have made or will make: created
    // exclusively, readable and writable by the owner only.
    const int fd = ::mkostemp(name.get(), O_CLOEXEC);
    if (fd < 0) return false;
    f->fd = fd;
    f->path = std::move(name);
    return true;
}

// The spill stream F has filled its buffer in memory: the buffer grows
// toward the bound, or (at the bound, or with no memory to grow) the bytes
// go to the temporary file, which takes every later byte. False, and the
// stream failed, when the file cannot be made or written.
bool spillOut(YIO_File* f) noexcept {
    unsigned char* const start = f->buf.get();
    const size_t used = static_cast<size_t>(f->wpos - start);
    if (used < f->bound && growBuffer(f, f->bound)) return true;
    if (!makeSpillFile(f, true) || !writeAll(f->fd, start, used)) {
        markFailed(f);
        return false;
    }
    f->wpos = start;
    f->wend = start + f->cap;
    return true;
}

size_t writeBytes(YIO_File* f, const unsigned char* p, size_t size) noexcept {
    size_t done = 0;
    while (done < size) {
        if (f->wpos == f->wend && !drain(f)) break;
        const size_t room = static_cast<size_t>(f->wend - f->wpos);
        const size_t n = size - done < room ? size - done : room;
        std::memcpy(f->wpos, p + done, n);
        f->wpos += n;
        done += n;
    }
    return done;
}

int putcSlow(YIO_File* f, int c) noexcept {
    if (f->mode != YIO_WRITE || !drain(f)) return -1;
    *f->wpos++ = static_cast<unsigned char>(c);
    return c & 0xFF;
}

}  // namespace

extern "C" YIO_File* YIO_open(const char* name, int mode, int kind) noexcept {
    if (injectFault(YIO_FAULT_OPEN)) return nullptr;
    if (!name) return nullptr;
    const int flags = mode == YIO_WRITE ? O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC : O_RDONLY | O_CLOEXEC;
    int fd;
    do {
        fd = ::open(name, flags, 0666);  // the umask takes away what it should
    } while (fd < 0 && errno == EINTR);
    return openOn(fd, mode, kind);
}

extern "C" YIO_File* YIO_fdopen(int fd, int mode, int kind) noexcept {
    if (injectFault(YIO_FAULT_OPEN)) {
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    return openOn(fd, mode, kind);
}

extern "C" YIO_File* YIO_openMemory(int kind) noexcept {
    if (injectFault(YIO_FAULT_OPEN)) return nullptr;
    return openOn(-1, YIO_WRITE, kind, true);
}

extern "C" int YIO_closeMemory(YIO_File* f, unsigned char** data, size_t* size) noexcept {
    *data = nullptr;
    *size = 0;
    if (!f) return -1;
    if (!f->memory) {
        YIO_close(f);
        return -1;
    }
    FilePtr owned{f};
    if (injectFault(YIO_FAULT_CLOSE) || f->failed) return -1;
    f->closing = true;
    if (!drain(f)) return -1;
    if (f->compressed && !compressOut(f, nullptr, 0, true)) return -1;
    // An empty stream still hands out a block, so that success always comes
    // with a pointer to free.
    if (!f->mem) {
        f->mem.reset(static_cast<unsigned char*>(std::malloc(1)));
        if (!f->mem) return -1;
    }
    *data = f->mem.release();
    *size = f->memSize;
    return 0;
}

extern "C" YIO_File* YIO_openSpill(const char* folder, size_t bound) noexcept {
    if (injectFault(YIO_FAULT_OPEN)) return nullptr;
    if (!folder) {
        errno = EINVAL;
        return nullptr;
    }
    FilePtr f{new (std::nothrow) YIO_File};
    const size_t n = std::strlen(folder) + 1;
    if (f) f->folder.reset(new (std::nothrow) char[n]);
    if (f && f->folder) f->buf.reset(new (std::nothrow) unsigned char[kBufferSize]);
    if (!f || !f->buf) {
        errno = ENOMEM;
        return nullptr;
    }
    std::memcpy(f->folder.get(), folder, n);
    f->mode = YIO_WRITE;
    f->spill = true;
    f->bound = bound;
    f->cap = kBufferSize;
    if (bound == 0 && !makeSpillFile(f.get(), false)) return nullptr;
    f->wpos = f->buf.get();
    f->wend = f->wpos + (bound == 0 || bound > kBufferSize ? kBufferSize : bound);
    return f.release();
}

extern "C" int YIO_rewind(YIO_File* f) noexcept {
    if (!f || !f->spill || f->mode != YIO_WRITE || f->failed) return -1;
    unsigned char* const start = f->buf.get();
    if (f->fd < 0) {
        // All in memory: the written bytes are the read buffer, and there
        // is nothing beyond them.
        f->rpos = start;
        f->rend = f->wpos;
        f->atEnd = true;
    } else {
        // Counted as an open: the bytes on disk are opened for reading.
        if (injectFault(YIO_FAULT_OPEN)) {
            markFailed(f);
            return -1;
        }
        f->closing = true;
        if (!drain(f)) return -1;
        if (::lseek(f->fd, 0, SEEK_SET) != 0) {
            markFailed(f);
            return -1;
        }
        f->rpos = f->rend = start;
        f->atEnd = false;
    }
    f->wpos = f->wend = nullptr;
    f->mode = YIO_READ;
    return 0;
}

extern "C" const char* YIO_spillName(const YIO_File* f) noexcept {
    return f && f->path ? f->path.get() : nullptr;
}

extern "C" int YIO_putc(YIO_File* f, int c) noexcept {
    if (injectFault(YIO_FAULT_PUTC)) {
        markFailed(f);
        return -1;
    }
    if (f->wpos != f->wend) [[likely]] {
        *f->wpos++ = static_cast<unsigned char>(c);
        return c & 0xFF;
    }
    return putcSlow(f, c);
}

extern "C" size_t YIO_write(YIO_File* f, const void* buf, size_t size) noexcept {
    if (injectFault(YIO_FAULT_WRITE)) {
        // A device that takes part of the bytes, then fails.
        const size_t done = f->mode == YIO_WRITE && !f->failed && buf
                                ? writeBytes(f, static_cast<const unsigned char*>(buf), size / 2)
                                : 0;
        markFailed(f);
        return done;
    }
    if (f->mode != YIO_WRITE || f->failed) return 0;
    if (size == 0) return 0;
    if (!buf) return 0;
    return writeBytes(f, static_cast<const unsigned char*>(buf), size);
}

extern "C" size_t YIO_read(YIO_File* f, void* buf, size_t size) noexcept {
    if (injectFault(YIO_FAULT_READ)) {
        markFailed(f);
        return 0;
    }
    if (f->mode != YIO_READ || !buf) return 0;
    auto* out = static_cast<unsigned char*>(buf);
    size_t done = 0;
    while (done < size) {
        if (f->rpos == f->rend && !refill(f)) break;
        const size_t avail = static_cast<size_t>(f->rend - f->rpos);
        const size_t n = size - done < avail ? size - done : avail;
        std::memcpy(out + done, f->rpos, n);
        f->rpos += n;
        done += n;
    }
    return done;
}

extern "C" int YIO_eof(YIO_File* f) noexcept {
    if (f->mode != YIO_READ) return 1;  // nothing to read: a copy loop ends at once
    if (f->rpos != f->rend) return 0;
    return refill(f) ? 0 : 1;  // looks ahead, so the end shows right after the last byte
}

extern "C" int YIO_close(YIO_File* f) noexcept {
    const bool fault = injectFault(YIO_FAULT_CLOSE);
    if (!f) return fault ? -1 : 0;
    FilePtr owned{f};
    bool ok = !f->failed;
    if (f->mode == YIO_WRITE && !(f->spill && f->fd < 0)) {  // a spill in memory is simply dropped
        f->closing = true;
        ok = drain(f) && ok;
        if (ok && f->compressed) ok = compressOut(f, nullptr, 0, true);
    }
    const int fd = f->fd;
    f->fd = -1;
    // close() reports deferred write errors (e.g. on network file systems).
    if (fd >= 0 && ::close(fd) != 0 && f->mode == YIO_WRITE) ok = false;
    return ok && !fault ? 0 : -1;
}

extern "C" int YIO_deflateBuiltIn(void) noexcept { return kBuiltInDeflate; }

extern "C" int YIO_deflateUse(int which) noexcept {
    if (which != YIO_DEFLATE_ZLIB && which != kBuiltInDeflate) return -1;
    deflateChoice = which;
    return 0;
}

#ifdef YIO_FAULT_INJECTION
extern "C" void YIO_faultReset(void) noexcept {
    for (int op = 0; op < YIO_FAULT_COUNT; ++op) {
        faultCalls[op] = 0;
        faultAt[op] = 0;
    }
    faultsInjected = 0;
}

extern "C" void YIO_faultAt(int op, long n) noexcept {
    if (op >= 0 && op < YIO_FAULT_COUNT) faultAt[op] = n;
}

extern "C" long YIO_faultCalls(int op) noexcept {
    return op >= 0 && op < YIO_FAULT_COUNT ? faultCalls[op].load() : 0;
}

extern "C" long YIO_faultsInjected(void) noexcept { return faultsInjected.load(); }
#endif
