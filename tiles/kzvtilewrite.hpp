// kzvtilewrite.hpp - one tile's KZV file: the clipped polygons of each layer
// as faces over the tile's own edges, the clipped lines, the points, the
// border layers and the georeferencing. Internal; never installed.
#ifndef KZVTILEWRITE_HPP
#define KZVTILEWRITE_HPP

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kzvtilegeom.hpp"

struct KZV_File;

namespace kzv::tiles {

struct FeatureRec {
  std::string name;
  std::string values;  // the encoded values record, empty for none
};

// A copy of the closed ring (last point == first) that clips to the box as
// the ring does, with every run of vertices whose segments miss the box
// replaced by its projection onto the boundary of the box grown by 512 units:
// the segments that meet the box are kept as they are (so every crossing
// point is computed from the same two points), and the rest winds around the
// box as the ring did, in a few points. Empty when the whole ring misses the
// box and does not wind around it.
void reduceRing(std::span<const IPoint> ring, const Box& box, std::vector<IPoint>& out);

// The contents of one layer in one tile, in global coordinates of the tile's
// zoom, already clipped to the tile's box.
class TileLayer {
 public:
  std::string name;
  std::string schema;  // the encoded fields record, empty for none

  // Clips one polygon (rings[0] outer, the rest holes) to the box.
  void addPolygon(uint32_t feature, const Lines& rings, const Box& box);
  void addLine(uint32_t feature, std::span<const IPoint> line, const Box& box);
  void addPoint(uint32_t feature, IPoint p);
  bool empty() const noexcept { return groups_.empty() && line_feature_.empty() && point_feature_.empty(); }

 private:
  friend class TileWriter;
  struct Group {
    uint32_t feature;
    uint32_t first, end;  // rings of clipped_: the outer ring, then its holes
  };
  Lines clipped_;
  std::vector<Group> groups_;
  Lines pieces_;
  std::vector<uint32_t> line_feature_;
  std::vector<IPoint> points_;
  std::vector<uint32_t> point_feature_;
  Lines scratch_;
  std::vector<uint32_t> outers_;
};

class TileWriter {
 public:
  TileWriter(int z, uint32_t x, uint32_t y, int64_t buffer, bool compress);
  ~TileWriter();
  TileWriter(const TileWriter&) = delete;
  TileWriter& operator=(const TileWriter&) = delete;

  void addLayer(const TileLayer& layer, const std::vector<FeatureRec>& features);
  // The file's bytes; empty when no layer had anything in the tile.
  std::vector<uint8_t> finish();

 private:
  void check(int rc) const;
  double fx(double gx) const noexcept { return gx - cx_; }
  double fy(double gy) const noexcept { return cy_ - gy; }

  KZV_File* fl_ = nullptr;
  Box box_;
  double cx_ = 0, cy_ = 0;
  bool drawn_ = false;
};

}  // namespace kzv::tiles

#endif  // KZVTILEWRITE_HPP
