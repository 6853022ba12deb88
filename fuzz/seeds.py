#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target under fuzz/corpus/<target>/.

The seeds are the tests' sample replies, files and requests, each shaped the
way its target reads its input (a selector byte in front, or the trailing
bytes FuzzedDataProvider takes its numbers from). Inputs a soak added to the
corpora are left as they are; only the files named here are rewritten.
"""
import json
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")


def write(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


def fdp_string(text):
    """One ConsumeRandomLengthString: backslashes doubled, then a terminator."""
    return text.replace("\\", "\\\\") + "\\x"


def ec2_samples():
    """The sample replies of the cloud tests, by name."""
    text = open(os.path.join(ROOT, "tests", "cloud", "ec2_samples.h"), encoding="utf-8").read()
    out = {}
    for m in re.finditer(r'inline constexpr const char\* (\w+) =\s*R"\((.*?)\)";', text, re.S):
        out[m.group(1)] = m.group(2)
    return out


# Order of the readers in fuzz_xml_response.cc.
# In the order of the target's readers: the first byte picks one.
XML_READERS = ["describe_instances", "describe_snapshots", "describe_snapshots_in_pieces",
               "describe_volumes", "run_instances", "create_volume", "stop_instances",
               "start_instances", "detach_volume", "attach_volume", "modify_instance_attribute"]

SNAPSHOTS = """<?xml version="1.0" encoding="UTF-8"?>
<DescribeSnapshotsResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
  <requestId>r</requestId>
  <snapshotSet>
    <item>
      <snapshotId>snap-0de30000000000101</snapshotId>
      <volumeId>vol-0de30000000000011</volumeId>
      <status>completed</status>
      <startTime>2026-12-15T03:00:12.000Z</startTime>
      <progress>100%</progress>
      <ownerId>111122223333</ownerId>
      <volumeSize>8</volumeSize>
      <description>nightly</description>
      <encrypted>false</encrypted>
      <tagSet><item><key>Name</key><value>web-root</value></item></tagSet>
    </item>
  </snapshotSet>
  <nextToken>abc</nextToken>
