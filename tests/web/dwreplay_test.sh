#!/usr/bin/env bash
# dwreplay on the prepared demo machine: a process of a user without a role
# (the station page over TLS), this program's own process (passed), a
# response part, and the usage exit codes.
#   dwreplay_test.sh SOURCE_DIR BUILD_DIR DWREPLAY
set -euo pipefail
src=$1 build=$2 replay=$3
work=$(mktemp -d)
child=
cleanup() {
    [ -n "$child" ] && kill "$child" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

DW_BUILD_DIR=$build DW_DEMO_DIR=$work/demo "$src/scripts/run-demo" --prepare >/dev/null
export DW_PLATFORM_ROOT=$work/demo/root

fail() { echo "FAIL: $*" >&2; exit 1; }
expect_line() {  # file, exact line
    grep -qxF -- "$2" "$1" || { cat "$1" >&2; fail "missing line: $2"; }
}

printf 'GET /page HTTP/1.1\r\nHost: blocked.example\r\nDVWEB: http://x.example/\r\n\r\n' > "$work/request"
printf 'HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\nPNG' > "$work/response"

# A process of a user the demo policy has no role for: no internet.
setpriv --reuid=nobody --regid=nogroup --clear-groups sleep 300 &
child=$!
"$replay" --pid "$child" --sni blocked.example "$work/request" > "$work/out1"
expect_line "$work/out1" "{\"event\":\"connect\",\"id\":1,\"pid\":$child,\"flag\":2}"
expect_line "$work/out1" '{"event":"filters","id":1,"added":[[500,0],[100,64],[200,64]]}'
expect_line "$work/out1" '{"event":"tls","host":"blocked.example","result":1}'
expect_line "$work/out1" '{"event":"part","type":200,"result":1}'
expect_line "$work/out1" '{"event":"closed","connections":0,"processes":0}'
posted=$(grep -F '"event":"posted"' "$work/out1") || fail "nothing posted"
case $posted in
    *'"type":201,"first_line":"HTTP/1.1 404 Not Found"'*) ;;
    *) fail "not a 404: $posted" ;;
esac
case $posted in *'<p>Address: https://blocked.example/page</p>'*'https://www.dravikweb.example/help'*) ;;
    *) fail "station page: $posted" ;;
esac
[ "$(wc -l < "$work/out1")" -eq 6 ] || fail "six lines expected"

# This program itself counts as one of the product's own: passed, without the DVWEB field.
"$replay" --response "$work/response" < "$work/request" > "$work/out2"
expect_line "$work/out2" '{"event":"posted","type":200,"first_line":"GET /page HTTP/1.1","headers":[["Host","blocked.example"]],"body":"","body_base64":""}'
expect_line "$work/out2" '{"event":"part","type":201,"result":3}'

# Usage.
"$replay" --help | grep -q '^usage: dwreplay' || fail "--help"
set +e
"$replay" --port 0 "$work/request" >/dev/null 2>&1; [ $? -eq 2 ] || fail "--port 0 must be a usage error"
"$replay" --bogus >/dev/null 2>&1; [ $? -eq 2 ] || fail "an unknown option must be a usage error"
"$replay" "$work/missing" >/dev/null 2>&1; [ $? -eq 2 ] || fail "a missing file must be a usage error"
# A folder as the request file: refused, never a crash.
"$replay" "$work" >/dev/null 2>"$work/err"; status=$?
[ $status -eq 2 ] || fail "a folder must be a usage error, not $status"
grep -q "cannot read $work: not a regular file" "$work/err" || { cat "$work/err" >&2; fail "folder message"; }
"$replay" --response "$work" "$work/request" >/dev/null 2>&1; [ $? -eq 2 ] || fail "a folder as the response"
# A root that does not exist: refused by name, and not made.
DW_PLATFORM_ROOT=$work/typo/root "$replay" "$work/request" >/dev/null 2>"$work/err"; status=$?
[ $status -eq 1 ] || fail "a missing root must end with 1, not $status"
grep -q "dwreplay: the platform root $work/typo/root (DW_PLATFORM_ROOT) does not exist" "$work/err" ||
    { cat "$work/err" >&2; fail "missing root message"; }
[ ! -e "$work/typo" ] || fail "the missing root was made"
echo OK
