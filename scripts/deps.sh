#!/bin/sh
# SPDX-License-Identifier: ISC
# Makes sure the tools a make target needs are present. As root on Debian it
# installs what is missing with apt-get (and npm for the browser test);
# otherwise it names what to install and stops.
# Usage: scripts/deps.sh group...
#   groups: programs build style serve serve-fastcgi servers browser fuzz fault cluster ceph
#           bench package package-check
# The checks are functions called through need, which shellcheck cannot see.
# shellcheck disable=SC2317
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)

missing=""
# need <package> <test command...>: names the package once when the test fails.
need() {
    pkg=$1
    shift
    if ! "$@" >/dev/null 2>&1; then
        case " $missing " in
        *" $pkg "*) ;;
        *) missing="$missing $pkg" ;;
        esac
    fi
}
have() { command -v "$1"; }
sbin() { [ -x "/usr/sbin/$1" ] || command -v "$1"; }
# lib FILE: the C++ compiler finds the library (whatever the architecture).
lib() { [ "$(g++ -print-file-name="$1")" != "$1" ]; }
# fuzzer: clang++ links a libFuzzer target (its runtime is libclang-rt-dev).
fuzzer() {
    dir=$(mktemp -d)
    printf 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }\n' >"$dir/f.cpp"
    clang++ -fsanitize=fuzzer "$dir/f.cpp" -o "$dir/f"
    ok=$?
    rm -rf "$dir"
    return "$ok"
}
fcgi() { test -f /usr/include/fcgiapp.h && lib libfcgi.a; }

for group in "$@"; do
    case $group in
    programs)
        need cmake have cmake
        need g++ have g++
        need make have make
        need libfcgi-dev fcgi
        ;;
    build)
        need libgtest-dev test -f /usr/include/gtest/gtest.h
        ;;
    style)
        need clang-format have clang-format  # tests/style: the C/C++ sources
        need shellcheck have shellcheck      # tests/style: the shell scripts
        need man-db have man                 # man/check.sh renders the manual pages
        need groff-base have groff
        ;;
    serve)
        need lighttpd sbin lighttpd
        need lighttpd-modules-lua test -f /usr/lib/lighttpd/mod_magnet.so
        need lighttpd-mod-openssl test -f /usr/lib/lighttpd/mod_openssl.so
        need openssl have openssl    # make serve HTTPS=1
        need curl have curl  # tells when the server answers
        ;;
    serve-fastcgi)  # make serve FASTCGI=1
        need nginx sbin nginx
        need spawn-fcgi have spawn-fcgi
        ;;
    servers)
        need lighttpd sbin lighttpd
        need lighttpd-modules-lua test -f /usr/lib/lighttpd/mod_magnet.so
        need lighttpd-mod-openssl test -f /usr/lib/lighttpd/mod_openssl.so
        need apache2 sbin apache2
        need libapache2-mod-qos test -f /usr/lib/apache2/modules/mod_qos.so
        need openssl have openssl    # test certificates
        need fail2ban have fail2ban-regex
        need nginx sbin nginx
        need fcgiwrap sbin fcgiwrap
        need busybox have busybox
        need spawn-fcgi have spawn-fcgi  # nginx-fastcgi, caddy
        need caddy have caddy
        need haproxy sbin haproxy  # a recipe (tests/http/recipes.test.mjs)
        need systemd have systemd-analyze  # verifies the shipped units (tests/deploy)
        need curl have curl
        need nodejs have node  # runs the HTTP cases (tests/http)
        ;;
    browser)
        need nodejs have node
        need npm have npm
        if [ -z "${CHROMIUM:-}" ]; then need chromium have chromium; fi
        if [ -z "${FIREFOX:-}" ]; then need firefox-esr have firefox-esr; fi
        ;;
    fuzz)
        need clang have clang++
        need libclang-rt-dev fuzzer  # the unversioned name resolves on Debian 12 and 13
        ;;
    fault)
        need strace have strace
        ;;
    cluster)
        # tests/cluster: bricks (glusterfsd) and mounts (glusterfs); the
        # three hosts of hosts.sh: glusterd and gluster, nftables for the cut
        need glusterfs-client sbin glusterfsd
        need glusterfs-client sbin glusterfs
        need glusterfs-server sbin glusterd
        need glusterfs-server sbin gluster
        need nftables sbin nft
        need iproute2 sbin ip  # the hosts' network namespaces
        need lighttpd sbin lighttpd
        need nodejs have node
        ;;
    ceph)
        # tests/cluster with CephFS: the daemons, the command, the FUSE client
        need ceph-mon have ceph-mon
        need ceph-mgr have ceph-mgr
        need ceph-osd have ceph-osd
        need ceph-mds have ceph-mds
        need ceph-fuse have ceph-fuse
        need ceph-common have ceph
        need lighttpd sbin lighttpd
        need lighttpd-modules-lua test -f /usr/lib/lighttpd/mod_magnet.so  # the sites' lighttpd.conf
        need nftables sbin nft  # the host cut, without a reset
        need iproute2 sbin ip  # the web hosts' network namespaces
        need nodejs have node
        ;;
    bench)
        need wrk have wrk
        need lighttpd sbin lighttpd
        need lighttpd-mod-webdav test -f /usr/lib/lighttpd/mod_webdav.so  # a peer
        need nginx sbin nginx  # Debian's nginx has the dav module, a peer
        need fcgiwrap sbin fcgiwrap
        need spawn-fcgi have spawn-fcgi
        need apache2-utils have htpasswd  # the peers' basic auth
        need strace have strace  # bench/profile.sh
        need gnuplot-nox have gnuplot  # bench/peers-chart.sh: the peer comparison as SVG
        ;;
    package)
        # make deb, and its check in make test (tests/package)
        need dpkg-dev have dpkg-buildpackage
        need build-essential test -f /usr/share/build-essential/list  # dpkg-buildpackage checks it
        need debhelper have dh
        need lintian have lintian
        ;;
    package-check)
        # scripts/check-package.sh: fresh Debian roots, piuparts, a booted one
        need debootstrap sbin debootstrap
        need piuparts sbin piuparts
        need systemd-container have systemd-nspawn
        ;;
    *) echo "deps.sh: unknown group $group" >&2; exit 2 ;;
    esac
