#!/usr/bin/env bash
# The session pipe of DwFilter console on a demo machine, against what the
# accounts of a supervised user can do: "daemon" (role Kids) and "nobody" (no
# role). Root's dwctl pipe-read reads it as the agent would; blocks are made
# by daemon through the proxy face. Root only (it runs programs as those
# accounts and a set-user-id program); loopback and free ports only.
#   pipe_e2e_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1
src=$2
if [ "$(id -u)" != 0 ]; then
    echo "pipe_e2e_test.sh: needs root; skipped"
    exit 77
fi
for tool in script su setpriv curl; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
source "$src/tests/e2e/e2e_common.sh"
e2e_begin dw-pipe-e2e
e2e_before_cleanup() { exec 9>&- 2>/dev/null; }
wait_for() {  # wait_for SECONDS COMMAND...: true once COMMAND is
    local tries=$(($1 * 10))
    shift
    for _ in $(seq "$tries"); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# The programs the other accounts run, where they can run them.
mkdir -p "$tmp/bin"
cp "$build/tools/dwctl/dwctl" "$build/tests/e2e/pipe_intruder" "$tmp/bin/" || exit 1
dwctl=$tmp/bin/dwctl
intruder=$tmp/bin/pipe_intruder

e2e_demo  # "daemon": role Kids, internet checked; "nobody": no role
pipe=$root/pipes/0/dwfilter-outp

mkdir -p "$tmp/site" "$root/drive_c/Windows/System32/drivers/etc"
printf 'page\n' > "$tmp/site/page.html"
printf '127.0.0.2 blocked.example\n' > "$root/drive_c/Windows/System32/drivers/etc/hosts"
printf '{"netfilterProxy": {"listen": "127.0.0.1:0"}}\n' > "$root/machine.json"
e2e_web web "$tmp/site" 1 --http 127.0.0.2:0
http=$(web_port web http)

# --- before the service: nobody tries to hold the pipe's name ----------------------------------
# Root has served a pipe on this machine before, so the pipes' folders exist.
"$intruder" serve dwfilter-e2e-warmup < /dev/null > /dev/null || exit 1
guest "$intruder" serve dwfilter-outp < /dev/null > "$tmp/squat.out"
check "nobody cannot create the pipe through the layer" test "$(cat "$tmp/squat.out")" = "error 5"
check "nobody cannot bind its name in root's folder" \
    bash -c "! setpriv --reuid=65534 --regid=65534 --clear-groups '$intruder' listen '$pipe' < /dev/null > /dev/null"
check "nobody cannot make a pipe folder of its own" \
    bash -c "! setpriv --reuid=65534 --regid=65534 --clear-groups mkdir '$root/pipes/65534' 2>/dev/null"
# The name the pipe had in the abstract namespace is anybody's: nobody holds it throughout.
mkfifo "$tmp/hold"
exec 9<> "$tmp/hold"
guest "$intruder" listen-abstract dwfilter-outp < "$tmp/hold" > "$tmp/abstract.out" &
pids+=($!)
wait_for 10 grep -q . "$tmp/abstract.out"
check "nobody holds the old abstract name" test "$(cat "$tmp/abstract.out")" = ok

# --- the service serves the pipe; root's reader gets every record -----------------------------
e2e_service
wait_for 30 test -S "$pipe" || { echo "no session pipe" >&2; exit 1; }
"$dwctl" pipe-read --timeout 240000 > "$tmp/pipe.out" 2> "$tmp/pipe.err" &
reader=$!
pids+=($reader)
wait_for 30 grep -q '^connected session' "$tmp/pipe.err"
grep -q '^connected session 0$' "$tmp/pipe.err" || { echo "pipe reader did not connect" >&2; cat "$tmp/pipe.err" >&2; exit 1; }
check "the service created its pipe at once" bash -c "! grep -q 'CreatePipe error' '$log' '$tmp/service.out'"

blocks=()
block() {  # block PATH: daemon asks for a blocked address
    local url="http://blocked.example:$http/$1"
    kid curl -s -o /dev/null --max-time 30 -x "http://$proxy" "$url"
    blocks+=("$url")
}
block first

# --- the accounts of the supervised user try to read records ----------------------------------
for who in nobody daemon; do
    case $who in nobody) as=guest ;; daemon) as=kid ;; esac
    $as timeout 60 "$dwctl" pipe-read --count 1 > "$tmp/$who.out" 2> "$tmp/$who.err"
    status=$?
    check "$who's pipe-read is refused" test "$status" = 1
    check "$who read no record" test ! -s "$tmp/$who.out"
    check "$who was disconnected by the service" grep -q 'closed the pipe' "$tmp/$who.err"
done

