#!/bin/sh
# Installs a build to a scratch prefix and uses it as an outsider would: the
# README's example, built against the installed copy only, with pkg-config
# and with find_package; then run against the test Dovecot when its servers
# are up. Every installed binary is checked for RUNPATHs into the build and,
# stripped, for build paths.
#   check_install.sh BUILD SOURCE CC [SERVERS_DIR]
# EXAMPLE_FLAGS: extra compile and link flags for the example (sanitizers).
# SKIP_PATHS=1: leave out the build path check (sanitizer builds name files).
# A cross build gives CROSS_FLAGS (the compiler's target and sysroot),
# RUN_WITH (the emulator its binaries run under), STRIP (the target's) and
# EXAMPLE_CMAKE_ARGS (its toolchain; the prefix becomes one of its find roots).
set -eu
build=$(cd "$1" && pwd -P) source=$(cd "$2" && pwd -P) cc=$3 servers=${4:-}
cross=${CROSS_FLAGS:-}
flags="$cross ${EXAMPLE_FLAGS:-}"
run=${RUN_WITH:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/pop3lib-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }

pc=$(find "$prefix" -name pop3lib.pc)
[ -n "$pc" ] || fail "no pop3lib.pc installed"
pcdir=$(dirname "$pc")
libdir=$(dirname "$pcdir")
for file in bin/pop3poll share/man/man1/pop3poll.1 include/pop3lib/pop3lib.h include/pop3lib/tyvcsock.h \
            include/pop3lib/maillib.h include/pop3lib/kivlib.h; do
  [ -f "$prefix/$file" ] || fail "$file not installed"
done
for file in pop3libConfig.cmake pop3libConfigVersion.cmake pop3libTargets.cmake; do
  [ -f "$libdir/cmake/pop3lib/$file" ] || fail "cmake/pop3lib/$file not installed"
done
for soname in libpop3lib.so.1 libtyvcsock.so.2 libmaillib.so.2 libkivlib.so.0; do
  [ -L "$libdir/$soname" ] || fail "no $soname link"
  [ -L "$libdir/${soname%.so.*}.so" ] || fail "no ${soname%.so.*}.so link"
  [ "$(readelf -d "$libdir/$soname" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')" = "$soname" ] ||
    fail "$soname carries another soname"
done

# A build for a system prefix gives its binaries no RUNPATH: there the
# scratch prefix's libraries are found only through the library path.
if ! readelf -d "$prefix/bin/pop3poll" | grep -q -E '\((RUNPATH|RPATH)\)'; then
  export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
fi
export PKG_CONFIG_PATH=$pcdir
# shellcheck disable=SC2086
version=$($run "$prefix/bin/pop3poll" --version 2>"$work/version.err") ||
  fail "the installed pop3poll does not run: $(cat "$work/version.err")"
[ "$(pkg-config --modversion pop3lib)" = "${version#pop3poll }" ] ||
  fail "pop3lib.pc says $(pkg-config --modversion pop3lib), the installed pop3poll says $version"
[ "$(pkg-config --variable=prefix pop3lib)" = "$prefix" ] || fail "pop3lib.pc names another prefix"
for want in "pop3lib mxml" "pop3lib libgsasl" "tyvcsock libevent_core" "tyvcsock libevent_openssl" "tyvcsock libcares" "tyvcsock openssl"; do
  pkg-config --print-requires-private "${want% *}" | grep -qx "${want#* }" ||
    fail "${want% *}.pc does not pull in ${want#* } privately"
done

