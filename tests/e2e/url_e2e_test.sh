#!/usr/bin/env bash
# Addresses as a supervised user's own program writes them, through the proxy face of
# DwFilter console on a demo machine (prepared as proxy_e2e_test.sh prepares it), to
# dwtestweb on 127.0.0.2:
#  - the path classified is the path served: with allowed.example/private blocked, targets
#    that reach it through escaped delimiters, escaped or raw dot segments and backslashes
#    end in the block page, and the server never sees a request for it;
#    (also the forms servers strip: ';' parameters, a last segment's trailing dots and blanks);
#  - safe search ends: a search whose safe-search parameter is written in another case,
#    escaped or bare is redirected once, to an address that is then let through;
#  - autocomplete passes unclassified on Google's own names only: with every host below
#    listed as blocked, "google" and a public suffix reach the server, google.bad.com does not.
# As "daemon" (role Kids: internet checked, safe search, query check, no image search)
# and "nobody" (no role). Only curl through the address `dwctl proxy` names.
#   url_e2e_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1
src=$2
if [ "$(id -u)" != 0 ]; then
    echo "skipped: runs programs as other users (setpriv), which needs root"
    exit 77
fi
source "$src/tests/e2e/e2e_common.sh"
e2e_begin dw-url-e2e

e2e_demo
dvdb=$build/tools/dvdb/dvdb

# "daemon" has the role Kids (category 10 blocked, search flags 7); nobody has no role.
# allowed.example/private joins category 10.
# The autocomplete hosts join it too.
{
    printf '0\n'
    for key in allowed.example/private google.com google.co.uk google.de google.bad.com; do
        printf '%s000A\n' "$(printf '%s' "$key" | sha1sum | cut -c1-40 | tr a-f A-F)"
    done
} | "$dvdb" import-hash "$dbdir\\s.db" >/dev/null || exit 1

site=$tmp/site
mkdir -p "$site/x" "$site/pub"
printf 'PRIVATE CONTENT\n' > "$site/private"
printf '<html><head><title>Public</title></head><body>public page</body></html>\n' > "$site/public.html"
chmod -R a+rX "$site"
printf '127.0.0.2 allowed.example www.google.test www.bing.test search.yahoo.test %s\n' \
    'www.google.com www.google.co.uk google.de google.bad.com' \
    > "$root/drive_c/Windows/System32/drivers/etc/hosts"
printf '{"netfilterProxy": {"listen": "127.0.0.1:0"}}\n' > "$root/machine.json"

e2e_web web "$site" 1 --http 127.0.0.2:0
http=$(web_port web http)
e2e_service

cd "$tmp"
# curl as the user, the target sent as written (no dot segments squashed).
fetch() {  # fetch USER URL [curl options...]: the status line's code, then the body
    local who=$1 url=$2
    shift 2
    $who curl -s --path-as-is --max-time 30 -x "http://$proxy" -w '\n%{http_code}' "$@" "$url"
}

# The control: an allowed page passes and the server logs it.
check "public page passes" grep -q 'public page' <<< "$(fetch kid "http://allowed.example:$http/public.html")"
check "server logs what it serves" grep -q ' /public.html 200$' "$tmp/web.log"

# Kids get the block page. Without a role there is no internet: the connection itself is
# refused (403 from the proxy, however it says so) or the request gets the station page.
blocked_page='This page is blocked'
station_page='This computer has no internet access now'
refused() {  # refused OUTPUT: no way through for a user without internet
    local status=${1##*$'\n'}
    case $status in
        403) return 0 ;;
        404) grep -q "$station_page" <<< "$1" ;;
        *) return 1 ;;
    esac
}
tricks=(
    '/private'
    '/private?x=1'
    '/PRIVATE'
    '/%70rivate'
    '/./private'
    '//private'
    '/x/../private'
    '/%23/../private'
    '/%3F/../private'
    '/%3f/..%2fprivate'
    '/x%23y/%2e%2e/private'
    '/x/%2e%2e/private'
    '/x/%2E./private'
    '/x/..%2fprivate'
    '/x\..\private'
    '/x%5c..%5cprivate'
    '/x%5C%2e%2e%5Cprivate'
    '/pub/..\private'
    '/private;x=1'
    '/private;'
    '/x/..;/private'
    '/x;y/..;/private;z/'
    '/private.'
    '/private%20'
    '/private.%20.'
)
for t in "${tricks[@]}"; do
    out=$(fetch kid "http://allowed.example:$http$t")
    check "kid $t: 404" test "${out##*$'\n'}" = 404
    check "kid $t: the block page" grep -q "$blocked_page" <<< "$out"
    check "kid $t: not the private page" bash -c "! grep -q 'PRIVATE CONTENT' <<< \"\$0\"" "$out"
    out=$(fetch guest "http://allowed.example:$http$t")
    check "guest $t: refused" refused "$out"
    check "guest $t: not the private page" bash -c "! grep -q 'PRIVATE CONTENT' <<< \"\$0\"" "$out"
