#!/usr/bin/env bash
# The Debian packages end to end: runs scripts/package in a clean copy of the
# tree (tracked and new files, nothing ignored: no build output) with the
# update host and a public key given as -D options, checks both packages'
# names, fields and contents, unpacks them into a temporary root and, with
# the unpacked tools and the sample nginx configuration
# (docs/nginx/vandrel-updates.conf), publishes a signed tree and updates a
# destination from it twice (the second time only the new file moves);
# checks the caching headers and the 304 of a revalidated list.
# Run by scripts/test; uses loopback address 127.17.0.1 port 80 (run it in a
# network namespace of its own: unshare -n). Leaves nothing running.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
. scripts/nginx.sh
address=${VANDREL_PACKAGE_TEST_ADDRESS:-127.17.0.1}
work=$(mktemp -d /tmp/vandrel-package-test.XXXXXX)
cleanup() {
  vandrel_nginx_stop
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
"$work/src/scripts/package" -DVANDREL_UPDATE_HOST="$address" -DVANDREL_UPDATE_PUBKEY="$pubkey" \
  > "$work/package.log" 2>&1 || { tail -n 30 "$work/package.log"; fail "scripts/package failed"; }
packages=$work/src/build/packages
launcher_deb=$packages/vandrel-launcher_${version}_${arch}.deb
tools_deb=$packages/vandrel-tools_${version}_${arch}.deb
[ "$(ls "$packages")" = "$(printf '%s\n%s' "$(basename "$launcher_deb")" "$(basename "$tools_deb")")" ] ||
  fail "build/packages holds: $(ls "$packages" | tr '\n' ' ')"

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
./usr/share/icons/hicolor/256x256/apps/vandrel-launcher.png"
expect_tools="./usr/bin/vandrel-publish
./usr/bin/vandrel-update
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
[ "$(identify -format '%m %wx%h' "$root/usr/share/icons/hicolor/256x256/apps/vandrel-launcher.png")" = "PNG 256x256" ] ||
  fail "the icon is not a 256x256 PNG"
for tool in vandrel-publish vandrel-update; do
  page=$root/usr/share/man/man1/$tool.1.gz
  zcat "$page" > "$work/page.1"
  grep -q "^\.TH ${tool^^} \"1\"" "$work/page.1" || fail "$tool.1 has no .TH line"
  man -l "$page" > "$work/page.txt" 2>/dev/null || fail "$tool.1 does not render"
  grep -q -- "--version" "$work/page.txt" || fail "$tool.1 lacks --version"
  [ "$("$root/usr/bin/$tool" --version)" = "$tool $version" ] || fail "$tool --version"
done
zcat "$root/usr/share/man/man1/vandrel-publish.1.gz" > "$work/page.1"
grep -q 'upload\\-order' "$work/page.1" || fail "vandrel-publish.1 lacks --upload-order"
ldd "$root/usr/bin/vandrel-launcher" > "$work/ldd.txt"
grep "not found" "$work/ldd.txt" && fail "the launcher misses a library"
# The build's settings came through: the update host shows in --help.
"$root/usr/bin/vandrel-update" --help > "$work/help.txt"
grep -q "now \"$address\"" "$work/help.txt" || fail "VANDREL_UPDATE_HOST did not reach the build"

step "the unpacked tools publish (signed) and update through the sample nginx configuration"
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
vandrel_nginx_start "$work/nginx" "$address" "$www" || fail "nginx did not start"

dest=$work/dest
update() {
  env -u VANDREL_UPDATE_HOST -u VANDREL_UPDATE_PUBKEY "$root/usr/bin/vandrel-update" --dest "$dest" \
    > "$work/update.log" 2>&1 || { cat "$work/update.log"; fail "vandrel-update exit status $?"; }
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
grep -c "GET /downloads/ferrow_v3/game_0001 " "$work/nginx/access.log" | grep -qx 1 ||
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
list_url=http://$address/downloads/ferrow_v3/manifest_macos_executables.txt.gz
header() { grep -i "^$2:" <<< "$1" | head -n 1 | cut -d' ' -f2- | tr -d '\r'; }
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
echo "package test passed: $(basename "$launcher_deb") and $(basename "$tools_deb")"