done

# The browser test's own npm packages, locked in package-lock.json.
npm_missing=""
for group in "$@"; do
    [ "$group" = browser ] || continue
    # playwright-core, axe-core, lighthouse and its launcher (Chromium),
    # puppeteer-core (Firefox)
    for package in playwright-core axe-core lighthouse chrome-launcher puppeteer-core; do
        [ -d "$top/node_modules/$package" ] || npm_missing=1
    done
done

# apt_get ARGS: apt-get that waits (up to 20 minutes) while another apt-get
# or dpkg holds its lock, as on a machine that updates itself.
apt_get() {
    waited=0
    err=$(mktemp)
    while :; do
        if DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=60 "$@" 2>"$err"; then
            rm -f "$err"
            return 0
        fi
        if ! grep -q -i 'lock' "$err" || [ "$waited" -ge 1200 ]; then
            cat "$err" >&2
            rm -f "$err"
            return 1
        fi
        [ "$waited" -gt 0 ] || echo "deps.sh: waiting for another apt-get or dpkg to finish" >&2
        sleep 5
        waited=$((waited + 5))
    done
}

if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null; then
    if [ -n "$missing$npm_missing" ]; then
        echo "Missing:$missing${npm_missing:+${missing:+,} the npm packages of package-lock.json}"
        [ -z "$missing" ] || echo "Install them as root:  apt-get install$missing"
        if [ -n "$npm_missing" ]; then
            if [ -n "$missing" ]; then then_run="Then, as yourself:"; else then_run="Run as yourself:"; fi
            echo "$then_run  (cd $top && npm ci)"
        fi
        echo "and run make again."
        exit 1
    fi
    exit 0
fi

if [ -n "$missing" ]; then
    echo "Installing:$missing"
    # Debian's packages start their daemons on install where they can; fsm
    # starts its own servers, so keep the system ones from starting.
    policy=/usr/sbin/policy-rc.d
    made_policy=""
    if [ ! -e $policy ]; then
        printf '#!/bin/sh\nexit 101\n' >$policy
        chmod +x $policy
        made_policy=1
    fi
    # shellcheck disable=SC2086 # one word per package
    apt_get install -y --no-install-recommends $missing ||
        { apt_get update && apt_get install -y --no-install-recommends $missing; } ||
        { [ -z "$made_policy" ] || rm -f $policy; exit 1; }
    [ -z "$made_policy" ] || rm -f $policy
fi
if [ -n "$npm_missing" ]; then
    (cd "$top" && npm ci --no-audit --no-fund)
fi
exit 0
