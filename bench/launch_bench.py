#!/usr/bin/env python3
"""Launch-to-ready time, memory and CPU of the program, side by side with the
bare GTK + WebKitGTK window (bench/bare_window.c) with and without the
engine's compositing, and with Chromium in app mode, all loading the same page.

Each launch starts one program in a private desktop session (the end-to-end
harness's Xvfb, openbox and session bus) against the local cloud service and
measures:
  ready    -- seconds from just before the process starts until the studio
              page's "load" report reaches the cloud service;
  PSS, USS -- summed over the program and every process it started (web,
              network, GPU, zygote...), 2 s after ready;
  CPU      -- user + system seconds of that process tree from start to
              ready, then over the 20 s after ready in two halves (0-10 s and
              10-20 s; the second half is the settled idle cost);
  busy     -- the whole machine's busy share (all cores) during the launch,
              so that rounds disturbed by other work on the machine show.
The contenders run interleaved, one of each per round, each from an empty
cache, data and configuration folder. Medians are printed with the ratios.

"pellix-studio unconfined" is the program with the page's sandbox off (a
test build told there is no bubblewrap), for the sandbox's own cost.
The bare window without compositing is the same program with the engine's
own switch for it (WEBKIT_DISABLE_COMPOSITING_MODE=1); "bare nc, sandboxed"
also runs its page in the engine's sandbox (WEBKIT_FORCE_SANDBOX=1), as the
program does. Chromium runs with a
fresh profile, `--app`, the local certificate pinned by its SPKI hash and
`--no-sandbox` only when run as root; it is left out when not installed.

Usage:
  cmake --preset ci -DPELLIX_BENCH=ON && cmake --build --preset ci
  python3 bench/launch_bench.py --build-dir build/ci [--runs 7] [--after 20] [--json out.json]
"""

import argparse
import base64
import hashlib
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import harness  # noqa: E402  (the end-to-end harness, shared on purpose)

SETTLE_SECONDS = 2.0
READY_TIMEOUT = 60.0
SAMPLE_INTERVAL = 0.1
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

PROGRAM = "pellix-studio"
# The same program with the page's sandbox off: a test build's hook makes the
# program find no bubblewrap, so it runs the page unconfined (and says so).
PROGRAM_UNCONFINED = "pellix-studio unconfined"
BARE = "bare window"
BARE_NC = "bare, no compositing"
# The bare window with its page in the engine's own sandbox (the engine's
# switch for it), in the program's rendering mode here: what the program's
# start costs beyond the engine's once both confine the page.
BARE_NC_SANDBOXED = "bare nc, sandboxed"
CHROMIUM = "chromium --app"


# -- what the kernel tells ----------------------------------------------------


def smaps_kib(pid):
    """(PSS, USS) of one process in KiB; zeros if it is gone or unreadable."""
    try:
        text = pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text()
    except OSError:
        return 0, 0
    fields = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
            fields[parts[0][:-1]] = int(parts[1])
    uss = fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0) + fields.get("Private_Hugetlb", 0)
    return fields.get("Pss", 0), uss


def cpu_seconds(pid):
    """User + system seconds of one process (its own threads), None if gone."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = stat[stat.rfind(")") + 2:].split()
    # utime, stime, cutime, cstime: fields 14-17 of stat, 12-15 after the name.
    return sum(int(f) for f in fields[11:15]) / CLOCK_TICKS


def machine_ticks():
    """(busy, total) jiffies of all cores since boot."""
    values = [int(v) for v in pathlib.Path("/proc/stat").read_text().splitlines()[0].split()[1:]]
    idle = values[3] + (values[4] if len(values) > 4 else 0)  # idle + iowait
    total = sum(values[:8])  # guest time is already inside user time
    return total - idle, total


class Tree:
    """The launched process and everything it started. Processes that end
    keep the CPU time last seen for them, so a tree's CPU time never falls."""

    def __init__(self, process, desktop):
        self.process = process
        self.desktop = desktop
        self.seen = {}

    def pids(self, wide=False):
        pids = set(self.process.tree())
        if wide:
            # Helpers that detach from the launched process (a crash
            # handler, say) still carry the session's home.
            services = {popen.pid for popen in self.desktop._services}
            pids |= set(harness.pids_with_home(self.desktop.home)) - services
        return pids

    def cpu(self, wide=False):
        for pid in self.pids(wide):
            seconds = cpu_seconds(pid)
            if seconds is not None:
                self.seen[pid] = max(seconds, self.seen.get(pid, 0.0))
        return sum(self.seen.values())

    def memory(self):
        pss = uss = 0
        for pid in self.pids(wide=True):
            p, u = smaps_kib(pid)
            pss += p
            uss += u
        return pss, uss


