// kzvwriter_internal.h - the layout of an open KZV file and of the creation
// options, and the helpers that the writer functions share: coordinate
// mapping, size records, reporting. C++ only; never installed. Tests include
// it to look inside a file.
#ifndef KZVWRITER_INTERNAL_H
#define KZVWRITER_INTERNAL_H

#include "kzverror.h"
#include "kzvgrid.hpp"
#include "kzvfunction.h"
#include "kzvwriter.h"
#include "kzvopt.h"
#include "kzvopt_internal.h"
#include "larray.h"
#include "ptarray.h"
#include "ucarray.h"
#include "ularray.h"
#include "yio.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

struct KZV_FileOptions {
    double wxmin;       // world window
    double wxmax;
    double wymin;
    double wymax;
    double width_mm;    // physical size, header only
    double height_mm;
    int32_t width_res;  // file box size when quantizing
    int32_t height_res;
    int raw;            // 1: not quantized, the box takes the world window's size
    KZV_Color bgcolor;  // 0x00RRGGBB
    int comp;           // 1: gzip-compressed output
};

namespace kzvw {

struct ContextDeleter {
    void operator()(KZVE_Context* c) const noexcept { KZVE_destroyContext(c); }
};
struct StateDeleter {
    void operator()(KZVF_State* s) const noexcept { KZVF_DestroyState(s); }
};
struct StreamCloser {
    void operator()(YIO_File* f) const noexcept { YIO_close(f); }
};
struct PointArrayDeleter {
    void operator()(PointArray* a) const noexcept { paDestroy(a); }
};
struct LongArrayDeleter {
    void operator()(LongArray* a) const noexcept { laDestroy(a); }
};
struct ULongArrayDeleter {
    void operator()(ULongArray* a) const noexcept { ulaDestroy(a); }
};
struct UCharArrayDeleter {
    void operator()(UCharArray* a) const noexcept { ucaDestroy(a); }
};

using ContextPtr = std::unique_ptr<KZVE_Context, ContextDeleter>;
using StatePtr = std::unique_ptr<KZVF_State, StateDeleter>;
using StreamPtr = std::unique_ptr<YIO_File, StreamCloser>;
using PointArrayPtr = std::unique_ptr<PointArray, PointArrayDeleter>;
using LongArrayPtr = std::unique_ptr<LongArray, LongArrayDeleter>;
using ULongArrayPtr = std::unique_ptr<ULongArray, ULongArrayDeleter>;
using UCharArrayPtr = std::unique_ptr<UCharArray, UCharArrayDeleter>;

struct Box {
    double xmin = 0.0;
    double xmax = 0.0;
    double ymin = 0.0;
    double ymax = 0.0;
};

// The terms of the mapping by axis, x first, taken once when the windows
// are final: the window's lower left corner and size, the file box's size
// and lower left corner. The sizes are the differences the mapping takes, so
// the same doubles; by axis, so that both coordinates map at once.
struct Mapping {
    double world_min[2] = {};
    double world_size[2] = {};
    double kzv_size[2] = {};
    double kzv_min[2] = {};
};

// The smallest relative point size of steps whose coordinates v are all
// integers within +-32767, from two ORs over those coordinates: STEP_BITS of
// v or -v - 1 (v below 0), UNIT_BITS of v + 1 as unsigned. The size limits
// are 2^k - 1, so the highest bit of an OR decides as the largest value
// would. Every v is -1, 0 or 1 exactly when STEP_BITS is at most 1 (v from
// -2 to 1) and UNIT_BITS at most 3 (which -2, as all ones, is not). No step
// may be (0, 0), which needs 6 bits; with no step at all the result is 3.
constexpr uint8_t relPointSizeOfSteps(uint32_t step_bits, uint32_t unit_bits) noexcept {
    if (step_bits <= 1 && unit_bits <= 3) return 3;
    if (step_bits <= 3) return 6;
    if (step_bits <= 7) return 8;
    if (step_bits <= 127) return 16;
    if (step_bits <= 2047) return 24;
    return 32;
}

// The path being defined (KZV_begin .. KZV_end). Coordinates are file
// coordinates, already mapped and rounded.
//
// The relative point size is tracked two ways: a step of a quantized
// path with both coordinates within +-32767 (a non-zero integer step, as
// repeats are dropped) goes into the ORs of relPointSizeOfSteps; any other
// step raises rel_point_size with its own smallest size. relPointSize()
// is the path's size, the larger of the two.
struct PrimitiveDef {
    int defining = 0;
    int type = 0;                 // KZV_BEGIN_TYPE
    int quantized_vertices = 0;   // 1: a polyline or polygon of a quantized file
    double x = 0.0;               // start point
    double y = 0.0;
    PointArrayPtr pts;            // relative points, each from the point before
    double last_x = 0.0;          // last point so far
    double last_y = 0.0;
    uint8_t rel_point_size = 3;   // smallest size holding the other steps
    // The ORs over the integer steps (see above), each kept by coordinate:
    // step bits of x and y, then unit bits of x and y.
    uint32_t size_bits[4] = {};
    uint32_t repeats = 0;         // points given but dropped as repeats (saturates)

