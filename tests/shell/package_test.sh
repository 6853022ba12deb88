#!/usr/bin/env bash
# The Debian packages as an operator gets them: built with scripts/deb.sh,
# unpacked with dpkg-deb -x, the tool run from there, every file where
# dpkg -c says, the binaries stripped with their symbols in -dbgsym, and no
# lintian error.
# usage  package_test.sh [OUT_DIR]
set -uo pipefail
cd "$(dirname "$0")/../.."
out=${1:-build-deb}

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

bash scripts/deb.sh "$out" || {
  fail "scripts/deb.sh (build or lintian)"
  exit 1
}
out=$(cd "$out" && pwd)
version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
tool_deb="$out/ostrel-ebs-restore-tool_${version}_${arch}.deb"
sandbox_deb="$out/ostrel-ec2-sandbox_${version}_${arch}.deb"
for deb in "$tool_deb" "$sandbox_deb" \
  "$out/ostrel-ebs-restore-tool-dbgsym_${version}_${arch}.deb" \
  "$out/ostrel-ec2-sandbox-dbgsym_${version}_${arch}.deb"; do
  [[ -f $deb ]] || fail "missing package $(basename "$deb")"
done
[[ -f $tool_deb && -f $sandbox_deb ]] || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-package.XXXXXX")
sandbox_pid=""
cleanup() {
  [[ -n $sandbox_pid ]] && kill "$sandbox_pid" 2>/dev/null && wait "$sandbox_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Each listed path must be in dpkg -c's listing and in the unpacked tree.
# "name*" allows dh_compress's .gz.
check_listed() {
  local deb=$1 root=$2
  shift 2
  local listing
  listing=$(dpkg -c "$deb" | awk '{print $6}' | sed 's|^\./||')
  local want path
  for want in "$@"; do
    path=$(grep -xE -- "${want//./\\.}(\\.gz)?" <<<"$listing" | head -n 1)
    if [[ -z $path ]]; then
      fail "$(basename "$deb") lists no $want"
    elif [[ ! -e $root/$path && ! -L $root/$path ]]; then
      fail "$(basename "$deb"): $path listed but not unpacked"
    fi
  done
}

dpkg-deb -x "$tool_deb" "$work/tool"
check_listed "$tool_deb" "$work/tool" \
  usr/bin/ostrel-ebs-restore-tool \
  usr/share/man/man1/ostrel-ebs-restore-tool.1 \
  usr/share/bash-completion/completions/ostrel-ebs-restore-tool \
  usr/share/zsh/vendor-completions/_ostrel-ebs-restore-tool \
  usr/share/doc/ostrel-ebs-restore-tool/README.md \
  usr/share/doc/ostrel-ebs-restore-tool/copyright
tool="$work/tool/usr/bin/ostrel-ebs-restore-tool"
got=$("$tool" --version </dev/null)
status=$?
[[ $status -eq 0 ]] || fail "packaged tool: --version exited with $status"
[[ $got == "ostrel_ebs_restore_tool ${version%-*}" ]] || fail "packaged tool: --version printed [$got]"
sections=$(readelf -S "$tool")
grep -q '\.debug_info' <<<"$sections" && fail "packaged tool is not stripped"
depends=$(dpkg-deb -f "$tool_deb" Depends)
[[ $depends == *libcurl* && $depends == *libc6* && $depends != *'${'* ]] ||
  fail "Depends not from the shared libraries: [$depends]"
# Completion does nothing in bash without bash-completion, which a fresh
# Debian lacks: the package asks apt for it.
[[ $(dpkg-deb -f "$tool_deb" Recommends) == *bash-completion* ]] ||
  fail "the tool's package does not Recommend bash-completion"
# Listed first, then searched: grep -q would end the listing with SIGPIPE.
dbgsym=$(dpkg-deb -c "$out/ostrel-ebs-restore-tool-dbgsym_${version}_${arch}.deb")
grep -q 'usr/lib/debug/\.build-id/.*\.debug$' <<<"$dbgsym" ||
  fail "no debug symbols in the -dbgsym package"
zcat "$work"/tool/usr/share/man/man1/ostrel-ebs-restore-tool.1.gz >"$work/page.1"
bash tests/shell/man_page_test.sh "$tool" "$work/page.1" \
  "$work/tool/usr/share/bash-completion/completions/ostrel-ebs-restore-tool" \
  "$work/tool/usr/share/zsh/vendor-completions/_ostrel-ebs-restore-tool" ||
  fail "packaged man page"

dpkg-deb -x "$sandbox_deb" "$work/sandbox"
check_listed "$sandbox_deb" "$work/sandbox" \
  usr/bin/ostrel-ec2-sandbox \
  usr/bin/ostrel-ec2-sandbox-demo \
  usr/share/man/man1/ostrel-ec2-sandbox.1 \
  usr/share/man/man1/ostrel-ec2-sandbox-demo.1 \
  usr/share/ostrel-ec2-sandbox/demo.sh \
  usr/share/ostrel-ec2-sandbox/scenarios/demo.json \
  usr/share/doc/ostrel-ec2-sandbox/copyright
[[ $(dpkg-deb -f "$sandbox_deb" Depends) == *"ostrel-ebs-restore-tool (= $version)"* ]] ||
  fail "the sandbox package does not depend on the tool of its own version"
# The packaged sandbox serves its packaged scenario.
"$work/sandbox/usr/bin/ostrel-ec2-sandbox" --port 0 \
  --scenario "$work/sandbox/usr/share/ostrel-ec2-sandbox/scenarios/demo.json" \
  >"$work/sandbox.out" 2>&1 </dev/null &
sandbox_pid=$!
started=""
for _ in $(seq 1 600); do
  grep -q '^listening on 127.0.0.1:' "$work/sandbox.out" && started=1 && break
  kill -0 "$sandbox_pid" 2>/dev/null || break
  sleep 0.1
done
[[ -n $started ]] || fail "packaged sandbox did not start: $(cat "$work/sandbox.out")"

lintian --fail-on error "$out/ostrel-ebs-restore-tool_${version}_${arch}.changes" ||
  fail "lintian reports errors"

if [[ $failures -ne 0 ]]; then
  echo "package: $failures check(s) failed"
  exit 1
fi
echo "package: built, unpacked, runs, files in place, lintian without errors"
