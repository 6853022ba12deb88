#!/usr/bin/python3
"""Start -> menu against the AWS CLI listing the same snapshots, both from
the same sandbox, for 100,000 snapshots (hourly, two volumes).

  /usr/bin/python3 bench/aws_cli_listing.py BUILD_DIR [--snapshots N] [--runs R]

The AWS CLI is `aws ec2 describe-snapshots` with the filter and owner the
tool sends, its output thrown away: what an operator waits for to see the
same listing by hand. Start -> menu is from starting the tool in a
pseudo-terminal until the restore point menu is on its screen. Each is the
median of R runs, alternated so that both see the same load. Skipped, and
says so, when no `aws` is on the PATH.
"""
import argparse
import gc
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandbox_run  # noqa: E402


def aws_cli_seconds(aws, world, env):
    volumes = ",".join(v["id"] for v in world["volumes"])
    command = [aws, "ec2", "describe-snapshots", "--region", sandbox_run.REGION,
               "--owner-ids", "self", "--filters", "Name=volume-id,Values=" + volumes,
               "--output", "json"]
    start = time.monotonic()
    subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                   check=True)
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--snapshots", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=3)
    a = parser.parse_args()
    aws = shutil.which("aws")
    if aws is None:
        print("no aws on the PATH: skipped")
        return

    world = sandbox_run.hourly_snapshots(sandbox_run.two_volume_instance(), a.snapshots)
    instance = world["instances"][0]["id"]
    sandbox = sandbox_run.Sandbox(a.build_dir, world)
    volumes_only = {"volumes": world["volumes"]}
    # The tool is forked from this process: the world is not kept around
    # for it to copy.
    del world
    gc.collect()
    cli_runs, menu_runs = [], []
    try:
        env = sandbox.environment()
        for _ in range(a.runs):
            cli_runs.append(aws_cli_seconds(aws, volumes_only, env))
            tool = sandbox_run.Tool(a.build_dir, ["-i", instance, "-r", sandbox_run.REGION], env)
            try:
                seconds = tool.wait_for(sandbox_run.MENU_PROMPT)
            finally:
                tool.kill()
            if seconds is None:
                raise RuntimeError("the menu did not appear:\n" +
                                   tool.output.decode(errors="replace")[-2000:])
            menu_runs.append(seconds)
    finally:
        sandbox.stop()
    cli = statistics.median(cli_runs)
    menu = statistics.median(menu_runs)
    print("%d snapshots, median of %d runs (best):" % (a.snapshots, a.runs))
    print("  aws ec2 describe-snapshots:   %7.3f s (%.3f s)" % (cli, min(cli_runs)))
    print("  tool start -> menu on screen: %7.3f s (%.3f s)" % (menu, min(menu_runs)))
    print("  the tool is %.1f x faster" % (cli / menu))


if __name__ == "__main__":
    main()
