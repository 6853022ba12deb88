#!/usr/bin/python3
"""The tool's EC2 reply readers against botocore's parser, on generated replies.

  /usr/bin/python3 botocore_differential.py PATH/TO/ec2_reply_dump [COUNT]

Generates COUNT (default 10,000) random well-formed replies for each of
DescribeInstances, DescribeSnapshots and DescribeVolumes: random item counts,
optional members present or absent, empty and missing list wrappers, tags of
any printable UTF-8 (escaped, as character references or in CDATA), numbers
across the 64-bit range, timestamps in several spellings, members the reader
does not model, and odd whitespace between elements. Every reply goes to
botocore's EC2 parser and, in one batch, to ec2_reply_dump; the two results
are compared member by member over what the tool's records hold.

DIFF_SEED=N picks another random sequence (the default is fixed, so a
failure reproduces). Exit status 1 on any disagreement (the first few are
printed with their replies), 77 when botocore cannot be imported.
"""
import calendar
import datetime
import json
import os
import random
import subprocess
import sys

try:
    import botocore.parsers
    import botocore.session
except ImportError as error:  # pragma: no cover
    print("botocore unavailable: %s" % error, file=sys.stderr)
    sys.exit(77)

INT64 = (-(2 ** 63), 2 ** 63 - 1)
INT32 = (-(2 ** 31), 2 ** 31 - 1)


class Always:
    """A member the tool's record always has: absent reads as `default`."""

    def __init__(self, kind, default):
        self.kind = kind
        self.default = default


# What the tool's records hold, under botocore's names: the comparison looks
# at these members only (botocore reads many more).
TAGS = [{"Key": Always(str, ""), "Value": Always(str, "")}]
INSTANCE = {
    "InstanceId": str, "ImageId": str, "State": {"Code": int, "Name": str},
    "StateReason": {"Code": str, "Message": str}, "KeyName": str,
    "InstanceType": str, "Placement": {"AvailabilityZone": str}, "SubnetId": str,
    "SecurityGroups": [{"GroupId": str, "GroupName": str}], "RootDeviceName": str,
    "BlockDeviceMappings": [{"DeviceName": str,
                             "Ebs": {"VolumeId": str, "DeleteOnTermination": bool,
                                     "Status": str}}],
    "IamInstanceProfile": {"Arn": str, "Id": str}, "Tags": TAGS,
}
SCHEMAS = {
    "DescribeInstances": {"Reservations": [{"ReservationId": str, "Instances": [INSTANCE]}],
                          "NextToken": str},
    "DescribeSnapshots": {"Snapshots": [{
        "SnapshotId": str, "VolumeId": str, "State": str, "StartTime": datetime.datetime,
        "Progress": str, "OwnerId": str, "Description": str, "VolumeSize": int, "Tags": TAGS}],
        "NextToken": str},
    "DescribeVolumes": {"Volumes": [{
        "VolumeId": str, "Size": int, "SnapshotId": str, "AvailabilityZone": str, "State": str,
        "VolumeType": str, "Iops": int, "Throughput": int, "Tags": TAGS}],
        "NextToken": str},
}


def project(value, schema):
    """botocore's result cut down to the schema, timestamps as epoch ms."""
    if isinstance(schema, dict):
        out = {k: project(value[k], s) for k, s in schema.items() if k in value}
        for k, s in schema.items():
            if isinstance(s, Always) and k not in out:
                out[k] = s.default
        return out
    if isinstance(schema, list):
        return [project(v, schema[0]) for v in value]
    if schema is datetime.datetime:
        utc = value.astimezone(datetime.timezone.utc)
        return calendar.timegm(utc.timetuple()) * 1000 + utc.microsecond // 1000
    return value


