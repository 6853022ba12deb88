#!/usr/bin/python3
"""Start -> menu against the sandbox's own send time, for a listing of
100,000 snapshots (hourly, two volumes).

  /usr/bin/python3 bench/start_to_menu.py BUILD_DIR [--snapshots N] [--runs R]

The send time is what a plain HTTP client (curl) needs to fetch the same
signed DescribeSnapshots request from the same sandbox and throw the body
away: from sending the request to the last byte of the body. The sandbox
writes the list as it sends it, so this is the sandbox serializing and the
loopback carrying the bytes, not a reply built beforehand.

curl sends the listing as the tool does: after DescribeInstances, on the
same kept-alive connection. On this loopback a connection that has just
carried a small reply takes the same body some 7 ms longer than a new one
(curl and a bare libcurl client alike, whatever their buffer sizes), so the
send on a connection of its own is measured too and its ratio shown beside. Start -> menu is
from starting the tool in a pseudo-terminal until the restore point menu is
on its screen. Both are the median of R runs (alternated), with the best
beside it; the ratio is of the medians. The tool's peak memory is its
largest resident set up to the menu.
Prints one JSON line with --json.
"""
import argparse
import gc
import json
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandbox_run  # noqa: E402


def measure(build_dir, snapshots, runs):
    world = sandbox_run.hourly_snapshots(sandbox_run.two_volume_instance(), snapshots)
    instance = world["instances"][0]["id"]
    sandbox = sandbox_run.Sandbox(build_dir, world)
    try:
        form = sandbox_run.describe_snapshots_form(world)
        before = sandbox_run.describe_instances_form(instance)
        # The tool is started by forking this process: with the world of
        # 100,000 snapshots still held (about 140 MB), copying its page
        # tables alone added some 6 ms to every start -> menu.
        del world
        gc.collect()
        # Alternated, so that both see the same load on a busy machine.
        sends = []
        fresh_sends = []
        first_bytes = []
        size = 0
        menus = []
        peaks = []
        for _ in range(runs):
            seconds, first, size = sandbox.signed_fetch_seconds(form, after=before)
            sends.append(seconds)
            first_bytes.append(first)
            fresh_sends.append(sandbox.signed_fetch_seconds(form)[0])
            tool = sandbox_run.Tool(build_dir, ["-i", instance, "-r", sandbox_run.REGION],
                                    sandbox.environment())
            try:
                seconds = tool.wait_for(sandbox_run.MENU_PROMPT)
            finally:
                tool.kill()
            peaks.append(tool.peak_rss_kb / 1024.0)
            if seconds is None:
                raise RuntimeError("the menu did not appear:\n" +
                                   tool.output.decode(errors="replace")[-2000:])
            menus.append(seconds)
    finally:
        sandbox.stop()
    send = statistics.median(sends)
    fresh = statistics.median(fresh_sends)
    menu = statistics.median(menus)
    return {"snapshots": snapshots, "body_MB": size / 1e6, "runs": runs,
            "send_s": send, "first_byte_s": statistics.median(first_bytes),
            "start_to_menu_s": menu, "ratio": menu / send,
            "send_new_connection_s": fresh, "ratio_new_connection": menu / fresh,
            "send_best_s": min(sends), "start_to_menu_best_s": min(menus),
            "tool_peak_MB": statistics.median(peaks),
            "send_runs": sends, "menu_runs": menus}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--snapshots", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=31)
    parser.add_argument("--json", action="store_true")
    a = parser.parse_args()
    r = measure(a.build_dir, a.snapshots, a.runs)
    if a.json:
        print(json.dumps(r))
        return
    print("DescribeSnapshots of %d snapshots (%.1f MB), median of %d (best):" %
          (r["snapshots"], r["body_MB"], a.runs))
    print("  sandbox send time (curl, body discarded): %6.3f s (%.3f s)  first byte after %.3f s" %
          (r["send_s"], r["send_best_s"], r["first_byte_s"]))
    print("    on a connection of its own:             %6.3f s" % r["send_new_connection_s"])
    print("  tool start -> menu on screen:             %6.3f s (%.3f s)" %
          (r["start_to_menu_s"], r["start_to_menu_best_s"]))
    print("  ratio of the medians:                     %6.2f x  (%.2f x the send on a connection"
          " of its own)" % (r["ratio"], r["ratio_new_connection"]))
    print("  tool peak memory up to the menu:          %6.0f MB" % r["tool_peak_MB"])


if __name__ == "__main__":
    main()
