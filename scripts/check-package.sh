#!/bin/bash
# SPDX-License-Identifier: ISC
# The maintainer's check of fsm's Debian package, as root on Debian 12:
#   1. builds it (make deb) and a second version of it for the upgrade;
#   2. lintian: no error, no warning;
#   3. piuparts: install, remove and purge in a fresh Debian 12 root
#      (skipped, and said so, with FSM_PIUPARTS=0);
#   4. boots a fresh Debian 12 root with systemd (systemd-nspawn --boot, no
#      network of its own) and there: apt install ./fsm_*.deb, a save and a
#      load through nginx, the layout and the units' hardening, an upgrade
#      that keeps the document and an edited setting, a remove that stops
#      the responders and keeps the document, an install again, a purge that
#      removes the configuration and keeps the document; then fail2ban's
#      filter (where fail2ban-regex is installed) over nginx's access log.
# Usage: scripts/check-package.sh [OUT]   (OUT: where the packages are built,
#   default build/deb; the Debian root is cached in FSM_CHECK_BASE, default
#   /var/tmp/fsm-package-check.base, and copied for each run)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$top/build/deb}" && cd "${1:-$top/build/deb}" && pwd)
base=${FSM_CHECK_BASE:-/var/tmp/fsm-package-check.base}
root=$out/boot-root
port=8080 # debian/rules FSM_PORT

say() { echo "== $*"; }
die() {
    echo "check-package: $*" >&2
    exit 1
}
[ "$(id -u)" = 0 ] || die "run it as root (it builds roots and boots one)"
"$top/scripts/deps.sh" programs package package-check

say "build the package and a second version of it"
deb=$("$top/scripts/build-deb.sh" "$out" | tail -n 1)
[ -f "$deb" ] || die "make deb made no package"
version=$(dpkg-deb -f "$deb" Version)
next=$version+check1
src=$out/fsm-$version
(cd "$src" && dpkg-parsechangelog -S Version >/dev/null &&
    { printf 'fsm (%s) unstable; urgency=medium\n\n  * The same, again: the check of an upgrade.\n\n -- %s  %s\n\n' \
        "$next" "$(dpkg-parsechangelog -S Maintainer)" "$(date -R)"
        cat debian/changelog; } >debian/changelog.new && mv debian/changelog.new debian/changelog &&
    dpkg-buildpackage -us -uc -b >"$out/build-next.log" 2>&1) || die "the second version did not build: $out/build-next.log"
deb2=$out/fsm_${next}_$(dpkg-architecture -q DEB_HOST_ARCH).deb
[ -f "$deb2" ] || die "no $deb2"
echo "$deb"
echo "$deb2"

say "lintian"
lintian --fail-on error,warning "${deb%.deb}.changes"
echo "lintian: no error, no warning"

mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
[ -n "$mirror" ] || mirror=$(awk '/^deb /{print $2; exit}' /etc/apt/sources.list)
if [ ! -x "$base/lib/systemd/systemd" ]; then
    say "debootstrap a Debian 12 root with systemd into $base (once)"
    rm -rf "$base"
    debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,curl bookworm "$base" "$mirror" \
        >"$out/debootstrap.log" 2>&1 || die "debootstrap failed: $out/debootstrap.log"
fi

if [ "${FSM_PIUPARTS:-1}" != 0 ]; then
    say "piuparts: install, remove, purge in a fresh Debian 12 root"
    rm -f "$out/piuparts.log"
    piuparts --existing-chroot="$base" --mirror="$mirror" -d bookworm --no-upgrade-test \
        --log-file="$out/piuparts.log" "$deb" >/dev/null 2>&1 ||
        { grep -A6 'ERROR: FAIL' "$out/piuparts.log" | head -n 20; die "piuparts failed: $out/piuparts.log"; }
    grep -E 'INFO: PASS' "$out/piuparts.log" || tail -n 1 "$out/piuparts.log"
else
    say "piuparts: skipped (FSM_PIUPARTS=0)"
fi

