#!/usr/bin/env bash
# CPU per call endpoint and resident size in a call, ours beside an open console
# SIP client's (baresip), measured in the same run: for each run and codec, our
# call (bench_voicecall, two engines in one process) and then two baresip
# processes calling each other directly on 127.0.0.1 (no registrar), the same
# length, codec and ptime (20 ms), both fed the same speech-like sound from a
# file and with voice processing off (baresip loads no echo, gain or noise
# module here).
#
#   bench/voicecall/compare.sh [BUILD_DIR] [SECONDS] [RUNS]     (build, 6, 3)
#
# It also reads the resident size of our agent in a call, one process each as
# in the client (bench_calls in-call), to stand beside baresip's.
#
# Run it pinned like the other benchmarks, e.g. `taskset -c 0-5 bench/voicecall/compare.sh`.
# baresip comes from scripts/install-deps.sh --bench.
#
# Both run their sound devices at 48 kHz and resample for PCMU. opus is
# measured twice on baresip's side: with its own encoder defaults (complexity
# 10, the audio application), as a user has it, and with our encoder's settings
# at 32 kbit/s (complexity 0, the VoIP application), each time beside a call of
# ours.
#
# What differs between the two, and cannot be set the same:
# - No packaged baresip player discards sound at a steady pace (ALSA's null
#   device does not wait), so its player is the bridge module's, which is never
#   asked for sound here: decoding still happens for every packet, but the
#   player's own wake-up every 20 ms is missing from baresip's figure.
# - baresip keeps the whole input file in memory; its resident size is also
#   given less the file.
set -euo pipefail

