#!/usr/bin/env bash
# Installs what is missing, builds the client, vemvox, and starts it.
#
#   scripts/run.sh [PROGRAM ARGUMENTS...]
#   scripts/run.sh --second [PROGRAM ARGUMENTS...]
#
# The client's service addresses are settings whose defaults name the
# operator's hosts. When the user's settings name no account service
# ("soapDomain" in ~/.config/Kelbrin/Vemvox.ini), this script starts the
# project's fake account, SIP and STUN services on 127.0.0.1 with demo
# accounts (tests/peers/demo/demo-accounts.txt), signs the client in as
# alice@demo.test with a profile of its own under build/demo/, and stops the
# services when the client ends. --second starts another client, signed in as
# bob@demo.test with its own profile, at the services of the running first one
# (or at services of its own when none runs); the two windows open side by
# side. Each run prints where its client's control socket is.
# CMAKE_BUILD_PARALLEL_LEVEL limits the build's jobs (default: every core).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

second=0
if [[ ${1:-} == --second ]]; then
    second=1
    shift
fi

# Without a screen the client cannot start: say so before anything is
# installed, started or written.
if [[ -z ${DISPLAY:-}${WAYLAND_DISPLAY:-} && -z ${QT_QPA_PLATFORM:-} ]]; then
    echo "run.sh: no display (DISPLAY is not set); start it from a desktop session," >&2
    echo "        or under Xvfb: xvfb-run -a scripts/run.sh" >&2
    exit 1
fi

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only what this script runs and `cmake --install` takes: the program with its
# data and style plug-in, qlorica, the control interface's command-line client
# and the fake services (scripts/test.sh builds everything).
cmake --build build -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target \
    vemvox vemvox_translations vemvoxstyle qlorica vemvox-control stun_peer vx-fake-sip-service vx-fake-account-service

build=$root/build
program=$build/velmar/Vemvox-QT/vemvox
if [[ ! -x $program ]]; then
    echo "run.sh: the program was not built" >&2
    exit 1
fi

user_ini=${XDG_CONFIG_HOME:-$HOME/.config}/Kelbrin/Vemvox.ini
if [[ $second == 0 && -f $user_ini ]] && grep -Eq '^soapDomain=.+' "$user_ini"; then
    echo "run.sh: using the account service set in $user_ini"
    exec "$program" "$@"
fi

# shellcheck source=scripts/demo-services.sh
source scripts/demo-services.sh
demo=$build/demo
services=$demo/services
mkdir -p "$demo"
chmod 700 "$demo"

runtime=$(mktemp -d /tmp/vemvox-demo.XXXXXX)
# Whether this run started the services (and so stops them) or uses those of
# the first client's run.
own_services=0
cleanup() {
    if ((own_services)); then demo_stop_services; fi
    rm -rf "$runtime"
}
trap cleanup EXIT
# Ctrl+C reaches the client too, which closes by itself (signing out at the
# services first); the script goes on once it has ended. Signals that come
# before the client runs end the script at once.
trap 'exit 130' INT
trap 'exit 143' TERM

if [[ $second == 1 ]] && demo_services_alive "$services"; then
    echo "run.sh: joining the fake services of the first client"
else
    if demo_services_alive "$services"; then
        echo "run.sh: the fake services of another run.sh are still running; this run starts its own" >&2
    fi
    own_services=1
    demo_start_services "$services" "$root/tests/peers/demo/demo-accounts.txt"
fi
# shellcheck disable=SC1091
source "$services/services.env"

# The first client's window opens at the left, the second one's to its right.
if [[ $second == 1 ]]; then
    account=bob@demo.test
    profile=$demo/bob
    placement=+560+60
else
    account=alice@demo.test
    profile=$demo/alice
    placement=+60+60
fi
demo_profile "$profile"
socket=$runtime/run/vemvox/Vemvox_Instance

if ((own_services)); then
    cat <<EOF
run.sh: no account service is configured ("soapDomain" in $user_ini),
so the project's fake services run on this machine until this client ends:
EOF
else
    echo "run.sh: this client uses the fake services of the first client's run.sh; they stop when that client ends:"
fi
cat <<EOF
  account service  $DEMO_SOAP
  SIP service      $DEMO_SIP
  STUN server      $DEMO_STUN
Demo accounts alice@demo.test and bob@demo.test, password "demo".
Signing in as $account; profile and log in $profile.
Control socket of this client: $socket
  for example: $build/tools/vemvox-control/vemvox-control --socket $socket PING
EOF
if [[ $second == 0 ]]; then
    echo "Start a second client, signed in as bob@demo.test, with: scripts/run.sh --second"
fi

# A runtime folder of its own keeps the client from handing over to another
# running client (the instance socket lives there).
mkdir -p "$runtime/run"
chmod 700 "$runtime/run"
args=("$@")
has_user=0
for a in "${args[@]}"; do
    if [[ $a == -u* ]]; then has_user=1; fi
done
if [[ $has_user == 0 ]]; then
    args=(-u "$account" -p demo "${args[@]}")
fi
# Where the window opens (the toolkit's own option; the program ignores it).
args+=(-qwindowgeometry "$placement")
mapfile -t environment < <(demo_env "$profile")
# Without a sound card the sound library would print pages of errors at every
# start; the null device keeps the client quiet (calls then carry silence).
if [[ -z ${VEMVOX_AUDIO_DEVICE:-} ]] && ! grep -qs '^ *[0-9]' /proc/asound/cards; then
    echo "run.sh: this machine has no sound card; the client uses the null sound device"
    environment+=(VEMVOX_AUDIO_DEVICE=null)
fi
set +e
trap 'echo' INT
env "${environment[@]}" XDG_RUNTIME_DIR="$runtime/run" "$program" "${args[@]}"
code=$?
set -e
if ((own_services)); then
    echo "run.sh: the client ended (exit code $code); stopping the fake services"
else
    echo "run.sh: the client ended (exit code $code); the first client's fake services keep running"
fi
exit "$code"
