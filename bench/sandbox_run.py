"""Helpers for the benchmark scripts: a sandbox on a free loopback port,
the tool in a pseudo-terminal of its own, and a signed request sent with
curl. Not a test helper: nothing here asserts, it only measures.
"""
import json
import os
import pty
import re
import select
import signal
import subprocess
import tempfile
import time

ACCESS_KEY = "AKIDOSTRELSANDBOX"
SECRET_KEY = "ostrelSandboxDemoSecretKey/NotARealAWSKey00"
REGION = "us-east-1"


class Sandbox:
    def __init__(self, build_dir, scenario):
        self.dir = tempfile.mkdtemp(prefix="ostrel-bench.")
        path = os.path.join(self.dir, "scenario.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        self.log = os.path.join(self.dir, "requests.jsonl")
        self.out = open(os.path.join(self.dir, "sandbox.out"), "w+")
        self.proc = subprocess.Popen(
            [os.path.join(build_dir, "src", "sandbox", "ostrel-ec2-sandbox"), "--scenario", path,
             "--port", "0", "--log", self.log],
            stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            start_new_session=True)
        self.port = None
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and self.port is None:
            with open(self.out.name) as f:
                m = re.search(r"listening on 127\.0\.0\.1:(\d+)", f.read())
            if m:
                self.port = int(m.group(1))
            elif self.proc.poll() is not None:
                break
            else:
                time.sleep(0.05)
        if self.port is None:
            self.stop()
            raise RuntimeError("the sandbox did not start")

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def environment(self):
        env = {k: v for k, v in os.environ.items()
               if k not in ("AWS_PROFILE", "AWS_DEFAULT_PROFILE", "AWS_SESSION_TOKEN",
                            "AWS_ENDPOINT_URL")}
        env.update(AWS_ENDPOINT_URL_EC2=self.url, AWS_ACCESS_KEY_ID=ACCESS_KEY,
                   AWS_SECRET_ACCESS_KEY=SECRET_KEY, AWS_CONFIG_FILE="/dev/null",
                   AWS_SHARED_CREDENTIALS_FILE="/dev/null", AWS_EC2_METADATA_DISABLED="true",
                   TERM="xterm-256color")
        return env

    def requests(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def signed_fetch_seconds(self, form, after=None):
        """Seconds curl takes to fetch the reply to `form` and throw it away:
        the time the sandbox needs to answer and send the body. With `after`,
        that request goes first and `form` follows on the same kept-alive
        connection, as the tool's calls do. Returns (seconds to the last
        byte, seconds to the first byte, bytes) of the reply to `form`."""
        signing = ["-s", "--aws-sigv4", "aws:amz:%s:ec2" % REGION,
                   "--user", ACCESS_KEY + ":" + SECRET_KEY,
                   "-H", "Content-Type: application/x-www-form-urlencoded; charset=utf-8",
                   "-o", "/dev/null"]
        first = signing + ["--data-binary", after, self.url + "/", "--next"] if after else []
        out = subprocess.run(
            ["curl"] + first + signing +
            ["-w", "%{http_code} %{time_total} %{size_download} %{time_starttransfer} "
             "%{num_connects}", "--data-binary", form, self.url + "/"],
            capture_output=True, text=True, check=True).stdout.split()
        if out[0] != "200":
            raise RuntimeError("the sandbox answered HTTP %s" % out[0])
        if after and out[4] != "0":
            raise RuntimeError("curl did not keep the connection for the second request")
        return float(out[1]), float(out[3]), int(out[2])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


class Tool:
    """The tool in a pseudo-terminal; output is gathered as it comes."""

    def __init__(self, build_dir, args, env):
        self.start = time.monotonic()
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            exe = os.path.join(build_dir, "src", "app", "ostrel-ebs-restore-tool")
            try:
                os.execve(exe, [exe] + args, env)
            finally:
                os._exit(127)
        self.output = b""
        self.status = None
        self.peak_rss_kb = None  # once it has ended

    def wait_for(self, text, timeout=600):
        """Seconds from the start until `text` is on screen (None: not seen)."""
        needle = text.encode()
        deadline = time.monotonic() + timeout
        while needle not in self.output:
            left = deadline - time.monotonic()
            if left <= 0 or not self._read(left):
                return None
        return time.monotonic() - self.start

    def _read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], min(timeout, 1.0))
        if not ready:
            return self._alive()
        try:
            chunk = os.read(self.fd, 65536)
        except OSError:
            return False
        if not chunk:
            return False
        self.output += chunk
        return True

    def _alive(self):
        pid, status = os.waitpid(self.pid, os.WNOHANG)
        if pid:
            self.status = status
            return False
        return True

    def write(self, data):
        os.write(self.fd, data)

    def wait_exit(self, timeout=600):
        deadline = time.monotonic() + timeout
        while self.status is None and time.monotonic() < deadline:
            if not self._read(deadline - time.monotonic()) and self.status is None:
                pid, status = os.waitpid(self.pid, 0)
                self.status = status
        return self.status

    def _own_peak_rss_kb(self):
        """The high-water mark of the tool's own memory. The rusage of the
        child is no good here: it keeps the larger resident set of the
        forked copy of this process from before the exec."""
        try:
            with open("/proc/%d/status" % self.pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return None

    def kill(self):
        if self.status is None:
            try:
                peak = self._own_peak_rss_kb()
                os.kill(self.pid, signal.SIGKILL)
                _, self.status, usage = os.wait4(self.pid, 0)
                self.peak_rss_kb = peak if peak is not None else usage.ru_maxrss
            except ChildProcessError:
                pass
        os.close(self.fd)


MENU_PROMPT = "Choose time to restore to:"


def two_volume_instance(instance_id="i-0be4c000000000001", lifecycle=None):
    """A running instance with a root and a data volume, nothing else."""
    return {
        "account_id": "111122223333",
        "lifecycle": lifecycle or {},
        "subnets": [{"id": "subnet-0be4c000000000001", "zone": "us-east-1a"}],
        "security_groups": [{"id": "sg-0be4c000000000001", "name": "web"}],
        "key_pairs": ["bench-key"],
        "images": [{"id": "ami-0be4c000000000001", "root_device_name": "/dev/xvda",
                    "root_snapshot_id": "", "root_size": 8, "root_volume_type": "gp3"}],
        "instances": [{
            "id": instance_id, "image_id": "ami-0be4c000000000001",
            "instance_type": "t3.small", "key_name": "bench-key",
            "security_groups": ["sg-0be4c000000000001"], "subnet_id": "subnet-0be4c000000000001",
            "tags": [{"Key": "Name", "Value": "bench"}], "root_device_name": "/dev/xvda",
            "state": "running",
            "block_device_mappings": [
                {"device_name": "/dev/xvda", "volume_id": "vol-0be4c00000000000a",
                 "delete_on_termination": True},
                {"device_name": "/dev/sdf", "volume_id": "vol-0be4c00000000000b"}]}],
        "volumes": [
            {"id": "vol-0be4c00000000000a", "zone": "us-east-1a", "size": 8,
             "volume_type": "gp3"},
            {"id": "vol-0be4c00000000000b", "zone": "us-east-1a", "size": 100,
             "volume_type": "gp3"}],
        "snapshots": [],
    }


def hourly_snapshots(world, count, instance_id="i-0be4c000000000001"):
    """`count` completed snapshots, one per volume per hour, newest last."""
    volumes = [v["id"] for v in world["volumes"]]
    start = 1_700_000_000  # 2023-11-14
    out = []
    for i in range(count):
        vol = volumes[i % len(volumes)]
        t = start + (i // len(volumes)) * 3600 + 7 + i % len(volumes)
        out.append({
            "id": "snap-%017x" % (0xbe4c0000000 + i), "volume_id": vol,
            "volume_size": 8 if vol.endswith("a") else 100,
            "start_time": time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(t)),
            "state": "completed",
            "description": "Hourly backup of %s by the backup policy" % vol,
            "tags": [{"Key": "instance-id", "Value": instance_id},
                     {"Key": "Name", "Value": "hourly %s" % vol},
                     {"Key": "dlm:managed", "Value": "true"}]})
    world["snapshots"] = out
    return world


def describe_instances_form(instance_id):
    """The DescribeInstances request the tool sends first."""
    return "Action=DescribeInstances&InstanceId.1=%s&Version=2016-11-15" % instance_id


def describe_snapshots_form(world):
    """The DescribeSnapshots request the tool sends for the instance."""
    form = "Action=DescribeSnapshots&Version=2016-11-15&Filter.1.Name=volume-id"
    for i, v in enumerate(world["volumes"], 1):
        form += "&Filter.1.Value.%d=%s" % (i, v["id"])
    return form + "&Owner.1=self"