# -- the contenders -----------------------------------------------------------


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


def spki_hash(cert):
    """base64 of the SHA-256 of the certificate's SubjectPublicKeyInfo."""
    pem = subprocess.run(["openssl", "x509", "-in", str(cert), "-noout", "-pubkey"], check=True,
                         capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=pem, check=True,
                         capture_output=True).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


def chromium_argv(chromium, page, cert, profile):
    argv = [chromium, f"--app={page}", f"--user-data-dir={profile}",
            f"--ignore-certificate-errors-spki-list={spki_hash(cert)}",
            "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-quic", "--disable-default-apps",
            "--password-store=basic", "--window-size=1280,840"]
    if os.geteuid() == 0:
        argv.append("--no-sandbox")
    return argv


def measure(desktop, cloud, argv, name, after, env):
    """One launch; a dict of the figures named in the module's comment."""
    reset_app_data(desktop)
    since = cloud.mark()
    busy0, total0 = machine_ticks()
    started = time.time()
    process = desktop.spawn(argv, name=name.replace(" ", "-").replace(",", ""), **env)
    tree = Tree(process, desktop)
    try:
        def loaded():
            if process.returncode() is not None:
                raise RuntimeError(f"{name} exited with {process.returncode()}:\n{process.stderr()[-2000:]}")
            tree.cpu()
            return next((e for e in cloud.requests("/_report", since, cloud.port, "POST")
                         if isinstance(e.get("report"), dict) and e["report"].get("event") == "load"), None)

        entry = harness.wait_until(loaded, READY_TIMEOUT, f"{name} to load the page", interval=SAMPLE_INTERVAL)
        ready_at = time.time()
        ready = entry["time"] - started
        cpu_ready = tree.cpu(wide=True)

        def sample_until(moment):
            while time.time() < moment:
                tree.cpu()
                time.sleep(min(1.0, max(0.0, moment - time.time())))
            return tree.cpu(wide=True)

        sample_until(ready_at + SETTLE_SECONDS)
        pss, uss = tree.memory()
        cpu_first = sample_until(ready_at + after / 2)
        cpu_second = sample_until(ready_at + after)
        busy1, total1 = machine_ticks()
        return {"ready_s": ready, "pss_kib": pss, "uss_kib": uss, "cpu_to_ready_s": cpu_ready,
                "cpu_after_first_s": cpu_first - cpu_ready, "cpu_after_second_s": cpu_second - cpu_first,
                "machine_busy": (busy1 - busy0) / max(1, total1 - total0)}
    finally:
        process.stop()
        desktop.stop_processes()


# -- the table ----------------------------------------------------------------

COLUMNS = [("ready_s", "ready s", 1, "{:8.3f}"), ("pss_kib", "PSS MiB", 1024, "{:8.1f}"),
           ("uss_kib", "USS MiB", 1024, "{:8.1f}"), ("cpu_to_ready_s", "CPU→rdy", 1, "{:8.3f}"),
           ("cpu_after_first_s", "CPU 0-½", 1, "{:8.3f}"), ("cpu_after_second_s", "CPU ½-1", 1, "{:8.3f}"),
           ("machine_busy", "busy", 0.01, "{:7.0f}%")]


def summarise(results):
    rows = {}
    for name, samples in results.items():
        if samples:
            rows[name] = {key: statistics.median(s[key] for s in samples) for key, *_ in COLUMNS}
    return rows


def ratio(rows, a, b, key):
    if a in rows and b in rows and rows[b][key]:
        return rows[a][key] / rows[b][key]
    return None


