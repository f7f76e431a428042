# shellcheck shell=sh disable=SC2154 # top is set by the script that sources this file
# SPDX-License-Identifier: ISC
# Sourced by the benchmarks that serve fsm through a web server
# (bench/cluster.sh, bench/peers.sh, bench/compare.sh); needs $top, the source tree.

# cpus_but PIN N: the CPUs 0 .. N-1 but the two of PIN ("A,B"), as a taskset list.
cpus_but() {
    awk -v pin="$1" -v n="$2" 'BEGIN { split(pin, p, ","); s = ""
        for (i = 0; i < n; i++) if (i != p[1] && i != p[2]) s = s (s == "" ? "" : ",") i; print s }'
}

# port: a port for the next server in $p: the next one from BENCH_PORT_BASE
# upwards, or a free one.
next_port=${BENCH_PORT_BASE:-}
port() {
    if [ -n "$next_port" ]; then
        p=$next_port next_port=$((next_port + 1))
    else
        p=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
    fi
}

# wait_port PORT: waits until a server answers on PORT (at most 10 s).
wait_port() { for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0; sleep 0.1; done; return 1; }

# serve_site PROGRAMS SERVER SITE RUN LOG [COMMAND...]: lays out SITE with
# the programs in PROGRAMS (deploy/make-site.sh) and serves it in the
# background with the set-up SERVER on port $p (deploy/run-server.sh), its
# runtime files in RUN, its output in LOG, started through COMMAND (such as
# setsid or taskset) when given; $! is the process started. The rate and
# connection limits are off: a benchmark is one busy client.
serve_site() {
    programs=$1 server=$2 site=$3 run=$4 log=$5
    shift 5
    "$top/deploy/make-site.sh" "$programs" "$site" "$server" >/dev/null
    FSM_RATE_LIMIT=0 FSM_SITE_RATE_LIMIT=0 FSM_CONN_LIMIT=0 "$@" \
        "$top/deploy/run-server.sh" "$server" "$site" "$p" "$run" >"$log" 2>&1 &
}
