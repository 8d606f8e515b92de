// kzvwriter module: the client interface. Creation options, the file
// lifecycle, the world-to-file mapping, layers, paths, simple primitives, the
// fill switch and the client colour packing functions.
#include "kzvwriter_internal.h"
#include "array.hpp"
#include "kzvfunction_internal.h"

#include "kzvtype.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <unistd.h>

namespace kzvw {

namespace {

constexpr const char* kModule = "kzvwriter";

constexpr std::array<const char*, ERR_COUNT> errstr{
    "I/O error",
    "Not enough memory",
    "Too many defined images",
    "Too many defined edges",
    "Too many defined faces",
    "Too many defined shapes",
    "Definitions cannot be nested",
    "Edges cannot be nested",
    "Faces cannot be nested",
    "Shapes cannot be nested",
    "Function is invalid inside shape definition",
    "Function is invalid outside shape definition",
    "Function is invalid outside primitive definition",
    "Function is invalid outside edge definition",
    "Function is invalid outside face definition",
    "Incorrect primitive definition type for function",
    "Invalid image identifier",
    "Invalid source rectangle dimensions",
    "Invalid sub-image rectangle dimensions",
    "Invalid destination rectangle dimensions",
    "Invalid edge identifier",
    "Invalid face identifier",
    "Invalid shape identifier",
    "Insufficient number of points for primitive",
    "Font size too big",
    "Number of cubic control points is not a multiple of three",
    "Function is invalid for a file not written to memory",
};

// The defaults; never changed.
constexpr KZV_FileOptions defopt{
    -100.0, 100.0, -100.0, 100.0,  // world window
    100.0,  100.0,                 // millimetres
    4096,   4096,                  // resolution
    0,                             // quantized
    0x00FFFFFFu,                   // white
    1,                             // compressed
};

// The largest Size the format holds; a circle radius from here on fails in
// the Size encoder.
constexpr double kSizeLimit = 4194304.0;  // 0x400000
// The largest Size, and so the longest text a record holds.
constexpr size_t kSizeMax = 0x3FFFFF;

}  // namespace

const char* message(Err e) noexcept { return errstr[e]; }

int report(KZV_File* fl, int cls, Err e, int line) noexcept {
    KZVE__setContextDescription(fl->error.get(), cls, errstr[e], kModule, line);
    return -1;
}

void world2kzv(const KZV_File* fl, double* x, double* y) noexcept {
    if (x) *x = world2kzvX(fl, *x);
    if (y) *y = world2kzvY(fl, *y);
}

void kzv2world(const KZV_File* fl, double* x, double* y) noexcept {
    if (x)
        *x = (*x - fl->kzv.xmin) / (fl->kzv.xmax - fl->kzv.xmin) *
                 (fl->world.xmax - fl->world.xmin) +
             fl->world.xmin;
    if (y)
        *y = (*y - fl->kzv.ymin) / (fl->kzv.ymax - fl->kzv.ymin) *
                 (fl->world.ymax - fl->world.ymin) +
             fl->world.ymin;
}

void quantization(const KZV_File* fl, double* x, double* y) noexcept {
    if (fl->raw != 0) return;
    if (x) *x = roundHalfUp(*x);
    if (y) *y = roundHalfUp(*y);
}

void mapPoint(const KZV_File* fl, double* x, double* y) noexcept {
    world2kzv(fl, x, y);
    quantization(fl, x, y);
}

double lengthX(const KZV_File* fl, double w) noexcept {
    return w * (fl->kzv.xmax - fl->kzv.xmin) / (fl->world.xmax - fl->world.xmin);
}

double lengthY(const KZV_File* fl, double h) noexcept {
    return h * (fl->kzv.ymax - fl->kzv.ymin) / (fl->world.ymax - fl->world.ymin);
}

std::atomic<size_t> layerMemory{kLayerMemory};

}  // namespace kzvw

using namespace kzvw;

// ---- Version ----

extern "C" const char* KZV_getVersion(int* major, int* minor, int* patch) noexcept {
    // The macros as this library was built, not as the caller's headers say.
    if (major) *major = KZV_VERSION_MAJOR;
    if (minor) *minor = KZV_VERSION_MINOR;
    if (patch) *patch = KZV_VERSION_PATCH;
    return KZV_VERSION_STRING;
}

// ---- Creation options ----

extern "C" KZV_FileOptions* KZV_newFileOptions(void) noexcept {
    return new (std::nothrow) KZV_FileOptions(defopt);
}

extern "C" void KZV_deleteFileOptions(KZV_FileOptions* opt) noexcept {
    std::unique_ptr<KZV_FileOptions> owned{opt};
}

extern "C" void KZV_setWorldFileOption(KZV_FileOptions* opt, double xmin, double xmax, double ymin,
                                       double ymax) noexcept {
    opt->wxmin = xmin;
    opt->wxmax = xmax;
    opt->wymin = ymin;
    opt->wymax = ymax;
}

extern "C" void KZV_setDimensionsFileOption(KZV_FileOptions* opt, double w, double h) noexcept {
    opt->width_mm = w;
    opt->height_mm = h;
}

extern "C" void KZV_setResolutionFileOption(KZV_FileOptions* opt, int32_t w, int32_t h) noexcept {
    opt->width_res = w;
    opt->height_res = h;
}

extern "C" void KZV_setQuantizationFileOption(KZV_FileOptions* opt, int enabled) noexcept {
    opt->raw = enabled == 0 ? 1 : 0;
}

extern "C" void KZV_setBackgroundFileOption(KZV_FileOptions* opt, KZV_Color color) noexcept {
    opt->bgcolor = color & 0x00FFFFFFu;
}

extern "C" void KZV_setCompressionFileOption(KZV_FileOptions* opt, int comp) noexcept {
    opt->comp = comp != 0 ? 1 : 0;
}

// ---- Files ----

KZV_File::~KZV_File() {
    // Closing the layer stream removes its temporary file, if it made one;
    // the main stream is still open here only when creation or close failed
    // part-way.
    layers_file.reset();
    if (global && global->file) {
        YIO_close(global->file);
        global->file = nullptr;
    }
}

namespace {

using FilePtr = std::unique_ptr<KZV_File>;

// The file box for options O, centred on the origin.
Box fileBox(const KZV_FileOptions& o) noexcept {
    Box b;
    if (o.raw != 0) {
        b.xmin = -(o.wxmax - o.wxmin) * 0.5;
        b.ymin = -(o.wymax - o.wymin) * 0.5;
        b.xmax = (o.wxmax - o.wxmin) * 0.5;
        b.ymax = (o.wymax - o.wymin) * 0.5;
    } else {
        b.xmin = -static_cast<double>(o.width_res) * 0.5;
        b.ymin = -static_cast<double>(o.height_res) * 0.5;
        b.xmax = static_cast<double>(o.width_res) * 0.5;
        b.ymax = static_cast<double>(o.height_res) * 0.5;
    }
    return b;
}

// Whether options O give a mapping without division by zero or non-finite
// scales. Checked before anything is created. A mirrored window (an edge
// beyond its opposite) is refused as well: its scale is negative, so the
// aspect correction would flip and squeeze the other axis and every length
// (radii, extents, widths) would come out negative.
bool mappable(const KZV_FileOptions& o) noexcept {
    if (o.raw == 0 && (o.width_res < 1 || o.height_res < 1)) return false;
    const double ww = o.wxmax - o.wxmin;
    const double wh = o.wymax - o.wymin;
    if (!std::isfinite(ww) || !std::isfinite(wh) || !(ww > 0.0) || !(wh > 0.0)) return false;
    const Box b = fileBox(o);
    const double scx = (b.xmax - b.xmin) / ww;
    const double scy = (b.ymax - b.ymin) / wh;
    return std::isfinite(scx) && std::isfinite(scy) && scx != 0.0 && scy != 0.0;
}

// Widens the world window about its centre to the file box's aspect ratio
// and sets the scale, the smaller of the two axis scales.
void correctWorld(KZV_File* fl) noexcept { fl->scale = kzv::grid::correctAspect(fl->world, fl->kzv); }

// The folder for the temporary file: $TMPDIR when set, else the system's.
std::string tempFolder() {
    const char* dir = std::getenv("TMPDIR");
    if (dir && dir[0] != '\0') return dir;
    return P_tmpdir;
}

// Builds the file record around the opened main stream OUT. Returns null
// with errno set when something cannot be had; the record's destructor then
// releases whatever was acquired, the temporary file included. May throw
// std::bad_alloc from the string copies.
FilePtr createState(StreamPtr out, const char* filename, bool memory) {
    FilePtr fl{new KZV_File};
    fl->filename = filename;
    // The arrays first: their allocation cannot fail softly (it ends the
    // process), and nothing should be on disk yet if it does.
    fl->primitive.pts.reset(paCreate(32));
    fl->edge.pts.reset(paCreate(32));
    fl->edge.modes.reset(ucaCreate(32));
    fl->edge.segments.reset(ulaCreate(32));
    fl->face.edges.reset(laCreate(32));
    fl->face.holes.reset(ulaCreate(32));

    fl->error.reset(KZVE_createContext(fl->filename.c_str()));
    if (!fl->error) {
        errno = ENOMEM;
        return nullptr;
    }
    fl->global.reset(KZVF_CreateState(out.get(), fl->error.get()));
    if (!fl->global) {
        errno = ENOMEM;
        return nullptr;
    }
    out.release();  // global->file from here on; closed by the destructor
    fl->global->color_size = KZV_COLOR_RGB;

    // The layer stream stays in memory up to layerMemory bytes and only
    // beyond that goes to a temporary file, made when it is needed with a
    // fresh name (mkostemp: exclusive, owner-only).
    // A file written to memory keeps its whole drawing there.
    fl->layers_file.reset(YIO_openSpill(tempFolder().c_str(), memory ? SIZE_MAX : layerMemory.load(std::memory_order_relaxed)));
    if (!fl->layers_file) return nullptr;
    fl->layers.reset(KZVF_CreateState(fl->layers_file.get(), fl->error.get()));
    if (!fl->layers) {
        errno = ENOMEM;
        return nullptr;
    }
    fl->cur = fl->layers.get();
    return fl;
}

// Releases FL keeping errno as the failure left it.
void releaseKeepingErrno(FilePtr& fl) noexcept {
    const int saved = errno;
    fl.reset();
    errno = saved;
}

}  // namespace

