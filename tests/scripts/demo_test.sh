#!/usr/bin/env bash
# scripts/demo end to end: its two runs over persistent connections (release
# 0001 fetched as its compressed object and started, then only
# vandrel_demo_0002 fetched, as a patch from 0001, and 0002 started), the
# bytes the launcher's log says moved (those nginx sent; the patch under a
# tenth of the image), a screenshot with the progress bar part-way, and
# nothing it started left running, also when it is stopped with SIGTERM in
# the middle of its first run.
# Run by scripts/test (after the build of build/); uses loopback address
# 127.17.0.2 port 80 (run it in a network namespace of its own: unshare -n).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${VANDREL_BUILD_DIR:-build}
export VANDREL_BUILD_DIR=$build VANDREL_DEMO_ADDRESS=${VANDREL_DEMO_TEST_ADDRESS:-127.17.0.2}
out=$(mktemp /tmp/vandrel-demo-test.XXXXXX)
demo_pid=
cleanup() {
  if [ -n "$demo_pid" ]; then
    kill "$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
  fi
  rm -f "$out"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() {
  echo "demo test FAILED: $*" >&2
  sed 's/^/  > /' "$out" >&2
  exit 1
}
# none_left: every process the demo recorded has ended.
none_left() {
  local p
  while read -r p; do
    if kill -0 "$p" 2>/dev/null; then
      fail "process $p ($(tr '\0' ' ' < "/proc/$p/cmdline" 2>/dev/null)) was left running"
    fi
  done < "$build/demo/pids"
}

echo "-- the demo's two runs"
scripts/demo > "$out" 2>&1 || fail "scripts/demo exit status $?"
grep -q '^   run 1: fetched 1 file(s), [0-9]* bytes: vandrel_demo_0001 as its compressed object; the index, [0-9]* bytes; started "Vandrel demo game 0001"' "$out" ||
  fail "run 1 did not fetch vandrel_demo_0001 as its compressed object and start it"
grep -q '^   run 2: fetched 1 file(s), [0-9]* bytes: vandrel_demo_0002 as a patch from vandrel_demo_0001; the index, [0-9]* bytes; started "Vandrel demo game 0002"' "$out" ||
  fail "run 2 did not fetch only vandrel_demo_0002, as a patch from 0001, and start it"
# The bytes moved for each image, as the launcher's log gives them, are
# those nginx sent for it; the object is smaller than the image, the patch
# under a tenth of it.
for run in 1 2; do
  sent=$(sed -n "s/^   run $run: fetched 1 file(s), \([0-9]*\) bytes: .*/\1/p" "$out")
  line=$(grep "^   release 000$run: vandrel_demo_000$run came as " "$out" || true)
  moved=$(echo "$line" | sed -n 's/.*: \([0-9,]*\) bytes moved for a \([0-9,]*\)-byte image .*/\1/p' | tr -d ,)
  size=$(echo "$line" | sed -n 's/.*: \([0-9,]*\) bytes moved for a \([0-9,]*\)-byte image .*/\2/p' | tr -d ,)
  [ -n "$moved" ] && [ -n "$size" ] || fail "no bytes moved for release 000$run in the summary"
  [ "$moved" = "$sent" ] || fail "release 000$run: the launcher says $moved bytes moved, nginx sent $sent"
  [ "$size" = "$(stat -c %s "$build/demo/games/vandrel_demo_000$run")" ] ||
    fail "release 000$run: $size bytes is not the image's size"
  [ "$moved" -lt "$size" ] || fail "release 000$run: $moved bytes moved, not fewer than the image's"
done
[ "$((moved * 10))" -lt "$size" ] || fail "release 0002: the patch ($moved bytes) is not under a tenth of the image"
grep -q "^   the launcher's images now: vandrel_demo_0001 vandrel_demo_0002 $" "$out" || fail "images"
# The files, then their compressed objects and patches, then the index, the
# signature and the list.
grep -Eq '^   upload order for a CDN: vandrel_demo_beta_0002 vandrel_demo_beta_0001 vandrel_demo_0002 vandrel_demo_0001 vandrel_demo_0000 (\.vandrel/(objects|patches)/[0-9a-f-]+\.zst )+\.vandrel/manifest_macos_executables\.idx manifest_macos_executables\.txt\.gz\.sig manifest_macos_executables\.txt\.gz $' "$out" ||
  fail "upload order"
for run in 1 2; do
  shot=$build/demo/splash-$run.png
  [ "$(identify -format '%wx%h' "$shot" 2>/dev/null)" = "480x300" ] || fail "no 480x300 screenshot $shot"
done
# The patch of run 2 is too small to be caught on its way.
percent=$(sed -n "s/^   run 1: .* with the bar at \([0-9]*\)%.*/\1/p" "$out")
[ -n "$percent" ] && [ "$percent" -ge 5 ] && [ "$percent" -le 95 ] ||
  fail "screenshot of run 1: the bar is not part-way (${percent:-?}%)"
none_left

echo "-- the demo stopped with SIGTERM during its first run"
scripts/demo > "$out" 2>&1 &
demo_pid=$!
for _ in $(seq 600); do
  grep -q "^== run 1: the launcher" "$out" && break
  kill -0 "$demo_pid" 2>/dev/null || fail "the demo ended before its first run"
  sleep 0.1
done
sleep 1
kill -TERM "$demo_pid"
status=0
wait "$demo_pid" || status=$?
demo_pid=
[ "$status" -ne 0 ] || fail "the demo stopped with SIGTERM exited with status 0"
none_left
echo "demo test passed"
