#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program as far as it exists.
# Arguments are passed on to the program.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

if [[ -x build/velmar/Vemvox-QT/vemvox ]]; then
    exec build/velmar/Vemvox-QT/vemvox "$@"
fi
if [[ -x scripts/demo-qlorica.sh ]]; then
    exec scripts/demo-qlorica.sh "$@"
fi
echo "run.sh: built. The client's window is not part of this tree yet; the state-machine"
echo "benchmark shows the core framework at work:"
exec build/bench/statemachine/bench_statemachine --benchmark_min_time=0.2
