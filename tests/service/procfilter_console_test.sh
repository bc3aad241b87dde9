#!/usr/bin/env bash
# From outside: DwFilter console on a fresh machine with programs on a tmpfs of
# its own. "game" is forbidden to nobody once signal 1 brings a policy that
# needs process filtering; "app" runs; a later policy that blocks nobody's
# internet resets its connection; after Ctrl+C "game" runs again.
#
#   procfilter_console_test.sh DWFILTER DWCTL DVPOLICY DVDB TCP_HELPER
# Exit 77 (skipped) when not root or no tmpfs can be mounted.
set -uo pipefail

dwfilter=$1 dwctl=$2 dvpolicy=$3 dvdb=$4 helper=$5
[ "$(id -u)" = 0 ] || { echo "skipped: needs root (fanotify permission events, a tmpfs of its own)"; exit 77; }
command -v setpriv > /dev/null || { echo "skipped: setpriv is missing"; exit 77; }

work=$(mktemp -d /tmp/dwprocfilter.XXXXXX)
chmod 0755 "$work"
programs=$work/programs
mounted=0
service=
listener=
connector=
cleanup() {
    # Only what this test started, by pid.
    exec 3>&- 2> /dev/null
    [ -n "$connector" ] && kill "$connector" 2> /dev/null
    [ -n "$listener" ] && kill "$listener" 2> /dev/null
    [ -n "$service" ] && kill -INT "$service" 2> /dev/null && wait "$service" 2> /dev/null
    [ "$mounted" = 1 ] && { umount "$programs" 2> /dev/null || umount -l "$programs"; }
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    [ -f "$log" ] && tail -n 40 "$log"
    exit 1
}

export DW_PLATFORM_ROOT=$work/root
appdir="$DW_PLATFORM_ROOT/drive_c/Program Files/DravikWEB/Filter"
dbdir='C:\ProgramData\DravikWEB\Agent\DB'
log=$appdir/filter.log
mkdir -p "$appdir" "$DW_PLATFORM_ROOT/drive_c/ProgramData/DravikWEB/Agent/DB" "$programs"
mount -t tmpfs -o mode=0755,size=16m dwprocfilter "$programs" || { echo "skipped: no tmpfs here"; exit 77; }
mounted=1
cp "$dwfilter" "$appdir/DwFilter"
cat > "$appdir/verbose-dwfilter.cfg" << 'EOF'
* GLOBAL:
   FORMAT = "%level [%logger] %msg"
   FILENAME = "{APP_DIR}filter.log"
   ENABLED = true
   TO_FILE = true
   TO_STANDARD_OUTPUT = false
EOF
"$dvdb" create "$dbdir\\s.db" > /dev/null
# The service refuses a system database without any phrase.
printf '0\n1\tforbidden\t0\t90\t10\n' | "$dvdb" import-phrases "$dbdir\\s.db" > /dev/null
"$dvdb" create "$dbdir\\c.db" > /dev/null
for name in game app; do
    printf '#!/bin/sh\necho "%s runs"\n' "$name" > "$programs/$name"
    chmod 0755 "$programs/$name"
done
cp "$helper" "$programs/netapp"
"$dwctl" procfilter guard "$programs" || fail "guard"

domain=$(hostname | tr A-Z a-z)
game_path=$(printf 'Z:%s' "$programs/game" | sed 's|/|\\\\\\\\|g')
write() { "$dvpolicy" write "$dbdir" "$1" -1 > /dev/null || fail "policy $1"; }
# Policy with nobody in the role "Guests" (black list naming "game"), internet
# access $1; with $2 = system, the system white list that needs process filtering.
policy() {
    write 2 <<< '{"items": [{"id": "UserInetAccess", "default_value": "0"}]}'
    write 4 <<< '{"items": []}'
    write 6 <<< '{"items": []}'
    write 8 <<< '{"items": []}'
    printf '{"items": [{"id": "guests", "name": "Guests", "role_type": "WINDOWS_USERS", "permissions":
        [{"id": "UserAppAccess", "value": "5:games"}, {"id": "UserInetAccess", "value": "%s"}]}]}' "$1" | write 10
    printf '{"items": [{"identy": "%s\\\\nobody", "role_id": "guests"}]}' "$domain" | write 11
    write 17 <<< '{"items": [{"id": "games", "category_type": "APP_BLACK_LIST", "roles": ["guests"]}]}'
    printf '{"items": [{"id": "game", "filter_type": "PATH_FILTER", "categories_id": ["games"],
        "data": "{\\"path\\": \\"%s\\"}"}]}' "$game_path" | write 18
    if [ "${2:-}" = system ]; then
        write 19 <<< '{"items": [{"id": "sys", "filter_type": "PATH_FILTER", "categories_id": ["0"],
            "data": "{\"path\": \"{SYS_DIR}\\\\*\"}"}]}'
    else
        write 19 <<< '{"items": []}'
    fi
}
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
wait_for() {  # wait_for TEXT COMMAND...: until the command's output holds TEXT (60 s)
    local text=$1 i
    shift
    for i in $(seq 600); do
        "$@" 2> /dev/null | grep -qF -- "$text" && return 0
        sleep 0.1
    done
    return 1
}
state() { "$dwctl" procfilter; }

policy 2
cd "$appdir"
"$appdir/DwFilter" console > /dev/null 2>&1 &
service=$!
wait_for "[service] running" cat "$log" || fail "the service did not start"
wait_for "Start is not required" cat "$log" || fail "no start decision"
state | grep -q '^state=idle ' || fail "filtering runs without a policy that needs it: $(state)"
[ "$(as_nobody "$programs/game")" = "game runs" ] || fail "game did not run before filtering"

# Signal 1 brings the policy that needs process filtering.
policy 2 system
"$dwctl" signal 1 || fail "signal 1"
wait_for "state=running" state || fail "signal 1 did not start filtering: $(state)"
out=$(as_nobody "$programs/game" 2>&1)
rc=$?
[ "$rc" = 126 ] || fail "game: exit $rc, $out"
case $out in *"Operation not permitted"*) ;; *) fail "game: $out" ;; esac
[ "$(as_nobody "$programs/app")" = "app runs" ] || fail "app did not run"

# A connection of nobody's, then a policy that blocks nobody's internet.
coproc LISTENER { "$helper" --listen; }
listener=$LISTENER_PID
read -r port <&"${LISTENER[0]}" || fail "no listener"
mkfifo "$work/hold"
exec 3<> "$work/hold"  # netapp holds its connection until this closes
setpriv --reuid=nobody --regid=nogroup --clear-groups "$programs/netapp" "127.0.0.1:$port" <&3 > /dev/null &
connector=$!
wait_for "ProcessCreation: APP_ALLOW_NOT_IN_BLACK_LIST" grep netapp "$log" || fail "netapp was not judged"
sleep 0.5
policy 1 system
"$dwctl" signal 1 || fail "signal 1"
wait "$listener"
rc=$?
listener=
[ "$rc" = 0 ] || fail "the blocked user's connection was not reset (listener exit $rc)"
grep -q "Closing all connections for Pid. $connector (State: BLOCK)" "$log" || fail "no reset line"
state | grep -q ' refused=1 ' || fail "refusals: $(state)"

# Ctrl+C ends the service, and with it the filtering.
kill -INT "$service"
wait "$service" || fail "the service did not end cleanly"
service=
state | grep -q '^state=stopped ' || fail "not stopped: $(state)"
[ "$(as_nobody "$programs/game")" = "game runs" ] || fail "game did not run after Ctrl+C"
echo "ok"
