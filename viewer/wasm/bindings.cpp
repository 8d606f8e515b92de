// bindings.cpp - the viewer's decoder as a WebAssembly module: a KZV stream
// in, the flat scene of docs/scene.md out, as JavaScript objects and typed
// arrays (copied out of the module's memory, so that they can be transferred
// to the page).
#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "scene/kzvflat.hpp"

namespace {

using emscripten::val;
namespace kf = kzv::scene::flat;

// A copy of an array of the module's memory, as a typed array of JavaScript.
val typedArray(const kf::ArrayRef& a) {
  val out = val::global(a.type).new_(a.count);
  if (a.count == 0) return out;
  if (std::string_view(a.type) == "Float64Array")
    out.call<void>("set", val(emscripten::typed_memory_view(a.count, static_cast<const double*>(a.data))));
  else if (std::string_view(a.type) == "Int32Array")
    out.call<void>("set", val(emscripten::typed_memory_view(a.count, static_cast<const int32_t*>(a.data))));
  else
    out.call<void>("set", val(emscripten::typed_memory_view(a.count, static_cast<const uint8_t*>(a.data))));
  return out;
}

// The scene as its JSON text and its typed arrays; post.js puts the arrays in
// their places. JSON.parse builds the many small objects far faster than
// one call into JavaScript per field would.
val packed(const kf::Scene& s) {
  std::vector<kf::ArrayRef> refs;
  const std::string json = kf::toJson(s, &refs);
  val arrays = val::array();
  for (const auto& r : refs) arrays.call<void>("push", typedArray(r));
  val out = val::object();
  out.set("json", val(json));
  out.set("arrays", arrays);
  return out;
}

val error(double offset, const std::string& message) {
  val e = val::object();
  e.set("offset", offset);
  e.set("message", val(message));
  val out = val::object();
  out.set("error", e);
  return out;
}

// Decodes a plain (not gzip) stream; `given_bytes` is the size of the file as
// given when the stream was inflated from it (0: as given).
val decodeSized(val input, double given_bytes) {
  try {
    const auto n = input["length"].as<size_t>();
    std::vector<uint8_t> bytes(n);
    if (n) val(emscripten::typed_memory_view(n, bytes.data())).call<void>("set", input);
    const uint64_t given = given_bytes > 0 && given_bytes < 9.0e15 ? static_cast<uint64_t>(given_bytes) : 0;
    return packed(kf::decodeScene(bytes, given));
  } catch (const kzv::decode::DecodeError& e) {
    return error(static_cast<double>(e.offset()), e.what());
  } catch (const std::bad_alloc&) {
    return error(0, "byte 0: expected memory for the scene, found none left (allocation failed)");
  } catch (const std::exception& e) {
    return error(-1, e.what());
  }
}

// The most a gzip file of `input_bytes` bytes may inflate to.
double inflateLimit(double input_bytes) {
  const uint64_t n = input_bytes > 0 && input_bytes < 9.0e15 ? static_cast<uint64_t>(input_bytes) : 0;
  return static_cast<double>(kzv::decode::Options{}.maxInflated(n));
}

}  // namespace

EMSCRIPTEN_BINDINGS(kzvdecoder) {
  emscripten::function("decodeSized", &decodeSized);
  emscripten::function("inflateLimit", &inflateLimit);
}
