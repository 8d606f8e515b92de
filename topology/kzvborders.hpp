// kzvborders.hpp - stroking the shared borders of a polygon layer: the edges
// first .. last (library numbers), each once, in as few records as the
// format allows (an edge range reaches edge 32767 at most, so the edges
// beyond it are stroked one by one). Shared by the GDAL driver and the
// tiler, which both write a layer's borders in a layer of their own.
// Header-only; needs the library's C interface.
#ifndef KZVBORDERS_HPP
#define KZVBORDERS_HPP

#include <cstdint>

#include "kzvwriter.h"

namespace kzv::topology {

// 0, or -1 from the first call that failed (its report is on FL).
inline int strokeEdges(KZV_File* fl, int32_t first, int32_t last) noexcept {
  int32_t e = first;
  while (e <= last) {
    if (e + 1 <= last && last <= 32767)
      return KZV_edgeRange(fl, static_cast<int16_t>(e), static_cast<int16_t>(last)) == -1 ? -1 : 0;
    if (e + 1 <= last && e + 1 <= 32767) {
      if (KZV_edgeRange(fl, static_cast<int16_t>(e), static_cast<int16_t>(32767)) == -1) return -1;
      e = 32768;
      continue;
    }
    if (KZV_edge(fl, e) == -1) return -1;
    ++e;
  }
  return 0;
}

}  // namespace kzv::topology

#endif  // KZVBORDERS_HPP
