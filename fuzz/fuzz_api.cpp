// Interface fuzzer: the input drives a sequence of public calls with
// arbitrary arguments (NaN, infinities, huge and negative values, empty and
// null texts where a call takes them, calls out of order, every colour size,
// raw and quantized files, plain and compressed). Whatever the sequence:
//   - every -1 leaves a non-empty description with a valid class, and a
//     result of 0 or -2 reports nothing;
//   - KZV_close succeeds, and the finished file decodes to its end with
//     kzvdecode, padding bits checked. References are not checked: the
//     interface lets a face or a layer refer to an edge still being defined.
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "kzvdecode/kzvdecode.hpp"
#include "kzvwriter.h"

namespace {

namespace kd = kzv::decode;

// Ends the run through abort, which libFuzzer reports as a crash of the current input. It throws
// nothing, so the catch block of the entry point does not see it, and no destructor runs: a caller
// that wants the temporary file gone has to remove it before calling.
[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "fuzz_api: %s\n", what.c_str());
  std::abort();
}

// Reads the input as a stream of choices; past its end every read is 0.
class Input {
 public:
  // Keeps the pointer without copying, so the buffer has to outlive the Input.
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool done() const { return i_ >= n_; }
  // The position stops at n_, so a call begun with too few bytes left still gets all its
  // arguments, the rest of them zero.
  uint8_t u8() { return i_ < n_ ? d_[i_++] : 0; }
  uint16_t u16() { return uint16_t(u8() << 8 | u8()); }
  uint32_t u32() { return uint32_t(u16()) << 16 | u16(); }
  int32_t i32() { return int32_t(u32()); }
  bool flag() { return u8() & 1; }
  // Gives 0 to n - 1 and uses up four bytes. With n = 0 it returns 0 without reading, which also
  // avoids a division by zero.
  uint32_t below(uint32_t n) { return n ? u32() % n : 0; }

  // A double: a special value, a small integer, a fraction, or any bit pattern.
  double real() {
    // Several entries sit in pairs on both sides of a power of two, such as 127 and 128 or 32767
    // and 32768, where a range check or a choice of integer width would change its answer. 1e300
    // is finite as a double but too large for a float, and 5e-324 is the smallest positive double.
    static constexpr double kSpecial[] = {
        0.0, -0.0, 1.0, -1.0, 0.5, -2.5, 100.0, -100.0, 127.0, 128.0, 2047.0, 2048.0, 32767.0, 32768.0,
        4194303.0, 4194304.0, 1e37, -1.5e37, 1e300, -1e300, 5e-324, 1e-3,
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::max()};
    // Once the input is used up the selector and the index are both 0, so real() returns the first
    // special value, 0.0.
    switch (u8() % 5) {
      case 0: return kSpecial[u8() % std::size(kSpecial)];
      // Sixteenths from -2048 to 2047.9375, exact in binary: the integer 24 gives 1.5.
      case 1: return double(int16_t(u16())) / 16.0;
      case 2: return double(int8_t(u8()));
      case 3: {
        uint64_t bits = uint64_t(u32()) << 32 | u32();
        double v;
        // Copying the bytes is the defined way to reinterpret them as a double; a pointer cast
        // would break the aliasing rules. NaNs with any payload and subnormal numbers can come
        // out.
        std::memcpy(&v, &bits, sizeof v);
        return v;
      }
      // Multiples of 0.37, up to about 12124 in size, are mostly not exact in binary, so they
      // exercise rounding.
      default: return double(int16_t(u16())) * 0.37;
    }
  }

  // A text without zero bytes: empty, short, or up to 300 bytes.
  std::string text() {
    // One selector value in four allows a length of 0 to 300, the others 0 to 11, so most texts
    // stay short and leave input for further calls.
    const uint32_t n = u8() % 4 == 0 ? below(301) : u8() % 12;
    std::string s;
    // Setting the lowest bit rules out a zero byte, so c_str() passes on the full length: 0x00
    // becomes 0x01 and 0x42 becomes 0x43. Bytes from 0x80 up occur too, so the text need not be
    // valid UTF-8.
    for (uint32_t k = 0; k < n; ++k) s += char(u8() | 1);
    return s;
  }