class Reply:
    """Writes one reply document with random spelling choices."""

    def __init__(self, rng):
        self.rng = rng
        self.parts = []
        self.ws = rng.choice(["", "\n", "\n  ", "\t", "\r\n", " ", "\n\t\t  \r\n"])

    def space(self):
        r = self.rng.random()
        if r < 0.15:
            return ""
        if r < 0.3:
            return self.rng.choice([" ", "\t", "\r\n", "\n\n", "  \t\n"])
        return self.ws

    def text(self, value):
        """Character data, spelled one of several equivalent ways."""
        rng = self.rng
        how = rng.random()
        if how < 0.08 and "]]>" not in value and value:
            return "<![CDATA[" + value + "]]>"
        out = []
        for ch in value:
            if ch == "&":
                out.append("&amp;")
            elif ch == "<":
                out.append("&lt;")
            elif ch == ">":
                # "]]>" may not appear in character data.
                ends_cdata = "".join(out[-2:]).endswith("]]")
                out.append("&gt;" if ends_cdata else rng.choice(["&gt;", ">"]))
            elif how < 0.2 and rng.random() < 0.3:
                out.append(rng.choice(["&#%d;", "&#x%X;", "&#x%x;"]) % ord(ch))
            elif ch == '"' and rng.random() < 0.5:
                out.append("&quot;")
            elif ch == "'" and rng.random() < 0.5:
                out.append("&apos;")
            else:
                out.append(ch)
        return "".join(out)

    def element(self, name, value):
        if value == "" and self.rng.random() < 0.5:
            self.parts.append(self.space() + "<%s/>" % name)
        else:
            self.parts.append(self.space() + "<%s>%s</%s>" % (name, self.text(value), name))

    def open(self, name):
        self.parts.append(self.space() + "<%s>" % name)

    def close(self, name):
        self.parts.append(self.space() + "</%s>" % name)

    def document(self, operation, fill):
        head = ""
        if self.rng.random() < 0.7:
            head = '<?xml version="1.0" encoding="UTF-8"?>' + self.rng.choice(["", "\n", "\r\n"])
        self.parts.append(head + '<%sResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">'
                          % operation)
        self.element("requestId", "59dbff89-35bd-4eac-99ed-be587EXAMPLE")
        fill(self)
        self.close("%sResponse" % operation)
        return "".join(self.parts) + self.rng.choice(["", "\n"])


