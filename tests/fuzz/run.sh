#!/usr/bin/env bash
# Runs the fuzz targets of a PRICING_FUZZ build, each for a fixed time over a copy of its seed
# corpus, and prints how many inputs each one executed. Builds nothing.
#
#   tests/fuzz/run.sh <build-dir> <seconds-per-target> [target...]
#
# With no target named, runs every target that has a corpus under tests/fuzz/corpus. Each run
# works in <build-dir>/fuzz-runs/<target>/: the corpus copy it grows, its log, and any crash,
# leak, timeout or out-of-memory input libFuzzer writes. Exits non-zero when any target failed;
# the inputs that made it fail stay there.
set -uo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 <build-dir> <seconds-per-target> [target...]" >&2
  exit 2
fi
build="$(cd "$1" && pwd)" || exit 2
seconds="$2"
shift 2
here="$(cd "$(dirname "$0")" && pwd)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in "$here"/corpus/*/; do targets+=("$(basename "$d")"); done
fi

# The dictionary a target's mutations draw tokens from.
dict_for() {
  case "$1" in
    form_fuzz) echo form ;;
    multipart_fuzz) echo multipart ;;
    query_normalise_fuzz) echo url ;;
    yaml_config_fuzz) echo yaml ;;
    json_writer_fuzz) echo "" ;;
    request_path_fuzz) echo http ;;
    *) echo json ;;
  esac
}

# The sanitizers find no symbolizer of their own through Debian's versioned names.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in llvm-symbolizer-19 llvm-symbolizer; do
    if command -v "$s" >/dev/null; then
      export ASAN_SYMBOLIZER_PATH="$(readlink -f "$(command -v "$s")")"
      break
    fi
  done
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=()
summary=()
for t in "${targets[@]}"; do
  bin="$build/fuzz/$t"
  seeds="$here/corpus/$t"
  if [ ! -x "$bin" ]; then
    echo "run.sh: $bin is missing: build the fuzz_targets target of a PRICING_FUZZ build first" >&2
    failed+=("$t")
    continue
  fi
  work="$build/fuzz-runs/$t"
  mkdir -p "$work"
  rm -rf "$work/corpus"
  mkdir -p "$work/corpus"
  [ -d "$seeds" ] && cp -R "$seeds"/. "$work/corpus/"

  args=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1
        -artifact_prefix="$work/")
  dict="$(dict_for "$t")"
  [ -n "$dict" ] && [ -f "$here/dict/$dict.dict" ] && args+=(-dict="$here/dict/$dict.dict")

  echo "== $t: ${seconds}s"
  "$bin" "${args[@]}" "$work/corpus" >"$work/log" 2>&1
  rc=$?
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)"
  if [ $rc -ne 0 ]; then
    failed+=("$t")
    tail -n 60 "$work/log"
    artifact="$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$work/log" | tail -n 1)"
    echo "FAILED $t (exit $rc); input kept in ${artifact:-$work}; log in $work/log"
  fi
  summary+=("$(printf '%-22s %10s execs  %s' "$t" "${execs:-?}" "$([ $rc -eq 0 ] && echo ok || echo FAILED)")")
done

echo "== executions per target (${seconds}s each)"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
