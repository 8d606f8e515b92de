// Record writers for callers inside the library.
#ifndef KZVFUNCTION_INTERNAL_H
#define KZVFUNCTION_INTERNAL_H

#include <cstdint>

#include "kzvfunction.h"

namespace kzvf {

enum class TrackedPath { Polyline, DrawPolygon, FillPolygon };

// KZVF_Polyline, KZVF_DrawPolygon or KZVF_FillPolygon for a caller that has
// made the state's point size hold the start point and its relative point
// size every one of the points (the writer sets the one from the start point
// and tracks the other as it stores the points): the same bytes and
// outcomes, without testing the fit of each point a second time.
int32_t trackedPath(KZVF_State* st, TrackedPath kind, double start_x, double start_y,
                    const double* relpoints, uint32_t nrelpoints) noexcept;

// KZVF_SetEdge for a caller that has made the state's point size hold the
// start point and whose segment sizes each hold every point of their segment
// (the edge optimizer's result for the edge's own points): the same bytes
// and outcomes, without testing the fit of each point.
int32_t trackedEdge(KZVF_State* st, double p0_x, double p0_y, const double* relpoints,
                    uint32_t nsegs, const uint8_t* segmodes, const uint32_t* segsizes) noexcept;

}  // namespace kzvf

#endif  // KZVFUNCTION_INTERNAL_H
