# Sourced by the demo journey tests: virtual desktops and the windows of the
# clients on them, found, brought to the front and driven through their menus
# with the keyboard as a user does (xdotool). Every helper works on the desktop
# that $DISPLAY names.
# The test that sources this file defines `fail MESSAGE` (reports and exits),
# and sets $work (its temporary folder), $xwindow (vx-xwindow) and $shots (the
# screenshot folder); the desktops it starts are kept in the array `desktops`
# for its clean-up.
# shellcheck shell=bash disable=SC2154  # $work, $xwindow, $shots: the caller's

desktops=()

# start_desktop NAME SIZE: Xvfb (SIZE as WIDTHxHEIGHT) with openbox on it; the
# display in ${NAME}_display. New windows take the focus, as on a desktop;
# openbox's own key bindings stay off so that every key reaches the clients.
start_desktop() {
    local name=$1 size=$2
    if [[ ! -f $work/openbox.xml ]]; then
        cat >"$work/openbox.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy><center>no</center></placement>
  <desktops><number>1</number></desktops>
  <keyboard></keyboard>
  <applications></applications>
</openbox_config>
XML
    fi
    Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$work/$name.display" >"$work/$name-xvfb.log" 2>&1 &
    desktops+=($!)
    for _ in $(seq 100); do
        [[ -s $work/$name.display ]] && break
        sleep 0.1
    done
    [[ -s $work/$name.display ]] || fail "$name's Xvfb did not start"
    local -n d=${name}_display
    d=:$(head -n1 "$work/$name.display")
    DISPLAY=$d openbox --sm-disable --config-file "$work/openbox.xml" >"$work/$name-openbox.out" 2>&1 &
    desktops+=($!)
    # The desktop count is a window manager's answer: there once openbox runs.
    for _ in $(seq 100); do
        [[ $(DISPLAY=$d xdotool get_num_desktops 2>/dev/null) == 1 ]] && return 0
        sleep 0.1
    done
    fail "openbox did not start on $name's desktop"
}

# A window of the client with pid $1 whose title is exactly $2, shown on the
# screen, within $3 seconds (default 30); its id in $window. Asked again and
# again rather than with xdotool's --sync: a window that closes while xdotool
# looks at it makes xdotool give up at once.
wait_window() {
    find_window "$1" "$2" "${3:-30}" --onlyvisible
}
# The same for a window that exists but need not be shown (minimised).
wait_window_any() {
    find_window "$1" "$2" "${3:-30}"
}
find_window() {
    local pid=$1 title=$2 end=$((SECONDS + $3))
    shift 3
    while true; do
        window=$(xdotool search --all "$@" --pid "$pid" --name "^$title\$" 2>/dev/null | head -n1) || true
        [[ -n $window ]] && return 0
        ((SECONDS < end)) || return 1
        sleep 0.1
    done
}

# Brings a window to the front with the keyboard focus, as a click on it does.
activate() {
    timeout 10 xdotool windowactivate --sync "$1" >/dev/null 2>&1 || xdotool windowactivate "$1" >/dev/null 2>&1 || true
    for _ in $(seq 50); do
        [[ $(xdotool getactivewindow 2>/dev/null) == "$1" ]] && return 0
        sleep 0.1
    done
    return 1
}

# The visible windows of the client with pid $1, counted (menus included).
count_windows() {
    xdotool search --all --onlyvisible --pid "$1" --name '' 2>/dev/null | wc -l
}

# Chooses an item of a menu of the main window of the client with pid $1 by
# its shortcuts: Alt+$2 opens the menu, $3 the item, which must open a window
# titled $4. A key that comes before its menu is up is tried again.
menu_command() {
    local pid=$1 menu=$2 item=$3 title=$4 main before
    wait_window "$pid" Vemvox 10 || fail "no main window to use"
    main=$window
    for _ in 1 2 3; do
        activate "$main" || continue
        before=$(count_windows "$pid")
        xdotool key --clearmodifiers "alt+$menu"
        for _ in $(seq 50); do
            (($(count_windows "$pid") > before)) && break
            sleep 0.1
        done
        xdotool key --clearmodifiers "$item"
        if wait_window "$pid" "$title" 10; then return 0; fi
        echo "note: Alt+$menu, $item opened no \"$title\"; trying again"
        xdotool key Escape Escape
    done
    fail "the menu command Alt+$menu, $item did not open \"$title\""
}

# Picks the one contact the select-friend dialog (window $1) offers, and OK.
pick_friend() {
    activate "$1" || fail "the select-friend dialog did not take the focus"
    xdotool key --clearmodifiers space
    xdotool key --clearmodifiers Return
}

# Pictures of the whole screen ($shots/$1.png) and of the window titled $1
# ($shots/$2.png); a picture that cannot be taken is no failure.
shot_screen() {
    "$xwindow" screen "$shots/$1.png" >/dev/null 2>&1 || true
}
shot_window() {
    "$xwindow" shot "$1" "$shots/$2.png" >/dev/null 2>&1 || true
}
