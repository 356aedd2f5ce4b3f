#!/usr/bin/env bash
# The Debian packages end to end: runs scripts/package in a clean copy of the
# tree (tracked and new files, nothing ignored: no build output) with the
# update host and a public key given as -D options, checks both packages'
# names, fields and contents, runs lintian on them (no error, no warning),
# checks the stripped programs against the debug symbols kept beside the
# packages, the manual pages and the installed documentation, unpacks them
# into a temporary root and, on a copy of the stock Debian nginx
# configuration (its default site included) set up as the operator's guide
# says with the packaged sample configuration, publishes a signed tree with
# the unpacked tools and updates a destination from it twice (the second
# time only the new file moves); checks the caching headers and the 304 of a
# revalidated list, that a file of more than 2 GiB is published, and the
# guide's examples of the game's side (C and shell). Last, scripts/package
# again with a studio's package name, version, maintainer, name shown and
# artwork: the packages follow them and stay lintian-clean.
# Run by scripts/test; uses loopback address 127.17.0.1 port 80 (or run it
# in a network namespace of its own: unshare -n). Leaves nothing running.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
address=${VANDREL_PACKAGE_TEST_ADDRESS:-127.17.0.1}
work=$(mktemp -d /tmp/vandrel-package-test.XXXXXX)
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() {
  echo "package test FAILED: $*" >&2
  exit 1
}
step() { echo "-- $*"; }

