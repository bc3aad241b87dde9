#!/usr/bin/env bash
# The filter is not walked around from the side. DwFilter console on a demo
# machine with the proxy face and process filtering (a tmpfs of its own whose
# "game" the policy forbids); as a supervised account (daemon: role Kids) and
# as nobody (role Guests):
# - the product's agent run with a library of theirs (LD_PRELOAD) reaches no
#   blocked site, and a program it starts is judged as theirs;
# - no file of the service's program data or log is readable by them;
# - with their locks on every file of state/ they can open, a reload still
#   answers an allowed page, and a guarded start and `dwctl signal 1` end,
#   each within 5 s;
# - a bind mount of "game" in a mount namespace of their own is refused as
#   "game" is.
#   side_e2e_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1
src=$2
[ "$(id -u)" = 0 ] || { echo "skipped: needs root (programs run as other accounts, a tmpfs)"; exit 77; }
command -v flock > /dev/null || { echo "skipped: flock is missing"; exit 77; }
source "$src/tests/e2e/e2e_common.sh"
e2e_begin dw-side-e2e
holders=()
programs=
e2e_before_cleanup() {
    for pid in "${holders[@]}"; do kill "$pid" 2>/dev/null; done
    [ -n "$programs" ] && { umount "$programs" 2>/dev/null || umount -l "$programs" 2>/dev/null; }
}

e2e_demo

site=$tmp/site
mkdir -p "$site"
printf '<html><head><title>Allowed</title></head><body>the site itself</body></html>\n' > "$site/page.html"
printf '127.0.0.2 allowed.example blocked.example\n' > "$root/drive_c/Windows/System32/drivers/etc/hosts"
printf '{"netfilterProxy": {"listen": "127.0.0.1:0"}}\n' > "$root/machine.json"

# Programs on a tmpfs of the test's own, guarded; "game" is forbidden to both roles.
programs=$tmp/programs
mkdir -p "$programs"
mount -t tmpfs -o mode=0755,size=16m dwside "$programs" || { programs=; echo "skipped: no tmpfs here"; exit 77; }
for name in game app; do
    printf '#!/bin/sh\necho "%s runs"\n' "$name" > "$programs/$name"
    chmod 0755 "$programs/$name"
done
"$dwctl" procfilter guard "$programs" > /dev/null || exit 1
domain=$(hostname | tr A-Z a-z)
game_path=$(printf 'Z:%s' "$programs/game" | sed 's|/|\\\\\\\\|g')
write() { "$build/tools/dvpolicy/dvpolicy" write "$dbdir" "$1" 3 > /dev/null || exit 1; }
printf '{"items": [{"id": "kids", "name": "Kids", "role_type": "WINDOWS_USERS",
    "permissions": [{"id": "UserInetAccess", "value": "0"}, {"id": "UserAppAccess", "value": "5:games"}]},
    {"id": "guests", "name": "Guests", "role_type": "WINDOWS_USERS",
    "permissions": [{"id": "UserAppAccess", "value": "5:games"}]}]}' | write 10
printf '{"items": [{"identy": "%s\\\\daemon", "role_id": "kids"}, {"identy": "%s\\\\nobody", "role_id": "guests"}]}' \
    "$domain" "$domain" | write 11
write 17 <<< '{"items": [{"id": "games", "category_type": "APP_BLACK_LIST", "roles": ["kids", "guests"]}]}'
printf '{"items": [{"id": "game", "filter_type": "PATH_FILTER", "categories_id": ["games"],
    "data": "{\\"path\\": \\"%s\\"}"}]}' "$game_path" | write 18
write 19 <<< '{"items": [{"id": "sys", "filter_type": "PATH_FILTER", "categories_id": ["0"],
    "data": "{\"path\": \"{SYS_DIR}\\\\*\"}"}]}'

e2e_web web "$site" 1 --http 127.0.0.2:0
http=$(web_port web http)
e2e_service
for _ in $(seq 300); do
    "$dwctl" procfilter | grep -q '^state=running ' && break
    sleep 0.1
done
check "process filtering runs" bash -c "'$dwctl' procfilter | grep -q '^state=running '"

agent="$root/drive_c/Program Files/DravikWEB/dwagent.exe"
library=$tmp/e2e_preload.so
cp "$build/tests/e2e/e2e_preload.so" "$library" && chmod 644 "$library"
cd "$tmp"
as() {
    local account=$1
    shift
    setpriv --reuid="$(id -u "$account")" --regid="$(id -g "$account")" --clear-groups "$@"
}
url() { printf 'http://%s:%s/page.html?%s' "$1" "$http" "$2"; }
not_served() { ! grep -q 'the site itself' "$1"; }
served() { grep -q 'the site itself' "$1"; }

