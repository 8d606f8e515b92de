#!/usr/bin/env bash
# Checks that the shared library exports only the library's C names: the
# KZV prefixes and the array functions, no C++ symbols, nothing of the stream
# layer or the C++ runtime.
set -euo pipefail
lib="$1"
command -v nm >/dev/null || { echo "nm not found; skipping"; exit 0; }
# Sanitizer builds add their own instrumentation symbols; those are not ours.
names=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -Ev '^__(odr_)?asan|^__ubsan|^__tsan' || true)
bad=$(printf '%s\n' "$names" | grep -Ev '^(KZV_|KZVE_|KZVT_|KZVF_|KZVO_|pa[A-Z]|uca[A-Z]|ula[A-Z]|la[A-Z])' || true)
if [ -n "$bad" ]; then
  echo "unexpected exported symbols:"; printf '%s\n' "$bad"; exit 1
fi
for required in KZV_create KZV_close KZVE_abort KZVT_RelPointArray KZVO_EdgeOptimize paAdd ucaSize; do
  # From a here-string: grep -q stops reading at its match, and under pipefail
  # a printf still writing into the pipe would fail the check with SIGPIPE.
  grep -qx "$required" <<<"$names" || { echo "missing export: $required"; exit 1; }
done
echo "$(printf '%s\n' "$names" | wc -l) exported names, all with the library's prefixes"
