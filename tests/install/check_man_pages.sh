#!/bin/sh
# Renders each built man page with man -l, every troff warning on, and
# checks that it renders without one and that its NAME and SYNOPSIS name its
# program. Without man (man-db) it says so and is skipped.
#   sh check_man_pages.sh <folder of the built pages>
if ! command -v man >/dev/null 2>&1; then
    echo "SKIPPED: man is missing"
    exit 0
fi
failed=0
for page in corvane-server.8 corvane-admin.8 corvane-client.1; do
    program=${page%.*}
    file="$1/$page"
    if [ ! -s "$file" ]; then
        echo "$page was not built"
        failed=1
        continue
    fi
    shown=$(MANWIDTH=80 man --warnings=w -l "$file" 2>"$1/$page.warnings")
    if [ -s "$1/$page.warnings" ]; then
        echo "$page renders with warnings:"
        cat "$1/$page.warnings"
        failed=1
    fi
    # Each heading, and what the first line below it must hold: NAME says
    # what the program is, SYNOPSIS starts with it.
    for expected in "NAME:$program - " "SYNOPSIS:$program "; do
        heading=${expected%%:*}
        below=$(printf '%s\n' "$shown" | sed -n "/^$heading\$/{n;p;q}")
        case $below in
            *"${expected#*:}"?*) ;;
            *)
                echo "$page: $heading does not hold \"${expected#*:}...\" (\"$below\")"
                failed=1
                ;;
        esac
    done
    rm -f "$1/$page.warnings"
done
[ $failed -eq 0 ] && echo "the man pages render"
exit $failed
