#!/usr/bin/env bash
# The layer check against includes it must refuse: each case copies the tree, makes one change, and expects
# scripts/check-layers.sh to fail naming the changed file; the untouched copy must pass.
#   tests/test_layers.sh SOURCE_DIR
set -uo pipefail
source_dir=$(cd "${1:?usage: $0 SOURCE_DIR}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
copy() {
    rm -rf "$work/tree"
    mkdir -p "$work/tree/scripts"
    cp -r "$source_dir/src" "$source_dir/app" "$work/tree/"
    cp "$source_dir/scripts/check-layers.sh" "$work/tree/scripts/"
}
run() {
    bash "$work/tree/scripts/check-layers.sh" "$work/tree" >"$work/out" 2>&1
}

copy
if ! run; then
    echo "FAIL: the clean tree is refused:" >&2
    cat "$work/out" >&2
    failures=$((failures + 1))
fi

# file | line added at its top | what the case shows
cases=(
    'src/common/text_util.cpp|#include <core/monitor.h>|angle brackets from the bottom library'
    'src/common/text_util.h|#include "core/monitor.h"|quotes from the bottom library'
    'src/help/help_archive.cpp|#include "core/settings.h"|a core header from help, which links only common'
    'src/help/contents.h|#  include <core/settings.h>|spaces inside the directive'
    'src/cli/headless.cpp|#include "help/help_archive.h"|a help header from cli, which the daemon links without the manual'
    'src/core/poll.cpp|#include "../gui/main_window.h"|a relative path up into the windows'
    'src/net/http_client.cpp|#include "notify/channel.h"|a library above the one that includes it'
    'src/notify/mqtt/mqtt_channel.cpp|#include "core/monitor.h"|a channel in its own folder, judged as the notify library it belongs to'
    'src/notify/health/health_channel.h|#include "../../core/channels.h"|a relative path up out of a channel folder'
    'src/helpdata/help_resources.cpp|#include "common/text_util.h"|a library that links only Qt'
    'app/wanlogd.cpp|#include "gui/main_window.h"|the daemon program, which links no window'
    'app/wanlogd.cpp|#include <help/page_list.h>|the daemon program and the manual'
)
for row in "${cases[@]}"; do
    IFS='|' read -r file line what <<<"$row"
    copy
    sed -i "1i $line" "$work/tree/$file"
    if run; then
        echo "FAIL: $file with '$line' passes the check ($what)" >&2
        failures=$((failures + 1))
    elif ! grep -q "^$file:1: " "$work/out"; then
        echo "FAIL: $file with '$line' fails, but not for its include ($what):" >&2
        cat "$work/out" >&2
        failures=$((failures + 1))
    fi
done

# The allowed folders come from the links, through PUBLIC links only: each case changes the build (and adds
# an include where the tree has none that the change touches), in the copy's root, and expects the result.
# what | commands | expected: pass, or the file the failure must name
link_cases=(
    'the window without its link to help|sed -i "s/ wanlog_help / /" src/gui/CMakeLists.txt|src/gui/'
    'core kept from the daemon once cli links it PRIVATE|sed -i "s/PUBLIC wanlog_core/PRIVATE wanlog_core/" src/cli/CMakeLists.txt; sed -i "1i #include \"core/settings.h\"" app/wanlogd.cpp|app/wanlogd.cpp'
    'net through the PUBLIC link of notify when core drops its own|sed -i "s/ wanlog_net / /" src/core/CMakeLists.txt|pass'
    'net out of reach once notify links it PRIVATE|sed -i "s/ wanlog_net / /" src/core/CMakeLists.txt; sed -i "s/PUBLIC Qt6::Core Qt6::Sql wanlog_net/PUBLIC Qt6::Core Qt6::Sql PRIVATE wanlog_net/" src/notify/CMakeLists.txt|src/core/'
    'an INTERFACE link serves consumers only|sed -i -E "s/^(target_link_libraries\(wanlog_core) /\1 INTERFACE wanlog_help /" src/core/CMakeLists.txt; sed -i "1i #include \"help/page_list.h\"" src/core/poll.cpp|src/core/poll.cpp:1: '
    'a comment that names a library links nothing|sed -i "s/ wanlog_help / /; 1i # target_link_libraries(wanlog_gui PUBLIC wanlog_help)" src/gui/CMakeLists.txt|src/gui/'
)
for row in "${link_cases[@]}"; do
    IFS='|' read -r what commands expected <<<"$row"
    copy
    before=$(cd "$work/tree" && cat src/*/CMakeLists.txt app/CMakeLists.txt | md5sum)
    (cd "$work/tree" && eval "$commands")
    if [ "$before" = "$(cd "$work/tree" && cat src/*/CMakeLists.txt app/CMakeLists.txt | md5sum)" ]; then
        echo "FAIL: the change no longer applies to the build files ($what)" >&2
        failures=$((failures + 1))
        continue
    fi
    if run; then
        [ "$expected" = pass ] && continue
        echo "FAIL: the check passes ($what)" >&2
        failures=$((failures + 1))
    elif [ "$expected" = pass ]; then
        echo "FAIL: the check fails ($what):" >&2
        cat "$work/out" >&2
        failures=$((failures + 1))
    elif ! grep -q "^$expected" "$work/out"; then
        echo "FAIL: the check fails, but not in $expected ($what):" >&2
        cat "$work/out" >&2
        failures=$((failures + 1))
    fi
done

if [ "$failures" -gt 0 ]; then
    echo "$failures case(s) failed" >&2
    exit 1
fi
echo "layer check: the clean tree passes, ${#cases[@]} includes and ${#link_cases[@]} link changes judged as their links say"
