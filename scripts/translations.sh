#!/usr/bin/env bash
# The program's English translation, translations/wanlog_en.ts, against the texts in the sources.
#   scripts/translations.sh update   adds new texts to the file (unfinished, to be translated in it or with
#                                    Qt Linguist: linguist translations/wanlog_en.ts) and drops gone ones
#   scripts/translations.sh check    fails when a text has no finished translation or the file holds one
#                                    the sources no longer have; the file itself is left as it is
# LUPDATE names Qt 6's lupdate when it is not /usr/lib/qt6/bin/lupdate (Debian's qt6-l10n-tools).
set -euo pipefail
mode=${1:-}
[[ $mode == update || $mode == check ]] || { echo "usage: $0 update|check" >&2; exit 2; }
source_dir=$(cd "$(dirname "$0")/.." && pwd)
lupdate=${LUPDATE:-/usr/lib/qt6/bin/lupdate}
committed=translations/wanlog_en.ts
cd "$source_dir"

# Every place a shown text can come from: the sources of the libraries and programs, and the windows.
scan=(src app resources/main_window.ui resources/help_window.ui)
# Without line numbers, so that moving code about does not change the file.
options=(-recursive -source-language de_DE -target-language en_US -locations none -silent)

if [[ $mode == update ]]; then
  "$lupdate" "${scan[@]}" "${options[@]}" -no-obsolete -ts "$committed"
  unfinished=$(grep -c 'type="unfinished"' "$committed" || true)
  echo "$committed: $unfinished text(s) to translate"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$committed" "$work/wanlog_en.ts"
"$lupdate" "${scan[@]}" "${options[@]}" -ts "$work/wanlog_en.ts" >"$work/lupdate.log" 2>&1 ||
  { cat "$work/lupdate.log" >&2; echo "FAIL: lupdate failed" >&2; exit 1; }

# One message per report line: its context and source, and what is wrong with it.
failures=$(awk '
  /<name>/ { gsub(/.*<name>|<\/name>.*/, ""); context = $0 }
  /<source>/ { source = $0; gsub(/.*<source>|<\/source>.*/, "", source) }
  /type="unfinished"/ { print "FAIL: [" context "] \"" source "\" has no finished English translation" }
  /type="vanished"|type="obsolete"/ { print "FAIL: [" context "] \"" source "\" is in " FILENAME_SHOWN " but no longer in the sources" }
' FILENAME_SHOWN="$committed" "$work/wanlog_en.ts")
if [[ -n $failures ]]; then
  echo "$failures" >&2
  echo "Run scripts/translations.sh update, translate what it adds in $committed, and build again." >&2
  exit 1
fi
echo "$committed: every text has its English translation"
