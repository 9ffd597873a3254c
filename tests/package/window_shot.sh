#!/bin/bash
# Inside xvfb-run: starts PROGRAM, waits for its window and for a token in
# its list, takes a screenshot of the screen into SHOT and ends the program;
# fails when no token shows.
set -euo pipefail
"$PROGRAM" &
pid=$!
trap 'kill "$pid" 2>/dev/null || :' EXIT
window=
for _ in $(seq 1 150); do
    kill -0 "$pid" 2>/dev/null || { echo "window_shot: $PROGRAM ended" >&2; exit 1; }
    for w in $(xwininfo -root -tree 2>/dev/null | sed -n 's/^ *\(0x[0-9a-f]*\) "Morvela ZUL[^"]*".*/\1/p'); do
        if xwininfo -id "$w" | grep -q 'Map State: IsViewable'; then
            window=$w
        fi
    done
    [ -n "$window" ] && break
    sleep 0.2
done
[ -n "$window" ] || { echo "window_shot: no window" >&2; exit 1; }
x=$(xwininfo -id "$window" | sed -n 's/^ *Absolute upper-left X: *//p')
y=$(xwininfo -id "$window" | sed -n 's/^ *Absolute upper-left Y: *//p')
# The list's first row (below the menu, the banner and the page buttons) is
# one colour while the list is empty.
row=$(mktemp --suffix=.png)
listed=no
for _ in $(seq 1 150); do
    if import -window root -crop "200x30+$((x + 5))+$((y + 130))" +repage "$row" &&
        [ "$(identify -format %k "$row")" -gt 1 ]; then
        listed=yes
        break
    fi
    sleep 0.2
done
rm -f "$row"
import -window root "$SHOT"
[ $listed = yes ] || { echo "window_shot: no token in the list" >&2; exit 1; }
