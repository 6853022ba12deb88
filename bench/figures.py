#!/usr/bin/python3
"""Every performance figure in one run, side by side.

  /usr/bin/python3 bench/figures.py BUILD_DIR [--skip-downtime]

BUILD_DIR is a Release or RelWithDebInfo build with the benchmarks. Runs
the reply reading comparison (ours against botocore), start -> menu against
the sandbox's send time, the in-place downtime in both wait modes (this one
takes about 2.5 minutes), and any other bench/*.py that prints figures of
its own (the menu's keystroke latency), then prints one table.
"""
import argparse
import glob
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MINE = {"figures.py", "sandbox_run.py", "compare_botocore_parse.py", "start_to_menu.py",
        "downtime.py"}


def run_json(script, build_dir, *extra):
    out = subprocess.run([sys.executable, os.path.join(HERE, script), build_dir, "--json", *extra],
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError("%s failed:\n%s%s" % (script, out.stdout, out.stderr))
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--skip-downtime", action="store_true")
    a = parser.parse_args()

    rows = []
    parse = run_json("compare_botocore_parse.py", a.build_dir)
    rows += [
        ("read a %d-snapshot DescribeSnapshots reply (%.1f MB), streamed"
         % (parse["snapshots"], parse["body_MB"]),
         "%.0f ms, peak %.0f MB" % (parse["stream_ms"], parse["stream_peak_MB"]),
         "%.0f ms, peak %.0f MB (botocore)" % (parse["botocore_ms"], parse["botocore_peak_MB"])),
        ("same reply held in memory, parse only", "%.0f ms" % parse["in_memory_ms"], ""),
    ]
    menu = run_json("start_to_menu.py", a.build_dir)
    rows.append(("start -> menu, %d snapshots (%.1f MB), median of %d"
                 % (menu["snapshots"], menu["body_MB"], menu["runs"]),
                 "%.3f s = %.2f x send, peak %.0f MB"
                 % (menu["start_to_menu_s"], menu["ratio"], menu["tool_peak_MB"]),
                 "sandbox send %.3f s after DescribeInstances (first byte %.3f s); "
                 "%.3f s on a connection of its own (%.2f x)"
                 % (menu["send_s"], menu["first_byte_s"], menu["send_new_connection_s"],
                    menu["ratio_new_connection"])))
    if not a.skip_downtime:
        down = run_json("downtime.py", a.build_dir)
        t = down["transitions_s"]
        rows.append(("in-place downtime, stop %gs / detach %gs / attach %gs" %
                     (t["instance_stopping_seconds"], t["volume_detaching_seconds"],
                      t["volume_attaching_seconds"]),
                     "%.1f s with --poll-waits (%.2f x the limit)" %
                     (down["poll"]["downtime_s"], down["poll"]["ratio_to_limit"]),
                     "limit %.1f s (sum of the transitions); fixed waits %.1f s (%.2f x)" %
                     (down["limit_s"], down["fixed"]["downtime_s"],
                      down["fixed"]["ratio_to_limit"])))

    width = max(len(r[0]) for r in rows)
    print("%-*s | %-28s | %s" % (width, "figure", "ours", "against"))
    print("-" * width + "-+-" + "-" * 28 + "-+-" + "-" * 36)
    for r in rows:
        print("%-*s | %-28s | %s" % (width, r[0], r[1], r[2]))

    # The menu's own figures: its Google Benchmark, then its scripts.
    menu_bench = os.path.join(a.build_dir, "bench", "menu_filter_bench")
    if os.path.exists(menu_bench):
        print("\n== menu_filter_bench")
        sys.stdout.flush()
        subprocess.run([menu_bench])
    others = sorted(p for p in glob.glob(os.path.join(HERE, "*.py"))
                    if os.path.basename(p) not in MINE)
    for script in others:
        print("\n== %s" % os.path.basename(script))
        sys.stdout.flush()
        subprocess.run([sys.executable, script, a.build_dir])


if __name__ == "__main__":
    main()
