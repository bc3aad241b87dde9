#!/usr/bin/env bash
# DwFilter console on a demo machine with the proxy face on: curl, run as
# users of the machine, goes through the proxy to dwtestweb on 127.0.0.2.
#   proxy_e2e_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1
src=$2
source "$src/tests/e2e/e2e_common.sh"
e2e_begin dw-e2e

e2e_demo

# The supervised user is "daemon" (role Kids, internet checked); "nobody" has no role (blocked).
# A program on a path in the role's per-application internet allow list.
mkdir -p "$tmp/apps"
cp "$(command -v curl)" "$tmp/apps/webget"
app_windows=$(printf 'Z:%s' "$tmp/apps/webget" | sed 's|/|\\\\\\\\|g')
"$build/tools/dvpolicy/dvpolicy" write "$dbdir" 17 1 >/dev/null <<'JSON' || exit 1
{"items": [{"id": "inet-ok", "name": "Allowed online", "category_type": "APP_INET_WHITE_LIST", "roles": ["kids"]}]}
JSON
printf '{"items": [{"id": "webget", "filter_type": "PATH_FILTER", "categories_id": ["inet-ok"], "data": "{\\"path\\": \\"%s\\"}"}]}\n' \
    "$app_windows" | "$build/tools/dvpolicy/dvpolicy" write "$dbdir" 18 1 >/dev/null || exit 1

# Certificates: the test's own CA for the servers, and one the proxy does not know.
pki=$tmp/pki
mkdir -p "$pki"
make_ca() {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$pki/$1.key" \
        -out "$pki/$1.pem" -subj "/CN=$2" -days 2 2>/dev/null
}
make_server() {
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$pki/$2.key" -out "$pki/$2.csr" \
        -subj /CN=allowed.example 2>/dev/null
    printf 'subjectAltName=DNS:allowed.example,DNS:blocked.example,DNS:www.google.test,DNS:trusted.example\n' > "$pki/ext"
    openssl x509 -req -in "$pki/$2.csr" -CA "$pki/$1.pem" -CAkey "$pki/$1.key" -CAcreateserial \
        -out "$pki/$2.pem" -days 2 -extfile "$pki/ext" 2>/dev/null
}
make_ca ca "E2E Web CA" && make_server ca server && make_ca other "Unknown CA" && make_server other stranger ||
    exit 1
chmod -R a+rX "$pki"

site=$tmp/site
mkdir -p "$site"
printf '<html><head><title>Allowed</title></head><body>allowed page</body></html>\n' > "$site/page.html"
printf '<html><head><title>Phrase page</title></head><body>a forbidden word</body></html>\n' > "$site/phrase.html"
gzip -c "$site/phrase.html" > "$site/phrase-gz.html.gz"
# Pages in the codings a browser decodes, made by the compressors' own tools: several
# codings, damaged and cut streams (shown up to the damage), zstd. dwtestweb serves
# NAME.coded with the coding NAME.coding names.
coded() { cat > "$site/$1.html.coded"; printf '%s\n' "$2" > "$site/$1.html.coding"; }
{
    printf '<html><head><title>Phrase page</title></head><body>a forbidden word\n'
    for i in $(seq 3000); do printf '<p>Line %d of a long page.</p>\n' "$i"; done
    printf '</body></html>\n'
} > "$tmp/long.html"
gzip -c "$tmp/long.html" > "$tmp/long.gz"
gz_size=$(stat -c %s "$tmp/long.gz")
gzip -c "$tmp/long.gz" | coded phrase-gzip2 "gzip, gzip"
coded phrase-comma "gzip," < "$tmp/long.gz"
{ head -c $((gz_size - 8)) "$tmp/long.gz"; printf '\0\0\0\0'; tail -c 4 "$tmp/long.gz"; } | coded phrase-crc gzip
head -c $((gz_size - 8)) "$tmp/long.gz" | coded phrase-trailer gzip
head -c $((gz_size / 2)) "$tmp/long.gz" | coded phrase-cut gzip
zstd -q -c "$tmp/long.html" | coded phrase-zstd zstd
gzip -c "$site/page.html" | gzip -c | coded page-gzip2 "gzip, gzip"
zstd -q -c "$site/page.html" | coded page-zstd zstd

mkdir -p "$root/drive_c/Windows/System32/drivers/etc"
# unresolvable.example has no address: its lookup fails without asking any resolver.
printf '127.0.0.2 allowed.example blocked.example www.google.test trusted.example\nno-address unresolvable.example\n' \
    > "$root/drive_c/Windows/System32/drivers/etc/hosts"
