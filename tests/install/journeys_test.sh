#!/usr/bin/env bash
# What a user does with the two demo clients of scripts/run.sh, done the way a
# user does it: the fake services with the demo accounts, alice@demo.test and
# bob@demo.test in demo profiles of their own, their windows side by side on a
# virtual desktop (Xvfb with openbox), and real keyboard input (xdotool)
# through the menus' shortcuts and the dialogs' keys:
#   - chat: alice opens a conversation with bob from the Connect menu and sends
#     a line; bob's client keeps it in his message history and opens his
#     conversation window with alice, in which he answers;
#   - call-me: alice asks bob to call her back, with a short message; bob's
#     client records the request with that message;
#   - file: alice sends bob a file; bob saves it where he chooses, and it
#     arrives whole (same checksum);
#   - call: alice calls bob, he answers with Return, she hangs up with Escape.
# Each journey waits on what the user would see happen (windows by title,
# files in bob's profile), with time limits. Pictures of each journey's end
# are kept in BUILD_DIR/tests/install/screenshots/journey-*.png.
#   journeys_test.sh SOURCE_DIR BUILD_DIR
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

for tool in Xvfb openbox xdotool; do
    if ! command -v "$tool" >/dev/null; then
        echo "FAIL: $tool is missing (scripts/install-deps.sh installs it)"
        exit 1
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vemvox-journeys-test.XXXXXX")
pids=()
cleanup() {
    demo_end "${pids[@]}"
    demo_stop_services
    demo_end "${desktops[@]}"
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $1"
    if [[ -n ${DISPLAY:-} ]]; then
        "$xwindow" screen "$shots/journey-failed.png" >/dev/null 2>&1 &&
            echo "(the screen then: $shots/journey-failed.png)"
        echo "--- windows on the screen"
        xdotool search --onlyvisible --name . getwindowname %@ 2>/dev/null || true
    fi
    for name in alice bob; do
        echo "--- $name"
        cat "$work/$name.out" 2>/dev/null || true
        tail -n 30 "$work/$name/state/Vemvox/resip.log" 2>/dev/null || true
    done
    exit 1
}

# --- the desktop ----------------------------------------------------------------
screen_display=''
start_desktop screen 1280x1024
DISPLAY=$screen_display
export DISPLAY

# --- the services and the clients, as scripts/run.sh starts them -------------------
demo_start_services "$work/services" "$root/tests/peers/demo/demo-accounts.txt"
# shellcheck disable=SC1091
source "$work/services/services.env"

start_client() {
    local name=$1 account=$2 placement=$3
    demo_profile "$work/$name"
    mkdir -p "$work/$name/run" "$work/$name/home"
    chmod 700 "$work/$name/run"
    local -n out=${name}_env
    mapfile -t out < <(demo_env "$work/$name")
    # The null sound device, as run.sh uses on a machine without a sound card:
    # these journeys carry no sound. A home of its own: the file dialogs open there.
    out+=("XDG_RUNTIME_DIR=$work/$name/run" "HOME=$work/$name/home" VEMVOX_PORTABLE=0 VEMVOX_AUDIO_DEVICE=null)
    env "${out[@]}" "$program" -u "$account" -p demo -qwindowgeometry "$placement" >"$work/$name.out" 2>&1 &
    pids+=($!)
    local -n pid=${name}_pid
    pid=$!
}
# shellcheck disable=SC2034  # filled through namerefs
alice_env=() bob_env=() alice_pid='' bob_pid=''
start_client alice alice@demo.test +60+60
start_client bob bob@demo.test +560+60

demo_wait_signed_in alice_env 120 "sip:bob_AT_demo.test@" ||
    fail "alice@demo.test did not sign in with bob@demo.test in her list"
demo_wait_signed_in bob_env 120 "sip:alice_AT_demo.test@" ||
    fail "bob@demo.test did not sign in with alice@demo.test in his list"

