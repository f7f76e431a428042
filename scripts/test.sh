#!/bin/sh
# SPDX-License-Identifier: ISC
# make test: every stage in order, stopping at the first that fails, then a
# table of each stage's time and the tests passed and failed in all.
# Usage: scripts/test.sh BUILD ASAN_BUILD JOBS
set -u
build=$1
asan=$2
jobs=$3
top=$(cd "$(dirname "$0")/.." && pwd)
log=$(mktemp)
table=""
passed=0
failed=0
status=0

# stage NAME COMMAND...: runs the command, notes its time and outcome.
stage() {
    name=$1
    shift
    start=$(date +%s)
    if [ "$status" = 0 ]; then
        { "$@" 2>&1; echo $? >"$log.rc"; } | tee "$log"
        rc=$(cat "$log.rc")
        rm -f "$log.rc"
        outcome=ok
        [ "$rc" = 0 ] || { outcome="FAILED ($rc)"; status=$rc; }
    else
        outcome=skipped
    fi
    counts=$(sed -n 's/.* tests passed, \([0-9]*\) tests failed out of \([0-9]*\)$/\1 \2/p' "$log" | tail -1)
    if [ -n "$counts" ] && [ "$outcome" != skipped ]; then
        failed=$((failed + ${counts% *}))
        passed=$((passed + ${counts#* } - ${counts% *}))
    fi
    : >"$log"
    table="$table$(printf '%-28s %6ss  %s' "$name" "$(($(date +%s) - start))" "$outcome")
"
}
cd "$top" || exit 1
stage "dependencies" scripts/deps.sh programs build style servers browser fuzz fault cluster ceph package
stage "release build" sh -c "cmake -S . -B '$build' -DCMAKE_BUILD_TYPE=Release -DFSM_FUZZ=ON &&
    cmake --build '$build' -j '$jobs'"
# Two tests more than cores: many of them mostly wait (for a server, a
# volume, a rate window, a soak's end), and the longest start first (COST).
stage "release tests" sh -c "cd '$build' && ctest --output-on-failure --no-tests=error -j '$((jobs + 2))'"
# The sanitizer tree builds only what its tests run.
stage "sanitizer build" sh -c "cmake -S . -B '$asan' -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFSM_SANITIZE=ON \
    -DFSM_SERVER_TESTS=OFF -DFSM_BROWSER_TESTS=OFF &&
    cmake --build '$asan' -j '$jobs' --target unit_tests blackbox_tests"
stage "sanitizer tests" sh -c "cd '$asan' && ctest --output-on-failure --no-tests=error -j '$jobs' -L 'unit|blackbox'"
rm -f "$log"

echo
echo "make test: the time of each stage"
printf '%s' "$table"
echo "$passed passed, $failed failed"
exit "$status"
