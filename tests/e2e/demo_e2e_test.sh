#!/usr/bin/env bash
# scripts/run-demo as a person meets it:
#  - taken addresses: with another server on each of its three addresses, or a setting that is
#    no port, the demo refuses before it prepares anything, and names every setting to change;
#  - (root only) on free addresses: every example line of its banner, pasted into a shell as
#    printed, works (exit code as its comment says, 0 otherwise); the supervised user reads the
#    proxy's root certificate but not its key; Ctrl+C to its process group, as a terminal sends
#    it, ends the demo with the agents and its tmpfs.
#   demo_e2e_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1
src=$2
source "$src/tests/e2e/e2e_common.sh"
e2e_begin dw-demo-e2e

demo_pid=
# A demo still running when the test ends gets the terminal's Ctrl+C, then TERM.
e2e_before_cleanup() {
    [ -n "$demo_pid" ] || return 0
    kill -INT -- "-$demo_pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$demo_pid" 2>/dev/null || return 0; sleep 0.1; done
    kill -TERM "$demo_pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$demo_pid" 2>/dev/null || return 0; sleep 0.1; done
}

# --- taken addresses ---------------------------------------------------------------------
# Another program's servers: one on 127.0.0.1 (the proxy's address), two on 127.0.0.2.
mkdir -p "$tmp/site"
e2e_web other-proxy "$tmp/site" 1 --http 127.0.0.1:0
e2e_web other-http "$tmp/site" 1 --http 127.0.0.2:0
e2e_web other-https "$tmp/site" 1 --http 127.0.0.2:0
taken_proxy=$(web_port other-proxy http)
taken_http=$(web_port other-http http)
taken_https=$(web_port other-https http)

demo() {  # demo OUT ENV... -- ARGS...: run-demo on $tmp/demo; its stderr in OUT
    local out=$1
    shift
    local vars=()
    while [ "$1" != -- ]; do vars+=("$1"); shift; done
    shift
    env DW_BUILD_DIR="$build" DW_DEMO_DIR="$tmp/demo" "${vars[@]}" \
        timeout 60 "$src/scripts/run-demo" "$@" > /dev/null 2> "$out"
}
for args in --check ""; do
    demo "$tmp/taken.err" DW_DEMO_PROXY_PORT="$taken_proxy" DW_DEMO_WEB_HTTP_PORT="$taken_http" \
        DW_DEMO_WEB_HTTPS_PORT="$taken_https" -- $args
    rc=$?
    check "taken [$args]: refused" test "$rc" = 1
    for setting in DW_DEMO_PROXY_PORT DW_DEMO_WEB_HTTP_PORT DW_DEMO_WEB_HTTPS_PORT; do
        check "taken [$args]: $setting named" grep -q "Set $setting to a free port" "$tmp/taken.err"
    done
    check "taken [$args]: the addresses named" \
        grep -q "127.0.0.1:$taken_proxy cannot be used: Address already in use" "$tmp/taken.err"
    check "taken [$args]: nothing prepared" test ! -e "$tmp/demo/root"
done
cat "$tmp/taken.err"

# Settings that are no port: a table of value and message.
while read -r value; do
    demo "$tmp/bad.err" DW_DEMO_WEB_HTTPS_PORT="$value" -- --check
    check "DW_DEMO_WEB_HTTPS_PORT='$value': refused" test $? = 1
    check "DW_DEMO_WEB_HTTPS_PORT='$value': named" \
        grep -qF "DW_DEMO_WEB_HTTPS_PORT=$value is not a port number" "$tmp/bad.err"
done <<'EOF'
0
65536
8443x
-1
08443
EOF

# --- the banner's examples ---------------------------------------------------------------
if [ "$(id -u)" != 0 ]; then
    echo "the banner's examples skipped: they run programs as other users (setpriv), which needs root"
    echo "$passed passed, $failed failed"
    [ "$failed" = 0 ]
    exit
fi

