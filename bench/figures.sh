#!/usr/bin/env bash
# Prints every performance figure side by side: bench/figures.py on a build
# with the benchmarks. Usage: bench/figures.sh [BUILD_DIR] [--skip-downtime]
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-$repo/build}
shift || true
exec /usr/bin/python3 "$repo/bench/figures.py" "$build_dir" "$@"
