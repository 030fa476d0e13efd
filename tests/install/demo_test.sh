#!/usr/bin/env bash
# What scripts/run.sh sets up, checked end to end without a screen: the fake
# services with the demo accounts, and two clients in demo profiles of their
# own (offscreen, each on the file sound device with a tone of its own as
# microphone) that must sign in and list each other, as the control interface
# reports; then alice calls bob through the services, bob's client rings and
# answers, each hears the other's tone, and alice hangs up.
#   demo_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
root=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
program=$build/velmar/Vemvox-QT/vemvox
control=$build/tools/vemvox-control/vemvox-control
tone=$build/tests/install/vx-tone
# shellcheck source=scripts/demo-services.sh
source "$root/scripts/demo-services.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/vemvox-demo-test.XXXXXX")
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

start_client() {
    local name=$1 account=$2
    demo_profile "$work/$name"
    mkdir -p "$work/$name/run"
    chmod 700 "$work/$name/run"
    local -n out=${name}_env
    mapfile -t out < <(demo_env "$work/$name")
    out+=("XDG_RUNTIME_DIR=$work/$name/run" QT_QPA_PLATFORM=offscreen VEMVOX_PORTABLE=0)
    out+=(VEMVOX_AUDIO_DEVICE=file "VEMVOX_AUDIO_IN=$work/$name-mic.wav" "VEMVOX_AUDIO_OUT=$work/$name-speaker.wav")
    # Under the sanitizers the leak check stays off: a report at exit would
    # make the program restart itself rather than end.
    out+=("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0")
    env "${out[@]}" "$program" -u "$account" -p demo >"$work/$name.out" 2>&1 &
    pids+=($!)
}

# Long enough for the whole test: the file device does not start it again.
"$tone" write "$work/alice-mic.wav" 1000 300
"$tone" write "$work/bob-mic.wav" 1500 300
alice_env=() bob_env=()
start_client alice alice@demo.test
start_client bob bob@demo.test

code=0
demo_wait_signed_in alice_env 120 "sip:bob_AT_demo.test@" || code=$?
if ((code == 2)); then
    echo "FAIL: the program's control interface refuses the attach; the program said:"
    cat "$work/alice.out"
    exit 1
fi
if ((code != 0)); then
    echo "FAIL: alice@demo.test did not sign in with bob@demo.test in her list; the program said:"
    cat "$work/alice.out"
    tail -n 30 "$work/alice/state/Vemvox/resip.log" 2>/dev/null || true
    exit 1
fi
if ! demo_wait_signed_in bob_env 120 "sip:alice_AT_demo.test@"; then
    echo "FAIL: bob@demo.test did not sign in with alice@demo.test in his list; the program said:"
    cat "$work/bob.out"
    exit 1
fi

fail() {
    echo "FAIL: $1; the programs said:"
    for name in alice bob; do
        echo "--- $name"
        cat "$work/$name.out"
        tail -n 40 "$work/$name/state/Vemvox/resip.log" 2>/dev/null || true
    done
    echo "--- the SIP service"
    tail -n 20 "$work/services/sip.out" 2>/dev/null || true
    exit 1
}
control_of() {
    local -n e=$1
    shift
    env "${e[@]}" "$control" "$@"
}
# Starts a control client of $1 in the background that waits for $2; its pid in
# $listener once it has attached.
listen_for() {
    local file=$work/$1-$3.out
    control_of "${1}_env" --timeout 60000 --until "$2" >"$file" 2>&1 &
    listener=$!
    for _ in $(seq 100); do
        if grep -q "^ATTACH" "$file"; then return 0; fi
        sleep 0.1
    done
    fail "$1's control interface did not attach"
}

# Alice dials bob's address; bob's client rings and he answers.
listen_for bob "NOTICE 0x8001" ring
ring=$listener
control_of alice_env --listen 2000 "CALL bob@demo.test" >"$work/alice-call.out" 2>&1 || true
if grep -q "ERROR" "$work/alice-call.out"; then
    fail "the call was refused: $(grep ERROR "$work/alice-call.out")"
fi
wait "$ring" || fail "bob's client never rang"
control_of bob_env --listen 500 msg:3030 >/dev/null 2>&1 || fail "bob could not answer"
"$tone" wait "$work/bob-speaker.wav" 1000 25 30 || fail "bob never heard alice's tone"
"$tone" wait "$work/alice-speaker.wav" 1500 25 30 || fail "alice never heard bob's tone"

# Alice hangs up: both clients say the call finished, and no more tone comes.
listen_for bob "NOTICE 0x8004" end
finished=$listener
control_of alice_env --timeout 30000 --until "NOTICE 0x8004" msg:3031 >"$work/alice-end.out" 2>&1 ||
    fail "alice's client did not end the call"
wait "$finished" || fail "bob's client did not learn that the call ended"
sleep 1
before=$("$tone" count "$work/bob-speaker.wav" 1000)
sleep 2
after=$("$tone" count "$work/bob-speaker.wav" 1000)
if ((after - before > 10)); then
    fail "bob still hears alice after the hang-up ($before then $after blocks of her tone)"
fi
echo "demo test passed: both demo accounts signed in and list each other, and alice called bob through the fake services with sound both ways"