printf '{"netfilterProxy": {"listen": "127.0.0.1:0", "upstreamCaFile": "%s"}}\n' "$pki/ca.pem" > "$root/machine.json"

# Servers on free ports; each prints "listening URL" when ready.
e2e_web web "$site" 2 --http 127.0.0.2:0 --https 127.0.0.2:0 --cert "$pki/server.pem" --key "$pki/server.key"
e2e_web stranger "$site" 1 --https 127.0.0.2:0 --cert "$pki/stranger.pem" --key "$pki/stranger.key"
e2e_web local "$site" 1 --http 127.0.0.1:0
http=$(web_port web http)
https=$(web_port web https)
strange=$(web_port stranger https)
localport=$(web_port local http)

e2e_service
rootca=$tmp/root-ca.pem
cp "$("$dwctl" proxy | sed -n 's/^root-ca //p')" "$rootca" && chmod 644 "$rootca"

# The session pipe, read as the agent reads it: under the service's own account (root here).
# The supervised programs below run in session 0, as the reader does.
"$dwctl" pipe-read --timeout 240000 > "$tmp/pipe.out" 2> "$tmp/pipe.err" &
reader=$!
pids+=($reader)
for _ in $(seq 300); do
    grep -q '^connected session' "$tmp/pipe.err" 2>/dev/null && break
    sleep 0.1
done
grep -q '^connected session 0$' "$tmp/pipe.err" || { echo "pipe reader did not connect" >&2; cat "$tmp/pipe.err" >&2; exit 1; }
blocks=()  # the full address of every block the test causes, one record each

cd "$tmp"
get() { kid curl -s -S --max-time 30 -x "http://$proxy" "$@"; }
code() { kid curl -s -o /dev/null -w '%{http_code}' --max-time 30 -x "http://$proxy" "$@"; }

# Allowed page: the server's exact bytes.
check "allowed page" cmp -s <(get "http://allowed.example:$http/page.html") "$site/page.html"
# Blocked address: the block page; the server never sees it.
blocked=$(get -i "http://blocked.example:$http/page.html")
check "blocked address answers 404" grep -q '^HTTP/1.1 404' <<< "$blocked"
check "blocked address shows the block page" grep -q 'This page is blocked' <<< "$blocked"
check "server never sees the blocked address" bash -c "! grep -q blocked.example '$tmp/web.log'"
blocks+=("http://blocked.example:$http/page.html")
# Phrase pages, plain and gzip.
check "phrase page blocked" test "$(code "http://allowed.example:$http/phrase.html")" = 404
check "gzip phrase page blocked" test "$(code "http://allowed.example:$http/phrase-gz.html")" = 404
blocks+=("http://allowed.example:$http/phrase.html" "http://allowed.example:$http/phrase-gz.html")
# ... in every coding a browser decodes, whole, damaged or cut; the same codings of the
# allowed page arrive decoded, as they were before coding.
for name in gzip2 comma crc trailer cut zstd; do
    check "phrase page blocked ($name)" test "$(code "http://allowed.example:$http/phrase-$name.html")" = 404
    blocks+=("http://allowed.example:$http/phrase-$name.html")
done
check "allowed page in two codings" cmp -s <(get "http://allowed.example:$http/page-gzip2.html") "$site/page.html"
check "allowed page in zstd" cmp -s <(get "http://allowed.example:$http/page-zstd.html") "$site/page.html"
# The product's own header never reaches the server.
echo_body=$(get -H 'DVWEB: http://shown.example/' "http://allowed.example:$http/echo")
check "echo answered" grep -q '^GET /echo HTTP/1.1' <<< "$echo_body"
check "DVWEB removed" bash -c "! grep -qi '^DVWEB' <<< \"\$0\"" "$echo_body"
# Search without safe mode: redirected with safe=active.
search=$(get -i "http://www.google.test:$http/search?q=cats")
check "search redirected" grep -q '^HTTP/1.1 302' <<< "$search"
check "search safe" grep -qi '^Location: .*safe=active' <<< "$search"
# Markup in a blocked address shows escaped.
raw=$(get -g 'http://blocked.example:'"$http"'/"><script>x</script>')
check "markup escaped" bash -c "! grep -q '\"><script>' <<< \"\$0\"" "$raw"
blocks+=("http://blocked.example:$http/\"><script>x</script>")
# HTTPS through CONNECT: decrypted with the proxy's root, which the client alone trusts.
https_out=$(kid curl -s -S -v --max-time 30 --cacert "$rootca" -x "http://$proxy" \
    "https://allowed.example:$https/page.html" 2>"$tmp/curl-https.err")
