#!/usr/bin/awk -f
# SPDX-License-Identifier: ISC
# The tables of bench/peers.sh from its results, one line per wrk run:
#   ROUND TOPOLOGY CONNECTIONS REQUEST SETUP REQ/S BAD P99MS LOADAVG [BUSY CLIENTBUSY]
# (BUSY: per cent busy of the servers' CPUs, CLIENTBUSY of the client's; on the
# whole machine both are the machine's).
# Variables: cpus (the machine's), connections ("1 16 256"), rounds, placements
# ("all two"; by default both), setups (those that ran; by default all), serve
# (the set-up `make serve FASTCGI=1` runs), tsv (a file for bench/peers-chart.sh:
# the medians at 16 connections of the whole machine, or of the pinned runs
# when the whole machine did not run).
function median(a, n,   i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
# figure(T, C, Q, V): the median requests per second; ratio(...): the median
# of the per-round ratios to nginx dav's run in the same round.
function figure(T, C, Q, V,   r, a) {
    for (r = 1; r <= rounds; r++) a[r] = rps[r, T, C, Q, V]
    return median(a, rounds)
}
function ratio(T, C, Q, V, W,   r, a) {
    for (r = 1; r <= rounds; r++) a[r] = rps[r, T, C, Q, W] > 0 ? rps[r, T, C, Q, V] / rps[r, T, C, Q, W] : 0
    return median(a, rounds)
}
{
    rps[$1, $2, $3, $4, $5] = $6; p99[$1, $2, $3, $4, $5] = $8
    if (NF >= 11) { busy[$1, $2, $3, $4, $5] = $10; cbusy[$1, $2, $3, $4, $5] = $11; withbusy = 1 }
    bad[$2, $3, $5] += $7; seen[$2, $3, $4, $5] = 1
    k = $2 SUBSEP $3
    if (!(k in lo) || $9 < lo[k]) lo[k] = $9
    if (!(k in hi) || $9 > hi[k]) hi[k] = $9
}
END {
    n = split("lighttpd lighttpd-fastcgi nginx nginx-fastcgi floor dav-lighttpd dav-nginx", every, " ")
    if (setups == "") setups = "lighttpd lighttpd-fastcgi nginx nginx-fastcgi floor dav-lighttpd dav-nginx"
    split(setups, ran, " "); for (i in ran) did[ran[i]] = 1
    # The set-ups that ran, in the tables' order; the fsm fronts among them.
    n = 0; nf = 0
    for (i = 1; i in every; i++) if (every[i] in did) {
        order[++n] = every[i]
        if (every[i] !~ /^(floor|dav-)/) fronts[++nf] = every[i]
    }
    name["lighttpd"] = "fsm, lighttpd CGI"; name["lighttpd-fastcgi"] = "fsm, lighttpd FastCGI"
    name["nginx"] = "fsm, nginx + fcgiwrap CGI"; name["nginx-fastcgi"] = "fsm, nginx FastCGI"
    name["floor"] = "floor, nginx FastCGI (durable save / 1 KiB file)"
    name["dav-lighttpd"] = "lighttpd mod_webdav (not durable)"; name["dav-nginx"] = "nginx dav (not durable)"
    split("save load big", reqs, " ")
    nc = split(connections, conns, " ")
    nt = split(placements == "" ? "all two" : placements, topos, " ")
    charted = topos[1]; for (ti = 1; ti <= nt; ti++) if (topos[ti] == "all") charted = "all"
    cores["all"] = cpus " cores"; cores["two"] = "2 cores (pinned)"
    for (ti = 1; ti <= nt; ti++) for (ci = 1; ci <= nc; ci++) {
        T = topos[ti]; C = conns[ci]
        printf "%s, %d connection%s, load average %.1f to %.1f:\n\n", cores[T], C, C == 1 ? "" : "s", lo[T, C], hi[T, C]
        head = "| set-up | save 1 KiB req/s | load 1 KiB req/s | load 1 MiB req/s | save × nginx dav | load × nginx dav | 1 MiB load × nginx dav | p99 ms save / load | no success |"
        rule = "|---|--:|--:|--:|--:|--:|--:|--:|--:|"
        if (withbusy) {
            head = head (T == "two" ? " CPU busy % servers / client: save, load, 1 MiB |" : " CPU busy % (machine): save, load, 1 MiB |")
            rule = rule "--:|"
        }
        print head; print rule
        for (i = 1; i <= n; i++) {
            V = order[i]; line = "| " name[V]; tail = ""; bars = V == "floor" ? "floor, nginx FastCGI" : name[V]
            for (k = 1; k <= 3; k++) {
                Q = reqs[k]
                if ((T, C, Q, V) in seen) {
                    line = line sprintf(" | %.0f", figure(T, C, Q, V))
                    tail = tail sprintf(" | %.2f", ratio(T, C, Q, V, "dav-nginx"))
                    bars = bars sprintf("\t%.0f", figure(T, C, Q, V))
                } else { line = line " | –"; tail = tail " | –"; bars = bars "\t-" }
            }
            if (tsv != "" && T == charted && C + 0 == 16) print bars > tsv
            for (r = 1; r <= rounds; r++) { a[r] = p99[r, T, C, "save", V]; b[r] = p99[r, T, C, "load", V] }
            printf "%s%s | %.0f / %.0f | %d |", line, tail, median(a, rounds), median(b, rounds), bad[T, C, V]
            if (withbusy) {
                cell = ""
                for (k = 1; k <= 3; k++) {
                    Q = reqs[k]
                    if (!((T, C, Q, V) in seen)) { cell = cell (k > 1 ? ", " : " ") "–"; continue }
                    for (r = 1; r <= rounds; r++) { a[r] = busy[r, T, C, Q, V]; b[r] = cbusy[r, T, C, Q, V] }
                    x = median(a, rounds); y = median(b, rounds)
                    cell = cell (k > 1 ? ", " : " ") (T == "two" ? sprintf("%.0f / %.0f", x, y) : sprintf("%.0f", x))
                }
                printf "%s |", cell
            }
            print ""
        }
        print ""
    }
    print "| target | cores | connections | have | met |"
    print "|---|---|--:|--:|---|"
    for (ti = 1; ti <= nt; ti++) for (ci = 1; ci <= nc; ci++) {
        T = topos[ti]; C = conns[ci]
        if ("nginx-fastcgi" in did) {
            x = ratio(T, C, "save", "nginx-fastcgi", "dav-nginx")
            printf "| durable 1 KiB save (nginx FastCGI) ≥ 1.0× nginx dav PUT | %s | %d | %.2f× | %s |\n", cores[T], C, x, (x >= 1.0 ? "yes" : "**no**")
            x = ratio(T, C, "load", "nginx-fastcgi", "dav-nginx")
            printf "| 1 KiB load (nginx FastCGI) ≥ 1.5× nginx dav GET | %s | %d | %.2f× | %s |\n", cores[T], C, x, (x >= 1.5 ? "yes" : "**no**")
            x = ratio(T, C, "big", "nginx-fastcgi", "dav-nginx")
            printf "| 1 MiB load (nginx FastCGI) ≥ 1.5× nginx dav GET | %s | %d | %.2f× | %s |\n", cores[T], C, x, (x >= 1.5 ? "yes" : "**no**")
        }
        # make serve FASTCGI=1 against the fastest shipped front of each row.
        for (k = 1; k <= 3 && (serve in did); k++) {
            Q = reqs[k]; best = ""; bv = 0
            for (f = 1; f <= nf; f++) if ((v = figure(T, C, Q, fronts[f])) > bv) { bv = v; best = fronts[f] }
            x = bv > 0 ? figure(T, C, Q, serve) / bv : 0
            printf "| make serve FASTCGI=1 (%s), %s, ≥ 0.9× the fastest front (%s) | %s | %d | %.2f× | %s |\n", name[serve], Q == "big" ? "load 1 MiB" : Q " 1 KiB", name[best], cores[T], C, x, (x >= 0.9 ? "yes" : "**no**")
        }
    }
    for (ti = 1; ti <= nt; ti++) for (ci = 1; ci <= nc; ci++) for (i = 1; i <= n; i++)
        if (bad[topos[ti], conns[ci], order[i]] > 0)
            printf "\n**%s, %s, %d connections: %d replies were no success: its figures do not count.**\n", name[order[i]], cores[topos[ti]], conns[ci], bad[topos[ti], conns[ci], order[i]]
}
