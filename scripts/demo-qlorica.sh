#!/usr/bin/env bash
# Shows qlorica at work on this machine alone: starts our STUN server (on
# 127.0.0.1 and 127.0.0.2), the chargen test server and a report receiver on
# loopback, runs qlorica with the line the client uses, and prints the report
# the receiver got. Expects a built tree (scripts/test.sh builds it, or
# cmake --build build --target qlorica stun_peer chargen_peer http_receiver_peer).
# Arguments replace the default options "-vmfhsipb -a 10 --rtt".
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VEMVOX_BUILD_DIR:-$root/build}
peers=$build/tests/peers
qlorica=$build/lorica/qlorica

for bin in "$qlorica" "$peers/stun/stun_peer" "$peers/chargen/chargen_peer" "$peers/http/http_receiver_peer"; do
    if [[ ! -x $bin ]]; then
        echo "demo-qlorica.sh: $bin is missing; build it first:" >&2
        echo "  cmake --build build --target qlorica stun_peer chargen_peer http_receiver_peer" >&2
        exit 1
    fi
done

work=$(mktemp -d /tmp/qlorica-demo.XXXXXX)
# The peers' pids, recorded in this shell (never in a subshell, where they
# would be lost), are stopped on every way out: the end, an error, Ctrl+C, a
# closed terminal, or the reader of a pipe going away.
pids=()
cleanup() {
    trap - EXIT INT TERM HUP PIPE
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 141' PIPE
trap 'exit 143' TERM

# Starts a peer in the background of this shell. Its output goes to files only,
# so it never holds this script's output (a pipe into tee) open.
start_peer() {
    local name=$1
    shift
    "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err" &
    pids+=($!)
}

# Waits (up to 10 s) for a peer's "ready <address>" line and prints the address.
peer_address() {
    local name=$1
    for _ in $(seq 100); do
        if grep -q '^ready ' "$work/$name.out" 2>/dev/null; then
            awk '/^ready /{print $2; exit}' "$work/$name.out"
            return 0
        fi
        sleep 0.1
    done
    echo "demo-qlorica.sh: $name did not start" >&2
    cat "$work/$name.err" >&2
    return 1
}

mkdir -p "$work/received" "$work/state" "$work/config"
start_peer stun "$peers/stun/stun_peer"
start_peer chargen "$peers/chargen/chargen_peer"
start_peer receiver "$peers/http/http_receiver_peer" --out "$work/received"
stun=$(peer_address stun)
chargen=$(peer_address chargen)
receiver=$(peer_address receiver)

if [[ $# -gt 0 ]]; then options=("$@"); else options=(-vmfhsipb -a 10 --rtt); fi
echo "STUN server $stun (alternate 127.0.0.2), chargen server $chargen, receiver http://$receiver/NAT/receiver.php"
echo "running: qlorica ${options[*]} $stun   (the hairpin test alone takes about 10 s)"
start=$(date +%s)
# In the background and waited for, so that a signal is acted on at once, not
# after the run.
env XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config" \
    QLORICA_CHARGEN_SERVER="$chargen" QLORICA_UPLOAD_URL="http://$receiver/NAT/receiver.php" \
    "$qlorica" "${options[@]}" "$stun" </dev/null >"$work/trace.out" &
pids+=($!)
code=0
wait "${pids[-1]}" || code=$?
echo "qlorica ended with exit code $code after $(( $(date +%s) - start )) s; its trace has $(wc -l <"$work/trace.out") lines."
if [[ -f $work/received/body-1 ]]; then
    echo "The receiver got this report:"
    cat "$work/received/body-1"
else
    echo "The receiver got no report."
fi
