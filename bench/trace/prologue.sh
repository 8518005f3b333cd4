# Shared opening of the benchmarks that run the built quillbeam in throw-away
# repositories: sourced after `build` and `runs` are set; checks the tools,
# makes $tmp (removed on exit) and points HOME, the caches and git's
# settings and identity into it, so no user setting changes a figure.
exe=$build/quillbeam
[ -x "$exe" ] || { echo "build $exe first: ninja -C $build quillbeam"; exit 1; }
for t in git hyperfine python3; do
  command -v $t >/dev/null || { echo "$t is not installed (scripts/setup installs it)"; exit 1; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config XDG_CACHE_HOME=$tmp/home/.cache
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
export GIT_AUTHOR_NAME=B GIT_AUTHOR_EMAIL=b@example.com GIT_COMMITTER_NAME=B GIT_COMMITTER_EMAIL=b@example.com

# A repository set to local trace storage, with `count` committed files.
local_trace_repo() {  # path count
  git init -q -b main "$1"
  printf 'traceStorage: LOCAL\n' > "$1/.quillbeam.yml"
  printf '.quillbeam.yml\n.quillbeam/\n' > "$1/.gitignore"
  for i in $(seq 1 "$2"); do printf 'line %d\n' "$i" > "$1/f$i.txt"; done
  git -C "$1" add -A && git -C "$1" commit -q -m init
}
