// kzvdump - prints the header and the records of a KZV file, or statistics
// about them. See --help for the options and the exit status.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kzvdecode/kzvdecode.hpp"

#ifndef KZV_VERSION_STRING
// Used when the build does not define the macro; --version then prints "kzvdump unknown".
#define KZV_VERSION_STRING "unknown"
#endif

namespace {

namespace kd = kzv::decode;

// These values are the exit statuses promised in kHelp, so neither may change alone. kUnreadable
// also covers output that cannot be written.
enum Exit { kOk = 0, kMalformed = 1, kUsage = 2, kUnreadable = 3 };

// The option list here is kept by hand beside the parsing in run; an option added there needs its
// line here too.
constexpr const char* kHelp =
    "Usage: kzvdump [OPTIONS] FILE\n"
    "Prints the header and one line per record of the KZV file FILE (plain or\n"
    "gzip-compressed; '-' reads standard input): the byte offset of the record in\n"
    "the decompressed stream, its name and its operands in file units.\n"
    "\n"
    "Options:\n"
    "  --mm       positions, extents and radii in millimetres, from the header's\n"
    "             file box and physical size (the origin is the box's lower-left\n"
    "             corner); pixel coordinates and sizes stay as written\n"
    "  --stats    print a summary instead of the records: counts and bytes by\n"
    "             record kind, vertices and bits per vertex of paths and edges\n"
    "  --strict   also reject non-zero padding bits, references to definitions\n"
    "             that do not precede them, RepeatShape with no shape placed\n"
    "             before it, and unmatched shape brackets\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  the file was decoded to its end\n"
    "  1  the file is malformed or truncated (or fails a --strict check); the\n"
    "     message names the byte offset and what was expected there\n"
    "  2  usage error\n"
    "  3  the file cannot be read, or the output cannot be written\n";

// Shortest text that reads back as the same double.
std::string num(double v) {
  // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
  // the buffer cannot run out and r.ec needs no test. to_chars writes no terminator, hence the
  // string is built up to r.ptr.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Turns points, lengths and angles into text, converting to millimetres when mm is set. It keeps a
// reference to the header, which must therefore outlive it. Choosing the method is what matters:
// pos for positions, ext for sizes, len for single lengths, and raw for values that --mm must
// leave alone.
class Printer {
 public:
  Printer(const kd::Header& h, bool mm) : h_(h), mm_(mm) {}

  std::string pos(kd::Point p) const {
    if (mm_) p = kd::toMillimetres(h_, p);
    return "(" + num(p.x) + "," + num(p.y) + ")";
  }
  std::string ext(kd::Point p) const {
    // Sizes need their own conversion, since a position is measured from the box's lower-left
    // corner and a size has no origin.
    if (mm_) p = kd::extentToMillimetres(h_, p);
    return "(" + num(p.x) + "," + num(p.y) + ")";
  }
  std::string len(double v) const {
    // A single length is converted as the x part of an extent, so it follows the horizontal scale.
    if (mm_) v = kd::extentToMillimetres(h_, {v, 0}).x;
    return num(v);
  }
  static std::string raw(kd::Point p) { return "(" + num(p.x) + "," + num(p.y) + ")"; }
  std::string points(const std::vector<kd::Point>& pts) const {
    std::string s = "[";
    for (std::size_t i = 0; i < pts.size(); ++i) {
      if (i) s += ' ';
      s += pos(pts[i]);
    }
    return s + "]";
  }
  // The vector is a direction rather than a distance, so it stays raw under --mm: 90 degrees with
  // vector (0,1) prints as 90deg(0,1).
  static std::string angle(const kd::Angle& a) { return num(a.degrees) + "deg" + raw(a.vector); }

 private:
  const kd::Header& h_;
  bool mm_;
};

// Escapes each byte that is not printable ASCII, and the quote and backslash as well, so a name
// with a line feed prints as \x0A and the record stays on one line. Text in UTF-8 comes out byte
// by byte: é becomes \xC3\xA9.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned char because a negative char would be widened with its sign and print as a
  // far longer hexadecimal number, cut off by the small buffer.
  for (const unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += char(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out + "\"";
}

// The size code selects both the name and the number of hexadecimal digits, so the two tables must
// keep the same order. Codes 0 and 1 are palette indices and print in decimal; the others are
// padded, so code 3 with value 0xAB gives gray12:0x0AB.
std::string color(const kd::Color& c) {
  static constexpr const char* names[] = {"index1", "index8", "gray8", "gray12",
                                          "gray16", "ga",     "rgb",   "rgba"};
  static constexpr int digits[] = {0, 0, 2, 3, 4, 8, 6, 8};
  // Codes above 7 are shown as the last entry, which keeps the index inside both tables.
  const unsigned s = c.size < 8 ? c.size : 7;
  char buf[40];
  if (s <= 1)
    std::snprintf(buf, sizeof buf, "%s:%u", names[s], unsigned(c.value));
  else
    std::snprintf(buf, sizeof buf, "%s:0x%0*X", names[s], digits[s], unsigned(c.value));
  return buf;
}

// digits is a minimum width: 0xAB with 4 digits prints 0x00AB, and a value needing more digits is
// not cut.
std::string hex(unsigned v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*X", digits, v);
  return buf;
}

// Each point goes through Printer::raw, so this line reads the same with and without --mm and
// shows the box and physical size that the conversion starts from.
std::string headerLine(const kd::Header& h, bool compressed) {
  return "header point_size=" + std::to_string(h.point_size) +
         " rel_point_size=" + std::to_string(h.rel_point_size) +
         " resolution=" + Printer::raw(h.resolution) + " box=" + Printer::raw(h.box_ll) + "-" +
         Printer::raw(h.box_ur) + " size_mm=" + Printer::raw(h.size_mm) +
         " background=" + hex(h.background, 6) + " bytes=" + std::to_string(h.bytes) +
         " compressed=" + (compressed ? "yes" : "no");
}

// Merges several lambdas into one callable: it inherits from each and brings their call operators
// into one overload set, from which std::visit picks by the type of the record's body.
template <class... F> struct Overload : F... { using F::operator()...; };
// Lets the compiler work out the lambda types, which have no names that could be written out, from
// the braces in operands.
template <class... F> Overload(F...) -> Overload<F...>;

// Builds the part of a record's line after its name. There is no catch-all lambda, so a new
// alternative in Record::body fails to compile until it gets its own entry here, and each entry
// must return std::string because std::visit needs one result type.
std::string operands(const kd::Record& r, const Printer& pr) {
  using std::to_string;
  return std::visit(
      Overload{
          [](const std::monostate&) { return std::string(); },
          [](const kd::Extension& e) { return "parameter=" + quoted(e.parameter) + " value=" + quoted(e.value); },
          [](const kd::Layer& l) {
            return "visible=" + to_string(l.visible) + " detect=" + to_string(l.detect) + " name=" + quoted(l.name);
          },
          [](const kd::Object& o) { return "name=" + quoted(o.name); },
          [&](const kd::Path& p) {
            // The point size comes from the record's sizes, not from the path itself. n is the
            // length of rel, whereas Stats::add counts the entries of points.
            return "rel_point_size=" + to_string(r.sizes.rel_point_size) + " n=" + to_string(p.rel.size()) +
                   " points=" + pr.points(p.points);
          },
          [&](const kd::Cubic& c) {
            return "nsegs=" + to_string(c.nsegs) + " rel_point_size=" + to_string(r.sizes.rel_point_size) +
                   " n=" + to_string(c.rel.size()) + " points=" + pr.points(c.points);
          },
          [&](const kd::Arc& a) {
            return "center=" + pr.pos(a.center) + " radii=" + pr.ext(a.radii) + " start=" + Printer::angle(a.start) +
                   " end=" + Printer::angle(a.end);
          },
          [&](const kd::Text& t) { return "at=" + pr.pos(t.at) + " text=" + quoted(t.text); },
          [&](const kd::Shape& s) {
            return "shape=" + to_string(s.shape_id) + " center=" + pr.pos(s.center) +
                   " rotation=" + Printer::angle(s.rotation) + " half_extent=" + pr.ext(s.half_extent);
          },
          [&](const kd::Image& i) {
            // The source corners are pixel coordinates and so are printed raw; only the
            // destination is converted by --mm.
            return "image=" + to_string(i.image_id) + " src_ll=" + Printer::raw(i.src_ll) +
                   " src_ur=" + Printer::raw(i.src_ur) + " dst_ll=" + pr.pos(i.dst_ll) +
                   " dst_extent=" + pr.ext(i.dst_extent);
          },
          [&](const kd::Mark& m) { return "at=" + pr.pos(m.at); },
          [&](const kd::Line& l) { return "p0=" + pr.pos(l.p0) + " p1=" + pr.pos(l.p1); },
          [&](const kd::Box& b) { return "ll=" + pr.pos(b.ll) + " extent=" + pr.ext(b.extent); },
          [&](const kd::Circle& c) { return "center=" + pr.pos(c.center) + " radius=" + pr.len(c.radius); },
          [&](const kd::Ellipse& e) { return "center=" + pr.pos(e.center) + " radii=" + pr.ext(e.radii); },
          [&](const kd::StampShape& s) { return "shape=" + to_string(s.shape_id) + " at=" + pr.pos(s.at); },
          [&](const kd::RepeatShape& s) {
            // kNoShape is a marker and not a real identifier, so it is spelled out rather than
            // printed as a number.
            return "shape=" + (s.shape_id == kd::kNoShape ? std::string("none") : to_string(s.shape_id)) +
                   " at=" + pr.pos(s.at);
          },
          [&](const kd::FullImage& f) {
            return "image=" + to_string(f.image_id) + " dst_ll=" + pr.pos(f.dst_ll) +
                   " dst_extent=" + pr.ext(f.dst_extent);
          },
          [&](const kd::SetEdge& e) {
            // Each segment is written as its relative point size, an x and its count: sizes 8 and
            // 16 with counts 3 and 1 print as [8x3 16x1].
            std::string segs = "[";
            for (std::size_t i = 0; i < e.segments.size(); ++i) {
              if (i) segs += ' ';
              segs += to_string(e.segments[i].rel_point_size) + "x" + to_string(e.segments[i].count);
            }
            return "edge=" + to_string(e.edge_id) + " segments=" + segs + "] points=" + pr.points(e.points);
          },
          [](const kd::SetFace& f) {
            // Edge identifiers keep their sign, since a negative one means the edge is used in
            // reverse.
            std::string s = "face=" + to_string(f.face_id) + " edges=[";
            for (std::size_t i = 0; i < f.edges.size(); ++i) { if (i) s += ' '; s += to_string(f.edges[i]); }
            s += "] holes=[";
            for (std::size_t i = 0; i < f.holes.size(); ++i) { if (i) s += ' '; s += to_string(f.holes[i]); }
            return s + "]";
          },
          [](const kd::DrawEdge& d) { return "edge=" + to_string(d.edge_id); },
          [](const kd::DrawEdgeRange& d) { return "first=" + to_string(d.first) + " last=" + to_string(d.last); },
          [](const kd::FillFace& f) { return "face=" + to_string(f.face_id); },
          [](const kd::SetPointSize& s) { return "size=" + to_string(s.size); },
          [](const kd::SetRelPointSize& s) { return "size=" + to_string(s.size); },
          [](const kd::SetColorSize& s) { return "mode=" + to_string(s.mode); },
          [](const kd::SetBlendMode& s) { return "mode=" + to_string(s.mode); },
          [](const kd::SolidColor& c) {
            std::string s = "color=" + color(c.written);
            // A palette index says little by itself, so the colour it resolved to is added. Direct
            // colours print once.
            if (c.written.size <= 1) s += " resolved=" + color(c.resolved);
            return s;
          },
          [](const kd::SetLineDashes& d) { return "dashes=" + hex(d.dashes, 4); },
          [](const kd::SetLineStyle& s) {
            return "joint=" + to_string(s.joint) + " begin=" + to_string(s.begin) + " end=" + to_string(s.end) +
                   " weight=" + to_string(s.weight);
          },
          [](const kd::SetMarkStyle& s) { return "type=" + to_string(s.type) + " size=" + to_string(s.size); },
          [&](const kd::SetGradientFill& g) {
            // The two end points follow --mm, while the colours are printed as stored.
            return "p0=" + pr.pos(g.p0) + " c0=" + color(g.c0) + " p1=" + pr.pos(g.p1) + " c1=" + color(g.c1);
          },
          [&](const kd::SetTextureFill& t) { return "ll=" + pr.pos(t.ll) + " image=" + to_string(t.image_id); },
          [&](const kd::SetStretchedTextureFill& t) {
            return "ll=" + pr.pos(t.ll) + " extent=" + pr.ext(t.extent) + " image=" + to_string(t.image_id);
          },
          [](const kd::SetImageStretchMode& s) { return "mode=" + to_string(s.mode); },
          [](const kd::SetFont& f) {
            return "typeface=" + to_string(f.typeface) + " style=" + to_string(f.style) + " size=" + to_string(f.size);
          },
          [](const kd::SetTextAlignment& t) {
            // Printer::angle is static, so this lambda needs no capture although it prints through
            // Printer.
            return "alignment=" + to_string(t.alignment) + " direction=" + Printer::angle(t.direction);
          },
          [](const kd::SetPalette& p) {
            std::string s = "n=" + to_string(p.written.size()) + " colors=[";
            for (std::size_t i = 0; i < p.written.size(); ++i) { if (i) s += ' '; s += color(p.written[i]); }
            s += "]";
            // The first entry decides for the whole list whether the resolved palette is printed
            // as well. The test for an empty list must come first, because written[0] does not
            // exist then.
            if (!p.written.empty() && p.written[0].size <= 1) {
              s += " palette=[";
              for (std::size_t i = 0; i < p.palette.size(); ++i) { if (i) s += ' '; s += color(p.palette[i]); }
              s += "]";
            }
            return s;
          },
          [](const kd::SetImage& im) {
            std::string s = "image=" + to_string(im.image_id) + " width=" + to_string(im.width) +
                            " height=" + to_string(im.height) + " pixels=[";
            // Pixels are bare values that share the image's one color_size, so a Color is put
            // together for each of them just to print it.
            for (std::size_t i = 0; i < im.pixels.size(); ++i)
              { if (i) s += ' '; s += color({im.pixels[i], im.color_size}); }
            return s + "]";
          },
          [&](const kd::BeginSetShape& b) { return "shape=" + to_string(b.shape_id) + " bbox_ur=" + pr.ext(b.bbox_ur); },
          [](const kd::EndSetShape& e) {
            return "shape=" + (e.shape_id == kd::kNoShape ? std::string("none") : to_string(e.shape_id));
          },
      },
      r.body);
}

// Totals for --stats, fed one record at a time by add and written once by print after the last
// record.
struct Stats {
  std::map<kd::Kind, std::pair<uint64_t, uint64_t>> by_kind;  // count, bytes
  uint64_t records = 0;
  uint64_t path_vertices = 0, path_bits = 0, edge_vertices = 0, edge_bits = 0;

  // Each record counts towards its kind, but only paths, cubics and edges add to the vertex
  // figures. Cubics are summed with paths, so the "paths" numbers cover both. The vertex figures
  // use r.bits instead of r.bytes() because the result is given in bits.
  void add(const kd::Record& r) {
    ++records;
    auto& e = by_kind[r.kind];
    ++e.first;
    e.second += r.bytes();
    if (const auto* p = std::get_if<kd::Path>(&r.body)) {
      path_vertices += p->points.size();
      path_bits += r.bits;
    } else if (const auto* c = std::get_if<kd::Cubic>(&r.body)) {
      path_vertices += c->points.size();
      path_bits += r.bits;
    } else if (const auto* s = std::get_if<kd::SetEdge>(&r.body)) {
      edge_vertices += s->points.size();
      edge_bits += r.bits;
    }
  }

  // The casts to unsigned long long are needed because uint64_t is a different type on some
  // platforms, and %llu must be given exactly that one.
  void print(std::FILE* out, const kd::Header& h, uint64_t stream_bytes) const {
    std::fprintf(out, "records %llu\n", static_cast<unsigned long long>(records));
    std::fprintf(out, "stream_bytes %llu\n", static_cast<unsigned long long>(stream_bytes));
    std::fprintf(out, "header_bytes %llu\n", static_cast<unsigned long long>(h.bytes));
    std::fprintf(out, "%-24s %10s %12s\n", "kind", "count", "bytes");
    // Goes through allKinds rather than the map so that the rows follow that list's order; find is
    // used because operator[] would insert, which a const method cannot do. Kinds that did not
    // occur get no row.
    for (const kd::Kind k : kd::allKinds()) {
      const auto it = by_kind.find(k);
      if (it == by_kind.end()) continue;
      // Copied into a std::string so that %s receives terminated text.
      const std::string name(kd::kindName(k));
      std::fprintf(out, "%-24s %10llu %12llu\n", name.c_str(), static_cast<unsigned long long>(it->second.first),
                   static_cast<unsigned long long>(it->second.second));
    }
    std::fprintf(out, "vertices paths=%llu edges=%llu\n", static_cast<unsigned long long>(path_vertices),
                 static_cast<unsigned long long>(edge_vertices));
    // 100 bits over 8 vertices print as 12.50. With no vertices there is no ratio, so a dash is
    // printed instead of dividing by zero.
    auto bpv = [](uint64_t bits, uint64_t n) {
      if (n == 0) return std::string("-");
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.2f", double(bits) / double(n));
      return std::string(buf);
    };
    std::fprintf(out, "bits_per_vertex paths=%s edges=%s\n", bpv(path_bits, path_vertices).c_str(),
                 bpv(edge_bits, edge_vertices).c_str());
  }
};

std::vector<uint8_t> readStdin() {
  std::vector<uint8_t> data;
  uint8_t buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) data.insert(data.end(), buf, buf + n);
  // fread returns 0 both at the end and on an error, so without this test a failed read would pass
  // for a complete, shorter file. The text completes the "cannot read" message in run.
  if (std::ferror(stdin)) throw std::runtime_error(std::string("standard input: ") + std::strerror(errno));
  return data;
}

// Returns the status so that run can report and leave in one statement.
int usage(const std::string& msg) {
  std::fprintf(stderr, "kzvdump: %s\nTry 'kzvdump --help'.\n", msg.c_str());
  return kUsage;
}

// Works in three stages, each with its own status: arguments (2), reading (3) and decoding (1).
// Exceptions other than those handled here go on to main.
int run(int argc, char** argv) {
  bool mm = false, stats = false, strict = false, options_done = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A lone "-" has size 1 and so counts as a file, meaning standard input. After "--" every
    // argument is a file, which allows names that begin with a minus sign.
    if (!options_done && a.size() > 1 && a[0] == '-') {
      if (a == "--") options_done = true;
      else if (a == "--help" || a == "-h") { std::fputs(kHelp, stdout); return kOk; }
      else if (a == "--version") { std::printf("kzvdump %s\n", KZV_VERSION_STRING); return kOk; }
      else if (a == "--mm") mm = true;
      else if (a == "--stats") stats = true;
      else if (a == "--strict") strict = true;
      else return usage("unknown option '" + a + "'");
    } else {
      files.push_back(a);
    }
  }
  if (files.size() != 1) return usage(files.empty() ? "no file given" : "more than one file given");
  const std::string& file = files[0];

  std::vector<uint8_t> data;
  try {
    // Reading has its own try block, so a file that cannot be opened gives 3 and is not mistaken
    // for a malformed one.
    data = file == "-" ? readStdin() : kd::readFile(file);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kzvdump: cannot read %s\n", e.what());
    return kUnreadable;
  }

  kd::Options opt;
  opt.strict = strict;
  try {
    // Built inside the try block so that a DecodeError from the constructor is reported like one
    // from next. The bytes are moved in, so data must not be used afterwards.
    kd::Decoder dec(std::move(data), opt);
    // Declared after dec and so destroyed before it, which matters because Printer holds on to the
    // header.
    const Printer pr(dec.header(), mm);
    std::string line = headerLine(dec.header(), dec.compressed());
    std::puts(line.c_str());
    Stats st;
    kd::Record rec;
    while (dec.next(rec)) {
      // With --stats the records are only counted. The header line above is printed in both modes.
      if (stats) {
        st.add(rec);
        continue;
      }
      line = std::to_string(rec.offset);
      line += ' ';
      line += rec.name();
      const std::string ops = operands(rec, pr);
      // Records without operands end right after their name, with no trailing blank.
      if (!ops.empty()) line += ' ' + ops;
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
    }
    // Reached only when next has come to the end, so a file that fails to decode gets no partial
    // statistics.
    if (stats) st.print(stdout, dec.header(), dec.stream().size());
  } catch (const kd::DecodeError& e) {
    // Flushed first so that the records decoded before the failure appear ahead of the message
    // when both streams go to one place.
    std::fflush(stdout);
    std::fprintf(stderr, "kzvdump: %s: %s\n", file.c_str(), e.what());
    return kMalformed;
  }
  // Output may still sit in the buffer here, and an error such as a full disk can show only when
  // it is written; returning without this test would report success.
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "kzvdump: cannot write the output\n");
    return kUnreadable;
  }
  return kOk;
}

}  // namespace

// Catches whatever run lets through, so that the program ends with a message and a status instead
// of being terminated. bad_alloc has to be caught first because it derives from std::exception.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "kzvdump: out of memory\n");
    return kMalformed;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kzvdump: %s\n", e.what());
    return kMalformed;
  }
}