# Three free ports, bound at once by the kernel's choice (so they differ), then let go.
read -r proxy_port http_port https_port < <(perl -MIO::Socket::INET -e '
    @s = map { IO::Socket::INET->new(LocalAddr => $_, Listen => 1) or die "$!" } @ARGV;
    print join(" ", map { $_->sockport } @s), "\n"' 127.0.0.1 127.0.0.2 127.0.0.2)
# In a process group of its own, which the test's Ctrl+C goes to, as a terminal's would.
DW_BUILD_DIR=$build DW_DEMO_DIR=$tmp/demo DW_DEMO_PROXY_PORT=$proxy_port \
    DW_DEMO_WEB_HTTP_PORT=$http_port DW_DEMO_WEB_HTTPS_PORT=$https_port \
    setsid "$src/scripts/run-demo" > "$tmp/demo.out" 2>&1 &
demo_pid=$!
# demo.env is what scripts wait for: the moment it is there, all it names is in place and
# every server answers.
for _ in $(seq 1200); do
    [ -e "$tmp/demo/demo.env" ] && break
    kill -0 "$demo_pid" 2>/dev/null || break
    sleep 0.05
done
check "demo.env appears" test -e "$tmp/demo/demo.env"
early_ca=$(. "$tmp/demo/demo.env" && echo "$DW_DEMO_ROOT_CA")
check "the root certificate is there with demo.env" test -s "$early_ca"
(. "$tmp/demo/demo.env" && kid curl -sS --max-time 30 -x "$DW_DEMO_PROXY" --cacert "$DW_DEMO_ROOT_CA" \
    "$DW_DEMO_HTTPS_ALLOWED_URL") > "$tmp/early.out" 2>&1
check "the proxy's HTTPS answers with demo.env" grep -q 'An allowed page' "$tmp/early.out"
for _ in $(seq 600); do
    grep -q '^Stop the service with Ctrl+C' "$tmp/demo.out" && break
    kill -0 "$demo_pid" 2>/dev/null || break
    sleep 0.1
done
if ! grep -q '^Stop the service with Ctrl+C' "$tmp/demo.out"; then
    cat "$tmp/demo.out" >&2
    echo "the demo did not start" >&2
    exit 1
fi

# The banner's example lines: indented by four, from "Demo machine:" on.
sed -n '/^Demo machine:/,$p' "$tmp/demo.out" | sed -n 's/^    //p' > "$tmp/examples"
env_line=$(grep '^\. ' "$tmp/examples")
check "the banner reads the settings" test -n "$env_line"
examples=0
while IFS= read -r line; do
    case $line in '. '*) continue ;; esac
    examples=$((examples + 1))
    want=0
    case $line in *'# exit '[0-9]*) want=${line##*# exit }; want=${want%%[!0-9]*} ;; esac
    # As pasted into a fresh shell of the account that ran the demo, after the settings.
    bash -c "$env_line
$line" > "$tmp/example.out" 2>&1 < /dev/null
    rc=$?
    check "example exits $want: $line" test "$rc" = "$want"
    [ "$rc" = "$want" ] || cat "$tmp/example.out" >&2
    case $line in
        *BLOCKED_URL*) check "example shows the block page: $line" grep -q 'This page is blocked' "$tmp/example.out" ;;
        *HTTPS_*) check "example shows the page: $line" grep -q 'An allowed page' "$tmp/example.out" ;;
    esac
done < "$tmp/examples"
# Three web requests, two dwctl calls and the process filter's three.
check "every example found ($examples)" test "$examples" -ge 8
# The supervised user reads the proxy's root certificate, never its key.
root_ca=$(. "$tmp/demo/demo.env" && echo "$DW_DEMO_ROOT_CA")
check "the root certificate is one certificate" test "$(grep -c 'BEGIN' "$root_ca")" = 1
check "the root certificate holds no key" test "$(grep -c 'PRIVATE' "$root_ca")" = 0
check "the root certificate is the proxy's" \
    cmp -s "$root_ca" <(openssl x509 -in "$tmp/demo/root/state/netfilter/root-ca.pem")
check "the proxy's key stays closed to the supervised user" \
    test -z "$(kid cat "$tmp/demo/root/state/netfilter/root-ca.key" 2>/dev/null)"

# Ctrl+C: the demo, its service, web server and agents end; the tmpfs goes.
kill -INT -- "-$demo_pid"
for _ in $(seq 300); do kill -0 "$demo_pid" 2>/dev/null || break; sleep 0.1; done
gone() { ! kill -0 "$1" 2>/dev/null; }
check "Ctrl+C ends the demo" gone "$demo_pid"
check "demo.env goes with the demo" test ! -e "$tmp/demo/demo.env"
wait "$demo_pid"
check "the demo exits 0 after Ctrl+C" test $? = 0
demo_pid=
check "the service stopped" grep -q '\[service\] done' "$tmp/demo.out"
left=$(find /proc/[0-9]*/exe -maxdepth 0 -printf '%l\n' 2>/dev/null | grep -c "^$tmp/")
check "no program of the demo left ($left)" test "$left" = 0
unmounted() { ! mountpoint -q "$1"; }
check "the tmpfs unmounted" unmounted "$tmp/demo/programs"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
