#!/bin/sh
# Checks files written by dvtxt against the container layout with independent
# tools: sha1sum for the header checksum, openssl for the payload.
# Usage: dvtxt_test.sh DVTXT CMAKE_CACHE
# The key and IV are read from the build's cache and never printed.
set -eu

DVTXT=$1
CACHE=$2
KEY=$(sed -n 's/^DW_CONTAINER_KEY_HEX:[A-Z]*=//p' "$CACHE")
IV=$(sed -n 's/^DW_CONTAINER_IV_HEX:[A-Z]*=//p' "$CACHE")
[ -n "$KEY" ] && [ -n "$IV" ] || { echo "key or IV missing from the cache"; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export DW_PLATFORM_ROOT="$WORK/root"
mkdir -p "$DW_PLATFORM_ROOT"

fail() { echo "FAIL: $*"; exit 1; }

# Unsigned little-endian integer of N bytes at OFFSET.
le() { od -v -An -tu"$3" -j "$2" -N "$3" --endian=little "$1" | tr -d ' '; }

check_layout() { # FILE INPUT VERSION
    f=$1; input=$2; version=$3
    size=$(wc -c < "$f")
    insize=$(wc -c < "$input")
    [ "$size" -eq $((126 + (insize / 16 + 1) * 16)) ] || fail "size $size for $insize payload bytes"
    [ "$(head -c 4 "$f")" = "BH01" ] || fail "signature"
    [ "$(od -v -An -tx1 -j 4 -N 2 "$f" | tr -d ' ')" = "0000" ] || fail "reserved bytes 4-5"
    vtext=$(dd if="$f" bs=1 skip=6 count=20 2>/dev/null | tr -d '\000')
    [ "$vtext" = "$version" ] || fail "version text '$vtext', want '$version'"
    vlen=$(printf %s "$version" | wc -c)
    zeros=$(dd if="$f" bs=1 skip=$((6 + vlen)) count=$((20 - vlen)) 2>/dev/null | od -v -An -tx1 | tr -d ' 0\n')
    [ -z "$zeros" ] || fail "version padding is not zero"
    [ "$(le "$f" 38 4)" -eq "$size" ] || fail "length field $(le "$f" 38 4) != $size"
    now=$(date +%s)
    t=$(le "$f" 26 8)
    [ "$t" -le "$now" ] && [ "$t" -gt $((now - 86400)) ] || fail "time field $t"
    [ "$(od -v -An -tx1 -j 34 -N 4 "$f" | tr -d ' ')" = "00000000" ] || fail "reserved bytes 34-37"
    [ -z "$(od -v -An -tx1 -j 42 -N 64 "$f" | tr -d ' 0\n')" ] || fail "reserved bytes 42-105"
    want=$(head -c 106 "$f" | sha1sum | cut -c1-40)
    got=$(od -v -An -tx1 -j 106 -N 20 "$f" | tr -d ' \n')
    [ "$got" = "$want" ] || fail "header checksum"
    tail -c +127 "$f" | openssl enc -d -aes-128-cbc -K "$KEY" -iv "$IV" > "$WORK/plain" ||
        fail "openssl cannot decrypt the payload"
    cmp -s "$WORK/plain" "$input" || fail "openssl's plaintext differs from the input"
}

F="$WORK/data/7.dat"
mkdir -p "$WORK/data"

# Binary payloads of several sizes, including empty and whole blocks.
for n in 0 1 15 16 17 1000; do
    head -c "$n" /dev/urandom > "$WORK/in.bin"
    rm -f "$F"
    "$DVTXT" write "$F" 41 < "$WORK/in.bin" || fail "write of $n bytes"
    check_layout "$F" "$WORK/in.bin" 41
    "$DVTXT" read "$F" > "$WORK/out.bin" || fail "read of $n bytes"
    cmp -s "$WORK/in.bin" "$WORK/out.bin" || fail "read-back of $n bytes differs"
done

# -1 takes the stored version plus one; explicit versions are kept, also beyond 32 bits.
printf 'abc\000def' > "$WORK/in.bin"
"$DVTXT" write "$F" -1 < "$WORK/in.bin"
check_layout "$F" "$WORK/in.bin" 42
for v in -7 5000000000 -9223372036854775808; do
    "$DVTXT" write "$F" "$v" < "$WORK/in.bin"
    check_layout "$F" "$WORK/in.bin" "$v"
    "$DVTXT" info "$F" | grep -qx "version: $v" || fail "info version $v"
done
"$DVTXT" info "$F" | grep -qx "length: $(wc -c < "$F")" || fail "info length"

# A damaged header is reported with the container's own text and a non-zero exit.
cp "$F" "$WORK/bad.dat"
printf 'X' | dd of="$WORK/bad.dat" bs=1 seek=50 conv=notrunc 2>/dev/null
if "$DVTXT" read "$WORK/bad.dat" > /dev/null 2> "$WORK/err"; then fail "damaged file read"; fi
grep -q "^File Exception: .*bad.dat: Invalid header checksum: -1$" "$WORK/err" || fail "checksum error text: $(cat "$WORK/err")"
before=$(sha1sum < "$WORK/bad.dat")
if printf 'x' | "$DVTXT" write "$WORK/bad.dat" 1 2> /dev/null; then fail "write over a damaged file"; fi
[ "$(sha1sum < "$WORK/bad.dat")" = "$before" ] || fail "write changed a damaged file"

if "$DVTXT" info "$WORK/missing.dat" 2> "$WORK/err"; then fail "missing file"; fi
grep -q "File not exists: 2$" "$WORK/err" || fail "missing file text: $(cat "$WORK/err")"

if "$DVTXT" write "$F" 1x < /dev/null 2> /dev/null; then fail "bad version accepted"; fi

# What is not a regular file is refused at once (a FIFO without a writer would block).
mkfifo "$WORK/fifo"
if timeout 60 "$DVTXT" info "$WORK/fifo" 2> "$WORK/err"; then fail "FIFO accepted"; fi
grep -q "Can't open: 5$" "$WORK/err" || fail "FIFO text: $(cat "$WORK/err")"
if timeout 60 "$DVTXT" read /dev/zero > /dev/null 2> "$WORK/err"; then fail "device accepted"; fi

# A name that is not UTF-8 is written under exactly its bytes, and read back.
name=$(printf 'na\377me\303.dat')
printf 'payload' | "$DVTXT" write "$WORK/$name" 3 || fail "write under a non-UTF-8 name"
[ -f "$WORK/$name" ] || fail "the file has another name: $(ls "$WORK")"
[ "$("$DVTXT" read "$WORK/$name")" = "payload" ] || fail "read under a non-UTF-8 name"
if ls "$WORK" | grep -q "$(printf '\357\277\275')"; then fail "a name with U+FFFD was written"; fi
if "$DVTXT" info "$(printf 'Z:\\tmp\\x\377.dat')" 2> "$WORK/err"; then fail "non-UTF-8 Windows path"; fi
grep -q "must be UTF-8" "$WORK/err" || fail "non-UTF-8 Windows path text: $(cat "$WORK/err")"
"$DVTXT" --help | grep -q "dvtxt write FILE VERSION" || fail "help"

echo "dvtxt container checks passed"
