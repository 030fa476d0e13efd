#!/usr/bin/env bash
# Installs every Debian package the build and the tests need.
# The lists live in scripts/deps/*.txt (one package per line, '#' starts a comment).
# Idempotent: when everything is present it only asks dpkg and returns.
#
#   install-deps.sh           the build's and the tests' packages
#   install-deps.sh --bench   those and the benchmarks' own (scripts/deps/bench/*.txt),
#                             which the tests never need
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

lists=("$here"/deps/*.txt)
if [[ ${1:-} == --bench ]]; then
    lists+=("$here"/deps/bench/*.txt)
elif [[ $# -gt 0 ]]; then
    echo "usage: $0 [--bench]" >&2
    exit 2
fi

mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "${lists[@]}" | grep -v '^$' | sort -u)

missing=()
for p in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if ((${#missing[@]} == 0)); then
    exit 0
fi

SUDO=()
if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
export DEBIAN_FRONTEND=noninteractive

echo "install-deps: installing ${missing[*]}"

# Several test peers (squid, kamailio, coturn) are daemons: keep apt from starting
# them system-wide; the tests start their own instances on loopback.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${SUDO[@]}" tee "$policy" >/dev/null
    "${SUDO[@]}" chmod 755 "$policy"
    made_policy=1
fi
cleanup() { if ((made_policy)); then "${SUDO[@]}" rm -f "$policy"; fi; }
trap cleanup EXIT

"${SUDO[@]}" apt-get update -qq || "${SUDO[@]}" apt-get update
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
