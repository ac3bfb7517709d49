# Shared by scripts/run and scripts/test: configure and build one tree.
# usage: qv_build DIR [cmake options...]
qv_build() {
  local dir=$1; shift
  local jobs
  jobs=$(nproc 2>/dev/null || echo 2)
  cmake -S "$QV_TOP" -B "$dir" -DQV_TEST_DATA="$QV_TOP/../shared/data" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
