"""The built tool against moto's EC2, with no terminal, in runbook mode;
each scenario checks moto's resulting world through boto3.
    python3 tests/moto/run_scenarios.py BUILD_DIR [SCENARIO...]
Exit status 0 when every scenario passed, or when moto cannot be imported
(then nothing ran, and it says so).
"""

import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import moto_ec2  # noqa: E402

MUTATING = {
    "RunInstances", "CreateVolume", "StopInstances", "StartInstances",
    "DetachVolume", "AttachVolume", "ModifyInstanceAttribute", "CreateTags",
}
FIXED_WAITS = ("Sleeping 30 Seconds", "Waiting 60 seconds", "Waiting 20 seconds")
MARKER = {"Key": "RestoredByOstrel", "Value": "True"}


class failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise failure(message)


def expect_eq(actual, wanted, what):
    expect(actual == wanted, f"{what}: {actual!r}, expected {wanted!r}")


class run:
    """One run of the tool, and the world before and after it."""

    def __init__(self, status, out, err, before, after, calls, report, server_errors):
        self.status, self.out, self.err = status, out, err
        self.server_errors = server_errors
        self.before, self.after, self.calls, self.report = before, after, calls, report

    def new(self, kind):
        return [i for i in self.after[kind] if i not in self.before[kind]]

    def actions(self):
        return [c["Action"] for c in self.calls]


def world_of(ec2):
    """Instances and volumes as a plain, comparable dict."""
    instances = {}
    for reservation in ec2.describe_instances()["Reservations"]:
        for i in reservation["Instances"]:
            instances[i["InstanceId"]] = {
                "state": i["State"]["Name"],
                "zone": i["Placement"]["AvailabilityZone"],
                "subnet": i.get("SubnetId"),
                "image": i["ImageId"],
                "type": i["InstanceType"],
                "key": i.get("KeyName"),
                "groups": sorted(g["GroupId"] for g in i.get("SecurityGroups", [])),
                "profile": (i.get("IamInstanceProfile") or {}).get("Arn"),
                "root": i.get("RootDeviceName"),
                "tags": sorted((t["Key"], t["Value"]) for t in i.get("Tags", [])),
                "devices": {
                    m["DeviceName"]: (m["Ebs"]["VolumeId"], m["Ebs"]["DeleteOnTermination"])
                    for m in i.get("BlockDeviceMappings", [])
                },
            }
    volumes = {}
    for v in ec2.describe_volumes()["Volumes"]:
        volumes[v["VolumeId"]] = {
            "state": v["State"],
            "zone": v["AvailabilityZone"],
            "size": v["Size"],
            "type": v["VolumeType"],
            "iops": v.get("Iops"),
            "throughput": v.get("Throughput"),
            "snapshot": v.get("SnapshotId") or None,
            "tags": [(t["Key"], t["Value"]) for t in v.get("Tags", [])],
            "attached": [(a["InstanceId"], a["Device"]) for a in v.get("Attachments", [])],
        }
    return {"instances": instances, "volumes": volumes}


class context:
    def __init__(self, moto, build_dir):
        self.moto = moto
        self.tool = os.path.join(build_dir, "src", "app", "ostrel-ebs-restore-tool")
        self.ec2 = moto.client()
        self.world = None

    def start(self):
        self.moto.reset()
        self.world = moto_ec2.seed(self.moto)
        self.moto.calls.clear()
        return self.world

    def environment(self, home):
        env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
        env.update(self.moto.tool_environment())
        env["HOME"] = home
        env["AWS_PAGER"] = ""
        return env

    def run_tool(self, args, report=False):
        with tempfile.TemporaryDirectory(prefix="ostrel-moto-") as home:
            before = world_of(self.ec2)
            self.moto.calls.clear()
            self.moto.errors.clear()
            argv = [self.tool, "-r", moto_ec2.REGION] + args
            report_file = os.path.join(home, "report.json")
            if report:
                argv += ["--report-file", report_file]
            # No terminal at all: standard input, output and error are not one.
            done = subprocess.run(argv, env=self.environment(home), stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=120)
            calls = list(self.moto.calls)
            server_errors = list(self.moto.errors)
            parsed = None
            if report and os.path.exists(report_file):
                with open(report_file) as f:
                    parsed = json.load(f)
            return run(done.returncode, done.stdout, done.stderr, before, world_of(self.ec2),
                       calls, parsed, server_errors)

    def aws(self, command):
        """One printed command, run with the AWS CLI against moto."""
        # The commands are printed for a shell: their quoting is a shell's.
        words = shlex.split(command)
        expect(words and words[0] == "aws", f"not an AWS CLI command: {command}")
        cli = shutil.which("aws") or "/usr/bin/aws"
        with tempfile.TemporaryDirectory(prefix="ostrel-moto-aws-") as home:
            env = self.environment(home)
            env["AWS_MAX_ATTEMPTS"] = "1"
            done = subprocess.run([cli, "--endpoint-url", self.moto.endpoint] + words[1:],
                                  env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                  text=True, timeout=120)
        expect(done.returncode == 0, f"{command} failed ({done.returncode}): {done.stderr}")