</DescribeSnapshotsResponse>"""


def xml_response():
    samples = ec2_samples()
    samples["describe_snapshots"] = SNAPSHOTS
    samples["describe_snapshots_in_pieces"] = SNAPSHOTS
    for i, name in enumerate(XML_READERS):
        if name in samples:
            write("xml_response", name, bytes([i]) + samples[name].encode())
    # Start times with zone offsets, with and without a colon, and refused.
    for i, when in enumerate(["2026-12-15T08:30:12.5+05:30", "2026-12-14T22:00:12-0500",
                              "2026-12-15T03:00:12+24:00", "2026-12-15T03:00:12 PST",
                              "2026-12-15t03:00:12z"]):
        body = SNAPSHOTS.replace("2026-12-15T03:00:12.000Z", when)
        write("xml_response", "snapshot-zone-%d" % i, bytes([1]) + body.encode())
    # Lists of several members, so that the pieces cut through one member
    # and into the next.
    start = SNAPSHOTS.index("    <item>")
    stop = SNAPSHOTS.index("  </snapshotSet>")
    item = SNAPSHOTS[start:stop]
    for count in (2, 3, 12):
        items = "".join(item.replace("0101", "%04d" % n) for n in range(count))
        body = SNAPSHOTS[:start] + items + SNAPSHOTS[stop:]
        write("xml_response", "snapshots-in-pieces-%d" % count, bytes([2]) + body.encode())
    for i, name in enumerate(["instance_not_found", "request_limit_exceeded", "internal_error"]):
        write("xml_response", name, bytes([i]) + samples[name].encode())


def change_outcome():
    volumes = ec2_samples()["describe_volumes"]
    write("change_outcome", "describe_volumes", volumes)
    write("change_outcome", "create_times", volumes.replace(
        "<status>", "<createTime>2026-12-15T03:00:12.000Z</createTime><status>", 1).replace(
        "<status>in-use", "<createTime>2026-12-15T08:30:12+05:30</createTime><status>in-use", 1))
    write("change_outcome", "bad_time", volumes.replace(
        "<status>", "<createTime>yesterday</createTime><status>", 1))
    write("change_outcome", "empty", '<DescribeVolumesResponse xmlns="http://ec2.amazonaws.com/'
          'doc/2016-11-15/"><requestId>r</requestId><volumeSet/></DescribeVolumesResponse>')


def sts_response():
    for op, selector in (("AssumeRole", 0), ("AssumeRoleWithWebIdentity", 1)):
        ok = ("<%sResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><%sResult>"
              "<Credentials><AccessKeyId>ASIAEXAMPLE</AccessKeyId><SecretAccessKey>s</SecretAccessKey>"
              "<SessionToken>t</SessionToken><Expiration>2026-12-19T04:00:00Z</Expiration>"
              "</Credentials><AssumedRoleUser><Arn>arn:aws:sts::1:assumed-role/r/s</Arn>"
              "</AssumedRoleUser></%sResult><ResponseMetadata><RequestId>r-1</RequestId>"
              "</ResponseMetadata></%sResponse>") % (op, op, op, op)
        write("sts_response", op + "-ok", bytes([selector]) + ok.encode())
        err = ("<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error>"
               "<Type>Sender</Type><Code>AccessDenied</Code><Message>not allowed</Message></Error>"
               "<RequestId>r-1</RequestId></ErrorResponse>")
        write("sts_response", op + "-denied", bytes([selector | (4 << 1)]) + err.encode())


def credentials_json():
    process = json.dumps({"Version": 1, "AccessKeyId": "AKIDPROC", "SecretAccessKey": "s",
                          "SessionToken": "t", "Expiration": "2026-12-19T04:00:00Z"})
    write("credentials_json", "process", b"\x00" + process.encode())
    token = json.dumps({"startUrl": "https://corp.awsapps.com/start", "region": "eu-west-1",
                        "accessToken": "tok", "expiresAt": "2030-01-01T00:00:00UTC"})
    write("credentials_json", "sso-token", b"\x01" + token.encode() + b"\x30")
    role = json.dumps({"roleCredentials": {"accessKeyId": "ASIA", "secretAccessKey": "s",
                                           "sessionToken": "t", "expiration": 1797000000000}})
    write("credentials_json", "sso-role", b"\x02" + role.encode() + b"\x00\x00")
    denied = json.dumps({"message": "Session token not found or invalid",
                         "__type": "com.amazonaws.switchboard.portal#UnauthorizedException"})
    write("credentials_json", "sso-role-error", b"\x02" + denied.encode() + b"\x08\x00")
    container = json.dumps({"AccessKeyId": "ASIA", "SecretAccessKey": "s", "Token": "t",
                            "Expiration": "2026-12-19T04:00:00Z", "RoleArn": "arn:aws:iam::1:role/r"})
    write("credentials_json", "container", b"\x03" + container.encode())
    imds = json.dumps({"Code": "Success", "LastUpdated": "2026-12-19T03:00:00Z", "Type": "AWS-HMAC",
                       "AccessKeyId": "ASIA", "SecretAccessKey": "s", "Token": "t",
                       "Expiration": "2026-12-19T09:00:00Z"})
    body = fdp_string("TOKEN") + fdp_string("web-role\n") + fdp_string(imds)
    write("credentials_json", "imds", b"\x04" + body.encode() + b"\x00\x00\x00\x01")
    write("credentials_json", "imds-v1", b"\x04" + body.encode() + b"\x00\x00\x07\x01")


CONFIG = """# leading comment
[default]
Region = eu-west-1\r
output: json
aws_secret_access_key = abc=def#not-a-comment

[profile  dev ]
s3 =
  max_concurrent_requests = 20
note = first
  second
