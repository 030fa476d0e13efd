#!/usr/bin/env bash
# Desktop sharing between the two demo clients of scripts/run.sh, done the way a
# user does it: the fake services (whose SIP service plays the operator's
# sharing proxy: it invites the other party and relays the VNC programs' data)
# and alice@demo.test and bob@demo.test in demo profiles of their own, each on
# a virtual desktop of its own (Xvfb with openbox; one desktop shown in a
# viewer on itself would only show itself), driven by keyboard input (xdotool):
#   - alice offers to show her desktop to bob from the Connect menu;
#   - bob accepts in his desktop-sharing window;
#   - bob's viewer shows alice's desktop: her background's colour, which his
#     own desktop does not have, fills his screen;
#   - alice stops (Stop, then Yes), and the picture leaves bob's screen.
# Pictures are kept in BUILD_DIR/tests/install/screenshots/sharing-*.png.
#   sharing_journey_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
root=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
program=$build/velmar/Vemvox-QT/vemvox
control=$build/tools/vemvox-control/vemvox-control
xwindow=$build/tests/peers/xwindow/vx-xwindow
shots=$build/tests/install/screenshots
mkdir -p "$shots"
# shellcheck source=scripts/demo-services.sh
source "$root/scripts/demo-services.sh"

for tool in Xvfb openbox xdotool x11vnc vncviewer; do
    if ! command -v "$tool" >/dev/null; then
        echo "FAIL: $tool is missing (scripts/install-deps.sh installs it)"
        exit 1
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vemvox-sharing-test.XXXXXX")
pids=() desktops=()
cleanup() {
    demo_end "${pids[@]}"
    demo_stop_services
    demo_end "${desktops[@]}"
    rm -rf "$work"
}
trap cleanup EXIT

# Alice's desktop: red where no window is. Bob's: dark blue, and larger, so
# that the viewer's window shows all of hers.
alice_colour=ff0000 bob_colour=000080

fail() {
    echo "FAIL: $1"
    local name
    for name in alice bob; do
        local -n d=${name}_display
        if [[ -n ${d:-} ]]; then
            DISPLAY=$d "$xwindow" screen "$shots/sharing-failed-$name.png" >/dev/null 2>&1 &&
                echo "($name's screen then: $shots/sharing-failed-$name.png)"
            echo "--- windows on $name's screen"
            DISPLAY=$d xdotool search --onlyvisible --name . getwindowname %@ 2>/dev/null || true
        fi
    done
    for name in alice bob; do
        echo "--- $name"
        cat "$work/$name.out" 2>/dev/null || true
        tail -n 40 "$work/$name/state/Vemvox/resip.log" 2>/dev/null || true
    done
    echo "--- the services"
    cat "$work/services/sip.out" 2>/dev/null || true
    exit 1
}

# --- the desktops -------------------------------------------------------------------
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
# start_desktop NAME SIZE: Xvfb and openbox; the display in ${NAME}_display.
start_desktop() {
    local name=$1 size=$2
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
    for _ in $(seq 100); do
        [[ $(DISPLAY=$d xdotool get_num_desktops 2>/dev/null) == 1 ]] && return 0
        sleep 0.1
    done
    fail "openbox did not start on $name's desktop"
}
alice_display='' bob_display=''
start_desktop alice 800x600
start_desktop bob 1280x1024
DISPLAY=$alice_display "$xwindow" paint "$alice_colour" || fail "alice's desktop could not be painted"
DISPLAY=$bob_display "$xwindow" paint "$bob_colour" || fail "bob's desktop could not be painted"

# --- the services and the clients, as scripts/run.sh starts them -------------------
demo_start_services "$work/services" "$root/tests/peers/demo/demo-accounts.txt"
# shellcheck disable=SC1091
source "$work/services/services.env"

start_client() {
    local name=$1 account=$2
    local -n d=${name}_display
    demo_profile "$work/$name"
    grep -q "^vncAbsPath=" "$work/$name/config/Kelbrin/Vemvox.ini" || fail "the demo profile names no VNC folder"
    mkdir -p "$work/$name/run" "$work/$name/home"
    chmod 700 "$work/$name/run"
    local -n out=${name}_env
    mapfile -t out < <(demo_env "$work/$name")
    out+=("DISPLAY=$d" "XDG_RUNTIME_DIR=$work/$name/run" "HOME=$work/$name/home" VEMVOX_PORTABLE=0
        VEMVOX_AUDIO_DEVICE=null)
    env "${out[@]}" "$program" -u "$account" -p demo -qwindowgeometry +40+40 >"$work/$name.out" 2>&1 &
    pids+=($!)
    local -n pid=${name}_pid
    pid=$!
}
# shellcheck disable=SC2034  # filled through namerefs
alice_env=() bob_env=() alice_pid='' bob_pid=''
start_client alice alice@demo.test
start_client bob bob@demo.test

demo_wait_signed_in alice_env 120 "sip:bob_AT_demo.test@" ||
    fail "alice@demo.test did not sign in with bob@demo.test in her list"
demo_wait_signed_in bob_env 120 "sip:alice_AT_demo.test@" ||
    fail "bob@demo.test did not sign in with alice@demo.test in his list"