# Each installed header stands alone on the installed include path.
for header in "$prefix"/include/pop3lib/*.h; do
  # shellcheck disable=SC2046
  "$cc" $cross -std=c99 -pedantic -Wall -Wextra -Werror -fsyntax-only $(pkg-config --cflags pop3lib) \
    -include "$header" -x c /dev/null || fail "${header#$prefix/} does not compile alone"
done

# Installed binaries: a RUNPATH, if any, only relative to their own place;
# stripped, no path of the source or build tree.
elfs=$(find "$prefix" -type f | while read -r f; do
  if [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = "177ELF" ]; then echo "$f"; fi; done)
[ "$(echo "$elfs" | wc -l)" -ge 5 ] || fail "expected the four libraries and pop3poll, found: $elfs"
sh "$source/tests/install/check_runpath.sh" $elfs >/dev/null || fail "$(sh "$source/tests/install/check_runpath.sh" $elfs)"
for f in $elfs; do
  paths=$(readelf -d "$f" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p' | tr ':' '\n')
  for p in $paths; do
    case $p in
      '$ORIGIN'|'$ORIGIN'/*) ;;
      *) fail "${f#$prefix/} has RUNPATH $p" ;;
    esac
  done
  if [ "${SKIP_PATHS:-0}" != 1 ]; then
    "${STRIP:-strip}" -o "$work/stripped" "$f"
    for tree in "$source" "$build"; do
      ! grep -F -a -q "$tree" "$work/stripped" || fail "${f#$prefix/} holds the path $tree"
    done
  fi
done

# The README's own text of the example and of its CMake project.
extract() {
  awk -v tag="<!-- example: $1 -->" '
    $0 == tag { found = 1; next }
    found && /^```/ { if (open) exit; open = 1; next }
    open { print }' "$source/README.md"
}
mkdir "$work/cmake-example"
extract poll.c >"$work/poll.c"
extract host_loop.c >"$work/host_loop.c"
extract CMakeLists.txt >"$work/cmake-example/CMakeLists.txt"
[ -s "$work/poll.c" ] && [ -s "$work/host_loop.c" ] && [ -s "$work/cmake-example/CMakeLists.txt" ] ||
  fail "README examples not found"
cp "$work/poll.c" "$work/cmake-example/"

# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -Wall -Wextra -Werror $flags -o "$work/poll-pc" "$work/poll.c" \
  $(pkg-config --cflags --libs pop3lib) -Wl,-rpath,"$(pkg-config --variable=libdir pop3lib)" ||
  fail "example does not build with pkg-config"
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -Wall -Wextra -Werror $flags -o "$work/host_loop" "$work/host_loop.c" \
  $(pkg-config --cflags --libs pop3lib libevent) -Wl,-rpath,"$(pkg-config --variable=libdir pop3lib)" ||
  fail "the host-loop example does not build with pkg-config"
cmake -S "$work/cmake-example" -B "$work/cmake-example/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror ${EXAMPLE_FLAGS:-}" \
  -DCMAKE_EXE_LINKER_FLAGS="${EXAMPLE_FLAGS:-}" \
  ${EXAMPLE_CMAKE_ARGS:+$EXAMPLE_CMAKE_ARGS -DCMAKE_FIND_ROOT_PATH="$prefix"} >"$work/cmake.log" 2>&1 &&
  cmake --build "$work/cmake-example/build" >>"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; fail "example does not build with find_package"; }
grep -qx "pop3lib_DIR:PATH=$libdir/cmake/pop3lib" "$work/cmake-example/build/CMakeCache.txt" ||
  fail "find_package found another pop3lib"
poll_cmake=$work/cmake-example/build/poll

for bin in "$work/poll-pc" "$poll_cmake" "$work/host_loop"; do
  status=0
  $run "$bin" >/dev/null 2>"$work/usage" || status=$?
  [ $status -eq 2 ] && grep -q '^usage:' "$work/usage" || fail "${bin#$work/} without arguments: status $status"
done

if [ -z "$servers" ]; then
  echo "installed and built; no servers given, the example was not polled"
  exit 0
fi
[ -f "$servers/servers.env" ] || fail "no $servers/servers.env: are the servers up?"
. "$servers/servers.env"
maildir=$MAIL_ROOT/$USER/Maildir
# Dated from the clock, an hour apart: the newest mail is only counted new
# when it is recent.
add_mail() {
  date=$(LC_ALL=C date -R -u -d "@$(($(date +%s) - (4 - $1) * 3600))")
  cat >"$maildir/tmp/$1.install" <<MAIL
From: Install Check <check@example.org>
To: $USER@$DOVECOT
Subject: mail $1
Date: $date
Message-ID: <$1@install.example.org>

Mail number $1.
MAIL
  chown nobody:nogroup "$maildir/tmp/$1.install"
  mv "$maildir/tmp/$1.install" "$maildir/new/$1.install"
}
rm -rf "$maildir"
mkdir -p "$maildir/new" "$maildir/cur" "$maildir/tmp"
chown -R nobody:nogroup "$MAIL_ROOT/$USER"
add_mail 1
add_mail 2

poll() {  # binary, expected exit status, expected first line, CA file (or none)
  status=0
  out=$(POP3_PASSWORD=$PASSWORD $run "$1" "$DOVECOT" "$USER" "$work/uids.xml" ${4:+"$4"} 2>"$work/poll.err") ||
    status=$?
  first=$(printf '%s\n' "$out" | head -n 1)
  [ "$first" = "$3" ] || fail "${1#$work/}: '$first', not '$3'"
  [ "$status" -eq "$2" ] || fail "${1#$work/}: exit status $status, not $2 (stderr: $(cat "$work/poll.err"))"
  # A sanitizer's or the allocator's report goes to stderr.
  [ ! -s "$work/poll.err" ] || fail "${1#$work/} wrote to stderr: $(cat "$work/poll.err")"
}
poll "$work/poll-pc" 0 "$DOVECOT: port 995 TLS, 2 mails, 0 new" "$CA_FILE"
[ "$(printf '%s\n' "$out" | grep -c '^  [^ ]* ([0-9]* bytes)$')" -eq 2 ] || fail "two mails not listed: $out"
[ -s "$work/uids.xml" ] || fail "the store was not written to $work/uids.xml"
add_mail 3
poll "$poll_cmake" 0 "$DOVECOT: port 995 TLS, 3 mails, 1 new" "$CA_FILE"
# What the README says happens without the CA.
poll "$poll_cmake" 1 "$DOVECOT: Problem 5"
# The host's loop runs the poll beside the host's own timer. A local poll
# may end within one of the example's 10 ms ticks, so the count may be 0
# here; that the timer runs while a poll waits is HostLoop's test, against a
# server slow on purpose.
poll "$work/host_loop" 0 "$DOVECOT: 3 of 3 mails, 0 new" "$CA_FILE"
printf '%s\n' "$out" | grep -q "^the host's timer ran [0-9][0-9]* times during the poll$" ||
  fail "host_loop: no count of the host's timer: $out"
echo "installed, built both ways, polled $DOVECOT over TLS with the test CA"
