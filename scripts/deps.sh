#!/bin/sh
# SPDX-License-Identifier: ISC
# Makes sure the tools a make target needs are present. As root on Debian it
# installs what is missing with apt-get (and npm for the browser test);
# otherwise it names what to install and stops.
# Usage: scripts/deps.sh group...
#   groups: programs build serve serve-fastcgi servers browser fuzz fault cluster bench
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)

missing=""
need() { # need <package> <test command...>
    pkg=$1; shift
    if ! "$@" >/dev/null 2>&1; then missing="$missing $pkg"; fi
}
have() { command -v "$1"; }
sbin() { [ -x "/usr/sbin/$1" ] || command -v "$1"; }

for group in "$@"; do
    case $group in
    programs)
        need cmake have cmake
        need g++ have g++
        need make have make
        need libfcgi-dev test -f /usr/include/fcgiapp.h -a -f /usr/lib/x86_64-linux-gnu/libfcgi.a
        ;;
    build)
        need libgtest-dev test -f /usr/src/googletest/CMakeLists.txt -o -f /usr/lib/x86_64-linux-gnu/libgtest.a -o -f /usr/include/gtest/gtest.h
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
        need spawn-fcgi have spawn-fcgi  # nginx-fastcgi
        need systemd have systemd-analyze  # verifies the shipped units (tests/deploy)
        need curl have curl
        need nodejs have node  # runs the HTTP cases (tests/http)
        ;;
    browser)
        need nodejs have node
        need npm have npm
        if [ -z "${CHROMIUM:-}" ]; then need chromium have chromium; fi
        ;;
    fuzz)
        need clang have clang++
        need libclang-rt-14-dev sh -c 'ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a'
        ;;
    fault)
        need strace have strace
        ;;
    cluster)
        # tests/cluster: bricks (glusterfsd) and mounts (glusterfs), no glusterd
        need glusterfs-client sh -c 'sbin() { [ -x "/usr/sbin/$1" ] || command -v "$1"; }; sbin glusterfsd && sbin glusterfs'
        need lighttpd sbin lighttpd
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
        ;;
    *) echo "deps.sh: unknown group $group" >&2; exit 2 ;;
    esac
done

if [ -n "$missing" ]; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        echo "Installing:$missing"
        # Debian's packages start their daemons on install where they can; fsm
        # starts its own servers, so keep the system ones from starting.
        policy=/usr/sbin/policy-rc.d
        made_policy=""
        if [ ! -e $policy ]; then printf '#!/bin/sh\nexit 101\n' > $policy; chmod +x $policy; made_policy=1; fi
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing \
            || { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing; }
        [ -n "$made_policy" ] && rm -f $policy
    else
        echo "Missing:$missing"
        echo "Install them as root (apt-get install$missing) and run make again."
        exit 1
    fi
fi

# The browser test's own npm packages, locked in package-lock.json.
for group in "$@"; do
    if [ "$group" = browser ] && [ ! -d "$top/node_modules/playwright-core" ]; then
        if [ "$(id -u)" = 0 ]; then
            (cd "$top" && npm ci --no-audit --no-fund)
        else
            echo "Missing: the npm packages of package.json. Run 'npm ci' in $top and run make again."
            exit 1
        fi
    fi
done
exit 0
