#!/usr/bin/env bash
# Installs the Debian 12 packages the build needs, only when one is missing.
# Safe to run again and again; runs apt as root, or through sudo otherwise.
set -euo pipefail

packages=(
  cmake g++ make ninja-build
  libboost-context-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev
  clang-14 libclang-rt-14-dev
  libsystemc-dev
  nlohmann-json3-dev libsqlite3-dev
  xvfb openbox xdotool x11-utils
  gtkwave imagemagick
  python3 python3-distributed python3-matplotlib python3-pytest
  dpkg-dev desktop-file-utils groff-base man-db lintian
)
# Extras by flag, for tasks outside `make test`:
#   --bench      peers of the kernel benchmark (`make bench`);
#   --deb-check  debootstrap, for the package check on a fresh Debian 12 root
#                (scripts/check-deb-fresh.sh).
for flag in "$@"; do
  case "$flag" in
    --bench) packages+=(libsimgrid-dev libns3-dev) ;;
    --deb-check) packages+=(debootstrap) ;;
    *) echo "install-deps: unknown option '$flag' (expected --bench or --deb-check)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}" >&2
if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
else
  SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
