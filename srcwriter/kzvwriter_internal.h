// kzvwriter_internal.h - the layout of an open KZV file and of the creation
// options, and the helpers that the writer functions share: coordinate
// mapping, size records, reporting. C++ only; never installed. Tests include
// it to look inside a file.
#ifndef KZVWRITER_INTERNAL_H
#define KZVWRITER_INTERNAL_H

#include "kzverror.h"
#include "kzvfunction.h"
#include "kzvwriter.h"
#include "kzvopt.h"
#include "larray.h"
#include "ptarray.h"
#include "ucarray.h"
#include "ularray.h"
#include "yio.h"

#include <cstdint>
#include <memory>
#include <string>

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

// The path being defined (KZV_begin .. KZV_end). Coordinates are file
// coordinates, already mapped and rounded.
struct PrimitiveDef {
    int defining = 0;
    int type = 0;                 // KZV_BEGIN_TYPE
    double x = 0.0;               // start point
    double y = 0.0;
    PointArrayPtr pts;            // relative points, each from the point before
    double last_x = 0.0;          // last point so far
    double last_y = 0.0;
    uint8_t rel_point_size = 3;   // smallest size holding every stored point
    int npts = 0;                 // points given, repeats included (saturates)
};

// The edge being defined; identifiers start at 1.
struct EdgeDef {
    int defining = 0;
    int32_t next_id = 1;
    double x = 0.0;               // first vertex
    double y = 0.0;
    PointArrayPtr pts;            // displacements
    double last_x = 0.0;
    double last_y = 0.0;
    uint8_t rel_point_size = 3;
};

// The face being defined.
struct FaceDef {
    int defining = 0;
    LongArrayPtr edges;           // signed edge identifiers (negative: reversed)
    ULongArrayPtr holes;          // face identifiers taken out
    uint32_t next_id = 0;
};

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
    std::string tmpfilename;          // the temporary layer file; empty until made
    kzvw::ContextPtr error;            // shared by all three states
    KZVF_State* cur = nullptr;        // layers, or &shape.state inside a shape
    kzvw::StatePtr global;             // main stream; owns global->file while open
    kzvw::StatePtr layers;             // layer stream, writing to layers_file
    kzvw::StreamPtr layers_file;       // temporary file: written, then reread at close
    int raw = 0;
    int fill = 0;                     // 1: closed figures are written as fills
    double scale = 0.0;               // file units per world unit
    kzvw::Box world;                   // world window after aspect correction
    kzvw::Box kzv;                     // file coordinate box, centred on the origin
    kzvw::PrimitiveDef primitive;
    kzvw::EdgeDef edge;
    kzvw::FaceDef face;
    kzvw::LayerDefaults layer;
    uint32_t image_next_id = 0;
    kzvw::ShapeDef shape;

    // Set when KZV_close failed part-way: the streams may be closed already,
    // so nothing may be written any more; only KZV_discard is left.
    int close_failed = 0;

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
    ERR_COUNT
};

// The message of E.
const char* message(Err e) noexcept;

// Records E with class CLS in FL's error context, naming this module and
// LINE; returns -1 so that call sites read `return KZV_REPORT(...)`.
int report(KZV_File* fl, int cls, Err e, int line) noexcept;

// World to file coordinates; either pointer may be null.
void world2kzv(const KZV_File* fl, double* x, double* y) noexcept;
// File to world coordinates; either pointer may be null.
void kzv2world(const KZV_File* fl, double* x, double* y) noexcept;
// Rounds to integers, halves upwards, unless the file is raw.
void quantization(const KZV_File* fl, double* x, double* y) noexcept;
// world2kzv, then quantization: how every position enters the file.
void mapPoint(const KZV_File* fl, double* x, double* y) noexcept;
// A world length along x or y in file units: the mapping without its offset.
double lengthX(const KZV_File* fl, double w) noexcept;
double lengthY(const KZV_File* fl, double h) noexcept;

// Brings ST's point size to exactly SIZE, writing a size record only when it
// differs. 0, or -1 after the record writer's report.
int ensurePointSize(KZVF_State* st, uint8_t size) noexcept;
// Likewise for the relative point size.
int ensureRelPointSize(KZVF_State* st, uint8_t size) noexcept;

}  // namespace kzvw

#define KZV_REPORT(fl, cls, e) ::kzvw::report((fl), (cls), (e), __LINE__)

#endif  // KZVWRITER_INTERNAL_H
