#!/usr/bin/env bash
# Desktop sharing between the two demo clients of scripts/run.sh, done the way a
# user does it: the fake services (whose SIP service plays the operator's
# sharing proxy: it invites the other party and relays the VNC programs' data)
# and alice@demo.test and bob@demo.test in demo profiles of their own, each on
# a virtual desktop of its own (Xvfb with openbox; one desktop shown in a
# viewer on itself would only show itself), driven by keyboard input (xdotool)
# through the menus' shortcuts and the answers' mnemonics:
#   - alice offers to show her desktop to bob from the Connect menu;
#   - bob accepts in his desktop-sharing window;
#   - bob's viewer shows alice's desktop: her background's colour, which his
#     own desktop does not have, fills his screen;
#   - alice stops (Escape for Stop, then Return for Yes), and the picture
#     leaves bob's screen.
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
# shellcheck source=tests/install/journey_lib.sh
source "$root/tests/install/journey_lib.sh"

for tool in Xvfb openbox xdotool x11vnc vncviewer; do
    if ! command -v "$tool" >/dev/null; then
        echo "FAIL: $tool is missing (scripts/install-deps.sh installs it)"
        exit 1
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vemvox-sharing-test.XXXXXX")
pids=()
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

# --- helpers (on the desktop that $DISPLAY names; journey_lib.sh has the windows') --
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
export DISPLAY=$alice_display
wait_window "$alice_pid" Vemvox 60 || fail "alice's main window is not on her screen"
export DISPLAY=$bob_display
wait_window "$bob_pid" Vemvox 60 || fail "bob's main window is not on his screen"
wait_pixels "$alice_colour" "<1" 1 || fail "bob's screen shows alice's colour before any sharing ($pixels pixels)"

# --- alice offers to show her desktop -------------------------------------------------
export DISPLAY=$alice_display
menu_command "$alice_pid" c d "Select Friend"
pick_friend "$window"
wait_window "$alice_pid" "Desktop Sharing" 20 || fail "alice's desktop-sharing window did not open"
shot_screen sharing-alice-waiting

# --- bob accepts ------------------------------------------------------------------------
export DISPLAY=$bob_display
wait_window "$bob_pid" "Desktop Sharing" 30 || fail "bob's client did not show him alice's invitation"
bob_dialog=$window
activate "$bob_dialog" || fail "bob's desktop-sharing window did not take the focus"
shot_screen sharing-bob-invited
xdotool key --clearmodifiers alt+a # Accept (the focus is on Decline)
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
# Escape is Stop, which asks whether to stop; the question's Yes has the focus
# and takes Return. (Both keys act at once, in the order they arrive; a
# mnemonic's click would come a moment later.)
xdotool key --clearmodifiers Escape
wait_window "$alice_pid" "Desktop Sharing" 10 || fail "alice's desktop-sharing window is gone after Stop"
shot_screen sharing-alice-stopping
xdotool key --clearmodifiers Return
export DISPLAY=$bob_display
wait_pixels "$alice_colour" "<1" 30 || fail "alice's desktop stayed on bob's screen after she stopped ($pixels pixels)"
wait_window "$bob_pid" "Desktop Sharing" 30 || fail "bob's client did not tell him that the sharing stopped"
shot_screen sharing-bob-stopped

echo "sharing journey test passed: alice showed her desktop to bob, who saw it, and she stopped"
