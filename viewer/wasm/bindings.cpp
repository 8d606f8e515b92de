// bindings.cpp - the viewer's decoder as a WebAssembly module: a KZV stream
// in, the flat scene of docs/scene.md out as one JSON text and the typed
// arrays it refers to, which post.js copies out of the module's memory and
// puts together.
//
// Plain C functions, no embind: embind makes its JavaScript with `new
// Function`, which a page whose Content-Security-Policy does not allow
// 'unsafe-eval' (the viewer's) refuses.
#include <emscripten/emscripten.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "scene/kzvflat.hpp"

namespace {

namespace kf = kzv::scene::flat;

// The result of the last decode: the scene (its arrays point into it) and
// its JSON text; kept until the next decode or kzv_release.
struct Result {
  kf::Scene scene;
  std::vector<kf::ArrayRef> arrays;
  std::string json;
};
std::unique_ptr<Result> result;

int typeCode(std::string_view type) {
  if (type == "Int32Array") return 0;
  if (type == "Uint8Array") return 1;
  if (type == "Uint8ClampedArray") return 2;
  return 3;  // Float64Array
}

}  // namespace

extern "C" {

// Decodes the plain (not gzip) stream of `n` bytes at `bytes`; `given_bytes`
// is the size of the file as given when the stream was inflated from it
// (0: as given). Returns 1 for a scene, 0 for an error (the JSON text is
// then {"error": ...}).
EMSCRIPTEN_KEEPALIVE int kzv_decode(const uint8_t* bytes, size_t n, double given_bytes) {
  result.reset();
  try {
    auto r = std::make_unique<Result>();
    const uint64_t given = given_bytes > 0 && given_bytes < 9.0e15 ? static_cast<uint64_t>(given_bytes) : 0;
    r->scene = kf::decodeScene({bytes, n}, given);
    r->json = kf::toJson(r->scene, &r->arrays);
    result = std::move(r);
    return 1;
  } catch (const kzv::decode::DecodeError& e) {
    result = std::make_unique<Result>();
    result->json = kf::errorJson(static_cast<double>(e.offset()), e.what());
  } catch (const std::bad_alloc&) {
    result = std::make_unique<Result>();
    result->json = kf::errorJson(0, "byte 0: expected memory for the scene, found none left (allocation failed)");
  } catch (const std::exception& e) {
    result = std::make_unique<Result>();
    result->json = kf::errorJson(-1, e.what());
  }
  return 0;
}

// The JSON text of the last result, and its length in bytes (UTF-8).
EMSCRIPTEN_KEEPALIVE const char* kzv_json() { return result ? result->json.data() : ""; }
EMSCRIPTEN_KEEPALIVE size_t kzv_json_length() { return result ? result->json.size() : 0; }

// The typed arrays of the last result: how many, and each one's type (0
// Int32Array, 1 Uint8Array, 2 Uint8ClampedArray, 3 Float64Array), address
// and number of elements.
EMSCRIPTEN_KEEPALIVE size_t kzv_arrays() { return result ? result->arrays.size() : 0; }
EMSCRIPTEN_KEEPALIVE int kzv_array_type(size_t i) { return typeCode(result->arrays.at(i).type); }
EMSCRIPTEN_KEEPALIVE const void* kzv_array_data(size_t i) { return result->arrays.at(i).data; }
EMSCRIPTEN_KEEPALIVE size_t kzv_array_count(size_t i) { return result->arrays.at(i).count; }

// Frees the last result.
EMSCRIPTEN_KEEPALIVE void kzv_release() { result.reset(); }

// The most a gzip file of `input_bytes` bytes may inflate to.
EMSCRIPTEN_KEEPALIVE double kzv_inflate_limit(double input_bytes) {
  const uint64_t n = input_bytes > 0 && input_bytes < 9.0e15 ? static_cast<uint64_t>(input_bytes) : 0;
  return static_cast<double>(kzv::decode::Options{}.maxInflated(n));
}

}  // extern "C"
