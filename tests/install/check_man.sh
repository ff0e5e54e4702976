#!/bin/sh
# The manual page formats without warnings and names every option the
# poller's --help lists.
#   [RUN_WITH=EMULATOR] check_man.sh POP3POLL MANPAGE
set -eu
bin=$1 page=$2
warnings=$(groff -man -ww -z "$page" 2>&1) || true
[ -z "$warnings" ] || { echo "groff warns about $page:"; echo "$warnings"; exit 1; }
# One long line per paragraph, no hyphenation: options stay whole.
text=$(groff -man -Tascii -P-cbou -rLL=2000n -rHY=0 "$page" 2>/dev/null)
# shellcheck disable=SC2086
options=$(${RUN_WITH:-} "$bin" --help | grep -o -e '--[a-z][a-z-]*' -e '\B-[a-zA-Z]\b' | sort -u)
[ -n "$options" ] || { echo "no options in $bin --help"; exit 1; }
missing=
for option in $options; do
  printf '%s\n' "$text" | grep -q -e "\(^\|[^a-z-]\)$option\([^a-z-]\|\$\)" || missing="$missing $option"
done
[ -z "$missing" ] || { echo "$page does not document:$missing"; exit 1; }
echo "$(echo "$options" | wc -l) options documented"