check "https allowed page" test "$https_out" = "$(cat "$site/page.html")"
check "issuer is the proxy's root" grep -q 'issuer: CN=DravikWEB' "$tmp/curl-https.err"
check "https blocked page" test "$(kid curl -s -o /dev/null -w '%{http_code}' --max-time 30 --cacert "$rootca" \
    -x "http://$proxy" "https://blocked.example:$https/")" = 404
blocks+=("https://blocked.example:$https/")
# trusted.example is exempt from decryption: the client, trusting only the test CA, sees the
# server's own certificate.
trusted_out=$(kid curl -s -S -v --max-time 30 --cacert "$pki/ca.pem" -x "http://$proxy" \
    "https://trusted.example:$https/page.html" 2>"$tmp/curl-trusted.err")
check "https trusted page" test "$trusted_out" = "$(cat "$site/page.html")"
check "trusted.example not decrypted" grep -q 'issuer: CN=E2E Web CA' "$tmp/curl-trusted.err"
# A server whose CA the proxy does not know: refused.
check "unknown upstream CA refused" bash -c "! setpriv --reuid=1 --regid=1 --clear-groups curl -s --max-time 30 \
    --cacert '$rootca' -x 'http://$proxy' 'https://allowed.example:$strange/' >/dev/null"
# The proxy face's problems reach the service's log, not only its stderr.
check "refused upstream certificate in the service's log" \
    grep -q "WARNING \[netfilter\] netfilter proxy: upstream TLS to allowed.example refused" "$log"
check "a name that does not resolve answers 502" test "$(code "http://unresolvable.example:$http/")" = 502
check "a name that does not resolve in the service's log" \
    grep -q "WARNING \[netfilter\] netfilter proxy: cannot resolve unresolvable.example" "$log"
# A program of a user without a role (internet blocked), not a browser, to port 25.
check "blocked non-browser to port 25" test "$(guest curl -s -o /dev/null -w '%{http_connect}' --max-time 30 -p \
    -x "http://$proxy" "http://allowed.example:25/")" = 403
# The allow-listed program gets the real page of the blocked address: the connection was
# attributed to it.
check "allow-listed program passes" cmp -s <(kid "$tmp/apps/webget" -s --max-time 30 -x "http://$proxy" \
    "http://blocked.example:$http/page.html") "$site/page.html"
check "allow-listed program logged" grep -q "AddProcess: Pid: .*webget.*InetAccess: INET_ALLOW" "$log"
# A server on 127.0.0.1 is exempt: served, never announced.
before=$(grep -c 'tcpConnectRequest: Id' "$log")
check "127.0.0.1 passes" cmp -s <(get "http://127.0.0.1:$localport/page.html") "$site/page.html"
check "127.0.0.1 not announced" test "$(grep -c 'tcpConnectRequest: Id' "$log")" = "$before"

# Every announced connection closed once.
sleep 1
ids() { sed -n "s/.*\[netfilter\] $1: Id: \([0-9]*\),.*/\1/p" "$log" | sort -n; }
check "connections announced" test -n "$(ids tcpConnectRequest)"
check "tcpConnectRequest and tcpClosed pair up" test "$(ids tcpConnectRequest)" = "$(ids tcpClosed)"

# Each block gave exactly one record, and the phrase pages' records carry the page's title.
for _ in $(seq 300); do
    [ "$(wc -l < "$tmp/pipe.out")" -ge "${#blocks[@]}" ] && break
    sleep 0.1
done
sleep 1  # a record too many would arrive by now
kill "$reader" 2>/dev/null
wait "$reader" 2>/dev/null
still=()  # the reader is gone: the clean-up must not signal its pid again
for pid in "${pids[@]}"; do [ "$pid" = "$reader" ] || still+=("$pid"); done
pids=("${still[@]}")
# A record's address and title as pipe-read prints them (JSON: a quote is escaped).
record() { printf '"url":"%s","title":"%s",' "${1//\"/\\\"}" "$2"; }
one_each=true
for url in "${blocks[@]}"; do
    # The phrase search reads the page folded to lower case, and so does its title.
    case $url in */phrase*) title="phrase page" ;; *) title= ;; esac
    [ "$(grep -cF "$(record "$url" "$title")" "$tmp/pipe.out")" = 1 ] || { one_each=false; echo "record: $url" >&2; }
done
check "one UrlBlocked record per block, phrase pages with their title" $one_each
check "no other records" test "$(grep -c '^{"topic":"UrlBlocked","session":0,' "$tmp/pipe.out")" = "${#blocks[@]}" \
    -a "$(wc -l < "$tmp/pipe.out")" = "${#blocks[@]}"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
