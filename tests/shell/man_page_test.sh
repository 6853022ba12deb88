#!/usr/bin/env bash
# The man page renders without a warning, and it and both completion scripts
# know every option the tool accepts: those its --help lists and the two it
# hides. The version in the page is the one the tool prints.
# usage  man_page_test.sh TOOL MAN_PAGE BASH_COMPLETION ZSH_COMPLETION
set -uo pipefail
tool=$1
page=$2
bash_completion=$3
zsh_completion=$4

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# groff prints nothing for a clean page; -ww turns on every warning.
out=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed on $page"
[[ -z $out ]] || fail "groff warns on $page: $out"
if command -v mandoc >/dev/null 2>&1; then
  out=$(mandoc -T lint -W style "$page" 2>&1)
  [[ -z $out ]] || fail "mandoc lint on $page: $out"
else
  echo "mandoc not installed: mandoc lint skipped"
fi

help=$("$tool" --help 2>&1) || fail "$tool --help failed"
# "  -i,--instance-id TEXT REQUIRED ..." -> -i --instance-id
mapfile -t shown < <(sed -nE 's/^ +((-[A-Za-z],)?--[a-z][a-z-]*).*/\1/p' <<<"$help" | tr ',' '\n')
[[ ${#shown[@]} -ge 10 ]] || fail "too few options read from --help: ${shown[*]}"
hidden=(--restore-to-instance-id -o --override-instance)
# The hidden ones must still be accepted, or the page tells of options that
# are gone.
for opt in --restore-to-instance-id --override-instance; do
  err=$("$tool" "$opt" 2>&1 >/dev/null)
  [[ $err == *"requires"* || $err == *"required"* || $err == *"argument"* ]] ||
    fail "$opt is not accepted any more: $err"
done

# In roff every dash of an option is written \-.
rendered=$(sed 's/\\-/-/g' "$page")
hidden_section=$(awk '/^\.SH HIDDEN OPTIONS/{on=1; next} /^\.SH/{on=0} on' "$page" | sed 's/\\-/-/g')
for opt in "${shown[@]}" "${hidden[@]}"; do
  grep -qE -- "(^|[^a-z-])$opt([^a-z-]|$)" <<<"$rendered" || fail "man page lacks $opt"
  grep -qE -- "(^|[^a-z-])$opt([^a-z-]|$)" "$bash_completion" || fail "bash completion lacks $opt"
  grep -qE -- "(^|[^a-z-])$opt([^a-z-]|$)" "$zsh_completion" || fail "zsh completion lacks $opt"
done
for opt in "${hidden[@]}"; do
  grep -qE -- "(^|[^a-z-])$opt([^a-z-]|$)" <<<"$hidden_section" ||
    fail "$opt is not in the man page's HIDDEN OPTIONS section"
  grep -qE -- "(^|[^a-z-])$opt([^a-z-]|$)" <<<"$help" && fail "$opt shows in --help"
done

version_line=$("$tool" --version)
version=${version_line##* }
th=$(grep -m1 '^\.TH' "$page")
[[ $th == *" $version\""* ]] || fail "man page header [$th] does not carry version $version"
grep -qF "$version_line" <<<"$rendered" || fail "man page does not show the version line [$version_line]"

for section in NAME SYNOPSIS DESCRIPTION OPTIONS "HIDDEN OPTIONS" TARGETS \
  "WHAT IT CHANGES IN THE ACCOUNT" CREDENTIALS ENVIRONMENT "EXIT STATUS" EXAMPLES; do
  grep -qx "\.SH $section" "$page" || fail "man page lacks section $section"
done

if [[ $failures -ne 0 ]]; then
  echo "$failures man page check(s) failed"
  exit 1
fi
echo "man page: all checks passed (${#shown[@]} listed options, ${#hidden[@]} hidden)"
