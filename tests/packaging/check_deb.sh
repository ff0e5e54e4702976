#!/bin/sh
# Builds the Debian packages of tests/packaging/debian from a clean export of
# the committed tree, as a distribution would: `dh $@ --buildsystem=cmake`
# with its own /usr prefix and its tests, once as root and once as an
# ordinary user without network (loopback only, as on a build daemon), and
# once more without the tests (the nocheck profile), each in a directory of
# its own. Then the three sets of packages must be identical, the unpacked
# packages must run and build the README's example, and lintian --pedantic
# may name only the tags of a first upload of a project without a home page.
#   check_deb.sh [SOURCE]     (as root; SOURCE defaults to this checkout)
# Needs dpkg-dev, debhelper, lintian and the Build-Depends of debian/control.
# BUILD_USER: the ordinary user (default nobody).
# CLEAN_CHROOT=1: one more build, as nobody without network, in a fresh
#   minimal chroot (mmdebstrap, from the Debian mirror) that holds nothing
#   but the Build-Depends: what the recipe forgets to name fails there.
# KEEP=1: leave the work directory (logs, packages) behind.
set -eu
here=$(cd "$(dirname "$0")" && pwd -P)
source=$(cd "${1:-$here/../..}" && pwd -P)
user=${BUILD_USER:-nobody}
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "run as root: the check builds as root and as $user"
for tool in git dpkg-buildpackage dh lintian setpriv; do
  command -v "$tool" >/dev/null || fail "$tool missing (apt-get install dpkg-dev debhelper lintian)"
done
id "$user" >/dev/null 2>&1 || fail "no user $user"
[ "$(id -u "$user")" -ne 0 ] || fail "$user is root"
group=$(id -gn "$user")

work=$(mktemp -d "${TMPDIR:-/tmp}/pop3lib-deb.XXXXXX")
if [ "${KEEP:-0}" = 1 ]; then trap 'echo "left in $work"' EXIT; else trap 'rm -rf "$work"' EXIT; fi
chmod 755 "$work"
elapsed() { echo $(($(date +%s) - $1)); }

git_() { git -c safe.directory="$source" -C "$source" "$@"; }
git_ archive --format=tar HEAD >"$work/tree.tar" || fail "git archive of $source"
if [ -n "$(git_ status --porcelain --untracked-files=no)" ]; then
  echo "checking commit $(git_ rev-parse --short HEAD); its uncommitted changes are not in the packages"
else
  echo "checking commit $(git_ rev-parse --short HEAD)"
fi
tar -x -O -f "$work/tree.tar" tests/packaging/debian/changelog >"$work/changelog" ||
  fail "tests/packaging/debian is not committed"
version=$(dpkg-parsechangelog -l "$work/changelog" -S Version)
upstream=${version%-*}
name=$(dpkg-parsechangelog -l "$work/changelog" -S Source)

# One export per builder, at different depths: a build path that reached the
# packages would show in the comparison.
unpack() {  # directory
  mkdir -p "$1/$name-$upstream"
  tar -x -f "$work/tree.tar" -C "$1/$name-$upstream"
  cp -R "$1/$name-$upstream/tests/packaging/debian" "$1/$name-$upstream/debian"
}
unpack "$work/root"
unpack "$work/user/deeper/path"
unpack "$work/nocheck"
chown -R "$user:$group" "$work/user"

# HOME as on a build daemon: debhelper gives the build a home of its own.
# Another locale, time zone and umask than root's: none may reach the packages.
as_user="setpriv --reuid=$user --regid=$group --init-groups --reset-env env HOME=/nonexistent TMPDIR=/tmp
  LC_ALL=C.UTF-8 TZ=Etc/GMT-14"
