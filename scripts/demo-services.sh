# shellcheck shell=bash disable=SC2154  # $build and $control come from the sourcing script
# Sourced by scripts/run.sh and scripts/screenshot.sh: the project's fake
# services on 127.0.0.1 for trying the client without a real service, and demo
# profiles that point the client at them. Nothing here is part of the product:
# the client only reads its ordinary settings.
#
#   demo_start_services STATE_DIR DATA_FILE   start STUN, SIP and account service,
#                                             write STATE_DIR/services.env
#   demo_services_alive STATE_DIR             true when that file's services still run
#   demo_stop_services                        stop what demo_start_services started
#   demo_end PID...                           end processes, killing the ones that stay
#   demo_profile DIR                          make or refresh a profile folder
#   demo_env DIR                              the environment (NAME=value lines) that
#                                             makes the client use that profile
#   demo_wait_signed_in ENV SECONDS TEXT      wait for a client's sign-in and list
#
# Expects $build (the build folder) to be set.

demo_service_pids=()

# Starts a program in the background with its output in a file and waits (up to
# 20 s) for a line that begins with $2; the rest of that line goes to
# $demo_peer_line. (Not to be called in a subshell: the process ids are kept.)
demo_start_peer() {
    local out=$1 prefix=$2
    shift 2
    # A session of its own: Ctrl+C in the terminal reaches the client, which
    # signs out at the services, and not the services themselves (the caller
    # stops them afterwards).
    setsid "$@" >"$out" 2>&1 </dev/null &
    local pid=$!
    demo_service_pids+=("$pid")
    for _ in $(seq 200); do
        if grep -q "^$prefix " "$out" 2>/dev/null; then
            demo_peer_line=$(sed -n "s/^$prefix //p" "$out" | head -n1)
            return 0
        fi
        if ! kill -0 "$pid" 2>/dev/null; then
            break
        fi
        sleep 0.1
    done
    echo "demo: $1 did not start; its output:" >&2
    cat "$out" >&2
    return 1
}

demo_start_services() {
    local state=$1 data=$2
    local peers=$build/tests/peers
    mkdir -p "$state/run"
    chmod 700 "$state/run"
    # The services' Qt wants a runtime folder (a login session has one).
    local XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$state/run}
    export XDG_RUNTIME_DIR
    local stun sip soap
    demo_start_peer "$state/stun.out" ready "$peers/stun/stun_peer" || return 1
    # "ready <primary> <alternate>": the client asks the primary address.
    stun=${demo_peer_line%% *}
    # The clients' desktop-sharing key, made for this run: the service, as
    # the sharing proxy, hands them session passwords encrypted with it.
    local key
    key=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    (umask 077 && echo "$key" >"$state/sharing.key")
    # Registrations last 20 s at most, renewed every 10 s: when the services
    # stop, a client of another run.sh finds the registrar gone at its next
    # renewal and shows the lost connection at once, as in an outage.
    demo_start_peer "$state/sip.out" listening \
        "$peers/sip-service/vx-fake-sip-service" --address 127.0.0.1 --data "$data" --max-expires 20 \
        --sharing-key-file "$state/sharing.key" || return 1
    sip=$demo_peer_line
    demo_start_peer "$state/account.out" listening \
        "$peers/account-service/vx-fake-account-service" --address 127.0.0.1 --data "$data" \
        --service-proxy sip:127.0.0.1 --outbound-proxy "$sip" --base-url http://127.0.0.1:9/web/ || return 1
    soap=$demo_peer_line
    {
        echo "DEMO_SOAP=$soap"
        echo "DEMO_SIP=$sip"
        echo "DEMO_STUN=$stun"
        echo "DEMO_SHARING_KEY=$key"
        echo "DEMO_PIDS=\"${demo_service_pids[*]}\""
    } >"$state/services.env"
}

demo_services_alive() {
    local file=$1/services.env
    [[ -f $file ]] || return 1
    local DEMO_PIDS=""
    # shellcheck disable=SC1090
    source "$file"
    [[ -n $DEMO_PIDS ]] || return 1
    local pid
    for pid in $DEMO_PIDS; do
        kill -0 "$pid" 2>/dev/null || return 1
    done
}

demo_stop_services() {
    demo_end "${demo_service_pids[@]}"
    demo_service_pids=()
}

# demo_end PID...: asks the processes to end (SIGTERM), and kills those still
# there after 10 s (a program that fails while closing restarts itself).
demo_end() {
    local pid
    for pid in "$@"; do kill "$pid" 2>/dev/null || true; done
    for _ in $(seq 100); do
        local alive=0
        for pid in "$@"; do
            if kill -0 "$pid" 2>/dev/null; then alive=1; fi
        done
        ((alive)) || break
        sleep 0.1
    done
    for pid in "$@"; do kill -KILL "$pid" 2>/dev/null || true; done
    for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}