# ---- checks shared by the scenarios ---------------------------------------------------

def tail(text, lines=40):
    return "\n".join(text.splitlines()[-lines:])


def expect_success(r):
    moto_errors = "".join(f"\nmoto: {e}" for e in r.server_errors)
    expect(r.status == 0, f"status {r.status}\n{tail(r.err)}{moto_errors}")
    expect("completed successfully" in r.err, f"no success line\n{r.err}")
    expect(r.out == "", f"standard output carries data only, got {r.out!r}")
    expect("\x1b" not in r.err, "escape sequences with no terminal")


def expect_restored(r, instance_id, zone, snapshot_by_device, volume_names):
    """The instance's devices are new volumes from the chosen snapshots, in
    `zone`, with the snapshot's Name and the marker, the source volume's
    type and performance; every earlier volume still exists."""
    after = r.after["instances"][instance_id]
    expect(after["state"] in ("pending", "running"), f"{instance_id} is {after['state']}")
    created = r.new("volumes")
    for device, snap in snapshot_by_device.items():
        expect(device in after["devices"], f"{device} missing on {instance_id}: {after['devices']}")
        volume_id = after["devices"][device][0]
        expect(volume_id in created, f"{device} of {instance_id} is not a new volume")
        v = r.after["volumes"][volume_id]
        expect_eq(v["snapshot"], snap, f"{device} snapshot")
        expect_eq(v["zone"], zone, f"{device} zone")
        expect_eq(v["tags"], [("Name", volume_names[device]), ("RestoredByOstrel", "True")],
                  f"{device} tags")
    for volume_id in r.before["volumes"]:
        expect(volume_id in r.after["volumes"], f"{volume_id} was deleted")


def expect_performance_kept(r, instance_id, source_volumes):
    """Each new volume has the type, IOPS and throughput of the volume its
    snapshot was taken of."""
    devices = r.after["instances"][instance_id]["devices"]
    for device, old in source_volumes.items():
        new = r.after["volumes"][devices[device][0]]
        was = r.before["volumes"][old]
        for field in ("type", "iops", "throughput", "size"):
            expect_eq(new[field], was[field], f"{device} {field}")
        # EC2 reports a gp3 volume's throughput, its baseline if none was asked.
        expect(new["type"] != "gp3" or new["throughput"], f"{device}: gp3 without throughput")


def expect_source_untouched(r, w):
    expect_eq(r.after["instances"][w["source"]], r.before["instances"][w["source"]],
              "the source instance")


# The Name tags of the source's volumes, which their snapshots carry.
SOURCE_NAMES = {"/dev/xvda": "web-root", "/dev/sdf": "web-data"}


# ---- the scenarios --------------------------------------------------------------------

SCENARIOS = []


def scenario(name):
    def register(fn):
        SCENARIOS.append((name, fn))
        return fn
    return register


@scenario("clone")
def clone(ctx):
    w = ctx.start()
    point = "2026-12-15T03:00"
    r = ctx.run_tool(["-i", w["source"], "--restore-point", "2026-12-15 03:00", "--poll-waits"])
    expect_success(r)
    launched = r.new("instances")
    expect_eq(len(launched), 1, "instances launched")
    clone_id = launched[0]
    made = r.after["instances"][clone_id]
    source = r.before["instances"][w["source"]]
    expect_eq(made["tags"], [("Name", "web"), ("RestoredByOstrel", "True"), ("env", "prod")],
              "clone tags")
    for field in ("image", "type", "subnet", "key", "groups", "profile", "zone"):
        expect_eq(made[field], source[field], f"clone {field}")
    expect_restored(r, clone_id, f"{moto_ec2.REGION}a", w["points"][point], SOURCE_NAMES)
    expect_performance_kept(r, clone_id, w["source_volumes"])
    # The clone's own launch volume is detached and kept.
    created = r.new("volumes")
    expect_eq(len(created), 3, "volumes created")
    loose = [v for v in created if not r.after["volumes"][v]["attached"]]
    expect_eq(len(loose), 1, "detached launch volumes")
    expect_eq(r.after["volumes"][loose[0]]["state"], "available", "launch volume state")
    # It was the image's root device, the one the instance boots from.
    expect(f"volume {loose[0]} detached from {made['root']}" in r.err,
           f"the launch volume was not reported detached from {made['root']}\n{tail(r.err)}")
    expect_source_untouched(r, w)
    expect("ModifyInstanceAttribute" not in r.actions(), "ModifyInstanceAttribute without -d")
    expect(f"has been restored to instance {clone_id} from 2026-12-15 03:00:00" in r.err,
           tail(r.err))


