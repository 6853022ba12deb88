#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#
#   bash scripts/fuzz.sh                 every target briefly (what CI runs)
#   FUZZ_SECONDS=1200 FUZZ_JOBS=6 bash scripts/fuzz.sh
#                                        a soak: each target that long with that
#                                        many workers; inputs that add coverage
#                                        are merged into fuzz/corpus/<target>
#   FUZZ_TARGETS="sigv4 safe_text" ...   only those targets
#   bash scripts/fuzz.sh --coverage      line coverage of the readers from the
#                                        committed corpora (llvm-cov report)
#
# One line per target: executions, coverage (libFuzzer's edge count) and
# crashes. Exit status 1 when any target crashed or failed a property.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-4}
jobs=${FUZZ_JOBS:-1}
build_jobs=${JOBS:-$(nproc)}
# Short runs leave the tree alone; a soak keeps what it found.
keep=0
[ "$seconds" -ge 60 ] && keep=1

all_targets() {
  local f
  for f in fuzz/fuzz_*.cc; do
    f=${f#fuzz/fuzz_}
    echo "${f%.cc}"
  done
}
targets=$(echo ${FUZZ_TARGETS:-$(all_targets)})

# Each reader and the functions that make it up, for the coverage table:
# target, title, source file, extended regex over demangled function names.
readers() {
  cat <<'TABLE'
xml_response|EC2 replies|src/cloud/ec2_wire.cc|cloud::wire::(read_|\(anonymous namespace\)::(load|reading|small_int|read_))
xml_response|DescribeSnapshots streamed reader|src/cloud/snapshot_stream_reader.cc|.
xml_response|XML helpers|src/cloud/xml.cc|cloud::xml::(local_name|child|value|integer|time_text|boolean|text|parse_iso8601|\(anonymous namespace\)::digits)
change_outcome|change-outcome volume facts|src/cloud/change_outcome.cc|read_volume_facts
change_outcome|XML helpers of the facts|src/cloud/xml.cc|cloud::xml::(items|time)
sts_response|STS replies|src/cloud/sts_client.cc|(throw_sts_error|read_credentials)
credentials_json|credential_process output|src/cloud/credential_process.cc|read_credential_process_output
credentials_json|SSO token cache, GetRoleCredentials|src/cloud/sso_credentials.cc|(read_sso_token|get_role_credentials)
credentials_json|container and IMDS replies|src/cloud/container_credentials.cc|parse_credentials_json
credentials_json|IMDS exchange|src/cloud/imds_credentials.cc|fetch_instance_credentials
credentials_json|timestamps|src/cloud/credential_util.cc|(parse_timestamp|one_line)
config_file|config and credentials files|src/cloud/aws_config.cc|(parse_ini|profile_setting|anonymous namespace\)::(trim|lower|split_key_value|finish_key))
config_file|SSO settings|src/cloud/sso_credentials.cc|(read_sso_settings|anonymous namespace\)::setting)
sigv4|SigV4 canonicalization|src/cloud/sigv4.cc|(make_canonical_request|parse_authorization|anonymous namespace\)::(lower|canonical_value|trim))
sigv4|query encoding|src/cloud/query.cc|(percent_encode|percent_decode|form_body|parse_form|canonical_query_string|unreserved|hex_value)
fuzzy_match|fuzzy matcher, widths|src/ui/fuzzy_match.cc|.
safe_text|safe_text|src/base/safe_text.cc|.
sandbox_form|sandbox form reading|src/sandbox/request.cc|.
sandbox_form|sandbox instances|src/sandbox/instances.cc|.
sandbox_form|sandbox volumes|src/sandbox/volumes.cc|.
sandbox_form|sandbox snapshots|src/sandbox/snapshots.cc|.
sandbox_form|sandbox paging|src/sandbox/paging.cc|.
sandbox_form|sandbox reply XML|src/sandbox/reply_xml.cc|.
sandbox_form|sandbox dispatch|src/sandbox/operations.cc|.
sandbox_scenario|sandbox scenario reader|src/sandbox/state.cc|(world_from_json|world_to_json|anonymous namespace)
sandbox_scenario|sandbox fault reader|src/sandbox/faults.cc|(faults_from_json|faults_to_json|one_fault)
TABLE
}

configure() {
  local dir=$1
  shift
  CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DOSTREL_FUZZ=ON -DOSTREL_BENCH=OFF -DBUILD_TESTING=OFF "$@" >/dev/null
  local list=()
  for t in $targets; do list+=("fuzz_$t"); done
  cmake --build "$dir" -j "$build_jobs" --target "${list[@]}"
}