namespace {

// KZV_create and KZV_createMemory: OPEN opens the main stream (the options
// checked first, so that nothing is touched for options that cannot be
// mapped); NAME names the output in messages; MEMORY keeps the whole
// drawing in memory until the close.
template <class Open>
KZV_File* createFile(const char* name, const KZV_FileOptions* opt, bool memory, Open&& open) noexcept {
    try {
        const KZV_FileOptions& o = opt ? *opt : defopt;
        if (!mappable(o)) {
            errno = EINVAL;
            return nullptr;
        }
        StreamPtr out{open(o.comp == 1 ? YIO_ZLIB : YIO_PLAIN)};
        if (!out) return nullptr;
        FilePtr fl = createState(std::move(out), name, memory);
        if (!fl) return nullptr;
        fl->memory = memory ? 1 : 0;

        fl->raw = o.raw;
        fl->world = Box{o.wxmin, o.wxmax, o.wymin, o.wymax};
        fl->kzv = fileBox(o);
        correctWorld(fl.get());
        fl->map = Mapping{{fl->world.xmin, fl->world.ymin},
                          {fl->world.xmax - fl->world.xmin, fl->world.ymax - fl->world.ymin},
                          {fl->kzv.xmax - fl->kzv.xmin, fl->kzv.ymax - fl->kzv.ymin},
                          {fl->kzv.xmin, fl->kzv.ymin}};

        // The file point size holds the box corners, the resolution (in raw
        // mode too) and the millimetres: all four go into the header.
        const uint8_t sizes[] = {
            KZVT_MinPointSize(fl->kzv.xmin, fl->kzv.ymin),
            KZVT_MinPointSize(fl->kzv.xmax, fl->kzv.ymax),
            KZVT_MinPointSize(static_cast<double>(o.width_res), static_cast<double>(o.height_res)),
            KZVT_MinPointSize(o.width_mm, o.height_mm),
        };
        uint8_t p = 0;
        for (const uint8_t s : sizes)
            if (s > p) p = s;
        fl->global->point_size = p;
        fl->global->rel_point_size = p;  // each point size is also a relative point size
        fl->global->color_size = KZV_COLOR_RGB;
        fl->layer.point_size = p;
        fl->layer.rel_point_size = p;
        fl->layer.color_size = KZV_COLOR_RGB;
        fl->layers->point_size = p;
        fl->layers->rel_point_size = p;
        fl->layers->color_size = KZV_COLOR_RGB;

        if (KZVT_Header(fl->global.get(), static_cast<double>(o.width_res),
                        static_cast<double>(o.height_res), fl->kzv.xmin, fl->kzv.ymin,
                        fl->kzv.xmax, fl->kzv.ymax, o.width_mm, o.height_mm, o.bgcolor) != 0) {
            releaseKeepingErrno(fl);
            return nullptr;
        }
        return fl.release();
    } catch (...) {
        // Only allocation throws here; everything acquired is released by then.
        errno = ENOMEM;
        return nullptr;
    }
}

}  // namespace

extern "C" KZV_File* KZV_create(const char* filename, const KZV_FileOptions* opt) noexcept {
    return createFile(filename, opt, false, [&](int kind) { return YIO_open(filename, YIO_WRITE, kind); });
}

extern "C" KZV_File* KZV_createMemory(const KZV_FileOptions* opt) noexcept {
    return createFile("(memory)", opt, true, [](int kind) { return YIO_openMemory(kind); });
}

namespace {

// A reader enters the layer stream with the palette that the main stream
// left in force (an indexed image hands its palette over, a shape may set
// one), while the layer stream was written against the default palette up to
// its first layer record: index colours drawn before it would select other
// entries, or entries that do not exist. Where the two differ, the main
// stream ends with the default palette; G is at the colour size RGB here.
int restoreLayerPalette(KZVF_State* g) noexcept {
    KZVF_State defaults{};
    KZVF_ResetStateDefaults(&defaults);
    if (KZVF_ComparePalette(g, &defaults) == 0) return 0;
    return KZVF_SetPalette(g, defaults.palette.length, defaults.palette.colors);
}

// KZV_close up to the release; 0, or -1 after a report. The file record
// keeps every handle, so a failure here leaves nothing open that the
// destructor does not close.
int completeFile(KZV_File* fl) noexcept {
    // An open shape definition holds the main stream's pending bits in its
    // working state: it is ended first, as KZV_endSetShape would end it.
    if (fl->shape.defining != 0 && KZV_endSetShape(fl) != 0) return -1;
    // Open path, edge and face definitions are simply not written.
    KZVF_State* g = fl->global.get();
    if (KZVF_SetColorSize(g, fl->layer.color_size) != 0) return -1;
    if (KZVF_SetPointSize(g, fl->layer.point_size) != 0) return -1;
    if (KZVF_SetRelPointSize(g, fl->layer.rel_point_size) != 0) return -1;
    if (restoreLayerPalette(g) != 0) return -1;
    if (KZVT_Flush(g) != 0) return -1;
    if (KZVT_Flush(fl->layers.get()) != 0) return -1;

    // The layer state must not write into the stream once it reads.
    fl->layers->file = nullptr;
    if (YIO_rewind(fl->layers_file.get()) != 0) return KZV_REPORT(fl, KZV_ERR_SYSTEM, ERR_IO);

    std::array<unsigned char, 1024> buffer;
    while (YIO_eof(fl->layers_file.get()) == 0) {
        const size_t count = YIO_read(fl->layers_file.get(), buffer.data(), buffer.size());
        if (YIO_write(g->file, buffer.data(), count) != count)
            return KZV_REPORT(fl, KZV_ERR_SYSTEM, ERR_IO);
    }
    // To the copy loop a failed read looks like the end of the data; closing
    // the temporary stream tells the two apart, so that a drawing cut short
    // is never taken for a complete file.
    if (YIO_close(fl->layers_file.release()) != 0) return KZV_REPORT(fl, KZV_ERR_SYSTEM, ERR_IO);

    // With a buffering stream the last bytes, and with compression the whole
    // trailer, reach the disk only now: a failure here is a short file.
    YIO_File* out = g->file;
    g->file = nullptr;
    if (fl->memory != 0) {
        unsigned char* data = nullptr;
        size_t size = 0;
        if (YIO_closeMemory(out, &data, &size) != 0) return KZV_REPORT(fl, KZV_ERR_SYSTEM, ERR_IO);
        fl->bytes.reset(data);
        fl->bytes_size = size;
        return 0;
    }
    if (YIO_close(out) != 0) return KZV_REPORT(fl, KZV_ERR_SYSTEM, ERR_IO);
    return 0;
}

}  // namespace

extern "C" int KZV_close(KZV_File* fl) noexcept {
    if (fl->close_failed != 0) return -1;
    if (completeFile(fl) != 0) {
        fl->close_failed = 1;
        return -1;
    }
    FilePtr owned{fl};
    return 0;
}

extern "C" void KZV_discard(KZV_File* fl) noexcept { FilePtr owned{fl}; }

extern "C" int KZV_closeMemory(KZV_File* fl, void** data, size_t* size) noexcept {
    *data = nullptr;
    *size = 0;
    if (fl->close_failed != 0) return -1;
    if (fl->memory == 0) return KZV_REPORT(fl, KZV_ERR_CONTEXT, ERR_NOT_MEMORY);
    if (completeFile(fl) != 0) {
        fl->close_failed = 1;
        return -1;
    }
    FilePtr owned{fl};
    *data = fl->bytes.release();
    *size = fl->bytes_size;
    return 0;
}

extern "C" void KZV_freeMemory(void* data) noexcept { std::free(data); }

extern "C" int KZV_getErrorCode(const KZV_File* fl) noexcept {
    return KZVE_getContextCode(fl->error.get());
}

extern "C" const char* KZV_getErrorDescription(const KZV_File* fl) noexcept {
    return KZVE_getContextDescription(fl->error.get());
}

// ---- Colour packing ----

namespace {

// Clamps to 0..1 (NaN to 0, so that the conversion below is always defined),
// scales to MAXLEVEL and truncates.
uint32_t channel(double v, double maxlevel) noexcept {
    if (!(v > 0.0)) v = 0.0;
    if (v > 1.0) v = 1.0;
    return static_cast<uint32_t>(v * maxlevel);
}

}  // namespace

extern "C" KZV_Color KZV_encodeRGBAColor(uint8_t r, uint8_t g, uint8_t b, double alpha) noexcept {
    return (uint32_t{r} << 24) | (uint32_t{g} << 16) | (uint32_t{b} << 8) | channel(alpha, 255.0);
}

extern "C" int KZV_decodeRGBAColor(KZV_Color color, uint8_t* r, uint8_t* g, uint8_t* b,
                                   double* alpha) noexcept {
    if (r) *r = static_cast<uint8_t>(color >> 24);
    if (g) *g = static_cast<uint8_t>(color >> 16);
    if (b) *b = static_cast<uint8_t>(color >> 8);
    if (alpha) *alpha = static_cast<double>(color & 0xFFu) / 255.0;
    return 0;
}

extern "C" KZV_Color KZV_encodeRGBColor(uint8_t r, uint8_t g, uint8_t b) noexcept {
    return (uint32_t{r} << 16) | (uint32_t{g} << 8) | uint32_t{b};
}

extern "C" int KZV_decodeRGBColor(KZV_Color color, uint8_t* r, uint8_t* g, uint8_t* b) noexcept {
    if (r) *r = static_cast<uint8_t>(color >> 16);
    if (g) *g = static_cast<uint8_t>(color >> 8);
    if (b) *b = static_cast<uint8_t>(color);
    return (color & 0xFF000000u) != 0 ? -1 : 0;
}

extern "C" KZV_Color KZV_encodeGAColor(double gray, double alpha) noexcept {
    return (channel(gray, 65535.0) << 16) | channel(alpha, 65535.0);
}