@scenario("existing target")
def existing_target(ctx):
    w = ctx.start()
    point = "2026-12-16T09:00"
    r = ctx.run_tool(["-i", w["source"], "--restore-to-instance-id", w["target"], "--yes",
                      "--restore-point", "2026-12-16 09:00", "--poll-waits"])
    expect_success(r)
    expect_eq(r.new("instances"), [], "instances launched")
    expect("RunInstances" not in r.actions(), "RunInstances for an existing target")
    expect_restored(r, w["target"], f"{moto_ec2.REGION}b", w["points"][point], SOURCE_NAMES)
    expect_performance_kept(r, w["target"], w["source_volumes"])
    old_root = r.after["volumes"][w["target_root"]]
    expect_eq((old_root["state"], old_root["attached"]), ("available", []),
              "the target's own root")
    expect_source_untouched(r, w)
    expect(f"Restoring instance {w['source']} to target instance {w['target']}" in r.err,
           tail(r.err))


@scenario("in place")
def in_place(ctx):
    w = ctx.start()
    point = "2026-12-16T03:00"
    r = ctx.run_tool(["-i", w["source"], "-o", "yes", "--yes", "--restore-point", "2026-12-16 03:00",
                      "--poll-waits"])
    expect_success(r)
    expect_eq(r.new("instances"), [], "instances launched")
    expect_restored(r, w["source"], f"{moto_ec2.REGION}a", w["points"][point], SOURCE_NAMES)
    expect_performance_kept(r, w["source"], w["source_volumes"])
    for device, old in w["source_volumes"].items():
        v = r.after["volumes"][old]
        expect_eq((v["state"], v["attached"]), ("available", []), f"old {device} volume")
        expect_eq(v["tags"], r.before["volumes"][old]["tags"], f"old {device} volume tags")


@scenario("source gone")
def source_gone(ctx):
    w = ctx.start()
    subnet = w["subnets"][f"{moto_ec2.REGION}b"]
    r = ctx.run_tool([
        "-i", moto_ec2.GONE_INSTANCE, "--restore-point", "2026-12-17 05:00", "--poll-waits",
        "--root-snapshot", w["gone"]["/dev/xvda"], "--root-device", "/dev/xvda",
        "--ssh-key-name", "ops-key", "--iam-role-arn", w["profiles"]["restore"],
        "--ami-id", moto_ec2.IMAGE_ID, "--instance-type", "t3.micro",
        "--subnet-id", subnet, "--security-group-id", w["group"]])
    expect_success(r)
    launched = r.new("instances")
    expect_eq(len(launched), 1, "instances launched")
    made = r.after["instances"][launched[0]]
    expect_eq(made["tags"], [("Name", f"restore_of_instance_{moto_ec2.GONE_INSTANCE}"),
                             ("RestoredByOstrel", "True")], "tags")
    wanted = {"type": "t3.micro", "zone": f"{moto_ec2.REGION}b", "subnet": subnet,
              "key": "ops-key", "profile": w["profiles"]["restore"], "image": moto_ec2.IMAGE_ID,
              "groups": [w["group"]], "root": "/dev/xvda"}
    for field, value in wanted.items():
        expect_eq(made[field], value, f"new instance {field}")
    expect_restored(r, launched[0], f"{moto_ec2.REGION}b", w["gone"],
                    {"/dev/xvda": "gone-root", "/dev/sdf": "gone-data"})
    expect_eq(r.after["volumes"][made["devices"]["/dev/xvda"][0]]["size"], 30, "root size")
    expect_source_untouched(r, w)


@scenario("dry run")
def dry_run(ctx):
    w = ctx.start()
    r = ctx.run_tool(["-i", w["source"], "--restore-point", "2026-12-15 03:00", "--dry-run"])
    expect(r.status == 0, f"status {r.status}\n{tail(r.err)}")
    expect_eq(r.after, r.before, "the world after a dry run")
    changes = [c for c in r.calls if c["Action"] in MUTATING]
    expect(changes, "no change was checked")
    for c in changes:
        expect_eq(c.get("DryRun"), "true", f"{c['Action']} DryRun")
    expect("Dry run: every change checked with EC2's DryRun, nothing was changed:" in r.err,
           tail(r.err))
    expect("REFUSED" not in r.err, tail(r.err))
    for call in ("RunInstances", "CreateVolume", "StopInstances", "DetachVolume",
                 "AttachVolume", "StartInstances"):
        expect(any(line.startswith(f"  {call}") and "allowed" in line
                   for line in r.err.splitlines()), f"no allowed {call} line\n{tail(r.err)}")


