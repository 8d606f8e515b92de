// tiles.cpp - the compiled half of kzvwriter.tiles: the run of kzvtiles
// (the same code as the program), and its pieces for a Dask cluster: the
// prepared pyramid (read, saved, loaded, split into tasks, one task
// rendered to a sorted run) and the archive that merges the runs.
//
// Built when the tiler's GDAL reader is (KZV_PY_TILES); otherwise the
// module has only _tiles_available() == False.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common.hpp"

#if KZV_PY_TILES
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "kzvarchive.hpp"
#include "kzvtiles.hpp"
#include "kzvtilestool.hpp"
#endif

namespace kzvpy {

#if KZV_PY_TILES
namespace {

namespace kt = kzv::tiles;
namespace tt = kzv::tilestool;

constexpr int kErrSystem = 1;  // KZV_ERR_SYSTEM

[[noreturn]] void fail(const std::string& message) { throw Failure{kErrSystem, message}; }

template <class T>
T take(const py::dict& d, const char* key, T fallback) {
  if (!d.contains(key) || d[key].is_none()) return fallback;
  try {
    return d[key].cast<T>();
  } catch (const py::cast_error&) {
    argument_error(std::string(key) + " has the wrong type: " + std::string(py::str(py::type::of(d[key]).attr("__name__"))));
  }
}

// The settings of a run from build()'s arguments; every key is an option of
// the program, spelt as Python spells it.
tt::Settings settingsOf(const std::string& src, const std::string& out, const py::dict& o) {
  static const char* const known[] = {"minzoom", "maxzoom", "layers", "select", "buffer", "simplify",
                                      "min_area", "threads", "max_tile_bytes", "memory", "temp_dir", "name",
                                      "description", "compress", "force", "quiet"};
  for (const auto& item : o) {
    const std::string key = py::str(item.first);
    if (std::find(std::begin(known), std::end(known), key) == std::end(known))
      argument_error("unknown option '" + key + "'");
  }
  tt::Settings s;
  s.src = src;
  s.out = out;
  kt::Options& t = s.options;
  t.minzoom = take<int>(o, "minzoom", t.minzoom);
  t.maxzoom = take<int>(o, "maxzoom", t.maxzoom);
  s.selection.layers = take<std::vector<std::string>>(o, "layers", {});
  s.selection.fields = take<std::vector<std::string>>(o, "select", {});
  t.buffer = take<double>(o, "buffer", t.buffer);
  t.simplify = take<double>(o, "simplify", t.simplify);
  t.min_area = take<double>(o, "min_area", t.min_area);
  const long long threads = take<long long>(o, "threads", 0);
  if (threads < 0 || threads > 4096) argument_error("threads " + std::to_string(threads) + " is not from 0 to 4096");
  t.threads = static_cast<unsigned>(threads);
  const long long tile_bytes = take<long long>(o, "max_tile_bytes", static_cast<long long>(t.max_tile_bytes));
  if (tile_bytes < 0) argument_error("max_tile_bytes " + std::to_string(tile_bytes) + " is negative");
  t.max_tile_bytes = static_cast<uint64_t>(tile_bytes);
  if (o.contains("memory") && py::isinstance<py::str>(o["memory"])) {
    try {
      t.memory = tt::parseBytes(o["memory"].cast<std::string>(), "memory");
    } catch (const tt::Failure& e) {
      argument_error(e.what());
    }
  } else {
    const long long memory = take<long long>(o, "memory", 0);
    if (memory < 0) argument_error("memory " + std::to_string(memory) + " is negative");
    t.memory = static_cast<uint64_t>(memory);
  }
  t.temp_dir = take<std::string>(o, "temp_dir", {});
  t.name = take<std::string>(o, "name", {});
  t.description = take<std::string>(o, "description", {});
  t.compress = take<bool>(o, "compress", true);
  s.force = take<bool>(o, "force", false);
  s.quiet = take<bool>(o, "quiet", true);
  try {
    tt::check(s, tt::Spelling::Python);
  } catch (const tt::Failure& e) {
    argument_error(e.what());
  }
  return s;
}

const char* formatName(kt::Format f) {
  switch (f) {
    case kt::Format::PMTiles: return "pmtiles";
    case kt::Format::MBTiles: return "mbtiles";
    case kt::Format::Folder: break;
  }
  return "folder";
}

py::tuple keyOf(uint64_t id) {
  const kt::TileKey k = kt::tileKey(id);
  return py::make_tuple(int{k.z}, k.x, k.y);
}

// What build() returns: the outcome and the summary the program prints.
py::dict resultOf(const tt::Outcome& o, const std::vector<std::string>& warnings) {
  py::dict d;
  d["out"] = o.out;
  d["format"] = formatName(o.format);
  d["tiles"] = o.tiles;
  d["bytes"] = o.bytes;
  d["seconds"] = o.seconds;
  d["features"] = o.source.features;
  d["vertices"] = o.source.vertices;
  d["skipped"] = o.source.skipped + o.report.skipped;
  d["empty"] = o.source.empty;
  d["clamped"] = o.source.clamped;
  py::list zooms;
  for (const kt::ZoomReport& z : o.report.zooms) {
    py::dict e;
    e["zoom"] = z.zoom, e["tiles"] = z.tiles, e["bytes"] = z.bytes, e["largest"] = z.largest;
    e["dropped"] = z.dropped, e["dissolved"] = z.dissolved, e["filled"] = z.filled, e["min_area"] = z.min_area;
    zooms.append(e);
  }
  d["zooms"] = zooms;
  py::list oversized;
  for (const uint64_t id : o.report.oversized) oversized.append(keyOf(id));
  d["oversized"] = oversized;
  py::list w;
  for (const std::string& m : warnings) w.append(message_text(m));
  d["warnings"] = w;
  d["summary"] = message_text(tt::summary(o));
  return d;
}

// Runs FN without the GIL, turning the tiler's failures into kzvwriter.Error.
template <class Fn>
auto released(Fn&& fn) {
  try {
    py::gil_scoped_release nogil;
    return fn();
  } catch (const Failure&) {
    throw;
  } catch (const std::bad_alloc&) {
    fail("out of memory");
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

// A prepared pyramid, on the client (read from the source) or on a worker
// (loaded from the client's bytes).
struct Prepared {
  kt::Pyramid pyramid;
  tt::SourceStats source;
  uint64_t max_tile_bytes = 0;
};

py::tuple taskTuple(const kt::Task& t) { return py::make_tuple(t.z, t.x, t.y, t.low, t.tiles); }

kt::Task taskOf(const py::tuple& t) {
  if (t.size() != 5) argument_error("a task is a tuple (z, x, y, low, tiles)");
  kt::Task task;
  task.z = t[0].cast<int>();
  task.x = t[1].cast<uint32_t>();
  task.y = t[2].cast<uint32_t>();
  task.low = t[3].cast<bool>();
  task.tiles = t[4].cast<uint64_t>();
  return task;
}

// The archive of a run on a cluster: the runs of the tasks merged in id
// order. Counts what the runs hold, for the summary.
class Archive {
 public:
  Archive(const std::string& out, const py::dict& options) : settings_(settingsOf("-", out, options)) {
    released([&] {
      tt::checkTarget(settings_, tt::Spelling::Python);
      writer_ = kt::ArchiveWriter::create(settings_.out, settings_.force, settings_.options.memory,
                                          settings_.options.temp_dir);
      return 0;
    });
  }

  void addRun(const py::bytes& run) {
    std::string_view view(run);
    std::vector<uint8_t> bytes(view.begin(), view.end());
    released([&] {
      if (!writer_) fail("the archive is closed");
      // Tally the run's tiles; the archive checks the run again as it reads it.
      kt::RunReader reader{std::span<const uint8_t>(bytes)};
      uint64_t id = 0;
      std::vector<uint8_t> tile;
      while (reader.next(id, tile)) {
        const int z = kt::tileKey(id).z;
        if (z >= static_cast<int>(tally_.size())) tally_.resize(static_cast<size_t>(z) + 1);
        Tally& t = tally_[static_cast<size_t>(z)];
        ++t.tiles;
        t.bytes += tile.size();
        t.largest = std::max<uint64_t>(t.largest, tile.size());
      }
      writer_->addRun(std::move(bytes));
      return 0;
    });
  }

  py::dict commit(const Prepared& p, double seconds_before) {
    if (!writer_) fail("the archive is closed");
    tt::Outcome o;
    released([&] {
      const auto start = std::chrono::steady_clock::now();
      o.out = settings_.out;
      o.source = p.source;
      o.report = p.pyramid.report();
      for (kt::ZoomReport& z : o.report.zooms) {
        const Tally t = static_cast<size_t>(z.zoom) < tally_.size() ? tally_[static_cast<size_t>(z.zoom)] : Tally{};
        z.tiles = t.tiles, z.bytes = t.bytes, z.largest = t.largest;
      }
      writer_->commit(p.pyramid.metadata());
      o.format = writer_->format();
      o.tiles = writer_->tiles();
      writer_.reset();
      o.bytes = tt::archiveBytes(o.out);
      o.seconds = seconds_before + std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return 0;
    });
    return resultOf(o, tt::reportWarnings(o.report, p.max_tile_bytes, tt::Spelling::Python));
  }

  // Without commit: removes what was written.
  void discard() {
    py::gil_scoped_release nogil;
    writer_.reset();
  }

 private:
  struct Tally {
    uint64_t tiles = 0, bytes = 0, largest = 0;
  };
  tt::Settings settings_;
  std::unique_ptr<kt::ArchiveWriter> writer_;
  std::vector<Tally> tally_;
};

}  // namespace

void bind_tiles(py::module_& m) {
  using py::arg;
  m.def("_tiles_available", [] { return true; });
  m.def(
      "_tiles_build",
      [](const std::string& src, const std::string& out, const py::dict& options) {
        const tt::Settings s = settingsOf(src, out, options);
        std::vector<std::string> warnings;
        tt::Hooks hooks;
        hooks.warn = [&warnings](const std::string& w) { warnings.push_back(w); };
        const tt::Outcome o = released([&] { return tt::build(s, tt::Spelling::Python, hooks); });
        return resultOf(o, warnings);
      },
      arg("src"), arg("out"), arg("options"),
      "_tiles_build(src, out, options) -> dict\n\nThe run of kzvtiles: reads SRC, renders on threads, writes OUT.");
  m.def(
      "_tiles_check",
      [](const std::string& src, const std::string& out, const py::dict& options) {
        const tt::Settings s = settingsOf(src, out, options);
        released([&] {
          tt::checkTarget(s, tt::Spelling::Python);
          return 0;
        });
      },
      arg("src"), arg("out"), arg("options"), "_tiles_check(src, out, options)\n\nRefuses options out of range.");

  py::class_<Prepared>(m, "_TilesPrepared")
      .def_static(
          "read",
          [](const std::string& src, const py::dict& options) {
            const tt::Settings s = settingsOf(src, "-", options);
            std::vector<std::string> warnings;
            const tt::Warn warn = [&warnings](const std::string& w) { warnings.push_back(w); };
            auto p = released([&] {
              tt::SourceStats stats;
              kt::Pyramid pyramid = tt::readAndPrepare(s, warn, stats);
              return std::make_unique<Prepared>(Prepared{std::move(pyramid), stats, s.options.max_tile_bytes});
            });
            py::list w;
            for (const std::string& m : warnings) w.append(message_text(m));
            return py::make_tuple(std::move(p), w);
          },
          arg("src"), arg("options"))
      .def_static(
          "load",
          [](const py::bytes& data, unsigned threads) {
            const std::string_view view(data);
            return released([&] {
              const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(view.data()), view.size());
              kt::Pyramid pyramid = kt::Pyramid::loadPrepared(bytes);
              pyramid.setThreads(threads);
              const uint64_t limit = pyramid.options().max_tile_bytes;
              return std::make_unique<Prepared>(Prepared{std::move(pyramid), {}, limit});
            });
          },
          arg("data"), arg("threads") = 1)
      .def("save",
           [](const Prepared& p) {
             const std::vector<uint8_t> bytes = released([&] { return p.pyramid.savePrepared(); });
             return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
           })
      .def(
          "tasks",
          [](const Prepared& p, int partition_zoom) {
            const std::vector<kt::Task> tasks = released([&] { return p.pyramid.tasks(partition_zoom); });
            py::list out;
            for (const kt::Task& t : tasks) out.append(taskTuple(t));
            return out;
          },
          arg("partition_zoom"))
      .def(
          "render_task",
          [](const Prepared& p, const py::tuple& task) {
            const kt::Task t = taskOf(task);
            const std::vector<uint8_t> run = released([&] {
              kt::RunWriter writer;
              p.pyramid.renderTask(t, writer);
              return writer.takeBytes();
            });
            return py::bytes(reinterpret_cast<const char*>(run.data()), run.size());
          },
          arg("task"))
      .def_property_readonly("minzoom", [](const Prepared& p) { return p.pyramid.options().minzoom; })
      .def_property_readonly("maxzoom", [](const Prepared& p) { return p.pyramid.options().maxzoom; });

  py::class_<Archive>(m, "_TilesArchive")
      .def(py::init<const std::string&, const py::dict&>(), arg("out"), arg("options"))
      .def("add_run", &Archive::addRun, arg("run"))
      .def("commit", &Archive::commit, arg("prepared"), arg("seconds_before"))
      .def("discard", &Archive::discard);
}

#else

void bind_tiles(py::module_& m) {
  m.def("_tiles_available", [] { return false; });
}

#endif

}  // namespace kzvpy
