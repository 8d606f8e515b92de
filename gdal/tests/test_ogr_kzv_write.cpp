// Writing KZV files through the driver: the options and their ranges, what
// is said when features vanish or limits are reached, the spools (with
// failures injected into the stream layer), and GDAL's virtual files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cpl_minixml.h"
#include "ogr_kzv_write_util.h"
#ifdef KZV_SVG
#include "svg/svgrender.hpp"
#endif
#ifdef KZV_YIO_FAULTS
#include "yio_fault.h"
#endif

namespace {

using namespace kzv_test;

// ---------------------------------------------------------------------------
// Options: only what they document, each refusal naming the option and range.

struct BadOption {
  // Becomes the last part of the test's name, so within one suite it has to be unique and made of
  // letters, digits and underscores; googletest rejects anything else when it registers the tests.
  const char* name;
  // A borrowed pointer, like the other strings here: the text has to outlive the tests, so it
  // comes from a literal or from storage that lasts as long as the program.
  const char* option;       // NAME=VALUE
  bool layer;               // a layer creation option
  const char* message;      // part of the error
  // googletest finds this through the argument's type and uses it to show the parameter, so a
  // failure prints the case's name in place of the raw bytes of the struct.
  friend void PrintTo(const BadOption& c, std::ostream* os) { *os << c.name; }
};

class Refused : public ::testing::TestWithParam<BadOption> {};

// A dataset option has to be refused by create() itself and a layer option by CreateLayer() on a
// dataset that was created without trouble. Both ways must leave exactly one error, so a second,
// vaguer message following the first would fail the test too.
TEST_P(Refused, WithAMessageNamingTheOptionAndItsRange) {
  const BadOption& c = GetParam();
  const std::string dir = tmpDir();
  // Nothing hands this object to the calls below, so it has to exist before them to collect what
  // they report.
  Messages msg;
  if (!c.layer) {
    EXPECT_EQ(create(dir + "/x.kzv", {c.option}), nullptr);
  } else {
    // Lives only in this block, so the dataset is closed before the errors are counted and an
    // error raised by closing would count as well.
    auto ds = create(dir + "/x.kzv");
    ASSERT_NE(ds, nullptr);
    const char* opts[] = {c.option, nullptr};
    EXPECT_EQ(ds->CreateLayer("l", nullptr, wkbPoint, const_cast<char**>(opts)), nullptr);
  }
  ASSERT_EQ(msg.errors.size(), 1u) << msg.all();
  EXPECT_NE(msg.errors[0].find(c.message), std::string::npos) << msg.errors[0];
  // Checked for dataset options only: with a layer option the dataset itself was accepted, and the
  // test claims nothing about the file that closing it may leave.
  if (!c.layer) {
    EXPECT_FALSE(fs::exists(dir + "/x.kzv"));
  }
}

// The % stands for the refused value and is filled in by expand(), so the expected message has to
// quote the value exactly as it was given.
constexpr const char* kResolution = "RESOLUTION=%: expected one or two integers from 2 to 16777216";

// Replaces the first % only: with "1" the resolution pattern becomes "RESOLUTION=1: expected one
// or two integers...". The pattern must contain a %, because replace() throws when given the npos
// of a failed search.
std::string expand(const char* pattern, const char* value) {
  std::string s = pattern;
  s.replace(s.find('%'), 1, value);
  return s;
}

std::vector<BadOption> badOptions() {
  // BadOption keeps bare pointers, so the composed strings need an owner that outlives this
  // function. Being static, both vectors last until the program ends, and each is complete before
  // a c_str() is taken from it, so no later growth moves the strings.
  static const std::vector<std::string> messages = [] {
    std::vector<std::string> m;
    for (const char* v : {"2.5", "10,", "0x100", "1", "16777217", "2147483647", "10,20,30", "-5", "", "1e3", " 12 x"})
      m.push_back(expand(kResolution, v));
    return m;
  }();
  // Repeats the values of the list above in the same order. The two lists and the names below are
  // matched by index, so a value added to one has to be added at the same place in the others.
  static const std::vector<std::string> options = [] {
    std::vector<std::string> o;
    for (const char* v : {"2.5", "10,", "0x100", "1", "16777217", "2147483647", "10,20,30", "-5", "", "1e3", " 12 x"})
      o.push_back(std::string("RESOLUTION=") + v);
    return o;
  }();
  // Needs as many entries as there are options, since the loop below indexes it up to
  // options.size(). The fourth name, "one", belongs to the value 1, which lies just under the
  // smallest resolution of 2.
  static const char* const names[] = {"fraction", "trailing_comma", "hexadecimal", "one", "beyond_2_to_24", "int32_max",
                                      "three_numbers", "negative", "empty", "exponent", "garbage"};
  std::vector<BadOption> out;
  for (size_t i = 0; i < options.size(); ++i) out.push_back({names[i], options[i].c_str(), false, messages[i].c_str()});
  // These rows are literals and need no owner. Several give just the part of the message that
  // matters. In world_width_overflows both corners are finite, but the width is 1e308 + 1e308 =
  // 2e308, above the largest double of about 1.8e308, so checking the four numbers one by one
  // would not catch it.
  const std::vector<BadOption> more = {
      {"size_zero", "SIZE_MM=0", false, "SIZE_MM=0: expected one or two numbers of millimetres from 0.001 to 1e9"},
      {"size_huge", "SIZE_MM=1e10", false, "from 0.001 to 1e9"},
      {"size_nan", "SIZE_MM=nan", false, "from 0.001 to 1e9"},
      {"size_three", "SIZE_MM=1,2,3", false, "(W or W,H)"},
      {"world_three_numbers", "WORLD=1,2,3", false, "WORLD=1,2,3: expected four finite numbers"},
      {"world_reversed", "WORLD=5,0,1,1", false, "with xmin < xmax and ymin < ymax"},
      {"world_width_overflows", "WORLD=-1e308,0,1e308,1", false, "finite numbers (below 1.8e308)"},
      {"world_infinite", "WORLD=0,0,inf,1", false, "four finite numbers"},
      {"background", "BACKGROUND=green?", false, "BACKGROUND=green?: expected a colour #RRGGBB"},
      {"topology", "TOPOLOGY=sometimes", true, "TOPOLOGY=sometimes: expected AUTO, YES or NO"},
      {"fields_empty_name", "FIELDS=a,,b", true, "FIELDS=a,,b: expected field names separated by commas"},
  };
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

INSTANTIATE_TEST_SUITE_P(Options, Refused, ::testing::ValuesIn(badOptions()),
                         [](const auto& info) { return std::string(info.param.name); });

// The largest resolutions (even and odd: half-unit box corners) write files
// whose header and positions are exact.
TEST(Resolution, TheLargestOnesWriteExactFiles) {
  // The even size puts the box corners on whole numbers, -8388608 for 16777216; the odd one puts
  // them on halves, -8388607.5 for 16777215.
  for (int64_t n : {16777216, 16777215}) {
    const std::string dir = tmpDir();
    const std::string path = dir + "/big.kzv";
    Messages msg;
    {
      // The dataset sits in its own block because the file is written when it closes; the checks
      // below need the finished file.
      auto ds = create(path, {"RESOLUTION=" + std::to_string(n) + "," + std::to_string(n), "WORLD=0,0,16,16"});
      ASSERT_NE(ds, nullptr) << msg.all();
      OGRLayer* l = ds->CreateLayer("l", nullptr, wkbLineString, nullptr);
      ASSERT_EQ(addFeature(l, nullptr, "LINESTRING (1 1,3 7.5)"), OGRERR_NONE);
    }
    ASSERT_TRUE(msg.errors.empty()) << msg.all();
    const kd::Drawing d = decodeVsi(path);
    const double size = static_cast<double>(n);
    EXPECT_EQ(d.header.resolution, (kd::Point{size, size}));
    EXPECT_EQ(d.header.box_ll, (kd::Point{-size / 2, -size / 2}));
    const auto lines = recordsOf<kd::Path>(d, kd::Kind::Polyline);
    ASSERT_EQ(lines.size(), 1u);
    // World (1, 1) in 0..16 on the box -n/2..n/2, rounded half up.
    const double x = std::floor(-size / 2 + size / 16 + 0.5);
    // Both sizes arrive at -7340032. Even: -8388608 + 1048576 + 0.5, floored. Odd: -8388607.5 +
    // 1048575.9375 + 0.5 = -7340031.0625, floored. The comparison is exact, so an error of a
    // single unit shows.
    EXPECT_EQ(lines[0].points[0], (kd::Point{x, x})) << n;
    auto ro = open(path, false);
    ASSERT_NE(ro, nullptr);
    std::unique_ptr<OGRFeature> f(ro->GetLayer(0)->GetNextFeature());
    ASSERT_NE(f, nullptr);
    const OGRLineString* ls = f->GetGeometryRef()->toLineString();
    // One file unit is 16 / 16777216, about 9.5e-7 of the world, so rounding to the grid moves a
    // coordinate by at most about 4.8e-7. The tolerance leaves room for that but not for a whole
    // unit more.
    EXPECT_NEAR(ls->getX(1), 3, 1e-6);
    EXPECT_NEAR(ls->getY(1), 7.5, 1e-6);
  }
}

// docs/gdal.md lists exactly the options the driver declares, with the same
// defaults.
TEST(Options, TheDocumentationListsTheDeclaredOptions) {
  std::ifstream in(std::string(KZV_SOURCE_DIR) + "/docs/gdal.md");
  ASSERT_TRUE(in) << "docs/gdal.md";
  std::stringstream text;
  text << in.rdbuf();
  const std::string doc = text.str();
  for (const char* key : {GDAL_DMD_CREATIONOPTIONLIST, GDAL_DS_LAYER_CREATIONOPTIONLIST}) {
    const std::string heading = EQUAL(key, GDAL_DMD_CREATIONOPTIONLIST) ? "### Dataset creation options"
                                                                          : "### Layer creation options";
    const size_t at = doc.find(heading);
    ASSERT_NE(at, std::string::npos) << heading;
    // The section runs to the next heading of the same level. For the last section find() returns
    // npos, and the huge count that results makes substr() stop at the end of the text.
    const std::string table = doc.substr(at, doc.find("\n### ", at + 1) - at);
    std::map<std::string, std::string> documented;  // name -> default column
    // Rows "| `NAME` | default | meaning |".
    for (size_t at = table.find("\n| `"); at != std::string::npos; at = table.find("\n| `", at + 1)) {
      // The row marker is four characters long (newline, bar, blank, backtick), so the name starts
      // at at + 4. The default is what lies between the next "| " and " |"; its backticks are
      // kept, which is why the comparison further down adds them to the declared value.
      const size_t name_end = table.find('`', at + 4);
      const size_t cell = table.find("| ", name_end);
      const size_t cell_end = table.find(" |", cell + 2);
      if (name_end == std::string::npos || cell == std::string::npos || cell_end == std::string::npos) break;
      documented[table.substr(at + 4, name_end - at - 4)] = table.substr(cell + 2, cell_end - cell - 2);
    }
    std::map<std::string, std::string> declared;
    // The caller owns the parsed tree. It is freed right after the loop and before the next
    // assertion, because a failing ASSERT returns from the test and would leak it.
    CPLXMLNode* root = CPLParseXMLString(kzvDriver()->GetMetadataItem(key));
    ASSERT_NE(root, nullptr);
    // Attributes of the root are children in this tree too, so the element type is tested as well
    // as the name.
    for (CPLXMLNode* n = root->psChild; n; n = n->psNext)
      if (n->eType == CXT_Element && EQUAL(n->pszValue, "Option"))
        declared[CPLGetXMLValue(n, "name", "")] = CPLGetXMLValue(n, "default", "");
    CPLDestroyXMLNode(root);
    // Equal counts here and a documented entry for each declared name below together prove that
    // the two sets are the same, so an option that exists only in the documentation is found as
    // well.
    ASSERT_EQ(documented.size(), declared.size()) << heading;
    for (const auto& [name, dflt] : declared) {
      // Has to come before documented[name], which would insert an empty entry for a missing name.
      ASSERT_TRUE(documented.count(name)) << name << " is not documented";
      // For an option declared without a default, the documentation may put any text in that
      // column.
      if (!dflt.empty()) {
        EXPECT_EQ(documented[name], "`" + dflt + "`") << name;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Features that vanish on the grid are counted and the way to keep them said.

struct CollapseCase {
  const char* name;
  std::vector<std::string> options;
  std::vector<std::string> geometries;
  const char* message;
  // Counted per layer; the test writes the same geometries to two layers.
  size_t objects;  // objects written
  friend void PrintTo(const CollapseCase& c, std::ostream* os) { *os << c.name; }
};

class Collapse : public ::testing::TestWithParam<CollapseCase> {};

TEST_P(Collapse, IsReportedWithTheCountAndTheOptionsThatKeepThem) {
  const CollapseCase& c = GetParam();
  const std::string dir = tmpDir();
  const std::string path = dir + "/c.kzv";
  Messages msg;
  {
    auto ds = create(path, c.options);
    ASSERT_NE(ds, nullptr) << msg.all();
    // The same geometries go once through a layer with topology and once through one without,
    // since both have to notice and report the loss. The first letter of the value picks the layer
    // name that the expected message quotes.
    for (const char* topology : {"YES", "NO"}) {
      const std::string option = std::string("TOPOLOGY=") + topology;
      const char* opts[] = {option.c_str(), nullptr};
      OGRLayer* l = ds->CreateLayer(*topology == 'Y' ? "topo" : "plain", nullptr, wkbUnknown, const_cast<char**>(opts));
      // Adding a feature that will vanish still succeeds. The loss becomes known when the dataset
      // closes and the grid is applied, and it is a warning, so the error list has to stay empty.
      for (const auto& g : c.geometries) ASSERT_EQ(addFeature(l, nullptr, g.c_str()), OGRERR_NONE);
    }
  }
  EXPECT_TRUE(msg.errors.empty()) << msg.all();
  for (const char* layer : {"topo", "plain"}) {
    const std::string want = std::string("layer '") + layer + "': " + c.message;
    EXPECT_TRUE(msg.has(msg.warnings, want)) << want << "\n" << msg.all();
  }
  EXPECT_TRUE(msg.has(msg.warnings, "a larger RESOLUTION or a smaller WORLD keeps them")) << msg.all();
  const kd::Drawing d = decodeVsi(path);
  // Begin and end of each object drawn; nothing for the vanished ones.
  EXPECT_EQ(countOf(d, kd::Kind::Object), 2 * 2 * c.objects);
}

std::vector<CollapseCase> collapseCases() {
  std::vector<std::string> tiny;
  // CPLSPrintf returns a buffer that later calls reuse; push_back copies the text into a string of
  // its own at once. Each shape is 0.001 across. If the 100 grid units cover the data's span of 5,
  // a unit is 0.05 and the shape is a fiftieth of it.
  for (int i = 0; i < 5; ++i) tiny.push_back(CPLSPrintf("POLYGON ((%d 0,%d.001 0,%d.001 0.001,%d 0,%d 0))", i, i, i, i, i));
  tiny.push_back("POLYGON ((0 0,5 0,5 5,0 0))");
  tiny.push_back("LINESTRING (1 1,1.0001 1)");
  // In the first case the five tiny shapes and the short line vanish while the large triangle
  // stays: 6 of 7, one object. In the second the world is 2e9 wide, so even at the largest
  // resolution of 16777216 a unit would be about 119 across, and features 5 and 3 wide collapse at
  // whatever resolution is allowed.
  return {
      {"tiny_squares_on_a_coarse_grid", {"RESOLUTION=100"}, tiny, "6 of 7 features collapse on the file grid", 1},
      {"a_huge_world", {"WORLD=-1e9,-1e9,1e9,1e9"},
       {"POLYGON ((0 0,5 0,5 5,0 0))", "LINESTRING (0 0,3 3)"}, "2 of 2 features collapse on the file grid", 0},
  };
}

INSTANTIATE_TEST_SUITE_P(Grids, Collapse, ::testing::ValuesIn(collapseCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Messages: the limit in force, a world that cannot be mapped, long names.

struct FailCase {
  const char* name;
  const char* config_key;
  // Null in the case that does not depend on a configuration option.
  const char* config_value;
  std::vector<std::string> options;
  const char* message;
  friend void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }
};

class Fails : public ::testing::TestWithParam<FailCase> {};

TEST_P(Fails, WithAMessageSayingWhyAndNoFile) {
  const FailCase& c = GetParam();
  const std::string dir = tmpDir();
  const std::string path = dir + "/f.kzv";
  // Declared outside the block below so that the setting is still in force when the dataset
  // closes, which is when the limits are applied.
  ConfigOption config(c.config_key, c.config_value);
  Messages msg;
  {
    auto ds = create(path, c.options);
    // Creating the dataset and adding the features have to succeed in each case; the one error
    // expected comes from closing.
    ASSERT_NE(ds, nullptr) << msg.all();
    OGRLayer* l = ds->CreateLayer("land", nullptr, wkbPolygon, nullptr);
    // Each polygon is a triangle with a smaller triangle as its hole, and the three stand 10
    // apart. That makes six rings that touch nowhere, each a single closed edge, which is the 6 in
    // the message about edges.
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(addFeature(l, nullptr, CPLSPrintf("POLYGON ((%d 0,%d 0,%d 5,%d 0),(%d.5 1,%d.7 1,%d.5 2,%d.5 1))", i * 10,
                                                  i * 10 + 5, i * 10, i * 10, i * 10, i * 10, i * 10, i * 10)),
                OGRERR_NONE);
  }
  ASSERT_EQ(msg.errors.size(), 1u) << msg.all();
  EXPECT_NE(msg.errors[0].find(c.message), std::string::npos) << msg.errors[0];
  // The directory was empty before, so any entry is a leftover, be it the output or a temporary
  // file written beside it.
  for (const auto& e : fs::directory_iterator(dir)) ADD_FAILURE() << "left behind: " << e.path();
}

// In the last case the window is valid, since 0 < 1e-320, but too small to scale: even 2 units
// over 1e-320 would be 2e320, beyond a double. 1e-320 is a subnormal number with few significant
// bits, which is why printing it with 17 digits gives 9.9998886718268301e-321 in the expected
// text.
INSTANTIATE_TEST_SUITE_P(
    Cases, Fails,
    ::testing::Values(
        FailCase{"edges_beyond_a_lowered_limit", "KZV_MAX_EDGES", "3", {},
                 "layer 'land': 6 edges, more than a KZV file can number (3, lowered by KZV_MAX_EDGES)"},
        FailCase{"faces_beyond_a_lowered_limit", "KZV_MAX_FACES", "4", {},
                 "layer 'land': more faces than a KZV file can number (4, lowered by KZV_MAX_FACES)"},
        FailCase{"a_world_too_small_to_map", "KZV_UNUSED", nullptr, {"WORLD=0,0,1e-320,1e-320"},
                 "the world window 0,0,9.9998886718268301e-321,9.9998886718268301e-321 (WORLD) cannot be mapped onto "
                 "the file grid"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Messages, AVeryLongNameIsCutAndTheReasonKept) {
  const std::string dir = tmpDir();
  // The name is longer than the 255 bytes common file systems allow. Creating the dataset still
  // succeeds, and the error appears only when closing tries to make the file.
  const std::string path = dir + "/" + std::string(300, 'n') + ".kzv";
  Messages msg;
  {
    auto ds = create(path);
    ASSERT_NE(ds, nullptr) << msg.all();
    ASSERT_EQ(addFeature(ds->CreateLayer("l", nullptr, wkbPoint, nullptr), nullptr, "POINT (1 1)"), OGRERR_NONE);
  }
  ASSERT_EQ(msg.errors.size(), 1u) << msg.all();
  const std::string& m = msg.errors[0];
  // The name alone has 300 characters, so a message shorter than that shows the name was cut.
  EXPECT_LT(m.size(), 300u) << m;
  EXPECT_NE(m.find("cannot create a temporary file beside"), std::string::npos) << m;
  EXPECT_NE(m.find("..."), std::string::npos) << m;
  const std::string reason = std::string(": ") + std::strerror(ENAMETOOLONG);
  // Guards the subtraction in the next check: the sizes are unsigned, and a message shorter than
  // the reason would wrap around to a huge position and make substr() throw.
  ASSERT_GE(m.size(), reason.size());
  EXPECT_EQ(m.substr(m.size() - reason.size()), reason) << m;
}

// ---------------------------------------------------------------------------
// GDAL's virtual files: written and read back, and updated, through /vsimem/.

TEST(VirtualFiles, AVsimemFileIsWrittenReadBackAndUpdated) {
  const std::string dir = tmpDir();
  const std::string path = "/vsimem/kzv_test/out.kzv";
  const std::string local = dir + "/out.kzv";
  Messages msg;
  // The same calls write both files, so the byte comparison below also requires that the path
  // leaves no trace in the contents.
  for (const std::string& p : {path, local}) {
    auto ds = create(p);
    ASSERT_NE(ds, nullptr) << msg.all();
    OGRLayer* l = ds->CreateLayer("regions", nullptr, wkbPolygon, nullptr);
    OGRFieldDefn name("name", OFTString);
    ASSERT_EQ(l->CreateField(&name), OGRERR_NONE);
    ASSERT_EQ(addFeature(l, "A", "POLYGON ((0 0,2 0,2 2,0 2,0 0))"), OGRERR_NONE);
    ASSERT_EQ(addFeature(l, "B", "POLYGON ((2 0,4 0,4 2,2 2,2 0))"), OGRERR_NONE);
  }
  ASSERT_TRUE(msg.errors.empty()) << msg.all();
  EXPECT_EQ(bytesOf(path), bytesOf(local)) << "the same file in memory as on disk";
  // The squares share the border x = 2, which is stored once: that border, the rest of A's outline
  // and the rest of B's make 3 edges, where unshared outlines would repeat the common side.
  EXPECT_EQ(countOf(decodeVsi(path), kd::Kind::SetEdge), 3u);
  {
    auto ro = open(path, false);
    ASSERT_NE(ro, nullptr) << msg.all();
    EXPECT_EQ(ro->GetLayer(0)->GetFeatureCount(), 2);
  }
  {
    // The update is written when this handle closes at the end of the block, so the file is opened
    // again afterwards to count the third feature. C touches A along y = 2.
    auto up = open(path, true);
    ASSERT_NE(up, nullptr) << msg.all();
    ASSERT_EQ(addFeature(up->GetLayer(0), "C", "POLYGON ((0 2,2 2,2 4,0 4,0 2))"), OGRERR_NONE);
  }
  ASSERT_TRUE(msg.errors.empty()) << msg.all();
  auto ro = open(path, false);
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(ro->GetLayer(0)->GetFeatureCount(), 3);
  // The listing belongs to the caller and is freed below. A count of 1 shows that neither writing
  // nor updating left a temporary file in the virtual directory.
  char** left = VSIReadDir("/vsimem/kzv_test");
  EXPECT_EQ(CSLCount(left), 1) << "only the file itself";
  CSLDestroy(left);
  // In-memory files last as long as the process, so without this later tests would find the file.
  VSIUnlink(path.c_str());
}

#ifdef KZV_YIO_FAULTS
// ---------------------------------------------------------------------------
// Spools: every failure of the stream layer under them fails the file.

// Writes two layers (one with topology) of a few features each; true when
// the file was written.
bool writeSample(const std::string& path, Messages& msg) {
  {
    // The block closes the dataset before the result is judged, because much of the writing
    // happens then. The results of addFeature are not looked at: with an injected failure they may
    // well fail, and that shows in the collected errors.
    auto ds = create(path);
    if (!ds) return false;
    OGRLayer* cells = ds->CreateLayer("cells", nullptr, wkbPolygon, nullptr);
    OGRLayer* lines = ds->CreateLayer("lines", nullptr, wkbLineString, nullptr);
    for (int i = 0; i < 4; ++i) {
      addFeature(cells, nullptr, CPLSPrintf("POLYGON ((%d 0,%d 0,%d 1,%d 1,%d 0))", i, i + 1, i + 1, i, i));
      addFeature(lines, nullptr, CPLSPrintf("LINESTRING (%d 2,%d 3)", i, i + 1));
    }
  }
  return msg.errors.empty() && fs::exists(path);
}

TEST(Spool, EveryFailureOfItsStreamFailsTheFile) {
  const std::string dir = tmpDir();
  const std::string spill = dir + "/spill";
  fs::create_directories(spill);
  ConfigOption tmp("CPL_TMPDIR", spill.c_str());
  // Both settings have to be in place before the dataset is created. Without the small limit a
  // sample of this size could stay in memory, and there would be no stream calls to fail.
  ConfigOption memory("KZV_SPOOL_MEMORY", "16");  // the spools go to their files at once
  const std::string path = dir + "/out.kzv";
  // A first run without failures counts the calls of each kind, indexed by operation. The counts
  // bound the loop below: if 3 opens were made, three further runs fail the first, second and
  // third in turn.
  long calls[YIO_FAULT_COUNT] = {};
  {
    YIO_faultReset();
    Messages msg;
    ASSERT_TRUE(writeSample(path, msg)) << msg.all();
    for (int op = 0; op < YIO_FAULT_COUNT; ++op) calls[op] = YIO_faultCalls(op);
    // The later runs use the same path and check that no file appears there, so the good one has
    // to go.
    fs::remove(path);
  }
  // Two spools, the topology layer's read twice: opens, writes, reads, closes.
  EXPECT_GE(calls[YIO_FAULT_OPEN], 3);
  EXPECT_GE(calls[YIO_FAULT_WRITE], 8);
  EXPECT_GE(calls[YIO_FAULT_READ], 8);
  EXPECT_GE(calls[YIO_FAULT_CLOSE], 3);
  // Relies on the sample making the same calls in the same order in each run; otherwise the n-th
  // call of the first run might not be reached again.
  for (int op : {YIO_FAULT_OPEN, YIO_FAULT_WRITE, YIO_FAULT_READ, YIO_FAULT_CLOSE})
    for (long n = 1; n <= calls[op]; ++n) {
      // Resetting comes before arming, so that n counts the calls of this run alone.
      YIO_faultReset();
      YIO_faultAt(op, n);
      Messages msg;
      EXPECT_FALSE(writeSample(path, msg)) << "operation " << op << ", call " << n;
      // Exactly one injected failure proves that the chosen call was reached, so the refusal seen
      // above comes from it.
      EXPECT_EQ(YIO_faultsInjected(), 1) << "operation " << op << ", call " << n;
      EXPECT_FALSE(msg.errors.empty()) << "operation " << op << ", call " << n;
      EXPECT_FALSE(fs::exists(path)) << "operation " << op << ", call " << n << ": " << msg.all();
      // The spill directory is the only entry allowed beside the output; its own contents are
      // checked separately after the loop.
      for (const auto& e : fs::directory_iterator(dir))
        EXPECT_TRUE(e.path() == spill) << "left behind: " << e.path();
      EXPECT_TRUE(fs::is_empty(spill)) << "a spool file left behind";
      // Normally there is nothing to remove. If a run did leave a file, this keeps it from making
      // the following rounds fail too.
      fs::remove(path);
    }
  // Leaves no failure armed for tests that run later in the same process.
  YIO_faultReset();
}
#endif

}  // namespace

// ---------------------------------------------------------------------------
// Fields: stored with each object, all of them or those FIELDS names.

namespace {

// A layer of two points with fields of several types.
void writeFields(const std::string& path, std::vector<std::string> layer_options, Messages& msg) {
  // The file is complete only when this handle is destroyed on return. A failing ASSERT leaves
  // just this function, so callers have to look at the messages themselves before they rely on the
  // file.
  auto ds = create(path);
  ASSERT_NE(ds, nullptr) << msg.all();
  CPLStringList lco;
  for (const auto& o : layer_options) lco.AddString(o.c_str());
  OGRLayer* l = ds->CreateLayer("towns", nullptr, wkbPoint, lco.List());
  ASSERT_NE(l, nullptr) << msg.all();
  OGRFieldDefn name("name", OFTString), pop("pop", OFTInteger64), area("area", OFTReal), founded("founded", OFTDate),
      tags("tags", OFTStringList), capital("capital", OFTInteger);
  // A boolean is a subtype of the integer type, so the field's type reads back as Integer.
  capital.SetSubType(OFSTBoolean);
  for (OGRFieldDefn* f : {&name, &pop, &area, &founded, &tags, &capital}) ASSERT_EQ(l->CreateField(f), OGRERR_NONE);
  for (int i = 0; i < 2; ++i) {
    OGRFeature f(l->GetLayerDefn());
    f.SetField("name", i == 0 ? "Aston" : "Brill");
    // 5000000000 does not fit in 32 bits, so a value cut on the way would be noticed; the cast
    // selects the 64-bit overload of SetField.
    f.SetField("pop", static_cast<GIntBig>(5000000000LL + i));
    f.SetField("area", 12.25 * (i + 1));
    f.SetField("founded", 1066 + i, 10, 14);
    const char* const t[] = {"old", i == 0 ? "river" : "hill", nullptr};
    f.SetField("tags", const_cast<char**>(t));
    if (i == 0) f.SetField("capital", 1);  // the second one's stays null
    OGRPoint p(i, i);
    f.SetGeometry(&p);
    ASSERT_EQ(l->CreateFeature(&f), OGRERR_NONE) << msg.all();
  }
}

struct FieldsCase {
  const char* name;
  std::vector<std::string> options;
  // The reader supplies "name" and "text" itself. When the layer's own "name" is stored it takes
  // that place, so only "text" is added at the end.
  std::vector<std::string> fields;  // the fields read back, in order, with the reader's own
  const char* first;                // the first feature's fields, as "name=value;..."
  friend void PrintTo(const FieldsCase& c, std::ostream* os) { *os << c.name; }
};

class Fields : public ::testing::TestWithParam<FieldsCase> {};

TEST_P(Fields, AreStoredAndReadBackTyped) {
  const FieldsCase& c = GetParam();
  const std::string dir = tmpDir();
  const std::string path = dir + "/towns.kzv";
  Messages msg;
  writeFields(path, c.options, msg);
  ASSERT_TRUE(msg.errors.empty()) << msg.all();
  const kd::Drawing d = decodeVsi(path);
  // Adding a comparison adds 0 or 1, so these count the extension records of each kind: one schema
  // for the layer and one set of values for each of the two features.
  size_t schemas = 0, values = 0;
  for (const auto& e : recordsOf<kd::Extension>(d, kd::Kind::Extension)) {
    schemas += e.parameter == "fields";
    values += e.parameter == "values";
  }
  // Two fields are the reader's own name and text, meaning nothing was stored; the other cases
  // list 4 and 7.
  const bool stored = c.fields.size() > 2;
  EXPECT_EQ(schemas, stored ? 1u : 0u);
  EXPECT_EQ(values, stored ? 2u : 0u);
  auto ro = open(path, false);
  ASSERT_NE(ro, nullptr);
  OGRFeatureDefn* defn = ro->GetLayer(0)->GetLayerDefn();
  std::vector<std::string> names;
  for (int i = 0; i < defn->GetFieldCount(); ++i)
    names.push_back(std::string(defn->GetFieldDefn(i)->GetNameRef()) + ":" +
                    OGRFieldDefn::GetFieldTypeName(defn->GetFieldDefn(i)->GetType()));
  EXPECT_EQ(names, c.fields);
  std::unique_ptr<OGRFeature> f(ro->GetLayer(0)->GetNextFeature());
  ASSERT_NE(f, nullptr);
  std::string first;
  for (int i = 0; i < f->GetFieldCount(); ++i)
    first += std::string(i ? ";" : "") + defn->GetFieldDefn(i)->GetNameRef() + "=" + f->GetFieldAsString(i);
  EXPECT_EQ(first, c.first);
}

// The second case has a blank after the comma, which must not become part of the field name, and
// shows that the stored order is that of the option. In the last two cases the name still reads as
// Aston although no field is stored. List values print in GDAL's own form, with the count first:
// (2:old,river).
INSTANTIATE_TEST_SUITE_P(
    Options, Fields,
    ::testing::Values(
        FieldsCase{"every_field_by_default", {},
                   {"name:String", "pop:Integer64", "area:Real", "founded:Date", "tags:StringList", "capital:Integer",
                    "text:String"},
                   "name=Aston;pop=5000000000;area=12.25;founded=1066/10/14;tags=(2:old,river);capital=1;text="},
        FieldsCase{"those_named", {"FIELDS=pop, tags"}, {"pop:Integer64", "tags:StringList", "name:String", "text:String"},
                   "pop=5000000000;tags=(2:old,river);name=Aston;text="},
        FieldsCase{"none", {"FIELDS=NONE"}, {"name:String", "text:String"}, "name=Aston;text="},
        FieldsCase{"empty", {"FIELDS="}, {"name:String", "text:String"}, "name=Aston;text="}),
    [](const auto& info) { return std::string(info.param.name); });

// The feature after one with the largest identifier has none left to take.
TEST(Identifiers, NoneIsLeftAfterTheLargest) {
  const std::string dir = tmpDir();
  Messages msg;
  auto ds = create(dir + "/x.kzv");
  ASSERT_NE(ds, nullptr);
  OGRLayer* l = ds->CreateLayer("l", nullptr, wkbPoint, nullptr);
  ASSERT_NE(l, nullptr);
  OGRFeature last(l->GetLayerDefn());
  OGRPoint p(1, 1);
  last.SetGeometry(&p);
  // The largest signed 64-bit number. Counting on from it for the next feature would overflow, so
  // the driver has to refuse that feature; the one carrying the number is itself accepted.
  last.SetFID(std::numeric_limits<GIntBig>::max());
  ASSERT_EQ(l->CreateFeature(&last), OGRERR_NONE);
  EXPECT_NE(addFeature(l, nullptr, "POINT (2 2)"), OGRERR_NONE);
  EXPECT_TRUE(msg.has(msg.errors, "layer 'l': no feature identifier is left after 9223372036854775807")) << msg.all();
}

TEST(FieldsOption, NamingAFieldTheLayerLacksFailsTheFeature) {
  const std::string dir = tmpDir();
  Messages msg;
  auto ds = create(dir + "/x.kzv");
  ASSERT_NE(ds, nullptr);
  const char* opts[] = {"FIELDS=pop,nosuch", nullptr};
  OGRLayer* l = ds->CreateLayer("l", nullptr, wkbPoint, const_cast<char**>(opts));
  // Accepted at this point, because fields are created after the layer and the names cannot be
  // checked yet; the error comes with the first feature.
  ASSERT_NE(l, nullptr);
  OGRFieldDefn pop("pop", OFTInteger);
  ASSERT_EQ(l->CreateField(&pop), OGRERR_NONE);
  EXPECT_NE(addFeature(l, nullptr, "POINT (1 1)"), OGRERR_NONE);
  EXPECT_TRUE(msg.has(msg.errors, "layer 'l': FIELDS names 'nosuch', which is not a field of the layer")) << msg.all();
}

// ogr2ogr's -select reaches the driver as the fields it creates.
TEST(FieldsOption, SelectChoosesTheFieldsStored) {
  const std::string dir = tmpDir();
  Messages msg;
  writeFields(dir + "/all.kzv", {}, msg);
  // The destination comes first, then the source.
  ASSERT_TRUE(translate(dir + "/some.kzv", dir + "/all.kzv", {"-f", "KZV", "-select", "area"})) << msg.all();
  auto ro = open(dir + "/some.kzv", false);
  ASSERT_NE(ro, nullptr);
  OGRFeatureDefn* defn = ro->GetLayer(0)->GetLayerDefn();
  ASSERT_GE(defn->GetFieldCount(), 1);
  EXPECT_STREQ(defn->GetFieldDefn(0)->GetNameRef(), "area");
  // Tested with "pop" because a missing "name" would prove nothing: the reader supplies a field of
  // that name itself.
  EXPECT_EQ(defn->GetFieldIndex("pop"), -1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Running out of memory while the file is written at close is an error and
// no file, never an exception out of the dataset's destructor.

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <sys/resource.h>

namespace {

// The first number in statm is the total size of the address space in pages, the same quantity
// RLIMIT_AS limits, so the two can be compared directly.
long virtualMemoryBytes() {
  std::ifstream in("/proc/self/statm");
  long pages = 0;
  in >> pages;
  return pages * sysconf(_SC_PAGESIZE);
}

// Spools a polygon of 200 000 vertices for a layer with topology, then
// closes the dataset with little more memory than the process has; exits 0
// when that was reported as running out of memory and left no file.
[[noreturn]] void closeWithLittleMemory(const std::string& path) {
  // Meant for a child process: it lowers a limit that is not raised again and ends the process on
  // each path. Exit code 3 means the feature could not even be added, 4 that closing did not
  // report the shortage or left a file.
  Messages msg;
  auto ds = create(path, {"RESOLUTION=16777216"});
  const char* opts[] = {"TOPOLOGY=YES", nullptr};
  OGRLayer* l = ds->CreateLayer("l", nullptr, wkbPolygon, const_cast<char**>(opts));
  OGRPolygon poly;
  OGRLinearRing ring;
  // 200000 steps of 3.14159e-4 make 62.83 radians, ten turns of the unit circle with 20000
  // vertices in each.
  for (int i = 0; i < 200000; ++i) ring.addPoint(std::cos(i * 3.14159e-4), std::sin(i * 3.14159e-4));
  ring.closeRings();
  poly.addRing(&ring);
  OGRFeature f(l->GetLayerDefn());
  f.SetGeometry(&poly);
  if (l->CreateFeature(&f) != OGRERR_NONE) std::_Exit(3);
  // Measured after the feature was added, so what the process already holds is included and
  // closing gets just 2 MiB more.
  const rlim_t limit = static_cast<rlim_t>(virtualMemoryBytes() + (2 << 20));
  const rlimit rl{limit, limit};
  setrlimit(RLIMIT_AS, &rl);
  // Closes the dataset under the limit. An exception leaving the destructor would end the process
  // abnormally, not with the exit code 0 that the test expects.
  ds.reset();
  const bool reported = msg.has(msg.errors, "out of memory");
  // _Exit skips destructors and exit handlers, which could need memory that is no longer to be
  // had.
  std::_Exit(reported && !fs::exists(path) ? 0 : 4);
}

TEST(OutOfMemory, AtCloseIsAnErrorAndNoFile) {
  const std::string dir = tmpDir();
  // Runs the call in a child process, so the limit does not touch the other tests. The empty
  // pattern accepts any output on the error stream.
  EXPECT_EXIT(closeWithLittleMemory(dir + "/big.kzv"), ::testing::ExitedWithCode(0), "");
}

}  // namespace
#endif

// ---------------------------------------------------------------------------
// Polygon styles: every feature reads back as its polygon with the parts of
// its style, with shared borders or without, and the file opens for update
// and keeps its bytes.

namespace {

struct PolygonStyleCase {
  const char* name;
  const char* style;  // the layer's STYLE
  bool topology;
  // What the reader is expected to return, which is not always what STYLE asked for: with
  // topology, pen and brush together read back as the brush alone.
  bool pen, brush;  // the parts read back
  friend void PrintTo(const PolygonStyleCase& c, std::ostream* os) { *os << c.name; }
};

class PolygonStyle : public ::testing::TestWithParam<PolygonStyleCase> {};

TEST_P(PolygonStyle, ReadsBackEveryFeatureWithItsStyle) {
  const PolygonStyleCase& c = GetParam();
  const std::string dir = tmpDir();
  const std::string path = dir + "/p.kzv";
  Messages msg;
  {
    auto ds = create(path, {"RESOLUTION=4000"});
    ASSERT_NE(ds, nullptr);
    CPLStringList lco;
    lco.SetNameValue("STYLE", c.style);
    lco.SetNameValue("TOPOLOGY", c.topology ? "YES" : "NO");
    OGRLayer* l = ds->CreateLayer("parcels", nullptr, wkbPolygon, lco.List());
    ASSERT_NE(l, nullptr);
    OGRFieldDefn name("name", OFTString);
    ASSERT_EQ(l->CreateField(&name), OGRERR_NONE);
    // Two neighbours and one with a hole.
    ASSERT_EQ(addFeature(l, "a", "POLYGON ((0 0,2 0,2 2,0 2,0 0))"), OGRERR_NONE);
    ASSERT_EQ(addFeature(l, "b", "POLYGON ((2 0,4 0,4 2,2 2,2 0))"), OGRERR_NONE);
    ASSERT_EQ(addFeature(l, "c", "POLYGON ((5 0,9 0,9 4,5 4,5 0),(6 1,8 1,8 3,6 3,6 1))"), OGRERR_NONE);
  }
  // Warnings count here as well, so a feature lost on the grid would stop the test early.
  ASSERT_TRUE(msg.errors.empty() && msg.warnings.empty()) << msg.all();
  const auto before = bytesOf(path);
  std::vector<std::string> read;
  {
    auto ro = open(path, false);
    ASSERT_NE(ro, nullptr);
    ASSERT_EQ(ro->GetLayerCount(), 1);
    OGRLayer* l = ro->GetLayer(0);
    const char* names[] = {"a", "b", "c"};
    const int holes[] = {0, 0, 1};
    ASSERT_EQ(l->GetFeatureCount(), 3);
    for (int i = 0; i < 3; ++i) {
      std::unique_ptr<OGRFeature> f(l->GetNextFeature());
      ASSERT_NE(f, nullptr);
      EXPECT_STREQ(f->GetFieldAsString("name"), names[i]);
      const OGRGeometry* g = f->GetGeometryRef();
      ASSERT_NE(g, nullptr) << names[i];
      ASSERT_EQ(wkbFlatten(g->getGeometryType()), wkbPolygon) << names[i];
      EXPECT_EQ(g->toPolygon()->getNumInteriorRings(), holes[i]) << names[i];
      // GetStyleString may return null, and a std::string must not be built from that.
      const std::string style = f->GetStyleString() ? f->GetStyleString() : "";
      // Compares found with expected, so a part that should be absent fails the test as much as
      // one that is missing. The text stops after the width's digits and does not depend on what
      // follows them.
      EXPECT_EQ(style.find("PEN(c:#FF0000,w:0.5") != std::string::npos, c.pen) << names[i] << ": " << style;
      EXPECT_EQ(style.find("BRUSH(fc:#00FF00)") != std::string::npos, c.brush) << names[i] << ": " << style;
    }
    read = featuresOf(*ro);
  }
  {
    // Opened for update and closed without a change; the comparison of bytes has to wait until
    // this block has ended.
    auto up = open(path, true);
    ASSERT_NE(up, nullptr) << msg.all();
    EXPECT_EQ(featuresOf(*up), read);
  }
  EXPECT_TRUE(msg.errors.empty()) << msg.all();
  EXPECT_EQ(bytesOf(path), before) << "an unchanged update keeps the file";
  {
    // A feature added inside the world window: the others stay as they were.
    auto up = open(path, true);
    ASSERT_NE(up, nullptr) << msg.all();
    // The triangle lies within 0..9 by 0..4, the extent of the first three, and overlaps none of
    // them. The grid can therefore stay as it was, and the earlier features must read back
    // exactly.
    ASSERT_EQ(addFeature(up->GetLayer(0), "d", "POLYGON ((3 3,4 3,4 4,3 3))"), OGRERR_NONE);
  }
  {
    auto ro = open(path, false);
    ASSERT_NE(ro, nullptr);
    const auto after = featuresOf(*ro);
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 3), read);
  }
  EXPECT_TRUE(msg.errors.empty()) << msg.all();
#ifdef KZV_SVG
  // What is not brushed is not painted: a fill in the picture is the brush's
  // colour, or a transparent one.
  const std::string svg = kzv::svg::renderSvg(before);
  int painted = 0, clear = 0;
  // The search starts at the first transformed group, so fills that come before the drawing are
  // not counted.
  for (size_t at = svg.find(" fill=\"#", svg.find("<g transform=")); at != std::string::npos;
       at = svg.find(" fill=\"#", at + 1)) {
    // The searched text has 8 characters, followed by 6 colour digits and a quote, so whatever
    // follows the fill starts at at + 15; the opacity attribute compared there is 17 characters
    // long.
    if (svg.compare(at + 15, 17, " fill-opacity=\"0\"") == 0) {
      ++clear;
    } else {
      ++painted;
      EXPECT_EQ(svg.substr(at + 8, 6), "00ff00");
    }
  }
  EXPECT_EQ(painted, c.brush ? 3 : 0);
  // Only faces drawn with a pen alone under topology appear as transparent fills, one for each of
  // the three features; without topology such a polygon has no fill of this form.
  EXPECT_EQ(clear, !c.brush && c.topology ? 3 : 0);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Styles, PolygonStyle,
    ::testing::Values(
        PolygonStyleCase{"pen_only_topology", "PEN(c:#FF0000,w:0.5mm)", true, true, false},
        PolygonStyleCase{"pen_only_no_topology", "PEN(c:#FF0000,w:0.5mm)", false, true, false},
        PolygonStyleCase{"brush_only_topology", "BRUSH(fc:#00FF00)", true, false, true},
        PolygonStyleCase{"brush_only_no_topology", "BRUSH(fc:#00FF00)", false, false, true},
        // Filled faces read back with their brush; their outlines are the
        // borders', stroked in the layer of the borders.
        PolygonStyleCase{"pen_and_brush_topology", "PEN(c:#FF0000,w:0.5mm);BRUSH(fc:#00FF00)", true, false, true},
        PolygonStyleCase{"pen_and_brush_no_topology", "PEN(c:#FF0000,w:0.5mm);BRUSH(fc:#00FF00)", false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// ---------------------------------------------------------------------------
// Dash patterns: one bit as long as kzv2svg draws it, in writing and in
// reading, so that a pattern read back is the one drawn and is written again
// bit for bit.

namespace {

struct DashCase {
  const char* name;
  std::vector<std::string> options;  // dataset creation options
  const char* style;
  friend void PrintTo(const DashCase& c, std::ostream* os) { *os << c.name; }
};

class DashedPen : public ::testing::TestWithParam<DashCase> {};

// The lengths in a list of numbers with an optional "mm" after each.
std::vector<double> lengthsIn(const std::string& list) {
  // Reads both the pen's form and the picture's: "4mm 2mm" gives 4 and 2, and so does "4,2". Each
  // word has its commas turned into blanks and is then read number by number, skipping two
  // characters when an m follows.
  std::vector<double> out;
  std::string token;
  std::istringstream in(list);
  while (in >> token) {
    for (char& ch : token)
      if (ch == ',') ch = ' ';
    std::istringstream parts(token);
    double v = 0;
    while (parts >> v) {
      out.push_back(v);
      parts >> std::ws;
      if (parts.peek() == 'm') parts.ignore(2);
    }
  }
  return out;
}

TEST_P(DashedPen, ReadsBackAsDrawnAndIsWrittenAgainBitForBit) {
  const DashCase& c = GetParam();
  const std::string dir = tmpDir();
  Messages msg;
  // Closes the dataset on return, so the file can be read right after the call. An ASSERT in here
  // ends the lambda, not the test.
  auto write = [&](const std::string& path, const std::string& style) {
    auto ds = create(path, c.options);
    ASSERT_NE(ds, nullptr) << msg.all();
    OGRLayer* l = ds->CreateLayer("roads", nullptr, wkbLineString, nullptr);
    ASSERT_NE(l, nullptr);
    OGRFieldDefn name("name", OFTString);
    ASSERT_EQ(l->CreateField(&name), OGRERR_NONE);
    ASSERT_EQ(addFeature(l, "r", "LINESTRING (0 0,10 5,20 0)", style.c_str()), OGRERR_NONE);
  };
  write(dir + "/a.kzv", c.style);
  const auto first = bytesOf(dir + "/a.kzv");
  std::string style;
  {
    auto ro = open(dir + "/a.kzv", false);
    ASSERT_NE(ro, nullptr);
    std::unique_ptr<OGRFeature> f(ro->GetLayer(0)->GetNextFeature());
    ASSERT_NE(f, nullptr);
    style = f->GetStyleString() ? f->GetStyleString() : "";
  }
  const size_t p = style.find("p:\"");
  ASSERT_NE(p, std::string::npos) << style;
  // The pattern starts after the three characters p:" and ends at the next quote, hence the 3
  // taken off the length.
  const std::vector<double> read = lengthsIn(style.substr(p + 3, style.find('"', p + 3) - p - 3));
  ASSERT_GE(read.size(), 2u) << style;
#ifdef KZV_SVG
  // The picture's dashes, in file units, are the lengths read back.
  const kd::Drawing d = decodeVsi(dir + "/a.kzv");
  // In the small box, 100 mm over 600 units makes a unit 1/6 mm, so its pen of 3 mm is 18 units
  // wide.
  const double mm_per_unit = d.header.size_mm.x / d.header.resolution.x;
  const std::string svg = kzv::svg::renderSvg(first);
  const size_t a = svg.find("stroke-dasharray=\"");
  ASSERT_NE(a, std::string::npos);
  const std::vector<double> drawn = lengthsIn(svg.substr(a + 18, svg.find('"', a + 18) - a - 18));
  // The picture may list more lengths than the style, for instance a repeated pattern; the leading
  // ones are compared, and this check keeps the index in range.
  ASSERT_GE(drawn.size(), read.size()) << svg.substr(a, 80);
  for (size_t i = 0; i < read.size(); ++i)
    EXPECT_NEAR(read[i], drawn[i] * mm_per_unit, 1e-5 * read[i]) << style << " against " << svg.substr(a, 80);
#endif
  // Writes with the style that was read, whose lengths may differ from those asked for because
  // they were rounded to whole bits. Identical bytes show that rounding a second time changes
  // nothing.
  write(dir + "/b.kzv", style);
  EXPECT_EQ(bytesOf(dir + "/b.kzv"), first) << "written again from " << style;
  {
    // Opening for update and closing again must leave the file as it was, so the next comparison
    // stands after the block.
    auto up = open(dir + "/a.kzv", true);
    EXPECT_NE(up, nullptr) << msg.all();
  }
  EXPECT_EQ(bytesOf(dir + "/a.kzv"), first);
  EXPECT_TRUE(msg.errors.empty()) << msg.all();
}

INSTANTIATE_TEST_SUITE_P(
    Pens, DashedPen,
    ::testing::Values(
        // 8 file units wide, bits of 32766/256 units.
        DashCase{"hairline", {}, "PEN(c:#000000,w:0.05mm,p:\"4mm 2mm\")"},
        DashCase{"hairline_dash_dot", {"RESOLUTION=1000"}, "PEN(c:#000000,w:0.5mm,p:\"3mm 1mm 0.5mm 1mm\")"},
        // 164 units wide: bits of one line width.
        DashCase{"thick", {}, "PEN(c:#0000FF,w:1mm,p:\"8mm 4mm\")"},
        DashCase{"thick_small_box", {"RESOLUTION=600,300", "SIZE_MM=100"}, "PEN(c:#0000FF,w:3mm,p:\"6mm 6mm\")"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
