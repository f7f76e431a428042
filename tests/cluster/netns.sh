# shellcheck shell=sh
# SPDX-License-Identifier: ISC
# Hosts of a cluster test as network namespaces on one bridge. Sourced by
# the scripts that make them (ceph.sh, cut.sh, hosts.sh).
#
#   netns_bridge BRIDGE [ADDR/24]   makes BRIDGE, with ADDR (the machine's
#                                   own address on it) when given, and sets it up
#   netns_host NS VETH BRIDGE ADDR/24   namespace NS joined to BRIDGE by the
#                                   veth pair VETH (outside) and VETHp (inside,
#                                   with ADDR), its loopback up

netns_bridge() {
    ip link add "$1" type bridge
    [ -z "${2:-}" ] || ip addr add "$2" dev "$1"
    ip link set "$1" up
}

netns_host() {
    ip netns add "$1"
    ip link add "$2" type veth peer name "${2}p"
    ip link set "${2}p" netns "$1"
    ip link set "$2" master "$3" up
    ip netns exec "$1" ip addr add "$4" dev "${2}p"
    ip netns exec "$1" ip link set "${2}p" up
    ip netns exec "$1" ip link set lo up
}
