// chart.cpp - a line chart with axes, tick labels, marks and a legend,
// written with the C++ interface kzv.hpp.
//
// World units are tenths of a millimetre on a 160 x 100 mm page, so sizes
// read as print sizes: a font of 35 is 3.5 mm, a line weight of 3 is 0.3 mm.
//
//   kzvchart [OUTPUT.kzv]
#include <kzvwriter/kzv.hpp>

#include <array>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

struct Series {
    const char* name;
    kzv::Color color;
    kzv::MarkType mark;
    std::array<double, 12> values;  // one per month
};

const Series kSeries[] = {
    {"Harbour", kzv::rgb(0x1F, 0x5F, 0xA8), kzv::MarkType::circle,
     {12, 14, 19, 25, 31, 38, 44, 42, 33, 24, 17, 13}},
    {"Hill station", kzv::rgb(0xC0, 0x40, 0x20), kzv::MarkType::hollow_square,
     {4, 5, 9, 14, 20, 26, 30, 29, 22, 15, 8, 5}},
};
const char* const kMonths[] = {"J", "F", "M", "A", "M", "J", "J", "A", "S", "O", "N", "D"};

// The plot area on the page and the value range it shows.
constexpr double kLeft = 150, kRight = 1500, kBottom = 150, kTop = 900;
constexpr double kMaxValue = 50;

kzv::Point at(int month, double value) {
    return {kLeft + (kRight - kLeft) * (month + 0.5) / 12.0, kBottom + (kTop - kBottom) * value / kMaxValue};
}

void draw_axes(kzv::File& out) {
    out.begin_layer("axes");
    out.set_line_color(kzv::rgb(0x30, 0x30, 0x30));
    out.set_line_style(kzv::Joint::miter, kzv::Arrow::none, kzv::Arrow::filled, 3);
    out.line({kLeft, kBottom}, {kLeft, kTop + 40});     // value axis, arrow at the top
    out.line({kLeft, kBottom}, {kRight + 40, kBottom});  // month axis, arrow at the right

    // Grid lines: thin and dashed.
    out.set_line_style(kzv::Joint::miter, kzv::Arrow::none, kzv::Arrow::none, 1);
    out.set_line_dashes(0xF0F0);
    out.set_line_color(kzv::rgb(0xB0, 0xB0, 0xB0));
    for (double v = 10; v <= kMaxValue; v += 10) out.line({kLeft, at(0, v).y}, {kRight, at(0, v).y});

    out.set_text_color(kzv::rgb(0x30, 0x30, 0x30));
    out.set_font(kzv::Typeface::sans_serif, kzv::FontStyle::plain, 30);
    out.set_text_alignment(kzv::TextAlign::center_right);
    for (int v = 0; v <= kMaxValue; v += 10) out.text({kLeft - 15, at(0, v).y}, std::to_string(v));
    out.set_text_alignment(kzv::TextAlign::top_center);
    for (int m = 0; m < 12; ++m) out.text({at(m, 0).x, kBottom - 15}, kMonths[m]);

    out.set_font(kzv::Typeface::sans_serif, kzv::FontStyle::bold, 40);
    out.set_text_alignment(kzv::TextAlign::bottom_left);
    out.text({kLeft, kTop + 60}, "Mean temperature of the month, degrees");
}

void draw_series(kzv::File& out, const Series& s, int index) {
    out.begin_layer(s.name);
    out.begin_object(s.name);
    std::vector<kzv::Point> line;
    for (int m = 0; m < 12; ++m) line.push_back(at(m, s.values[m]));
    out.set_line_color(s.color);
    out.set_line_style(kzv::Joint::round, kzv::Arrow::none, kzv::Arrow::none, 6);
    out.polyline(line);  // the whole series in one call

    // A mark on every value; marks are sized in file units.
    out.set_mark_color(s.color);
    out.set_mark_style(s.mark, 24);
    for (const kzv::Point& p : line) out.mark(p);

    // The legend entry: a short line, a mark and the name.
    const double y = kTop - 40 - 50.0 * index;
    out.line({kLeft + 40, y}, {kLeft + 120, y});
    out.mark({kLeft + 80, y});
    out.set_text_color(s.color);
    out.set_font(kzv::Typeface::serif, kzv::FontStyle::italic, 35);
    out.set_text_alignment(kzv::TextAlign::center_left);
    out.text({kLeft + 140, y}, s.name);
    out.end_object();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : "chart.kzv";
    try {
        kzv::File out(path, kzv::Options()
                                .world(0, 1600, 0, 1000)
                                .dimensions(160, 100)
                                .resolution(3200, 2000)
                                .background(kzv::rgb(0xFF, 0xFF, 0xF8)));
        draw_axes(out);
        int index = 0;
        for (const Series& s : kSeries) draw_series(out, s, index++);
        out.close();  // throws if the file cannot be completed
    } catch (const kzv::Error& e) {
        std::fprintf(stderr, "kzvchart: %s failed: %s\n", e.operation(), e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kzvchart: %s\n", e.what());
        return 1;
    }
    std::printf("kzvchart: wrote %s\n", path.c_str());
    return 0;
}