def print_table(rows, runs, after):
    print(f"\nmedians over {runs} rounds (CPU in seconds; after-ready window {after:.0f} s in two halves)")
    print(f"{'':22s}" + "".join(f"{title:>9s}" for _, title, *_ in COLUMNS))
    for name, row in rows.items():
        print(f"{name:22s}" + "".join(" " + fmt.format(row[key] / scale) for key, _, scale, fmt in COLUMNS))
    print()
    ratios = {}
    for label, a, b in ((f"{PROGRAM} / {PROGRAM_UNCONFINED}", PROGRAM, PROGRAM_UNCONFINED),
                        (f"{PROGRAM} / {BARE}", PROGRAM, BARE), (f"{PROGRAM} / {BARE_NC}", PROGRAM, BARE_NC),
                        (f"{PROGRAM} / {BARE_NC_SANDBOXED}", PROGRAM, BARE_NC_SANDBOXED),
                        (f"{PROGRAM} / {CHROMIUM}", PROGRAM, CHROMIUM), (f"{BARE_NC} / {BARE}", BARE_NC, BARE)):
        values = {key: ratio(rows, a, b, key) for key in ("ready_s", "pss_kib", "cpu_after_second_s")}
        if values["ready_s"] is None:
            continue
        ratios[label] = values
        idle = values["cpu_after_second_s"]
        print(f"{label:42s} ready {values['ready_s']:5.2f}x  PSS {values['pss_kib']:5.2f}x  settled CPU "
              + (f"{idle:5.2f}x" if idle is not None else "  n/a"))
    return ratios


def main():
    parser = argparse.ArgumentParser(description="launch-to-ready, memory and CPU: program, bare window, Chromium")
    parser.add_argument("--build-dir", default=str(REPO / "build" / "ci"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--after", type=float, default=20.0, help="seconds of CPU measured after ready")
    parser.add_argument("--program", default=None, help="the program (default: <build>/src/pellix-studio)")
    parser.add_argument("--bare", default=None, help="the bare window (default: <build>/bench/ or tests/e2e/)")
    parser.add_argument("--chromium", default=shutil.which("chromium"), help="Chromium ('' to leave it out)")
    parser.add_argument("--only", action="append", default=None, help="measure only this contender (repeatable)")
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
    results = {}
    try:
        desktop.start()
        cloud.start()
        page = cloud.url("/")
        cert = harness.cert_path()
        contenders = {PROGRAM: ([program], {}),
                      PROGRAM_UNCONFINED: ([program], {"PELLIX_TEST_BWRAP": str(root / "no-bwrap")}),
                      BARE: ([bare, page, cert], {}),
                      BARE_NC: ([bare, page, cert], {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}),
                      BARE_NC_SANDBOXED: ([bare, page, cert], {"WEBKIT_DISABLE_COMPOSITING_MODE": "1",
                                                                "WEBKIT_FORCE_SANDBOX": "1"})}
        if args.chromium:
            contenders[CHROMIUM] = (chromium_argv(args.chromium, page, cert, desktop.config / "chromium-profile"),
                                    {})
        if args.only:
            contenders = {k: v for k, v in contenders.items() if k in args.only}
        results = {name: [] for name in contenders}
        for run in range(args.runs):
            for name, (argv, env) in contenders.items():
                figures = measure(desktop, cloud, argv, name, args.after, env)
                results[name].append(figures)
                print(f"round {run + 1}/{args.runs} {name:22s} ready {figures['ready_s']:6.3f} s  "
                      f"PSS {figures['pss_kib'] / 1024:7.1f} MiB  USS {figures['uss_kib'] / 1024:7.1f} MiB  "
                      f"CPU {figures['cpu_to_ready_s']:5.2f} | {figures['cpu_after_first_s']:5.2f} | "
                      f"{figures['cpu_after_second_s']:5.2f} s  busy {figures['machine_busy'] * 100:3.0f}%",
                      flush=True)
    finally:
        desktop.stop()
        cloud.stop()
        shutil.rmtree(root, ignore_errors=True)

    rows = summarise(results)
    ratios = print_table(rows, args.runs, args.after)
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps({"runs": args.runs, "after_s": args.after, "medians": rows,
                                                       "ratios": ratios, "samples": results}, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