done
check "the server never saw a request for the private path" bash -c "! grep -qi private '$tmp/web.log'"

# Safe search: the first answer a redirect, the address it names let through (the server
# answers it); never a second redirect.
searches=(
    "www.google.test /search q=a&SAFE"
    "www.google.test /search q=a&%73afe="
    "www.google.test /search q=a&%73afe"
    "www.google.test /search q=a&Safe=off&s%61fe"
    "www.google.test /search safe=off&q=a&safe"
    "www.google.test /search q=a&safe=active&safe"
    "www.google.test /search q=a&SAFE#&safe=off"
    "www.google.test /search q=a&%53AFE=on"
    "www.bing.test /search q=a&ADLT"
    "www.bing.test /search q=a&%61dlt=off"
    "search.yahoo.test /search p=a&VM"
    "search.yahoo.test /search p=a&v%6d=x"
)
for s in "${searches[@]}"; do
    read -r host path query <<< "$s"
    url="http://$host:$http$path?$query"
    first=$(kid curl -s -o /dev/null --max-time 30 -x "http://$proxy" -w '%{http_code} %{redirect_url}' "$url")
    check "kid $url: redirected" test "${first%% *}" = 302
    location=${first#* }
    case $host in
        *google*) param='safe=active' ;;
        *bing*) param='adlt=strict' ;;
        *) param='vm=r' ;;
    esac
    check "kid $url: to the safe address" test "${location}" != "${location#*\?$param&}"
    second=$(kid curl -s -o /dev/null --max-time 30 -x "http://$proxy" -w '%{http_code}' "$location")
    check "kid $url: the safe address passes" test "$second" = 404  # dwtestweb has no /search
    followed=$(kid curl -s -o /dev/null -L --max-redirs 1 --max-time 30 -x "http://$proxy" \
        -w '%{num_redirects} %{http_code}' "$url")
    check "kid $url: one redirect in all" test "$followed" = "1 404"
    # Without a role there is no internet: refused at once, no redirect.
    check "guest $url: refused" refused "$(fetch guest "$url")"
done
served=$(grep -c ' /search?\(safe=active\|adlt=strict\|vm=r\)&' "$tmp/web.log")
check "the server saw only safe searches" test "$served" = "$(grep -c ' /search' "$tmp/web.log")" -a "$served" -gt 0

# Autocomplete: "google" followed by a public suffix passes unclassified (the server answers,
# 404: dwtestweb has no such path); google.bad.com is classified: its safe-search redirect,
# then the block page.
for host in www.google.com www.google.co.uk google.de; do
    out=$(fetch kid "http://$host:$http/complete/search?q=cats")
    check "kid $host autocomplete: the server answers" test "${out##*$'\n'}" = 404
    check "kid $host autocomplete: no block page" bash -c "! grep -q '$blocked_page' <<< \"\$0\"" "$out"
    check "kid $host autocomplete: the server saw it" grep -q "^GET $host:$http /complete/search?q=cats 404$" \
        "$tmp/web.log"
    check "kid $host search: blocked" grep -q "$blocked_page" <<< "$(fetch kid "http://$host:$http/search?q=cats" -L)"
done
out=$(fetch kid "http://google.bad.com:$http/complete/search?q=cats" -L --max-redirs 1)
check "kid google.bad.com autocomplete: the block page" grep -q "$blocked_page" <<< "$out"
check "the server never saw google.bad.com" bash -c "! grep -q 'google.bad.com' '$tmp/web.log'"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
