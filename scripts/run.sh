#!/usr/bin/env bash
# Installs what is missing, builds the tree and starts the client, vemvox.
# Arguments are passed on to the program.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
# CMAKE_BUILD_PARALLEL_LEVEL (a standard CMake variable) limits the build's
# jobs; without it every core is used.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

if [[ -x build/velmar/Vemvox-QT/vemvox ]]; then
    exec build/velmar/Vemvox-QT/vemvox "$@"
fi
echo "run.sh: the program was not built" >&2
exit 1
