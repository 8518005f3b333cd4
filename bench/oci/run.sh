#!/usr/bin/env bash
# Times the registry client against skopeo and curl on one local registry
# (Debian's docker-registry on 127.0.0.1) and prints each ratio:
#   1. digest of a registry reference: qb-oci-inspect ref  vs skopeo inspect --raw docker://
#   2. digest of a layout image:       qb-oci-inspect layout vs skopeo inspect --raw oci:
#   3. the crafter's registry path:    qb-oci-inspect craft vs one curl -sI
# Targets: ratio < 1 for 1 and 2 (and 3 against skopeo), < 1.5 for 3 against curl.
#
#   bench/oci/run.sh [BUILD_DIR]
set -euo pipefail

build=${1:-build}
build=$(cd "$build" && pwd)
[[ -x "$build/qb-oci-inspect" ]] || { echo "missing $build/qb-oci-inspect (ninja -C $build qb-oci-inspect)" >&2; exit 2; }
for tool in docker-registry skopeo umoci hyperfine jq curl; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/setup)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/qb-oci-bench.XXXXXX)
reg_pid=""
cleanup() {
  [[ -n "$reg_pid" ]] && kill "$reg_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/config.yml" <<YAML
version: 0.1
log:
  level: error
  accesslog:
    disabled: true
storage:
  filesystem:
    rootdirectory: $work/data
http:
  addr: 127.0.0.1:$port
YAML
docker-registry serve "$work/config.yml" >/dev/null 2>&1 &
reg_pid=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$port/v2/" >/dev/null && break
  sleep 0.1
done

umoci init --layout "$work/img" >/dev/null
umoci new --image "$work/img:1.0" >/dev/null
skopeo copy -q --dest-tls-verify=false "oci:$work/img:1.0" "docker://127.0.0.1:$port/app:1.0"
ref="127.0.0.1:$port/app:1.0"
url="http://127.0.0.1:$port/v2/app/manifests/1.0"
accept="Accept: application/vnd.oci.image.manifest.v1+json"

ratio() {  # json file: mean of the first command over the second
  jq -r '.results[0].mean / .results[1].mean' "$1"
}
run() {  # name, our command, peer command
  hyperfine -N -w 5 -m 50 --export-json "$work/$1.json" "$2" "$3" >/dev/null 2>&1 ||
    hyperfine -w 5 -m 50 --export-json "$work/$1.json" "$2" "$3" >/dev/null
  printf '%-34s ratio %.2f\n' "$1" "$(ratio "$work/$1.json")"
}

run "reference digest vs skopeo" "$build/qb-oci-inspect ref $ref" \
  "skopeo inspect --raw --tls-verify=false docker://$ref"
run "layout digest vs skopeo" "$build/qb-oci-inspect layout $work/img" \
  "skopeo inspect --raw oci:$work/img:1.0"
run "crafter registry path vs skopeo" "$build/qb-oci-inspect craft $ref" \
  "skopeo inspect --raw --tls-verify=false docker://$ref"
run "crafter registry path vs curl -sI" "$build/qb-oci-inspect craft $ref" \
  "curl -sI -H '$accept' $url"
