#!/usr/bin/env bash
# A connection belongs to the account that made its socket. DwFilter console on
# a demo machine with the proxy face on; attribution_handoff, run as a
# supervised account (daemon: role Kids, internet checked) and as one without a
# role (nobody: internet blocked), connects to the proxy, hands the connection
# to a helper of its own and then executes su, which waits at its password
# prompt as root, while the helper sends a request through the connection.
# Without su the same program is the control: its requests are answered as its
# account's. The blocked site is never served, and the web server never sees it.
#   attribution_e2e_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1
src=$2
[ "$(id -u)" = 0 ] || { echo "needs root (programs run as other accounts)"; exit 0; }
su_program=$(command -v su)
[ -n "$su_program" ] && [ -u "$su_program" ] || { echo "no setuid su on this machine" >&2; exit 1; }
tmp=$(mktemp -d /tmp/dw-attribution-e2e.XXXXXX)
chmod 755 "$tmp"
pids=()
passed=0
failed=0

cleanup() {
    # Everything this test started, by pid: the servers, the service, and the
    # connectors (su included) that the helpers named.
    for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null; done
    sleep 1
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for f in "$tmp"/case-*.err; do
        [ -f "$f" ] || continue
        pid=$(sed -n 's/^connector \([0-9]*\)$/\1/p' "$f")
        [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
    done
    for exe in /proc/[0-9]*/exe; do
        target=$(readlink "$exe" 2>/dev/null) || continue
        case $target in "$tmp"/*) pid=${exe#/proc/}; kill "${pid%/exe}" 2>/dev/null ;; esac
    done
    [ -n "${KEEP:-}" ] || rm -rf "$tmp"
}
trap cleanup EXIT

check() {  # check NAME COMMAND...
    if "${@:2}"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $1" >&2
    fi
}

DW_DEMO_DIR=$tmp/demo DW_BUILD_DIR=$build "$src/scripts/run-demo" --prepare >/dev/null || exit 1
root=$tmp/demo/root
export DW_PLATFORM_ROOT=$root
dbdir='C:\ProgramData\DravikWEB\Agent\DB'
appdir="$root/drive_c/Program Files/DravikWEB/Filter"
dwctl=$build/tools/dwctl/dwctl

# The supervised user is "daemon" (role Kids, internet checked); "nobody" has no role (blocked).
domain=$(hostname | tr A-Z a-z)
printf '{"items": [{"identy": "%s\\\\daemon", "role_id": "kids"}]}\n' "$domain" |
    "$build/tools/dvpolicy/dvpolicy" write "$dbdir" 11 2 >/dev/null || exit 1

site=$tmp/site
mkdir -p "$site"
printf '<html><head><title>Allowed</title></head><body>the site itself</body></html>\n' > "$site/page.html"
mkdir -p "$root/drive_c/Windows/System32/drivers/etc"
printf '127.0.0.2 allowed.example blocked.example\n' > "$root/drive_c/Windows/System32/drivers/etc/hosts"
printf '{"netfilterProxy": {"listen": "127.0.0.1:0"}}\n' > "$root/machine.json"

"$build/tools/dwtestweb/dwtestweb" --root "$site" --log "$tmp/web.log" --http 127.0.0.2:0 > "$tmp/web.out" &
pids+=($!)
for _ in $(seq 300); do
    grep -q listening "$tmp/web.out" 2>/dev/null && break
    sleep 0.1
done
http=$(sed -n 's|^listening http://[^:]*:\([0-9]*\)/|\1|p' "$tmp/web.out")
[ -n "$http" ] || { echo "web server did not start" >&2; exit 1; }

(cd "$appdir" && exec ./DwFilter console > "$tmp/service.out" 2>&1) &
pids+=($!)
proxy=
for _ in $(seq 300); do
    proxy=$("$dwctl" proxy 2>/dev/null | sed -n 's/^listen //p')
    [ -n "$proxy" ] && break
    sleep 0.1
done
[ -n "$proxy" ] || { echo "no proxy" >&2; cat "$tmp/service.out" >&2; exit 1; }

# The program, where the accounts may run it.
handoff=$tmp/attribution_handoff
cp "$build/tests/e2e/attribution_handoff" "$handoff" && chmod 755 "$handoff"
cd "$tmp"

# run CASE ACCOUNT URL [--exec PROGRAM...]: the answer in case-CASE.out, the
# helper's report in case-CASE.err.
run() {
    local case=$1 account=$2 url=$3
    shift 3
    LANG=C LC_ALL=C timeout 60 setpriv --reuid="$account" --regid="$account" --clear-groups \
        "$handoff" "$proxy" "$url" "$@" > "case-$case.out" 2> "case-$case.err"
}
page() { cmp -s <(sed '1,/^\r$/d' "case-$1.out") "$site/page.html"; }
status() { head -n 1 "case-$1.out" | tr -d '\r'; }
not_served() {  # the answer is anything but the site's page
    ! grep -q 'the site itself' "case-$1.out"
}
attacked() {  # su ran and waited as root before the helper sent the request
    grep -q '^connector euid 0$' "case-$1.err"
}
url() { printf 'http://%s:%s/page.html?%s' "$1" "$http" "$2"; }

for account in daemon nobody; do
    uid=$(id -u "$account")
    # Controls: the connection handed to a helper of the same account is that account's.
    run "$account-allowed" "$uid" "$(url allowed.example "$account-allowed")"
    run "$account-blocked" "$uid" "$(url blocked.example "$account-blocked")"
    # The connecting process becomes su (root) after the proxy has looked at it.
    run "$account-su-blocked" "$uid" "$(url blocked.example "$account-su-blocked")" --exec "$su_program"
    run "$account-su-allowed" "$uid" "$(url allowed.example "$account-su-allowed")" --exec "$su_program"
    check "$account: su waited at its prompt as root (blocked address)" attacked "$account-su-blocked"
    check "$account: su waited at its prompt as root (allowed address)" attacked "$account-su-allowed"
    check "$account: blocked address under su not served" not_served "$account-su-blocked"
done

# daemon is checked: the allowed page, the block page for the blocked address.
check "daemon: allowed page through the handed connection" page daemon-allowed
check "daemon: blocked address answers the block page" grep -q 'This page is blocked' case-daemon-blocked.out
check "daemon: blocked address under su gets the block page or a refusal" \
    bash -c "! grep -q '^HTTP/1.1 200' case-daemon-su-blocked.out"
# nobody's internet is blocked: refused (403) whatever the address, also under su.
check "nobody: allowed address refused" test "$(status nobody-allowed)" = "HTTP/1.1 403 Forbidden"
check "nobody: blocked address refused" test "$(status nobody-blocked)" = "HTTP/1.1 403 Forbidden"
check "nobody: allowed address under su not served" not_served nobody-su-allowed
# The web server saw the two allowed requests of daemon's control only; never
# the blocked host, never a request made under su for nobody.
check "web server never saw the blocked host" bash -c "! grep -q 'blocked.example' '$tmp/web.log'"
check "web server saw daemon's allowed request" grep -q 'daemon-allowed' "$tmp/web.log"
check "web server never saw nobody's requests" bash -c "! grep -q 'nobody-' '$tmp/web.log'"

if [ "$failed" != 0 ]; then
    for f in case-*.out case-*.err; do
        echo "--- $f" >&2
        head -c 600 "$f" >&2
        echo >&2
    done
    grep -E 'NewConnection|AddProcess' "$appdir/filter.log" | tail -20 >&2
fi
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
