#!/usr/bin/env python3
"""Bringing the running program back, timed where the user sees it: at the X
server. The program runs on the cloud service's small studio page in a
private desktop session (the end-to-end harness's Xvfb, openbox and session
bus, with a tray host); its window is closed to the tray and brought back,
alternately by the tray item "Open Pellix Studio" (the running program's own
floor: one D-Bus call) and by launching the program again. For each time:

  visible -- ms from the request until the X server maps the window;
  drawn   -- ms until the first drawing reaches the window after that
             (bench/frame_counter.c, XDamage on the window and its children).

Also per launch of each program: ready (s from start to the page's first
drawn frame, "painted"), PSS of its process tree 2 s later, and the time of
`pellix-studio --version` (wall ms, outside the session).

With --reference OLD, an older build's program runs too, block by block
interleaved with this build's, so the two compare within one run.

Usage:
  cmake --preset ci -DPELLIX_BENCH=ON && cmake --build --preset ci
  python3 bench/relaunch_bench.py --build-dir build/ci [--reference OLD/pellix-studio]
      [--blocks 3] [--rounds 3] [--version-runs 20] [--json out.json]
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

BENCH = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))

import launch_bench  # noqa: E402
from frames import FrameCounter  # noqa: E402
import real_page_bench  # noqa: E402
from launch_bench import Tree, harness  # noqa: E402

TITLE = "Pellix Studio"
HIDDEN_S = 2.0


def rounded(values):
    return [round(v) for v in values]


def version_ms(program, runs):
    """Wall ms of each `program --version`."""
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        subprocess.run([str(program), "--version"], check=True, capture_output=True)
        times.append((time.perf_counter() - started) * 1000)
    return times


def bring_back(session, counter, window, request):
    """Closes the window to the tray, waits, and runs `request`: ms to the
    window mapped and to the first drawing after that."""
    session.desktop.close(window)
    harness.wait_until(lambda: not session.desktop.mapped(window), 10, "the window to go")
    time.sleep(HIDDEN_S)
    counter.drain()
    requested = time.time() * 1000
    request()
    mapped = counter.wait("map", requested)
    drawn = counter.wait("damage", mapped)
    return mapped - requested, drawn - requested


def block(session, program, counter_program, rounds):
    """One launch of `program` and `rounds` of (tray, second launch)."""
    launch_bench.reset_app_data(session.desktop)
    since = session.cloud.mark()
    started = time.time()
    process = session.desktop.spawn([program], name="pellix-studio")
    tree = Tree(process, session.desktop)
    try:
        def painted_report():
            if process.returncode() is not None:
                raise RuntimeError(f"{program} exited with {process.returncode()}:\n{process.stderr()[-2000:]}")
            found = session.cloud.reports(since, event="painted")
            return found[0] if found else None

        painted = harness.wait_until(painted_report, real_page_bench.READY_TIMEOUT, "the page's first frame",
                                     interval=0.1)
        entry = next(e for e in session.cloud.requests("/_report", since, session.cloud.port, "POST")
                     if e.get("report") == painted)
        ready_s = entry["time"] - started
        time.sleep(real_page_bench.SETTLE_SECONDS)
        pss, _ = tree.memory()
        [window] = session.desktop.wait_window(TITLE, pid=process.pid)
        open_call = session.open_item_call()
        counter = FrameCounter(counter_program, session.desktop, window)
        found = {"tray": [], "launch": []}
        try:
            for _ in range(rounds):
                found["tray"].append(bring_back(session, counter, window, lambda: session.desktop.run(open_call)))
                found["launch"].append(bring_back(session, counter, window,
                                                  lambda: session.desktop.run([program])))
        finally:
            counter.stop()
        return {"ready_s": ready_s, "pss_kib": pss, **{f"{how}_{what}_ms": [t[i] for t in times]
                                                       for how, times in found.items()
                                                       for i, what in enumerate(("visible", "drawn"))}}
    finally:
        process.stop()
        session.desktop.stop_processes()


COLUMNS = [("ready_s", "ready s", "{:8.2f}"), ("pss_kib", "PSS MiB", "{:8.0f}"),
           ("tray_visible_ms", "tray vis", "{:8.0f}"), ("tray_drawn_ms", "tray drw", "{:8.0f}"),
           ("launch_visible_ms", "2nd vis", "{:8.0f}"), ("launch_drawn_ms", "2nd drw", "{:8.0f}"),
           ("version_ms", "vers ms", "{:8.1f}")]


def main():
    parser = argparse.ArgumentParser(description="second launch against the tray, and --version")
    parser.add_argument("--build-dir", default=str(launch_bench.REPO / "build" / "ci"))
    parser.add_argument("--program", default=None, help="the program (default: <build>/src/pellix-studio)")
    parser.add_argument("--reference", default=None, help="an older build's program, run interleaved")
    parser.add_argument("--reference-build-dir", default=None,
                        help="the build folder the reference was built in (its local cloud certificate; default:"
                             " the folder above the reference's src/)")
    parser.add_argument("--blocks", type=int, default=3, help="launches of each program")
    parser.add_argument("--rounds", type=int, default=3, help="tray shows and second launches per launch")
    parser.add_argument("--version-runs", type=int, default=20)
    parser.add_argument("--json", default=None)
    args = parser.parse_args()
    build = pathlib.Path(args.build_dir).resolve()
    os.environ["PELLIX_BUILD_DIR"] = str(build)
    # Each program with the build folder whose local cloud certificate it
    # trusts: each block runs in a session of its own, against that
    # folder's cloud service.
    programs = {"this build": (pathlib.Path(args.program) if args.program else build / "src" / "pellix-studio",
                               build)}
    if args.reference:
        reference = pathlib.Path(args.reference).resolve()
        programs["reference"] = (reference, pathlib.Path(args.reference_build_dir or reference.parents[1]).resolve())
    counter = build / "bench" / "pellix-frame-counter"
    for path in (*(program for program, _ in programs.values()), counter):
        if not path.exists():
            parser.error(f"not built: {path}")

    samples = {name: [] for name in programs}
    versions = {name: [] for name in programs}
    for n in range(args.blocks):
        for name, (program, program_build) in programs.items():
            os.environ["PELLIX_BUILD_DIR"] = str(program_build)
            with real_page_bench.Session(args, heavy_page=False) as session:
                figures = block(session, program, counter, args.rounds)
                samples[name].append(figures)
                versions[name] += version_ms(program, args.version_runs)
                print(f"block {n + 1}/{args.blocks} {name:12s} ready {figures['ready_s']:5.2f} s  "
                      f"PSS {figures['pss_kib'] / 1024:5.0f} MiB  ms to visible, drawn: tray "
                      f"{rounded(figures['tray_visible_ms'])} {rounded(figures['tray_drawn_ms'])}  second launch "
                      f"{rounded(figures['launch_visible_ms'])} {rounded(figures['launch_drawn_ms'])}", flush=True)
    rows = {}
    for name, blocks in samples.items():
        row = {"ready_s": statistics.median(b["ready_s"] for b in blocks),
               "pss_kib": statistics.median(b["pss_kib"] for b in blocks) / 1024,
               "version_ms": statistics.median(versions[name])}
        for key in ("tray_visible_ms", "tray_drawn_ms", "launch_visible_ms", "launch_drawn_ms"):
            row[key] = statistics.median(t for b in blocks for t in b[key])
        rows[name] = row
    print(f"\nmedians ({args.blocks} launches of each program, {args.rounds} tray shows and second launches each;"
          f" {args.version_runs} --version runs after each launch)")
    print(f"{'':14s}" + "".join(f"{label:>9s}" for _, label, _ in COLUMNS))
    for name, row in rows.items():
        print(f"{name:14s}" + "".join(" " + fmt.format(row[key]) for key, _, fmt in COLUMNS))
    ratios = {}
    for name, row in rows.items():
        ratios[f"{name}: second launch / tray"] = {
            "visible": row["launch_visible_ms"] / row["tray_visible_ms"],
            "drawn": row["launch_drawn_ms"] / row["tray_drawn_ms"]}
    if "reference" in rows:
        new, old = rows["this build"], rows["reference"]
        ratios["this build / reference"] = {key: new[key] / old[key] for key, *_ in COLUMNS if old[key]}
    print()
    for label, values in ratios.items():
        print(f"{label:36s} " + "  ".join(f"{k} {v:5.2f}x" for k, v in values.items()))
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps({"samples": samples, "versions_ms": versions,
                                                       "medians": rows, "ratios": ratios}, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
