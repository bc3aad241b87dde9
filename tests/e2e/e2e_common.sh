# What the end-to-end scripts share: a folder of their own, the processes they
# started (ended by pid), the check counter, a demo machine with the proxy face,
# dwtestweb and DwFilter console. Sourced after `build` and `src` are set.

# e2e_begin NAME: the test's folder ($tmp), readable by the accounts it runs as.
e2e_begin() {
    tmp=$(mktemp -d "/tmp/$1.XXXXXX")
    chmod 755 "$tmp"
    pids=()
    passed=0
    failed=0
    trap e2e_cleanup EXIT
}

# Everything the test started, by pid; the agents the service started too. A
# script's own e2e_before_cleanup, when it has one, runs first.
e2e_cleanup() {
    declare -F e2e_before_cleanup >/dev/null && e2e_before_cleanup
    for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null; done
    sleep 1
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    # One find for every process's image: a readlink per process takes seconds.
    local dir target
    while IFS=' ' read -r dir target; do
        case $target in "$tmp"/*) kill "${dir#/proc/}" 2>/dev/null ;; esac
    done < <(find /proc/[0-9]*/exe -maxdepth 0 -printf '%h %l\n' 2>/dev/null)
    [ -n "${KEEP:-}" ] || rm -rf "$tmp"
}

check() {  # check NAME COMMAND...
    if "${@:2}"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $1" >&2
    fi
}

# e2e_demo: the demo machine under $tmp/demo, with "daemon" in the role Kids
# (internet checked) and "nobody" in none; kid and guest run a command as them.
e2e_demo() {
    DW_DEMO_DIR=$tmp/demo DW_BUILD_DIR=$build "$src/scripts/run-demo" --prepare >/dev/null || exit 1
    root=$tmp/demo/root
    export DW_PLATFORM_ROOT=$root
    dbdir='C:\ProgramData\DravikWEB\Agent\DB'
    appdir="$root/drive_c/Program Files/DravikWEB/Filter"
    log="$appdir/filter.log"
    dwctl=${dwctl:-$build/tools/dwctl/dwctl}
    local domain
    domain=$(hostname | tr A-Z a-z)
    printf '{"items": [{"identy": "%s\\\\daemon", "role_id": "kids"}]}\n' "$domain" |
        "$build/tools/dvpolicy/dvpolicy" write "$dbdir" 11 2 >/dev/null || exit 1
}
kid() { setpriv --reuid=1 --regid=1 --clear-groups "$@"; }
guest() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

# e2e_web NAME SITE LISTENERS ARGS...: dwtestweb serving SITE (log $tmp/NAME.log),
# once it has printed LISTENERS "listening" lines; web_port NAME SCHEME gives a port.
e2e_web() {
    local name=$1 site=$2 count=$3
    shift 3
    "$build/tools/dwtestweb/dwtestweb" --root "$site" --log "$tmp/$name.log" "$@" > "$tmp/$name.out" &
    pids+=($!)
    for _ in $(seq 300); do
        [ "$(grep -c listening "$tmp/$name.out" 2>/dev/null)" = "$count" ] && return 0
        sleep 0.1
    done
    echo "web server $name did not start" >&2
    exit 1
}
web_port() { sed -n "s|^listening $2://[^:]*:\([0-9]*\)/|\1|p" "$tmp/$1.out"; }

# e2e_service: DwFilter console ($service) and the address of its proxy ($proxy).
e2e_service() {
    (cd "$appdir" && exec ./DwFilter console > "$tmp/service.out" 2>&1) &
    service=$!
    pids+=($service)
    proxy=
    for _ in $(seq 300); do
        proxy=$("$dwctl" proxy 2>/dev/null | sed -n 's/^listen //p')
        [ -n "$proxy" ] && return 0
        sleep 0.1
    done
    echo "no proxy" >&2
    cat "$tmp/service.out" >&2
    exit 1
}
