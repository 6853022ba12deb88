#!/usr/bin/env bash
# Runs the restore tool against the local EC2 sandbox, where nothing is at
# stake: usage  scripts/demo.sh [BUILD_DIR] [extra tool options...]
# Without a build directory it installs what is missing and builds first.
#
# The sandbox starts with scenarios/demo.json on a free loopback port; the
# tool gets the endpoint and the sandbox's demo keys through the standard
# AWS variables, with the operator's own AWS files kept out of it. The
# sandbox stops when the tool ends.
#
# The scenario has a second region, us-west-2, for a restore into it:
#   scripts/demo.sh --target-region us-west-2 --ami-id ami-0de30000000002001 \
#     --subnet-id subnet-0de30000000002a0a --security-group-id sg-0de30000000002001 \
#     --instance-type t3.small
# and a second account, 444455556666 (profile "dr"), for a restore into it:
#   scripts/demo.sh --target-profile dr --ami-id ami-0de30000000004001 \
#     --subnet-id subnet-0de30000000004a0a --security-group-id sg-0de30000000004001 \
#     --instance-type t3.small
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ -n "${OSTREL_DEMO_TOOL:-}" ]; then
  # Installed from the packages: the programs and the scenario are given.
  build_dir=""
elif [ $# -ge 1 ] && [ -d "$1" ]; then
  build_dir=$1
  shift
else
  # On its own the demo sets itself up: packages, then the build.
  build_dir="$repo/build"
  bash "$repo/scripts/setup.sh"
  cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_dir" -j "$(nproc)" --target ostrel-ebs-restore-tool ostrel-ec2-sandbox
fi
sandbox=${OSTREL_DEMO_SANDBOX:-$build_dir/src/sandbox/ostrel-ec2-sandbox}
tool=${OSTREL_DEMO_TOOL:-$build_dir/src/app/ostrel-ebs-restore-tool}
scenario=${OSTREL_DEMO_SCENARIO:-$repo/scenarios/demo.json}
instance_id=i-0de30000000000001
region=us-east-1

for f in "$sandbox" "$tool"; do
  if [ ! -x "$f" ]; then
    echo "$f is missing: build first (make build)" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-demo.XXXXXX")
sandbox_pid=""
cleanup() {
  if [ -n "$sandbox_pid" ] && kill -0 "$sandbox_pid" 2>/dev/null; then
    kill "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM HUP

# In a session of its own: Ctrl-C at the terminal is the tool's to handle
# (it asks before it exits, and may start over), not the sandbox's.
# Demo values, not secrets: the sandbox's defaults, and a second account's
# keys (profile "dr", for --target-profile dr) that demo.json gives a world.
access_key=AKIDOSTRELSANDBOX
secret_key=ostrelSandboxDemoSecretKey/NotARealAWSKey00
dr_access_key=AKIDOSTRELDRACCOUNT
dr_secret_key=ostrelSandboxDemoDrAccountKey/NotARealKey00
printf '[dr]\naws_access_key_id = %s\naws_secret_access_key = %s\n' \
  "$dr_access_key" "$dr_secret_key" >"$work/credentials"

setsid "$sandbox" --scenario "$scenario" --port 0 --log "$work/requests.jsonl" \
  --extra-key "$dr_access_key:$dr_secret_key" >"$work/sandbox.out" </dev/null &
sandbox_pid=$!

port=""
for _ in $(seq 1 100); do
  if line=$(grep -m1 '^listening on 127.0.0.1:' "$work/sandbox.out" 2>/dev/null); then
    port=${line##*:}
    break
  fi
  if ! kill -0 "$sandbox_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "the sandbox did not start" >&2
  exit 1
fi


echo "EC2 sandbox on http://127.0.0.1:$port (scenario: ${OSTREL_DEMO_SCENARIO:-scenarios/demo.json})"
echo "Restoring demo instance $instance_id in $region"
echo

status=0
env -u AWS_PROFILE -u AWS_DEFAULT_PROFILE -u AWS_SESSION_TOKEN -u AWS_ENDPOINT_URL \
  AWS_ENDPOINT_URL_EC2="http://127.0.0.1:$port" \
  AWS_ENDPOINT_URL_STS="http://127.0.0.1:$port" \
  AWS_ACCESS_KEY_ID="$access_key" \
  AWS_SECRET_ACCESS_KEY="$secret_key" \
  AWS_CONFIG_FILE=/dev/null \
  AWS_SHARED_CREDENTIALS_FILE="$work/credentials" \
  AWS_EC2_METADATA_DISABLED=true \
  "$tool" -i "$instance_id" -r "$region" "$@" || status=$?

echo
echo "Sandbox state after the run (instances and volumes):"
if command -v python3 >/dev/null && command -v curl >/dev/null; then
  curl -s "http://127.0.0.1:$port/_sandbox/state" | python3 -c '
import json, sys
s = json.load(sys.stdin)
worlds = [("us-east-1", s)] + sorted(s.get("regions", {}).items())
for key, a in sorted(s.get("accounts", {}).items()):
    worlds += [("account %s, us-east-1" % a["account_id"], a)]
    worlds += [("account %s, %s" % (a["account_id"], r), w) for r, w in sorted(a.get("regions", {}).items())]
for name, w in worlds:
    if len(worlds) > 1:
        print(" %s:" % name)
    for i in w["instances"]:
        devs = ", ".join(m["device_name"] + "=" + m["volume_id"] for m in i["block_device_mappings"])
        tags = ",".join(t["Key"] + "=" + t["Value"] for t in i["tags"])
        print("  %s %-8s %s [%s] %s" % (i["id"], i["state"], i["zone"], tags, devs))
    for v in w["volumes"]:
        print("  %s %-9s %s %s GiB %s from %s" % (v["id"], v["state"], v["zone"], v["size"], v["volume_type"], v["snapshot_id"] or "-"))
    for c in w["snapshots"]:
        if "copied_from" in c:
            print("  %s %-9s copy of %s from %s" % (c["id"], c["state"], c["copied_from"]["snapshot_id"], c["copied_from"]["region"]))
' 2>/dev/null || echo "  (the sandbox did not answer)"
else
  echo "  (curl and python3 are needed to show it)"
fi
exit $status