say "boot a fresh Debian 12 root with systemd"
umount -R "$root" 2>/dev/null || true
rm -rf "$root"
cp -a "$base" "$root"
cp "$deb" "$deb2" "$root/root/"
# The container has no network: fetch what apt install needs beforehand.
cp /etc/resolv.conf "$root/etc/resolv.conf"
chroot "$root" sh -c "apt-get update -qq && apt-get install -y -qq --download-only /root/$(basename "$deb")" \
    >"$out/boot-download.log" 2>&1 || die "apt could not fetch the dependencies: $out/boot-download.log"
echo fsm-check >"$root/etc/hostname"
log=$out/boot.log
systemd-nspawn -q -D "$root" --boot --private-network --register=no --keep-unit --machine=fsm-check \
    >"$log" 2>&1 </dev/null &
nspawn=$!
trap 'kill "$nspawn" 2>/dev/null; wait "$nspawn" 2>/dev/null; umount -R "$root" 2>/dev/null || true' EXIT
leader=""
for _ in $(seq 600); do
    for p in $(pgrep -P "$nspawn") $(pgrep -P "$(pgrep -P "$nspawn" | head -n 1)" 2>/dev/null); do
        [ "$(cat "/proc/$p/comm" 2>/dev/null)" = systemd ] && leader=$p
    done
    [ -n "$leader" ] && break
    kill -0 "$nspawn" 2>/dev/null || { cat "$log"; die "systemd-nspawn ended: it cannot boot a container here"; }
    sleep 0.1
