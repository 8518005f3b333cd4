#!/usr/bin/env bash
# Uploads and downloads 1 GiB through the fake artifact store and checks that
# the client's resident memory stays flat (far below the blob's size) and
# that the downloaded bytes have the uploaded digest. The peer is sha256sum
# of the same file, for the ratio of throughput (the upload reads the file
# twice, digest then transfer; the download hashes nothing).
#
#   bench/cas/run.sh [BUILD_DIR] [SIZE_MIB]       # defaults: build, 1024
# Fails when the peak resident set of either run exceeds LIMIT_MIB (200).
set -euo pipefail

build=${1:-build}
size_mib=${2:-1024}
limit_mib=${LIMIT_MIB:-200}
build=$(cd "$build" && pwd)
for bin in qb-fakecp qb-cas-roundtrip; do
  [[ -x "$build/$bin" ]] || { echo "missing $build/$bin (ninja -C $build $bin)" >&2; exit 2; }
done
[[ -x /usr/bin/time ]] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 2; }

work=$(mktemp -d /tmp/qb-cas-bench.XXXXXX)
fake_pid=""
cleanup() {
  [[ -n "$fake_pid" ]] && kill "$fake_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/qb-fakecp" --blob-dir "$work/blobs" >"$work/fake.out" 2>"$work/fake.err" &
fake_pid=$!
for _ in $(seq 50); do
  grep -q '^artifact-cas ' "$work/fake.out" 2>/dev/null && break
  sleep 0.1
done
cp=$(awk '/^control-plane /{print $2}' "$work/fake.out")
cas=$(awk '/^artifact-cas /{print $2}' "$work/fake.out")
[[ -n "$cas" ]] || { echo "fake artifact store did not start" >&2; cat "$work/fake.err" >&2; exit 1; }
# The owner's login token: the control plane hands out each transfer's
# credential for it, as it does to `artifact upload`.
for _ in $(seq 50); do
  grep -q '^user-token ' "$work/fake.out" 2>/dev/null && break
  sleep 0.1
done
QUILLBEAM_TOKEN=$(awk '/^user-token /{print $2}' "$work/fake.out")
[[ -n "$QUILLBEAM_TOKEN" ]] || { echo "fake control plane printed no login token" >&2; exit 1; }
export QUILLBEAM_TOKEN

head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/blob.bin"
/usr/bin/time -v -o "$work/sum.time" sha256sum "$work/blob.bin" >"$work/sum.out"
want="sha256:$(cut -d' ' -f1 "$work/sum.out")"

peak() { awk -F': ' '/Maximum resident set size/{print int($2/1024)}' "$1"; }
wall() { awk -F': ' '/Elapsed \(wall clock\)/{print $2}' "$1" | awk -F: '{ if (NF==3) print $1*3600+$2*60+$3; else print $1*60+$2 }'; }

/usr/bin/time -v -o "$work/up.time" "$build/qb-cas-roundtrip" "$cp" "$cas" upload "$work/blob.bin" \
  >"$work/up.out" 2>"$work/up.err" || { cat "$work/up.err" >&2; exit 1; }
got=$(cat "$work/up.out")
[[ "$got" == "$want" ]] || { echo "upload digest $got, want $want" >&2; exit 1; }

/usr/bin/time -v -o "$work/down.time" "$build/qb-cas-roundtrip" "$cp" "$cas" download "$want" \
  "$work/back.bin" 2>"$work/down.err" || { cat "$work/down.err" >&2; exit 1; }
back="sha256:$(sha256sum "$work/back.bin" | cut -d' ' -f1)"

up_mib=$(peak "$work/up.time")
down_mib=$(peak "$work/down.time")
echo "blob: ${size_mib} MiB  digest: $want"
echo "upload peak RSS:   ${up_mib} MiB"
echo "download peak RSS: ${down_mib} MiB"
echo "download digest:   $back"
python3 - "$size_mib" "$(wall "$work/sum.time")" "$(wall "$work/up.time")" \
  "$(wall "$work/down.time")" <<'PY'
import sys
mib, s, up, down = map(float, sys.argv[1:])
for name, t in (("upload", up), ("download", down)):
    t = max(t, 0.01)
    print(f"{name + ':':9} {t:.2f} s ({mib / t:.0f} MiB/s), {s / t:.2f}x sha256sum's throughput")
print(f"sha256sum: {s:.2f} s")
PY
status=0
[[ "$back" == "$want" ]] || { echo "FAIL: downloaded digest differs" >&2; status=1; }
(( up_mib <= limit_mib )) || { echo "FAIL: upload RSS ${up_mib} MiB > ${limit_mib} MiB" >&2; status=1; }
(( down_mib <= limit_mib )) || { echo "FAIL: download RSS ${down_mib} MiB > ${limit_mib} MiB" >&2; status=1; }
[[ $status == 0 ]] && echo "PASS"
exit $status