# --- helpers: files, contacts, notices (journey_lib.sh has the windows') ----------
# The text of one of a client's XML files (the program writes them in UTF-16).
xml_text() {
    iconv -f UTF-16 -t UTF-8 "$1" 2>/dev/null || true
}
# Waits up to $2 seconds until the file $1 holds the text $3.
wait_file_text() {
    local file=$1 text=$3 end=$((SECONDS + $2))
    while ((SECONDS < end)); do
        if [[ -f $file ]] && xml_text "$file" | grep -qF -- "$text"; then return 0; fi
        sleep 0.2
    done
    return 1
}
# Starts a control client of $1 ("alice" or "bob") in the background that waits
# up to 60 s for the notice $2; its pid in $listener once it has attached.
listen_for() {
    local file=$work/$1-$3.listen
    local -n e=${1}_env
    env "${e[@]}" "$control" --timeout 60000 --until "NOTICE $2" >"$file" 2>&1 &
    listener=$!
    for _ in $(seq 100); do
        if grep -qs "^ATTACH" "$file"; then return 0; fi
        sleep 0.1
    done
    fail "$1's control interface did not attach"
}

wait_window "$alice_pid" Vemvox 60 || fail "alice's main window is not on the screen"
wait_window "$bob_pid" Vemvox 60 || fail "bob's main window is not on the screen"
shot_screen journey-signed-in

# --- chat -------------------------------------------------------------------------
message="Hello Bob, it is Alice: lunch at 12:30?"
menu_command "$alice_pid" c s "Select Friend"
pick_friend "$window"
wait_window "$alice_pid" "Bob Baker - Instant Message" 20 || fail "alice's conversation window with bob did not open"
alice_im=$window
activate "$alice_im" || fail "alice's conversation window did not take the focus"
xdotool type --clearmodifiers --delay 20 "$message"
xdotool key --clearmodifiers Return
bob_history=$work/bob/state/Vemvox/bob@demo.test/alice@demo.test_im.xml
wait_file_text "$bob_history" 30 "<Text>$message</Text>" ||
    fail "bob's message history does not hold alice's message; it holds: $(xml_text "$bob_history")"
xml_text "$bob_history" | grep -qF 'FriendlyName="Alice Archer"' ||
    fail "bob's message history does not name alice as the sender"
# His conversation window opens minimised; he opens it from the task bar.
wait_window_any "$bob_pid" "Alice Archer - Instant Message" 20 || fail "bob's conversation window with alice did not open"
activate "$window" || fail "bob's conversation window with alice could not be shown"
wait_window "$bob_pid" "Alice Archer - Instant Message" 10 || fail "bob's conversation window is not shown"
bob_im=$window
# Bob answers in that window; alice's history gets his line.
reply="Yes, see you at 12:30"
activate "$bob_im" || fail "bob's conversation window did not take the focus"
xdotool type --clearmodifiers --delay 20 "$reply"
xdotool key --clearmodifiers Return
alice_history=$work/alice/state/Vemvox/alice@demo.test/bob@demo.test_im.xml
wait_file_text "$alice_history" 30 "<Text>$reply</Text>" ||
    fail "alice's message history does not hold bob's answer; it holds: $(xml_text "$alice_history")"
shot_window "Alice Archer - Instant Message" journey-chat-bob
shot_screen journey-chat

# --- call-me ----------------------------------------------------------------------
callme_text="Call me after lunch"
menu_command "$alice_pid" c b "Select Friend"
pick_friend "$window"
wait_window "$alice_pid" "Call Me" 20 || fail "alice's call-me dialog did not open"
activate "$window" || fail "the call-me dialog did not take the focus"
# Send has the focus; the short message is the field before it.
xdotool key --clearmodifiers shift+Tab
xdotool type --clearmodifiers --delay 20 "$callme_text"
xdotool key --clearmodifiers alt+s
bob_events=$work/bob/data/Vemvox/bob@demo.test/eventLog.xml
wait_file_text "$bob_events" 30 "Msg=\"$callme_text\"" ||
    fail "bob's client did not record alice's call-me request; his event log holds: $(xml_text "$bob_events")"