class Generator:
    def __init__(self, seed):
        self.rng = random.Random(seed)

    def printable(self, max_len=24):
        """Any printable text: ASCII, Latin-1, the rest of the BMP, astral."""
        rng = self.rng
        out = []
        for _ in range(rng.randint(0, max_len)):
            while True:
                band = rng.random()
                if band < 0.5:
                    c = chr(rng.randint(0x20, 0x7E))
                elif band < 0.65:
                    c = chr(rng.randint(0xA0, 0x17F))
                elif band < 0.9:
                    c = chr(rng.randint(0x370, 0xFFFD))
                else:
                    c = chr(rng.randint(0x10000, 0x10FFFF))
                if c.isprintable() and not 0xD800 <= ord(c) <= 0xDFFF:
                    break
            out.append(c)
        if rng.random() < 0.1:
            pad = rng.choice([" ", "  ", "\u3000"])
            out = [pad] + out + [pad]
        return "".join(out)

    def ident(self, prefix):
        return "%s-%017x" % (prefix, self.rng.getrandbits(68))

    def number(self, bounds):
        rng = self.rng
        r = rng.random()
        if r < 0.1:
            return rng.choice(bounds)
        if r < 0.3:
            return rng.randint(*bounds)
        return rng.randint(0, 20000)

    def timestamp(self):
        rng = self.rng
        seconds = rng.randint(0, 4102444799)  # 1970 .. 2099
        t = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
        text = t.strftime("%Y-%m-%dT%H:%M:%S")
        form = rng.random()
        if form < 0.6:
            text += ".%03dZ" % rng.randint(0, 999)
        elif form < 0.75:
            text += "Z"
        elif form < 0.85:
            text += ".%06dZ" % rng.randint(0, 999999)
        else:
            # The same instant in another zone.
            minutes = rng.choice([-600, -330, 0, 60, 120, 345, 840])
            local = t + datetime.timedelta(minutes=minutes)
            sign = "+" if minutes >= 0 else "-"
            text = local.strftime("%Y-%m-%dT%H:%M:%S") + ".%03d%s%02d:%02d" % (
                rng.randint(0, 999), sign, abs(minutes) // 60, abs(minutes) % 60)
        return text

    def maybe(self, p=0.8):
        return self.rng.random() < p

    def items(self, out, wrapper, count_max, write):
        """A list: absent (None), empty wrapper, or items."""
        r = self.rng.random()
        if r < 0.15:
            return
        out.open(wrapper) if r > 0.25 else None
        if r <= 0.25:
            out.element(wrapper, "")
            return
        for _ in range(self.rng.randint(0, count_max)):
            out.open("item")
            write(out)
            out.close("item")
        out.close(wrapper)

    def tags(self, out):
        def tag(o):
            if self.maybe(0.95):
                o.element("key", self.printable(16))
            if self.maybe(0.95):
                o.element("value", self.printable(40))
        self.items(out, "tagSet", 4, tag)

    def extra(self, out, names):
        """Members botocore knows and the tool's records leave out."""
        for name, value in names:
            if self.maybe(0.3):
                out.element(name, value)

    def instance(self, out):
        rng = self.rng
        # EC2 always sends it, and the reader refuses an item without it.
        out.element("instanceId", self.ident("i"))
        if self.maybe():
            out.element("imageId", self.ident("ami"))
        if self.maybe():
            out.open("instanceState")
            if self.maybe(0.9):
                out.element("code", str(self.number(INT32)))
            if self.maybe(0.9):
                out.element("name", rng.choice(["pending", "running", "stopping", "stopped"]))
            out.close("instanceState")
        if self.maybe(0.3):
            out.open("stateReason")
            if self.maybe(0.9):
                out.element("code", rng.choice(["Client.UserInitiatedShutdown", ""]))
            if self.maybe(0.9):
                out.element("message", self.printable(40))
            out.close("stateReason")
        self.extra(out, [("privateDnsName", "ip-10-0-0-1.ec2.internal"), ("amiLaunchIndex", "0")])
        if self.maybe(0.6):
            out.element("keyName", self.printable(12))
        if self.maybe():
            out.element("instanceType", rng.choice(["t3.micro", "m5.large", "c7g.16xlarge"]))
        # EC2 always sends it, and the reader refuses an item without it.
        out.open("placement")
        out.element("availabilityZone", rng.choice(["us-east-1a", "eu-west-1c", ""]))
        self.extra(out, [("tenancy", "default"), ("groupName", "")])
        out.close("placement")
        if self.maybe():
            out.element("subnetId", self.ident("subnet"))

        def group(o):
            if self.maybe(0.9):
                o.element("groupId", self.ident("sg"))
            if self.maybe(0.9):
                o.element("groupName", self.printable(20))
        self.items(out, "groupSet", 3, group)
        self.extra(out, [("architecture", "x86_64"), ("rootDeviceType", "ebs")])
        if self.maybe():
            out.element("rootDeviceName", rng.choice(["/dev/xvda", "/dev/sda1"]))

        def mapping(o):
            if self.maybe(0.9):
                o.element("deviceName", rng.choice(["/dev/xvda", "/dev/sdf", "xvdb"]))
            if self.maybe(0.9):
                o.open("ebs")
                if self.maybe(0.9):
                    o.element("volumeId", self.ident("vol"))
                if self.maybe(0.9):
                    o.element("status", rng.choice(["attached", "attaching", "detaching"]))
                self.extra(o, [("attachTime", self.timestamp())])
                if self.maybe(0.9):
                    o.element("deleteOnTermination", rng.choice(["true", "false"]))
                o.close("ebs")
        self.items(out, "blockDeviceMapping", 4, mapping)
        if self.maybe(0.5):
            out.open("iamInstanceProfile")
            if self.maybe(0.9):
                out.element("arn", "arn:aws:iam::111122223333:instance-profile/" +
                            self.printable(10).replace("/", ""))
            if self.maybe(0.9):
                out.element("id", "AIPA" + self.ident("x")[2:].upper())
            out.close("iamInstanceProfile")
        self.tags(out)
        self.extra(out, [("ebsOptimized", "false"), ("enaSupport", "true")])

    def describe_instances(self, out):
        def reservation(o):
            if self.maybe():
                o.element("reservationId", self.ident("r"))
            self.extra(o, [("ownerId", "111122223333")])
            self.items(o, "instancesSet", 3, self.instance)
        self.items(out, "reservationSet", 3, reservation)
        if self.maybe(0.3):
            out.element("nextToken", self.printable(30))

    def snapshot(self, out):
        rng = self.rng
        fields = [
            ("snapshotId", lambda: self.ident("snap")),
            ("volumeId", lambda: self.ident("vol")),
            ("status", lambda: rng.choice(["pending", "completed", "error"])),
            ("startTime", self.timestamp),
            ("progress", lambda: rng.choice(["100%", "42%", ""])),
            ("ownerId", lambda: "%012d" % rng.randint(0, 10 ** 12 - 1)),
            ("volumeSize", lambda: str(self.number(INT64))),
            ("description", lambda: self.printable(60)),
            ("encrypted", lambda: rng.choice(["true", "false"])),
            ("storageTier", lambda: "standard"),
        ]
        rng.shuffle(fields)  # the one-pass snapshot reader takes any order
        # EC2 always sends these three, and the reader refuses an item without them.
        always = ("snapshotId", "volumeId", "startTime")
        for name, make in fields:
            if name in always or self.maybe():
                out.element(name, make())
        if self.maybe(0.7):
            self.tags(out)

    def describe_snapshots(self, out):
        self.items(out, "snapshotSet", 6, self.snapshot)
        if self.maybe(0.3):
            out.element("nextToken", self.printable(30))

    def volume(self, out):
        rng = self.rng
        # EC2 always sends it, and the reader refuses an item without it.
        out.element("volumeId", self.ident("vol"))
        if self.maybe():
            out.element("size", str(self.number(INT64)))
        if self.maybe():
            out.element("snapshotId", rng.choice([self.ident("snap"), ""]))
        if self.maybe():
            out.element("availabilityZone", rng.choice(["us-east-1a", "ap-south-2b"]))
        if self.maybe():
            out.element("status", rng.choice(["creating", "available", "in-use"]))
        self.extra(out, [("createTime", self.timestamp()), ("encrypted", "false"),
                         ("multiAttachEnabled", "false")])
        if self.maybe():
            out.element("volumeType", rng.choice(["gp2", "gp3", "io2", "st1", "standard"]))
        if self.maybe(0.6):
            out.element("iops", str(self.number(INT64)))
        if self.maybe(0.6):
            out.element("throughput", str(self.number(INT64)))

        def attachment(o):
            o.element("volumeId", self.ident("vol"))
            o.element("instanceId", self.ident("i"))
            o.element("device", "/dev/sdf")
            o.element("status", "attached")
        if self.maybe(0.3):
            self.items(out, "attachmentSet", 1, attachment)
        self.tags(out)

    def describe_volumes(self, out):
        self.items(out, "volumeSet", 6, self.volume)
        if self.maybe(0.3):
            out.element("nextToken", self.printable(30))

    def reply(self, operation):
        fill = {"DescribeInstances": self.describe_instances,
                "DescribeSnapshots": self.describe_snapshots,
                "DescribeVolumes": self.describe_volumes}[operation]
        return Reply(self.rng).document(operation, fill)


def differences(ours, theirs, path=""):
    if isinstance(ours, dict) and isinstance(theirs, dict):
        for k in sorted(set(ours) | set(theirs)):
            if k not in ours:
                yield "%s.%s: only botocore has it (%r)" % (path, k, theirs[k])
            elif k not in theirs:
                yield "%s.%s: only the tool has it (%r)" % (path, k, ours[k])
            else:
                yield from differences(ours[k], theirs[k], path + "." + k)
    elif isinstance(ours, list) and isinstance(theirs, list):
        if len(ours) != len(theirs):
            yield "%s: %d items, botocore %d" % (path, len(ours), len(theirs))
        for i, (a, b) in enumerate(zip(ours, theirs)):
            yield from differences(a, b, "%s[%d]" % (path, i))
    elif ours != theirs or type(ours) is not type(theirs):  # True is not 1
        yield "%s: tool %r, botocore %r" % (path, ours, theirs)


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    dump = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) == 3 else 10000
    seed = int(os.environ.get("DIFF_SEED", "20261219"))
    generator = Generator(seed)
    model = botocore.session.get_session().get_service_model("ec2")
    parser = botocore.parsers.create_parser("ec2")

    cases = []
    for operation in SCHEMAS:
        shape = model.operation_model(operation).output_shape
        for _ in range(count):
            body = generator.reply(operation).encode("utf-8")
            parsed = parser.parse({"body": body, "headers": {}, "status_code": 200}, shape)
            cases.append((operation, body, project(parsed, SCHEMAS[operation])))

    stream = b"".join(b"%s %d\n%s" % (op.encode(), len(body), body) for op, body, _ in cases)
    run = subprocess.run([dump], input=stream, capture_output=True, check=True)
    lines = run.stdout.decode("utf-8").splitlines()
    if len(lines) != len(cases):
        sys.exit("ec2_reply_dump answered %d of %d replies" % (len(lines), len(cases)))

    disagreements = 0
    per_operation = {op: 0 for op in SCHEMAS}
    for (operation, body, theirs), line in zip(cases, lines):
        per_operation[operation] += 1
        result = json.loads(line)
        if "error" in result:
            found = ["the tool refused it: " + result["error"]]
        else:
            found = list(differences(result["ok"], theirs))
        if found:
            disagreements += 1
            if disagreements <= int(os.environ.get("DIFF_SHOW", "5")):
                print("%s reply disagrees:\n  %s\n%s\n" % (
                    operation, "\n  ".join(found[:10]), body.decode("utf-8")[:4000]))
    print("botocore differential (seed %d): %s; %d disagreements" % (
        seed, ", ".join("%d %s" % (n, op) for op, n in per_operation.items()), disagreements))
    return 1 if disagreements else 0


if __name__ == "__main__":
    sys.exit(main())
