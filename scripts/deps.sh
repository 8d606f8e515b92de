#!/usr/bin/env bash
# Installs the Debian packages the build needs, when they are missing.
# Sourced by the other scripts; takes the extra package names as arguments.
# While another program holds the package lock (an unattended upgrade, a
# second install), it waits for it, up to KZV_APT_LOCK_WAIT seconds (600 by
# default), instead of failing at once.
set -euo pipefail

KZV_APT_LOCK_WAIT=${KZV_APT_LOCK_WAIT:-600}

# kzv_apt [sudo] ARGS...: apt-get ARGS, waiting while the lock is held.
# apt-get waits for dpkg's lock itself (DPkg::Lock::Timeout); the lock of the
# package lists (apt-get update) and of the download folder it does not wait
# for, so a refusal that names a lock is tried again until the time is up.
kzv_apt() {
  local run=()
  if [ "${1:-}" = sudo ]; then
    run=(sudo DEBIAN_FRONTEND=noninteractive)
    shift
  else
    run=(env DEBIAN_FRONTEND=noninteractive)
  fi
  local deadline=$((SECONDS + KZV_APT_LOCK_WAIT))
  local err status said=0
  while :; do
    status=0
    { err=$("${run[@]}" apt-get -o DPkg::Lock::Timeout="$KZV_APT_LOCK_WAIT" "$@" 2>&1 1>&3); } 3>&1 || status=$?
    if [ "$status" -ne 0 ] && grep -q -e 'Could not get lock' -e 'Unable to lock' <<<"$err" &&
       [ "$SECONDS" -lt "$deadline" ]; then
      [ "$said" -eq 1 ] || echo "Waiting for the package lock (apt-get $1): $(grep -m1 'lock' <<<"$err")"
      said=1
      sleep 5
      continue
    fi
    [ -z "$err" ] || printf '%s\n' "$err" >&2
    return "$status"
  done
}

kzv_need_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing missing packages: ${missing[*]}"
  elif command -v sudo >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
    echo "Installing missing packages with sudo: ${missing[*]}"
    sudo=sudo
  else
    echo "Please install these Debian packages first: ${missing[*]}" >&2
    exit 1
  fi
  kzv_apt $sudo update -qq
  kzv_apt $sudo install -y -qq --no-install-recommends "${missing[@]}"
}

KZV_BASE_PACKAGES=(g++ cmake ninja-build pkg-config zlib1g-dev libisal-dev libgtest-dev libgmock-dev libbenchmark-dev)

# The optional parts: the GDAL/OGR driver and the Python package with its
# matplotlib backend, and QGIS for the test that opens the driver's files in
# it (python3-qgis, with qgis-providers for its "ogr" provider; about 30 s
# to install), and SQLite for the MBTiles tile archives (sqlite3 reads them
# back in the tests), and Dask's distributed for kzvwriter.tiles on a
# cluster. The test script installs them so that a fresh machine builds and
# tests everything. The viewer needs aiohttp for its server, and Chromium for
# its browser test (the npm packages: scripts/viewer-deps.sh).
KZV_INTEGRATION_PACKAGES=(libgdal-dev gdal-bin python3-dev python3-pip python3-setuptools python3-pybind11
  python3-numpy python3-matplotlib python3-pytest python3-geopandas python3-qgis qgis-providers
  libsqlite3-dev sqlite3 python3-aiohttp chromium python3-distributed)
# The browser viewer's decoder module (em++ compiles it; Node runs its tests).
KZV_INTEGRATION_PACKAGES+=(emscripten nodejs)
