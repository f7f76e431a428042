#!/bin/sh
# SPDX-License-Identifier: ISC
# Runs every fuzz target for SECONDS each (make fuzz). The corpus grows in
# BUILD/fuzz/corpus/<target> from run to run, seeded by fuzz/corpus/<target>.
# A crash stops the target and leaves its input in BUILD/fuzz/artifacts;
# once fixed, copy that file into fuzz/corpus/<target>/ as a regression case
# (ctest runs every file there).
# Usage: fuzz/run.sh BUILD SECONDS
set -eu

if [ $# -ne 2 ]; then
    echo "usage: $0 BUILD SECONDS" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
case $seconds in
'' | *[!0-9]*) echo "$0: SECONDS must be a number" >&2; exit 2 ;;
esac
here=$(cd "$(dirname "$0")" && pwd)
jobs=$(nproc 2>/dev/null || echo 1)

status=0
for target in request stored; do
    exe=$build/fuzz/${target}_fuzzer
    if [ ! -x "$exe" ]; then
        echo "$0: $exe is missing: configure with -DFSM_FUZZ=ON and clang++ (scripts/deps.sh fuzz)" >&2
        exit 1
    fi
    corpus=$build/fuzz/corpus/$target
    artifacts=$build/fuzz/artifacts
    log=$build/fuzz/$target.log
    mkdir -p "$corpus" "$artifacts"
    echo "fuzz: $target for ${seconds}s on $jobs workers"
    # -fork runs the workers in parallel and keeps going over a timeout or
    # an out-of-memory; a crash still ends the run with status 1.
    if "$exe" -fork="$jobs" -max_total_time="$seconds" -timeout=10 \
        -artifact_prefix="$artifacts/$target-" "$corpus" "$here/corpus/$target" >"$log" 2>&1; then
        :
    else
        status=1
        echo "fuzz: $target FAILED; see $log and $artifacts" >&2
        grep -E 'ERROR|check failed|Test unit written' "$log" >&2 || true
    fi
    execs=$(grep -E '^#[0-9]+' "$log" | tail -n 1 | sed 's/^#\([0-9]*\).*/\1/')
    echo "fuzz: $target: ${execs:-0} executions, corpus $(find "$corpus" -mindepth 1 -maxdepth 1 | wc -l) inputs"
done
exit $status