version=$(sed -n 's/^project(vandrel VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt's project()"
arch=$(dpkg --print-architecture)

step "a signing key (openssl) and a clean copy of the tree"
openssl genpkey -algorithm ed25519 -out "$work/publisher.key" 2>/dev/null
pubkey=$(openssl pkey -in "$work/publisher.key" -pubout -outform DER | tail -c 32 | base64 -w0)
mkdir "$work/src"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar -c --null -T - -f - | tar -x -C "$work/src"

step "scripts/package -DVANDREL_UPDATE_HOST=$address -DVANDREL_UPDATE_PUBKEY=..."
# ccache (when scripts/package uses it) finds this copy's objects under
# any temporary directory.
export CCACHE_BASEDIR=$work/src CCACHE_NOHASHDIR=1
"$work/src/scripts/package" -DVANDREL_UPDATE_HOST="$address" -DVANDREL_UPDATE_PUBKEY="$pubkey" \
  > "$work/package.log" 2>&1 || { tail -n 30 "$work/package.log"; fail "scripts/package failed"; }
packages=$work/src/build/packages
launcher_deb=$packages/vandrel-launcher_${version}_${arch}.deb
tools_deb=$packages/vandrel-tools_${version}_${arch}.deb
[ "$(ls "$packages")" = "$(printf '%s\n%s\n%s' debug "$(basename "$launcher_deb")" "$(basename "$tools_deb")")" ] ||
  fail "build/packages holds: $(ls "$packages" | tr '\n' ' ')"

step "lintian"
lintian --display-level ">=warning" "$launcher_deb" "$tools_deb" > "$work/lintian.txt" 2>&1 ||
  { cat "$work/lintian.txt"; fail "lintian failed"; }
grep -E '^[EW]: ' "$work/lintian.txt" && fail "lintian reports errors or warnings (above)"

step "package fields"
for deb in "$launcher_deb" "$tools_deb"; do
  name=$(basename "$deb" | cut -d_ -f1)
  [ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || fail "$deb: Package is not $name"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb: Version is not $version"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb: Architecture is not $arch"
  depends=$(dpkg-deb -f "$deb" Depends | sed 's/ ([^)]*)//g; s/, /\n/g')
  for lib in libc6 libstdc++6 libssl3 zlib1g ca-certificates; do
    grep -Fxq "$lib" <<< "$depends" || fail "$name does not depend on $lib: $depends"
  done
  [ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "$name has no description"
done
grep -q libwxgtk3.2 <<< "$(dpkg-deb -f "$launcher_deb" Depends)" || fail "the launcher does not depend on wxWidgets"
grep -q libwx <<< "$(dpkg-deb -f "$tools_deb" Depends)" && fail "the tools depend on wxWidgets"
# Every dependency resolves against Debian's packages (those installed here
# and those apt knows).
apt-get install --simulate -qq "$launcher_deb" "$tools_deb" > "$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt cannot satisfy the packages' dependencies"; }

step "package contents"
dpkg-deb -c "$launcher_deb" > "$work/launcher.contents"
dpkg-deb -c "$tools_deb" > "$work/tools.contents"
files_of() { awk '$1 !~ /^d/ {print $6}' "$1" | sort; }
expect_launcher="./usr/bin/vandrel-launcher
./usr/share/applications/vandrel-launcher.desktop
./usr/share/doc/vandrel-launcher/changelog.gz
./usr/share/doc/vandrel-launcher/copyright
./usr/share/icons/hicolor/256x256/apps/vandrel-launcher.png
./usr/share/man/man1/vandrel-launcher.1.gz"
expect_tools="./usr/bin/vandrel-publish
./usr/bin/vandrel-update
./usr/share/doc/vandrel-tools/changelog.gz
./usr/share/doc/vandrel-tools/copyright
./usr/share/doc/vandrel-tools/nginx/vandrel-updates.conf
./usr/share/doc/vandrel-tools/operators.md.gz
./usr/share/doc/vandrel-tools/studio-quick-start.md
./usr/share/man/man1/vandrel-publish.1.gz
./usr/share/man/man1/vandrel-update.1.gz"
[ "$(files_of "$work/launcher.contents")" = "$expect_launcher" ] ||
  fail "launcher package holds: $(files_of "$work/launcher.contents")"
[ "$(files_of "$work/tools.contents")" = "$expect_tools" ] ||
  fail "tools package holds: $(files_of "$work/tools.contents")"
[ -z "$(awk '$2 != "root/root"' "$work/launcher.contents" "$work/tools.contents")" ] ||
  fail "a packaged file is not owned by root"
for program in launcher publish update; do
  grep -Eq -- "^-rwxr-xr-x .* \./usr/bin/vandrel-$program\$" "$work/launcher.contents" "$work/tools.contents" ||
    fail "vandrel-$program is not an executable file"
done

step "unpacked: desktop entry, icon, manual pages, programs"
root=$work/root
dpkg-deb -x "$launcher_deb" "$root"
dpkg-deb -x "$tools_deb" "$root"
desktop-file-validate "$root/usr/share/applications/vandrel-launcher.desktop" ||
  fail "the desktop entry is not valid"
grep -qx 'Exec=vandrel-launcher' "$root/usr/share/applications/vandrel-launcher.desktop" || fail "Exec line"
grep -qx 'Icon=vandrel-launcher' "$root/usr/share/applications/vandrel-launcher.desktop" || fail "Icon line"
grep -qx 'Name=Vandrel Launcher' "$root/usr/share/applications/vandrel-launcher.desktop" || fail "Name line"
[ "$(identify -format '%m %wx%h' "$root/usr/share/icons/hicolor/256x256/apps/vandrel-launcher.png")" = "PNG 256x256" ] ||
  fail "the icon is not a 256x256 PNG"
# Every page renders without a warning, has its sections, and its synopsis
# is the whole usage (the tools' last word of usage is in it).
for tool in vandrel-launcher vandrel-publish vandrel-update; do
  page=$root/usr/share/man/man1/$tool.1.gz
  zcat "$page" > "$work/page.1"
  grep -q "^\.TH ${tool^^} \"\?1\"\? " "$work/page.1" || fail "$tool.1 has no .TH line"
  MANWIDTH=80 man --warnings -l "$page" > "$work/page.txt" 2> "$work/man.err" || fail "$tool.1 does not render"
  [ ! -s "$work/man.err" ] || { cat "$work/man.err"; fail "$tool.1 renders with warnings"; }
  for section in NAME SYNOPSIS DESCRIPTION EXAMPLES "SEE ALSO"; do
    grep -q "^$section\$" "$work/page.txt" || fail "$tool.1 has no $section section"
  done
  sed -n '/^SYNOPSIS$/,/^DESCRIPTION$/p' "$work/page.txt" > "$work/synopsis.txt"
  case $tool in
    vandrel-launcher) synopsis_end='--verbose]' ;;
    vandrel-publish) synopsis_end='--generate-key PREFIX' ;;
    vandrel-update) synopsis_end='[OPTION]...' ;;
  esac
  grep -qF -- "$synopsis_end" "$work/synopsis.txt" || { cat "$work/synopsis.txt"; fail "$tool.1: split synopsis"; }
