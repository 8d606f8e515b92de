// attribute_bytes: what the attribute records of a GIS dataset cost in a KZV
// file, record by record, without the geometry: each layer's `fields` record
// and each feature's `values` record as the driver writes them (every field),
// in bytes as they stand in the file (code byte, parameter and value texts
// with their Sizes) and gzip-compressed on their own (zlib level 6, the
// stream layer's level without ISA-L).
//   attribute_bytes DATASET...
#include <zlib.h>

#include <cstdio>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "kzvattributes.hpp"
#include "ogrkzvfields.h"
#include "ogrsf_frmts.h"

namespace {

namespace ka = kzv::attributes;

// An Extension record: code byte 0x00, Text parameter, Text value; a Text is
// its Size (one to three bytes), then its bytes.
void appendRecord(std::string& out, std::string_view parameter, std::string_view value) {
  const auto text = [&](std::string_view t) {
    const size_t n = t.size();
    if (n < 128) {
      out += char(n);
    } else if (n < 16384) {
      out += char(0x80 | (n >> 8));
      out += char(n & 0xFF);
    } else {
      out += char(0xC0 | (n >> 16));
      out += char((n >> 8) & 0xFF);
      out += char(n & 0xFF);
    }
    out += t;
  };
  out += '\0';
  text(parameter);
  text(value);
}

size_t gzipBytes(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
  std::vector<unsigned char> out(deflateBound(&z, uLong(data.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const size_t n = z.total_out;
  deflateEnd(&z);
  return rc == Z_STREAM_END ? n : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATASET...\n", argv[0]);
    return 2;
  }
  GDALAllRegister();
  std::printf("%-28s %8s %7s %9s %9s %9s %9s\n", "layer", "features", "fields", "schema_B", "values_B",
              "records_B", "gzip_B");
  for (int a = 1; a < argc; ++a) {
    GDALDatasetUniquePtr ds(GDALDataset::Open(argv[a], GDAL_OF_VECTOR | GDAL_OF_READONLY));
    if (!ds) {
      std::fprintf(stderr, "%s: cannot open\n", argv[a]);
      return 1;
    }
    for (OGRLayer* layer : ds->GetLayers()) {
      OGRFeatureDefn& defn = *layer->GetLayerDefn();
      std::vector<int> all(size_t(defn.GetFieldCount()));
      std::iota(all.begin(), all.end(), 0);
      try {
        const auto schema = kzv::ogr::schemaOf(defn, all);
        std::string records;
        appendRecord(records, ka::kSchemaParameter, ka::encodeSchema(schema));
        const size_t schema_bytes = records.size();
        size_t features = 0;
        for (const auto& f : *layer) {
          ++features;
          const std::string text = ka::encodeValues(schema, kzv::ogr::valuesOf(*f, all));
          if (!text.empty()) appendRecord(records, ka::kValuesParameter, text);
        }
        std::printf("%-28s %8zu %7zu %9zu %9zu %9zu %9zu\n", layer->GetName(), features, schema.size(),
                    schema_bytes, records.size() - schema_bytes, records.size(), gzipBytes(records));
      } catch (const ka::Error& e) {
        std::fprintf(stderr, "%s: %s\n", layer->GetName(), e.what());
        return 1;
      }
    }
  }
  return 0;
}
