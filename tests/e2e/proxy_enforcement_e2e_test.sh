#!/usr/bin/env bash
# DwFilter console on a demo machine with the proxy face on; curl, run as a
# supervised account ("daemon", role Kids) and as one without a role ("nobody"),
# tries to reach a blocked host through the tricks that make the host decided
# differ from the host served: a tunnel to the proxy itself, another Host than
# the request line's, another Host inside a decrypted tunnel, another TLS server
# name than the CONNECT host. Each ends in a block page or a refusal, and the
# server's log shows no request for the blocked host.
#   proxy_enforcement_e2e_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1
src=$2
source "$src/tests/e2e/e2e_common.sh"
e2e_begin dw-e2e-enforce

e2e_demo  # "daemon": role Kids, internet checked; "nobody": no role (blocked)
accounts=(kid guest)

# The servers' certificates, of the test's own CA; trusted.example is exempt from decryption.
pki=$tmp/pki
mkdir -p "$pki"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$pki/ca.key" \
    -out "$pki/ca.pem" -subj "/CN=E2E Web CA" -days 2 2>/dev/null || exit 1
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$pki/server.key" -out "$pki/server.csr" \
    -subj /CN=allowed.example 2>/dev/null || exit 1
printf 'subjectAltName=DNS:allowed.example,DNS:blocked.example,DNS:trusted.example\n' > "$pki/ext"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
    -out "$pki/server.pem" -days 2 -extfile "$pki/ext" 2>/dev/null || exit 1
chmod -R a+rX "$pki"

site=$tmp/site
mkdir -p "$site"
printf '<html><head><title>Allowed</title></head><body>allowed page</body></html>\n' > "$site/page.html"

mkdir -p "$root/drive_c/Windows/System32/drivers/etc"
printf '127.0.0.2 allowed.example blocked.example trusted.example\n' \
    > "$root/drive_c/Windows/System32/drivers/etc/hosts"
printf '{"netfilterProxy": {"listen": "127.0.0.1:0", "upstreamCaFile": "%s"}}\n' "$pki/ca.pem" > "$root/machine.json"

e2e_web web "$site" 2 --http 127.0.0.2:0 --https 127.0.0.2:0 --cert "$pki/server.pem" --key "$pki/server.key"
http=$(web_port web http)
https=$(web_port web https)