extern "C" int KZV_decodeGAColor(KZV_Color color, double* gray, double* alpha) noexcept {
    if (gray) *gray = static_cast<double>(color >> 16) / 65535.0;
    if (alpha) *alpha = static_cast<double>(color & 0xFFFFu) / 65535.0;
    return 0;
}

extern "C" KZV_Color KZV_encodeG8Color(double gray) noexcept { return channel(gray, 255.0); }

extern "C" int KZV_decodeG8Color(KZV_Color color, double* gray) noexcept {
    if (gray) *gray = static_cast<double>(color & 0xFFu) / 255.0;
    return color > 0xFFu ? -1 : 0;
}

extern "C" KZV_Color KZV_encodeG12Color(double gray) noexcept { return channel(gray, 4095.0); }

extern "C" int KZV_decodeG12Color(KZV_Color color, double* gray) noexcept {
    if (gray) *gray = static_cast<double>(color & 0xFFFu) / 4095.0;
    return color > 0xFFFu ? -1 : 0;
}

extern "C" KZV_Color KZV_encodeG16Color(double gray) noexcept { return channel(gray, 65535.0); }

extern "C" int KZV_decodeG16Color(KZV_Color color, double* gray) noexcept {
    if (gray) *gray = static_cast<double>(color & 0xFFFFu) / 65535.0;
    return color > 0xFFFFu ? -1 : 0;
}

// ---- Layers, objects and extensions ----

extern "C" int KZV_beginLayer(KZV_File* fl, const char* name, uint8_t vis, uint8_t detect) noexcept {
    if (fl->shape.defining != 0) return KZV_REPORT(fl, KZV_ERR_CONTEXT, ERR_INSHAPE);
    // The record writer's own checks: a record that passes them starts a
    // layer for the reader, even if the stream then fails part-way.
    const bool accepted = name != nullptr && vis <= 1 && detect <= 1 && name[0] != '\0' &&
                          std::strlen(name) <= kSizeMax;
    const int result = KZVF_Layer(fl->cur, vis, detect, name);
    if (accepted) {
        // Mirror the reader: defaults and layer sizes; the pending bits are
        // left alone (the record's own alignment has completed them).
        KZVF_ResetStateDefaults(fl->cur);
        fl->cur->color_size = fl->layer.color_size;
        fl->cur->point_size = fl->layer.point_size;
        fl->cur->rel_point_size = fl->layer.rel_point_size;
        fl->fill = 0;
    }
    return result;
}

extern "C" int KZV_beginObject(KZV_File* fl, const char* name) noexcept {
    if (fl->shape.defining != 0) return KZV_REPORT(fl, KZV_ERR_CONTEXT, ERR_INSHAPE);
    return KZVF_Object(fl->cur, name);
}

extern "C" int KZV_endObject(KZV_File* fl) noexcept { return KZV_beginObject(fl, ""); }

extern "C" int KZV_extension(KZV_File* fl, const char* parameter, const char* value) noexcept {
    return KZVF_Extension(fl->cur, parameter, value);
}

// ---- Paths ----

namespace {

void endPrimitive(KZV_File* fl) noexcept {
    fl->primitive.defining = 0;
    fl->primitive.quantized_vertices = 0;
    fl->primitive.repeats = 0;
    fl->primitive.pts->ncoords = 0;
}

// Counts N given points that were dropped as repeats; saturates, since only
// small counts are ever compared.
void countRepeats(PrimitiveDef& p, uint32_t n) noexcept {
    p.repeats = p.repeats > UINT32_MAX - n ? UINT32_MAX : p.repeats + n;
}

// Raises the path's relative point size to the smallest size of (DX, DY).
void raiseRelPointSize(PrimitiveDef& p, double dx, double dy) noexcept {
    const uint8_t s = KZVT_MinRelPointSize(dx, dy);
    if (s > p.rel_point_size) p.rel_point_size = s;
}

// Stores the relative point from the last point to (X, Y) and raises the
// path's relative point size to hold it.
void addRelative(PrimitiveDef& p, double x, double y) noexcept {
    const double dx = x - p.last_x;
    const double dy = y - p.last_y;
    kzv::pointAdd(p.pts.get(), dx, dy);
    p.last_x = x;
    p.last_y = y;
    raiseRelPointSize(p, dx, dy);
}

// v for v >= 0, -v - 1 below: the bits of v in two's complement, sign aside.
constexpr uint32_t stepBits(int32_t v) noexcept {
    return static_cast<uint32_t>(v < 0 ? -(v + 1) : v);
}
constexpr uint32_t unitBits(int32_t v) noexcept { return static_cast<uint32_t>(v) + 1u; }

// mapPoint, with the quantized mapping inline.
void mapVertex(const KZV_File* fl, double& x, double& y) noexcept {
    if (fl->raw == 0) [[likely]] {
        x = roundHalfUp(world2kzvX(fl, x));
        y = roundHalfUp(world2kzvY(fl, y));
    } else {
        mapPoint(fl, &x, &y);
    }
}

// KZVT_MinPointSize of a mapped point, inline for the integer sizes of a
// quantized file (the same limits, as in relPointSizeOfSteps).
uint8_t pointSizeOf(const KZV_File* fl, double x, double y) noexcept {
    if (fl->raw == 0 && std::fabs(x) <= 32767.0 && std::fabs(y) <= 32767.0) [[likely]] {
        const uint32_t m = stepBits(static_cast<int32_t>(x)) | stepBits(static_cast<int32_t>(y));
        return m <= 127 ? 16 : m <= 2047 ? 24 : 32;
    }
    return KZVT_MinPointSize(x, y);
}

// The cold ends of quantizedVertex, each its own call so that the straight
// path saves no registers: a repeat, a step that needs the general size,
// and a step that needs more room first.
[[gnu::noinline]] int repeatedVertex(PrimitiveDef& p) noexcept {
    countRepeats(p, 1);
    return -2;
}

[[gnu::noinline]] int wideStep(PrimitiveDef& p, double dx, double dy) noexcept {
    raiseRelPointSize(p, dx, dy);
    return 0;
}

int integerStep(PrimitiveDef& p, double dx, double dy) noexcept;

[[gnu::noinline]] int stepAfterGrowing(PrimitiveDef& p, double x, double y, double dx,
                                        double dy) noexcept {
    kzv::pointAdd(p.pts.get(), dx, dy);
    p.last_x = x;
    p.last_y = y;
    return integerStep(p, dx, dy);
}

// The size of a stored step: two ORs for one within +-32767 (integral, as
// every difference of two quantized coordinates is; NaN and the infinities
// fail the test), the general size for any other.
inline int integerStep(PrimitiveDef& p, double dx, double dy) noexcept {
    if (std::fabs(dx) <= 32767.0 && std::fabs(dy) <= 32767.0) [[likely]] {
        const auto ix = static_cast<int32_t>(dx);   // integral and in range: exact
        const auto iy = static_cast<int32_t>(dy);
        p.size_bits[0] |= stepBits(ix) | stepBits(iy);
        p.size_bits[2] |= unitBits(ix) | unitBits(iy);
        return 0;
    }
    return wideStep(p, dx, dy);
}

// KZV_vertex for a polyline or polygon of a quantized file, once the point is
// mapped: every coordinate there is an integer (or NaN or infinite, from such
// input), and so is every difference of two of them.
inline int quantizedVertex(PrimitiveDef& p, double x, double y) noexcept {
    if (x == p.last_x && y == p.last_y) [[unlikely]] return repeatedVertex(p);
    const double dx = x - p.last_x;
    const double dy = y - p.last_y;
    PointArray* pa = p.pts.get();
    const uint32_t n = pa->ncoords;
    if (pa->alloc_size - n < 2) [[unlikely]] return stepAfterGrowing(p, x, y, dx, dy);
    pa->coords[n] = dx;
    pa->coords[n + 1] = dy;
    pa->ncoords = n + 2;
    p.last_x = x;
    p.last_y = y;
    return integerStep(p, dx, dy);
}

#if defined(__SSE2__)
// A vertex of a quantized path that the paired path below leaves to the
// scalar one: a coordinate at 2^31 or beyond, NaN or infinite.
[[gnu::noinline]] int scalarVertex(KZV_File* fl, double x, double y) noexcept {
    return quantizedVertex(fl->primitive, roundHalfUp(world2kzvX(fl, x)),
                           roundHalfUp(world2kzvY(fl, y)));
}

// Both coordinates at once, x in the low lane: the same operations lane by
// lane as world2kzvX, world2kzvY and roundHalfUp (IEEE arithmetic is the
// same in either form), so the same doubles, for coordinates below 2^31 in
// magnitude (the range of the two-lane conversion); false for any other.
inline bool mapPair(const KZV_File* fl, double x, double y, __m128d& out) noexcept {
    const Mapping& m = fl->map;
    const __m128d v = _mm_add_pd(
        _mm_mul_pd(_mm_div_pd(_mm_sub_pd(_mm_set_pd(y, x), _mm_loadu_pd(m.world_min)),
                              _mm_loadu_pd(m.world_size)),
                   _mm_loadu_pd(m.kzv_size)),
        _mm_loadu_pd(m.kzv_min));
    const __m128d sign = _mm_set1_pd(-0.0);
    if (_mm_movemask_pd(_mm_cmplt_pd(_mm_andnot_pd(sign, v), _mm_set1_pd(0x1p31))) != 3)
        return false;
    const __m128d t = _mm_cvtepi32_pd(_mm_cvttpd_epi32(v));   // towards zero
    if (_mm_movemask_pd(_mm_cmpeq_pd(t, v)) == 3) {
        out = v;   // on the grid already
        return true;
    }
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d f = _mm_sub_pd(t, _mm_and_pd(_mm_cmplt_pd(v, t), one));       // floor
    const __m128d up = _mm_cmpge_pd(_mm_sub_pd(v, f), _mm_set1_pd(0.5));
    out = _mm_or_pd(_mm_add_pd(f, _mm_and_pd(up, one)), _mm_and_pd(v, sign));
    return true;
}

// The low lane of V, and the high one.
inline double lowLane(__m128d v) noexcept { return _mm_cvtsd_f64(v); }
inline double highLane(__m128d v) noexcept { return _mm_cvtsd_f64(_mm_unpackhi_pd(v, v)); }

// Both coordinates of the stored step D within +-32767 (false for NaN).
inline bool pairWithinSteps(__m128d d) noexcept {
    const __m128d mag = _mm_andnot_pd(_mm_set1_pd(-0.0), d);
    return _mm_movemask_pd(_mm_cmple_pd(mag, _mm_set1_pd(32767.0))) == 3;
}

// The stored step D (x low) within +-32767 in both coordinates; the step
// and unit bits of its two coordinates, by lane, in the low four lanes.
inline bool integerStepBits(__m128d d, __m128i& bits) noexcept {
    if (!pairWithinSteps(d)) return false;
    const __m128i i = _mm_cvttpd_epi32(d);   // integral and in range: exact
    const __m128i step = _mm_xor_si128(i, _mm_srai_epi32(i, 31));
    const __m128i unit = _mm_add_epi32(i, _mm_set1_epi32(1));
    bits = _mm_unpacklo_epi64(step, unit);
    return true;
}

// What became of a mapped vertex R of a path or an edge: a repeat of the
// last point, a step D that needs more room first, or the step D stored
// with R as the new last point.
enum class PairStep { Repeat, Full, Stored };

inline PairStep storePairStep(PointArray* pa, double& last_x, double& last_y, __m128d r,
                              __m128d& d) noexcept {
    const __m128d last = _mm_set_pd(last_y, last_x);
    if (_mm_movemask_pd(_mm_cmpeq_pd(r, last)) == 3) [[unlikely]] return PairStep::Repeat;
    d = _mm_sub_pd(r, last);
    const uint32_t n = pa->ncoords;
    if (pa->alloc_size - n < 2) [[unlikely]] return PairStep::Full;
    _mm_storeu_pd(pa->coords + n, d);
    pa->ncoords = n + 2;
    _mm_storel_pd(&last_x, r);
    _mm_storeh_pd(&last_y, r);
    return PairStep::Stored;
}

// quantizedVertex on both coordinates at once.
inline int pairedVertex(KZV_File* fl, double x, double y) noexcept {
    PrimitiveDef& p = fl->primitive;
    __m128d r;
    if (!mapPair(fl, x, y, r)) [[unlikely]] return scalarVertex(fl, x, y);
    __m128d d;
    switch (storePairStep(p.pts.get(), p.last_x, p.last_y, r, d)) {
    case PairStep::Repeat: return repeatedVertex(p);
    case PairStep::Full: return stepAfterGrowing(p, lowLane(r), highLane(r), lowLane(d), highLane(d));
    case PairStep::Stored: break;
    }
    __m128i bits;
    if (!integerStepBits(d, bits)) [[unlikely]] return wideStep(p, lowLane(d), highLane(d));
    auto* acc = reinterpret_cast<__m128i*>(p.size_bits);
    _mm_storeu_si128(acc, _mm_or_si128(_mm_loadu_si128(acc), bits));
    return 0;
}
#endif

// KZV_vertex in every other case: outside a path, in a path of another kind,
// or in a raw file, where the coordinates keep their fractions.
[[gnu::noinline]] int generalVertex(KZV_File* fl, double x, double y) noexcept {
    PrimitiveDef& p = fl->primitive;
    if (p.defining == 0) return KZV_REPORT(fl, KZV_ERR_CONTEXT, ERR_NOTINPRIMITIVE);
    if (p.type != KZV_BEGIN_POLYLINE && p.type != KZV_BEGIN_POLYGON)
        return KZV_REPORT(fl, KZV_ERR_CONTEXT, ERR_PRIMITIVETYPE);
    mapPoint(fl, &x, &y);
    if (x == p.last_x && y == p.last_y) {
        countRepeats(p, 1);
        return -2;
    }
    addRelative(p, x, y);
    return 0;
}

}  // namespace

