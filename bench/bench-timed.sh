# shellcheck shell=bash
# Sourced after bench-build.sh by the scripts that time a peer's process
# from outside.
#
# bench_timed LABEL FILE COMMAND...: runs COMMAND under bench_perf (its
# output and exit status untouched) and appends the seconds it took, start
# to exit, as one line to FILE. The clock is read by a shell between perf
# and COMMAND, so perf's own start and report stay out of the figure; that
# shell adds about 140 page faults to the perf line.
bench_timed() {
  local label="$1" file="$2"
  shift 2
  # shellcheck disable=SC2016  # the inner shell expands them
  bench_perf "$label" bash -c 'start=$EPOCHREALTIME
    "${@:2}"
    rc=$?
    end=$EPOCHREALTIME
    us=$((10#${end//[.,]/} - 10#${start//[.,]/}))
    printf "%d.%06d\n" $((us / 1000000)) $((us % 1000000)) >>"$1"
    exit $rc' bench_timed "$file" "$@"
}

# bench_quiet COMMAND...: runs COMMAND (bench_perf or bench_timed and their
# arguments) with its error output dropped but for the perf lines.
bench_quiet() {
  local err rc=0
  err="$(mktemp)"
  "$@" 2>"$err" || rc=$?
  grep '^perf ' "$err" >&2 || true
  rm -f "$err"
  return $rc
}
