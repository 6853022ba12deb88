"""moto's EC2 on a loopback port, as a second EC2 for the end-to-end
scenarios: our own sandbox was written from our own reading of EC2 and
shares our mistakes; moto was written by other people from theirs.

moto's server runs in this process (its WSGI app in a thread), so the harness can correct
it where it is plainly wrong about EC2 before it serves a call, and can
set what no EC2 call can (a snapshot's start time). Everything else is
seeded through boto3 against the server, as a client would.

Used by run_scenarios.py; on its own it starts moto with the world seeded
and prints the endpoint until interrupted:
    python3 tests/moto/moto_ec2.py
"""

import datetime
import io
import logging
import os
import sys

REGION = "us-east-1"
# moto's own account; it accepts any keys.
ACCOUNT = "123456789012"
ACCESS_KEY = "AKIDOSTRELMOTO"
SECRET_KEY = "ostrelMotoFakeSecretKey/NotARealAWSKey0000"
# moto's built-in Amazon Linux image, whose root device is /dev/xvda.
IMAGE_ID = "ami-760aaa0f"


def import_error():
    """None when moto and boto3 can be imported, else the error's text."""
    try:
        import boto3  # noqa: F401
        import moto  # noqa: F401
        from moto.moto_server.werkzeug_app import DomainDispatcherApplication  # noqa: F401
    except Exception as e:  # any failure to import means no moto here
        return f"{type(e).__name__}: {e}"
    return None


def _patch_detach_without_instance():
    """DetachVolume: InstanceId and Device are optional in EC2 (the volume's
    one attachment is meant). moto looks the instance up by the missing ID,
    fails with a KeyError and answers 500."""
    from moto.ec2.models import elastic_block_store as ebs

    original = ebs.EBSBackend.detach_volume

    def detach_volume(self, volume_id, instance_id, device_path):
        if not instance_id:
            volume = self.get_volume(volume_id)
            if volume.attachment is not None:
                instance_id = volume.attachment.instance.id
        return original(self, volume_id, instance_id, device_path)

    ebs.EBSBackend.detach_volume = detach_volume


def _patch_block_device_mapping_attribute():
    """ModifyInstanceAttribute with Attribute=blockDeviceMapping and the
    BlockDeviceMapping.N list: moto's generic Attribute handler runs first,
    sets the instance's block_device_mapping to the absent Value (None) and
    so forgets every attached volume. EC2 changes only the
    DeleteOnTermination flags of the devices named, which moto's own
    block-device-mapping handler does once the attribute is left to it."""
    from moto.ec2.responses import instances

    responses = instances.InstanceResponse
    original = responses._attribute_value_handler

    def attribute_value_handler(self):
        if (self._get_param("Attribute") or "").lower() == "blockdevicemapping":
            return False
        return original(self)

    responses._attribute_value_handler = attribute_value_handler


def _patch_root_device_of_the_image():
    """RunInstances without a BlockDeviceMapping: EC2 makes the root volume
    from the image's mapping, at the image's RootDeviceName. moto always
    attaches it as /dev/sda1, while the same instance's RootDeviceName says
    /dev/xvda (from the image): the instance would have no root device, and
    the tool's report would name a device the instance never had."""
    from moto.ec2.models import instances

    def setup_defaults(self):
        volume = self.ec2_backend.create_volume(size=8, zone_name=self._placement.zone)
        self.ec2_backend.attach_volume(volume.id, self.id, self.root_device_name, True)

    instances.Instance.setup_defaults = setup_defaults


def _patch_gp3_throughput():
    """A gp3 volume created without Throughput has EC2's baseline of
    125 MiB/s, and DescribeVolumes says so. moto leaves it empty, so a
    copy of the volume would be made without its throughput."""
    from moto.ec2.models import elastic_block_store as ebs

    original = ebs.EBSBackend.create_volume

    def create_volume(self, *args, **kwargs):
        volume = original(self, *args, **kwargs)
        if volume.volume_type == "gp3" and not volume.throughput:
            volume.throughput = 125
        return volume

    ebs.EBSBackend.create_volume = create_volume


# name -> patch. OSTREL_MOTO_UNPATCHED=name[,name] leaves those out, to see
# which scenario moto's own behaviour fails.
PATCHES = {
    "detach-without-instance": _patch_detach_without_instance,
    "block-device-mapping-attribute": _patch_block_device_mapping_attribute,
    "root-device-of-the-image": _patch_root_device_of_the_image,
    "gp3-throughput": _patch_gp3_throughput,
}

_patched = False


def apply_patches():
    """Corrects moto, once per process, where it is plainly wrong about EC2."""
    global _patched
    if _patched:
        return
    _patched = True
    skipped = {n for n in os.environ.get("OSTREL_MOTO_UNPATCHED", "").split(",") if n}
    unknown = skipped - PATCHES.keys()
    if unknown:
        raise SystemExit(f"OSTREL_MOTO_UNPATCHED: no patch named {', '.join(sorted(unknown))}")
    for name, patch in PATCHES.items():
        if name not in skipped:
            patch()


