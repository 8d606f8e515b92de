#!/usr/bin/env bash
# Installs the Python package with pip, as the README does, into the fresh
# folder DIR (with --target, so that nothing outside DIR changes), then
# imports it there from outside the source tree and runs the pytest suite
# against the installed package. The tools the tests call come from the
# release build (BUILD, default build/release).
#   python/install_check.sh DIR [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(realpath -m "${1:?usage: python/install_check.sh DIR [BUILD]}")
build=$(realpath "${2:-build/release}")
py=/usr/bin/python3
rm -rf "$dir"
mkdir -p "$dir"
"$py" -m pip install --quiet --no-build-isolation --no-deps --target "$dir/site" ./python
# The package comes from DIR, not from the source or the build tree.
(cd "$dir" && PYTHONPATH="$dir/site" "$py" -c \
  "import kzvwriter, kzvwriter.mpl, sys; assert kzvwriter.__file__.startswith('$dir/site'), kzvwriter.__file__; print('installed', kzvwriter.__version__)")
cd "$dir"
PYTHONPATH="$dir/site" KZVDUMP="$build/tools/kzvdump" KZV2SVG="$build/tools/kzv2svg" MPLBACKEND=Agg \
  "$py" -m pytest -q -p no:cacheprovider --basetemp="$dir/tmp" "$OLDPWD/python/tests"
