// mplpath.hpp - the per-path work of the matplotlib backend
// (kzvwriter/mpl.py) done for a whole path or a whole collection in one
// call: placing the paths of a collection in pixels, cleaning and snapping
// them as matplotlib's Agg renderer does, their boxes and rings, and
// clipping rings and lines to a convex clip polygon.
#ifndef KZV_PYTHON_MPLPATH_HPP
#define KZV_PYTHON_MPLPATH_HPP

#include <pybind11/pybind11.h>

namespace kzvpy {

// Adds the functions _mpl_collection_paths, _mpl_clip_ring_convex and
// _mpl_clip_line_convex to the module.
void bind_mplpath(pybind11::module_& m);

}  // namespace kzvpy

#endif  // KZV_PYTHON_MPLPATH_HPP
