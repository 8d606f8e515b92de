// run_pytest.cpp - runs pytest inside this program's own interpreter, so
// that an extension module built with AddressSanitizer loads into a process
// that carries the sanitizer's runtime (the system's python3 does not).
//
//   kzv_python_asan PACKAGE_DIR PYTEST_ARGS...
#include <pybind11/embed.h>

#include <cstdio>

namespace py = pybind11;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PACKAGE_DIR PYTEST_ARGS...\n", argv[0]);
    return 2;
  }
  py::scoped_interpreter interpreter;
  try {
    py::module_::import("sys").attr("path").attr("insert")(0, argv[1]);
    py::list args;
    for (int i = 2; i < argc; ++i) args.append(argv[i]);
    return py::module_::import("pytest").attr("main")(args).cast<int>();
  } catch (const py::error_already_set& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
