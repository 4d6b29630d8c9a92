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

# compile_objects PREFIX
#   Compiles each file of the array `sources` into build/fuzz/PREFIX_<path>.o (again when the
#   file or any header under src/ is newer than its object) with the flags of the array `defs`
#   and those of `cov`; the files also listed in `plain` (coroutines, which clang 14 cannot
#   instrument for coverage or UndefinedBehaviorSanitizer) get AddressSanitizer alone. The
#   objects are listed in the array `objs`.
compile_objects() {
  local prefix=$1 src obj
  local -a flags
  objs=()
  for src in "${sources[@]}"; do
    obj="build/fuzz/${prefix}_$(echo "${src%.cpp}" | tr / _).o"
    if [[ ! -e "$obj" || "$src" -nt "$obj" || -n "$(find src -name "*.h" -newer "$obj" -print -quit)" ]]; then
      flags=("${cov[@]}")
      [[ " ${plain[*]} " == *" $src "* ]] && flags=(-fsanitize=address)
      clang++-14 "${defs[@]}" "${flags[@]}" -c "$src" -o "$obj"
    fi
    objs+=("$obj")
  done
}
