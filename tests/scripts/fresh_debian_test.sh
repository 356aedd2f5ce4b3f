#!/usr/bin/env bash
# The packages on a fresh Debian 12: bootstraps a minimal bookworm system
# (debootstrap --variant=minbase, from the Debian mirror: a few hundred MB
# and several minutes) into a temporary directory, installs both packages of
# build/packages/ there with "apt install ./FILE.deb", and checks that the
# programs run and find every library. Not run by scripts/test (it needs the
# network and time); run it after scripts/package:
#     tests/scripts/fresh_debian_test.sh [MIRROR]
set -euo pipefail
cd "$(dirname "$0")/../.."
mirror=${1:-http://deb.debian.org/debian}
scripts/deps debootstrap
shopt -s nullglob
debs=(build/packages/vandrel-launcher_*.deb build/packages/vandrel-tools_*.deb)
[ ${#debs[@]} -eq 2 ] || { echo "run scripts/package first" >&2; exit 1; }
system=$(mktemp -d /tmp/vandrel-fresh-debian.XXXXXX)
trap 'rm -rf "$system"' EXIT
trap 'exit 130' INT TERM
echo "-- debootstrap bookworm into $system"
debootstrap --variant=minbase bookworm "$system" "$mirror" > "$system.log" 2>&1 ||
  { tail -n 20 "$system.log"; rm -f "$system.log"; exit 1; }
rm -f "$system.log"
cp "${debs[@]}" "$system/tmp/"
echo "-- apt install ./$(basename "${debs[0]}") ./$(basename "${debs[1]}")"
# A mount namespace of its own: /proc of the new system goes away with it.
unshare -m sh -c '
  mount -t proc proc "$1/proc"
  chroot "$1" /bin/sh -ec "
    cd /tmp
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt install -y -qq ./vandrel-*.deb > /tmp/apt.log 2>&1 ||
      { tail -n 20 /tmp/apt.log; exit 1; }
    vandrel-publish --version
    vandrel-update --version
    for p in vandrel-launcher vandrel-publish vandrel-update; do
      if ldd /usr/bin/\$p | grep \"not found\"; then echo \"\$p misses a library\"; exit 1; fi
    done
    test -f /usr/share/applications/vandrel-launcher.desktop
    test -f /usr/share/man/man1/vandrel-update.1.gz
  "' sh "$system"
echo "fresh Debian test passed"
