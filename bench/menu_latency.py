#!/usr/bin/python3
"""The restore point menu as the operator meets it, measured on the whole
process: the tool in a pseudo-terminal against the local EC2 sandbox, seeded
with hourly snapshots of two volumes.

  /usr/bin/python3 bench/menu_latency.py BUILD_DIR [--cpu N] [--points 1000,10000,50000]

For each menu size: keystroke -> redraw finished (median and max over a
typed query, each key written after the previous redraw ended), then a
2,000-character paste into a 20,000-point menu (time to the finished redraw
and the tool's CPU time for it), and Ctrl-C sent right after a key that
makes the tool score the whole 50,000-point list (time to the exit
question). The tool runs pinned to one CPU (--cpu, default the last one).

A redraw is finished when the prompt has put the cursor back on its filter
line: the "ESC [ n C" that ends every drawing, n being the filter's column.
"""
import argparse
import datetime
import fcntl
import json
import os
import pty
import re
import select
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time

COLUMNS, ROWS = 120, 40
QUERY = "november 3, 2026 | 1"
MENU_PROMPT = b"Choose time to restore to:"
EXIT_QUESTION = b"Are you sure you want to exit?"
DEADLINE = 120.0


def scenario(points):
    newest = datetime.datetime(2026, 12, 1, tzinfo=datetime.timezone.utc)
    snapshots = []
    for hour in range(points):
        start = newest - datetime.timedelta(hours=hour)
        for n, volume in enumerate(("vol-a0000001", "vol-d0000002")):
            stamp = (start + datetime.timedelta(seconds=11 + n)).strftime("%Y-%m-%dT%H:%M:%S.000Z")
            snapshots.append({"id": "snap-%08x%d" % (hour, n), "volume_id": volume,
                              "volume_size": 8, "start_time": stamp, "state": "completed",
                              "tags": []})
    return {
        "account_id": "111122223333",
        "subnets": [{"id": "subnet-0000000a", "zone": "us-east-1a"}],
        "security_groups": [{"id": "sg-0000000e", "name": "web"}],
        "key_pairs": ["ops-key"],
        "images": [{"id": "ami-0000ba5e", "root_device_name": "/dev/xvda",
                    "root_snapshot_id": "snap-00000a31", "root_size": 8}],
        "instances": [{
            "id": "i-5ca00001", "image_id": "ami-0000ba5e", "instance_type": "t3.small",
            "key_name": "ops-key", "security_groups": ["sg-0000000e"],
            "subnet_id": "subnet-0000000a", "root_device_name": "/dev/xvda", "state": "running",
            "block_device_mappings": [
                {"device_name": "/dev/xvda", "volume_id": "vol-a0000001",
                 "delete_on_termination": True},
                {"device_name": "/dev/sdf", "volume_id": "vol-d0000002",
                 "delete_on_termination": False}]}],
        "volumes": [{"id": "vol-a0000001", "zone": "us-east-1a", "size": 8},
                    {"id": "vol-d0000002", "zone": "us-east-1a", "size": 8}],
        "snapshots": snapshots,
    }


class sandbox:
    def __init__(self, build, points, work):
        path = os.path.join(work, "scenario-%d.json" % points)
        with open(path, "w") as f:
            json.dump(scenario(points), f)
        self.proc = subprocess.Popen(
            [os.path.join(build, "src/sandbox/ostrel-ec2-sandbox"), "--scenario", path,
             "--port", "0", "--no-clock-check"],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, start_new_session=True)
        line = self.proc.stdout.readline().decode()
        match = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not match:
            raise RuntimeError("the sandbox did not start: " + line)
        self.port = int(match.group(1))

    def close(self):
        self.proc.terminate()
        self.proc.wait()


