#!/bin/sh
# SPDX-License-Identifier: ISC
# Draws the peer comparison of bench/peers.sh as an SVG bar chart with
# gnuplot: requests per second of each set-up for a 1 KiB save, a 1 KiB load
# and a 1 MiB load, on a logarithmic axis (the set-ups span a factor of 50).
# Usage: bench/peers-chart.sh DATA OUT.svg [TITLE]
#   DATA  one set-up per line, tab-separated: name, save, load, 1 MiB load
#         (requests per second; "-" where the set-up has no such request)
set -eu
data=$1 out=$2
title=${3:-fsm against WebDAV through lighttpd and nginx (wrk, 16 connections, loopback)}
command -v gnuplot >/dev/null || { echo "peers-chart: gnuplot is missing (scripts/deps.sh bench installs gnuplot-nox)" >&2; exit 1; }
gnuplot <<GNUPLOT
set terminal svg size 960,520 dynamic font "sans,12" background rgb "white"
set output "$out"
set title "$title"
set datafile separator "\t"
set datafile missing "-"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y
set yrange [100:*]
set ylabel "requests per second (log scale)"
set grid ytics
set key top left
set xtics rotate by -25 left noenhanced
set bmargin 8
plot "$data" using 2:xtic(1) title "save 1 KiB" lc rgb "#1f5fbf", \
     "" using 3 title "load 1 KiB" lc rgb "#2e8b57", \
     "" using 4 title "load 1 MiB" lc rgb "#c07a10"
GNUPLOT
echo "peers-chart: $out"
