// regions.cpp - a region map: districts that share their borders, and a lake
// cut out of one of them, written with the C++ interface kzv.hpp.
//
// Every border is defined once as an edge. A face is an area bounded by
// edges, each walked forwards or in reverse, so two neighbouring districts
// name the same edge and the shared border is stored only once. A face can
// take earlier faces out of itself as holes: the lake is a face of its own,
// and the western district has it as a hole.
//
//   kzvregions [OUTPUT.kzv]
#include <kzvwriter/kzv.hpp>

#include <cstdio>
#include <exception>
#include <string>

namespace {

// The district borders as polylines. Corners of the map: A (-50, -40),
// C (50, -40), E (50, 40), G (-50, 40); B and F halve the bottom and the top;
// D halves the right side; J is where the three districts meet.
const kzv::Point kBottomWest[] = {{-50, -40}, {0, -40}};                     // A to B
const kzv::Point kSouthEastOuter[] = {{0, -40}, {50, -40}, {50, 0}};         // B, C, D
const kzv::Point kNorthEastOuter[] = {{50, 0}, {50, 40}, {0, 40}};           // D, E, F
const kzv::Point kWestOuter[] = {{0, 40}, {-50, 40}, {-50, -40}};            // F, G, A
const kzv::Point kWestSouthEast[] = {{0, -40}, {4, -25}, {-3, -12}, {5, 0}};  // B to J
const kzv::Point kWestNorthEast[] = {{5, 0}, {-2, 14}, {6, 28}, {0, 40}};    // J to F
const kzv::Point kSouthNorth[] = {{5, 0}, {20, 4}, {35, -3}, {50, 0}};       // J to D
const kzv::Point kLakeShore[] = {{-35, -10}, {-25, -18}, {-14, -12}, {-12, 2}, {-20, 12},
                                 {-32, 9},   {-38, 0},   {-35, -10}};

struct District {
    const char* name;
    kzv::FaceId face;
    kzv::Color color;
    kzv::Point label;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : "regions.kzv";
    try {
        kzv::File out(path, kzv::Options().world(-60, 60, -50, 50).resolution(2400, 2000).dimensions(120, 100));

        // Edges: numbered 1, 2, 3, ... in definition order.
        const kzv::EdgeId bottom_west = out.define_edge(kBottomWest);
        const kzv::EdgeId south_east_outer = out.define_edge(kSouthEastOuter);
        const kzv::EdgeId north_east_outer = out.define_edge(kNorthEastOuter);
        const kzv::EdgeId west_outer = out.define_edge(kWestOuter);
        const kzv::EdgeId west_south_east = out.define_edge(kWestSouthEast);
        const kzv::EdgeId west_north_east = out.define_edge(kWestNorthEast);
        const kzv::EdgeId south_north = out.define_edge(kSouthNorth);
        const kzv::EdgeId lake_shore = out.define_edge(kLakeShore);

        // Faces: each boundary walks once around its area. The lake comes
        // first, so that the western district can take it out as a hole.
        const kzv::FaceEdge lake_ring[] = {{lake_shore}};
        const kzv::FaceId lake = out.define_face(lake_ring);

        const kzv::FaceEdge west_ring[] = {{bottom_west}, {west_south_east}, {west_north_east}, {west_outer}};
        const kzv::FaceId lake_hole[] = {lake};
        const kzv::FaceId west = out.define_face(west_ring, lake_hole);

        // B, C, D, then back from D to J and from J to B: the shared borders
        // walked in reverse.
        const kzv::FaceEdge south_east_ring[] = {
            {south_east_outer}, {south_north, true}, {west_south_east, true}};
        const kzv::FaceId south_east = out.define_face(south_east_ring);

        const kzv::FaceEdge north_east_ring[] = {
            {south_north}, {north_east_outer}, {west_north_east, true}};
        const kzv::FaceId north_east = out.define_face(north_east_ring);

        const District districts[] = {
            {"Westmark", west, kzv::rgb(0xE8, 0xD8, 0xA8), {-30, 25}},
            {"Sudmoor", south_east, kzv::rgb(0xC8, 0xE0, 0xB0), {28, -22}},
            {"Nordfell", north_east, kzv::rgb(0xD8, 0xC8, 0xE0), {28, 22}},
        };

        out.begin_layer("districts");
        for (const District& d : districts) {
            out.set_fill_color(d.color);
            out.face(d.face);
        }
        out.set_fill_color(kzv::rgb(0x90, 0xC0, 0xE8));
        out.face(lake);

        // The borders: every edge drawn once, by reference, in one record.
        out.begin_layer("borders");
        out.set_line_color(kzv::rgb(0x50, 0x40, 0x30));
        out.set_line_style(kzv::Joint::round, kzv::Arrow::none, kzv::Arrow::none, 1);
        out.edge_range(static_cast<std::int16_t>(bottom_west), static_cast<std::int16_t>(south_north));
        out.set_line_color(kzv::rgb(0x30, 0x60, 0xA0));
        out.edge(lake_shore);

        out.begin_layer("names");
        out.set_text_color(kzv::rgb(0x30, 0x30, 0x30));
        out.set_font(kzv::Typeface::serif, kzv::FontStyle::bold, 5);
        out.set_text_alignment(kzv::TextAlign::center);
        for (const District& d : districts) out.text(d.label, d.name);
        out.set_font(kzv::Typeface::serif, kzv::FontStyle::italic, 3);
        out.text({-25, -3}, "Lake Ard");

        out.close();
    } catch (const kzv::Error& e) {
        std::fprintf(stderr, "kzvregions: %s failed: %s\n", e.operation(), e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kzvregions: %s\n", e.what());
        return 1;
    }
    std::printf("kzvregions: wrote %s\n", path.c_str());
    return 0;
}