build=${1:-build}
seconds=${2:-6}
runs=${3:-3}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[[ $build = /* ]] || build=$(cd "$here/../.." && cd "$build" && pwd)

die() {
    echo "compare.sh: $*" >&2
    exit 1
}

[[ $seconds =~ ^[0-9]+$ && $seconds -ge 2 && $seconds -le 120 ]] || die "SECONDS must be 2 to 120"
[[ $runs =~ ^[0-9]+$ && $runs -ge 1 && $runs -le 20 ]] || die "RUNS must be 1 to 20"

ours=$build/bench/voicecall/bench_voicecall
[[ -x $ours ]] || die "$ours is missing: build the target bench_voicecall first"
# Our agent in a call, one process each, as in the client (PCMU): the memory
# figure beside baresip's.
agent=$build/bench/calls/bench_calls
[[ -x $agent ]] || die "$agent is missing: build the target bench_calls first"

command -v baresip >/dev/null ||
    die "baresip is not installed (the open client this compares with): run scripts/install-deps.sh --bench"
modules=/usr/lib/baresip/modules
for m in g711 opus aufile aubridge account menu rtcpsummary; do
    [[ -f $modules/$m.so ]] || die "baresip's module $m is missing from $modules (package baresip-core)"
done
[[ -r /proc/self/schedstat ]] || die "/proc/PID/schedstat is missing: the kernel keeps no CPU time per thread"

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Each process's CPU time so far in ns: the sum over its threads.
cpu_ns() {
    local sum=0 t v
    for t in /proc/"$1"/task/*/schedstat; do
        read -r v _ <"$t" 2>/dev/null || continue
        sum=$((sum + v))
    done
    echo "$sum"
}
status_kib() { awk -v k="$2:" '$1 == k { print $2 }' /proc/"$1"/status; }
pss_kib() { awk '$1 == "Pss:" { print $2 }' /proc/"$1"/smaps_rollup; }
now_ns() { date +%s%N; }

# The same sound our benchmark plays, at the codec's own rate, long enough for
# the whole call (baresip's file source stops at its end).
length=$((seconds + 15))
"$ours" speech "$work/speech48k.wav" 48000 "$length"

# Each baresip call has ports of its own (30 from here on, at most 60 calls):
# reused ports can still be held by the call before, or taken meanwhile.
port_base=$((21000 + ($$ % 6) * 1800))
calls_made=0

# Writes a config folder; $1 name, $2 SIP port, $3 first RTP port, $4 codec,
# $5 input file, $6 whether the call's bit rates are printed (on, off).
configure() {
    mkdir -p "$work/$1"
    cat >"$work/$1/config" <<EOF
poll_method epoll
net_interface 127.0.0.1
sip_listen 127.0.0.1:$2
rtp_ports $3-$(($3 + 9))
audio_source aufile,$5
audio_player aubridge,$1
audio_alert aubridge,alert-$1
module_path $modules
module g711.so
module opus.so
module aufile.so
module aubridge.so
module_app account.so
module_app menu.so
module_app rtcpsummary.so
statmode_default $6
opus_bitrate 32000
opus_stereo no
opus_sprop_stereo no
ausrc_srate 48000
auplay_srate 48000
EOF
    if [[ $4 = opus-ours ]]; then
        printf 'opus_complexity 0\nopus_application voip\n' >>"$work/$1/config"
    fi
    local codec=$4
    [[ $codec = opus* ]] && codec=opus/48000/1 # the module's name for mono opus
    echo "<sip:$1@127.0.0.1:$2>;regint=0;answermode=auto;ptime=20;audio_codecs=$codec" >"$work/$1/accounts"
}

# One baresip call; prints "CPU% CPU%-callee RSS-KiB PSS-KiB FILE-KiB" (CPU the
# caller's, resident figures the larger of the two processes). The callee prints
# its call's bit rates ten times a second, which proves the call flowed to its
# end (baresip counts no packets where a script could read them); the caller
# prints nothing, so it is the endpoint measured.
baresip_call() {
    local codec=$1 file=$work/speech48k.wav run=$2 base=$((port_base + $3 * 30))
    local a=$work/a$run$codec b=$work/b$run$codec
    local sa=$base sb=$((base + 2)) ra=$((base + 10)) rb=$((base + 20))
    local life=$((seconds + 4))
    # This runs in a subshell: its own processes go when it ends early.
    trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
    configure "a$run$codec" "$sa" "$ra" "$codec" "$file" off
    configure "b$run$codec" "$sb" "$rb" "$codec" "$file" on
    baresip -f "$b" -t $((life + 3)) >"$b.log" 2>&1 </dev/null &
    local pb=$!
    pids+=("$pb")
    sleep 0.5
    baresip -f "$a" -t "$life" -e "/dial sip:b$run$codec@127.0.0.1:$sb" >"$a.log" 2>&1 </dev/null &
    local pa=$!
    pids+=("$pa")
    local i
    for ((i = 0; i < 100; ++i)); do
        if grep -qs "Call established" "$a.log" && grep -qs "Call established" "$b.log"; then break; fi
        sleep 0.1
    done
    if ((i == 100)); then
        echo "compare.sh: the baresip call ($codec) did not start; caller's log:" >&2
        tail -n 20 "$a.log" >&2
        exit 1
    fi
    sleep 1 # codecs and buffers settle, as in bench_voicecall
    local ca0 cb0 t0 ca1 cb1 t1 rss pss
    ca0=$(cpu_ns "$pa") cb0=$(cpu_ns "$pb") t0=$(now_ns)
    sleep "$seconds"
    ca1=$(cpu_ns "$pa") cb1=$(cpu_ns "$pb") t1=$(now_ns)
    if [[ ! -d /proc/$pa || ! -d /proc/$pb ]] || grep -qs "session closed" "$a.log" "$b.log"; then
        echo "compare.sh: the baresip call ($codec) ended before its $seconds s were measured; callee's log:" >&2
        tail -n 20 "$b.log" >&2
        exit 1
    fi
    rss=$(( $(status_kib "$pa" VmRSS) > $(status_kib "$pb" VmRSS) ? $(status_kib "$pa" VmRSS) : $(status_kib "$pb" VmRSS) ))
    pss=$(( $(pss_kib "$pa") > $(pss_kib "$pb") ? $(pss_kib "$pa") : $(pss_kib "$pb") ))
    wait "$pa" "$pb" || true
    pids=()
    # The callee's last bit rates before the hang-up, in and out: a call that
    # did not flow both ways to the end measures nothing.
    local rates rx tx
    rates=$(sed 's/\r/\n/g' "$b.log" | sed -n '/session closed/q; s/.*audio=\([0-9]*\)\/\([0-9]*\) (bit\/s).*/\1 \2/p' | tail -n 1)
    read -r rx tx <<<"${rates:-0 0}"
    if ((rx < 16000 || tx < 16000)); then
        echo "compare.sh: the baresip call ($codec) ended at $rx bit/s in, $tx bit/s out; callee's log:" >&2
        tail -n 20 "$b.log" >&2
        exit 1
    fi
    local loaded
    loaded=$(sed -n 's/.*aufile: loaded \([0-9]*\) bytes.*/\1/p' "$a.log" | head -n 1)
    awk -v a=$((ca1 - ca0)) -v b=$((cb1 - cb0)) -v w=$((t1 - t0)) -v r="$rss" -v p="$pss" -v f="${loaded:-0}" \
        'BEGIN { printf "%.2f %.2f %d %d %d\n", a / w * 100, b / w * 100, r, p, f / 1024 }'
}

# One call of ours; prints "CPU% RSS-MiB".
our_call() {
    local line
    line=$("$ours" "${1%-ours}" off "$seconds") || die "bench_voicecall $1 failed"
    sed -n 's/.*: \([0-9.]*\) % of a core per endpoint, resident \([0-9.]*\) MiB.*/\1 \2/p' <<<"$line"
}

# Our agent's resident size in a call, in MiB (the caller of bench_calls in-call).
agent_rss() {
    local out
    out=$("$agent" in-call "$seconds" 2>"$work/agent.log") || {
        tail -n 20 "$work/agent.log" >&2
        die "bench_calls in-call failed"
    }
    sed -n 's/^caller in a call for [0-9]* s: RSS \([0-9.]*\) MiB.*/\1/p' <<<"$out"
}

agent_runs=""
declare -A our_cpu their_cpu their_rss their_rss_nofile their_pss our_rss ratio
codecs=(PCMU opus opus-ours)
echo "$runs runs of ${seconds} s calls, ptime 20 ms, voice processing off; CPU in % of one core per endpoint"
for ((run = 1; run <= runs; ++run)); do
    a=$(agent_rss)
    [[ -n $a ]] || die "no figure from bench_calls in-call"
    printf "run %d our agent in a PCMU call (one process, bench_calls in-call): resident %s MiB\n" "$run" "$a"
    agent_runs+="$a "
    for codec in "${codecs[@]}"; do
        ourline=$(our_call "$codec") || exit 1
        theirline=$(baresip_call "$codec" "$run" "$calls_made") || exit 1
        calls_made=$((calls_made + 1))
        read -r oc orss <<<"$ourline"
        read -r bc bcb brss bpss bfile <<<"$theirline"
        [[ -n $oc && -n $bc ]] || die "no figures from the $codec calls"
        r=$(awk -v o="$oc" -v b="$bc" 'BEGIN { printf "%.2f", (b > 0) ? o / b : 0 }')
        printf "run %d %-9s ours %5.2f %%  baresip %5.2f %% (callee %.2f)  ratio %s   resident: ours %s MiB (both endpoints), baresip %.1f MiB RSS, %.1f MiB Pss (its file %d KiB)\n" \
            "$run" "$codec" "$oc" "$bc" "$bcb" "$r" "$orss" "$(awk -v k="$brss" 'BEGIN{print k/1024}')" \
            "$(awk -v k="$bpss" 'BEGIN{print k/1024}')" "$bfile"
        our_cpu[$codec]+="$oc "
        their_cpu[$codec]+="$bc "
        ratio[$codec]+="$r "
        our_rss[$codec]+="$orss "
        their_rss[$codec]+="$(awk -v k="$brss" 'BEGIN{printf "%.1f", k/1024}') "
        their_rss_nofile[$codec]+="$(awk -v k="$brss" -v f="$bfile" 'BEGIN{printf "%.1f", (k - f)/1024}') "
        their_pss[$codec]+="$(awk -v k="$bpss" 'BEGIN{printf "%.1f", k/1024}') "
    done
done

# min / median / max of a list of numbers
mmm() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { printf "%s / %s / %s", v[1], v[int((NR + 1) / 2)], v[NR] }'; }

echo
echo "min / median / max over $runs runs"
printf "%-9s %-20s %-20s %-20s %-22s %-20s %-22s %s\n" codec "ours CPU %" "baresip CPU %" "ratio ours/baresip" \
    "ours RSS MiB (2 ends)" "baresip RSS MiB" "baresip RSS less file" "baresip Pss MiB"
for codec in "${codecs[@]}"; do
    printf "%-9s %-20s %-20s %-20s %-22s %-20s %-22s %s\n" "$codec" "$(mmm "${our_cpu[$codec]}")" "$(mmm "${their_cpu[$codec]}")" \
        "$(mmm "${ratio[$codec]}")" "$(mmm "${our_rss[$codec]}")" "$(mmm "${their_rss[$codec]}")" \
        "$(mmm "${their_rss_nofile[$codec]}")" "$(mmm "${their_pss[$codec]}")"
done
printf "our agent in a PCMU call, resident MiB: %s\n" "$(mmm "$agent_runs")"