    // The smallest relative point size holding every stored point.
    uint8_t relPointSize() const noexcept {
        const uint8_t s =
            relPointSizeOfSteps(size_bits[0] | size_bits[1], size_bits[2] | size_bits[3]);
        return s > rel_point_size ? s : rel_point_size;
    }
    // Points given since KZV_begin, repeats included.
    uint64_t npts() const noexcept { return uint64_t{pts->ncoords / 2} + repeats; }
};

// The edge being defined; identifiers start at 1.
//
// The displacements are grouped as they come, as the edge optimizer groups
// them first: maximal runs of one smallest representation index (0 to 7 for
// the sizes 3 to 128). The closed runs are in modes and segments, which the
// optimizer then turns into the edge's segments in place.
struct EdgeDef {
    int defining = 0;
    int32_t next_id = 1;
    double x = 0.0;               // first vertex
    double y = 0.0;
    PointArrayPtr pts;            // displacements
    double last_x = 0.0;
    double last_y = 0.0;
    // 1 once a displacement may be other than an integer step within
    // +-32767: every displacement of a raw file, a longer step, NaN. Until
    // then each displacement's size comes from its step and unit bits, at
    // the end of the edge and four at a time.
    uint8_t general = 0;
    UCharArrayPtr modes;          // the index of each group, once the edge ends
    ULongArrayPtr segments;       // the length of each group, once the edge ends
    uint8_t bmr = 0;              // the largest index, once the edge ends

    // The largest smallest relative point size among the displacements of
    // the edge being defined, as the edge's end will find it; 0 while there
    // are none. A pass over them all, for checks.
    uint8_t relPointSize() const noexcept;
};

// The representation index of each of the N displacements of E from the
// one at FIRST, into OUT.
void displacementIndices(const EdgeDef& e, uint32_t first, uint32_t n, uint8_t* out) noexcept;

// The face being defined.
struct FaceDef {
    int defining = 0;
    LongArrayPtr edges;           // signed edge identifiers (negative: reversed)
    ULongArrayPtr holes;          // face identifiers taken out
    uint32_t next_id = 0;
};

// The bytes of the layer stream that an open file keeps in memory; beyond
// them the stream goes to a temporary file. 64 KiB is the buffer the layer
// stream has anyway, so a file costs no more memory than before (the choice
// is measured in docs/performance.md).
inline constexpr size_t kLayerMemory = size_t{64} * 1024;

// The bound of the files created from now on: kLayerMemory. Tests set 0 to
// make every layer stream go to its temporary file at once.
extern std::atomic<size_t> layerMemory;

// The sizes in force at the start of the layer stream and after every layer
// record.
struct LayerDefaults {
    uint8_t color_size = KZV_COLOR_RGB;
    uint8_t point_size = 0;
    uint8_t rel_point_size = 0;
};

// The shape being defined. While one is open, state continues the main
// stream (its pending byte included) in place of global, and cur points here.
struct ShapeDef {
    int defining = 0;
    KZVF_State state{};
    uint32_t next_id = 0;
};

}  // namespace kzvw

// An open file. The destructor releases everything the record holds: it
// closes the temporary file and removes it from disk, and closes the main
// stream if it is still open, so every early return of creation and every
// release path leaves nothing behind.
struct KZV_File {
    std::string filename;             // copy of the output file's name
    kzvw::ContextPtr error;            // shared by all three states
    KZVF_State* cur = nullptr;        // layers, or &shape.state inside a shape
    kzvw::StatePtr global;             // main stream; owns global->file while open
    kzvw::StatePtr layers;             // layer stream, writing to layers_file
    kzvw::StreamPtr layers_file;       // spill stream: written, then reread at close
    int raw = 0;
    int fill = 0;                     // 1: closed figures are written as fills
    double scale = 0.0;               // file units per world unit
    kzvw::Box world;                   // world window after aspect correction
    kzvw::Box kzv;                     // file coordinate box, centred on the origin
    kzvw::Mapping map;                 // of world and kzv, set with them
    kzvw::PrimitiveDef primitive;
    kzvw::EdgeDef edge;
    kzvw::FaceDef face;
    kzvw::LayerDefaults layer;
    uint32_t image_next_id = 0;
    kzvw::ShapeDef shape;