class MotoEc2:
    """moto on a free loopback port; reset() empties it between scenarios.
    Every call's Action and parameters are kept in `calls`, in order, as
    our sandbox's request log keeps them."""

    def __init__(self):
        import threading
        import urllib.parse

        from moto.moto_server.werkzeug_app import (
            DomainDispatcherApplication,
            create_backend_app,
        )
        from werkzeug.serving import make_server

        apply_patches()
        # One line per request on stderr would bury the scenario lines; a
        # call moto failed on (its 500s) is kept, by its traceback's last
        # line, for the scenario's failure to name.
        self.errors = []
        errors = self.errors

        class keep_errors(logging.Handler):
            def emit(self, record):
                if record.exc_info and record.exc_info[1] is not None:
                    e = record.exc_info[1]
                    errors.append(f"{type(e).__name__}: {e}")
                else:
                    errors.append(record.getMessage().strip().splitlines()[-1])

        werkzeug_log = logging.getLogger("werkzeug")
        werkzeug_log.setLevel(logging.ERROR)
        werkzeug_log.propagate = False
        werkzeug_log.handlers = [keep_errors()]
        moto_app = DomainDispatcherApplication(create_backend_app)
        self.calls = []

        def recording_app(environ, start_response):
            length = int(environ.get("CONTENT_LENGTH") or 0)
            body = environ["wsgi.input"].read(length) if length else b""
            form = dict(urllib.parse.parse_qsl(body.decode("utf-8", "replace")))
            if "Action" in form:
                self.calls.append(form)
            environ["wsgi.input"] = io.BytesIO(body)
            return moto_app(environ, start_response)

        self._server = make_server("127.0.0.1", 0, recording_app, threaded=True)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        self.endpoint = f"http://127.0.0.1:{self._server.server_port}"

    def actions(self):
        return [c["Action"] for c in self.calls]

    def stop(self):
        self._server.shutdown()
        self._thread.join()

    def client(self, service="ec2"):
        import boto3

        return boto3.client(
            service,
            region_name=REGION,
            endpoint_url=self.endpoint,
            aws_access_key_id=ACCESS_KEY,
            aws_secret_access_key=SECRET_KEY,
        )

    def reset(self):
        import urllib.request

        urllib.request.urlopen(
            urllib.request.Request(self.endpoint + "/moto-api/reset", method="POST")
        ).read()
        self.calls.clear()

    def tool_environment(self):
        """What the tool (and the AWS CLI) need to reach moto, with the
        operator's own AWS files kept out."""
        return {
            "AWS_ENDPOINT_URL_EC2": self.endpoint,
            "AWS_ACCESS_KEY_ID": ACCESS_KEY,
            "AWS_SECRET_ACCESS_KEY": SECRET_KEY,
            "AWS_CONFIG_FILE": "/dev/null",
            "AWS_SHARED_CREDENTIALS_FILE": "/dev/null",
            "AWS_EC2_METADATA_DISABLED": "true",
            "AWS_DEFAULT_REGION": REGION,
            "LANG": "C.UTF-8",
        }


def set_snapshot_start_time(snapshot_id, when):
    """No EC2 call sets when a snapshot was taken, and moto stamps each
    with the time of the call: the backend is told directly."""
    from moto.ec2.models import ec2_backends

    ec2_backends[ACCOUNT][REGION].snapshots[snapshot_id].start_time = when


def utc(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S").replace(
        tzinfo=datetime.timezone.utc
    )


def tags(**pairs):
    return [{"Key": k.replace("__", ":"), "Value": v} for k, v in pairs.items()]


def _tag_spec(kind, pairs):
    return [{"ResourceType": kind, "Tags": pairs}]


# Restore points of the source: at three hours on two days. Each hour has
# a snapshot of both volumes, taken a few seconds apart as DLM does.
RESTORE_POINTS = ["2026-12-15T03:00", "2026-12-16T03:00", "2026-12-16T09:00"]
# A snapshot of the root volume alone, at an hour of its own.
ROOT_ONLY_POINT = "2026-12-16T15:00"
# The snapshots of an instance that no longer exists, made by CreateImage.
GONE_INSTANCE = "i-0900000000000000d"
GONE_POINT = "2026-12-17T05:00"


