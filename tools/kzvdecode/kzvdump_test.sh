#!/usr/bin/env bash
# kzvdump from the command line: a golden listing of a small hand-made file,
# the same file compressed, the millimetre and statistics forms, and the exit
# status of every kind of failure.
# Usage: kzvdump_test.sh KZVDUMP SCRATCH_DIR
set -u
dump=$1
dir=$2
mkdir -p "$dir"
fail=0
note() { echo "FAIL: $*" >&2; fail=1; }

# Header of the default options, the three closing size records, then a
# layer, a polyline of compass steps, a line, a circle, a text and an
# indexed line colour.
hex='4B5A5698E10000042020100010 00F800F8000800080000640064FFFFFF 5D06525A
     01800141 5055 100000030A80 58 3100001400 330000 8080 170000024869 5D01 5F01'
bytes() {
  local h
  h=$(printf '%s' "$1" | tr -d ' \n')
  # shellcheck disable=SC2059 # the escapes are the format
  printf "$(sed 's/../\\x&/g' <<< "$h")"
}
bytes "$hex" > "$dir/sample.kzv"
gzip -c "$dir/sample.kzv" > "$dir/sample.kzv.gz"

expect_listing='header point_size=32 rel_point_size=32 resolution=(4096,4096) box=(-2048,-2048)-(2048,2048) size_mm=(100,100) background=0xFFFFFF bytes=29 compressed=no
29 SetColorSize mode=6
31 SetPointSize size=32
32 SetRelPointSize size=32
33 Layer visible=1 detect=0 name="A"
37 SetPointSize size=16
38 SetRelPointSize size=3
39 Polyline rel_point_size=3 n=3 points=[(0,0) (1,0) (1,1) (0,0)]
45 SetRelPointSize size=16
46 Line p0=(0,0) p1=(20,0)
51 DrawCircle center=(0,0) radius=128
56 Text at=(0,0) text="Hi"
62 SetColorSize mode=1
64 SetLineColor color=index8:1 resolved=rgb:0x000000'

out=$("$dump" --strict "$dir/sample.kzv"); rc=$?
[ $rc -eq 0 ] || note "plain file: exit $rc"
[ "$out" = "$expect_listing" ] || { note "plain listing differs"; diff <(echo "$expect_listing") <(echo "$out") >&2; }

out=$("$dump" --strict "$dir/sample.kzv.gz"); rc=$?
[ $rc -eq 0 ] || note "gzip file: exit $rc"
[ "$out" = "${expect_listing/compressed=no/compressed=yes}" ] || note "gzip listing differs"

out=$("$dump" - < "$dir/sample.kzv"); rc=$?
[ $rc -eq 0 ] && [ "$out" = "$expect_listing" ] || note "standard input listing differs (exit $rc)"

out=$("$dump" --mm "$dir/sample.kzv" | grep ' Line '); rc=$?
[ "$out" = "46 Line p0=(50,50) p1=(50.48828125,50)" ] || note "--mm line: $out"
out=$("$dump" --mm "$dir/sample.kzv" | grep ' DrawCircle ')
[ "$out" = "51 DrawCircle center=(50,50) radius=3.125" ] || note "--mm circle: $out"

out=$("$dump" --stats "$dir/sample.kzv"); rc=$?
[ $rc -eq 0 ] || note "--stats: exit $rc"
echo "$out" | grep -qx 'records 13' || note "--stats record count"
echo "$out" | grep -Eq '^SetRelPointSize +3 +3$' || note "--stats bytes by kind"
echo "$out" | grep -qx 'vertices paths=4 edges=0' || note "--stats vertices"

"$dump" --help | grep -q '^Exit status:' || note "--help"
"$dump" --version | grep -Eq '^kzvdump [0-9]+\.[0-9]+\.[0-9]+$' || note "--version"

# Exit status 1: truncated, corrupted, non-zero padding under --strict.
head -c 40 "$dir/sample.kzv" > "$dir/cut.kzv"
err=$("$dump" "$dir/cut.kzv" 2>&1 >/dev/null); rc=$?
[ $rc -eq 1 ] || note "truncated file: exit $rc"
echo "$err" | grep -q 'byte 40: expected start point of Polyline' || note "truncated file message: $err"
bytes "$hex 6E" > "$dir/code.kzv"
err=$("$dump" "$dir/code.kzv" 2>&1 >/dev/null); rc=$?
[ $rc -eq 1 ] && echo "$err" | grep -q 'byte 66: expected a function code, found the undefined code 0x6E' ||
  note "undefined code: exit $rc: $err"
bytes "$hex 01C10141" > "$dir/pad.kzv"
"$dump" "$dir/pad.kzv" > /dev/null 2>&1 || note "padding accepted without --strict"
err=$("$dump" --strict "$dir/pad.kzv" 2>&1 >/dev/null); rc=$?
[ $rc -eq 1 ] && echo "$err" | grep -q 'byte 67: expected zero padding bits' || note "--strict padding: exit $rc: $err"
head -c 20 "$dir/sample.kzv.gz" > "$dir/cut.kzv.gz"
"$dump" "$dir/cut.kzv.gz" > /dev/null 2>&1; rc=$?
[ $rc -eq 1 ] || note "truncated gzip: exit $rc"

# Every cut of the file: 0 exactly at the end of a record, otherwise 1 with
# a message naming a byte offset; every byte inverted in turn: 0 or 1, never
# a crash.
size=$(wc -c < "$dir/sample.kzv")
ends=" 29 31 32 33 37 38 39 45 46 51 56 62 64 66 "
for ((n = 0; n < size; n++)); do
  head -c "$n" "$dir/sample.kzv" > "$dir/cut.kzv"
  err=$("$dump" "$dir/cut.kzv" 2>&1 >/dev/null); rc=$?
  if [[ $ends == *" $n "* ]]; then
    [ $rc -eq 0 ] || note "cut at $n: exit $rc: $err"
  else
    [ $rc -eq 1 ] && [[ $err == *": byte "*": expected "* ]] || note "cut at $n: exit $rc: $err"
  fi
  cp "$dir/sample.kzv" "$dir/flip.kzv"
  b=$(od -An -tu1 -j "$n" -N 1 "$dir/sample.kzv")
  # shellcheck disable=SC2059 # the escape is the format
  printf "\\x$(printf %02X $(( b ^ 0xFF )))" | dd of="$dir/flip.kzv" bs=1 seek="$n" conv=notrunc 2>/dev/null
  "$dump" --strict "$dir/flip.kzv" > /dev/null 2>&1; rc=$?
  [ $rc -le 1 ] || note "byte $n inverted: exit $rc"
done

# Exit status 2: usage; 3: unreadable.
"$dump" > /dev/null 2>&1; [ $? -eq 2 ] || note "no file: not exit 2"
"$dump" --frobnicate "$dir/sample.kzv" > /dev/null 2>&1; [ $? -eq 2 ] || note "unknown option: not exit 2"
"$dump" "$dir/sample.kzv" "$dir/sample.kzv" > /dev/null 2>&1; [ $? -eq 2 ] || note "two files: not exit 2"
"$dump" "$dir/does-not-exist.kzv" > /dev/null 2>&1; [ $? -eq 3 ] || note "missing file: not exit 3"
if [ -w /dev/full ]; then
  "$dump" "$dir/sample.kzv" > /dev/full 2>/dev/null; [ $? -eq 3 ] || note "full output: not exit 3"
fi

exit $fail