# --- helpers (on the desktop that $DISPLAY names) ------------------------------------
# A shown window of the client with pid $1 whose title is exactly $2, within $3
# seconds; its id in $window.
wait_window() {
    local pid=$1 title=$2 end=$((SECONDS + ${3:-30}))
    while true; do
        window=$(xdotool search --all --onlyvisible --pid "$pid" --name "^$title\$" 2>/dev/null | head -n1) || true
        [[ -n $window ]] && return 0
        ((SECONDS < end)) || return 1
        sleep 0.1
    done
}
activate() {
    timeout 10 xdotool windowactivate --sync "$1" >/dev/null 2>&1 || xdotool windowactivate "$1" >/dev/null 2>&1 || true
    for _ in $(seq 50); do
        [[ $(xdotool getactivewindow 2>/dev/null) == "$1" ]] && return 0
        sleep 0.1
    done
    return 1
}
count_windows() {
    xdotool search --all --onlyvisible --pid "$1" --name '' 2>/dev/null | wc -l
}
# Alt+$2, then $3 in the main window of the client with pid $1 must open a
# window titled $4 (a key that comes before its menu is up is tried again).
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
# Pixels of the colour $1 on the screen, within $3 seconds more (or fewer,
# with "<") than $2; the last count in $pixels.
wait_pixels() {
    local colour=$1 want=$2 end=$((SECONDS + $3))
    while true; do
        pixels=$("$xwindow" count "$colour" 2>/dev/null || echo 0)
        if [[ $want == "<"* ]]; then
            ((pixels < ${want#<})) && return 0
        elif ((pixels > want)); then
            return 0
        fi
        ((SECONDS < end)) || return 1
        sleep 0.5
    done
}
# Clicks one of the two answer buttons of the desktop-sharing window $1 ("left":
# Accept or Yes; "right": Decline, Stop, OK, Cancel or No). Its buttons take
# no keys of their own; they sit in its bottom right corner.
press_answer() {
    local w=$1 place=$2 width height x geometry
    geometry=$(xdotool getwindowgeometry --shell "$w")
    width=$(sed -n 's/^WIDTH=//p' <<<"$geometry")
    height=$(sed -n 's/^HEIGHT=//p' <<<"$geometry")
    [[ -n $width && -n $height ]] || fail "the desktop-sharing window has no size"
    if [[ $place == left ]]; then x=$((width - 132)); else x=$((width - 48)); fi
    xdotool mousemove --window "$w" "$x" $((height - 26)) click 1
}
shot_screen() {
    "$xwindow" screen "$shots/$1.png" >/dev/null 2>&1 || true
}

export DISPLAY=$alice_display
wait_window "$alice_pid" Vemvox 60 || fail "alice's main window is not on her screen"
export DISPLAY=$bob_display
wait_window "$bob_pid" Vemvox 60 || fail "bob's main window is not on his screen"
wait_pixels "$alice_colour" "<1" 1 || fail "bob's screen shows alice's colour before any sharing ($pixels pixels)"

# --- alice offers to show her desktop -------------------------------------------------
export DISPLAY=$alice_display
menu_command "$alice_pid" c d "Select Friend"
activate "$window" || fail "the select-friend dialog did not take the focus"
xdotool key --clearmodifiers space
xdotool key --clearmodifiers Return
wait_window "$alice_pid" "Desktop Sharing" 20 || fail "alice's desktop-sharing window did not open"
shot_screen sharing-alice-waiting

# --- bob accepts ------------------------------------------------------------------------
export DISPLAY=$bob_display
wait_window "$bob_pid" "Desktop Sharing" 30 || fail "bob's client did not show him alice's invitation"
bob_dialog=$window
activate "$bob_dialog" || fail "bob's desktop-sharing window did not take the focus"
shot_screen sharing-bob-invited
press_answer "$bob_dialog" left # Accept
# His viewer shows her desktop: her red fills much of his screen. (Her screen
# is 800 x 600; her main window covers a part of it.)
wait_pixels "$alice_colour" 100000 60 ||
    fail "bob's screen does not show alice's desktop ($pixels pixels of her colour)"
shot_screen sharing-bob-viewing
export DISPLAY=$alice_display
wait_window "$alice_pid" "Desktop Sharing" 20 || fail "alice's desktop-sharing window is gone"
shot_screen sharing-alice-showing

# --- alice stops -------------------------------------------------------------------------
alice_dialog=$window
activate "$alice_dialog" || fail "alice's desktop-sharing window did not take the focus"
press_answer "$alice_dialog" right # Stop
sleep 0.5
shot_screen sharing-alice-stopping
press_answer "$alice_dialog" left # Yes
export DISPLAY=$bob_display
wait_pixels "$alice_colour" "<1" 30 || fail "alice's desktop stayed on bob's screen after she stopped ($pixels pixels)"
wait_window "$bob_pid" "Desktop Sharing" 30 || fail "bob's client did not tell him that the sharing stopped"
shot_screen sharing-bob-stopped

echo "sharing journey test passed: alice showed her desktop to bob, who saw it, and she stopped"