# A network namespace with loopback alone, where one can be made.
offline() {
  if unshare -n true 2>/dev/null && command -v ip >/dev/null; then
    unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
  else
    echo "(no network namespace here: the build as $user has the machine's network)"
    "$@"
  fi
}
build() {  # label, directory, what to build (full or binary), command prefix...
  label=$1 dir=$2 what=$3; shift 3
  start=$(date +%s)
  (umask "${build_umask:-022}" && cd "$dir/$name-$upstream" && "$@" dpkg-buildpackage -us -uc --build="$what") >"$work/$label.log" 2>&1 || {
    tail -n 80 "$work/$label.log"; fail "package build as $label (log: $work/$label.log)"; }
  if [ "$label" = nocheck ]; then
    ! grep -q -E '^[0-9]+% tests passed' "$work/$label.log" || fail "tests ran in the nocheck build"
    tests="no tests"
  else
    tests=$(grep -E '^[0-9]+% tests passed' "$work/$label.log") || fail "no tests ran in the build as $label"
  fi
  echo "built as $label in $(elapsed "$start") s: $tests"
}
# The build as root is a full one, the source package included, as uploaded.
(cd "$work/root" && tar -c -z -f "${name}_$upstream.orig.tar.gz" --exclude="$name-$upstream/debian" "$name-$upstream")
build root "$work/root" full
build_umask=002
# shellcheck disable=SC2086
build "$user" "$work/user/deeper/path" binary offline $as_user
# The builds leave the exported tree as it was (debian/ and the build
# directory aside): a test that writes into the sources fails on a
# read-only tree and leaves the next build a changed one.
for dir in "$work/root" "$work/user/deeper/path"; do
  tree=$dir/$name-$upstream
  (cd "$tree" && tar -d -f "$work/tree.tar" 2>&1 | grep -v -E 'Uid differs|Gid differs') && fail "the build changed files in the sources"
  tar -t -f "$work/tree.tar" | sed 's|/$||' | sort >"$work/exported"
  (cd "$tree" && find . \( -path ./debian -o -path './obj-*' \) -prune -o -print | sed 's|^\./||' | grep -v '^\.$' | sort) >"$work/present"
  added=$(comm -13 "$work/exported" "$work/present")
  [ -z "$added" ] || fail "the build left in the sources: $added"
done
build_umask=022
if [ "${CLEAN_CHROOT:-0}" = 1 ]; then
  command -v mmdebstrap >/dev/null || fail "CLEAN_CHROOT=1 needs mmdebstrap"
  chroot=$work/chroot
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  mmdebstrap --variant=buildd "$suite" "$chroot" >"$work/chroot.log" 2>&1 ||
    { tail -n 20 "$work/chroot.log"; fail "mmdebstrap $suite"; }
  unpack "$chroot/build"
  # What sbuild gives a build: localhost, and the Build-Depends alone.
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$chroot/etc/hosts"
  chroot "$chroot" sh -c "apt-get update -qq && cd /build/$name-$upstream &&
    DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq ./" \
    >>"$work/chroot.log" 2>&1 || { tail -n 20 "$work/chroot.log"; fail "Build-Depends in the chroot"; }
  chroot "$chroot" chown -R "$user:$group" /build
  start=$(date +%s)
  unshare -m -n -p -f sh -c 'ip link set lo up && mount -t proc proc "$1/proc" &&
      mount -t tmpfs tmpfs "$1/tmp" && mount -t devpts -o newinstance,ptmxmode=0666 devpts "$1/dev/pts" &&
      exec chroot "$1" setpriv --reuid="$2" --regid="$3" --init-groups --reset-env \
        env HOME=/nonexistent sh -c "cd /build/$4 && dpkg-buildpackage -us -uc -b"' \
    sh "$chroot" "$user" "$group" "$name-$upstream" >"$work/chroot-build.log" 2>&1 ||
    { tail -n 80 "$work/chroot-build.log"; fail "package build in a clean chroot (log: $work/chroot-build.log)"; }
  tests=$(grep -E '^[0-9]+% tests passed' "$work/chroot-build.log") || fail "no tests ran in the clean chroot"
  echo "built as $user in a clean $suite chroot in $(elapsed "$start") s: $tests"
fi
build nocheck "$work/nocheck" binary env DEB_BUILD_OPTIONS=nocheck DEB_BUILD_PROFILES=nocheck

# Same inputs, same packages: byte for byte, or a list of what differs.
debs=$(cd "$work/root" && ls -- *.deb)
[ "$(echo "$debs" | grep -c -v dbgsym)" -ge 6 ] || fail "expected six packages, built: $debs"
for deb in $debs; do
  for side in user/deeper/path nocheck; do
    other=$work/$side/$deb
    [ -f "$other" ] || fail "$deb not built in $side"
    cmp -s "$work/root/$deb" "$other" && continue
    mkdir -p "$work/cmp-a" "$work/cmp-b"
    dpkg-deb -R "$work/root/$deb" "$work/cmp-a/$deb"
    dpkg-deb -R "$other" "$work/cmp-b/$deb"
    diff -r "$work/cmp-a/$deb" "$work/cmp-b/$deb" >&2 || true
    fail "$deb differs between the builds in root and $side"
  done
