#!/usr/bin/env bash
# What scripts/run.sh sets up, checked end to end without a screen: the fake
# services with the demo accounts, and two clients in demo profiles of their
# own (offscreen) that must sign in and list each other, as the control
# interface reports.
#   demo_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
root=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
program=$build/velmar/Vemvox-QT/vemvox
control=$build/tools/vemvox-control/vemvox-control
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
    out+=("XDG_RUNTIME_DIR=$work/$name/run" QT_QPA_PLATFORM=offscreen VEMVOX_AUDIO_DEVICE=null VEMVOX_PORTABLE=0)
    # Under the sanitizers the leak check stays off: a report at exit would
    # make the program restart itself rather than end.
    out+=("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0")
    env "${out[@]}" "$program" -u "$account" -p demo >"$work/$name.out" 2>&1 &
    pids+=($!)
}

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
echo "demo test passed: both demo accounts signed in at the fake services and list each other"
