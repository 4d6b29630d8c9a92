# Shared by the fuzz scripts of scripts/test.d: one short fixed-seed libFuzzer run.
# run_fuzzer NAME BINARY CORPUS RUNS SECONDS MAX_LEN
#   Runs BINARY over CORPUS (seed 1) for at most RUNS inputs or SECONDS (FUZZ_SECONDS overrides),
#   keeps its log beside the binary, prints the totals, and on a crash prints the end of the log
#   and exits non-zero.
run_fuzzer() {
  local name=$1 bin=$2 corpus=$3 runs=$4 seconds=$5 max_len=$6
  local dir log
  dir=$(dirname "$bin")
  log="$bin.log"
  "$bin" -seed=1 -runs="$runs" -max_total_time="${FUZZ_SECONDS:-$seconds}" -max_len="$max_len" \
    -print_final_stats=1 -artifact_prefix="$dir/" "$corpus" 2>"$log" ||
    { grep -v -E '^#[0-9]+' "$log" | tail -60; exit 1; }
  grep -E "^(Done|stat::number_of_executed_units)" "$log" || true
  echo "$name: no crash"
}