done
[ -n "$leader" ] || die "no systemd in the container after 60 s: $log"
inside() { nsenter -t "$leader" -m -u -i -n -p -r -w env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
inside systemctl is-system-running --wait >/dev/null || true
echo "booted: $(inside systemctl is-system-running || true), $(inside systemd --version | head -n 1)"

# The checks inside, one shell script, its failures each a line "FAIL: what".
status=0
inside bash -s "$(basename "$deb")" "$(basename "$deb2")" "$next" "$port" <<'EOF' || status=$?
set -u
deb=/root/$1 deb2=/root/$2 next=$3 port=$4 fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
ok() { echo "ok: $*"; }
want() { # want WHAT HAVE WANT
    if [ "$2" = "$3" ]; then ok "$1"; else fail "$1: have [$2], want [$3]"; fi
}
url=http://127.0.0.1:$port
save() { printf '%s\n%s\n%s' "$1" "$2" "$3" | curl -s --data-binary @- "$url/fsm/fsmsave"; }
load() { printf '%s\n%s\n' "$1" "$2" | curl -s --data-binary @- "$url/cgi-bin/fsmload"; }
export DEBIAN_FRONTEND=noninteractive

apt-get install -y -qq "$deb" >/tmp/install.log 2>&1 || { tail /tmp/install.log; fail "apt install ./fsm"; }
want "the page answers on port $port" "$(curl -s -o /dev/null -w '%{http_code}' "$url/")" 200
want "a save" "$(save Einkauf geheim "$(printf 'Milch\nBrot')")" OK
want "a load" "$(load Einkauf geheim | od -An -c | tr -s ' ')" "$(printf 'OK\nMilch\nBrot' | od -An -c | tr -s ' ')"
want "a wrong password" "$(load Einkauf falsch)" "Passwort - Fehler"
want "the manager lists the versions" "$(printf 'Einkauf\ngeheim\nversions\n' | curl -s --data-binary @- "$url/fsm/fsmmanage" | head -n 1)" OK
want "no document over HTTP" "$(curl -s -o /dev/null -w '%{http_code}' "$url/fsm/Einkauf.fsm")" 404
want "no program over HTTP" "$(curl -s -o /dev/null -w '%{http_code}' "$url/bin/fsmsave")" 404
systemctl stop fsmsave.service fsmload.service 2>/dev/null  # "can still be activated"
want "a request starts a stopped pool (the socket holds it)" "$(load Einkauf geheim | head -n 1)" OK
want "a save as well" "$(save Einkauf geheim "$(printf 'Milch\nBrot')")" OK
want "the documents directory" "$(stat -c %U:%G:%a /var/lib/fsm/fsm)" root:fsm:1770
want "the document" "$(stat -c %U:%a /var/lib/fsm/fsm/Einkauf.fsm)" fsm:600
want "the site" "$(stat -c %U:%a /var/lib/fsm /var/lib/fsm/bin/fsmsave /var/lib/fsm/cgi-bin/fsmload /var/lib/fsm/index.html | tr '\n' ' ')" \
    "root:755 root:755 root:755 root:644 "
for u in fsmsave fsmload fsmmanage; do
    want "$u runs as fsm" "$(for p in $(pidof "$u"); do stat -c %U "/proc/$p"; done | sort -u)" fsm
    e=$(systemd-analyze security "$u.service" 2>/dev/null | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    echo "$u.service exposure: $e"
    awk -v e="$e" 'BEGIN { exit !(e != "" && e < 2) }' || fail "$u.service exposure $e, want below 2"
done

echo '# kept across upgrades' >>/etc/nginx/sites-available/fsm
before=$(pidof fsmsave)
apt-get install -y -qq "$deb2" >/tmp/upgrade.log 2>&1 || { tail /tmp/upgrade.log; fail "the upgrade"; }
want "upgraded" "$(dpkg-query -W -f '${Version}' fsm)" "$next"
want "the document after the upgrade" "$(load Einkauf geheim | head -n 2 | tr '\n' ' ')" "OK Milch "
[ -n "$(pidof fsmsave)" ] && [ "$(pidof fsmsave)" != "$before" ] && ok "the upgrade restarts the responders" ||
    fail "the upgrade restarts the responders: have [$(pidof fsmsave)], want other than [$before]"
want "the setting after the upgrade" "$(tail -n 1 /etc/nginx/sites-available/fsm)" "# kept across upgrades"

apt-get remove -y -qq fsm >/tmp/remove.log 2>&1 || { tail /tmp/remove.log; fail "apt remove"; }
want "remove stops the sockets" "$(systemctl is-active fsmsave.socket fsmload.socket fsmmanage.socket | tr '\n' ' ')" \
    "inactive inactive inactive "
want "remove stops the responders" "$(pidof fsmsave fsmload fsmmanage)" ""
want "remove keeps the document" "$(stat -c %U:%a /var/lib/fsm/fsm/Einkauf.fsm)" fsm:600
want "remove leaves the documents directory alone in /var/lib/fsm" "$(ls /var/lib/fsm)" fsm
want "nginx no longer serves fsm" "$(curl -s -o /dev/null -w '%{http_code}' "$url/")" 000

apt-get install -y -qq "$deb2" >/tmp/again.log 2>&1 || { tail /tmp/again.log; fail "install after remove"; }
want "installed again, the document loads" "$(load Einkauf geheim | head -n 1)" OK

apt-get purge -y -qq fsm >/tmp/purge.log 2>&1 || { tail /tmp/purge.log; fail "apt purge"; }
grep 'fsm: the documents' /tmp/purge.log
want "purge removes the configuration" "$(ls /etc/nginx/sites-available/fsm /etc/nginx/sites-enabled/fsm 2>/dev/null)" ""
want "purge keeps the document" "$(stat -c %U:%a /var/lib/fsm/fsm/Einkauf.fsm)" fsm:600
want "purge leaves no unit" "$(systemctl list-unit-files 'fsm*' --no-legend | wc -l)" 0
echo "inside: $fails failure(s)"
exit $((fails > 0))
EOF
inside systemctl poweroff >/dev/null 2>&1 || true
wait "$nspawn" 2>/dev/null || true
trap - EXIT
[ "$status" = 0 ] || die "the booted root failed checks (above)"
# The jail's filter reads nginx's access log: the one wrong password above is one match.
if command -v fail2ban-regex >/dev/null; then
    matched=$(fail2ban-regex "$root/var/log/nginx/access.log" "$top/deploy/fail2ban/filter.d/fsm.conf" |
        sed -n 's/^Lines: .* \([0-9]*\) matched.*/\1/p')
    [ "$matched" = 1 ] || die "fail2ban's filter matched $matched lines of nginx's log, want 1 (the wrong password)"
    echo "fail2ban's filter: the wrong password's line of nginx's access log matched"
fi
say "check-package: all passed"
