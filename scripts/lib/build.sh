# Shared by scripts/run, scripts/test and scripts/fuzz: configure and build
# one tree.
# usage: qv_build DIR [cmake options...]
qv_build() {
  local dir=$1; shift
  local jobs
  jobs=$(nproc 2>/dev/null || echo 2)
  cmake -S "$QV_TOP" -B "$dir" -DQV_TEST_DATA="$QV_TOP/../shared/data" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# A test tree: debug build with the tests, warnings as errors, plus the
# sanitizer option given (-DQV_SANITIZE=ON or -DQV_TSAN=ON). ThreadSanitizer
# builds at -O1: at -O0 its instrumented code runs several times slower.
# usage: qv_build_tests DIR -DQV_SANITIZE=ON|-DQV_TSAN=ON [cmake options...]
qv_build_tests() {
  local dir=$1; shift
  local opt=-O0
  case " $* " in *" -DQV_TSAN=ON "*) opt=-O1 ;; esac
  qv_build "$dir" -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 $opt" -DQV_TESTS=ON -DQV_WERROR=ON "$@"
}

# Marks the start of a phase of a long script and how long the last one
# took, on standard error.
# usage: qv_phase NAME ("end" closes the last one and gives the whole time)
qv_phase() {
  local now
  now=$(date +%s)
  if [ -n "${QV_PHASE_NAME:-}" ]; then
    echo "== $QV_PHASE_NAME: $(( now - QV_PHASE_START )) s" >&2
  fi
  : "${QV_PHASE_FIRST:=$now}"
  if [ "$1" = end ]; then
    echo "== all: $(( now - QV_PHASE_FIRST )) s" >&2
    QV_PHASE_NAME=
    return 0
  fi
  QV_PHASE_NAME=$1
  QV_PHASE_START=$now
  echo "== $1 ($(date '+%H:%M:%S'))" >&2
}

# The cases the last ctest run of a tree failed, one "number:name" a line.
# ctest keeps the list of an earlier run when a later one passes: forget it
# before each run.
# usage: qv_forget_failures DIR; ctest ...; qv_failed_cases DIR
qv_forget_failures() {
  rm -f "$1/Testing/Temporary/LastTestsFailed.log"
}
qv_failed_cases() {
  local log=$1/Testing/Temporary/LastTestsFailed.log
  [ -f "$log" ] && cat "$log"
  return 0
}

# What each failed case of the tree's last run said of its failure: the
# failure and sanitizer report lines of its output with a few lines after
# each, at most 40 lines a case, so that a short tail of the whole output
# still shows why.
qv_failure_excerpts() {
  local failed=$1/Testing/Temporary/LastTestsFailed.log
  local log=$1/Testing/Temporary/LastTest.log
  [ -f "$failed" ] && [ -f "$log" ] || return 0
  local name
  while IFS= read -r name; do
    name=${name#*:}
    printf -- '-- %s\n' "$name"
    awk -v name="$name" '
      { at = index($0, " Testing: ") }
      at && substr($0, at + 10) == name { inside = 1; after = 0; shown = 0; next }
      inside && /^"[^"]*" end time:/ { inside = 0 }
      inside && shown < 40 {
        if ($0 ~ /Failure|Expected|Which is|Value of|Actual|ERROR: |runtime error|WARNING: ThreadSanitizer|SUMMARY: |Timeout|Exception|Test time|Test Failed|\*\*\*/) after = 6
        if (after > 0) { print "   " $0; after--; shown++ }
      }' "$log"
  done < "$failed"
}