  // Any value, with in-range values of an enumeration of `count` members likelier.
  uint32_t enumerated(uint32_t count) { return u8() % 4 ? below(count) : u32(); }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t i_ = 0;
};

// The process id keeps fuzzers running in parallel apart. Within one process the name is the same
// for every input, so a run has to be finished with the file before the next one starts. An empty
// TMPDIR counts as unset.
std::string tempName() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/kzv_fuzz_api_" + std::to_string(::getpid()) + ".kzv";
}

// Turns input bytes into library calls and keeps the tallies that the finished file is compared
// with. It borrows both the input and the file handle; closing or discarding the handle is left to
// the entry point.
class Driver {
 public:
  Driver(Input& in, KZV_File* fl) : in_(in), fl_(fl) {}

  // Checks the error context after a call that returned rc.
  void after(int rc, const char* call) {
    // The description is copied into a string so that it can still be compared after later calls;
    // a null pointer counts as empty.
    const char* d = KZV_getErrorDescription(fl_);
    const std::string now = d ? d : "";
    if (rc == -1) {
      const int code = KZV_getErrorCode(fl_);
      if (now.empty()) broken(std::string(call) + " returned -1 without a description");
      if (code < KZV_ERR_SYSTEM || code > KZV_ERR_INTERNAL)
        broken(std::string(call) + " returned -1 with the class " + std::to_string(code));
    } else if (rc != 0 && rc != -2) {
      broken(std::string(call) + " returned " + std::to_string(rc));
    } else if (now != last_) {
      broken(std::string(call) + " returned " + std::to_string(rc) + " but reported \"" + now + "\"");
    }
    // Calls that bypass after(), such as KZV_setFill and the getters, do not update last_. A
    // message they left behind would therefore show up at the next checked call that returns 0 or
    // -2.
    last_ = now;
  }