# A port from $1 upwards on which nothing listens over UDP or TCP and that
# this shell has not handed out before (a client binds its port only when it
# signs in); in $demo_port.
demo_ports_given=" "
demo_free_port() {
    local port=$1
    while [[ $demo_ports_given == *" $port "* ]] || ss -Htuln "sport = :$port" 2>/dev/null | grep -q .; do
        port=$((port + 1))
    done
    demo_ports_given+="$port "
    demo_port=$port
}

# Writes the settings that point the client at the running services (from
# $DEMO_SOAP, $DEMO_SIP, $DEMO_STUN, $DEMO_SHARING_KEY) into the profile's
# preference file; other values the client stored there are kept.
demo_profile() {
    local dir=$1
    mkdir -p "$dir/config/Kelbrin" "$dir/data" "$dir/state" "$dir/cache"
    chmod 700 "$dir"
    local ini=$dir/config/Kelbrin/Vemvox.ini
    demo_free_port 5100
    local sip_port=$demo_port
    # The diagnostics tool is not due (it has nothing to report to here) and
    # the tips of the day stay closed; there is no version server to ask. The connection is direct (a negative
    # "ConnectionType"): on loopback there is no NAT to find out about, and the
    # automatic choice asks the operator's STUN server.
    local -A values=(
        [soapDomain]=$DEMO_SOAP
        [StunServer]=$DEMO_STUN
        [ConnectionType]=-1
        [sipListenPort]=$sip_port
        [showTip]=0
        [disableUpgradeCheck]=1
        [loricaLastExecTime]=$(date +%s)
    )
    # Desktop sharing with the VNC programs of the system (x11vnc and a
    # vncviewer, which scripts/install-deps.sh installs), and the key with
    # which the services' sharing proxy encrypts the session passwords.
    values[vncAbsPath]=$(demo_vnc_folder)
    if [[ -n ${DEMO_SHARING_KEY:-} ]]; then values[DesktopSharingKey]=$DEMO_SHARING_KEY; fi
    local key lines=""
    for key in "${!values[@]}"; do
        lines+="$key=${values[$key]}"$'\n'
    done
    if [[ ! -f $ini ]]; then
        echo "[General]" >"$ini"
    elif ! grep -qx '\[General\]' "$ini"; then
        { echo "[General]"; cat "$ini"; } >"$ini.new"
        mv "$ini.new" "$ini"
    fi
    # Our keys go right under [General]; every other value stays as it is.
    for key in "${!values[@]}"; do
        sed -i "/^$key=/d" "$ini"
    done
    DEMO_LINES=$lines awk '{ print } $0 == "[General]" { printf "%s", ENVIRON["DEMO_LINES"] }' "$ini" >"$ini.new"
    mv "$ini.new" "$ini"
    chmod 600 "$ini"
    echo "$sip_port" >"$dir/sip-port"
}

# The folder that holds both VNC programs (with its final "/").
demo_vnc_folder() {
    local server
    server=$(command -v x11vnc 2>/dev/null) || server=/usr/bin/x11vnc
    echo "$(dirname "$server")/"
}

demo_env() {
    local dir=$1
    echo "XDG_CONFIG_HOME=$dir/config"
    echo "XDG_DATA_HOME=$dir/data"
    echo "XDG_STATE_HOME=$dir/state"
    echo "XDG_CACHE_HOME=$dir/cache"
}

# demo_wait_signed_in ENV_ARRAY SECONDS TEXT: waits until the client running
# with that environment (the name of an array of NAME=value entries) says it
# is signed in and its contact list names TEXT, through the control interface
# ($control: vemvox-control). Returns 1 after SECONDS, 2 when the program keeps
# refusing the attach.
demo_wait_signed_in() {
    local -n env_ref=$1
    local expect=$3 end=$((SECONDS + $2)) refused=0 out code list
    while ((SECONDS < end)); do
        code=0
        out=$(env "${env_ref[@]}" "$control" --timeout 2000 --until "NOTICE 0x800F" 2>&1) || code=$?
        if ((code == 0)); then
            while ((SECONDS < end)); do
                list=$(env "${env_ref[@]}" "$control" --listen 500 msg:3042 2>/dev/null || true)
                if grep -q "$expect" <<<"$list"; then return 0; fi
                sleep 0.5
            done
            return 1
        fi
        if grep -q "did not accept" <<<"$out"; then
            refused=$((refused + 1))
            if ((refused >= 5)); then return 2; fi
        fi
        sleep 0.5
    done
    return 1
}
