#!/bin/sh
# The Debian 12 packages each role needs, kept in this one place: the demo,
# the test command and the benchmarks all install from here.
#   tools/packages.sh ROLE...            the packages, one per line
#   tools/packages.sh --install ROLE...  apt-get update, then install them
# Roles: build (the library and pop3poll), demo, tests, bench.
set -eu

build="cmake g++ make pkg-config libevent-dev libssl-dev libmxml-dev libgsasl-dev libc-ares-dev"
# The demo's throwaway Dovecot, its test CA and its sample mails.
demo="$build dovecot-pop3d openssl ca-certificates python3 procps"
# The suite: GoogleTest, the 32-bit header check, the scripted and real
# servers, the sanitizer and fuzzing builds, the man page check, the Debian
# package build and the moved clock.
tests="$demo build-essential gcc-multilib libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  clang-14 libclang-rt-14-dev groff-base dpkg-dev debhelper lintian git iproute2 util-linux
  faketime"
bench="$demo libbenchmark-dev valgrind hyperfine curl mpop fetchmail"

install=0
if [ "${1:-}" = --install ]; then install=1; shift; fi
[ $# -gt 0 ] || { echo "usage: $0 [--install] build|demo|tests|bench..." >&2; exit 2; }
list=
for role in "$@"; do
  case $role in
    build) list="$list $build" ;;
    demo) list="$list $demo" ;;
    tests) list="$list $tests" ;;
    bench) list="$list $bench" ;;
    *) echo "$0: unknown role $role (build, demo, tests, bench)" >&2; exit 2 ;;
  esac
done
# shellcheck disable=SC2086
list=$(printf '%s\n' $list | sort -u)
if [ $install = 0 ]; then
  printf '%s\n' "$list"
  exit 0
fi
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
log=$(mktemp "${TMPDIR:-/tmp}/pop3lib-apt.XXXXXX")
trap 'rm -f "$log"' EXIT
# Quiet when it works; apt-get's own words when it does not.
as_root apt-get update -qq >"$log" 2>&1 || { cat "$log" >&2; echo "$0: apt-get update failed" >&2; exit 1; }
# Without --no-install-recommends, dovecot-pop3d pulls in a mail server.
# shellcheck disable=SC2086
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $list \
  >"$log" 2>&1 || { cat "$log" >&2; echo "$0: apt-get install failed" >&2; exit 1; }