class tool:
    def __init__(self, build, port, cpu):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "xterm-256color",
               "LANG": "C.UTF-8", "AWS_ENDPOINT_URL_EC2": "http://127.0.0.1:%d" % port,
               "AWS_ACCESS_KEY_ID": "AKIDOSTRELSANDBOX",
               "AWS_SECRET_ACCESS_KEY": "ostrelSandboxDemoSecretKey/NotARealAWSKey00",
               "AWS_CONFIG_FILE": "/dev/null", "AWS_SHARED_CREDENTIALS_FILE": "/dev/null",
               "AWS_EC2_METADATA_DISABLED": "true"}
        argv = ["taskset", "-c", str(cpu), os.path.join(build, "src/app/ostrel-ebs-restore-tool"),
                "-i", "i-5ca00001", "-r", "us-east-1"]
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execvpe(argv[0], argv, env)
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
        self.out = b""

    def read_until(self, done, since=0):
        """Reads until done(output[since:]) holds; the time it did."""
        end = time.monotonic() + DEADLINE
        while not done(self.out[since:]):
            left = end - time.monotonic()
            if left <= 0:
                raise RuntimeError("no answer in time; the screen ends with %r" % self.out[-300:])
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    self.out += os.read(self.fd, 1 << 16)
                except OSError:
                    raise RuntimeError("the tool ended: %r" % self.out[-300:])
        return time.monotonic()

    def settle(self, quiet=0.3):
        while True:
            ready, _, _ = select.select([self.fd], [], [], quiet)
            if not ready:
                return
            self.out += os.read(self.fd, 1 << 16)

    def write(self, data):
        os.write(self.fd, data)

    def cpu_seconds(self):
        # taskset execs the tool in place, so the pid is the tool's; every
        # thread's time on a CPU, in nanoseconds.
        total = 0
        for task in os.listdir("/proc/%d/task" % self.pid):
            with open("/proc/%d/task/%s/schedstat" % (self.pid, task)) as f:
                total += int(f.read().split()[0])
        return total / 1e9

    def close(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)
        os.close(self.fd)


def drawn_with_filter(width):
    tail = b"\x1b[%dC" % (4 + width)
    return lambda out: out.endswith(tail)


def start_at_menu(build, points, cpu, work):
    box = sandbox(build, points, work)
    t = tool(build, box.port, cpu)
    t.read_until(lambda out: MENU_PROMPT in out and out.endswith(b"\x1b[4C"))
    t.settle()
    return box, t


def keystrokes(build, points, cpu, work):
    box, t = start_at_menu(build, points, cpu, work)
    try:
        times = []
        keys = [c.encode() for c in QUERY] + [b"\x7f"] * 5
        query = ""
        for key in keys:
            query = query[:-1] if key == b"\x7f" else query + key.decode()
            since = len(t.out)
            start = time.monotonic()
            t.write(key)
            times.append(t.read_until(drawn_with_filter(len(query)), since) - start)
        return times
    finally:
        t.close()
        box.close()


def paste(build, cpu, work):
    box, t = start_at_menu(build, 20000, cpu, work)
    try:
        text = ("March 5, 2024 | 14:00:00 UTC zz " * 70)[:2000]
        cpu_before = t.cpu_seconds()
        since = len(t.out)
        start = time.monotonic()
        t.write(text.encode())
        # The filter line shows the end of the paste cut to the width, and
        # nothing matches: the last drawing says so.
        done = lambda out: re.search(rb"No item matches the filter\S*\x1b\[1A\r\x1b\[\d+C$", out)
        finished = t.read_until(done, since)
        t.settle()
        return finished - start, t.cpu_seconds() - cpu_before
    finally:
        t.close()
        box.close()


def interrupt(build, cpu, work):
    box, t = start_at_menu(build, 50000, cpu, work)
    try:
        since = len(t.out)
        t.write(b"1")
        start = time.monotonic()
        t.write(b"\x03")
        return t.read_until(lambda out: EXIT_QUESTION in out, since) - start
    finally:
        t.close()
        box.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--cpu", type=int, default=os.cpu_count() - 1)
    parser.add_argument("--points", default="1000,10000,50000")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        print("keystroke -> redraw finished, query %r then 5 backspaces, tool on CPU %d"
              % (QUERY, args.cpu))
        for points in [int(p) for p in args.points.split(",")]:
            times = [1000 * s for s in keystrokes(args.build, points, args.cpu, work)]
            print("  %6d restore points: median %6.2f ms  max %6.2f ms  (%d keys)"
                  % (points, statistics.median(times), max(times), len(times)))
        seconds, cpu = paste(args.build, args.cpu, work)
        print("2,000-character paste, 20,000 restore points: redrawn after %.1f ms, %.1f ms CPU"
              % (1000 * seconds, 1000 * cpu))
        print("Ctrl-C after a key over 50,000 restore points: exit question after %.1f ms"
              % (1000 * interrupt(args.build, args.cpu, work)))


if __name__ == "__main__":
    sys.exit(main())
