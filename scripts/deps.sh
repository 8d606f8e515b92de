#!/usr/bin/env bash
# Installs the Debian packages the build needs, when they are missing.
# Sourced by the other scripts; takes the extra package names as arguments.
set -euo pipefail

kzv_need_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing missing packages: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  elif command -v sudo >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
    echo "Installing missing packages with sudo: ${missing[*]}"
    sudo apt-get update -qq
    sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "Please install these Debian packages first: ${missing[*]}" >&2
    exit 1
  fi
}

KZV_BASE_PACKAGES=(g++ cmake ninja-build pkg-config zlib1g-dev libisal-dev libgtest-dev libgmock-dev libbenchmark-dev)

# The optional parts: the GDAL/OGR driver and the Python package with its
# matplotlib backend. The test script installs them so that a fresh machine
# builds and tests everything.
KZV_INTEGRATION_PACKAGES=(libgdal-dev gdal-bin python3-dev python3-pip python3-setuptools python3-pybind11
  python3-numpy python3-matplotlib python3-pytest python3-geopandas)
