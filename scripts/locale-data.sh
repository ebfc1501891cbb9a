#!/usr/bin/env bash
# Runs a command on a machine whose German and English locale data (de_DE.UTF-8, en_US.UTF-8) is generated,
# or on one where none is, whatever this machine has: the test suite must pass either way, and whether
# glibc has the data changes what strsignal(), strerror() and the like say.
#
#   scripts/locale-data.sh with COMMAND...     both generated, for COMMAND alone
#   scripts/locale-data.sh without COMMAND...  neither (only C.UTF-8, which glibc has built in)
#   scripts/locale-data.sh generated           exit status 0 when both are generated here
#
# The machine's own /usr/lib/locale stays as it is: COMMAND runs in a mount namespace of its own, with a
# folder in memory in its place. That takes root (or a user namespace that may mount); without it the
# script says so and exits with 77.
set -euo pipefail

usage() {
  echo "usage: $0 with|without COMMAND... | $0 generated" >&2
  exit 2
}

generated() {
  local all
  all=$(locale -a 2>/dev/null | tr 'A-Z' 'a-z' | sed 's/utf-8/utf8/')
  grep -qx 'de_de.utf8' <<<"$all" && grep -qx 'en_us.utf8' <<<"$all"
}

[[ $# -ge 1 ]] || usage
mode=$1
shift
case "$mode" in
  generated)
    [[ $# -eq 0 ]] || usage
    generated
    exit
    ;;
  with | without) [[ $# -ge 1 ]] || usage ;;
  --inside-with | --inside-without)
    # In the namespace: a fresh /usr/lib/locale with C.UTF-8 as the system ships it, and the two locales
    # generated into it when asked.
    saved=$(mktemp -d)
    trap 'rm -rf "$saved"' EXIT
    [[ ! -d /usr/lib/locale/C.utf8 ]] || cp -a /usr/lib/locale/C.utf8 "$saved/"
    mount -t tmpfs -o mode=0755 tmpfs /usr/lib/locale
    [[ ! -d "$saved/C.utf8" ]] || cp -a "$saved/C.utf8" /usr/lib/locale/
    if [[ $mode == --inside-with ]]; then
      localedef -i de_DE -f UTF-8 de_DE.UTF-8
      localedef -i en_US -f UTF-8 en_US.UTF-8
      generated || { echo "$0: the locales could not be generated" >&2; exit 1; }
    elif generated; then
      echo "$0: the locales are still there" >&2
      exit 1
    fi
    # The command's own variable would point glibc elsewhere.
    unset LOCPATH
    "$@"
    exit
    ;;
  *) usage ;;
esac

if [[ $mode == with ]] && ! command -v localedef >/dev/null; then
  echo "$0: localedef is missing (apt-get install locales)" >&2
  exit 77
fi
if [[ $mode == with && ! -d /usr/share/i18n/locales ]]; then
  echo "$0: the locale sources are missing (apt-get install locales)" >&2
  exit 77
fi
unshare_options=(--mount --propagation private)
# Not root: a user namespace of its own may mount, where the kernel allows one.
[[ $(id -u) -eq 0 ]] || unshare_options+=(--map-root-user)
if ! unshare "${unshare_options[@]}" true 2>/dev/null; then
  echo "$0: no mount namespace of its own can be had here (needs root)" >&2
  exit 77
fi
exec unshare "${unshare_options[@]}" "$0" "--inside-$mode" "$@"