def seed(moto):
    """The world of the scenarios; returns the IDs they need.

    source  (us-east-1a): Name=web, env=prod, an instance profile;
            /dev/xvda 8 GiB gp3 and /dev/sdf 20 GiB gp3 (4000 IOPS,
            250 MiB/s), each volume tagged Name.
    target  (us-east-1b, stopped): Name=spare, its own 8 GiB root.
    snapshots of both source volumes at RESTORE_POINTS, tagged like DLM's,
    one of the root alone at ROOT_ONLY_POINT, and two made by CreateImage
    of GONE_INSTANCE (a 30 GiB root and an 8 GiB data volume).
    """
    ec2 = moto.client()
    iam = moto.client("iam")
    subnets = {
        s["AvailabilityZone"]: s["SubnetId"]
        for s in ec2.describe_subnets(
            Filters=[{"Name": "default-for-az", "Values": ["true"]}]
        )["Subnets"]
    }
    vpc = ec2.describe_vpcs(Filters=[{"Name": "is-default", "Values": ["true"]}])["Vpcs"][0]
    group = ec2.create_security_group(
        GroupName="ostrel-web", Description="web", VpcId=vpc["VpcId"]
    )["GroupId"]
    ec2.create_key_pair(KeyName="ostrel-key")
    ec2.create_key_pair(KeyName="ops-key")
    profiles = {}
    for name in ("web", "restore"):
        profiles[name] = iam.create_instance_profile(InstanceProfileName=name)[
            "InstanceProfile"
        ]["Arn"]

    def launch(zone, name_tags, mappings, profile=None):
        kwargs = {}
        if profile:
            kwargs["IamInstanceProfile"] = {"Arn": profile}
        reply = ec2.run_instances(
            ImageId=IMAGE_ID,
            InstanceType="t3.small",
            MinCount=1,
            MaxCount=1,
            KeyName="ostrel-key",
            SubnetId=subnets[zone],
            SecurityGroupIds=[group],
            BlockDeviceMappings=mappings,
            TagSpecifications=_tag_spec("instance", name_tags),
            **kwargs,
        )
        return reply["Instances"][0]["InstanceId"]

    def volumes_of(instance_id):
        found = ec2.describe_instances(InstanceIds=[instance_id])["Reservations"][0][
            "Instances"
        ][0]
        return {m["DeviceName"]: m["Ebs"]["VolumeId"] for m in found["BlockDeviceMappings"]}

    source = launch(
        f"{REGION}a",
        tags(Name="web", env="prod"),
        [{"DeviceName": "/dev/xvda",
          "Ebs": {"VolumeSize": 8, "VolumeType": "gp3", "DeleteOnTermination": True}}],
        profiles["web"],
    )
    # moto's RunInstances drops a mapping's Iops and Throughput: the data
    # volume is made on its own and attached.
    data = ec2.create_volume(AvailabilityZone=f"{REGION}a", Size=20, VolumeType="gp3",
                             Iops=4000, Throughput=250)["VolumeId"]
    ec2.attach_volume(VolumeId=data, InstanceId=source, Device="/dev/sdf")
    source_volumes = volumes_of(source)
    volume_names = {"/dev/xvda": "web-root", "/dev/sdf": "web-data"}
    for device, volume in source_volumes.items():
        ec2.create_tags(Resources=[volume], Tags=tags(Name=volume_names[device]))

    target = launch(
        f"{REGION}b",
        tags(Name="spare"),
        [{"DeviceName": "/dev/xvda",
          "Ebs": {"VolumeSize": 8, "VolumeType": "gp2", "DeleteOnTermination": True}}],
    )
    ec2.stop_instances(InstanceIds=[target])
    target_root = volumes_of(target)["/dev/xvda"]

    def snapshot(volume, when, name_tags, description=""):
        snap = ec2.create_snapshot(
            VolumeId=volume,
            Description=description,
            TagSpecifications=_tag_spec("snapshot", name_tags),
        )["SnapshotId"]
        set_snapshot_start_time(snap, when)
        return snap

    points = {}
    for hour in RESTORE_POINTS:
        taken = {}
        for second, device in enumerate(("/dev/xvda", "/dev/sdf"), start=11):
            taken[device] = snapshot(
                source_volumes[device],
                utc(f"{hour}:{second:02d}"),
                tags(Name=volume_names[device], **{"instance-id": source},
                     timestamp=f"{hour}:00Z", dlm__managed="true"),
                "Created for policy: policy-0de3 schedule: Daily backups",
            )
        points[hour] = taken
    root_only = snapshot(
        source_volumes["/dev/xvda"],
        utc(f"{ROOT_ONLY_POINT}:05"),
        tags(Name="web-root", **{"instance-id": source}),
    )

    # The gone instance's volumes existed once: made here, snapshotted as
    # CreateImage does (its description), then deleted.
    gone = {}
    for device, size in (("/dev/xvda", 30), ("/dev/sdf", 8)):
        volume = ec2.create_volume(AvailabilityZone=f"{REGION}c", Size=size,
                                   VolumeType="gp3")["VolumeId"]
        gone[device] = snapshot(
            volume,
            utc(f"{GONE_POINT}:10"),
            tags(Name=f"gone-{'root' if device == '/dev/xvda' else 'data'}"),
            f"Created by CreateImage({GONE_INSTANCE}) for ami-0123456789abcdef0",
        )
        ec2.delete_volume(VolumeId=volume)

    return {
        "source": source,
        "source_volumes": source_volumes,
        "target": target,
        "target_root": target_root,
        "points": points,
        "root_only": root_only,
        "gone": gone,
        "subnets": subnets,
        "group": group,
        "profiles": profiles,
    }


def main():
    error = import_error()
    if error:
        print(f"moto: not importable ({error})")
        return 1
    moto = MotoEc2()
    world = seed(moto)
    print(f"moto EC2 on {moto.endpoint}, source {world['source']}, target {world['target']}")
    sys.stdout.flush()
    try:
        import threading

        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    moto.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