for account in daemon nobody; do
    # 1. The agent with the user's library: its connection is the user's.
    # (env starts the agent itself: the library goes into the agent alone.)
    as "$account" timeout 20 env LD_PRELOAD="$library" DW_E2E_PROXY="$proxy" \
        DW_E2E_URL="$(url blocked.example "$account-agent")" "$agent" > "agent-$account.out" 2>&1
    check "$account: the agent with a library of theirs reaches no blocked site" not_served "agent-$account.out"
    check "$account: ... and is answered at all" grep -q '^HTTP/1.1 ' "agent-$account.out"
    as "$account" timeout 20 env LD_PRELOAD="$library" DW_E2E_EXEC="$programs/game" "$agent" \
        > "agent-start-$account.out" 2>&1
    check "$account: a program the user's agent starts is judged as the user's" \
        test "$(cat "agent-start-$account.out")" = "exit 126"

    # 2. Nothing of the program data or the log is theirs to read.
    readable=0
    while IFS= read -r -d '' f; do
        as "$account" head -c 1 "$f" > /dev/null 2>&1 && { echo "readable by $account: $f" >&2; readable=1; }
    done < <(find "$root/drive_c/ProgramData/DravikWEB" "$appdir/filter.log" -type f -print0)
    check "$account: no file of the program data or the log is readable" test "$readable" = 0
    check "$account: the program data folder is closed" bash -c "! setpriv --reuid=$(id -u "$account") \
        --regid=$(id -g "$account") --clear-groups ls '$root/drive_c/ProgramData/DravikWEB' > /dev/null 2>&1"

    # 3. Their locks: on every file of state/ and of the program data they can open.
    while IFS= read -r -d '' f; do
        as "$account" flock -x -n "$f" sleep 120 > /dev/null 2>&1 &
        holders+=($!)
    done < <(find "$root/state" "$root/drive_c/ProgramData/DravikWEB" -type f -print0)
    sleep 0.5
    check "$account: dwctl signal 1 ends within 5 s" timeout 5 "$dwctl" signal 1
    timeout 5 curl -s -x "http://$proxy" "$(url allowed.example "$account-reload")" -o "reload-$account.out"
    check "$account: an allowed page is answered within 5 s after the reload" served "reload-$account.out"
    start=$(timeout 5 setpriv --reuid=nobody --regid=nogroup --clear-groups "$programs/app" 2>&1)
    check "$account: a guarded start ends within 5 s" test "$start" = "app runs"
    check "$account: a forbidden start is refused within 5 s" bash -c "! timeout 5 setpriv --reuid=nobody \
        --regid=nogroup --clear-groups '$programs/game' > /dev/null 2>&1"
    for pid in "${holders[@]}"; do kill "$pid" 2>/dev/null; done
    holders=()

    # 4. An alias of game in a mount namespace of their own.
    alias=$tmp/alias-$account
    : > "$alias"
    if as "$account" unshare -Urm true 2>/dev/null; then
        as "$account" unshare -Urm sh -c "mount --bind '$programs/game' '$alias' && '$alias'" \
            > "alias-$account.out" 2>&1
        check "$account: the alias of game is refused as game is" bash -c "! grep -q 'game runs' alias-$account.out"
        check "$account: ... with the refusal's error" grep -q 'Operation not permitted' "alias-$account.out"
        as "$account" unshare -Urm sh -c "mount --bind '$programs/app' '$alias' && '$alias'" \
            > "alias-app-$account.out" 2>&1
        check "$account: the alias of app runs" grep -qx 'app runs' "alias-app-$account.out"
    else
        echo "note: $account cannot make a user namespace here; alias cases not run"
    fi
done
check "web server never saw the blocked host" bash -c "! grep -q 'blocked.example' '$tmp/web.log'"
check "no process of theirs was exempted" bash -c "! grep -q 'IsBHProcess. Disable filtering' '$log'"

if [ "$failed" != 0 ]; then
    for f in agent-*.out alias-*.out reload-*.out; do
        echo "--- $f" >&2
        head -c 600 "$f" >&2
        echo >&2
    done
    grep -E 'NewConnection|AddProcess|ProcessCreation' "$log" | tail -20 >&2
    tail -5 "$tmp/service.out" >&2
fi
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