coverage() {
  configure build-fuzz-cov -DOSTREL_FUZZ_COVERAGE=ON
  local prof=build-fuzz-cov/profiles
  rm -rf "$prof"
  mkdir -p "$prof"
  for t in $targets; do
    [ -d "fuzz/corpus/$t" ] || continue
    LLVM_PROFILE_FILE="$prof/$t.profraw" "build-fuzz-cov/fuzz/fuzz_$t" -runs=0 \
      "fuzz/corpus/$t" >"$prof/$t.log" 2>&1 || {
      echo "fuzz_$t failed on its own corpus:"
      tail -n 20 "$prof/$t.log"
      exit 1
    }
    llvm-profdata merge -sparse "$prof/$t.profraw" -o "$prof/$t.profdata"
  done
  printf '%-18s %-38s %7s %7s %7s\n' target reader lines missed cover
  local line target title file pattern
  while IFS='|' read -r target title file pattern; do
    [[ " $targets " == *" $target "* ]] || continue
    [ -f "$prof/$target.profdata" ] || continue
    # Per-function rows: name, regions, missed, cover, lines, missed, cover, ...
    llvm-cov report -show-functions -Xdemangler=c++filt "build-fuzz-cov/fuzz/fuzz_$target" \
      -instr-profile="$prof/$target.profdata" "$file" |
      awk -v target="$target" -v title="$title" -v pattern="$pattern" '
        NF >= 10 && $1 != "TOTAL" && $(NF-8) ~ /^[0-9]+$/ {
          name = $0; sub(/[ ]+[0-9]+[ ]+[0-9]+[ ]+[0-9.]+%.*$/, "", name)
          if (name ~ pattern) { lines += $(NF-5); missed += $(NF-4) }
        }
        END {
          cover = lines ? 100 * (lines - missed) / lines : 0
          printf "%-18s %-38s %7d %7d %6.1f%%\n", target, title, lines, missed, cover
        }'
  done < <(readers)
}

if [ "${1:-}" = "--coverage" ]; then
  coverage
  exit 0
fi

configure build-fuzz
failed=0
for t in $targets; do
  exe=build-fuzz/fuzz/fuzz_$t
  seeds=fuzz/corpus/$t
  work=build-fuzz/corpus/$t
  artifacts=build-fuzz/artifacts/$t
  log=build-fuzz/logs/$t.log
  rm -rf "$artifacts"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")" "$seeds"
  dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=(-dict="fuzz/dict/$t.dict")
  # A target's own libFuzzer flags (fuzz/options/<target>: one per line, "#"
  # starts a comment) come after the defaults and so override them.
  own=()
  if [ -f "fuzz/options/$t" ]; then
    while read -r flag; do
      [ -n "$flag" ] && own+=("$flag")
    done < <(sed -e 's/#.*//' -e 's/[[:space:]]*$//' "fuzz/options/$t")
  fi
  # The entropic schedule's bookkeeping of rare features cost more than most
  # of the readers themselves on every run; plain scheduling reaches the same
  # coverage within the first minutes of a soak.
  common=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=16384 -entropic=0
    -artifact_prefix="$artifacts/" -print_final_stats=1 "${dict[@]}" "${own[@]}")
  status=0
  if [ "$jobs" -gt 1 ]; then
    "$exe" -fork="$jobs" "${common[@]}" "$work" "$seeds" >"$log" 2>&1 || status=$?
    # "#1234567: cov: 812 ft: 2210 corp: 340 exec/s: 9000 oom/timeout/crash: 0/0/0 time: ..."
    execs=$( (grep -oE '^#[0-9]+: cov' "$log" || true) | tail -n 1 | tr -dc '0-9')
    cov=$( (grep -oE '^#[0-9]+: cov: [0-9]+' "$log" || true) | tail -n 1 | awk '{print $3}')
  else
    "$exe" "${common[@]}" "$work" "$seeds" >"$log" 2>&1 || status=$?
    execs=$( (grep -oE 'stat::number_of_executed_units: [0-9]+' "$log" || true) | tail -n 1 |
      awk '{print $2}')
    cov=$( (grep -oE '^#[0-9]+[[:space:]]+[A-Z]+[[:space:]]+cov: [0-9]+' "$log" || true) |
      tail -n 1 | awk '{print $NF}')
  fi
  crashes=$(find "$artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) | wc -l)
  printf 'fuzz_%-18s %12s executions  coverage %6s  crashes %d\n' "$t" "${execs:-?}" \
    "${cov:-?}" "$crashes"
  if [ "$status" -ne 0 ] || [ "$crashes" -ne 0 ]; then
    failed=1
    echo "fuzz_$t failed (status $status); inputs in $artifacts, log $log:"
    grep -E 'ERROR|SUMMARY|==[0-9]+==|runtime error' "$log" | head -n 20 || true
  fi
  if [ "$keep" -eq 1 ]; then
    # Only inputs that add coverage join the committed corpus.
    before=$(find "$seeds" -type f | wc -l)
    "$exe" -merge=1 "${dict[@]}" -max_len=16384 "${own[@]}" "$seeds" "$work" >>"$log" 2>&1 || true
    echo "  corpus fuzz/corpus/$t: $before -> $(find "$seeds" -type f | wc -l) inputs"
  fi
done
exit "$failed"
