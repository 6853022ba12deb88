#!/usr/bin/python3
"""Side by side: the C++ reader and botocore's EC2 parser on one
DescribeSnapshots reply of 100,000 snapshots, each in its own process under
/usr/bin/time -v for the peak memory.

  /usr/bin/python3 bench/compare_botocore_parse.py BUILD_DIR

BUILD_DIR is a CMake build with the benchmarks (OSTREL_BENCH=ON), ideally
Release or RelWithDebInfo. Uses the system interpreter because Debian's
python3-botocore lives there.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time

BOTOCORE_RUNS = 3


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


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--botocore-child":
        botocore_parse(sys.argv[2], int(sys.argv[3]))
        return
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    bench = os.path.join(sys.argv[1], "bench", "ec2_parse_bench")
    with tempfile.TemporaryDirectory() as tmp:
        body = os.path.join(tmp, "describe_snapshots_100k.xml")
        subprocess.run([bench, "--write-body", body], check=True)
        size_mb = os.path.getsize(body) / 1e6

        cpp = subprocess.run(
            ["/usr/bin/time", "-v", bench, "--benchmark_format=json"],
            env=dict(os.environ, OSTREL_EC2_PARSE_BODY=body),
            capture_output=True, text=True, check=True)
        result = json.loads(cpp.stdout)["benchmarks"][0]
        cpp_ms = result["real_time"]
        cpp_count = int(result["snapshots"])

        py = subprocess.run(
            ["/usr/bin/time", "-v", sys.executable, os.path.abspath(__file__), "--botocore-child",
             body, str(BOTOCORE_RUNS)],
            capture_output=True, text=True, check=True)
        py_result = json.loads(py.stdout)
        py_ms = min(py_result["seconds"]) * 1000

    print("DescribeSnapshots reply: %d snapshots, %.1f MB" % (cpp_count, size_mb))
    print("  C++ reader (pugixml):  %9.1f ms per parse   peak RSS %7.1f MB" % (cpp_ms, max_rss_kb(cpp.stderr) / 1024))
    print("  botocore ec2 parser:   %9.1f ms per parse   peak RSS %7.1f MB   (best of %d)" %
          (py_ms, max_rss_kb(py.stderr) / 1024, BOTOCORE_RUNS))
    print("  speed-up: %.1fx" % (py_ms / cpp_ms))
    if py_result["snapshots"] != cpp_count:
        sys.exit("the two readers found different numbers of snapshots")


if __name__ == "__main__":
    main()
