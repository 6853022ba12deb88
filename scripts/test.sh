#!/usr/bin/env bash
# Builds and runs every test: a normal build, a build under AddressSanitizer
# and UndefinedBehaviorSanitizer, and a short bounded run of each fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${JOBS:-$(nproc)}

passed=0
failed=0
run_suite() {
  local dir=$1; shift
  echo "== configure $dir $*"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== test $dir"
  local status=0
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600) | tee "$dir/ctest.log" || status=$?
  # ctest's own summary: "100% tests passed, 0 tests failed out of 314"
  local summary
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$dir/ctest.log" | tail -n 1)
  if [ -n "$summary" ]; then
    local total fails
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
    fails=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$summary")
    passed=$((passed + total - fails))
    failed=$((failed + fails))
  fi
  return "$status"
}

# Warnings are errors in the project's own builds (not in a release or
# package build, where a newer compiler must not stop someone).
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=ON -DOSTREL_BENCH=OFF \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON

# Steps that are one script each; they count as one test apiece in the
# summary, and a failed one fails the run at the end.
step_failures=0
run_step() {
  local name=$1
  shift
  echo "== $name"
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "FAILED: $name"
    failed=$((failed + 1))
    step_failures=$((step_failures + 1))
  fi
}

# ---- The tool alone: Release, with no test, sandbox or benchmark library
# looked for; --version, the install layout, the installed man page.
run_step "tool alone (Release)" bash tests/shell/install_test.sh build-release-tool "$jobs"

# ---- The tool against moto's EC2 (tests/moto), a second EC2 written by
# others, so that our sandbox's mistakes about EC2 do not hide the tool's.
# moto lives in the pip python3, the first on PATH; /usr/bin/python3 has no
# moto. Without moto or boto3 the script says so and counts as passed.
moto_python=$(command -v python3 || true)
if [ -n "$moto_python" ]; then
  run_step "moto scenarios ($moto_python)" "$moto_python" tests/moto/run_scenarios.py build
else
  echo "moto: not importable (no python3 on PATH), moto scenarios skipped"
fi

# ---- The Debian packages: dpkg-buildpackage, dpkg-deb -x, lintian. Takes a
# few minutes and installs the packaging tools with apt-get, so only on
# request: OSTREL_PACKAGE_TEST=1.
if [ "${OSTREL_PACKAGE_TEST:-0}" = 1 ]; then
  run_step "Debian packages" bash tests/shell/package_test.sh build-deb
else
  echo "== Debian packages: skipped (OSTREL_PACKAGE_TEST=1 runs them)"
fi

# ThreadSanitizer over the areas with threads and signals (ui, restore,
# app, and the client with its loopback servers): only those test
# programs are built and run, to keep it short. Some
# kernels map memory where TSan cannot run; then the step is skipped.
tsan_probe=$(mktemp -d)
printf 'int main() { return 0; }\n' >"$tsan_probe/probe.cc"
if c++ -fsanitize=thread "$tsan_probe/probe.cc" -o "$tsan_probe/probe" 2>/dev/null &&
  "$tsan_probe/probe" 2>/dev/null; then
  echo "== configure build-tsan"
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_TSAN=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DOSTREL_BENCH=OFF >/dev/null
  cmake --build build-tsan -j "$jobs" --target ui_tests restore_tests app_tests cloud_tests ui_prompt_demo
  echo "== test build-tsan"
  # The pseudo-terminal tests time signals sent from outside, which
  # ThreadSanitizer holds back until the process next enters the runtime;
  # they run in the two suites above. Here the in-process tests look for races.
  for tsan_test in tests/ui/ui_tests tests/restore_tests tests/app_tests tests/cloud/cloud_tests; do
    if (cd "build-tsan/$(dirname "$tsan_test")" &&
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "./$(basename "$tsan_test")" \
        --gtest_brief=1 --gtest_filter='-pty_*'); then
      passed=$((passed + 1))
    else
      echo "tsan: $tsan_test failed"
      failed=$((failed + 1))
    fi
  done
else
  echo "tsan: ThreadSanitizer cannot run here, step skipped"
fi
rm -rf "$tsan_probe"

if command -v clang++ >/dev/null 2>&1; then
  bash scripts/fuzz.sh
else
  echo "fuzz: clang++ not found, fuzzers skipped"
fi

echo "tests: $passed passed, $failed failed"
[ "$step_failures" -eq 0 ]
[ "$failed" -eq 0 ]
