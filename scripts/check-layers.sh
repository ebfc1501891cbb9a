#!/usr/bin/env bash
# Fails when a file includes a header of a project library that its own library (or program) does not link.
# What a library may include is read from the build, not from a list kept here: its own folder, the folders
# of the libraries its target_link_libraries names, and, through those, whatever they link PUBLIC (the
# headers a consumer sees), as CMake passes include folders on. Each folder under src/ defines one library;
# each program under app/ is one add_executable of app/CMakeLists.txt. Both include forms count:
# "core/monitor.h", <core/monitor.h> and "../core/monitor.h".
#   scripts/check-layers.sh [SOURCE_DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

status=0
fail() {
    echo "$*" >&2
    status=1
}

declare -A folderOf=()   # library target -> its folder under src/
declare -A targetOf=()   # folder under src/ -> its library target
declare -A programOf=()  # app/ source -> its executable target
declare -A links=()      # target -> the targets it links (any visibility)
declare -A passedOn=()   # target -> the targets it links PUBLIC or INTERFACE

# Prints the add_library, add_executable and target_link_libraries commands of a CMakeLists.txt, one a line,
# with comments dropped and each command's arguments joined onto its line.
commands() {
    sed 's/#.*//' "$1" | tr '\n' ' ' |
        grep -oE '\b(add_library|add_executable|target_link_libraries)[[:space:]]*\([^)]*\)' |
        sed -E 's/[[:space:]]*\(/ /; s/\)$//; s/[[:space:]]+/ /g'
}

read_build() {
    local file=$1 folder=$2 command name rest visibility word
    while read -r command name rest; do
        case "$command" in
        add_library)
            if [ -n "$folder" ]; then
                [ -z "${targetOf[$folder]:-}" ] || fail "$file: src/$folder defines more than one library"
                targetOf[$folder]=$name
                folderOf[$name]=$folder
            fi
            ;;
        add_executable)
            for word in $rest; do
                [[ "$word" == *.cpp ]] && programOf[app/$word]=$name
            done
            ;;
        target_link_libraries)
            # Without a visibility keyword CMake's plain signature passes everything on.
            visibility=PUBLIC
            for word in $rest; do
                case "$word" in
                PUBLIC | PRIVATE | INTERFACE) visibility=$word ;;
                *)
                    [ "$visibility" = INTERFACE ] || links[$name]+=" $word"
                    [ "$visibility" = PRIVATE ] || passedOn[$name]+=" $word"
                    ;;
                esac
            done
            ;;
        esac
    done < <(commands "$file")
}

for dir in src/*/; do
    folder=$(basename "$dir")
    if [ ! -f "$dir/CMakeLists.txt" ]; then
        fail "check-layers: src/$folder has no CMakeLists.txt, so no library says what it may include"
        continue
    fi
    read_build "$dir/CMakeLists.txt" "$folder"
    [ -n "${targetOf[$folder]:-}" ] || fail "check-layers: src/$folder/CMakeLists.txt defines no library"
done
read_build app/CMakeLists.txt ""

# Prints the folders whose headers a target's own sources may include (one a line).
declare -A seen=()
passed_on_folders() {
    local target=$1 next
    [ -z "${seen[$target]:-}" ] || return 0
    seen[$target]=1
    [ -z "${folderOf[$target]:-}" ] || echo "${folderOf[$target]}"
    for next in ${passedOn[$target]:-}; do
        passed_on_folders "$next"
    done
}
allowed_folders() {
    local target=$1 next
    seen=()
    [ -z "${folderOf[$target]:-}" ] || echo "${folderOf[$target]}"
    for next in ${links[$target]:-}; do
        passed_on_folders "$next"
    done
}

# Prints file:line:header for each include of a project header in the given files or folders, whether in
# quotes or angle brackets, with a leading "../" resolved to the folder under src/ it reaches.
includes() {
    grep -rnHE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^">]+[">]' "$@" |
        sed -E 's/^([^:]+):([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]+)[">].*/\1:\2:\3/' |
        sed -E 's#:(\.\./)+#:#'
}

# Checks the includes of the given files against what target links.
check() {
    local target=$1 what=$2 file line header folder allowed
    shift 2
    allowed=" $(allowed_folders "$target" | sort -u | tr '\n' ' ')"
    while IFS=: read -r file line header; do
        folder=${header%%/*}
        # Only the project's own folders count: Qt's headers, the system's and the generated ui_*.h have none
        # here, and a bare "name.h" is a header of the file's own folder.
        [ "$folder" != "$header" ] && [ -n "${targetOf[$folder]:-}" ] || continue
        if [[ "$allowed" != *" $folder "* ]]; then
            fail "$file:$line: $what includes $header, but $target does not link ${targetOf[$folder]} (it may include:$allowed)"
        fi
    done < <(includes "$@")
}

for folder in "${!targetOf[@]}"; do
    check "${targetOf[$folder]}" "src/$folder" "src/$folder"
done
for source in app/*.cpp; do
    if [ -z "${programOf[$source]:-}" ]; then
        fail "check-layers: $source belongs to no add_executable in app/CMakeLists.txt"
        continue
    fi
    check "${programOf[$source]}" "the program ${programOf[$source]}" "$source"
done

if [ "$status" -eq 0 ]; then
    for source in app/*.cpp; do
        echo "check-layers: every include is of a linked library; ${programOf[$source]} may include:" \
            $(allowed_folders "${programOf[$source]}" | sort -u)
    done
fi
exit "$status"