@scenario("runbook undo")
def runbook_undo(ctx):
    """In place at the latest point, which holds the root alone: the data
    volume is detached and left so. The report's commands, run through the
    AWS CLI, put both original volumes back where they were."""
    w = ctx.start()
    r = ctx.run_tool(["-i", w["source"], "-o", "yes", "--yes", "--restore-point", "latest",
                      "--poll-waits"], report=True)
    expect_success(r)
    devices = r.after["instances"][w["source"]]["devices"]
    expect_eq(sorted(devices), ["/dev/xvda"], "devices after the restore")
    expect_eq(r.after["volumes"][devices["/dev/xvda"][0]]["snapshot"], w["root_only"],
              "the new root's snapshot")
    expect_eq(r.after["volumes"][w["source_volumes"]["/dev/sdf"]]["state"], "available",
              "the data volume")
    expect(r.report is not None, "no report file")
    commands = r.report.get("undo_commands", [])
    expect(commands, f"no undo commands in {r.report}")
    for command in commands:
        expect(command in r.err, f"undo command not printed: {command}")
        ctx.aws(command)
    back = world_of(ctx.ec2)["instances"][w["source"]]
    was = r.before["instances"][w["source"]]
    expect_eq({d: v for d, (v, _) in back["devices"].items()},
              {d: v for d, (v, _) in was["devices"].items()}, "devices after the undo")
    expect_eq(back["state"], "running", "the source after the undo")


@scenario("poll waits")
def poll_waits(ctx):
    """A clone with -d: each wait looks every 2 seconds and no fixed wait
    runs; the swap's calls come in order, each wait between its changes."""
    w = ctx.start()
    r = ctx.run_tool(["-i", w["source"], "--restore-point", "2026-12-16 09:00", "--poll-waits",
                      "-d"])
    expect_success(r)
    clone_id = r.new("instances")[0]
    for line in (
        "Checking instance state again in 2 seconds, waiting for instance to be in <running>",
        f"Waiting for instance {clone_id} to be in <stopped> state, checking every 2 seconds...",
        f"Instance {clone_id} is stopped after",
        "to be in <available> state, checking every 2 seconds...",
        f"to be in <attached> state on instance {clone_id}, checking every 2 seconds...",
    ):
        expect(line in r.err, f"missing {line!r}\n{tail(r.err)}")
    for fixed in FIXED_WAITS:
        expect(fixed not in r.err, f"a fixed wait ran: {fixed}")
    swap = []
    for action in r.actions()[r.actions().index("StopInstances"):]:
        if not swap or swap[-1] != action:
            swap.append(action)
    expect_eq(swap, ["StopInstances", "DescribeInstances", "DetachVolume", "DescribeVolumes",
                     "AttachVolume", "ModifyInstanceAttribute", "DescribeVolumes",
                     "StartInstances", "DescribeVolumeStatus"], "the swap's calls")
    # moto has neither DescribeFastSnapshotRestores nor DescribeVolumeStatus:
    # each is one line, and the restore stands.
    for line in ("Fast snapshot restore not checked: DescribeFastSnapshotRestores failed",
                 "The initialization of the new volumes could not be read:"):
        expect(line in r.err, f"missing {line!r}\n{tail(r.err)}")
    expect_restored(r, clone_id, f"{moto_ec2.REGION}a", w["points"]["2026-12-16T09:00"],
                    SOURCE_NAMES)
    for device, (volume, delete) in r.after["instances"][clone_id]["devices"].items():
        expect(delete, f"{device} ({volume}) not deleted on termination")


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip())
        return 2
    build_dir, wanted = argv[1], argv[2:]
    error = moto_ec2.import_error()
    if error:
        print(f"moto: not importable ({error}), moto scenarios skipped")
        return 0
    chosen = [(n, fn) for n, fn in SCENARIOS if not wanted or n in wanted]
    unknown = set(wanted) - {n for n, _ in SCENARIOS}
    if unknown:
        print(f"moto: no scenario named {', '.join(sorted(unknown))}")
        return 2
    started = time.monotonic()
    moto = moto_ec2.MotoEc2()
    ctx = context(moto, build_dir)
    passed, failed = [], []
    try:
        for name, fn in chosen:
            t = time.monotonic()
            try:
                fn(ctx)
                passed.append(name)
                print(f"moto scenario {name}: passed ({time.monotonic() - t:.1f} s)", flush=True)
            except Exception as e:  # a scenario's failure is reported, the others still run
                failed.append(name)
                print(f"moto scenario {name}: FAILED: {type(e).__name__}: {e}", flush=True)
    finally:
        moto.stop()
    print(f"moto: {len(passed)} scenarios passed ({', '.join(passed) or 'none'}), "
          f"{len(failed)} failed ({', '.join(failed) or 'none'}) in "
          f"{time.monotonic() - started:.0f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
