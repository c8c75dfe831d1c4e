#!/bin/sh
# A second scripts/up on a root that is up says so, leaves the system alone and, when interrupted,
# stops nothing; the first run stops what it started. Also: a run on a root whose qorsys is up but
# whose service is stopped starts the service and stops only that.
set -u
up=$1
# Kernel time runs fast, so the drivers' shutdown waits take milliseconds.
export QORPXI_CLOCK_SCALE=100
bin=$2
dir=$(mktemp -d)
root=$dir/root
sc=$root/drive_c/Windows/System32/sc.exe
first=
fail() {
  echo "FAIL: $*"
  for f in "$dir"/*.log; do echo "--- $f"; cat "$f"; done
  exit 1
}
cleanup() {
  [ -n "$first" ] && kill -TERM "$first" 2>/dev/null && wait "$first"
  "$bin/qorsys" --root "$root" --shutdown >/dev/null 2>&1
  rm -rf "$dir"
}
trap cleanup EXIT
state() { "$sc" --root "$root" query QORPXITrigMgrSvc 2>/dev/null | sed -n 's/^ *STATE *: *\([0-9]*\).*/\1/p'; }
# Polls (20 ms apart, 30 s at most) until the command succeeds.
until_true() {
  i=0
  while ! "$@"; do
    i=$((i + 1))
    [ $i -lt 1500 ] || return 1
    sleep 0.02
  done
}
running() { [ "$(state)" = 4 ]; }
stopped() { [ "$(state)" = 1 ]; }
qorsys_gone() { ! "$bin/qorsys" --root "$root" --shutdown >/dev/null 2>&1 && [ ! -S "$root/system/qorsys.sock" ]; }

"$up" "$root" "$bin" >"$dir/first.log" 2>&1 &
first=$!
until_true running || fail "the first run did not bring the service up"
pid=$(cat "$root/system/qorsys.pid")

"$up" "$root" "$bin" >"$dir/second.log" 2>&1 || fail "the second run failed"
grep -q "the system is already up on $root" "$dir/second.log" || fail "the second run did not say the system is up"
grep -q "service started" "$dir/second.log" && fail "the second run claimed to start the service"
running || fail "the second run changed the service"
[ "$(cat "$root/system/qorsys.pid")" = "$pid" ] && kill -0 "$pid" || fail "the second run changed qorsys"

# qorsys up, the service stopped: a run starts the service and, interrupted, stops only that.
"$sc" --root "$root" stop QORPXITrigMgrSvc >/dev/null
until_true stopped || fail "the service did not stop"
"$up" "$root" "$bin" >"$dir/third.log" 2>&1 &
third=$!
until_true running || fail "the third run did not start the service"
grep -q "trigger manager service started" "$dir/third.log" || fail "the third run did not say it started the service"
kill -TERM "$third"
wait "$third"
until_true stopped || fail "the third run did not stop the service it started"
kill -0 "$pid" || fail "the third run stopped qorsys, which it had not started"

kill -TERM "$first"
wait "$first"
first=
until_true qorsys_gone || fail "the first run did not shut qorsys down"
echo "ok"
