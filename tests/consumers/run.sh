#!/usr/bin/env bash
# Installs libkzvwriter into a staging prefix and builds two small clients
# against that installation only, as users of the package would: a C program
# with find_package(kzvwriter CONFIG) and a C++ program with pkg-config, then
# every example program with pkg-config. Done for the shared library and for
# the static archive. Last, a C++ program that builds the library inside its
# own project with add_subdirectory.
#
# Usage: tests/consumers/run.sh [work folder]   (default: build/consumers)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=${1:-$root/build/consumers}
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

die() { echo "consumers: $*" >&2; exit 1; }

for kind in shared static; do
  echo "== $kind library"
  dir=$work/$kind
  stage=$dir/stage
  shared=ON
  [ "$kind" = static ] && shared=OFF
  cmake -S "$root" -B "$dir/lib" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=$shared \
    -DKZV_BUILD_TESTS=OFF -DKZV_BUILD_BENCH=OFF -DKZV_BUILD_TOOLS=OFF -DKZV_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build "$dir/lib" --target kzvwriter >/dev/null
  cmake --install "$dir/lib" --prefix "$stage" >"$dir/install.log"

  # The lower modules' generic header names stay inside include/kzvwriter/.
  [ -f "$stage/include/kzvwriter/kzvwriter.h" ] || die "kzvwriter.h not installed"
  [ -f "$stage/include/kzvwriter/kzvversion.h" ] || die "kzvversion.h not installed"
  [ -f "$stage/include/kzvwriter/kzv.hpp" ] || die "kzv.hpp not installed"
  stray=$(find "$stage/include" -maxdepth 1 -type f)
  [ -z "$stray" ] || die "headers directly in include/: $stray"
  pcdir=$(dirname "$(find "$stage" -name kzvwriter.pc)")
  libdir=$(dirname "$pcdir")

  if [ "$kind" = shared ]; then
    so=$(find "$libdir" -maxdepth 1 -name 'libkzvwriter.so.*.*.*')
    major=$(sed -n 's/^#define KZV_VERSION_MAJOR //p' "$stage/include/kzvwriter/kzvversion.h")
    soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = "libkzvwriter.so.$major" ] || die "SONAME is '$soname', expected libkzvwriter.so.$major"
    # Only the library's own C names are exported: no stream layer, no C++ runtime.
    leaked=$(nm -D --defined-only "$so" | awk '{print $3}' | grep -E '^(_Z|YIO_)' || true)
    [ -z "$leaked" ] || die "unexpected exported names: $leaked"
  fi

  # C with find_package.
  cmake -S "$here/c_find_package" -B "$dir/c" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$stage" >/dev/null
  cmake --build "$dir/c" >/dev/null
  "$dir/c/consumer_c" "$dir/c.kzv"

  # C++ with pkg-config, a plain compiler command line.
  static=()
  [ "$kind" = static ] && static=(--static)
  read -r -a pcflags <<<"$(PKG_CONFIG_PATH="$pcdir" pkg-config "${static[@]}" --cflags --libs kzvwriter)"
  # Clients name the headers with their folder; the generic names of the
  # lower modules are not on their include path.
  if echo '#include <ptarray.h>' | cc -E "${pcflags[@]}" -x c - >/dev/null 2>&1; then
    die "pkg-config puts the header folder itself on the include path"
  fi
  c++ -std=c++20 -Wall -Wextra -Wpedantic -Werror "$here/cpp_pkgconfig/main.cpp" "${pcflags[@]}" \
    -o "$dir/consumer_cpp"
  LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$dir/consumer_cpp" "$dir/cpp.kzv"

  # The examples are what newcomers copy: they build against the installed
  # package alone and run.
  mkdir -p "$dir/examples"
  for src in "$root"/examples/*.c "$root"/examples/*.cpp; do
    [ -e "$src" ] || continue
    name=$(basename "${src%.*}")
    exe=$dir/examples/kzv$name
    case $src in
      *.c) cc -std=c99 -Wall -Wextra -Wpedantic -Werror "$src" "${pcflags[@]}" -lm -o "$exe" ;;
      *) c++ -std=c++20 -Wall -Wextra -Wpedantic -Werror "$src" "${pcflags[@]}" -o "$exe" ;;
    esac
    args=()
    [ "$name" = map ] && args=("$root/examples/data/island.txt")
    (cd "$dir/examples" && LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
      "$exe" "${args[@]}" "$dir/examples/$name.kzv" >/dev/null) || die "example $name failed"
    [ -s "$dir/examples/$name.kzv" ] || die "example $name wrote nothing"
  done
done
# C++ with add_subdirectory: the library built inside the client's project.
echo "== add_subdirectory"
cmake -S "$here/cpp_subdirectory" -B "$work/subdirectory" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKZV_SOURCE_DIR="$root" >/dev/null
cmake --build "$work/subdirectory" >/dev/null
"$work/subdirectory/consumer_subdirectory" "$work/subdirectory.kzv"
[ ! -e "$work/subdirectory/kzvwriter/cmake_install.cmake" ] ||
  ! grep -q kzvwriterTargets "$work/subdirectory/kzvwriter/cmake_install.cmake" ||
  die "a subproject must not install the library by default"
echo "consumers: all built and ran"
