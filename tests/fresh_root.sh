#!/bin/sh
# Runs the README's two commands as a new user would: in a minimal Debian 12
# root made by debootstrap (minbase), from a clean clone of this checkout's
# HEAD, with no locale set. Needs root, debootstrap and the Debian mirror.
# The servers the commands start listen on this machine's loopback, so
# nothing else may hold 127.0.0.x:110/995 meanwhile.
#   tests/fresh_root.sh [ROOT]     ROOT defaults to a new scratch folder
# FRESH_NO_PTS=1: no /dev/pts in the root, as in some build chroots.
# FRESH_ONLY=demo|tests: run one of the two commands.
# KEEP=1: leave the root behind.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd -P)
[ "$(id -u)" -eq 0 ] || { echo "fresh_root.sh: run as root" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "fresh_root.sh: apt-get install debootstrap" >&2; exit 1; }
root=${1:-$(mktemp -d /var/tmp/pop3lib-fresh.XXXXXX)}
mirror=${MIRROR:-http://deb.debian.org/debian}

mounted=
cleanup() {
  status=$?
  for m in $mounted; do umount -l "$m" 2>/dev/null || true; done
  if [ "${KEEP:-0}" = 1 ] || [ $status -ne 0 ]; then
    echo "fresh_root.sh: the root is left in $root" >&2
  else
    rm -rf "$root"
  fi
}
trap cleanup EXIT
mnt() {  # options..., target
  eval "target=\${$#}"
  mount "$@"
  mounted="$target $mounted"
}

if [ ! -x "$root/bin/sh" ]; then
  echo "== debootstrap --variant=minbase bookworm $root"
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
    { tail -n 20 "$root.debootstrap.log" >&2; exit 1; }
  rm -f "$root.debootstrap.log"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"
rm -rf "$root/src"
mkdir -p "$root/src"
# A clean clone of what is committed, beside the shared folder if there is one.
git -c safe.directory="$here" clone -q "$here" "$root/src/pop3lib"
[ ! -d "$here/../shared" ] || cp -R "$here/../shared" "$root/src/shared"

# The root a mount point of its own, as chroot builders make it: the test
# servers' private mount namespaces need that.
mnt --bind "$root" "$root"
mnt -t proc proc "$root/proc"
mnt -t sysfs sysfs "$root/sys"
mnt --bind /dev "$root/dev"
[ "${FRESH_NO_PTS:-0}" = 1 ] || mnt -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
mnt -t tmpfs tmpfs "$root/tmp"

run() {  # what, command
  echo "== $1 (in $root, LANG unset)"
  start=$(date +%s)
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb \
    sh -c "cd /src/pop3lib && $2"
  echo "== $1: passed in $(($(date +%s) - start)) s"
}
case ${FRESH_ONLY:-both} in
  demo) run "tools/demo.sh" tools/demo.sh ;;
  tests) run "tests/run_all.sh" tests/run_all.sh ;;
  *) run "tools/demo.sh" tools/demo.sh; run "tests/run_all.sh" tests/run_all.sh ;;
esac