extern "C" int KZV_begin(KZV_File* fl, int type, double x, double y) noexcept {
    PrimitiveDef& p = fl->primitive;
    if (p.defining != 0) return KZV_REPORT(fl, KZV_ERR_CONTEXT, ERR_NESTEDPRIMITIVE);
    p.defining = 1;
    p.type = type;
    p.quantized_vertices =
        fl->raw == 0 && (type == KZV_BEGIN_POLYLINE || type == KZV_BEGIN_POLYGON) ? 1 : 0;
    p.rel_point_size = 3;
    std::fill(std::begin(p.size_bits), std::end(p.size_bits), 0u);
    p.repeats = 0;
    p.pts->ncoords = 0;
#if defined(__SSE2__)
    if (__m128d r; fl->raw == 0 && mapPair(fl, x, y, r)) [[likely]] {
        x = lowLane(r);
        y = highLane(r);
    } else {
        mapVertex(fl, x, y);
    }
#else
    mapVertex(fl, x, y);
#endif
    p.x = p.last_x = x;
    p.y = p.last_y = y;
    return 0;
}

extern "C" int KZV_vertex(KZV_File* fl, double x, double y) noexcept {
    PrimitiveDef& p = fl->primitive;
    if (p.quantized_vertices == 0) [[unlikely]] return generalVertex(fl, x, y);
#if defined(__SSE2__)
    return pairedVertex(fl, x, y);
#else
    return quantizedVertex(p, roundHalfUp(world2kzvX(fl, x)), roundHalfUp(world2kzvY(fl, y)));
#endif
}

extern "C" int KZV_cubic(KZV_File* fl, double ctrl1_x, double ctrl1_y, double ctrl2_x,
                         double ctrl2_y, double end_x, double end_y) noexcept {
    PrimitiveDef& p = fl->primitive;
    if (p.defining == 0) return KZV_REPORT(fl, KZV_ERR_CONTEXT, ERR_NOTINPRIMITIVE);
    if (p.type != KZV_BEGIN_CUBIC) return KZV_REPORT(fl, KZV_ERR_CONTEXT, ERR_PRIMITIVETYPE);
    world2kzv(fl, &ctrl1_x, &ctrl1_y);
    world2kzv(fl, &ctrl2_x, &ctrl2_y);
    world2kzv(fl, &end_x, &end_y);
    quantization(fl, &ctrl1_x, &ctrl1_y);
    quantization(fl, &ctrl2_x, &ctrl2_y);
    quantization(fl, &end_x, &end_y);
    if (ctrl1_x == p.last_x && ctrl1_y == p.last_y && ctrl2_x == p.last_x &&
        ctrl2_y == p.last_y && end_x == p.last_x && end_y == p.last_y) {
        countRepeats(p, 3);
        return -2;
    }
    addRelative(p, ctrl1_x, ctrl1_y);
    addRelative(p, ctrl2_x, ctrl2_y);
    addRelative(p, end_x, end_y);
    return 0;
}

extern "C" int KZV_end(KZV_File* fl) noexcept {
    PrimitiveDef& p = fl->primitive;
    if (p.defining == 0) return KZV_REPORT(fl, KZV_ERR_CONTEXT, ERR_NOTINPRIMITIVE);
    KZVF_State* st = fl->cur;
    // The size records go out before the counts are checked, as a reader
    // would see them; a failing one leaves the path open.
    if (ensurePointSize(st, pointSizeOf(fl, p.x, p.y)) != 0) return -1;
    if (ensureRelPointSize(st, p.relPointSize()) != 0) return -1;

    uint32_t n = p.pts->ncoords / 2;
    const double* pts = p.pts->coords;
    int result = -1;
    switch (p.type) {
    case KZV_BEGIN_POLYLINE:
        if (p.npts() < 1) return KZV_REPORT(fl, KZV_ERR_PARAM, ERR_POINTS);
        if (n == 0) {
            endPrimitive(fl);
            return -2;
        }
        // Every stored point fits the size just made current.
        result = kzvf::trackedPath(st, kzvf::TrackedPath::Polyline, p.x, p.y, pts, n);
        break;
    case KZV_BEGIN_POLYGON:
        if (p.npts() < 2) return KZV_REPORT(fl, KZV_ERR_PARAM, ERR_POINTS);
        if (n < 2) {
            endPrimitive(fl);
            return -2;
        }
        // A last vertex back on the start closes the polygon; the record
        // closes it anyway, so that side is left out.
        if (p.last_x == p.x && p.last_y == p.y) {
            n -= 1;
            if (n < 2) return KZV_REPORT(fl, KZV_ERR_PARAM, ERR_POINTS);
        }
        result = kzvf::trackedPath(st,
                                   fl->fill == 1 ? kzvf::TrackedPath::FillPolygon
                                                 : kzvf::TrackedPath::DrawPolygon,
                                   p.x, p.y, pts, n);
        break;
    case KZV_BEGIN_CUBIC:
        if (n % 3 != 0) return KZV_REPORT(fl, KZV_ERR_INTERNAL, ERR_CUBICCTRLPOINTS);
        if (p.npts() < 3) return KZV_REPORT(fl, KZV_ERR_PARAM, ERR_POINTS);
        if (n < 3) {
            endPrimitive(fl);
            return -2;
        }
        result = fl->fill == 1 ? KZVF_FillCubicBezier(st, p.x, p.y, pts, n / 3)
                               : KZVF_DrawCubicBezier(st, p.x, p.y, pts, n / 3);
        break;
    default:
        // Not a path kind: nothing can be written, but the failure is said.
        endPrimitive(fl);
        return KZV_REPORT(fl, KZV_ERR_CONTEXT, ERR_PRIMITIVETYPE);
    }
    endPrimitive(fl);
    return result;
}

extern "C" int KZV_cancel(KZV_File* fl) noexcept {
    if (fl->primitive.defining == 0) return KZV_REPORT(fl, KZV_ERR_CONTEXT, ERR_NOTINPRIMITIVE);
    endPrimitive(fl);
    return 0;
}

// ---- Simple primitives ----

