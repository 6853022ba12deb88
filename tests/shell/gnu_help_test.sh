#!/usr/bin/env bash
# --help and --version answer on standard output with status 0, as GNU tools
# do, so that `--help | grep` finds what it looks for; the help ends with
# two examples and the pointer to the man page.
# usage  gnu_help_test.sh TOOL
set -uo pipefail
tool=$1

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

"$tool" --help | grep -q -- '--instance-id' || fail "--help | grep finds no --instance-id"
"$tool" --version | grep -qx 'ostrel_ebs_restore_tool [0-9.]*' || fail "--version | grep finds no version line"

for flag in --help --version; do
  err=$("$tool" "$flag" 2>&1 >/dev/null)
  status=$?
  [[ $status -eq 0 ]] || fail "$flag ended with status $status"
  [[ -z $err ]] || fail "$flag wrote to standard error: $err"
done

help=$("$tool" --help 2>/dev/null)
[[ $(tail -n 1 <<<"$help") == "Target modes and all options: man ostrel-ebs-restore-tool" ]] ||
  fail "the help does not end with the man page line: $(tail -n 3 <<<"$help")"
examples=$(sed -n '/^Examples:/,$p' <<<"$help")
# One run that shows the menu (no answers given) and one runbook run.
grep -qE '^    ostrel-ebs-restore-tool -i [^ ]+ -r [^ ]+$' <<<"$examples" ||
  fail "no example of a menu run: $examples"
grep -qE '^    ostrel-ebs-restore-tool .*--restore-point ' <<<"$examples" ||
  fail "no example of a runbook run: $examples"

[[ $failures -eq 0 ]] && echo "ok"
exit $((failures > 0))
