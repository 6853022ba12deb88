#!/usr/bin/python3
"""In-place restore downtime, fixed waits against --poll-waits, side by side
with the limit EC2's own transitions set.

  /usr/bin/python3 bench/downtime.py BUILD_DIR [--stop S] [--detach S] [--attach S]

Two sandboxes whose stop, detach and attach take the given seconds (default
20, 3 and 3), one tool run each, at the same time: one with the fixed waits,
one with --poll-waits. The downtime is StopInstances -> StartInstances in
each sandbox's request log. The limit is the sum of the sandbox's
transition times (stop, then the detaches, then the attaches, each set of
volumes moving together); each downtime is printed as a ratio to it, and
--poll-waits is checked against the limit plus one poll interval per wait.
Takes as long as the fixed waits (2.5 minutes or more).
"""
import argparse
import datetime
import json
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandbox_run  # noqa: E402

# restore/wait.h: how often --poll-waits looks.
POLL_SECONDS = 2


def log_time(entry):
    return datetime.datetime.strptime(entry["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def one_run(build_dir, lifecycle, extra, results, key):
    world = sandbox_run.hourly_snapshots(sandbox_run.two_volume_instance(lifecycle=lifecycle), 4)
    instance = world["instances"][0]["id"]
    sandbox = sandbox_run.Sandbox(build_dir, world)
    try:
        tool = sandbox_run.Tool(build_dir, ["-i", instance, "-r", sandbox_run.REGION, "-o", "yes"] +
                                extra, sandbox.environment())
        try:
            if tool.wait_for(sandbox_run.MENU_PROMPT) is None:
                raise RuntimeError("no menu:\n" + tool.output.decode(errors="replace"))
            tool.write(b"\r")
            status = tool.wait_exit(1200)
        finally:
            tool.kill()
        calls = sandbox.requests()
    finally:
        sandbox.stop()
    stop = [log_time(c) for c in calls if c["action"] == "StopInstances"]
    start = [log_time(c) for c in calls if c["action"] == "StartInstances"]
    if status != 0 or not stop or not start:
        results[key] = {"error": "run failed (status %s):\n%s" %
                        (status, tool.output.decode(errors="replace")[-3000:])}
        return
    results[key] = {"downtime_s": start[-1] - stop[0],
                    "describe_calls": sum(c["action"].startswith("Describe") for c in calls)}


def measure(build_dir, stop, detach, attach):
    lifecycle = {"instance_stopping_seconds": stop, "volume_detaching_seconds": detach,
                 "volume_attaching_seconds": attach}
    results = {}
    runs = [threading.Thread(target=one_run, args=(build_dir, lifecycle, extra, results, key))
            for key, extra in (("fixed", []), ("poll", ["--poll-waits"]))]
    for t in runs:
        t.start()
    for t in runs:
        t.join()
    for key in ("fixed", "poll"):
        if "error" in results[key]:
            raise RuntimeError(key + ": " + results[key]["error"])
    limit = stop + detach + attach
    for key in ("fixed", "poll"):
        results[key]["ratio_to_limit"] = results[key]["downtime_s"] / limit
    return {"transitions_s": lifecycle, "limit_s": limit,
            # The tool's three waits (stop, detach, attach) may each overrun
            # by one poll interval.
            "poll_bound_s": limit + 3 * POLL_SECONDS,
            "fixed": results["fixed"], "poll": results["poll"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--stop", type=float, default=20)
    parser.add_argument("--detach", type=float, default=3)
    parser.add_argument("--attach", type=float, default=3)
    parser.add_argument("--json", action="store_true")
    a = parser.parse_args()
    r = measure(a.build_dir, a.stop, a.detach, a.attach)
    if a.json:
        print(json.dumps(r))
        return
    print("In-place downtime, StopInstances -> StartInstances (stop %gs, detach %gs, attach %gs):"
          % (a.stop, a.detach, a.attach))
    print("  limit (sum of the transitions): %6.1f s  1.00 x" % r["limit_s"])
    print("  --poll-waits:                   %6.1f s  %.2f x  (bound: limit + 3 polls = %.1f s: %s)"
          % (r["poll"]["downtime_s"], r["poll"]["ratio_to_limit"], r["poll_bound_s"],
             "within" if r["poll"]["downtime_s"] <= r["poll_bound_s"] else "OVER"))
    print("  fixed waits:                    %6.1f s  %.2f x"
          % (r["fixed"]["downtime_s"], r["fixed"]["ratio_to_limit"]))


if __name__ == "__main__":
    main()
