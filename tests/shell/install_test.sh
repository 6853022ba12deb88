#!/usr/bin/env bash
# The tool alone, as someone building a release would: Release, no tests, no
# sandbox, no benchmarks. The configure must not look for GoogleTest,
# cpp-httplib or Google Benchmark; the tool prints its version line; the
# install puts each file where a Debian tool has it.
# usage  install_test.sh BUILD_DIR [JOBS]
set -uo pipefail
cd "$(dirname "$0")/../.."
build=$1
jobs=${2:-$(nproc)}

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A REQUIRED find_package of a disabled package is a configure error, so
# these two switches alone catch a configure that looks for them.
rm -rf "$build"
mkdir -p "$build"
if ! cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DOSTREL_SANDBOX=OFF -DOSTREL_BENCH=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  >"$build/configure.log" 2>&1; then
  cat "$build/configure.log"
  fail "configure of the tool alone"
  exit 1
fi
# pkg-config lookups (cpp-httplib) leave their traces in the cache.
if grep -iE '^(HTTPLIB|GTEST|GMOCK|benchmark)[A-Za-z_]*[:=]' "$build/CMakeCache.txt"; then
  fail "the configure of the tool alone looked for a test, sandbox or benchmark library"
fi
cmake --build "$build" -j "$jobs" || {
  fail "build of the tool alone"
  exit 1
}
for t in ostrel-ec2-sandbox app_tests; do
  [[ -e $build/src/sandbox/$t || -e $build/tests/$t ]] && fail "$t was built"
done

tool="$build/src/app/ostrel-ebs-restore-tool"
out=$("$tool" --version </dev/null 2>"$build/version.err")
status=$?
[[ $status -eq 0 ]] || fail "--version exited with $status"
[[ $out == "ostrel_ebs_restore_tool 2.0" ]] || fail "--version printed [$out]"
[[ -s $build/version.err ]] && fail "--version wrote to standard error: $(cat "$build/version.err")"

prefix="$build/staging"
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install"
expected=(
  bin/ostrel-ebs-restore-tool
  share/man/man1/ostrel-ebs-restore-tool.1
  share/bash-completion/completions/ostrel-ebs-restore-tool
  share/zsh/vendor-completions/_ostrel-ebs-restore-tool
  share/doc/ostrel-ebs-restore-tool/README.md
  share/doc/ostrel-ebs-restore-tool/copyright
)
for f in "${expected[@]}"; do
  [[ -f $prefix/$f ]] || fail "not installed: $f"
done
[[ -x $prefix/bin/ostrel-ebs-restore-tool ]] || fail "installed tool is not executable"
# Nothing else: in particular no sandbox and no static library.
extra=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort |
  comm -23 - <(printf '%s\n' "${expected[@]}" | LC_ALL=C sort))
[[ -z $extra ]] || fail "installed besides: $extra"
bash tests/shell/man_page_test.sh "$prefix/bin/ostrel-ebs-restore-tool" \
  "$prefix/share/man/man1/ostrel-ebs-restore-tool.1" \
  "$prefix/share/bash-completion/completions/ostrel-ebs-restore-tool" \
  "$prefix/share/zsh/vendor-completions/_ostrel-ebs-restore-tool" || fail "installed man page"

if [[ $failures -ne 0 ]]; then
  echo "tool alone: $failures check(s) failed"
  exit 1
fi
echo "tool alone: Release build, --version, install layout and man page all good"
