# Sourced by bench/startup and bench/repaint: a work folder removed at exit with the processes
# started, an Xvfb screen of our own, and a new user's environment for a start of the program.

# bench_work NAME: $work, removed at exit; processes added to `pids` are ended then.
bench_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-$1.XXXXXX")
  pids=()
  trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
}

# bench_screen: an Xvfb screen of 1920x1080, DISPLAY set to it.
bench_screen() {
  exec 3> >(cat >"$work/display")
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  pids+=($!)
  exec 3>&-
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  export DISPLAY=:$(head -1 "$work/display")
}

# new_user HOME COMMAND...: runs COMMAND as a new user would, with an empty profile in HOME and
# neither a session bus nor the network.
new_user() {
  local home=$1
  shift
  mkdir -p "$home/runtime"
  chmod 700 "$home/runtime"
  env HOME="$home" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config" \
    XDG_RUNTIME_DIR="$home/runtime" DBUS_SESSION_BUS_ADDRESS=disabled: NO_AT_BRIDGE=1 \
    https_proxy=http://127.0.0.1:9 "$@"
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
