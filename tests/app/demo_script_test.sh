#!/usr/bin/env bash
# scripts/demo-qlorica.sh stops every process it starts: at its end with its
# output piped into tee, and when it is stopped half way. Each run gets a
# session of its own, so whatever it leaves behind is easy to find.
#   demo_script_test.sh <source tree> <build tree>
set -euo pipefail
root=$1
export VEMVOX_BUILD_DIR=$2
work=$(mktemp -d /tmp/demo-script-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

left_in_session() {
    local sid=$1
    for _ in $(seq 50); do
        if ! ps -eo sid=,pid=,args= | awk -v s="$sid" '$1 == s' | grep -q .; then
            return 1
        fi
        sleep 0.1
    done
    ps -eo sid=,pid=,args= | awk -v s="$sid" '$1 == s'
    return 0
}

# 1. The whole run, read through a pipe: it must end, and leave nothing.
setsid bash -c 'echo $$ >"$1/sid1"; bash "$2/scripts/demo-qlorica.sh" -m | tee "$1/out1" >/dev/null' \
    _ "$work" "$root" &
runner=$!
for _ in $(seq 1200); do
    kill -0 "$runner" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$runner" 2>/dev/null; then
    echo "FAIL: the demo piped into tee did not end within 120 s"
    kill -TERM -- "-$(cat "$work/sid1")" 2>/dev/null || true
    exit 1
fi
wait "$runner" || { echo "FAIL: the demo failed:"; cat "$work/out1"; exit 1; }
grep -q '^qlorica ended with exit code' "$work/out1" || { echo "FAIL: no end line:"; cat "$work/out1"; exit 1; }
if left_in_session "$(cat "$work/sid1")"; then
    echo "FAIL: processes left running after the piped run"
    exit 1
fi

# 2. Stopped while qlorica runs: it ends at once and leaves nothing.
setsid bash -c 'echo $$ >"$1/sid2"; exec bash "$2/scripts/demo-qlorica.sh" -vmfhsipb -a 10' \
    _ "$work" "$root" >"$work/out2" 2>&1 &
runner=$!
for _ in $(seq 300); do
    grep -q '^running: ' "$work/out2" 2>/dev/null && break
    sleep 0.1
done
grep -q '^running: ' "$work/out2" || { echo "FAIL: the demo did not start:"; cat "$work/out2"; exit 1; }
kill -TERM "$runner"
code=0
wait "$runner" || code=$?
if [[ $code -ne 143 ]]; then
    echo "FAIL: stopped demo ended with $code, expected 143"
    exit 1
fi
if left_in_session "$(cat "$work/sid2")"; then
    echo "FAIL: processes left running after the demo was stopped"
    exit 1
fi
echo "demo script stops its peers on every way out"
