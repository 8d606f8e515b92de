#!/bin/bash
# KZV_WITH_ISAL follows what is installed unless the user set it: configures
# tests/isal_option in one build folder again and again while a stand-in
# ISA-L (an empty header and library in a private prefix) comes and goes.
#
#   tests/check_isal_option.sh SOURCE_DIR [CMAKE]
set -euo pipefail
src=$1
cmake=${2:-cmake}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
build=$work/build
mkdir -p "$prefix"

install_isal() { mkdir -p "$prefix/include/isa-l" "$prefix/lib"; : > "$prefix/include/isa-l/igzip_lib.h"; : > "$prefix/lib/libisal.so"; }
remove_isal() { rm -rf "$prefix/include" "$prefix/lib"; }
configure() { "$cmake" -S "$src/tests/isal_option" -B "$build" -DKZV_SOURCE_DIR="$src" -DCMAKE_PREFIX_PATH="$prefix" "$@" > "$work/log" 2>&1; }
expect() {
  local got
  local got option
  got=$(sed -n 's/^KZV_USE_ISAL:INTERNAL=//p' "$build/CMakeCache.txt")
  option=$(sed -n 's/^KZV_WITH_ISAL:[A-Z]*=//p' "$build/CMakeCache.txt")
  if [ "$got" != "$1" ] || [ "$option" != "$2" ]; then
    echo "FAIL: $3: KZV_USE_ISAL=$got KZV_WITH_ISAL=$option, expected $1 and $2"; cat "$work/log"; exit 1
  fi
  echo "ok: $3 ($1)"
}

configure; expect OFF AUTO "first configure without ISA-L"
install_isal; configure; expect ON AUTO "ISA-L installed after the first configure"
remove_isal; configure; expect OFF AUTO "ISA-L removed again"
install_isal; configure -DKZV_WITH_ISAL=OFF; expect OFF OFF "set OFF by the user"
configure; expect OFF OFF "the user's OFF is kept"
remove_isal; configure -DKZV_WITH_ISAL=OFF; install_isal; configure; expect OFF OFF "an OFF given while detection said OFF is kept too"
configure -DKZV_WITH_ISAL=AUTO; expect ON AUTO "AUTO follows detection again"
configure -DKZV_WITH_ISAL=ON; expect ON ON "set ON by the user"
remove_isal
if configure; then echo "FAIL: ON without ISA-L configured"; exit 1; fi
grep -q "KZV_WITH_ISAL is ON but ISA-L was not found" "$work/log" || { echo "FAIL: no message"; cat "$work/log"; exit 1; }
echo "ok: ON without ISA-L is an error"

# Set by the user on the first configure of a folder, and kept.
rm -rf "$build"; install_isal
configure -DKZV_WITH_ISAL=OFF; expect OFF OFF "OFF on the first configure"
configure; expect OFF OFF "kept"

# A folder from before AUTO: the option is a plain OFF (the default its first
# configure found) and the search result is cached; it follows detection.
rm -rf "$build"; remove_isal
configure; expect OFF AUTO "folder made without ISA-L"
sed -i '/^KZV_USE_ISAL:/d; s/^KZV_WITH_ISAL:.*/KZV_WITH_ISAL:BOOL=OFF/' "$build/CMakeCache.txt"
install_isal; configure; expect ON AUTO "an earlier folder takes up ISA-L installed since"
