#!/usr/bin/env bash
# CI additions after the main test run: the whole suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan), a bounded run of every fuzz target (build-fuzz, clang's
# libFuzzer), and the soak at CI size against the main build. Any sanitizer report, fuzzer crash
# or soak failure fails the script.
#
# Settings (environment): FUZZ_SECONDS (per target, default 20), SOAK_COUNT (default 10000),
# BUILD_DIR (the main build, default build/), JOBS (default 2), and SKIP_ASAN, SKIP_FUZZ,
# SKIP_SOAK (set to 1 to leave a part out).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-2}
fuzz_seconds=${FUZZ_SECONDS:-20}
soak_count=${SOAK_COUNT:-10000}
main_build=${BUILD_DIR:-$root/build}
asan_build=$root/build-asan
fuzz_build=$root/build-fuzz

# Tests that cannot run in a sanitizer build: those that load the plug-ins into Scilab (a
# sanitizer runtime must be the first library of its process, which Scilab's is not), or into a
# program built without the sanitizers, or that check the libraries' runtime dependencies. They
# carry the label "scilab" or "nosanitize"; the names cover those that do not yet.
asan_exclude=${MORVA_ASAN_EXCLUDE:-'^(Confbd\.|Install\.Scilab|questa_install$|Deliverables\.ProgramAndLibraries$)'}

timings=()
step_start=0
begin() {
  echo "== ci-extra: $1"
  step_start=$SECONDS
}
done_step() { timings+=("$(printf '%-28s %4d s' "$1" $((SECONDS - step_start)))"); }

# Prints what the sanitizers left in dir and fails on any report of an error. Notes such as the
# leak checker's "thread was not suspended" in a forked child are shown but do not fail.
check_reports() {
  local dir=$1 found=0 f
  for f in "$dir"/*; do
    [ -e "$f" ] || continue
    if grep -qE 'ERROR: |SUMMARY: ' "$f"; then
      found=1
      echo "---- sanitizer report $f"
    else
      echo "---- sanitizer note $f"
    fi
    cat "$f"
  done
  [ "$found" -eq 0 ] || { echo "ci-extra: sanitizer reports above"; exit 1; }
}

if [ "${SKIP_ASAN:-0}" != 1 ]; then
  begin "sanitizer build (build-asan)"
  # -O1 and line tables only: half the compile time of -O2 -g, and still full stack traces. With
  # the instrumentation, gcc's flow analysis reports false uninitialised values inside
  # libstdc++'s regex; the main build keeps that warning.
  cmake -S "$root" -B "$asan_build" -DMORVA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Sanitize \
    -DCMAKE_C_FLAGS="-O1 -g1" -DCMAKE_CXX_FLAGS="-O1 -g1 -Wno-maybe-uninitialized" >/dev/null
  cmake --build "$asan_build" -j"$jobs"
  done_step "sanitizer build"

  begin "sanitizer tests"
  reports=$asan_build/sanitizer-reports
  rm -rf "$reports" && mkdir -p "$reports"
  # Address reports of every process (test programs and the servers they start) go to files, so
  # that none is lost with a server's standard error. The one exception is a server run on the
  # emulated Comedi device (tests/server/board/emulated): its preload library cannot serve the runtime while
  # the report file is set up, so emulated_board relaxes the link-order check and sends that
  # server's reports to its standard error, which those tests check. Undefined-behaviour reports come on
  # standard error (gcc's runtime ignores log_path there) and always end the process.
  export ASAN_OPTIONS="log_path=$reports/asan:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
  export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
  status=0
  # The as_user pass repeats the same server paths under another user id: the sanitizers see
  # them in the first pass already, so it is left out here to keep the run short.
  (cd "$asan_build" && ctest --output-on-failure -j"$jobs" --timeout 600 -LE '^(scilab|nosanitize|as_user)$' \
      -E "$asan_exclude") || status=$?
  unset ASAN_OPTIONS UBSAN_OPTIONS
  check_reports "$reports"
  [ "$status" -eq 0 ] || { echo "ci-extra: sanitizer test run failed"; exit "$status"; }
  done_step "sanitizer tests"
fi

if [ "${SKIP_FUZZ:-0}" != 1 ]; then
  fuzzer_lib=$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null || true)
  if ! command -v clang++ >/dev/null || [ ! -f "$fuzzer_lib" ]; then
    echo "== ci-extra: clang with libFuzzer not found; fuzz runs skipped"
  else
    begin "fuzz build (build-fuzz)"
    cmake -S "$root" -B "$fuzz_build" -DMORVA_FUZZ=ON -DCMAKE_C_COMPILER=clang \
      -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$fuzz_build" -j"$jobs" --target fuzz_targets
    done_step "fuzz build"

    begin "fuzz runs, ${fuzz_seconds} s each"
    export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    for target in "$fuzz_build"/fuzz/fuzz_*; do
      [ -x "$target" ] || continue
      name=${target##*/fuzz_}
      work=$fuzz_build/runs/$name
      rm -rf "$work" && mkdir -p "$work/corpus"
      echo "-- $name"
      # New inputs go to a corpus of the run; the stored seeds stay as they are. Paths are
      # absolute: some targets work in a scratch directory of their own.
      if ! (cd "$work" && timeout $((fuzz_seconds + 120)) "$target" \
            -max_total_time="$fuzz_seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$work/" \
            "$work/corpus" "$root/fuzz/corpus/$name" >"$work/log.txt" 2>&1); then
        tail -n 60 "$work/log.txt"
        echo "ci-extra: fuzz target $name failed; its input is in $work (crash-*, timeout-*)."
        echo "Copy it to fuzz/regressions/$name/ so that the ordinary tests replay it."
        exit 1
      fi
      grep -E '^stat::number_of_executed_units|^Done' "$work/log.txt" || true
    done
    unset ASAN_OPTIONS UBSAN_OPTIONS
    done_step "fuzz runs"
  fi
fi

if [ "${SKIP_SOAK:-0}" != 1 ]; then
  begin "soak, $soak_count exchanges"
  if [ ! -x "$main_build/tests/reliability/morva_soak" ]; then
    cmake -S "$root" -B "$main_build" >/dev/null
    cmake --build "$main_build" -j"$jobs" --target morva_soak morva
  fi
  "$main_build/tests/reliability/morva_soak" "$soak_count"
  done_step "soak"
fi

echo "== ci-extra: passed"
for t in "${timings[@]}"; do echo "   $t"; done
