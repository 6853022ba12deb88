#!/usr/bin/env bash
# Shell completion against a temporary HOME: the bash script sourced and
# asked for candidates the way bash asks (COMP_WORDS, COMP_CWORD), and the
# zsh script's profile reader run in zsh where zsh is installed.
# usage  completion_test.sh BASH_COMPLETION ZSH_COMPLETION
set -uo pipefail
bash_completion=$1
zsh_completion=$2

home=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-completion.XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.aws" "$home/other"
# Two profiles: "ops" in both files, "prod" in the credentials file only;
# the other sections of the config file are not profiles.
cat >"$home/.aws/config" <<'INI'
[profile ops]
region = eu-west-1
[sso-session corp]
sso_region = eu-west-1
[services local]
ec2 =
  endpoint_url = http://127.0.0.1:1
INI
cat >"$home/.aws/credentials" <<'INI'
# keys
[prod]
aws_access_key_id = AKIDPROD
  [ ops ]
aws_access_key_id = AKIDOPS
INI
printf '[default]\n[profile elsewhere]\n' >"$home/other/config"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Each case: environment assignments (or -), the words before the cursor,
# the word being completed (maybe empty), and the candidates expected.
cases=(
  "-|-p||ops prod"
  "-|--aws-profile|p|prod"
  "-|-i i-1 --aws-profile =||ops prod"
  "-|--aws-profile =|o|ops"
  "-|-p|x|"
  "AWS_CONFIG_FILE=$home/other/config AWS_SHARED_CREDENTIALS_FILE=$home/none|-p||default elsewhere"
  "-|-o||yes true y 1 no false n 0"
  "-|--override-instance|n|no n"
  "-|-r|us-east-|us-east-1 us-east-2"
  "-|--region|eu-central|eu-central-1 eu-central-2"
  "-|--output||text json"
  "-|--restore-point|l|latest"
  "-|-i||"
  "-|-i i-1|--res|--restore-to-instance-id --restore-point"
  "-||--deb|--debug"
  "-|-r eu-west-1|i-|"
)
for c in "${cases[@]}"; do
  IFS='|' read -r env_part before current expected <<<"$c"
  words=(ostrel-ebs-restore-tool)
  read -r -a more <<<"$before"
  words+=("${more[@]}" "$current")
  env_args=()
  [[ $env_part != - ]] && read -r -a env_args <<<"$env_part"
  got=$(env -i PATH="$PATH" HOME="$home" "${env_args[@]}" bash --norc --noprofile -c '
    source "$1" || exit 3
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    _ostrel_ebs_restore_tool
    printf "%s\n" "${COMPREPLY[@]}"' completion "$bash_completion" "${words[@]}" 2>&1)
  # Sorted both ways: the order of candidates is bash's business.
  got=$(printf '%s\n' "$got" | sed '/^$/d' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
  want=$(printf '%s\n' $expected | sed '/^$/d' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
  [[ $got == "$want" ]] || fail "bash [${words[*]}] ($env_part): got [$got], want [$want]"
done

if command -v zsh >/dev/null 2>&1; then
  zsh -n "$zsh_completion" || fail "zsh: syntax error in $zsh_completion"
  # _arguments and _describe are the completion system's; here they only
  # show what the script hands them.
  got=$(env -i PATH="$PATH" HOME="$home" zsh -f -c '
    _arguments() { :; }
    _describe() { shift 3; print -rl -- ${(P)1}; }
    source "$1"
    _ostrel_ebs_restore_tool_profiles' completion "$zsh_completion" 2>&1 |
    LC_ALL=C sort -u | tr '\n' ' ' | sed 's/ $//')
  [[ $got == "ops prod" ]] || fail "zsh profiles: got [$got], want [ops prod]"
else
  echo "zsh not installed: zsh completion not checked"
fi

if [[ $failures -ne 0 ]]; then
  echo "$failures completion check(s) failed"
  exit 1
fi
echo "completion: all checks passed"