namespace {

// Point size for the absolute position (X, Y), then relative point size for
// the operand (DX, DY): each record only where cur holds another size.
int sizesFor(KZVF_State* st, double x, double y, double dx, double dy) noexcept {
    if (ensurePointSize(st, KZVT_MinPointSize(x, y)) != 0) return -1;
    return ensureRelPointSize(st, KZVT_MinRelPointSize(dx, dy));
}

}  // namespace

extern "C" int KZV_line(KZV_File* fl, double x1, double y1, double x2, double y2) noexcept {
    mapPoint(fl, &x1, &y1);
    mapPoint(fl, &x2, &y2);
    const double dx = x2 - x1;
    const double dy = y2 - y1;
    if (dx == 0.0 && dy == 0.0) return -2;
    if (sizesFor(fl->cur, x1, y1, dx, dy) != 0) return -1;
    return KZVF_Line(fl->cur, x1, y1, dx, dy);
}

extern "C" int KZV_box(KZV_File* fl, double x, double y, double w, double h) noexcept {
    double ux = x + w;
    double uy = y + h;
    mapPoint(fl, &x, &y);
    mapPoint(fl, &ux, &uy);
    const double dx = ux - x;
    const double dy = uy - y;
    if (dx == 0.0 || dy == 0.0) return -2;
    if (sizesFor(fl->cur, x, y, dx, dy) != 0) return -1;
    return fl->fill == 1 ? KZVF_FillBox(fl->cur, x, y, dx, dy) : KZVF_DrawBox(fl->cur, x, y, dx, dy);
}

extern "C" int KZV_ellipse(KZV_File* fl, double x, double y, double w, double h) noexcept {
    double cx = x;
    double cy = y;
    double ux = x + w * 0.5;
    double uy = y + h * 0.5;
    mapPoint(fl, &cx, &cy);
    mapPoint(fl, &ux, &uy);
    double ex = ux - cx;
    double ey = uy - cy;
    if (ex == 0.0 || ey == 0.0) {
        // Rounding collapsed it on an axis: keep the exact half extents
        // from the unrounded mapping; only the centre stays rounded.
        double mx = x;
        double my = y;
        ux = x + w * 0.5;
        uy = y + h * 0.5;
        world2kzv(fl, &mx, &my);
        world2kzv(fl, &ux, &uy);
        ex = ux - mx;
        ey = uy - my;
    }
    if (sizesFor(fl->cur, cx, cy, ex, ey) != 0) return -1;
    return fl->fill == 1 ? KZVF_FillEllipse(fl->cur, cx, cy, ex, ey)
                         : KZVF_DrawEllipse(fl->cur, cx, cy, ex, ey);
}

extern "C" int KZV_circle(KZV_File* fl, double x, double y, double radius) noexcept {
    double cx = x;
    double cy = y;
    mapPoint(fl, &cx, &cy);
    const double r = radius * fl->scale;
    // Only a positive whole number of file units is a circle record; the
    // rest, negative and NaN radii included, goes the ellipse's way, whose
    // record writer rejects extents that are not positive.
    if (!(r > 0.0) || r != std::floor(r)) return KZV_ellipse(fl, x, y, 2.0 * radius, 2.0 * radius);
    if (ensurePointSize(fl->cur, KZVT_MinPointSize(cx, cy)) != 0) return -1;
    // Radii beyond the Size range (infinity included) have no defined
    // conversion; the smallest one out of range fails in the Size encoder
    // in exactly the same way.
    const uint32_t size = r < kSizeLimit ? static_cast<uint32_t>(r) : 0x400000u;
    return fl->fill == 1 ? KZVF_FillCircle(fl->cur, cx, cy, size)
                         : KZVF_DrawCircle(fl->cur, cx, cy, size);
}

extern "C" int KZV_arc(KZV_File* fl, double x, double y, double w, double h, double start,
                       double end) noexcept {
    mapPoint(fl, &x, &y);
    double hx = lengthX(fl, w);
    double hy = lengthY(fl, h);
    quantization(fl, &hx, &hy);
    hx *= 0.5;
    hy *= 0.5;
    if (hx == 0.0 || hy == 0.0) return -2;
    if (sizesFor(fl->cur, x, y, hx, hy) != 0) return -1;
    return fl->fill == 1 ? KZVF_FillArc(fl->cur, x, y, hx, hy, start, end)
                         : KZVF_DrawArc(fl->cur, x, y, hx, hy, start, end);
}

extern "C" int KZV_mark(KZV_File* fl, double x, double y) noexcept {
    mapPoint(fl, &x, &y);
    if (ensurePointSize(fl->cur, KZVT_MinPointSize(x, y)) != 0) return -1;
    return KZVF_Mark(fl->cur, x, y);
}

extern "C" int KZV_text(KZV_File* fl, double x, double y, const char* text) noexcept {
    if (text[0] == '\0') return 0;
    mapPoint(fl, &x, &y);
    if (ensurePointSize(fl->cur, KZVT_MinPointSize(x, y)) != 0) return -1;
    return KZVF_Text(fl->cur, x, y, text);
}

// ---- Fill switch ----

extern "C" int KZV_setFill(KZV_File* fl, int enabled) noexcept {
    const int previous = fl->fill;
    fl->fill = enabled != 0 ? 1 : 0;
    return previous;
}

extern "C" int KZV_getFill(const KZV_File* fl) noexcept { return fl->fill; }

// ---- Shapes ----

namespace {

// The largest identifier of an image, face or shape: the largest Identifier.
constexpr uint32_t kMaxDefinitionId = 0x3FFFFF;

// The larger of two point sizes, or of two relative point sizes: each size
// holds every value that a smaller one holds.
constexpr uint8_t largerSize(uint8_t a, uint8_t b) noexcept { return a > b ? a : b; }

}  // namespace

extern "C" int KZV_beginSetShape(KZV_File* fl, double w, double h, uint32_t* id) noexcept {
    ShapeDef& s = fl->shape;
    if (s.defining != 0) return KZV_REPORT(fl, KZV_ERR_CONTEXT, ERR_NESTEDSHAPE);
    if (s.next_id > kMaxDefinitionId) return KZV_REPORT(fl, KZV_ERR_LIMITS, ERR_SHAPELIMIT);
    mapPoint(fl, &w, &h);
    KZVF_State* g = fl->global.get();
    // A corner that the record refuses gets no size record ahead of it.
    if (w > 0.0 && h > 0.0 && ensurePointSize(g, KZVT_MinPointSize(w, h)) != 0) return -1;
    if (KZVF_BeginSetShape(g, w, h) != 0) return -1;
    // The working state continues the main stream: its pending byte and
    // its attributes.
    s.defining = 1;
    KZVF_CopyStates(&s.state, g);
    fl->cur = &s.state;
    *id = s.next_id++;
    return 0;
}

extern "C" int KZV_endSetShape(KZV_File* fl) noexcept {
    ShapeDef& s = fl->shape;
    if (s.defining == 0) return KZV_REPORT(fl, KZV_ERR_CONTEXT, ERR_NOTINSHAPE);
    // Through the working state, whose code byte completes the content's
    // pending byte; a failure leaves the definition open.
    if (KZVF_EndSetShape(&s.state) != 0) return -1;
    s.defining = 0;
    fl->cur = fl->layers.get();
    KZVF_CopyStates(fl->global.get(), &s.state);
    return 0;
}

extern "C" int KZV_shape(KZV_File* fl, uint32_t id, double x, double y, double rotation, double w,
                         double h) noexcept {
    if (fl->shape.defining != 0) return KZV_REPORT(fl, KZV_ERR_CONTEXT, ERR_INSHAPE);
    if (id >= fl->shape.next_id) return KZV_REPORT(fl, KZV_ERR_PARAM, ERR_SHAPEID);
    double cx = x;
    double cy = y;
    double ux = x + w * 0.5;
    double uy = y + h * 0.5;
    mapPoint(fl, &cx, &cy);
    mapPoint(fl, &ux, &uy);
    const double hx = ux - cx;
    const double hy = uy - cy;
    if (hx == 0.0 || hy == 0.0) return -2;
    KZVF_State* st = fl->cur;
    // Both the centre and the half extent are absolute points of the record.
    if (hx > 0.0 && hy > 0.0 &&
        ensurePointSize(st, largerSize(KZVT_MinPointSize(cx, cy), KZVT_MinPointSize(hx, hy))) != 0)
        return -1;
    return KZVF_Shape(st, id, cx, cy, rotation, hx, hy);
}

extern "C" int KZV_stampShape(KZV_File* fl, uint32_t id, double x, double y) noexcept {
    if (fl->shape.defining != 0) return KZV_REPORT(fl, KZV_ERR_CONTEXT, ERR_INSHAPE);
    if (id >= fl->shape.next_id) return KZV_REPORT(fl, KZV_ERR_PARAM, ERR_SHAPEID);
    mapPoint(fl, &x, &y);
    KZVF_State* st = fl->cur;
    if (ensurePointSize(st, KZVT_MinPointSize(x, y)) != 0) return -1;
    // The shape that the stream's last Shape or StampShape placed needs no
    // identifier.
    if (id == st->shape_last_id) return KZVF_RepeatShape(st, x, y);
    return KZVF_StampShape(st, id, x, y);
}

// ---- Images ----

namespace {

// The destination of an image drawing in file coordinates: the rounded
// lower-left corner and the extent to the rounded upper-right corner.
struct Destination {
    double x = 0.0;
    double y = 0.0;
    double dx = 0.0;
    double dy = 0.0;
};

// Checks image ID and the destination size W x H (NaN is no size), reporting
// a failure; -1 or 0.
int checkImageDraw(KZV_File* fl, uint32_t id, double w, double h) noexcept {
    if (id >= fl->image_next_id) return KZV_REPORT(fl, KZV_ERR_PARAM, ERR_IMGID);
    if (!(w > 0.0) || !(h > 0.0)) return KZV_REPORT(fl, KZV_ERR_PARAM, ERR_DSTRECT);
    return 0;
}

// Maps the rectangle with the corner (X, Y) and the size W x H; false when
// it rounds to zero width or height.
bool mapDestination(const KZV_File* fl, double x, double y, double w, double h,
                    Destination& d) noexcept {
    double ux = x + w;
    double uy = y + h;
    mapPoint(fl, &x, &y);
    mapPoint(fl, &ux, &uy);
    d.x = x;
    d.y = y;
    d.dx = ux - x;
    d.dy = uy - y;
    return d.dx != 0.0 && d.dy != 0.0;
}

}  // namespace