done
man -l "$root/usr/share/man/man1/vandrel-launcher.1.gz" > "$work/page.txt" 2>/dev/null
for section in OPTIONS FILES ENVIRONMENT "EXIT STATUS"; do
  grep -q "^$section\$" "$work/page.txt" || fail "vandrel-launcher.1 has no $section section"
done
for tool in vandrel-publish vandrel-update; do
  [ "$("$root/usr/bin/$tool" --version)" = "$tool $version" ] || fail "$tool --version"
  # Each option's text stays under its option: no paragraph of the page
  # starts in the middle of a sentence (a lower-case word).
  MANWIDTH=200 man -l "$root/usr/share/man/man1/$tool.1.gz" 2>/dev/null |
    awk '/^EXAMPLES$/ {exit bad} prev == "" && /^ +[a-z]/ && !/^ +(vandrel|-)/ {print; bad = 1} {prev = $0} END {exit bad}' ||
    fail "$tool.1 breaks a text mid-sentence (above)"
done
zcat "$root/usr/share/man/man1/vandrel-publish.1.gz" > "$work/page.1"
grep -q 'upload\\-order' "$work/page.1" || fail "vandrel-publish.1 lacks --upload-order"
# The documentation of the tools is the tree's.
doc=$root/usr/share/doc/vandrel-tools
zcat "$doc/operators.md.gz" | cmp -s - "$work/src/docs/operators.md" || fail "operators.md.gz is not docs/operators.md"
cmp -s "$doc/nginx/vandrel-updates.conf" "$work/src/docs/nginx/vandrel-updates.conf" || fail "the nginx sample differs"
cmp -s "$doc/studio-quick-start.md" "$work/src/docs/studio-quick-start.md" || fail "the quick start differs"
for name in vandrel-launcher vandrel-tools; do
  grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
    "$root/usr/share/doc/$name/copyright" || fail "$name: the copyright file is not machine-readable"
  [[ "$(zcat "$root/usr/share/doc/$name/changelog.gz")" == "$name ($version) "* ]] ||
    fail "$name: the changelog's latest entry is not $version"
done