  void step() {
    Input& in = in_;
    const uint8_t op = in.u8();
    // One byte picks the call, with no regard to what is open at the time. Vertices of paths and
    // of edges have three cases apiece, so that paths and edges tend to grow longer before another
    // call interrupts them. The value 47 reaches the default case.
    switch (op % 48) {
      case 0: {
        const std::string name = in.text();
        const int rc = KZV_beginLayer(fl_, name.c_str(), uint8_t(in.u8() % 3), uint8_t(in.u8() % 3));
        after(rc, "KZV_beginLayer");
        // The comparison adds 1 on success and 0 otherwise; the total must equal the number of
        // layer records decoded at the end.
        count.layers += rc == 0;
        break;
      }
      case 1: {
        const std::string name = in.text();
        after(KZV_beginObject(fl_, name.c_str()), "KZV_beginObject");
        break;
      }
      case 2: after(KZV_endObject(fl_), "KZV_endObject"); break;
      case 3: {
        // Both texts are read even when the second is then replaced by null, so the flag does not
        // change how many bytes the step uses up.
        const std::string p = in.text(), v = in.text();
        after(KZV_extension(fl_, p.c_str(), in.flag() ? nullptr : v.c_str()), "KZV_extension");
        break;
      }
      case 4: {
        // The kind is a precondition (another value is not reported).
        const int type = int(in.below(3));
        // Separate declarators are evaluated from left to right, so x takes its bytes before y.
        // Inside a call's argument list the order would be unspecified.
        const double x = in.real(), y = in.real();
        after(KZV_begin(fl_, type, x, y), "KZV_begin");
        break;
      }
      case 5:
      case 6:
      case 7: {
        const double x = in.real(), y = in.real();
        after(KZV_vertex(fl_, x, y), "KZV_vertex");
        break;
      }
      case 8: {
        double v[6];
        for (double& c : v) c = in.real();
        after(KZV_cubic(fl_, v[0], v[1], v[2], v[3], v[4], v[5]), "KZV_cubic");
        break;
      }
      case 9: after(KZV_end(fl_), "KZV_end"); break;
      case 10: after(KZV_cancel(fl_), "KZV_cancel"); break;
      case 11: {
        double v[4];
        for (double& c : v) c = in.real();
        after(KZV_line(fl_, v[0], v[1], v[2], v[3]), "KZV_line");
        break;
      }
      case 12: {
        double v[4];
        for (double& c : v) c = in.real();
        after(KZV_box(fl_, v[0], v[1], v[2], v[3]), "KZV_box");
        break;
      }
      case 13: {
        double v[4];
        for (double& c : v) c = in.real();
        after(KZV_ellipse(fl_, v[0], v[1], v[2], v[3]), "KZV_ellipse");
        break;
      }
      case 14: {
        double v[3];
        for (double& c : v) c = in.real();
        after(KZV_circle(fl_, v[0], v[1], v[2]), "KZV_circle");
        break;
      }
      case 15: {
        double v[6];
        for (double& c : v) c = in.real();
        after(KZV_arc(fl_, v[0], v[1], v[2], v[3], v[4], v[5]), "KZV_arc");
        break;
      }
      case 16: {
        const double x = in.real(), y = in.real();
        after(KZV_mark(fl_, x, y), "KZV_mark");
        break;
      }
      case 17: {
        const double x = in.real(), y = in.real();
        const std::string t = in.text();
        after(KZV_text(fl_, x, y, t.c_str()), "KZV_text");
        break;
      }
      case 18: {
        // The result is the previous fill state and not a status, so after() does not apply. It
        // has to be 0 or 1 even though arbitrary integers are passed in.
        const int prev = KZV_setFill(fl_, in.i32());
        if (prev != 0 && prev != 1) broken("KZV_setFill returned " + std::to_string(prev));
        break;
      }
      case 19: {
        uint32_t id = 0;
        const double w = in.real(), h = in.real();
        const int rc = KZV_beginSetShape(fl_, w, h, &id);
        after(rc, "KZV_beginSetShape");
        // Identifiers run from 0 without gaps, so a new one must equal the number of shapes begun
        // so far: the third successful call gives 2. The check has to come before the increment.
        if (rc == 0 && id != count.shapes) broken("KZV_beginSetShape gave the identifier " + std::to_string(id));
        // Shapes are tallied when they begin, whereas edges and faces are tallied when they end.
        count.shapes += rc == 0;
        break;
      }
      case 20: after(KZV_endSetShape(fl_), "KZV_endSetShape"); break;
      case 21: {
        // Identifiers 0 to 3 are likely to hit a shape once a few are defined, and to miss while
        // there are none.
        const uint32_t id = in.below(4);
        double v[5];
        for (double& c : v) c = in.real();
        after(KZV_shape(fl_, id, v[0], v[1], v[2], v[3], v[4]), "KZV_shape");
        break;
      }
      case 22: {
        const uint32_t id = in.flag() ? in.below(4) : in.u32();
        const double x = in.real(), y = in.real();
        after(KZV_stampShape(fl_, id, x, y), "KZV_stampShape");
        break;
      }
      case 23: {
        const uint16_t w = uint16_t(in.below(17)), h = uint16_t(in.below(17));
        // Width and height may be 0. The extra element keeps the vector from being empty, so
        // data() points to real storage even then.
        std::vector<KZV_Color> px(size_t(w) * h + 1);
        // Three pixels in four take a value from 0 to 2, so most images repeat a few colours, with
        // arbitrary ones mixed in.
        for (KZV_Color& c : px) c = in.u8() % 4 ? in.below(3) : in.u32();
        uint32_t id = 0;
        const int rc = KZV_setImage(fl_, w, h, px.data(), &id);
        after(rc, "KZV_setImage");
        if (rc == 0 && id != count.images) broken("KZV_setImage gave the identifier " + std::to_string(id));
        count.images += rc == 0;
        break;
      }
      case 24: {
        const uint32_t id = in.below(4);
        double v[4];
        for (double& c : v) c = in.real();
        after(KZV_image(fl_, id, v[0], v[1], v[2], v[3]), "KZV_image");
        break;
      }
      case 25: {
        const uint32_t id = in.below(4);
        const uint16_t sx = in.u16(), sy = in.u16();
        // The signed sizes may be negative or reach far beyond the image, whose sides are at most
        // 16 here.
        const int sw = in.i32(), sh = in.i32();
        double v[4];
        for (double& c : v) c = in.real();
        after(KZV_subImage(fl_, id, sx, sy, sw, sh, v[0], v[1], v[2], v[3]), "KZV_subImage");
        break;
      }
      case 26: {
        // The identifier is not compared with a tally, since an edge is counted when it ends.
        int32_t id = 0;
        const double x = in.real(), y = in.real();
        after(KZV_beginSetEdge(fl_, &id, x, y), "KZV_beginSetEdge");
        break;
      }
      case 27:
      case 28:
      case 29: {
        const double x = in.real(), y = in.real();
        after(KZV_vertexSetEdge(fl_, x, y), "KZV_vertexSetEdge");
        break;
      }
      case 30: {
        const int rc = KZV_endSetEdge(fl_);
        after(rc, "KZV_endSetEdge");
        // An edge that ends with -2 is still defined in the file, so it counts like one that ends
        // with 0; only -1 adds nothing.
        count.edges += rc == 0 || rc == -2;
        break;
      }
      case 31: {
        // The near range is -1 to 4, which covers the first edge numbers as well as 0 and a
        // negative value just below them.
        const int32_t id = in.flag() ? int32_t(in.below(6)) - 1 : in.i32();
        after(KZV_edge(fl_, id), "KZV_edge");
        break;
      }
      case 32: {
        // The two ends are drawn independently, so a range may run backwards, and a 16-bit value
        // above 32767 turns negative.
        const int16_t a = int16_t(in.flag() ? in.below(6) : in.u16()), b = int16_t(in.flag() ? in.below(6) : in.u16());
        after(KZV_edgeRange(fl_, a, b), "KZV_edgeRange");
        break;
      }
      case 33: {
        uint32_t id = 0;
        after(KZV_beginSetFace(fl_, &id), "KZV_beginSetFace");
        break;
      }
      case 34: {
        const int32_t id = in.flag() ? int32_t(in.below(6)) - 1 : in.i32();
        after(KZV_edgeSetFace(fl_, id, in.u8() % 3), "KZV_edgeSetFace");
        break;
      }
      case 35: after(KZV_holeSetFace(fl_, in.flag() ? in.below(4) : in.u32()), "KZV_holeSetFace"); break;
      case 36: {
        const int rc = KZV_endSetFace(fl_);
        after(rc, "KZV_endSetFace");
        count.faces += rc == 0;
        break;
      }
      case 37: after(KZV_face(fl_, in.flag() ? in.below(4) : in.u32()), "KZV_face"); break;
      case 38: after(KZV_setColorSize(fl_, uint8_t(in.enumerated(8))), "KZV_setColorSize"); break;
      case 39: after(KZV_setBlendMode(fl_, uint8_t(in.enumerated(8))), "KZV_setBlendMode"); break;
      case 40: {
        const KZV_Color c = in.u8() % 2 ? in.below(3) : in.u32();
        switch (in.u8() % 4) {
          case 0: after(KZV_setLineColor(fl_, c), "KZV_setLineColor"); break;
          case 1: after(KZV_setMarkColor(fl_, c), "KZV_setMarkColor"); break;
          case 2: after(KZV_setFillColor(fl_, c), "KZV_setFillColor"); break;
          default: after(KZV_setTextColor(fl_, c), "KZV_setTextColor"); break;
        }
        break;
      }
      case 41: {
        // A case that makes several calls checks them one by one, so a change of the description
        // is blamed on the call that caused it.
        after(KZV_setLineDashes(fl_, in.u16()), "KZV_setLineDashes");
        const int32_t j = int32_t(in.enumerated(4)), b = int32_t(in.enumerated(6)), e = int32_t(in.enumerated(6));
        after(KZV_setLineStyle(fl_, j, b, e, in.u8()), "KZV_setLineStyle");
        break;
      }
      case 42: {
        const int32_t type = int32_t(in.enumerated(9));
        after(KZV_setMarkStyle(fl_, type, in.flag() ? in.below(100) : in.u32()), "KZV_setMarkStyle");
        break;
      }
      case 43: {
        double v[4];
        for (double& c : v) c = in.real();
        const KZV_Color c1 = in.below(3), c2 = in.u8() % 2 ? in.below(3) : in.u32();
        after(KZV_setGradientFill(fl_, v[0], v[1], c1, v[2], v[3], c2), "KZV_setGradientFill");
        break;
      }
      case 44: {
        double v[4];
        // All four numbers are read before the choice below, although the plain texture fill uses
        // just the first two.
        for (double& c : v) c = in.real();
        const uint32_t id = in.below(4);
        if (in.flag())
          after(KZV_setTextureFill(fl_, v[0], v[1], id), "KZV_setTextureFill");
        else
          after(KZV_setStretchedTextureFill(fl_, v[0], v[1], v[2], v[3], id), "KZV_setStretchedTextureFill");
        break;
      }
      case 45: {
        after(KZV_setImageStretchMode(fl_, uint8_t(in.enumerated(2))), "KZV_setImageStretchMode");
        const uint8_t face = uint8_t(in.enumerated(4)), style = uint8_t(in.enumerated(4));
        after(KZV_setFont(fl_, face, style, in.flag() ? in.below(64) : in.u32()), "KZV_setFont");
        const uint8_t align = uint8_t(in.enumerated(12));
        after(KZV_setTextAlignment(fl_, align, in.real()), "KZV_setTextAlignment");
        break;
      }
      case 46: {
        // The count stays within 1 to 256, the size of the array, because the library is told to
        // read n entries from it.
        const int32_t n = int32_t(1 + in.below(256));
        std::array<KZV_Color, 256> colors{};
        for (int32_t k = 0; k < n; ++k) colors[size_t(k)] = in.u8() % 2 ? in.below(3) : in.u32();
        after(KZV_setPalette(fl_, n, colors.data()), "KZV_setPalette");
        break;
      }
      default: readBack(); break;
    }
  }