extern "C" int KZV_setImage(KZV_File* fl, uint16_t w, uint16_t h, const KZV_Color* colors,
                            uint32_t* id) noexcept {
    if (fl->shape.defining != 0) return KZV_REPORT(fl, KZV_ERR_CONTEXT, ERR_INSHAPE);
    if (fl->image_next_id > kMaxDefinitionId) return KZV_REPORT(fl, KZV_ERR_LIMITS, ERR_IMGLIMIT);
    KZVF_State* g = fl->global.get();
    const KZVF_State* cur = fl->cur;
    // Index pixels select from cur's palette: the main stream receives it
    // first, at the palette's own colour size, unless it holds it already.
    if (cur->color_size < KZV_COLOR_GRAY8 && KZVF_ComparePalette(g, cur) != 0) {
        const KZVF_Palette& pal = cur->palette;
        if (g->color_size != pal.color_size && KZVF_SetColorSize(g, pal.color_size) != 0) return -1;
        if (KZVF_SetPalette(g, pal.length, pal.colors) != 0) return -1;
    }
    if (g->color_size != cur->color_size && KZVF_SetColorSize(g, cur->color_size) != 0) return -1;
    if (KZVF_SetImage(g, w, h, colors) != 0) return -1;
    *id = fl->image_next_id++;
    return 0;
}

extern "C" int KZV_image(KZV_File* fl, uint32_t id, double x, double y, double w, double h) noexcept {
    if (checkImageDraw(fl, id, w, h) != 0) return -1;
    Destination d;
    if (!mapDestination(fl, x, y, w, h, d)) return -2;
    KZVF_State* st = fl->cur;
    if (ensurePointSize(st, KZVT_MinPointSize(d.x, d.y)) != 0) return -1;
    if (ensureRelPointSize(st, KZVT_MinRelPointSize(d.dx, d.dy)) != 0) return -1;
    return KZVF_FullImage(st, id, d.x, d.y, d.dx, d.dy);
}

extern "C" int KZV_subImage(KZV_File* fl, uint32_t id, uint16_t sub_x, uint16_t sub_y, int sub_w,
                            int sub_h, double x, double y, double w, double h) noexcept {
    if (checkImageDraw(fl, id, w, h) != 0) return -1;
    // The source size is taken modulo 65536.
    const auto sw = static_cast<uint16_t>(sub_w);
    const auto sh = static_cast<uint16_t>(sub_h);
    if (sw == 0 || sh == 0) return KZV_REPORT(fl, KZV_ERR_PARAM, ERR_SUBRECT);
    Destination d;
    if (!mapDestination(fl, x, y, w, h, d)) return -2;
    // The source corners in pixels; the upper-right one, written as a
    // relative point, reaches up to 131070.
    const double sx = sub_x;
    const double sy = sub_y;
    const double ux = sx + sw;
    const double uy = sy + sh;
    KZVF_State* st = fl->cur;
    if (ensurePointSize(st, largerSize(KZVT_MinPointSize(d.x, d.y), KZVT_MinPointSize(sx, sy))) != 0)
        return -1;
    if (ensureRelPointSize(st, largerSize(KZVT_MinRelPointSize(d.dx, d.dy),
                                          KZVT_MinRelPointSize(ux, uy))) != 0)
        return -1;
    return KZVF_Image(st, id, sx, sy, ux, uy, d.x, d.y, d.dx, d.dy);
}

// ---- Edges ----

namespace {

// The largest edge identifier handed out.
constexpr int32_t kMaxEdgeId = 0x1FFFFE;

bool validEdge(const KZV_File* fl, int32_t id) noexcept {
    return id >= 1 && id < fl->edge.next_id;
}

void closeEdge(KZV_File* fl) noexcept {
    EdgeDef& e = fl->edge;
    e.defining = 0;
    paReset(e.pts.get());
    ucaReset(e.modes.get());
    ulaReset(e.segments.get());
    e.general = 0;
    e.bmr = 0;
}

// The representation index of the smallest size of an integer step that is
// not a compass step, by the bit width of its step bits (6 bits up to width
// 2, 8 bits at 3, 16 up to 7, 24 up to 11, 32 up to 15): taken from
// relPointSizeOfSteps, so that both keep the same limits.
constexpr std::array<uint8_t, 16> kReprOfWidth = [] {
    std::array<uint8_t, 16> t{};
    for (unsigned w = 0; w < t.size(); ++w) {
        const uint32_t widest = w == 0 ? 0 : (uint32_t{1} << w) - 1;
        t[w] = static_cast<uint8_t>(kzv::opt::reprIndexOf(relPointSizeOfSteps(widest, 4)));
    }
    return t;
}();
static_assert(kReprOfWidth[2] == 1 && kReprOfWidth[3] == 2 && kReprOfWidth[7] == 3 &&
              kReprOfWidth[8] == 4 && kReprOfWidth[15] == 5);

// The largest step bits of each integer size from 6 to 24 bits: past each,
// kReprOfWidth takes the next index.
constexpr std::array<uint32_t, 4> kStepLimits{3, 7, 127, 2047};
static_assert([] {
    for (unsigned k = 0; k < kStepLimits.size(); ++k) {
        const uint32_t v = kStepLimits[k];
        if (kReprOfWidth[std::bit_width(v)] != k + 1 || kReprOfWidth[std::bit_width(v + 1)] != k + 2)
            return false;
    }
    return true;
}());

// The groups of an edge of N displacements (at least one), from their
// indices (groupRuns), in E.modes and E.segments, and the largest index in
// E.bmr.
void groupDisplacements(EdgeDef& e, uint32_t n) noexcept {
    UCharArray* modes = e.modes.get();
    ULongArray* segments = e.segments.get();
    kzv::growTo(modes->values, modes->alloc_size, n);
    kzv::growTo(segments->values, segments->alloc_size, n);
    uint8_t* const m = modes->values;
    displacementIndices(e, 0, n, m);
    unsigned bmr = 0;
    const uint32_t groups =
        kzv::opt::groupRuns(n, static_cast<const uint8_t*>(m), m, segments->values, &bmr);
    modes->nvalues = groups;
    segments->nvalues = groups;
    e.bmr = static_cast<uint8_t>(bmr);
}

// The definition of an edge without steps: its first vertex and one zero
// step, the smallest size that holds a zero step being 6 bits.
int writePlaceholderEdge(KZVF_State* g, const EdgeDef& e) noexcept {
    constexpr double kZeroStep[2] = {0.0, 0.0};
    constexpr uint8_t kMode = 6;
    constexpr uint32_t kCount = 1;
    return KZVF_SetEdge(g, e.x, e.y, kZeroStep, 1, &kMode, &kCount);
}

}  // namespace

extern "C" int KZV_beginSetEdge(KZV_File* fl, int32_t* edge_id, double x, double y) noexcept {
    EdgeDef& e = fl->edge;
    // Edge definitions go to the main stream, which an open shape holds.
    if (fl->shape.defining != 0) return KZV_REPORT(fl, KZV_ERR_CONTEXT, ERR_INSHAPE);
    if (e.defining != 0) return KZV_REPORT(fl, KZV_ERR_CONTEXT, ERR_NESTEDEDGE);
    if (e.next_id > kMaxEdgeId) return KZV_REPORT(fl, KZV_ERR_LIMITS, ERR_EDGELIMIT);
    closeEdge(fl);   // no runs left over
    e.defining = 1;
    mapVertex(fl, x, y);
    e.x = e.last_x = x;
    e.y = e.last_y = y;
    *edge_id = e.next_id++;
    return 0;
}

namespace {

// The representation index of an integer step from its step and unit bits.
unsigned integerStepRepr(uint32_t step, uint32_t unit) noexcept {
    return step <= 1 && unit <= 3 ? 0 : kReprOfWidth[static_cast<unsigned>(std::bit_width(step))];
}

// KZV_vertexSetEdge one coordinate at a time; every case.
[[gnu::noinline]] int scalarEdgeVertex(KZV_File* fl, double x, double y) noexcept {
    EdgeDef& e = fl->edge;
    if (e.defining == 0) return KZV_REPORT(fl, KZV_ERR_CONTEXT, ERR_NOTINEDGE);
    mapVertex(fl, x, y);
    if (x == e.last_x && y == e.last_y) return -2;
    const double dx = x - e.last_x;
    const double dy = y - e.last_y;
    kzv::pointAdd(e.pts.get(), dx, dy);
    e.last_x = x;
    e.last_y = y;
    // In a quantized file both are integers (or NaN or infinite), as in
    // quantizedVertex.
    if (fl->raw != 0 || !(std::fabs(dx) <= 32767.0 && std::fabs(dy) <= 32767.0)) e.general = 1;
    return 0;
}

#if defined(__SSE2__)
[[gnu::noinline]] int edgeStepAfterGrowing(EdgeDef& e, __m128d r, __m128d d) noexcept {
    kzv::pointAdd(e.pts.get(), lowLane(d), highLane(d));
    _mm_storel_pd(&e.last_x, r);
    _mm_storeh_pd(&e.last_y, r);
    e.general |= static_cast<uint8_t>(!pairWithinSteps(d));
    return 0;
}

// integerStepRepr of four integer steps within +-32767, (x, y) pairs from
// XY, in the low bytes of the result's lanes.
inline __m128i fourStepReprs(const double* xy) noexcept {
    auto pair = [xy](unsigned k) { return _mm_cvttpd_epi32(_mm_loadu_pd(xy + 2 * k)); };
    const __m128 a = _mm_castsi128_ps(_mm_unpacklo_epi64(pair(0), pair(1)));   // x0 y0 x1 y1
    const __m128 b = _mm_castsi128_ps(_mm_unpacklo_epi64(pair(2), pair(3)));   // x2 y2 x3 y3
    const __m128i x = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i y = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m128i step = _mm_or_si128(_mm_xor_si128(x, _mm_srai_epi32(x, 31)),
                                      _mm_xor_si128(y, _mm_srai_epi32(y, 31)));
    const __m128i one = _mm_set1_epi32(1);
    const __m128i unit = _mm_or_si128(_mm_add_epi32(x, one), _mm_add_epi32(y, one));
    // A compass step: step bits at most 1 and unit bits at most 3, unsigned.
    const __m128i zero = _mm_setzero_si128();
    const __m128i three = _mm_set1_epi32(3);
    const __m128i compass = _mm_and_si128(_mm_cmpeq_epi32(_mm_andnot_si128(one, step), zero),
                                          _mm_cmpeq_epi32(_mm_andnot_si128(three, unit), zero));
    // Otherwise 1 (6 bits) and one more past each limit of kReprOfWidth.
    auto above = [step](unsigned k) {
        return _mm_cmpgt_epi32(step, _mm_set1_epi32(static_cast<int>(kStepLimits[k])));
    };
    const __m128i past = _mm_add_epi32(_mm_add_epi32(above(0), above(1)),
                                       _mm_add_epi32(above(2), above(3)));
    return _mm_andnot_si128(compass, _mm_sub_epi32(one, past));
}
#endif

}  // namespace

