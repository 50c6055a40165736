#!/bin/sh
# Screenshots of the demo window on the current DISPLAY (Xvfb) into DIR:
# 1-start.png once the window shows, 2-sync.png once its title shows a
# percentage between 5 and 95, 3-end.png a moment after it reaches 100%
# (when the program's line is on the page); every title the window shows,
# in order, goes to DIR/titles.txt. Ends when the window has gone, or after
# five minutes.
# usage: screens.sh DIR
set -u
dir=$1

# The window's part of the root window: "import -window ID" would raise the
# window and wait for an expose event while holding the server.
shot() {  # window-id file
    geometry=$(xwininfo -id "$1" 2>/dev/null | awk '
        /Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
        /Width:/ { w = $NF } /Height:/ { h = $NF }
        END { if (w > 0) printf "%dx%d+%d+%d", w, h, x, y }')
    [ -n "$geometry" ] && import -window root -crop "$geometry" +repage "$2" 2>/dev/null
}
mkdir -p "$dir"
seen=0 sync=0 done=0 last=""
: >"$dir/titles.txt"
i=0
while [ "$i" -lt 3000 ]; do
    i=$((i + 1))
    # The top-level window's id and title, e.g. 0x200011 "Demo Launcher – 42%".
    entry=$(xwininfo -root -children 2>/dev/null | grep -m 1 '"Demo Launcher')
    if [ -z "$entry" ]; then
        [ "$seen" -eq 1 ] && exit 0
        [ -n "$last" ] && exit 0  # shown and gone before a shot
        sleep 0.1
        continue
    fi
    id=$(echo "$entry" | awk '{ print $1 }')
    title=$(echo "$entry" | sed -n 's/^[^"]*"\([^"]*\)".*/\1/p')
    if [ "$title" != "$last" ]; then
        echo "$title" >>"$dir/titles.txt"
        last=$title
    fi
    percent=$(echo "$entry" | sed -n 's/.*"Demo Launcher – \([0-9]*\)%".*/\1/p')
    if [ "$seen" -eq 0 ]; then
        # Until the window is mapped and its page drawn, import fails.
        sleep 0.3
        shot "$id" "$dir/1-start.png" && seen=1
    elif [ "$sync" -eq 0 ] && [ -n "$percent" ] && [ "$percent" -ge 5 ] && [ "$percent" -le 95 ]; then
        sync=1
        shot "$id" "$dir/2-sync.png"
    elif [ "$done" -eq 0 ] && [ "$percent" = 100 ]; then
        done=1
        sleep 1.5
        shot "$id" "$dir/3-end.png"
    fi
    sleep 0.1
done
