// Decoder fuzzer: arbitrary bytes, read as a KZV file (plain or gzip), with
// and without the strict checks. Every outcome must be a decoded file or a
// DecodeError that names an offset inside the decoded stream; nothing else
// may escape, and the records must tile the stream in order. Every reference
// is resolved into geometry as well, within the file's budget: edges, ranges,
// face rings and polygons.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "kzvdecode/kzvdecode.hpp"
#include "kzvdecode/kzvresolve.hpp"

namespace {

namespace kd = kzv::decode;

[[noreturn]] void broken(const char* what, uint64_t a, uint64_t b) {
  std::fprintf(stderr, "fuzz_decode: %s (%llu, %llu)\n", what, static_cast<unsigned long long>(a),
               static_cast<unsigned long long>(b));
  std::abort();
}

void decodeOnce(std::span<const uint8_t> bytes, bool strict) {
  kd::Options opt;
  opt.strict = strict;
  // Small limits keep a tiny compressed input from inflating to gigabytes.
  opt.max_inflated_bytes = uint64_t{1} << 24;
  opt.max_record_values = uint64_t{1} << 20;
  uint64_t stream_size = bytes.size();
  try {
    kd::Decoder dec(bytes, opt);
    stream_size = dec.stream().size();
    if (dec.header().bytes > stream_size) broken("header beyond the stream", dec.header().bytes, stream_size);
    uint64_t end = dec.header().bytes;
    kd::Geometry geo(dec.header(), dec.budget());
    kd::Record rec;
    while (dec.next(rec)) {
      geo.add(rec);
      switch (rec.kind) {
        case kd::Kind::DrawEdge: geo.edgePoints(rec.as<kd::DrawEdge>().edge_id); break;
        case kd::Kind::DrawEdgeRange:
          for (const int32_t id : geo.rangeEdges(rec.as<kd::DrawEdgeRange>().first, rec.as<kd::DrawEdgeRange>().last))
            if (geo.edge(static_cast<uint32_t>(id < 0 ? -int64_t{id} : id)) == nullptr) broken("range of an undefined edge", id, 0);
          break;
        case kd::Kind::FillFace: {
          const uint32_t id = rec.as<kd::FillFace>().face_id;
          for (const kd::FaceRing& r : geo.faceRings(id))
            if (r.points.empty() || r.depth > kd::kMaxHoleDepth) broken("empty or too deep ring", r.depth, id);
          for (const kd::Polygon& p : geo.facePolygons(id))
            if (p.outer.size() < 4 || !(p.outer.front() == p.outer.back())) broken("open polygon", p.outer.size(), id);
          break;
        }
        default: break;
      }
      if (rec.offset < end) broken("record overlaps its predecessor", rec.offset, end);
      if (rec.bits < 8) broken("record without a code byte", rec.offset, rec.bits);
      end = rec.offset + rec.bytes();
      if (end > stream_size) broken("record beyond the stream", end, stream_size);
      if (rec.sizes.color_size > 7) broken("colour size out of range", rec.offset, rec.sizes.color_size);
    }
    if (end != stream_size) broken("decoding ended before the stream", end, stream_size);
  } catch (const kd::DecodeError& e) {
    // Offsets name the decompressed stream, or the compressed input for gzip faults.
    const uint64_t limit = stream_size > bytes.size() ? stream_size : bytes.size();
    if (e.offset() > limit) broken("error offset beyond the input", e.offset(), limit);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  decodeOnce(bytes, false);
  decodeOnce(bytes, true);
  return 0;
}
