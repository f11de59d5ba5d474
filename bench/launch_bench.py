#!/usr/bin/env python3
"""Launch-to-ready time and memory of the program, side by side with the bare
GTK + WebKitGTK window (bench/bare_window.c) loading the same page.

Each run starts one program in a private desktop session (the end-to-end
harness's Xvfb, openbox and session bus) against the local cloud service and
measures:
  ready  -- seconds from just before the process starts until the studio
            page's "load" report reaches the cloud service;
  memory -- the summed proportional set size (PSS) of the program and all its
            descendants (the web and network processes) 2 s after that.
The two programs alternate run by run, each from an empty cache and data
folder, so both see the same machine conditions. Medians are printed with the
program-to-bare ratio.

Usage:
  cmake --preset ci -DPELLIX_BENCH=ON && cmake --build --preset ci
  python3 bench/launch_bench.py --build-dir build/ci [--runs 7] [--json out.json]
"""

import argparse
import json
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import harness  # noqa: E402  (the end-to-end harness, shared on purpose)

SETTLE_SECONDS = 2.0
READY_TIMEOUT = 60.0


def pss_kib(pid):
    """PSS of one process in KiB, 0 if it is gone or unreadable."""
    try:
        text = pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text()
    except OSError:
        return 0
    for line in text.splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1])
    return 0


def reset_app_data(desktop):
    """Empties what a program may have kept from an earlier run (web cache,
    cookies, local storage), leaving the session's own handler files."""
    keep = {desktop.config / "mimeapps.list", desktop.config / "user-dirs.dirs",
            desktop.config / "user-dirs.locale", desktop.data / "applications"}
    for folder in (desktop.cache, desktop.data, desktop.config):
        for item in folder.iterdir():
            if item in keep:
                continue
            if item.is_dir() and not item.is_symlink():
                shutil.rmtree(item, ignore_errors=True)
            else:
                item.unlink(missing_ok=True)


def measure(desktop, cloud, argv, name):
    """One launch: (seconds to the page's load report, PSS KiB of the tree)."""
    reset_app_data(desktop)
    since = cloud.mark()
    started = time.time()
    process = desktop.spawn(argv, name=name)
    try:
        def loaded():
            if process.returncode() is not None:
                raise RuntimeError(f"{name} exited with {process.returncode()}:\n{process.stderr()[-2000:]}")
            return next((e for e in cloud.requests("/_report", since, cloud.port, "POST")
                         if isinstance(e.get("report"), dict) and e["report"].get("event") == "load"), None)

        entry = harness.wait_until(loaded, READY_TIMEOUT, f"{name} to load the page")
        ready = entry["time"] - started
        time.sleep(SETTLE_SECONDS)
        memory = sum(pss_kib(pid) for pid in process.tree())
        return ready, memory
    finally:
        process.stop()
        desktop.stop_processes()


def summarise(results):
    rows = {}
    for name, samples in results.items():
        ready = [s[0] for s in samples]
        memory = [s[1] for s in samples]
        rows[name] = {"ready_s": statistics.median(ready), "pss_mib": statistics.median(memory) / 1024.0,
                      "ready_samples": ready, "pss_kib_samples": memory}
    return rows


def main():
    parser = argparse.ArgumentParser(description="launch-to-ready and memory, program vs bare window")
    parser.add_argument("--build-dir", default=str(REPO / "build" / "ci"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--program", default=None, help="the program (default: <build>/src/pellix-studio)")
    parser.add_argument("--bare", default=None, help="the bare window (default: <build>/bench/ or tests/e2e/)")
    parser.add_argument("--json", default=None, help="also write the results here")
    args = parser.parse_args()

    build = pathlib.Path(args.build_dir).resolve()
    os.environ["PELLIX_BUILD_DIR"] = str(build)
    program = pathlib.Path(args.program) if args.program else build / "src" / "pellix-studio"
    bare = pathlib.Path(args.bare) if args.bare else next(
        (p for p in (build / "bench" / "pellix-bare-window", build / "tests" / "e2e" / "pellix-bare-window")
         if p.exists()), build / "bench" / "pellix-bare-window")
    for path in (program, bare):
        if not path.exists():
            parser.error(f"not built: {path}")

    root = pathlib.Path(tempfile.mkdtemp(prefix="pellix-bench-"))
    desktop = harness.Desktop(root)
    cloud = harness.Cloud(root / "cloud")
    results = {"bare window": [], "pellix-studio": []}
    try:
        desktop.start()
        cloud.start()
        page = cloud.url("/")
        contenders = {"bare window": [bare, page, harness.cert_path()], "pellix-studio": [program]}
        for run in range(args.runs):
            for name, argv in contenders.items():
                ready, memory = measure(desktop, cloud, argv, name.replace(" ", "-"))
                results[name].append((ready, memory))
                print(f"run {run + 1}/{args.runs} {name:14s} ready {ready:6.3f} s  PSS {memory / 1024:7.1f} MiB",
                      flush=True)
    finally:
        desktop.stop()
        cloud.stop()
        shutil.rmtree(root, ignore_errors=True)

    rows = summarise(results)
    base, ours = rows["bare window"], rows["pellix-studio"]
    print(f"\nmedians over {args.runs} runs")
    print(f"{'':14s} {'ready (s)':>10s} {'PSS (MiB)':>10s}")
    for name, row in rows.items():
        print(f"{name:14s} {row['ready_s']:10.3f} {row['pss_mib']:10.1f}")
    ratios = {"ready": ours["ready_s"] / base["ready_s"], "pss": ours["pss_mib"] / base["pss_mib"]}
    print(f"{'ratio':14s} {ratios['ready']:9.2f}x {ratios['pss']:9.2f}x  (target: at most 1.10x each)")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps({"runs": args.runs, "results": rows, "ratios": ratios},
                                                      indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
