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
source "$src/tests/e2e/e2e_common.sh"
e2e_begin dw-attribution-e2e
e2e_before_cleanup() {  # the connectors (su included) that the helpers named
    for f in "$tmp"/case-*.err; do
        [ -f "$f" ] || continue
        pid=$(sed -n 's/^connector \([0-9]*\)$/\1/p' "$f")
        [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
    done
}

e2e_demo

site=$tmp/site
mkdir -p "$site"
printf '<html><head><title>Allowed</title></head><body>the site itself</body></html>\n' > "$site/page.html"
mkdir -p "$root/drive_c/Windows/System32/drivers/etc"
printf '127.0.0.2 allowed.example blocked.example\n' > "$root/drive_c/Windows/System32/drivers/etc/hosts"
printf '{"netfilterProxy": {"listen": "127.0.0.1:0"}}\n' > "$root/machine.json"

e2e_web web "$site" 1 --http 127.0.0.2:0
http=$(web_port web http)
e2e_service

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
