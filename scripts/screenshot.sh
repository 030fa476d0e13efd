#!/usr/bin/env bash
# Makes the README's picture of the signed-in main window: starts the fake
# services on loopback (as scripts/run.sh does), a second client signed in as
# bob@demo.test (so a buddy shows online), and the client signed in as
# alice@demo.test on a virtual X server (Xvfb), waits until its contact list is
# filled, and saves the window to docs/main-window.png.
#   scripts/screenshot.sh [OUTPUT.png]
# Builds what it runs in an existing build tree (scripts/run.sh or
# scripts/test.sh makes one); VEMVOX_BUILD_DIR names another.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VEMVOX_BUILD_DIR:-$root/build}
output=${1:-$root/docs/main-window.png}
if [[ -f $build/CMakeCache.txt ]]; then
    cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target vemvox vemvox_translations \
        vemvox-control vx-xwindow stun_peer vx-fake-sip-service vx-fake-account-service >/dev/null
fi
program=$build/velmar/Vemvox-QT/vemvox
control=$build/tools/vemvox-control/vemvox-control
xwindow=$build/tests/peers/xwindow/vx-xwindow
for bin in "$program" "$control" "$xwindow" "$build/tests/peers/sip-service/vx-fake-sip-service" \
    "$build/tests/peers/account-service/vx-fake-account-service" "$build/tests/peers/stun/stun_peer"; do
    if [[ ! -x $bin ]]; then
        echo "screenshot.sh: $bin is missing; make a build tree first (scripts/run.sh)" >&2
        exit 1
    fi
done

# shellcheck source=scripts/demo-services.sh
source "$root/scripts/demo-services.sh"
work=$(mktemp -d /tmp/vemvox-shot.XXXXXX)
pids=()
cleanup() {
    demo_end "${pids[@]}"
    demo_stop_services
    rm -rf "$work"
}
trap cleanup EXIT

demo_start_services "$work/services" "$root/tests/peers/demo/demo-accounts.txt"
# shellcheck disable=SC1091
source "$work/services/services.env"

# A client's environment: its own profile and runtime folder.
client_env() {
    local name=$1
    demo_profile "$work/$name"
    mkdir -p "$work/$name/run"
    chmod 700 "$work/$name/run"
    demo_env "$work/$name"
    echo "XDG_RUNTIME_DIR=$work/$name/run"
    echo "VEMVOX_AUDIO_DEVICE=null"
}

mapfile -t bob_env < <(client_env bob)
env "${bob_env[@]}" QT_QPA_PLATFORM=offscreen "$program" -u bob@demo.test -p demo >"$work/bob.out" 2>&1 &
pids+=($!)

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    if [[ -s $work/display ]]; then break; fi
    sleep 0.1
done
display=:$(cat "$work/display")

mapfile -t alice_env < <(client_env alice)
alice_env+=("DISPLAY=$display" QT_QPA_PLATFORM=xcb)
env "${alice_env[@]}" "$program" -u alice@demo.test -p demo >"$work/alice.out" 2>&1 &
pids+=($!)

if ! DISPLAY=$display "$xwindow" wait Vemvox 60000; then
    echo "screenshot.sh: the window did not appear; the program said:" >&2
    cat "$work/alice.out" >&2
    exit 1
fi
if ! demo_wait_signed_in bob_env 90 "sip:alice_AT_demo.test@" ||
    ! demo_wait_signed_in alice_env 90 "sip:bob_AT_demo.test@"; then
    echo "screenshot.sh: the clients did not sign in with their contact lists filled. Picture not" >&2
    echo "taken. The programs said:" >&2
    cat "$work/bob.out" "$work/alice.out" >&2
    exit 1
fi
echo "screenshot.sh: signed in as alice@demo.test (bob@demo.test online), contact list filled"
# Presence and the list's last paint.
sleep 2
mkdir -p "$(dirname "$output")"
DISPLAY=$display "$xwindow" shot Vemvox "$output"
echo "screenshot.sh: saved $output"