done
echo "$(echo "$debs" | wc -l) packages identical from all three builds"
if [ "${CLEAN_CHROOT:-0}" = 1 ]; then
  # Its compiler comes from the mirror and may be newer than this machine's.
  differ=$(for deb in $debs; do cmp -s "$work/root/$deb" "$chroot/build/$deb" || echo "$deb"; done)
  if [ -z "$differ" ]; then echo "the clean chroot's packages are identical too"
  else echo "note: the clean chroot's packages differ (its toolchain?): $(echo "$differ" | tr "\n" " ")"; fi
fi

# The packages as installed, unpacked into a scratch root: the poller runs
# on the packaged libraries alone and the README's CMake example builds
# against the -dev package.
root=$work/installed
for deb in $debs; do case $deb in *-dbgsym_*) ;; *) dpkg-deb -x "$work/root/$deb" "$root" ;; esac; done
multiarch=$(dpkg-architecture -q DEB_HOST_MULTIARCH)
libdir=$root/usr/lib/$multiarch
out=$(LD_LIBRARY_PATH=$libdir "$root/usr/bin/pop3poll" --version) || fail "the packaged pop3poll does not run"
[ "$out" = "pop3poll $upstream" ] || fail "the packaged pop3poll says '$out', the package is $upstream"
! LD_LIBRARY_PATH=$libdir ldd "$root/usr/bin/pop3poll" | grep -F 'not found' || fail "unresolved libraries"
for lib in libpop3lib libtyvcsock libmaillib libkivlib; do
  LD_LIBRARY_PATH=$libdir ldd "$root/usr/bin/pop3poll" | grep -q "$lib\.so.* => $libdir/" ||
    fail "pop3poll does not load $lib from the packages"
done
mkdir "$work/example"
awk -v tag="<!-- example: CMakeLists.txt -->" '
  $0 == tag { found = 1; next } found && /^```/ { if (open) exit; open = 1; next } open { print }' \
  "$work/root/$name-$upstream/README.md" >"$work/example/CMakeLists.txt"
awk -v tag="<!-- example: poll.c -->" '
  $0 == tag { found = 1; next } found && /^```/ { if (open) exit; open = 1; next } open { print }' \
  "$work/root/$name-$upstream/README.md" >"$work/example/poll.c"
{ cmake -S "$work/example" -B "$work/example/build" -DCMAKE_PREFIX_PATH="$root/usr" &&
    cmake --build "$work/example/build"; } >"$work/example.log" 2>&1 ||
  { cat "$work/example.log"; fail "the README's example does not build against the packages"; }
grep -qx "pop3lib_DIR:PATH=$libdir/cmake/pop3lib" "$work/example/build/CMakeCache.txt" ||
  fail "the example found another pop3lib than the packaged one"
# The same with pkg-config, its files read as if the scratch root were /.
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$work/example/poll-pc" "$work/example/poll.c" \
  $(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$libdir/pkgconfig:/usr/lib/$multiarch/pkgconfig:/usr/share/pkgconfig \
    pkg-config --cflags --libs pop3lib) || fail "the README's example does not build with pkg-config against the packages"
for bin in "$work/example/build/poll" "$work/example/poll-pc"; do
  status=0
  LD_LIBRARY_PATH=$libdir "$bin" >/dev/null 2>&1 || status=$?
  [ $status -eq 2 ] || fail "the example without arguments: status $status, not 2"
done
echo "packaged pop3poll runs, the README's example builds against libpop3lib-dev with CMake and pkg-config"

# lintian, as the ordinary user. A first upload closes no bug, and the
# project has no public home page or download place to name yet.
expected='initial-upload-closes-no-bugs|no-homepage-field|debian-watch-file-is-missing'
chmod -R a+rX "$work/root"
status=0
# shellcheck disable=SC2086
tags=$($as_user lintian --pedantic --display-info --tag-display-limit 0 \
  "$work/root/${name}_${version}_$(dpkg --print-architecture).changes" 2>&1) || status=$?
[ $status -le 1 ] || { echo "$tags"; fail "lintian did not run through (status $status)"; }
echo "lintian --pedantic --display-info:"
echo "$tags" | sed 's/^/  /'
unexpected=$(echo "$tags" | grep -E '^[EWIPX]: ' | grep -v -E "^[EWIPX]: [^:]+: ($expected)( |$)") || true
[ -z "$unexpected" ] || fail "lintian tags beyond the expected ones: $unexpected"
echo "lintian: only the expected tags ($expected)"