[profile sso]
sso_session = corp
sso_account_id = 111122223333
sso_role_name = Admin
[sso-session corp]
sso_start_url = https://corp.awsapps.com/start
sso_region = eu-west-1
[legacy]
sso_start_url = https://corp.awsapps.com/start
sso_region = eu-west-1
sso_account_id = 1
sso_role_name = r
[services x]
sts =
  endpoint_url = http://127.0.0.1:1
"""


def config_file():
    write("config_file", "config", CONFIG)
    write("config_file", "credentials",
          "[default]\naws_access_key_id = AKID\naws_secret_access_key = s\n"
          "[other]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = default\n")


def sigv4():
    auth = ("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261219/us-east-1/ec2/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, Signature=5d672d79c15b13162d9279b0855cfba6")
    pairs = [("Action", "DescribeInstances"), ("Version", "2016-11-15"),
             ("Filter.1.Name", "tag:Name"), ("Filter.1.Value.1", "web server ✓"), ("a b", "c+d&e=f")]
    data = fdp_string(auth) + "".join(fdp_string(k) + fdp_string(v) for k, v in pairs)
    data += "".join(fdp_string(w) for w in ["AKID", "20261219", "us-east-1", "ec2", "abc123",
                                             "host", "x-amz-date"])
    headers = [("Host", "ec2.us-east-1.amazonaws.com"),
               ("Content-Type", "  application/x-www-form-urlencoded;   charset=utf-8 "),
               ("X-Amz-Date", "20261219T031700Z"), ("host", "\tdup")]
    data += "".join(fdp_string(k) + fdp_string(v) for k, v in headers)
    write("sigv4", "request", data.encode() + bytes([1, len(pairs)]))


def fuzzy_match():
    labels = ["1) December 17, 2026 | 03:00:00 UTC", "2) December 16, 2026 | 03:00:00 UTC",
              "web-root (vol-0de30000000000011) 日本語", "e\u0301t\u00e9 \u2026"]
    for name, needle in (("date", "dec 16"), ("wide", "日本"), ("empty", "")):
        data = fdp_string(needle) + "".join(fdp_string(l) for l in labels)
        write("fuzzy_match", name, data.encode() + bytes([24]))


def safe_text():
    for name, text in (("plain", b"web-server 1"), ("utf8", "naïve ✓ 日本 🙂".encode()),
                       ("escape", b"\x1b[2J\x1b]0;title\x07done\r\n"),
                       ("c1", "\u009b31m".encode()), ("invalid", b"\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xff")):
        write("safe_text", name, text)


FORMS = [
    "Action=DescribeInstances&Version=2016-11-15&InstanceId.1=i-0000000a",
    "Action=DescribeInstances&Version=2016-11-15&Filter.1.Name=tag%3AName&Filter.1.Value.1=web&MaxResults=5",
    "Action=DescribeSnapshots&Version=2016-11-15&Filter.1.Name=volume-id&Filter.1.Value.1=vol-0000000a&Owner.1=self",
    "Action=DescribeVolumes&Version=2016-11-15&VolumeId.1=vol-0000000a&VolumeId.2=vol-0000000b",
    "Action=RunInstances&Version=2016-11-15&ImageId=ami-0000000a&InstanceType=t3.micro&MinCount=1&MaxCount=1"
    "&SubnetId=subnet-0000000a&SecurityGroupId.1=sg-0000000a&KeyName=k&ClientToken=tok"
    "&TagSpecification.1.ResourceType=instance&TagSpecification.1.Tag.1.Key=Name&TagSpecification.1.Tag.1.Value=x"
    "&BlockDeviceMapping.1.DeviceName=%2Fdev%2Fxvda&BlockDeviceMapping.1.Ebs.VolumeSize=8",
    "Action=CreateVolume&Version=2016-11-15&AvailabilityZone=us-east-1a&SnapshotId=snap-0000000a&VolumeType=gp3"
    "&Size=8&Iops=3000&Throughput=125&ClientToken=t",
    "Action=StopInstances&Version=2016-11-15&InstanceId.1=i-0000000a",
    "Action=StartInstances&Version=2016-11-15&InstanceId.1=i-0000000a",
    "Action=DetachVolume&Version=2016-11-15&VolumeId=vol-0000000b&InstanceId=i-0000000a",
    "Action=AttachVolume&Version=2016-11-15&VolumeId=vol-0000000c&InstanceId=i-0000000a&Device=%2Fdev%2Fsdg",
    "Action=ModifyInstanceAttribute&Version=2016-11-15&InstanceId=i-0000000a&Attribute=disableApiTermination&Value=true",
    "Action=RunInstances&Version=2016-11-15&DryRun=true&ImageId=ami-0000000a&MinCount=1&MaxCount=1",
]


# Requests against the target's other worlds (the leading digit picks one):
# 1 a stopped instance with free volumes and tagged snapshots, 2 paged
# answers and denied actions, 3 an empty account, 4 everything in transition.
V = "&Version=2016-11-15"
WORLD_FORMS = [
    "1Action=StartInstances" + V + "&InstanceId.1=i-0000000b",
    "1Action=StopInstances" + V + "&InstanceId.1=i-0000000b&Force=true",
    "1Action=AttachVolume" + V + "&VolumeId=vol-0000000e&InstanceId=i-0000000b&Device=%2Fdev%2Fsdf",
    "1Action=AttachVolume" + V + "&VolumeId=vol-0000000f&InstanceId=i-0000000b&Device=xvdg",
    "1Action=AttachVolume" + V + "&VolumeId=vol-0000000e&InstanceId=i-0000000b&Device=%2Fdev%2Fxvda",
    "1Action=AttachVolume" + V + "&VolumeId=vol-0000000e&InstanceId=i-0000000b&Device=hda",
    "1Action=AttachVolume" + V + "&VolumeId=vol-0000000d&InstanceId=i-0000000b&Device=sdh",
    "1Action=DetachVolume" + V + "&VolumeId=vol-0000000d",
    "1Action=DetachVolume" + V + "&VolumeId=vol-0000000d&InstanceId=i-0000000b&Device=%2Fdev%2Fxvda&Force=true",
    "1Action=DetachVolume" + V + "&VolumeId=vol-0000000e",
    "1Action=DetachVolume" + V + "&VolumeId=vol-0000000d&InstanceId=i-0000000a",
    "1Action=CreateVolume" + V + "&AvailabilityZone=us-east-1b&SnapshotId=snap-0000000d&VolumeType=io2"
    "&Iops=6000&Encrypted=true&TagSpecification.1.ResourceType=volume"
    "&TagSpecification.1.Tag.1.Key=Name&TagSpecification.1.Tag.1.Value=restored",
    "1Action=CreateVolume" + V + "&AvailabilityZone=us-east-1c&Size=20&VolumeType=gp2",
    "1Action=CreateVolume" + V + "&AvailabilityZone=us-east-1b&SnapshotId=snap-0000000c&Size=4",
    "1Action=CreateVolume" + V + "&AvailabilityZone=us-east-1z&SnapshotId=snap-00000099",
    "1Action=CreateVolume" + V + "&AvailabilityZone=us-east-1b&VolumeType=st1&Size=125&Throughput=500",
    "1Action=CreateVolume" + V + "&AvailabilityZone=us-east-1b&VolumeType=gp3&Size=8&Iops=99999",
    "1Action=CreateVolume" + V + "&AvailabilityZone=us-east-1b&SnapshotId=snap-0000000c&ClientToken=a"
    "&TagSpecification.1.ResourceType=instance&TagSpecification.1.Tag.1.Key=k",
    "1Action=DescribeSnapshots" + V + "&Owner.1=999988887777&Filter.1.Name=tag%3Ateam&Filter.1.Value.1=d*",
    "1Action=DescribeSnapshots" + V + "&SnapshotId.1=snap-0000000c&SnapshotId.2=snap-0000000e",
    "1Action=DescribeSnapshots" + V + "&SnapshotId.1=snap-00000099",
    "1Action=DescribeSnapshots" + V + "&Filter.1.Name=status&Filter.1.Value.1=completed"
    "&Filter.2.Name=description&Filter.2.Value.1=night%3Fy&Filter.3.Name=snapshot-id&Filter.3.Value.1=snap-*",
    "1Action=DescribeSnapshots" + V + "&Filter.1.Name=owner-id&Filter.1.Value.1=999988887777&Owner.1=amazon",
    "1Action=DescribeSnapshots" + V + "&Filter.1.Name=bogus&Filter.1.Value.1=x",
    "1Action=DescribeVolumes" + V + "&Filter.1.Name=attachment.instance-id&Filter.1.Value.1=i-0000000b"
    "&Filter.2.Name=status&Filter.2.Value.1=in-use",
    "1Action=DescribeVolumes" + V + "&Filter.1.Name=availability-zone&Filter.1.Value.1=us-east-1c"
    "&Filter.2.Name=volume-type&Filter.2.Value.1=gp3&Filter.3.Name=tag-key&Filter.3.Value.1=Name",
    "1Action=DescribeVolumes" + V + "&Filter.1.Name=snapshot-id&Filter.1.Value.1=snap-0000000c"
    "&Filter.2.Name=volume-id&Filter.2.Value.1=vol-*&Filter.3.Name=size&Filter.3.Value.1=16"
    "&Filter.4.Name=attachment.device&Filter.4.Value.1=%2Fdev%2Fxvda"
    "&Filter.5.Name=attachment.status&Filter.5.Value.1=attached",
    "1Action=DescribeVolumes" + V + "&VolumeId.1=vol-00000099",
    "1Action=DescribeInstances" + V + "&Filter.1.Name=instance-state-name&Filter.1.Value.1=stopped"
    "&Filter.2.Name=tag-key&Filter.2.Value.1=team&Filter.3.Name=instance-id&Filter.3.Value.1=i-*"
    "&Filter.4.Name=availability-zone&Filter.4.Value.1=us-east-1b"
    "&Filter.5.Name=instance-type&Filter.5.Value.1=m5.*",
    "1Action=DescribeInstances" + V + "&InstanceId.1=i-00000099",
    "1Action=DescribeInstances" + V + "&InstanceId.1=i-0000000b&MaxResults=5",
    "1Action=ModifyInstanceAttribute" + V + "&InstanceId=i-0000000b"
    "&BlockDeviceMapping.1.DeviceName=%2Fdev%2Fxvda&BlockDeviceMapping.1.Ebs.DeleteOnTermination=false",
    "1Action=ModifyInstanceAttribute" + V + "&InstanceId=i-0000000b&Attribute=blockDeviceMapping"
    "&BlockDeviceMapping.1.DeviceName=%2Fdev%2Fxvda&BlockDeviceMapping.1.Ebs.VolumeId=vol-0000000e",
    "1Action=ModifyInstanceAttribute" + V + "&InstanceId=i-0000000b&Attribute=blockDeviceMapping",
    "1Action=ModifyInstanceAttribute" + V + "&InstanceId=i-0000000b&Attribute=kernel"
    "&BlockDeviceMapping.1.DeviceName=sdz",
    "1Action=ModifyInstanceAttribute" + V + "&InstanceId=i-0000000b"
    "&BlockDeviceMapping.1.DeviceName=sdz&BlockDeviceMapping.1.Ebs.DeleteOnTermination=true",
    "1Action=RunInstances" + V + "&ImageId=ami-0000000b&MinCount=1&MaxCount=2&SubnetId=subnet-0000000c"
    "&IamInstanceProfile.Arn=arn%3Aaws%3Aiam%3A%3A111122223333%3Ainstance-profile%2Fops"
    "&SecurityGroup.1=default&InstanceMarketOptions.MarketType=spot&KeyName=ops"
    "&BlockDeviceMapping.1.DeviceName=%2Fdev%2Fxvda&BlockDeviceMapping.1.Ebs.SnapshotId=snap-0000000c"
    "&BlockDeviceMapping.1.Ebs.VolumeType=gp2&BlockDeviceMapping.1.Ebs.DeleteOnTermination=false"
    "&TagSpecification.1.ResourceType=volume&TagSpecification.1.Tag.1.Key=a&TagSpecification.1.Tag.1.Value=b",
    "1Action=RunInstances" + V + "&ImageId=ami-0000000b&MinCount=3&MaxCount=1",
    "1Action=RunInstances" + V + "&ImageId=ami-00000099&MinCount=1&MaxCount=1",
    "1Action=RunInstances" + V + "&ImageId=ami-0000000b&MinCount=1&MaxCount=1&InstanceType=Bad_Type",
    "1Action=RunInstances" + V + "&ImageId=ami-0000000b&MinCount=1&MaxCount=1&SubnetId=subnet-00000099",
    "1Action=RunInstances" + V + "&ImageId=ami-0000000b&MinCount=1&MaxCount=1&SecurityGroupId.1=sg-00000099",
    "1Action=RunInstances" + V + "&ImageId=ami-0000000b&MinCount=1&MaxCount=1&SecurityGroup.1=nope",
    "1Action=RunInstances" + V + "&ImageId=ami-0000000b&MinCount=1&MaxCount=1&KeyName=nope",
    "1Action=RunInstances" + V + "&ImageId=ami-0000000b&MinCount=1&MaxCount=1&IamInstanceProfile.Arn=arn",
    "1Action=RunInstances" + V + "&ImageId=ami-0000000b&MinCount=1&MaxCount=1&IamInstanceProfile.Name=p"
    "&InstanceMarketOptions.MarketType=capacity-block",
    "1Action=RunInstances" + V + "&ImageId=ami-0000000b&MinCount=1&MaxCount=1"
    "&BlockDeviceMapping.1.DeviceName=%2Fdev%2Fsdf&BlockDeviceMapping.1.Ebs.VolumeSize=10"
    "&BlockDeviceMapping.1.Ebs.VolumeType=io1&BlockDeviceMapping.1.Ebs.Iops=100"
    "&BlockDeviceMapping.1.Ebs.Encrypted=true&BlockDeviceMapping.2.DeviceName=%2Fdev%2Fsdf",
    "2Action=DescribeInstances" + V,
    "2Action=DescribeVolumes" + V,
    "2Action=DescribeSnapshots" + V + "&Owner.1=self",
    "2Action=DescribeVolumes" + V + "&MaxResults=5",
    "2Action=DescribeSnapshots" + V + "&NextToken=bogus",
    "2Action=DescribeInstances" + V + "&MaxResults=1000&NextToken=",
    "2Action=StopInstances" + V + "&InstanceId.1=i-0000000d",
    "2Action=StopInstances" + V + "&InstanceId.1=i-0000000d&DryRun=true",
    "2Action=StartInstances" + V + "&InstanceId.1=i-0000000e&DryRun=true",
    "2Action=StartInstances" + V + "&InstanceId.1=i-0000000e&InstanceId.2=i-0000000d",
    "2Action=RunInstances" + V + "&ImageId=ami-0000000d&MinCount=1&MaxCount=1&ClientToken=same",
    "2Action=DescribeInstances" + V + "&InstanceId.1=i-0000000e&InstanceId.2=i-0123456789abcdef0",
    "2Action=AttachVolume" + V + "&VolumeId=vol-00000011&InstanceId=i-0000000d&Device=%2Fdev%2Fxvda",
    "2Action=AttachVolume" + V + "&VolumeId=vol-00000011&InstanceId=i-0000000e&Device=sdb&DryRun=true",
    "2Action=DetachVolume" + V + "&VolumeId=vol-00000010&DryRun=true",
    "3Action=DescribeInstances" + V,
    "3Action=DescribeVolumes" + V + "&VolumeId.1=vol-00000001",
    "3Action=DescribeSnapshots" + V + "&Owner.1=self&RestorableBy.1=all",
    "3Action=RunInstances" + V + "&ImageId=ami-00000001&MinCount=1&MaxCount=1",
    "3Action=CreateVolume" + V + "&AvailabilityZone=us-east-1a",
    "3Action=StopInstances" + V + "&InstanceId.1=i-00000001",
    "3Action=AttachVolume" + V + "&VolumeId=vol-00000001&InstanceId=i-00000001&Device=sdf",
    "4Action=DescribeInstances" + V,
    "4Action=DescribeInstances" + V + "&InstanceId.1=i-00000013",
    "4Action=DescribeInstances" + V + "&InstanceId.1=i-00000010&InstanceId.2=i-00000099",
    "4Action=DescribeVolumes" + V,
    "4Action=StopInstances" + V + "&InstanceId.1=i-00000012",
    "4Action=StartInstances" + V + "&InstanceId.1=i-00000012",
    "4Action=StartInstances" + V + "&InstanceId.1=i-00000011",
    "4Action=AttachVolume" + V + "&VolumeId=vol-00000016&InstanceId=i-00000012&Device=sdh",
    "4Action=AttachVolume" + V + "&VolumeId=vol-00000016&InstanceId=i-00000010&Device=sdh",
    "4Action=AttachVolume" + V + "&VolumeId=vol-00000016&InstanceId=i-00000011&Device=sdh",
    "4Action=DetachVolume" + V + "&VolumeId=vol-00000015",
    "4Action=ModifyInstanceAttribute" + V + "&InstanceId=i-00000012"
    "&BlockDeviceMapping.1.DeviceName=%2Fdev%2Fxvda",
    "4Action=ModifyInstanceAttribute" + V + "&InstanceId=i-00000011"
    "&BlockDeviceMapping.1.DeviceName=%2Fdev%2Fsdg&BlockDeviceMapping.1.Ebs.DeleteOnTermination=true",
    "4Action=RunInstances" + V + "&ImageId=ami-0000000f&MinCount=1&MaxCount=1"
    "&InstanceMarketOptions.MarketType=on-demand",
    "4Action=RunInstances" + V + "&ImageId=ami-0000000f&MinCount=1&MaxCount=1",
    "4Action=CreateVolume" + V + "&AvailabilityZone=us-east-1a&Size=8"
    "&TagSpecification.1.ResourceType=volume&TagSpecification.1.Tag.1.Key=aws%3Ax",
    "4Action=CreateVolume" + V + "&AvailabilityZone=us-east-1a&Size=8"
    "&TagSpecification.1.ResourceType=volume&TagSpecification.1.Tag.1.Key=" + "k" * 129,
    "4Action=CreateVolume" + V + "&AvailabilityZone=us-east-1a&Size=8"
    "&TagSpecification.1.ResourceType=volume&TagSpecification.1.Tag.1.Key=k"
    "&TagSpecification.1.Tag.1.Value=" + "v" * 257,
    "4Action=CreateVolume" + V + "&AvailabilityZone=us-east-1a&Size=8"
    "&TagSpecification.1.ResourceType=volume&TagSpecification.1.Tag.1.Key=k"
    "&TagSpecification.1.Tag.2.Key=k",
    "4Action=CreateVolume" + V + "&AvailabilityZone=us-east-1a&Size=8"
    "&TagSpecification.1.ResourceType=volume&TagSpecification.1.Tag.1.Key=k"
    "&TagSpecification.2.ResourceType=volume&TagSpecification.2.Tag.1.Key=j",
    "4Action=CreateVolume" + V + "&AvailabilityZone=us-east-1a&Size=8"
    "&TagSpecification.1.ResourceType=volume"
    + "".join("&TagSpecification.1.Tag.%d.Key=k%d" % (n, n) for n in range(1, 52)),
    "0Action=DescribeInstances&Version=2015-01-01",
    "0Action=DescribeInstances",
    "0Version=2016-11-15",
    "0Action=TerminateInstances" + V,
    "0Action=DescribeInstances" + V + "&InstanceId.1=i-XYZ",
    "0Action=DescribeVolumes" + V + "&VolumeId.1=vol-1",
    "0Action=DescribeSnapshots" + V + "&SnapshotId.1=snap-1",
    "0Action=DescribeInstances" + V + "&MaxResults=2",
    "0Action=DescribeInstances" + V + "&MaxResults=abc",
    "0Action=DescribeInstances" + V + "&DryRun=maybe",
    "0Action=StopInstances" + V,
    "0Action=CreateVolume" + V + "&AvailabilityZone=us-east-1a&SnapshotId=snap-0000000b",
    "0Action=CreateVolume" + V + "&AvailabilityZone=us-east-1a&Size=8&ClientToken=t",
    "0Action=AttachVolume" + V + "&VolumeId=vol-0000000b&InstanceId=i-0000000a&Device=sdg",
    "0Action=DetachVolume" + V + "&VolumeId=vol-0000000c",
    "0Action=ModifyInstanceAttribute" + V + "&InstanceId=i-0000000a"
    "&BlockDeviceMapping.1.DeviceName=%2Fdev%2Fsdf&BlockDeviceMapping.1.Ebs.DeleteOnTermination=true",
]


def sandbox():
    for i, form in enumerate(FORMS):
        write("sandbox_form", "%02d" % i, form)
    for i, form in enumerate(WORLD_FORMS):
        write("sandbox_form", "world-%03d" % i, form)
    faults = {"subnets": [{"id": "subnet-1", "zone": "us-east-1a"}],
              "faults": [{"operation": "DescribeInstances", "kind": "throttle", "first": 2},
                         {"operation": "*", "kind": "internal_error", "nth": 3},
                         {"operation": "CreateVolume", "kind": "error", "code": "X", "status": 400,
                          "message": "m"},
                         {"operation": "AttachVolume", "kind": "delay", "delay_ms": 5},
                         {"operation": "StopInstances", "kind": "close", "count": 1},
                         {"kind": "unavailable"}]}
    write("sandbox_scenario", "faults.json", json.dumps(faults, indent=1))
    # One scenario per refused or rarer fault: a refused entry refuses them all.
    for i, fault in enumerate([
            [{"operation": "AttachVolume", "kind": "apply_then_drop", "reply": "500", "after": 1}],
            [{"operation": "CreateVolume", "kind": "apply_then_drop", "reply": "close"}],
            [{"kind": "apply_then_drop", "reply": "reset"}],
            [{"kind": "explode"}],
            [{"kind": "error"}],
            [{"kind": "delay", "delay_ms": -5}],
            [{"kind": "throttle", "first": "two"}],
            [{"operation": 7, "kind": "close"}],
            [3],
            {"operation": "DescribeVolumes", "kind": "hold", "nth": 2},
            None]):
        scenario = {"subnets": [{"id": "subnet-1", "zone": "us-east-1a"}], "faults": fault}
        write("sandbox_scenario", "fault-%02d.json" % i, json.dumps(scenario))
    scen = os.path.join(ROOT, "scenarios")
    for name in sorted(os.listdir(scen)):
        if name.endswith(".json"):
            write("sandbox_scenario", name, open(os.path.join(scen, name), "rb").read())


def main():
    for make in (xml_response, change_outcome, sts_response, credentials_json, config_file, sigv4,
                 fuzzy_match, safe_text, sandbox):
        make()
    return 0


if __name__ == "__main__":
    sys.exit(main())