    // Set when KZV_close failed part-way: the streams may be closed already,
    // so nothing may be written any more; only KZV_discard is left.
    int close_failed = 0;

    // Written to memory (KZV_createMemory): the bytes, once closed.
    int memory = 0;
    std::unique_ptr<unsigned char, void (*)(void*)> bytes{nullptr, &std::free};
    size_t bytes_size = 0;

    KZV_File() = default;
    KZV_File(const KZV_File&) = delete;
    KZV_File& operator=(const KZV_File&) = delete;
    ~KZV_File();
};

namespace kzvw {

// The writer module's failures, indexing its message table.
enum Err {
    ERR_IO,
    ERR_NOMEM,
    ERR_IMGLIMIT,
    ERR_EDGELIMIT,
    ERR_FACELIMIT,
    ERR_SHAPELIMIT,
    ERR_NESTEDPRIMITIVE,
    ERR_NESTEDEDGE,
    ERR_NESTEDFACE,
    ERR_NESTEDSHAPE,
    ERR_INSHAPE,
    ERR_NOTINSHAPE,
    ERR_NOTINPRIMITIVE,
    ERR_NOTINEDGE,
    ERR_NOTINFACE,
    ERR_PRIMITIVETYPE,
    ERR_IMGID,
    ERR_SRCRECT,
    ERR_SUBRECT,
    ERR_DSTRECT,
    ERR_EDGEID,
    ERR_FACEID,
    ERR_SHAPEID,
    ERR_POINTS,
    ERR_FONTTOOBIG,
    ERR_CUBICCTRLPOINTS,
    ERR_NOT_MEMORY,
    ERR_COUNT
};

// The message of E.
const char* message(Err e) noexcept;

// Records E with class CLS in FL's error context, naming this module and
// LINE; returns -1 so that call sites read `return KZV_REPORT(...)`.
int report(KZV_File* fl, int cls, Err e, int line) noexcept;

// World to file coordinates, one axis: normalised to the window first, then
// scaled and offset. The bytes of a file depend on this exact order of
// operations.
inline double world2kzvX(const KZV_File* fl, double x) noexcept {
    return (x - fl->map.world_min[0]) / fl->map.world_size[0] * fl->map.kzv_size[0] +
           fl->map.kzv_min[0];
}
inline double world2kzvY(const KZV_File* fl, double y) noexcept {
    return (y - fl->map.world_min[1]) / fl->map.world_size[1] * fl->map.kzv_size[1] +
           fl->map.kzv_min[1];
}
// World to file coordinates; either pointer may be null.
void world2kzv(const KZV_File* fl, double* x, double* y) noexcept;
// File to world coordinates; either pointer may be null.
void kzv2world(const KZV_File* fl, double* x, double* y) noexcept;
// Rounds to an integer, halves upwards (kzvgrid.hpp).
using kzv::grid::roundHalfUp;

// Rounds to integers, halves upwards, unless the file is raw.
void quantization(const KZV_File* fl, double* x, double* y) noexcept;
// world2kzv, then quantization: how every position enters the file.
void mapPoint(const KZV_File* fl, double* x, double* y) noexcept;
// A world length along x or y in file units: the mapping without its offset.
double lengthX(const KZV_File* fl, double w) noexcept;
double lengthY(const KZV_File* fl, double h) noexcept;

// Brings ST's point size to exactly SIZE, writing a size record only when it
// differs. 0, or -1 after the record writer's report.
inline int ensurePointSize(KZVF_State* st, uint8_t size) noexcept {
    if (st->point_size == size) [[likely]] return 0;
    return KZVF_SetPointSize(st, size) == 0 ? 0 : -1;
}
// Likewise for the relative point size.
inline int ensureRelPointSize(KZVF_State* st, uint8_t size) noexcept {
    if (st->rel_point_size == size) [[likely]] return 0;
    return KZVF_SetRelPointSize(st, size) == 0 ? 0 : -1;
}

}  // namespace kzvw

#define KZV_REPORT(fl, cls, e) ::kzvw::report((fl), (cls), (e), __LINE__)

#endif  // KZVWRITER_INTERNAL_H
