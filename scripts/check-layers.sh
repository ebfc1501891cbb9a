#!/usr/bin/env bash
# Fails when a library includes a header of a library above it. The folders under src/ are the layers, from
# the bottom up in the order below; a file may include its own layer's headers and those of the layers
# beneath it, never one above (nor one that is not a layer at all). Each program under app/ names the layers
# it may include: the daemon's leave out the manual and the windows, so it links no graphics library.
#   scripts/check-layers.sh [SOURCE_DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

layers=(common net notify core help helpdata cli gui)

rank() {
    local i
    for i in "${!layers[@]}"; do
        if [ "${layers[$i]}" = "$1" ]; then
            echo "$i"
            return
        fi
    done
    echo -1
}

declare -A programs=(
    [app/wanlog.cpp]="${layers[*]}"
    [app/wanlogd.cpp]="common net notify core cli"
)

status=0

# Prints file:line:include for each project header a file or folder includes.
includes() {
    grep -rnoHE '^#include "[^"]+"' "$1" | sed -E 's/#include "([^"]+)"/\1/'
}

for dir in src/*/; do
    layer=$(basename "$dir")
    own=$(rank "$layer")
    if [ "$own" -lt 0 ]; then
        echo "check-layers: src/$layer is not a layer; add it to the list in $0" >&2
        status=1
        continue
    fi
    while IFS=: read -r file line include; do
        target=${include%%/*}
        # Only the project's own folders count; Qt's and the generated ui_*.h headers have no folder here.
        [ -d "src/$target" ] || continue
        if [ "$(rank "$target")" -gt "$own" ]; then
            echo "$file:$line: $layer includes $include from the higher layer $target" >&2
            status=1
        fi
    done < <(includes "$dir")
done

for source in app/*.cpp; do
    if [ -z "${programs[$source]:-}" ]; then
        echo "check-layers: $source names no layers; add it to the programs in $0" >&2
        status=1
        continue
    fi
    while IFS=: read -r file line include; do
        target=${include%%/*}
        [ -d "src/$target" ] || continue
        if [[ " ${programs[$source]} " != *" $target "* ]]; then
            echo "$file:$line: the program includes $include from $target, not one of its layers (${programs[$source]})" >&2
            status=1
        fi
    done < <(includes "$source")
done
[ "$status" -eq 0 ] && echo "check-layers: every include goes down (${layers[*]}); wanlogd's main stays in ${programs[app/wanlogd.cpp]}"
exit "$status"
