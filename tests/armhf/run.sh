#!/usr/bin/env bash
# Cross-builds the tree for the device's kind of machine (32-bit ARM,
# arm-linux-gnueabihf) with clang and runs every test under qemu-user.
# The sysroot is Debian's armhf packages unpacked with dpkg-deb, so nothing
# of the machine's own packages is replaced: the armhf -dev packages cannot
# be installed beside the native ones, and the cross gcc would remove
# gcc-multilib.
# Usage: tests/armhf/run.sh [BUILD_DIR]     (as root, or with sudo available)
#   SKIP_INSTALL=1   the host tools are there already
#   BUILD_TYPE=...   RelWithDebInfo unless given
#   CTEST_ARGS=...   extra ctest arguments (default: every test)
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$PWD
dir=${1:-$top/build-armhf}
sysroot=$dir/sysroot
jobs=$(nproc)
start=$(date +%s)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# What the build and the tests link, and what those need at run time.
dev_packages="libc6-dev libstdc++-12-dev libgcc-12-dev linux-libc-dev libevent-dev libssl-dev
  libmxml-dev libgsasl-dev libc-ares-dev libgtest-dev libgmock-dev"
# Architecture-independent headers the tests include.
all_packages="nlohmann-json3-dev googletest"

if [ "${SKIP_INSTALL:-0}" != 1 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    as_root dpkg --add-architecture armhf
  fi
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    clang-14 qemu-user-static binutils-arm-linux-gnueabihf >/dev/null
fi

# The armhf closure of the -dev packages; the host's own packages and the
# build tools among the dependencies are not needed in the sysroot.
package_list() {
  local p
  {
    for p in $dev_packages; do echo "$p:armhf"; done | xargs apt-cache depends --recurse \
      --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces --no-enhances 2>/dev/null |
      grep -E '^[a-z0-9][^ ]*:armhf$' |
      grep -vE '^(pkg-config|pkgconf|pkgconf-bin|rpcsvc-proto|libc-dev-bin):armhf$'
    for p in $all_packages; do echo "$p"; done
  } | sort -u
}

make_sysroot() {
  local list debs stamp
  list=$(package_list)
  [ -n "$list" ] || { echo "no armhf packages found: is armhf added (dpkg --add-architecture)?"; exit 1; }
  stamp=$(printf '%s\n' "$list" | xargs apt-cache policy | grep Candidate | sha256sum | cut -c1-16)
  [ -f "$sysroot/.stamp" ] && [ "$(cat "$sysroot/.stamp")" = "$stamp" ] && return 0
  rm -rf "$sysroot"
  debs=$dir/debs
  mkdir -p "$sysroot" "$debs"
  # apt's download sandbox user must be able to write there.
  chmod 0777 "$debs"
  (cd "$debs" && printf '%s\n' "$list" | xargs apt-get download -qq >/dev/null)
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
  # Absolute links (the -dev packages' .so links among them) would point into
  # the host.
  find "$sysroot" -type l -lname '/*' | while read -r link; do
    target=$(readlink "$link")
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$sysroot$target")" "$link"
  done
  echo "$stamp" >"$sysroot/.stamp"
  echo "sysroot: $(printf '%s\n' "$list" | wc -l) armhf packages in $sysroot"
}

make_sysroot
ready=$(date +%s)
cmake -S "$top" -B "$dir/build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf.cmake" \
  -DPOP3LIB_ARMHF_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DPOP3LIB_WERROR=ON -DPOP3LIB_E2E=ON >/dev/null
cmake --build "$dir/build" -j"$jobs"
built=$(date +%s)
status=0
# shellcheck disable=SC2086
(cd "$dir/build" && ctest --output-on-failure -j"$jobs" --timeout 600 --no-tests=error ${CTEST_ARGS:-}) ||
  status=$?
end=$(date +%s)
echo "armhf: sysroot $((ready - start)) s, build $((built - ready)) s, tests $((end - built)) s"
exit $status