e2e_service
proxyport=${proxy##*:}
rootca=$tmp/root-ca.pem
cp "$("$dwctl" proxy | sed -n 's/^root-ca //p')" "$rootca" && chmod 644 "$rootca"
cd "$tmp"

# curl's answer as "CONNECT-STATUS STATUS" (000 where there was none), its output in $out/NAME.out
# (a folder the accounts may write to).
out=$tmp/out
mkdir -m 1777 "$out"
ask() {  # ask ACCOUNT NAME CURL-ARGS...
    local account=$1 name=$2
    shift 2
    $account curl -s -S --max-time 30 -o "$out/$name.out" -w '%{http_connect} %{http_code}' -x "http://$proxy" "$@" \
        2>"$out/$name.err"
}
is_block_page() { grep -q 'This page is blocked' "$out/$1.out"; }

# The machine works: the allowed page passes, the blocked address gets its block page.
check "allowed page" test "$(ask kid base-allowed "http://allowed.example:$http/page.html")" = "000 200"
check "blocked address" test "$(ask kid base-blocked "http://blocked.example:$http/page.html")" = "000 404"
check "blocked address shows the block page" is_block_page base-blocked

for who in "${accounts[@]}"; do
    # 1. A tunnel to the proxy itself, by its address and by a name for it, with the blocked
    #    address asked of the inner proxy: refused at the CONNECT.
    for self in "127.0.0.1:$proxyport" "localhost:$proxyport" "127.0.0.7:$proxyport"; do
        answer=$(ask $who "$who-self" -p --request-target "http://blocked.example:$http/page.html" "http://$self/")
        check "$who: tunnel to the proxy itself ($self) refused" test "${answer%% *}" = 403
    done
    answer=$(ask $who "$who-self-direct" -H "Host: blocked.example:$http" "http://127.0.0.1:$proxyport/page.html")
    check "$who: a request to the proxy itself refused" test "$answer" = "000 403"

    # 2. Another Host than the request line's: decided as allowed.example and served as it
    #    (the Host sent on is the request line's), or blocked for the account without a role.
    answer=$(ask $who "$who-host" -H "Host: blocked.example:$http" "http://allowed.example:$http/echo")
    if [ $who = kid ]; then
        check "kid: another Host is served as the request line's host" test "$answer" = "000 200"
        check "kid: the server was told the request line's host" grep -q "^Host: allowed.example:$http" "$out/kid-host.out"
    else
        check "guest: another Host blocked" test "$answer" = "000 403"
    fi
    answer=$(ask $who "$who-literal" -H "Host: blocked.example:$http" "http://127.0.0.2:$http/echo")
    if [ $who = kid ]; then
        check "kid: an address literal with another Host is served as the literal" test "$answer" = "000 200"
        check "kid: the server was told the literal" grep -q "^Host: 127.0.0.2:$http" "$out/kid-literal.out"
    else
        check "guest: an address literal with another Host blocked" test "$answer" = "000 403"
    fi
    # The other way round: the request line's blocked host is decided, whatever Host says.
    answer=$(ask $who "$who-reverse" -H "Host: allowed.example:$http" "http://blocked.example:$http/page.html")
    if [ $who = kid ]; then
        check "kid: the request line's blocked host is decided" test "$answer" = "000 404"
        check "kid: with the block page" is_block_page kid-reverse
    else
        check "guest: the request line's blocked host refused" test "$answer" = "000 403"
    fi

    # 3. Inside a decrypted tunnel to the blocked host, a Host naming the allowed one: 421.
    answer=$(ask $who "$who-tunnel-host" --cacert "$rootca" -H "Host: allowed.example:$https" \
        "https://blocked.example:$https/page.html")
    if [ $who = kid ]; then
        check "kid: another Host in a decrypted tunnel refused" test "$answer" = "200 421"
    else
        check "guest: the tunnel refused" test "${answer%% *}" = 403
    fi

    # 4. A tunnel to the blocked host whose ClientHello names the exempt trusted.example (the
    #    client trusts the servers' own CA, as for an undecrypted tunnel): refused.
    answer=$(ask $who "$who-sni" --cacert "$pki/ca.pem" \
        --connect-to "trusted.example:$https:blocked.example:$https" "https://trusted.example:$https/page.html")
    if [ $who = kid ]; then
        check "kid: another server name than the CONNECT host refused" test "$answer" = "200 000"
        check "kid: no page came through" test ! -s "$out/kid-sni.out"
    else
        check "guest: the tunnel refused" test "${answer%% *}" = 403
    fi
done
# The tunnels to the proxy itself went nowhere, under any account.
check "the proxy refused its own address" grep -q 'a connection to the proxy itself refused' "$tmp/service.out"

# The server never served the blocked host, and nothing but what was allowed.
sleep 1
check "no request for the blocked host reached the server" bash -c "! grep -q 'blocked.example' '$tmp/web.log'"
check "no request for trusted.example reached the server" bash -c "! grep -q 'trusted.example' '$tmp/web.log'"
check "the allowed requests did" test "$(grep -c "^GET allowed.example:$http " "$tmp/web.log")" = 2

# Every announced connection closed once.
ids() { sed -n "s/.*\[netfilter\] $1: Id: \([0-9]*\),.*/\1/p" "$log" | sort -n; }
check "connections announced" test -n "$(ids tcpConnectRequest)"
check "tcpConnectRequest and tcpClosed pair up" test "$(ids tcpConnectRequest)" = "$(ids tcpClosed)"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