void kzvw::displacementIndices(const EdgeDef& e, uint32_t first, uint32_t n,
                               uint8_t* out) noexcept {
    const double* xy = paPointer(e.pts.get()) + 2 * size_t{first};
    uint32_t i = 0;
    if (e.general != 0) {
        for (; i < n; ++i)
            out[i] = static_cast<uint8_t>(
                kzv::opt::reprIndex(KZVT_MinRelPointSize(xy[2 * i], xy[2 * i + 1])));
        return;
    }
#if defined(__SSE2__)
    for (; i + 4 <= n; i += 4) {
        const __m128i r = fourStepReprs(xy + 2 * size_t{i});
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(r, r), _mm_setzero_si128());
        const auto word = static_cast<uint32_t>(_mm_cvtsi128_si32(bytes));
        std::memcpy(out + i, &word, sizeof word);
    }
#endif
    for (; i < n; ++i) {
        const auto ix = static_cast<int32_t>(xy[2 * i]);   // integral and within +-32767
        const auto iy = static_cast<int32_t>(xy[2 * i + 1]);
        out[i] = static_cast<uint8_t>(
            integerStepRepr(stepBits(ix) | stepBits(iy), unitBits(ix) | unitBits(iy)));
    }
}

uint8_t kzvw::EdgeDef::relPointSize() const noexcept {
    const uint32_t n = paSize(pts.get());
    uint8_t widest = 0;
    std::array<uint8_t, 64> indices;
    for (uint32_t at = 0; at < n; at += indices.size()) {
        const uint32_t count = std::min<uint32_t>(n - at, indices.size());
        displacementIndices(*this, at, count, indices.data());
        for (uint32_t i = 0; i < count; ++i)
            widest = std::max(widest, kzv::opt::kReprBits[indices[i]]);
    }
    return widest;
}

extern "C" int KZV_vertexSetEdge(KZV_File* fl, double x, double y) noexcept {
#if defined(__SSE2__)
    // A quantized file's vertex with both coordinates at once, as in
    // pairedVertex.
    EdgeDef& e = fl->edge;
    __m128d r;
    if (e.defining == 0 || fl->raw != 0 || !mapPair(fl, x, y, r)) [[unlikely]]
        return scalarEdgeVertex(fl, x, y);
    __m128d d;
    switch (storePairStep(e.pts.get(), e.last_x, e.last_y, r, d)) {
    case PairStep::Repeat: return -2;
    case PairStep::Full: return edgeStepAfterGrowing(e, r, d);
    case PairStep::Stored: break;
    }
    e.general |= static_cast<uint8_t>(!pairWithinSteps(d));
    return 0;
#else
    return scalarEdgeVertex(fl, x, y);
#endif
}

extern "C" int KZV_endSetEdge(KZV_File* fl) noexcept {
    EdgeDef& e = fl->edge;
    if (e.defining == 0) return KZV_REPORT(fl, KZV_ERR_CONTEXT, ERR_NOTINEDGE);
    // Refused, not dropped: the edge stays open to be ended after the shape.
    if (fl->shape.defining != 0) return KZV_REPORT(fl, KZV_ERR_CONTEXT, ERR_INSHAPE);
    KZVF_State* g = fl->global.get();
    // A failing size record leaves the definition open.
    if (ensurePointSize(g, pointSizeOf(fl, e.x, e.y)) != 0) return -1;
    const uint32_t n = paSize(e.pts.get());
    if (n == 0) {
        // Readers number edges by their definitions: an edge without steps
        // is still written, so that every later edge keeps its number.
        const int result = writePlaceholderEdge(g, e);
        closeEdge(fl);
        return result == 0 ? -2 : -1;
    }
    // The optimizer's segments hold every point at their sizes.
    groupDisplacements(e, n);
    kzv::opt::optimizeGroups(e.modes.get(), e.segments.get(), e.bmr, n);
    const int result =
        kzvf::trackedEdge(g, e.x, e.y, paPointer(e.pts.get()), ucaSize(e.modes.get()),
                          ucaPointer(e.modes.get()), ulaPointer(e.segments.get()));
    closeEdge(fl);
    return result;
}

extern "C" int KZV_edge(KZV_File* fl, int32_t edge_id) noexcept {
    if (!validEdge(fl, edge_id)) return KZV_REPORT(fl, KZV_ERR_PARAM, ERR_EDGEID);
    return KZVF_DrawEdge(fl->cur, edge_id);
}

extern "C" int KZV_edgeRange(KZV_File* fl, int16_t e1, int16_t e2) noexcept {
    if (!validEdge(fl, e1) || !validEdge(fl, e2)) return KZV_REPORT(fl, KZV_ERR_PARAM, ERR_EDGEID);
    return KZVF_DrawEdgeRange(fl->cur, e1, e2);
}

// ---- Faces ----

namespace {

void closeFace(KZV_File* fl) noexcept {
    fl->face.defining = 0;
    laReset(fl->face.edges.get());
    ulaReset(fl->face.holes.get());
}

}  // namespace

extern "C" int KZV_beginSetFace(KZV_File* fl, uint32_t* face_id) noexcept {
    FaceDef& f = fl->face;
    // Face definitions go to the main stream, which an open shape holds.
    if (fl->shape.defining != 0) return KZV_REPORT(fl, KZV_ERR_CONTEXT, ERR_INSHAPE);
    if (f.defining != 0) return KZV_REPORT(fl, KZV_ERR_CONTEXT, ERR_NESTEDFACE);
    if (f.next_id > kMaxDefinitionId) return KZV_REPORT(fl, KZV_ERR_LIMITS, ERR_FACELIMIT);
    closeFace(fl);
    f.defining = 1;
    *face_id = f.next_id++;
    return 0;
}

extern "C" int KZV_edgeSetFace(KZV_File* fl, int32_t edge_id, int reversed) noexcept {
    if (fl->face.defining == 0) return KZV_REPORT(fl, KZV_ERR_CONTEXT, ERR_NOTINFACE);
    if (!validEdge(fl, edge_id)) return KZV_REPORT(fl, KZV_ERR_PARAM, ERR_EDGEID);
    laAdd(fl->face.edges.get(), reversed != 0 ? -edge_id : edge_id);
    return 0;
}

extern "C" int KZV_holeSetFace(KZV_File* fl, uint32_t hole_id) noexcept {
    FaceDef& f = fl->face;
    if (f.defining == 0) return KZV_REPORT(fl, KZV_ERR_CONTEXT, ERR_NOTINFACE);
    // Only faces begun before the open one (next_id is at least 1 here).
    if (hole_id >= f.next_id - 1) return KZV_REPORT(fl, KZV_ERR_PARAM, ERR_FACEID);
    ulaAdd(f.holes.get(), hole_id);
    return 0;
}

extern "C" int KZV_endSetFace(KZV_File* fl) noexcept {
    FaceDef& f = fl->face;
    if (f.defining == 0) return KZV_REPORT(fl, KZV_ERR_CONTEXT, ERR_NOTINFACE);
    // Refused, not dropped: the face stays open to be ended after the shape.
    if (fl->shape.defining != 0) return KZV_REPORT(fl, KZV_ERR_CONTEXT, ERR_INSHAPE);
    const int result = KZVF_SetFace(fl->global.get(), laSize(f.edges.get()), laPointer(f.edges.get()),
                                    ulaSize(f.holes.get()), ulaPointer(f.holes.get()));
    closeFace(fl);
    return result;
}

extern "C" int KZV_face(KZV_File* fl, uint32_t face_id) noexcept {
    if (face_id >= fl->face.next_id) return KZV_REPORT(fl, KZV_ERR_PARAM, ERR_FACEID);
    return KZVF_FillFace(fl->cur, face_id);
}

// ---- Drawing attributes ----

namespace {

// An enumerated argument passed as a wider integer: a value beyond a byte
// becomes 0xFF, which the record writers refuse, instead of wrapping onto a
// valid enumerator.
constexpr uint8_t enumByte(int32_t v) noexcept {
    return v >= 0 && v <= 0xFF ? static_cast<uint8_t>(v) : uint8_t{0xFF};
}

void copyColor(KZV_Color from, uint8_t from_size, KZV_Color* color, uint8_t* color_size) noexcept {
    if (color) *color = from;
    if (color_size) *color_size = from_size;
}

// The largest font size, in file units.
constexpr double kFontSizeLimit = 4194304.0;  // 0x400000

}  // namespace

extern "C" int32_t KZV_setColorSize(KZV_File* fl, uint8_t mode) noexcept {
    return KZVF_SetColorSize(fl->cur, mode);
}

extern "C" uint8_t KZV_getColorSize(const KZV_File* fl) noexcept { return fl->cur->color_size; }

extern "C" int32_t KZV_setBlendMode(KZV_File* fl, uint8_t mode) noexcept {
    return KZVF_SetBlendMode(fl->cur, mode);
}

extern "C" uint8_t KZV_getBlendMode(const KZV_File* fl) noexcept { return fl->cur->blend_mode; }

