#!/usr/bin/python3
"""Side by side: the C++ reader and botocore's EC2 parser on one
DescribeSnapshots reply of 100,000 snapshots, each in its own process under
/usr/bin/time -v for the peak memory.

  /usr/bin/python3 bench/compare_botocore_parse.py BUILD_DIR [--json]

The C++ reader is measured twice: streamed, reading the file in the 256 KiB
pieces the transport hands over (time and peak memory of reading a reply
as it arrives; best of three), and as a Google Benchmark on the body held
in memory (parse time alone). botocore gets the whole body, as it does from
its HTTP layer.

BUILD_DIR is a CMake build with the benchmarks (OSTREL_BENCH=ON), ideally
Release or RelWithDebInfo. Uses the system interpreter because Debian's
python3-botocore lives there.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

BOTOCORE_RUNS = 3
STREAM_RUNS = 3


def botocore_parse(path, runs):
    """Child mode: parse the file `runs` times, print the seconds of each."""
    import botocore.parsers
    import botocore.session

    model = botocore.session.get_session().get_service_model("ec2")
    shape = model.operation_model("DescribeSnapshots").output_shape
    with open(path, "rb") as f:
        body = f.read()
    parser = botocore.parsers.create_parser("ec2")
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        parsed = parser.parse({"body": body, "headers": {}, "status_code": 200}, shape)
        times.append(time.perf_counter() - start)
    print(json.dumps({"seconds": times, "snapshots": len(parsed["Snapshots"])}))


def max_rss_kb(stderr):
    match = re.search(r"Maximum resident set size \(kbytes\): (\d+)", stderr)
    return int(match.group(1)) if match else -1


def measure(build_dir):
    bench = os.path.join(build_dir, "bench", "ec2_parse_bench")
    with tempfile.TemporaryDirectory() as tmp:
        body = os.path.join(tmp, "describe_snapshots_100k.xml")
        subprocess.run([bench, "--write-body", body], check=True)
        size_mb = os.path.getsize(body) / 1e6

        streamed = []
        for _ in range(STREAM_RUNS):
            run = subprocess.run(["/usr/bin/time", "-v", bench, "--stream", body],
                                 capture_output=True, text=True, check=True)
            streamed.append((json.loads(run.stdout), max_rss_kb(run.stderr)))

        cpp = subprocess.run(
            [bench, "--benchmark_format=json"],
            env=dict(os.environ, OSTREL_EC2_PARSE_BODY=body),
            capture_output=True, text=True, check=True)
        result = json.loads(cpp.stdout)["benchmarks"][0]

        py = subprocess.run(
            ["/usr/bin/time", "-v", sys.executable, os.path.abspath(__file__), "--botocore-child",
             body, str(BOTOCORE_RUNS)],
            capture_output=True, text=True, check=True)
        py_result = json.loads(py.stdout)

    counts = {int(result["snapshots"]), py_result["snapshots"]} | {r["snapshots"] for r, _ in streamed}
    if len(counts) != 1:
        sys.exit("the readers found different numbers of snapshots: %s" % sorted(counts))
    return {
        "snapshots": counts.pop(), "body_MB": size_mb,
        "stream_ms": min(r["seconds"] for r, _ in streamed) * 1000,
        "stream_peak_MB": max(kb for _, kb in streamed) / 1024,
        "in_memory_ms": result["real_time"],
        "botocore_ms": min(py_result["seconds"]) * 1000,
        "botocore_peak_MB": max_rss_kb(py.stderr) / 1024,
    }


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--botocore-child":
        botocore_parse(sys.argv[2], int(sys.argv[3]))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--json", action="store_true")
    a = parser.parse_args()
    r = measure(a.build_dir)
    if a.json:
        print(json.dumps(r))
        return
    print("DescribeSnapshots reply: %d snapshots, %.1f MB" % (r["snapshots"], r["body_MB"]))
    print("  C++ reader, streamed (expat): %8.1f ms   peak RSS %7.1f MB   (best of %d)" %
          (r["stream_ms"], r["stream_peak_MB"], STREAM_RUNS))
    print("  C++ reader, body in memory:   %8.1f ms" % r["in_memory_ms"])
    print("  botocore ec2 parser:          %8.1f ms   peak RSS %7.1f MB   (best of %d)" %
          (r["botocore_ms"], r["botocore_peak_MB"], BOTOCORE_RUNS))
    print("  speed-up %.1fx, memory %.1fx less" %
          (r["botocore_ms"] / r["stream_ms"], r["botocore_peak_MB"] / r["stream_peak_MB"]))


if __name__ == "__main__":
    main()