step "stripped programs, debug symbols kept in build/packages/debug"
for program in vandrel-launcher vandrel-publish vandrel-update; do
  [[ "$(file -b "$root/usr/bin/$program")" == *", stripped"* ]] || fail "$program is not stripped"
  id=$(LC_ALL=C readelf -n "$root/usr/bin/$program" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
  debug=$packages/debug/.build-id/${id:0:2}/${id:2}.debug
  [ -n "$id" ] && [ -f "$debug" ] || fail "$program: no debug symbols for build ID '$id'"
  [[ "$(LC_ALL=C readelf -S "$debug" 2>/dev/null)" == *.debug_info* ]] || fail "$debug holds no debugging information"
done
[ "$(find "$packages/debug" -type f | wc -l)" -eq 3 ] || fail "build/packages/debug: $(find "$packages/debug" -type f)"
# Hardening: immediate binding and fortified libc calls.
for program in vandrel-launcher vandrel-publish vandrel-update; do
  # (whole outputs in variables: grep -q ends a pipe early, which pipefail counts)
  dynamic=$(LC_ALL=C readelf -d "$root/usr/bin/$program")
  grep -q 'FLAGS.*BIND_NOW' <<< "$dynamic" || fail "$program: no BIND_NOW"
  symbols=$(LC_ALL=C readelf --dyn-syms -W "$root/usr/bin/$program")
  grep -q '_chk@' <<< "$(grep -v __stack_chk_fail <<< "$symbols")" || fail "$program: not fortified"
done
ldd "$root/usr/bin/vandrel-launcher" > "$work/ldd.txt"
grep "not found" "$work/ldd.txt" && fail "the launcher misses a library"
# The build's settings came through: the update host shows in --help.
"$root/usr/bin/vandrel-update" --help > "$work/help.txt"
grep -q "now \"$address\"" "$work/help.txt" || fail "VANDREL_UPDATE_HOST did not reach the build"

step "the unpacked tools publish a signed tree"
www=$work/www
tree=$www/downloads/ferrow_v3
mkdir -p "$tree/data"
head -c 300000 /dev/urandom > "$tree/game_0001"
echo "level one" > "$tree/data/level1.txt"
"$root/usr/bin/vandrel-publish" --sign "$work/publisher.key" --upload-order "$tree" \
  > "$work/order.txt" 2> "$work/publish.log" || { cat "$work/publish.log"; fail "vandrel-publish"; }
printf '%s\n' game_0001 data/level1.txt .vandrel/manifest_macos_executables.idx manifest_macos_executables.txt.gz.sig \
  manifest_macos_executables.txt.gz | cmp -s - "$work/order.txt" ||
  fail "upload order: $(tr '\n' ' ' < "$work/order.txt")"
grep -q "^Published 2 files" "$work/publish.log" || fail "no summary on standard error"

step "a stock Debian nginx (default site included), set up as the guide says"
# A copy of /etc/nginx as the nginx package installs it, moved to this
# test's directory: its paths, its user (root's files here are private),
# and both sites' listen address (this test's loopback address in place of
# every address, so that nothing else on the machine is touched; the
# default site stays the default server of that address and port).
[ -f /etc/nginx/sites-available/default ] && [ -f /etc/nginx/nginx.conf ] ||
  fail "/etc/nginx is not a stock Debian nginx configuration (no sites-available/default)"
etc=$work/etc-nginx
cp -rL /etc/nginx "$etc"
grep -q "include /etc/nginx/sites-enabled/\*;" "$etc/nginx.conf" || fail "nginx.conf does not include sites-enabled"
sed -i -e "s|/etc/nginx/|$etc/|g" -e "s|^pid .*|pid $work/nginx.pid;|" -e "s|/var/log/nginx/|$work/nginx-|g" \
  -e "s|^worker_processes .*|worker_processes 1;|" \
  -e "s|^user .*|$( [ "$(id -u)" -eq 0 ] && echo "user root;" )|" "$etc/nginx.conf"
sed -i -e "s|^\(\s*\)listen 80 default_server;|\1listen $address:80 default_server;|" \
  -e "/listen \[::\]:80 default_server;/d" "$etc/sites-enabled/default"
grep -q "listen $address:80 default_server;" "$etc/sites-enabled/default" || fail "the default site has no listen line"
nginx_cmd() { nginx -c "$etc/nginx.conf" -e "$work/nginx-error.log" "$@"; }
# (started directly, not through the function: $! must be nginx itself)
nginx -c "$etc/nginx.conf" -e "$work/nginx-error.log" -g "daemon off;" &
nginx_pid=$!
list_url=http://$address/downloads/ferrow_v3/manifest_macos_executables.txt.gz
header() { grep -i "^$2:" <<< "$1" | head -n 1 | cut -d' ' -f2- | tr -d '\r'; }
for _ in $(seq 100); do curl -s -o /dev/null "http://$address/" && break; sleep 0.1; done
# Before the update site: the default site answers, with a 404 for the list.
h=$(curl -s -D - -o /dev/null "$list_url")
grep -q "^HTTP/1.1 404" <<< "$h" || fail "the stock nginx does not answer with its default site: $h"
# The guide's steps: the packaged sample into conf.d/, server_name the
# launcher's host, root the served tree, nginx -t, nginx -s reload.
cp "$root/usr/share/doc/vandrel-tools/nginx/vandrel-updates.conf" "$etc/conf.d/"
sed -i -e "s|^\(\s*\)server_name .*;|\1server_name $address;|" -e "s|^\(\s*\)root /srv/vandrel;|\1root $www;|" \
  -e "s|^\(\s*\)listen 80;|\1listen $address:80;|" "$etc/conf.d/vandrel-updates.conf"
nginx_cmd -t > "$work/nginx-t.log" 2>&1 || { cat "$work/nginx-t.log"; fail "nginx -t"; }
# The workers of the default configuration close their sockets only once
# they have seen the reload: until they are gone one of them may still take
# a connection and answer 404 for the update site.
children() {
  local f pid ppid
  for f in /proc/[0-9]*/stat; do
    { read -r pid _ _ ppid _ < "$f"; } 2>/dev/null && [ "$ppid" = "$1" ] && echo "$pid"
  done
  return 0
}
old_workers=$(children "$nginx_pid")
[ -n "$old_workers" ] || fail "nginx has no workers"
nginx_cmd -s reload || fail "nginx -s reload"
for _ in $(seq 100); do
  alive=0
  for pid in $old_workers; do kill -0 "$pid" 2>/dev/null && alive=1; done
  [ "$alive" -eq 0 ] && break
  sleep 0.1
done
[ "$alive" -eq 0 ] || fail "the workers of the default configuration did not stop after the reload"
for _ in $(seq 100); do
  h=$(curl -s -D - -o /dev/null "$list_url")
  grep -q "^HTTP/1.1 200" <<< "$h" && break
  sleep 0.1
done
[ "$(header "$h" Cache-Control)" = "no-cache" ] || fail "after the guide's steps the list is not served: $h"
# The default site still answers every other name, as the guide says.
h=$(curl -s -D - -o /dev/null -H "Host: localhost" "$list_url")
grep -q "^HTTP/1.1 404" <<< "$h" || fail "another host name did not reach the default site: $h"

step "the unpacked vandrel-update brings a destination up to date through it, twice"
dest=$work/dest
update() {
  env -u VANDREL_UPDATE_HOST -u VANDREL_UPDATE_PUBKEY "$root/usr/bin/vandrel-update" --dest "$dest" \
    > "$work/update.log" 2>&1 || { status=$?; cat "$work/update.log"; fail "vandrel-update exit status $status"; }
}
update
grep -q "^2 of 2 files updated" "$work/update.log" || { cat "$work/update.log"; fail "first update"; }
cmp -s "$tree/game_0001" "$dest/game_0001" && cmp -s "$tree/data/level1.txt" "$dest/data/level1.txt" ||
  fail "the files did not arrive whole"
[ -f "$dest/update_manifest.lst.serial" ] || fail "no accepted serial recorded: the list was not verified"

head -c 200000 /dev/urandom > "$tree/game_0002"
"$root/usr/bin/vandrel-publish" --sign "$work/publisher.key" "$tree" > /dev/null
update
grep -q "^1 of 1 files updated" "$work/update.log" || { cat "$work/update.log"; fail "second update"; }
cmp -s "$tree/game_0002" "$dest/game_0002" || fail "game_0002 did not arrive"
grep -c "GET /downloads/ferrow_v3/game_0001 " "$work/nginx-access.log" | grep -qx 1 ||
  fail "game_0001 was fetched again"

# A list signed by another key is refused and the destination stays as it is.
openssl genpkey -algorithm ed25519 -out "$work/other.key" 2>/dev/null
head -c 1000 /dev/urandom > "$tree/game_0003"
"$root/usr/bin/vandrel-publish" --sign "$work/other.key" "$tree" > /dev/null
status=0
env -u VANDREL_UPDATE_HOST -u VANDREL_UPDATE_PUBKEY "$root/usr/bin/vandrel-update" --dest "$dest" \
  > "$work/update.log" 2>&1 || status=$?
[ "$status" -eq 4 ] && [ ! -e "$dest/game_0003" ] || { cat "$work/update.log"; fail "a list of another key was taken"; }

step "caching headers and revalidation"
for url in "$list_url" "$list_url.sig"; do
  h=$(curl -s -D - -o /dev/null "$url")
  grep -q "^HTTP/1.1 200" <<< "$h" || fail "$url: $h"
  [ "$(header "$h" Cache-Control)" = "no-cache" ] || fail "$url: Cache-Control: $(header "$h" Cache-Control)"
  etag=$(header "$h" ETag)
  [ -n "$etag" ] || fail "$url has no ETag"
  [ -z "$(header "$h" Content-Encoding)" ] || fail "$url is sent with a Content-Encoding"
  h=$(curl -s -D - -o "$work/body" -H "If-None-Match: $etag" "$url")
  grep -q "^HTTP/1.1 304" <<< "$h" || fail "$url revalidated: $h"
  [ ! -s "$work/body" ] || fail "$url: a 304 with a body"
  h=$(curl -s -D - -o /dev/null -H 'If-None-Match: "0-0"' "$url")
  grep -q "^HTTP/1.1 200" <<< "$h" || fail "$url with a stale ETag: $h"
done
h=$(curl -s -D - -o /dev/null "http://$address/downloads/ferrow_v3/game_0001")
[ "$(header "$h" Cache-Control)" = "public, max-age=31536000, immutable" ] ||
  fail "a file's Cache-Control: $(header "$h" Cache-Control)"
h=$(curl -s -D - -o /dev/null "http://$address/etc/passwd")
grep -q "^HTTP/1.1 404" <<< "$h" || fail "a path outside the tree: $h"
step "a file of more than 2 GiB is published (the guide: never patched, sent as its object or raw)"
big=$work/big/downloads/ferrow_v3
mkdir -p "$big"
truncate -s 2300000000 "$big/game_0001"
"$root/usr/bin/vandrel-publish" --level 1 "$big" > "$work/publish.log" 2>&1 || { cat "$work/publish.log"; fail "a 2.3 GB file was refused"; }
grep -q " 2300000000 game_0001\$" <<< "$(zcat "$big/manifest_macos_executables.txt.gz")" || fail "the 2.3 GB file is not listed"
grep -q "^vandrel-index 1" "$big/.vandrel/manifest_macos_executables.idx" &&
  [ -z "$(ls -A "$big/.vandrel/patches" 2>/dev/null)" ] ||
  fail "the 2.3 GB file was patched or has no index"
rm -rf "$work/big"

step "the guide's examples of the game's side: the crash-detect file is cleared"
# The C function of docs/operators.md ("For game developers"), compiled as it
# stands, and the shell image, each in a configuration directory's
# executables/ as the launcher starts them.
config=$work/config
mkdir -p "$config/executables" "$work/elsewhere"
sed -n '/^```c$/,/^```$/p' "$work/src/docs/operators.md" | sed '1d;$d' > "$work/clear.c"
grep -q vandrel_clear_crash_detect_file "$work/clear.c" || fail "no C example in the guide"
echo 'int main(void) { vandrel_clear_crash_detect_file(); return 0; }' >> "$work/clear.c"
gcc -Wall -Werror -o "$config/executables/game_0003" "$work/clear.c" ||
  fail "the guide's C example does not compile"
echo game_0003 > "$config/bootname.txt"
(cd / && exec -a game_0003 "$config/executables/game_0003" -l 1.096-mac-rc5)
[ ! -e "$config/bootname.txt" ] || fail "the C example did not clear bootname.txt"
# Started from elsewhere (as from a copy in memory): VANDREL_IMAGE_PATH.
cp "$config/executables/game_0003" "$work/elsewhere/copy"
echo game_0003 > "$config/bootname.txt"
VANDREL_IMAGE_PATH=$config/executables/game_0003 "$work/elsewhere/copy"
[ ! -e "$config/bootname.txt" ] || fail "the C example did not use VANDREL_IMAGE_PATH"
# The shell image, with a stand-in client and the wait shortened.
sed -n '/^```sh$/,/^```$/p' "$work/src/docs/operators.md" | sed '1d;$d' |
  sed -e "s|/opt/ferrow/client|$work/client|" -e 's|sleep 20|sleep 0.2|' > "$config/executables/game_0004"
grep -q 'sleep 0.2' "$config/executables/game_0004" || fail "no shell example in the guide"
printf '#!/bin/sh\necho "$@" > "%s/client-args"\nsleep 1\n' "$work" > "$work/client"
chmod +x "$work/client" "$config/executables/game_0004"
echo game_0004 > "$config/bootname.txt"
"$config/executables/game_0004" -l 1.096-mac-rc5
[ "$(cat "$work/client-args")" = "-l 1.096-mac-rc5" ] || fail "the shell example did not pass the arguments on"
[ ! -e "$config/bootname.txt" ] || fail "the shell example did not clear bootname.txt"

step "a studio's packages: its name, version (with a Debian revision), maintainer and artwork"
convert -size 480x300 xc:navy "$work/studio-splash.png"
"$work/src/scripts/package" -DVANDREL_PACKAGE_NAME=ferrow-launcher -DVANDREL_PACKAGE_VERSION=2.1-1 \
  -DVANDREL_DISPLAY_NAME="Ferrow Launcher" -DVANDREL_PACKAGE_MAINTAINER="Ferrow Games <packages@ferrow.example>" \
  -DVANDREL_SPLASH_PNG="$work/studio-splash.png" > "$work/package.log" 2>&1 ||
  { tail -n 30 "$work/package.log"; fail "scripts/package with a studio's settings failed"; }
studio_deb=$packages/ferrow-launcher_2.1-1_${arch}.deb
[ -f "$studio_deb" ] && [ -f "$packages/vandrel-tools_2.1-1_${arch}.deb" ] ||
  fail "build/packages holds: $(ls "$packages" | tr '\n' ' ')"
[ "$(dpkg-deb -f "$studio_deb" Maintainer)" = "Ferrow Games <packages@ferrow.example>" ] || fail "Maintainer"
lintian --display-level ">=warning" "$studio_deb" "$packages/vandrel-tools_2.1-1_${arch}.deb" > "$work/lintian.txt" 2>&1 ||
  { cat "$work/lintian.txt"; fail "lintian failed on the studio's packages"; }
grep -E '^[EW]: ' "$work/lintian.txt" && fail "lintian reports errors or warnings on the studio's packages (above)"
dpkg-deb -c "$studio_deb" > "$work/studio.contents"
expect_studio="./usr/bin/ferrow-launcher
./usr/share/applications/ferrow-launcher.desktop
./usr/share/doc/ferrow-launcher/changelog.Debian.gz
./usr/share/doc/ferrow-launcher/copyright
./usr/share/icons/hicolor/256x256/apps/ferrow-launcher.png
./usr/share/lintian/overrides/ferrow-launcher
./usr/share/man/man1/ferrow-launcher.1.gz"
[ "$(files_of "$work/studio.contents")" = "$expect_studio" ] ||
  fail "the studio's launcher package holds: $(files_of "$work/studio.contents")"
studio_root=$work/studio-root
dpkg-deb -x "$studio_deb" "$studio_root"
desktop=$studio_root/usr/share/applications/ferrow-launcher.desktop
desktop-file-validate "$desktop" || fail "the studio's desktop entry is not valid"
grep -qx 'Name=Ferrow Launcher' "$desktop" && grep -qx 'Exec=ferrow-launcher' "$desktop" &&
  grep -qx 'Icon=ferrow-launcher' "$desktop" || fail "the studio's desktop entry: $(cat "$desktop")"
# The artwork is compiled in: the program holds the PNG's bytes.
grep -qF "$(tail -c 64 "$work/studio-splash.png" | od -An -tx1 | tr -d ' \n')" \
  <<< "$(od -An -tx1 -v "$studio_root/usr/bin/ferrow-launcher" | tr -d ' \n')" ||
  fail "the studio's artwork is not in its launcher"

echo "package test passed: $(basename "$launcher_deb") and $(basename "$tools_deb")"
