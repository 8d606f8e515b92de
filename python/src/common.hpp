// common.hpp - what the two halves of the extension module share: the
// failures they raise and the conversion of Python arguments.
#ifndef KZV_PYTHON_COMMON_HPP
#define KZV_PYTHON_COMMON_HPP

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

namespace kzvpy {

namespace py = pybind11;

// A failure reported by the library, or refused by the package before the
// library saw it; raised as kzvwriter.Error (kzvwriter.ArgumentError when
// `argument` is set) carrying the class `code`.
struct Failure {
  int code;
  std::string message;
  bool argument = false;
};

// Malformed input to the reader; raised as kzvwriter.DecodeError.
struct Malformed {
  std::string message;
  unsigned long long offset;
};

[[noreturn]] inline void argument_error(const std::string& message) {
  throw Failure{4 /* KZV_ERR_PARAM */, message, true};
}

// A message as str: the library's messages may quote names of the file that
// are not UTF-8; such bytes show as \xNN escapes instead of failing the
// report.
inline py::str message_text(const std::string& s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<py::ssize_t>(s.size()), "backslashreplace");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

// An attribute of one of the package's pure Python modules.
py::object package_attr(const char* module, const char* name);

// The N x 2 float64 coordinates of `obj` (converted once when they come in
// another dtype or layout), with at least `min_rows` rows and every value
// finite; otherwise an ArgumentError naming `name`.
py::array_t<double, py::array::c_style | py::array::forcecast> points_arg(const char* name,
                                                                          py::handle obj,
                                                                          py::ssize_t min_rows);

void bind_reader(py::module_& m);
void bind_tiles(py::module_& m);

}  // namespace kzvpy

#endif  // KZV_PYTHON_COMMON_HPP
