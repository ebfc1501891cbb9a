#!/usr/bin/env bash
# scripts/install-deps.sh run by a user who is not root on a system without sudo (a Debian installed with a
# root password has none): it must say what to do and fail, not die on "sudo: command not found". A
# stand-in dpkg-query reports every package missing; PATH holds only what the script needs, without sudo.
#   tests/test_install_deps.sh SOURCE_DIR
set -uo pipefail
source_dir=$(cd "${1:?usage: $0 SOURCE_DIR}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -m 755 "$work/bin"
for tool in bash env id; do
  ln -s "$(command -v "$tool")" "$work/bin/$tool"
done
printf '#!%s\nexit 1\n' "$(command -v bash)" >"$work/bin/dpkg-query"
chmod 755 "$work/bin/dpkg-query"
cp "$source_dir/scripts/install-deps.sh" "$work/install-deps.sh"
chmod 755 "$work/install-deps.sh"

as_user=()
if [[ $(id -u) -eq 0 ]]; then
  command -v setpriv >/dev/null || { echo "SKIP: setpriv is missing"; exit 77; }
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
"${as_user[@]}" env -i PATH="$work/bin" bash "$work/install-deps.sh" >"$work/out" 2>&1
status=$?
cat "$work/out"
failures=0
[[ $status -eq 1 ]] || { echo "FAIL: exit status $status, not 1" >&2; failures=1; }
grep -q "run this script as root (su -), or install sudo" "$work/out" ||
  { echo "FAIL: it does not say to run it as root or install sudo" >&2; failures=1; }
grep -q "command not found" "$work/out" && { echo "FAIL: it ran a command that is not there" >&2; failures=1; }
exit $failures