  // Definitions and layers the calls made: each is one record of the file.
  struct Counts {
    uint32_t layers = 0, images = 0, edges = 0, faces = 0, shapes = 0;
  } count;

  // The getters, with and without out-pointers.
  void readBack() {
    KZV_Color c;
    uint8_t s, u8a, u8b, u8c;
    int32_t a, b, e;
    uint32_t u;
    double x, y, w, h;
    // KZV_getPalette is not told how much room there is, so the array has to hold the largest
    // palette, 256 entries.
    std::array<KZV_Color, 256> pal;
    (void)KZV_getColorSize(fl_);
    (void)KZV_getBlendMode(fl_);
    (void)KZV_getLineDashes(fl_);
    (void)KZV_getImageStretchMode(fl_);
    (void)KZV_getFill(fl_);
    KZV_getLineColor(fl_, &c, &s);
    // Null is passed for one result at a time here and for all of them at the end, so a getter
    // that writes without testing its pointer would crash.
    KZV_getMarkColor(fl_, &c, nullptr);
    KZV_getFillColor(fl_, nullptr, &s);
    KZV_getTextColor(fl_, &c, &s);
    KZV_getLineStyle(fl_, &a, &b, &e, &u8a);
    KZV_getMarkStyle(fl_, &a, &u);
    // Both colours go to the same variable, as their values are not looked at.
    KZV_getGradientFill(fl_, &x, &y, &c, &w, &h, &c, &s);
    KZV_getTextureFill(fl_, &x, &y, &u);
    KZV_getStretchedTextureFill(fl_, &x, &y, &w, &h, &u);
    KZV_getFont(fl_, &u8a, &u8b, &u8c);
    KZV_getTextAlignment(fl_, &u8a, &x);
    KZV_getPalette(fl_, &a, pal.data(), &s);
    // The entry count is the one getter result that is checked; the others just have to be written
    // without a crash.
    if (a < 1 || a > 256) broken("KZV_getPalette reported " + std::to_string(a) + " entries");
    KZV_getLineStyle(fl_, nullptr, nullptr, nullptr, nullptr);
    KZV_getGradientFill(fl_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

 private:
  Input& in_;
  KZV_File* fl_;
  // Description seen after the latest checked call, the reference for the next one.
  std::string last_;
};

}  // namespace

// Called by libFuzzer once per input, by this exact C name. The input first chooses the file
// options, then drives the calls; after that the file is closed, decoded and compared with the
// tallies. Nothing may carry over between runs, so the ways out that return remove the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  KZV_FileOptions* opt = KZV_newFileOptions();
  if (!opt) return 0;
  // Bits of the first byte switch options on independently. With 10, that is 2 + 8, the dimensions
  // are read from the input and quantization is off, while world, resolution and background keep
  // their defaults and use up no input.
  const uint8_t which = in.u8();
  if (which & 1) {
    const double x0 = in.real(), x1 = in.real(), y0 = in.real(), y1 = in.real();
    KZV_setWorldFileOption(opt, x0, x1, y0, y1);
  }
  if (which & 2) {
    const double w = in.real(), h = in.real();
    KZV_setDimensionsFileOption(opt, w, h);
  }
  if (which & 4) {
    // Each size is either any 32-bit integer, negative ones included, or a value from 0 to 65535.
    const int32_t w = in.flag() ? in.i32() : int32_t(in.u16()), h = in.flag() ? in.i32() : int32_t(in.u16());
    KZV_setResolutionFileOption(opt, w, h);
  }
  KZV_setQuantizationFileOption(opt, (which & 8) ? 0 : 1);
  KZV_setCompressionFileOption(opt, (which & 16) ? 1 : 0);
  if (which & 32) KZV_setBackgroundFileOption(opt, in.u32());