extern "C" int32_t KZV_setLineColor(KZV_File* fl, KZV_Color color) noexcept {
    return KZVF_SetLineColor(fl->cur, color);
}

extern "C" void KZV_getLineColor(const KZV_File* fl, KZV_Color* color, uint8_t* color_size) noexcept {
    copyColor(fl->cur->line.color, fl->cur->line.color_size, color, color_size);
}

extern "C" int32_t KZV_setLineDashes(KZV_File* fl, uint16_t dash) noexcept {
    return KZVF_SetLineDashes(fl->cur, dash);
}

extern "C" uint16_t KZV_getLineDashes(const KZV_File* fl) noexcept { return fl->cur->line.dashes; }

extern "C" int32_t KZV_setLineStyle(KZV_File* fl, int32_t joint, int32_t begin, int32_t end,
                                    uint8_t weight) noexcept {
    // The weight in file units, truncated toward zero. A line too wide for
    // the byte is drawn at the widest weight rather than wrapped onto a thin
    // one; products below 0 (or NaN) give 0.
    const double product = static_cast<double>(weight) * fl->scale;
    uint8_t w = 0;
    if (product >= 255.0)
        w = 255;
    else if (product > 0.0)
        w = static_cast<uint8_t>(product);
    return KZVF_SetLineStyle(fl->cur, enumByte(joint), enumByte(begin), enumByte(end), w);
}

extern "C" void KZV_getLineStyle(const KZV_File* fl, int32_t* joint, int32_t* begin, int32_t* end,
                                 uint8_t* weight) noexcept {
    const KZVF_LineAttr& l = fl->cur->line;
    if (joint) *joint = l.joint;
    if (begin) *begin = l.begin;
    if (end) *end = l.end;
    if (weight) *weight = l.weight;
}

extern "C" int32_t KZV_setMarkColor(KZV_File* fl, KZV_Color color) noexcept {
    return KZVF_SetMarkColor(fl->cur, color);
}

extern "C" void KZV_getMarkColor(const KZV_File* fl, KZV_Color* color, uint8_t* color_size) noexcept {
    copyColor(fl->cur->mark.color, fl->cur->mark.color_size, color, color_size);
}

extern "C" int32_t KZV_setMarkStyle(KZV_File* fl, int32_t type, uint32_t size) noexcept {
    return KZVF_SetMarkStyle(fl->cur, enumByte(type), size);
}

extern "C" void KZV_getMarkStyle(const KZV_File* fl, int32_t* type, uint32_t* size) noexcept {
    if (type) *type = fl->cur->mark.type;
    if (size) *size = fl->cur->mark.size;
}

extern "C" int32_t KZV_setFillColor(KZV_File* fl, KZV_Color color) noexcept {
    return KZVF_SetFillColor(fl->cur, color);
}

extern "C" void KZV_getFillColor(const KZV_File* fl, KZV_Color* color, uint8_t* color_size) noexcept {
    copyColor(fl->cur->fill.color, fl->cur->fill.color_size, color, color_size);
}

extern "C" int32_t KZV_setGradientFill(KZV_File* fl, double x1, double y1, KZV_Color c1, double x2,
                                       double y2, KZV_Color c2) noexcept {
    mapPoint(fl, &x1, &y1);
    mapPoint(fl, &x2, &y2);
    KZVF_State* st = fl->cur;
    if (ensurePointSize(st, largerSize(KZVT_MinPointSize(x1, y1), KZVT_MinPointSize(x2, y2))) != 0)
        return -1;
    return KZVF_SetGradientFill(st, x1, y1, c1, x2, y2, c2);
}

extern "C" void KZV_getGradientFill(const KZV_File* fl, double* x1, double* y1, KZV_Color* c1,
                                    double* x2, double* y2, KZV_Color* c2,
                                    uint8_t* color_size) noexcept {
    const KZVF_FillAttr& f = fl->cur->fill;
    double p0x = f.gradient_p0_x;
    double p0y = f.gradient_p0_y;
    double p1x = f.gradient_p1_x;
    double p1y = f.gradient_p1_y;
    kzv2world(fl, &p0x, &p0y);
    kzv2world(fl, &p1x, &p1y);
    if (x1) *x1 = p0x;
    if (y1) *y1 = p0y;
    if (c1) *c1 = f.gradient_c0;
    if (x2) *x2 = p1x;
    if (y2) *y2 = p1y;
    if (c2) *c2 = f.gradient_c1;
    if (color_size) *color_size = f.gradient_color_size;
}

extern "C" int32_t KZV_setTextureFill(KZV_File* fl, double x, double y, uint32_t id) noexcept {
    if (id >= fl->image_next_id) return KZV_REPORT(fl, KZV_ERR_PARAM, ERR_IMGID);
    mapPoint(fl, &x, &y);
    KZVF_State* st = fl->cur;
    if (ensurePointSize(st, KZVT_MinPointSize(x, y)) != 0) return -1;
    return KZVF_SetTextureFill(st, x, y, id);
}

extern "C" void KZV_getTextureFill(const KZV_File* fl, double* x, double* y,
                                   uint32_t* image_id) noexcept {
    const KZVF_FillAttr& f = fl->cur->fill;
    double lx = f.texture_ll_x;
    double ly = f.texture_ll_y;
    kzv2world(fl, &lx, &ly);
    if (x) *x = lx;
    if (y) *y = ly;
    if (image_id) *image_id = f.texture_id;
}

extern "C" int32_t KZV_setStretchedTextureFill(KZV_File* fl, double x, double y, double w, double h,
                                               uint32_t id) noexcept {
    if (id >= fl->image_next_id) return KZV_REPORT(fl, KZV_ERR_PARAM, ERR_IMGID);
    if (!(w > 0.0) || !(h > 0.0)) return KZV_REPORT(fl, KZV_ERR_PARAM, ERR_DSTRECT);
    Destination d;
    if (!mapDestination(fl, x, y, w, h, d)) {
        // The rounded area is empty: the extent reaches the unrounded
        // upper-right corner instead.
        double ux = x + w;
        double uy = y + h;
        world2kzv(fl, &ux, &uy);
        d.dx = ux - d.x;
        d.dy = uy - d.y;
    }
    KZVF_State* st = fl->cur;
    if (ensurePointSize(st, KZVT_MinPointSize(d.x, d.y)) != 0) return -1;
    if (ensureRelPointSize(st, KZVT_MinRelPointSize(d.dx, d.dy)) != 0) return -1;
    return KZVF_SetStretchedTextureFill(st, d.x, d.y, d.dx, d.dy, id);
}

extern "C" void KZV_getStretchedTextureFill(const KZV_File* fl, double* x, double* y, double* w,
                                            double* h, uint32_t* image_id) noexcept {
    const KZVF_FillAttr& f = fl->cur->fill;
    double lx = f.texture_ll_x;
    double ly = f.texture_ll_y;
    double ux = f.texture_ur_x;
    double uy = f.texture_ur_y;
    kzv2world(fl, &lx, &ly);
    kzv2world(fl, &ux, &uy);
    if (x) *x = lx;
    if (y) *y = ly;
    if (w) *w = ux - lx;
    if (h) *h = uy - ly;
    if (image_id) *image_id = f.texture_id;
}

extern "C" int32_t KZV_setImageStretchMode(KZV_File* fl, uint8_t mode) noexcept {
    return KZVF_SetImageStretchMode(fl->cur, mode);
}

extern "C" uint8_t KZV_getImageStretchMode(const KZV_File* fl) noexcept {
    return fl->cur->image_stretch_mode;
}

extern "C" int32_t KZV_setTextColor(KZV_File* fl, KZV_Color color) noexcept {
    return KZVF_SetTextColor(fl->cur, color);
}

extern "C" void KZV_getTextColor(const KZV_File* fl, KZV_Color* color, uint8_t* color_size) noexcept {
    copyColor(fl->cur->text.color, fl->cur->text.color_size, color, color_size);
}

extern "C" int32_t KZV_setFont(KZV_File* fl, uint8_t typeface, uint8_t style, uint32_t size) noexcept {
    // The size in file units, truncated toward zero; checked as a double,
    // before any conversion, so that no product is out of range for one.
    const double product = static_cast<double>(size) * fl->scale;
    if (!(product < kFontSizeLimit)) return KZV_REPORT(fl, KZV_ERR_PARAM, ERR_FONTTOOBIG);
    const uint32_t fsize = product > 0.0 ? static_cast<uint32_t>(product) : 0;
    return KZVF_SetFont(fl->cur, typeface, style, fsize);
}

extern "C" void KZV_getFont(const KZV_File* fl, uint8_t* typeface, uint8_t* style,
                            uint8_t* size) noexcept {
    const KZVF_TextAttr& t = fl->cur->text;
    if (typeface) *typeface = t.font_typeface;
    if (style) *style = t.font_style;
    if (size) *size = static_cast<uint8_t>(t.font_size & 0xFFu);
}

extern "C" int32_t KZV_setTextAlignment(KZV_File* fl, uint8_t alignment, double direction) noexcept {
    return KZVF_SetTextAlignment(fl->cur, alignment, direction);
}

extern "C" void KZV_getTextAlignment(const KZV_File* fl, uint8_t* alignment,
                                     double* direction) noexcept {
    if (alignment) *alignment = fl->cur->text.alignment;
    if (direction) *direction = fl->cur->text.direction;
}

extern "C" int32_t KZV_setPalette(KZV_File* fl, int32_t ncolors, const KZV_Color* colors) noexcept {
    return KZVF_SetPalette(fl->cur, ncolors, colors);
}

extern "C" void KZV_getPalette(const KZV_File* fl, int32_t* ncolors, KZV_Color* colors,
                               uint8_t* color_size) noexcept {
    const KZVF_Palette& p = fl->cur->palette;
    if (ncolors) *ncolors = p.length;
    if (colors) {
        const int32_t n = p.length < 0 ? 0 : (p.length > 256 ? 256 : p.length);
        for (int32_t i = 0; i < n; ++i) colors[i] = p.colors[i];
    }
    if (color_size) *color_size = p.color_size;
}
