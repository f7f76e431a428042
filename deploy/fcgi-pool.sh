#!/bin/bash
# SPDX-License-Identifier: ISC
# Keeps a pool of FastCGI responders at size. Started with the pool's
# listening socket as standard input (the FastCGI convention: spawn-fcgi -n,
# a systemd socket unit), it runs COUNT copies of PROGRAM on that socket, in
# the current directory, and starts a new one whenever one ends: a crash, a
# kill, an out-of-memory kill. SIGTERM, SIGINT or SIGHUP stop it: each
# responder gets SIGTERM, finishes the request in hand, and the pool exits 0
# once all have ended.
#
# Usage: fcgi-pool.sh COUNT PROGRAM
set -u

if [ $# -ne 2 ]; then
    echo "usage: $0 COUNT PROGRAM" >&2
    exit 2
fi
count=$1
program=$2
case $count in
'' | *[!0-9]* | 0) echo "$0: COUNT $count is not a positive number" >&2 && exit 2 ;;
esac
[ -x "$program" ] || { echo "$0: $program is no program" >&2 && exit 2; }

# The socket stays on descriptor 3 for the responders to come: a program
# started in the background would get /dev/null as its standard input.
exec 3<&0 </dev/null

declare -A born # pid -> the second it started
start_one() {
    "$program" 0<&3 3<&- &
    born[$!]=$EPOCHSECONDS
}

stopping=""
trap 'stopping=yes' TERM INT HUP
for ((i = 0; i < count; i++)); do
    start_one
done
# Looks twice a second for responders that ended (bash's wait -n misses
# some of several that end at once); a stop signal ends the wait at once.
while [ -z "$stopping" ]; do
    sleep 0.5 &
    wait $! || kill $! 2>/dev/null
    for pid in "${!born[@]}"; do
        [ -z "$stopping" ] || break
        kill -0 "$pid" 2>/dev/null && continue
        wait "$pid" 2>/dev/null
        lived=$((EPOCHSECONDS - born[$pid]))
        unset "born[$pid]"
        echo "$0: $program (pid $pid) ended; starting another" >&2
        # One that ends at once (a broken program, a full disk) is not
        # restarted in a tight loop.
        if [ "$lived" -lt 1 ]; then
            sleep 1 &
            wait $! || kill $! 2>/dev/null
        fi
        [ -n "$stopping" ] || start_one
    done
done
trap - TERM INT HUP
[ ${#born[@]} -eq 0 ] || kill -TERM "${!born[@]}" 2>/dev/null
wait
exit 0
