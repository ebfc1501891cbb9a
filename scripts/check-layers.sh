#!/usr/bin/env bash
# Fails when a library includes a header of a library above it. The folders under src/ are the layers, from
# the bottom up in the order below; a file may include its own layer's headers and those of the layers
# beneath it, never one above (nor one that is not a layer at all).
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

status=0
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
    done < <(grep -rnoE '^#include "[^"]+"' "$dir" | sed -E 's/#include "([^"]+)"/\1/')
done
[ "$status" -eq 0 ] && echo "check-layers: every include goes down (${layers[*]})"
exit "$status"