# nobody connects, then runs su (set-user-id root) in its place, which waits at its password
# prompt: the connected process runs as root by the time anyone looks at its pid.
mkdir "$tmp/guest" && chown 65534:65534 "$tmp/guest"
guest script -q -f -c "$intruder connect-exec $tmp/guest/su.pid $pipe 8 su root" "$tmp/guest/su.typescript" \
    < "$tmp/hold" > /dev/null 2>&1 &
pids+=($!)
su_path=$(readlink -f "$(command -v su)")
wait_for 30 test -s "$tmp/guest/su.pid"
supid=$(cat "$tmp/guest/su.pid" 2>/dev/null)
[ -n "$supid" ] && pids+=("$supid")
wait_for 30 test "$(readlink "/proc/$supid/exe" 2>/dev/null)" = "$su_path"
check "the connected process runs su as root now" \
    test "$(awk '/^Uid:/ {print $3}' "/proc/$supid/status" 2>/dev/null)" = 0
check "su waits at its password prompt" wait_for 30 grep -qi 'password' "$tmp/guest/su.typescript"
check "the su trick is refused" wait_for 30 grep -q "refused client. Pid: $supid, Error: 5" "$log"

block second
block third

# --- ten seconds of refused clients -------------------------------------------------------------
size() { cat "$log" "$tmp/service.out" | wc -c; }
before=$(size)
made=$(guest "$intruder" flood "$pipe" 10)
sleep 1
grown=$(($(size) - before))
echo "flood: $made refused connections in 10 s, the logs grew by $grown bytes"
check "the flood connected many times" test "${made:-0}" -gt 100
check "ten seconds of refused clients add little log" test "$grown" -lt 8192
block after-flood

# --- root's reader got each record once; nobody took over its session ------------------------
wait_for 30 bash -c "[ \$(wc -l < '$tmp/pipe.out') -ge ${#blocks[@]} ]"
sleep 1  # a record too many would arrive by now
check "root's reader is still connected" kill -0 "$reader"
kill "$reader" 2>/dev/null
wait "$reader" 2>/dev/null
one_each=true
for url in "${blocks[@]}"; do
    [ "$(grep -cF "\"url\":\"$url\"," "$tmp/pipe.out")" = 1 ] || { one_each=false; echo "record: $url" >&2; }
done
check "one UrlBlocked record per block" $one_each
check "no other records" test "$(grep -c '^{"topic":"UrlBlocked","session":0,' "$tmp/pipe.out")" = "${#blocks[@]}" \
    -a "$(wc -l < "$tmp/pipe.out")" = "${#blocks[@]}"
check "only root's reader was taken as a client" \
    test "$(grep -c 'NamedPipeOutboundServer::ThreadProc connected pipe' "$log")" = 1

# Every refusal is logged or counted: the count of a minute comes once the minute is over.
refusals() {
    local lines counted
    lines=$(grep -c 'NamedPipeOutboundServer::ThreadProc refused client\. Pid' "$log")
    counted=$(sed -n 's/.*refused clients not logged this minute: \([0-9]*\).*/\1/p' "$log" |
        awk '{ n += $1 } END { print n + 0 }')
    echo "$lines $counted"
}
expected=$((1 + 1 + 8 + ${made:-0}))  # nobody's and daemon's readers, the su trick, the flood
all_accounted() {
    local logged counted
    read -r logged counted <<< "$(refusals)"
    [ $((logged + counted)) -ge "$expected" ]
}
wait_for 130 all_accounted
read -r logged counted <<< "$(refusals)"
echo "refused: $logged logged, $counted counted, $expected expected"
check "each refusal logged or counted" test "$((logged + counted))" = "$expected"
check "at most five refusals logged a minute" test "$logged" -le $((5 * (SECONDS / 60 + 1)))

# --- a server of another account is not believed, whatever it sends -------------------------
# A machine whose pipes' folder is open to every account (sticky, as /tmp).
other=$tmp/other
mkdir -p "$other"
DW_PLATFORM_ROOT=$other "$intruder" serve dwfilter-e2e-warmup < /dev/null > /dev/null || exit 1
chmod 1777 "$other/pipes"
DW_PLATFORM_ROOT=$other guest "$intruder" serve dwfilter-outp 'forged record' < "$tmp/hold" > "$tmp/forger.out" &
pids+=($!)
wait_for 10 grep -q . "$tmp/forger.out"
check "nobody serves the name on that machine" test "$(cat "$tmp/forger.out")" = ok
DW_PLATFORM_ROOT=$other timeout 60 "$dwctl" pipe-read --count 1 > "$tmp/forged.out" 2> "$tmp/forged.err"
status=$?
check "root's pipe-read refuses nobody's server" test "$status" = 1
check "and prints nothing of it" test ! -s "$tmp/forged.out"
check "and says why" grep -q "not under the service's account" "$tmp/forged.err"

echo "$passed passed, $failed failed ($SECONDS s)"
[ "$failed" = 0 ]