xml_text "$bob_events" | grep -q '<CallMe .*TargetId="sip:alice_AT_demo.test@' ||
    fail "bob's call-me record does not name alice"
if wait_window "$bob_pid" Vemvox 10; then activate "$window" || true; fi
shot_window Vemvox journey-callme-bob
shot_screen journey-callme

# --- file transfer ----------------------------------------------------------------
sample=$work/alice/home/holiday-plan.bin
head -c 300000 /dev/urandom >"$sample"
saved=$work/bob/home/from-alice.bin
menu_command "$alice_pid" c f "Select Friend"
pick_friend "$window"
wait_window "$alice_pid" "Choose a file" 20 || fail "alice's file dialog did not open"
activate "$window" || fail "alice's file dialog did not take the focus"
xdotool type --clearmodifiers --delay 10 "$sample"
xdotool key --clearmodifiers Return
wait_window "$bob_pid" "Receiving file - holiday-plan.bin" 30 || fail "bob's client did not offer him alice's file"
receiving=$window
activate "$receiving" || fail "bob's receiving dialog did not take the focus"
xdotool key --clearmodifiers alt+s
wait_window "$bob_pid" "Choose a file name" 20 || fail "bob's save dialog did not open"
activate "$window" || fail "bob's save dialog did not take the focus"
# The offered name is selected: typing replaces it.
xdotool key --clearmodifiers ctrl+a
xdotool type --clearmodifiers --delay 10 "$saved"
xdotool key --clearmodifiers Return
want=$(sha256sum <"$sample")
end=$((SECONDS + 60))
got=''
while ((SECONDS < end)); do
    if [[ -f $saved ]]; then
        got=$(sha256sum <"$saved")
        [[ $got == "$want" ]] && break
    fi
    sleep 0.2
done
[[ $got == "$want" ]] ||
    fail "alice's file did not arrive whole at bob's ($(stat -c %s "$saved" 2>/dev/null || echo no) bytes of $(stat -c %s "$sample"))"
# Once saved, the window is titled with the name he chose.
shot_window "Receiving file - $(basename "$saved")" journey-file-bob
shot_screen journey-file

# --- call --------------------------------------------------------------------------
# Alice calls bob from the Connect menu; bob answers with Return in his window
# and alice hangs up with Escape in hers. The control interface tells each
# step (0x8001 rings, 0x8003 connected, 0x8004 finished).
listen_for bob 0x8001 ring
ring=$listener
listen_for alice 0x8003 connected
alice_connected=$listener
listen_for bob 0x8003 connected
bob_connected=$listener
menu_command "$alice_pid" c c "Select Friend"
pick_friend "$window"
wait "$ring" || fail "bob's client never rang"
wait_window "$bob_pid" Vemvox 10 || fail "bob's main window is gone"
activate "$window" || fail "bob's main window did not take the focus"
xdotool key --clearmodifiers Return
wait "$bob_connected" || fail "bob's Return did not answer the call"
wait "$alice_connected" || fail "alice's client did not learn that bob answered"
shot_screen journey-call
listen_for alice 0x8004 finished
alice_finished=$listener
listen_for bob 0x8004 finished
bob_finished=$listener
wait_window "$alice_pid" Vemvox 10 || fail "alice's main window is gone"
activate "$window" || fail "alice's main window did not take the focus"
xdotool key --clearmodifiers Escape
wait "$alice_finished" || fail "alice's Escape did not end the call"
wait "$bob_finished" || fail "bob's client did not learn that the call ended"
shot_screen journey-call-ended

echo "journeys test passed: alice chatted with bob, asked him to call her back, sent him a file and called him, all through the windows"