  const std::string path = tempName();
  KZV_File* fl = KZV_create(path.c_str(), opt);
  // Deleted before the result is tested, so the refused and the accepted case both release the
  // options.
  KZV_deleteFileOptions(opt);
  if (!fl) {
    // A refusal is a valid outcome, but the file may already exist by then, so it is removed; if
    // there is none, the failing remove is ignored.
    std::remove(path.c_str());
    return 0;  // options the library refuses
  }
  Driver s(in, fl);
  // Every step uses up at least its operation byte, so the loop ends with the input; the limit of
  // 2000 bounds the time spent on long inputs.
  for (int k = 0; k < 2000 && !in.done(); ++k) s.step();
  // The steps may have stopped inside a path, a shape, an edge or a face, and closing has to
  // succeed all the same.
  if (KZV_close(fl) != 0) {
    const char* d = KZV_getErrorDescription(fl);
    // The message is copied before KZV_discard gives up the handle it was obtained from.
    const std::string msg = d ? d : "(none)";
    KZV_discard(fl);
    std::remove(path.c_str());
    broken("KZV_close failed: " + msg);
  }
  try {
    const std::vector<uint8_t> bytes = kd::readFile(path);
    kd::Options dopt;
    dopt.strict_padding = true;
    kd::Decoder dec(bytes, dopt);
    kd::Record rec;
    // Layers are counted from the records as they pass; the other four totals come from the
    // decoder's state.
    uint32_t layers = 0;
    while (dec.next(rec)) layers += rec.kind == kd::Kind::Layer;
    // Read once the loop has reached the end, when the state covers the whole file. The library
    // handle is closed by now, so of the driver only its tallies are used.
    const kd::State& st = dec.state();
    const Driver::Counts& c = s.count;
    // A record lost, doubled or written for a failed call shows up here even if the file decodes
    // without an error.
    if (layers != c.layers || st.images != c.images || st.edges != c.edges || st.faces != c.faces ||
        st.shapes != c.shapes)
      broken("the file holds " + std::to_string(layers) + " layers, " + std::to_string(st.images) + " images, " +
             std::to_string(st.edges) + " edges, " + std::to_string(st.faces) + " faces and " +
             std::to_string(st.shapes) + " shapes; the calls made " + std::to_string(c.layers) + ", " +
             std::to_string(c.images) + ", " + std::to_string(c.edges) + ", " + std::to_string(c.faces) +
             " and " + std::to_string(c.shapes));
  } catch (const std::exception& e) {
    // Removed first, because broken() does not return.
    std::remove(path.c_str());
    broken(std::string("the finished file does not decode: ") + e.what());
  }
  std::remove(path.c_str());
  return 0;
}
