#!/usr/bin/env bash
# scripts/run.sh itself, as a user runs it twice on a desktop (Xvfb here), in a
# copy of the tree whose build folder holds the built programs and whose
# package and build steps do nothing: each run prints its client's control
# socket, which answers; the two windows open side by side; the second run
# uses the first run's services, says so, and leaves them running when its
# client ends; the first run stops them when its client ends. Without a
# display run.sh stops before it installs, starts or writes anything.
# Pictures of the screen with both windows, and with a call between them, are
# kept in BUILD_DIR/tests/install/screenshots/demo-*.png.
#   run_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
root=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
control=$build/tools/vemvox-control/vemvox-control
xwindow=$build/tests/peers/xwindow/vx-xwindow
shots=$build/tests/install/screenshots
mkdir -p "$shots"

work=$(mktemp -d "${TMPDIR:-/tmp}/vemvox-run-test.XXXXXX")
sessions=()
xvfb=
cleanup() {
    local pid
    # Each run.sh in a session of its own: its client ends with it, and its
    # trap stops the services it started.
    for pid in "${sessions[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
    for pid in "${sessions[@]}"; do
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL -- "-$pid" 2>/dev/null || true
    done
    if [[ -n $xvfb ]]; then kill "$xvfb" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $1"
    for f in "$work"/*.out; do
        echo "--- $f"
        cat "$f"
    done
    exit 1
}

# The tree: the real scripts and demo data; packages and builds are no-ops
# that leave a mark; the build folder links to the built programs.
tree=$work/tree
mkdir -p "$tree/scripts" "$tree/tests/peers/demo" "$work/bin"
cp "$root/scripts/run.sh" "$root/scripts/demo-services.sh" "$tree/scripts/"
cp "$root/tests/peers/demo/demo-accounts.txt" "$tree/tests/peers/demo/"
printf '#!/bin/sh\necho installed >>"%s/marks"\n' "$work" >"$tree/scripts/install-deps.sh"
printf '#!/bin/sh\necho built >>"%s/marks"\n' "$work" >"$work/bin/cmake"
chmod +x "$work/bin/cmake"
for program in velmar/Vemvox-QT/vemvox tools/vemvox-control/vemvox-control tests/peers/stun/stun_peer \
    tests/peers/sip-service/vx-fake-sip-service tests/peers/account-service/vx-fake-account-service; do
    mkdir -p "$(dirname "$tree/build/$program")"
    ln -s "$build/$program" "$tree/build/$program"
done
base_env=(PATH="$work/bin:$PATH" HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" VEMVOX_AUDIO_DEVICE=null)

# Without a display: a message and exit code 1, nothing installed, built,
# started or written.
code=0
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "${base_env[@]}" bash "$tree/scripts/run.sh" \
    >"$work/nodisplay.out" 2>&1 || code=$?
if ((code == 0)) || ! grep -q "no display" "$work/nodisplay.out" || [[ -e $work/marks || -e $tree/build/demo ]]; then
    fail "run.sh without a display did not stop at once (exit code $code)"
fi

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do
    [[ -s $work/display ]] && break
    sleep 0.1
done
[[ -s $work/display ]] || fail "Xvfb did not start"
display=:$(head -n1 "$work/display")

# Starts run.sh with the arguments in a session of its own; its output in
# $work/NAME.out, its client's control socket in $socket once it is signed in.
start_run() {
    local name=$1
    shift
    env "${base_env[@]}" DISPLAY="$display" setsid bash "$tree/scripts/run.sh" "$@" >"$work/$name.out" 2>&1 &
    sessions+=($!)
    socket=
    for _ in $(seq 300); do
        socket=$(sed -n 's/^Control socket of this client: //p' "$work/$name.out" | head -n1)
        [[ -n $socket ]] && break
        sleep 0.1
    done
    [[ -n $socket ]] || fail "run.sh ($name) did not print its client's control socket"
    # The client makes its socket once it runs.
    local end=$((SECONDS + 60))
    until "$control" --socket "$socket" --timeout 5000 --until "NOTICE 0x800F" >"$work/$name-attach.out" 2>&1; do
        ((SECONDS < end)) || fail "the control socket run.sh ($name) printed does not lead to its signed-in client"
        sleep 0.5
    done
}

start_run alice
alice_socket=$socket
start_run bob --second
bob_socket=$socket
grep -q "uses the fake services of the first client" "$work/bob.out" ||
    fail "the second run does not say that it uses the first run's services"
if grep -q "until this client ends" "$work/bob.out"; then
    fail "the second run claims the services run until its client ends"
fi

# Side by side: two windows that do not overlap.
for _ in $(seq 100); do
    mapfile -t places < <(DISPLAY=$display "$xwindow" list Vemvox)
    ((${#places[@]} == 2)) && break
    sleep 0.1
done
((${#places[@]} == 2)) || fail "not two main windows on the screen: ${places[*]}"
DISPLAY=$display "$xwindow" screen "$shots/demo-side-by-side.png" || true
read -r ax ay aw ah <<<"${places[0]}"
read -r bx by bw bh <<<"${places[1]}"
if ((ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah)); then
    fail "the windows overlap: ${places[0]} and ${places[1]}"
fi

# A call from alice to bob in the windows, pictured while it is up, and one
# to an account that is not signed in, pictured once it failed.
"$control" --socket "$bob_socket" --timeout 30000 --until "NOTICE 0x8001" >"$work/bob-ring.out" 2>&1 &
ring=$!
for _ in $(seq 100); do
    grep -q "^ATTACH" "$work/bob-ring.out" && break
    sleep 0.1
done
"$control" --socket "$alice_socket" --listen 500 "CALL bob@demo.test" >/dev/null 2>&1 || true
wait "$ring" || fail "bob's window never rang"
"$control" --socket "$bob_socket" --listen 1500 msg:3030 >/dev/null 2>&1 || true
DISPLAY=$display "$xwindow" screen "$shots/demo-call.png" || true
"$control" --socket "$alice_socket" --timeout 10000 --until "NOTICE 0x8004" msg:3031 >/dev/null 2>&1 ||
    fail "alice's window did not end the call"
"$control" --socket "$alice_socket" --listen 1500 "CALL carol@demo.test" >/dev/null 2>&1 || true
DISPLAY=$display "$xwindow" screen "$shots/demo-call-failed.png" || true

services=$tree/build/demo/services/services.env
services_alive() {
    local DEMO_PIDS pid
    DEMO_PIDS=$(sed -n 's/^DEMO_PIDS="\(.*\)"$/\1/p' "$services")
    [[ -n $DEMO_PIDS ]] || return 1
    for pid in $DEMO_PIDS; do kill -0 "$pid" 2>/dev/null || return 1; done
}
wait_run_end() {
    local pid=$1
    for _ in $(seq 300); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    return 1
}

# Bob's client ends: the services stay, and his run.sh does not say it stops them.
"$control" --socket "$bob_socket" --listen 500 EXIT >/dev/null 2>&1 || true
wait_run_end "${sessions[1]}" || fail "the second run.sh did not end with its client"
if grep -q "stopping the fake services" "$work/bob.out"; then
    fail "the second run.sh claims to stop services it did not start"
fi
services_alive || fail "the first run's services stopped when the second client ended"

# Alice's client ends: her run.sh stops the services it started.
"$control" --socket "$alice_socket" --listen 500 EXIT >/dev/null 2>&1 || true
wait_run_end "${sessions[0]}" || fail "the first run.sh did not end with its client"
grep -q "stopping the fake services" "$work/alice.out" || fail "the first run.sh did not say it stops its services"
if services_alive; then
    fail "the services still run after the first run.sh ended"
fi
echo "run.sh test passed: sockets printed and answering, windows side by side, services owned by the first run"
