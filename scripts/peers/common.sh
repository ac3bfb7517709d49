# Shared helpers of the peer scripts (sourced, not run).
#
# A peer runs in the background with its files under a directory the caller
# gives: <name>.pid, <name>.port, <name>.log. It is stopped by the pid it was
# started with, and only when /proc/PID/comm still names the program.

peer_die() { echo "$PEER: $*" >&2; exit 1; }

# peer_random_port: a port in 20000..59999 (the caller retries when taken).
peer_random_port() { echo $(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 )); }

# peer_alive PID: the process exists and is not a zombie.
peer_alive() {
    local pid=$1 state
    [ -r "/proc/$pid/stat" ] || return 1
    state=$(sed -e 's/^.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1)
    [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# peer_listening PROTO ADDR PORT [PID]: a socket is bound there (udp) or
# listening (tcp); with PID, one that process holds (another program may
# have taken a port picked at random).
peer_listening() {
    local proto=$1 addr=$2 port=$3 pid=$4 opt
    if [ "$proto" = udp ]; then opt=-Hlnu; else opt=-Hlnt; fi
    if [ -n "$pid" ]; then
        ss ${opt}p "src $addr:$port" 2>/dev/null | grep -q "pid=$pid,"
    else
        ss $opt "src $addr:$port" 2>/dev/null | grep -q .
    fi
}

# peer_wait_ready PID TIMEOUT_TENTHS CHECK...: waits until CHECK succeeds while PID lives.
peer_wait_ready() {
    local pid=$1 tenths=$2 i
    shift 2
    for ((i = 0; i < tenths; i++)); do
        peer_alive "$pid" || return 1
        if "$@"; then return 0; fi
        sleep 0.1
    done
    return 1
}

# peer_children PID COMM: the pids of PID's children that run COMM.
peer_children() {
    local c
    for c in $(ps -o pid= --ppid "$1" 2>/dev/null); do
        [ "$(cat "/proc/$c/comm" 2>/dev/null)" = "$2" ] && echo "$c"
    done
    return 0
}

# peer_stop DIR NAME COMM: stops the process recorded in DIR/NAME.pid, and
# the children it forked (kamailio's workers): a worker that outlives its
# parent (stuck on a lock the parent held) is killed.
peer_stop() {
    local dir=$1 name=$2 comm=$3 pid i c kids=()
    [ -f "$dir/$name.pid" ] || return 0
    pid=$(cat "$dir/$name.pid")
    rm -f "$dir/$name.pid"
    [[ "$pid" =~ ^[0-9]+$ ]] || return 0
    peer_alive "$pid" || return 0
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$comm" ] || return 0
    mapfile -t kids < <(peer_children "$pid" "$comm")
    kill -TERM "$pid" 2>/dev/null
    for ((i = 0; i < 50; i++)); do
        peer_alive "$pid" || break
        sleep 0.1
    done
    peer_alive "$pid" && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$comm" ] && kill -KILL "$pid" 2>/dev/null
    for ((i = 0; i < 20; i++)); do
        local left=0
        for c in "${kids[@]}"; do peer_alive "$c" && left=1; done
        [ "$left" = 0 ] && return 0
        sleep 0.1
    done
    for c in "${kids[@]}"; do
        peer_alive "$c" && [ "$(cat "/proc/$c/comm" 2>/dev/null)" = "$comm" ] && kill -KILL "$c" 2>/dev/null
    done
    return 0
}
