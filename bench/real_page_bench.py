#!/usr/bin/env python3
"""The program on a heavy real page: interaction, hours hidden in the tray and
a day's use compressed into an hour, side by side with the bare GTK +
WebKitGTK window (bench/bare_window.c) and Chromium in app mode.

The page is a third-party code editor from the npm registry holding a
20,000-line document (bench/page/editor.js), which the local cloud service
serves at the studio's address in its bench mode, so the program loads it
unchanged. Run bench/setup once first (Chromium, and the editor as
bench/package-lock.json pins it).

Three parts, each in a private desktop session (the end-to-end harness's
Xvfb, openbox and session bus, with a tray host and a notification service):

interaction -- each contender is launched from an empty cache, data and
    configuration folder; once the page reports "ready" (the editor has drawn
    its document) and 2 s more have passed, the PSS of its process tree is
    taken; then the editor is driven for 10 s with real input through the X
    server (wheel scrolling, a drag selection, typing) while the page records
    every animation frame's interval, and bench/frame_counter.c counts the
    frames that reach the X server for the window (XDamage; what a user sees,
    whatever the engine's own scheduling of callbacks). Figures: ready time,
    PSS, animation frames per second, p50/p95/p99 frame interval, frames over
    50 ms, drawn frames per second and their p95 interval, the tree's CPU and
    the X server's CPU during the interaction, and the machine's busy share
    (all cores) during the run, so that rounds disturbed by other work show.
    Contenders run interleaved, one of each per round; medians and ratios.

hidden -- the program's window is closed to the tray, and the bare window
    (in the program's rendering mode) is minimised, both at once and under
    the same page with a clock, an animation and a request every 5 s running.
    Figures over the hidden period: the tree's CPU (and its share of one
    core), wake-ups (context switches of all its threads), PSS at 1 minute
    and at the end, and what the page ran while hidden (animation frames,
    timer ticks, requests). Then each is brought back (the tray item
    "Open Pellix Studio"; un-minimising the bare window) and the time from
    the request to the page's first drawn frame is measured (the page stamps
    the second animation frame after it became visible). The program is
    then closed to the tray three more times and brought back each time by
    a second launch, timed the same way.

soak -- the program alone for --soak-minutes: the page sends a notification
    every 10 s; every minute it is reloaded, zoomed in and out, hidden and
    shown; a sign-in through the system browser completes every 5 minutes.
    The program's memory (PSS of the tree, and of the program itself), open
    descriptors and threads are sampled each minute, with the fitted slope
    per hour.

Usage:
  bench/setup
  cmake --preset ci -DPELLIX_BENCH=ON && cmake --build --preset ci
  python3 bench/real_page_bench.py --build-dir build/ci [--parts interaction,hidden,soak]
      [--runs 3] [--hidden-minutes 5] [--soak-minutes 60] [--json out.json]
"""

import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BENCH = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))

import launch_bench  # noqa: E402  (its kernel readings, contenders and the harness)
from frames import FrameCounter, painted_intervals  # noqa: E402
from launch_bench import BARE, BARE_NC, CHROMIUM, PROGRAM, Tree, cpu_seconds, harness  # noqa: E402

SYSTEM_PYTHON = "/usr/bin/python3"  # the tray helper needs GObject bindings
STATUS_NOTIFIER = launch_bench.REPO / "tests" / "e2e" / "status_notifier.py"
TITLES = ("Pellix Studio", "Bare Window")
OPEN_ITEM = "Open Pellix Studio"
READY_TIMEOUT = 120.0
SETTLE_SECONDS = 2.0
LONG_FRAME_MS = 50.0
SETTLE_HIDDEN_S = 60.0
WORKERS_QUIET_S = 0.2  # CPU seconds of the page's workers per 10 s that count as idle
SETTLE_WORKERS_LIMIT_S = 300.0
# The user agent the program's windows send: pages (this editor among them)
# pick their code paths by it.
PROGRAM_USER_AGENT = ("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
                      "PellixStudioDesktop/1")
BARE_NC_AGENT = "bare nc, program's agent"


# -- what the kernel tells, beyond launch_bench ------------------------------


def living_threads(pids):
    """(process name, /proc folder) of each living thread of these processes."""
    for pid in pids:
        try:
            process = pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tasks:
            yield process, pathlib.Path(f"/proc/{pid}/task/{tid}")


def wakeups(pids):
    """Context switches of each living thread of these processes, by thread
    id (each one is the thread waking up or being woken)."""
    found = {}
    for _, folder in living_threads(pids):
        try:
            text = (folder / "status").read_text()
        except OSError:
            continue
        for line in text.splitlines():
            if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                found[int(folder.name)] = found.get(int(folder.name), 0) + int(line.split()[1])
    return found


def thread_times(pids):
    """CPU seconds by "process name/thread name" over these processes' living
    threads: where the work goes (the web process's main thread, its painting
    and compositing threads, the UI process...). Keys ending in " wait" hold
    the seconds those threads were ready to run but waited for a core (the
    scheduler's run-queue delay): on a busy machine, where a frame's time goes
    when it is not spent working."""
    found = {}
    for process, folder in living_threads(pids):
        try:
            stat = (folder / "stat").read_text()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rfind(")")]
        fields = stat[stat.rfind(")") + 2:].split()
        key = f"{process}/{name}"
        found[key] = found.get(key, 0.0) + (int(fields[11]) + int(fields[12])) / launch_bench.CLOCK_TICKS
        try:
            waited = int((folder / "schedstat").read_text().split()[1]) / 1e9
        except (OSError, IndexError, ValueError):
            continue
        found[key + " wait"] = found.get(key + " wait", 0.0) + waited
    return found


def descriptor_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def thread_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0


class Cpu:
    """CPU seconds of a tree, of the X server and of the whole machine
    between start() and stop()."""

    def __init__(self, tree, xserver_pid):
        self.tree = tree
        self.xserver_pid = xserver_pid

    def start(self):
        self.tree0 = self.tree.cpu(wide=True)
        self.x0 = cpu_seconds(self.xserver_pid) or 0.0
        self.busy0, self.total0 = launch_bench.machine_ticks()
        self.wake0 = wakeups(self.tree.pids(wide=True))
        self.wake_seen = dict(self.wake0)
        self.threads0 = thread_times(self.tree.pids(wide=True))
        self.t0 = time.monotonic()
        return self

    def sample(self):
        """Notes the wake-ups of threads that may end before stop()."""
        self.tree.cpu()
        for tid, count in wakeups(self.tree.pids(wide=True)).items():
            self.wake_seen[tid] = max(count, self.wake_seen.get(tid, 0))

    def threads(self, top=8):
        """The threads that worked most since start(), CPU seconds each, and
        the run-queue wait of the tree's threads altogether ("all wait")."""
        now = thread_times(self.tree.pids(wide=True))
        # Threads come and go under one name: a name whose total fell lost a
        # thread, and counts from zero.
        used = {k: v - self.threads0.get(k, 0.0) if v >= self.threads0.get(k, 0.0) else v for k, v in now.items()}
        work = {k: v for k, v in used.items() if not k.endswith(" wait") and v > 0}
        busiest = sorted(work, key=lambda k: -work[k])[:top]
        found = {}
        for key in busiest:
            found[key] = round(work[key], 2)
            found[key + " wait"] = round(used.get(key + " wait", 0.0), 2)
        found["all wait"] = round(sum(v for k, v in used.items() if k.endswith(" wait")), 2)
        return found

    def woken(self):
        self.sample()
        return sum(count - self.wake0.get(tid, 0) for tid, count in self.wake_seen.items())

    def stop(self):
        busy1, total1 = launch_bench.machine_ticks()
        return {"seconds": time.monotonic() - self.t0,
                "cpu_s": self.tree.cpu(wide=True) - self.tree0,
                "x_cpu_s": (cpu_seconds(self.xserver_pid) or 0.0) - self.x0,
                "wakeups": self.woken(),
                "machine_busy": (busy1 - self.busy0) / max(1, total1 - self.total0)}


class OwnTree(Tree):
    """Only the launched process and its descendants: when two contenders
    run in one session at once, the session-wide view would count each
    other's processes (the engine's processes are children of the program,
    inside the sandbox or not)."""

    def pids(self, wide=False):
        return set(self.process.tree())


def percentile(sorted_values, p):
    if not sorted_values:
        return 0.0
    index = min(len(sorted_values) - 1, max(0, round(p / 100 * (len(sorted_values) - 1))))
    return sorted_values[index]


def frame_figures(intervals):
    ordered = sorted(intervals)
    total_ms = sum(intervals)
    return {"frames": len(intervals), "fps": len(intervals) / (total_ms / 1000) if total_ms else 0.0,
            "p50_ms": percentile(ordered, 50), "p95_ms": percentile(ordered, 95),
            "p99_ms": percentile(ordered, 99), "long_frames": sum(1 for v in intervals if v > LONG_FRAME_MS)}


def slope_per_hour(samples, key):
    """Least-squares slope of samples[key] against samples["minute"], per hour."""
    xs = [s["minute"] / 60 for s in samples]
    ys = [s[key] for s in samples]
    if len(xs) < 2:
        return 0.0
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx if sxx else 0.0


# -- the session --------------------------------------------------------------


class Session:
    """One desktop, the cloud service in bench mode, a tray host and a
    notification service; the contenders' command lines."""

    def __init__(self, args, heavy_page=True):
        self.args = args
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="pellix-real-bench-"))
        self.desktop = harness.Desktop(self.root)
        # Without the heavy page: the cloud service's own small studio page.
        self.cloud = harness.Cloud(self.root / "cloud", extra_args=["--bench", str(BENCH)] if heavy_page else [])
        self.tray_log = self.root / "tray.jsonl"
        self.frame_counter = pathlib.Path(args.build_dir).resolve() / "bench" / "pellix-frame-counter"

    def __enter__(self):
        try:
            self.desktop.start()
            self.cloud.start()
            self.start_bus_helper([STATUS_NOTIFIER, "watcher", self.tray_log], "status-notifier")
            self.desktop.notification_log = self.desktop.logs / "notifications.jsonl"
            self.start_bus_helper([harness.NOTIFICATION_SERVICE, self.desktop.notification_log],
                                  "notification-service")
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.desktop.stop()
        self.cloud.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def start_bus_helper(self, argv, name):
        """A tray host or notification service for the whole session: started
        as one of the session's services, so that stopping a contender's
        processes between rounds leaves it running."""
        helper = harness.Process([SYSTEM_PYTHON, *argv], self.desktop.env(), self.desktop.logs, name)
        self.desktop._services.append(helper.popen)

        def ready():
            if helper.returncode() is not None:
                raise RuntimeError(f"{name} did not start:\n{helper.stderr()}")
            return "ready" in helper.stdout()

        harness.wait_until(ready, what=f"{name} to own its name")

    @property
    def xserver_pid(self):
        return self.desktop._services[0].pid

    def contenders(self):
        args = self.args
        page = self.cloud.url("/")
        cert = harness.cert_path()
        # A bench build's switch: the program with another cache model (the
        # shipped one keeps pages left by navigation for going back).
        program_env = {"PELLIX_TEST_CACHE_MODEL": args.cache_model} if args.cache_model else {}
        found = {PROGRAM: ([args.program], program_env), BARE_NC: ([args.bare, page, cert],
                                                         {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}),
                 BARE: ([args.bare, page, cert], {})}
        if args.chromium:
            profile = self.desktop.config / "chromium-profile"
            found[CHROMIUM] = (launch_bench.chromium_argv(args.chromium, page, cert, profile), {})
        if args.bare_with_program_agent:
            found[BARE_NC_AGENT] = ([args.bare, page, cert, PROGRAM_USER_AGENT],
                                    {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"})
        if args.compiler_variants:
            argv, env = found[PROGRAM]
            for label, extra in COMPILER_VARIANTS.items():
                found[label] = (argv, {**env, **extra})
        for variant in args.variant or []:
            # LABEL=BASE[:NAME=VALUE[,NAME=VALUE...]]: a contender run with
            # more environment, for trying the engine's switches.
            label, _, rest = variant.partition("=")
            base, _, assignments = rest.partition(":")
            if base not in found:
                raise SystemExit(f"--variant {variant!r}: no contender {base!r}")
            argv, env = found[base]
            extra = dict(a.split("=", 1) for a in assignments.split(",") if a)
            found[label] = (argv, {**env, **extra})
        if args.only:
            found = {k: v for k, v in found.items() if k in args.only}
        return found

    def launch(self, name, argv, env, fresh=True, tree_kind=Tree):
        """Starts a contender (from empty folders unless `fresh` is false);
        (process, tree, ready seconds, page id) once its page has drawn the
        document."""
        if fresh:
            launch_bench.reset_app_data(self.desktop)
        since = self.cloud.mark()
        started = time.time()
        process = self.desktop.spawn(argv, name=name.replace(" ", "-").replace(",", ""), **env)
        tree = tree_kind(process, self.desktop)

        def ready():
            if process.returncode() is not None:
                raise RuntimeError(f"{name} exited with {process.returncode()}:\n{process.stderr()[-2000:]}")
            tree.cpu()
            found = self.cloud.reports(since, event="ready")
            return found[0] if found else None

        report = harness.wait_until(ready, READY_TIMEOUT, f"{name} to draw the editor", interval=0.1)
        entry = next(e for e in self.cloud.requests("/_report", since, self.cloud.port, "POST")
                     if e.get("report") == report)
        return process, tree, entry["time"] - started, report["page_id"]

    def window(self, pid_hint=None):
        pattern = "^(" + "|".join(TITLES) + ")$"
        found = harness.wait_until(lambda: self.desktop.windows(pattern), 30, "the contender's window")
        return found[-1]

    def action(self, page, action, timeout=60):
        [report] = self.cloud.run_actions([action], page=page, timeout=timeout)
        if not report.get("ok"):
            raise RuntimeError(f"{action}: {report}")
        # A page command's report is its answer itself.
        return report["value"] if action.startswith("invoke:") else report["result"]

    def editor_point(self, window, page, fx, fy):
        """A point of the editor's text area (fractions of its box) on the screen."""
        box = self.action(page, "editor-rect")
        x, y, _, height = self.desktop.geometry(window)
        top = y + height - box["innerHeight"]
        # Left of the minimap and right of the line numbers.
        return (int(x + box["x"] + 70 + (box["width"] - 220) * fx), int(top + box["y"] + box["height"] * fy))

    def tray_item(self):
        entries = [json.loads(line) for line in self.tray_log.read_text().splitlines() if line.strip()]
        registered = [e for e in entries if e.get("event") == "registered"]
        if not registered:
            return None
        service = registered[-1]["service"]
        return registered[-1]["sender"] + service if service.startswith("/") else service

    def open_item_call(self):
        """The gdbus command line that clicks the tray's "Open Pellix Studio",
        as a panel does; read from the item's menu beforehand, so the timed
        part is only the click."""
        item = harness.wait_until(self.tray_item, 30, "the tray item")
        menu = json.loads(self.desktop.run([SYSTEM_PYTHON, STATUS_NOTIFIER, "menu", item]).stdout)
        [entry] = [e for e in menu["entries"] if e["label"] == OPEN_ITEM]
        return ["gdbus", "call", "--session", "--dest", menu["name"], "--object-path", menu["path"],
                "--method", "com.canonical.dbusmenu.Event", str(entry["id"]), "clicked", "<''>", "0"]


# -- interaction ----------------------------------------------------------------


def input_script(session, window, page):
    """One xdotool command line, about 10 s of a user in the editor: wheel
    down and up through the document, a drag selection, typing."""
    x, y = session.editor_point(window, page, 0.4, 0.3)
    argv = ["xdotool", "mousemove", str(x), str(y), "click", "1", "sleep", "0.2",
            "click", "--repeat", "40", "--delay", "60", "5",
            "click", "--repeat", "25", "--delay", "60", "4",
            "mousemove", str(x), str(y), "mousedown", "1"]
    for step in range(1, 31):
        argv += ["mousemove", str(x + 12 * step), str(y + 10 * step), "sleep", "0.08"]
    argv += ["mouseup", "1", "click", "1", "key", "End", "key", "Return",
             "type", "--delay", "40", "const typed = frames.map((f) => f.interval * 2); // bench\n"
                                      "let total = typed.reduce((a, b) => a + b, 0);\n"]
    return argv


def interaction_round(session, name, argv, env):
    busy0, total0 = launch_bench.machine_ticks()
    process, tree, ready_s, page = session.launch(name, argv, env)
    try:
        window = session.window()
        time.sleep(SETTLE_SECONDS)
        pss, uss = tree.memory()
        script = input_script(session, window, page)
        session.desktop.activate(window)
        # The page's own count (its animation-frame callbacks) and, outside
        # it, the frames that reach the X server for the window.
        counter = FrameCounter(session.frame_counter, session.desktop, window)
        try:
            session.action(page, "frames-start")
            cpu = Cpu(tree, session.xserver_pid).start()
            session.desktop.run(script, timeout=60)
            used = cpu.stop()
            threads = cpu.threads()
            intervals = session.action(page, "frames-stop")["intervals"]
        finally:
            counter.stop()
        painted = {"painted_" + k: v for k, v in frame_figures(painted_intervals(counter.take())).items()}
        state = session.action(page, "editor-state")
        if state["version"] <= 1 or state["scrollTop"] <= 0:
            # Counted all the same, but said: such a run drew less than the others.
            print(f"  {name}: the input did not all reach the editor: {state}", flush=True)
        busy1, total1 = launch_bench.machine_ticks()
        figures = {"ready_s": ready_s, "pss_kib": pss, "uss_kib": uss, **frame_figures(intervals), **painted,
                   "cpu_s": used["cpu_s"], "x_cpu_s": used["x_cpu_s"], "input_s": used["seconds"],
                   "machine_busy": (busy1 - busy0) / max(1, total1 - total0), "threads": threads}
        if session.args.threads:
            print(f"  {name}: busiest threads during the input (CPU s): {threads}")
        return figures
    finally:
        process.stop()
        session.desktop.stop_processes()


INTERACTION_COLUMNS = [("ready_s", "ready s", 1, "{:8.2f}"), ("pss_kib", "PSS MiB", 1024, "{:8.0f}"),
                       ("fps", "fps", 1, "{:8.1f}"), ("p50_ms", "p50 ms", 1, "{:8.1f}"),
                       ("p95_ms", "p95 ms", 1, "{:8.1f}"), ("p99_ms", "p99 ms", 1, "{:8.1f}"),
                       ("long_frames", ">50ms", 1, "{:8.0f}"), ("painted_fps", "drawn/s", 1, "{:8.1f}"),
                       ("painted_p95_ms", "drwn p95", 1, "{:8.1f}"), ("cpu_s", "CPU s", 1, "{:8.2f}"),
                       ("x_cpu_s", "X CPU s", 1, "{:8.2f}"), ("machine_busy", "busy", 0.01, "{:7.0f}%")]


def table(title, rows, columns):
    print(f"\n{title}")
    print(f"{'':24s}" + "".join(f"{label:>9s}" for _, label, *_ in columns))
    for name, row in rows.items():
        print(f"{name:24s}" + "".join(" " + fmt.format(row[key] / scale) for key, _, scale, fmt in columns))


def medians(results, columns):
    return {name: {key: statistics.median(s[key] for s in samples) for key, *_ in columns}
            for name, samples in results.items() if samples}


def run_interaction(session, args):
    contenders = session.contenders()
    results = {name: [] for name in contenders}
    for run in range(args.runs):
        for name, (argv, env) in contenders.items():
            figures = interaction_round(session, name, argv, env)
            results[name].append(figures)
            print(f"round {run + 1}/{args.runs} {name:22s} ready {figures['ready_s']:5.2f} s  "
                  f"PSS {figures['pss_kib'] / 1024:5.0f} MiB  {figures['fps']:5.1f} fps  "
                  f"p50/95/99 {figures['p50_ms']:5.1f}/{figures['p95_ms']:5.1f}/{figures['p99_ms']:6.1f} ms  "
                  f">50ms {figures['long_frames']:3d}  drawn {figures['painted_fps']:5.1f} fps"
                  f" p95 {figures['painted_p95_ms']:5.1f} ms  CPU {figures['cpu_s']:5.2f} s  X {figures['x_cpu_s']:4.2f} s"
                  f"  busy {figures['machine_busy'] * 100:3.0f}%", flush=True)
    rows = medians(results, INTERACTION_COLUMNS)
    table(f"interaction: medians over {args.runs} rounds (10 s of input after ready)", rows, INTERACTION_COLUMNS)
    ratios = {}
    better_bare = min((n for n in (BARE, BARE_NC) if n in rows), key=lambda n: rows[n]["p95_ms"], default=None)
    for other in (BARE_NC, BARE, CHROMIUM):
        if PROGRAM in rows and other in rows:
            ratios[f"{PROGRAM} / {other}"] = {k: rows[PROGRAM][k] / rows[other][k] if rows[other][k] else None
                                              for k in ("ready_s", "pss_kib", "fps", "p95_ms", "painted_fps", "painted_p95_ms")}
    print()
    for label, values in ratios.items():
        print(f"{label:40s} " + "  ".join(f"{k} {v:5.2f}x" for k, v in values.items() if v is not None))
    if better_bare:
        print(f"(the better bare window by p95 frame interval: {better_bare})")
    return {"samples": results, "medians": rows, "ratios": ratios, "better_bare": better_bare}


# -- sustained work -------------------------------------------------------------

# The script engine's compiler settings the sustained part compares with the
# engine as shipped (--compiler-variants): the optimising compilers on one
# thread each, and no top tier at all.
COMPILER_VARIANTS = {
    "one compiler thread": {"JSC_maxNumberOfWorklistThreads": "1", "JSC_numberOfDFGCompilerThreads": "1",
                            "JSC_numberOfFTLCompilerThreads": "1"},
    "no top tier": {"JSC_useFTLJIT": "0"},
}
WARM_UP_BUCKETS = 6  # the first minute of 10 s buckets: the tiers still compiling


def sustained_figures(report):
    """Units per second over the whole run and once warm (after the first
    minute, without the last bucket, which the deadline cut short)."""
    buckets = report["buckets"]
    warm = buckets[WARM_UP_BUCKETS:-1]
    return {"units_per_s": report["units"] / report["seconds"],
            "warm_units_per_s": sum(warm) / (len(warm) * 10) if warm else float("nan"),
            "first_minute_units_per_s": sum(buckets[:WARM_UP_BUCKETS]) / (min(len(buckets), WARM_UP_BUCKETS) * 10),
            "frames_per_s": report["frames"] / report["seconds"], "frame_p95_ms": report["frameP95"]}


def sustained_round(session, name, argv, env, seconds):
    busy0, total0 = launch_bench.machine_ticks()
    process, tree, ready_s, page = session.launch(name, argv, env)
    try:
        session.window()
        time.sleep(SETTLE_SECONDS)
        cpu = Cpu(tree, session.xserver_pid).start()
        report = session.action(page, f"sustained:{seconds}", timeout=seconds + 120)
        used = cpu.stop()
        busy1, total1 = launch_bench.machine_ticks()
        pss, _ = tree.memory()
        return {**sustained_figures(report), "units": report["units"], "buckets": report["buckets"],
                "cpu_s": used["cpu_s"], "pss_kib": pss,
                "machine_busy": (busy1 - busy0) / max(1, total1 - total0)}
    finally:
        process.stop()
        session.desktop.stop_processes()


SUSTAINED_COLUMNS = [("units_per_s", "units/s", 1, "{:8.2f}"), ("warm_units_per_s", "warm/s", 1, "{:8.2f}"),
                     ("first_minute_units_per_s", "1st min", 1, "{:8.2f}"), ("frames_per_s", "fps", 1, "{:8.1f}"),
                     ("frame_p95_ms", "p95 ms", 1, "{:8.1f}"), ("cpu_s", "CPU s", 1, "{:8.1f}"),
                     ("pss_kib", "PSS MiB", 1024, "{:8.0f}"), ("machine_busy", "busy", 0.01, "{:7.0f}%")]


def run_sustained(session, args):
    contenders = session.contenders()
    results = {name: [] for name in contenders}
    seconds = int(args.sustained_minutes * 60)
    for run in range(args.sustained_runs):
        for name, (argv, env) in contenders.items():
            figures = sustained_round(session, name, argv, env, seconds)
            results[name].append(figures)
            print(f"round {run + 1}/{args.sustained_runs} {name:22s} {figures['units_per_s']:6.2f} units/s  "
                  f"warm {figures['warm_units_per_s']:6.2f}  first minute {figures['first_minute_units_per_s']:6.2f}  "
                  f"{figures['frames_per_s']:5.1f} fps p95 {figures['frame_p95_ms']:6.1f} ms  "
                  f"CPU {figures['cpu_s']:6.1f} s  busy {figures['machine_busy'] * 100:3.0f}%", flush=True)
    rows = medians(results, SUSTAINED_COLUMNS)
    table(f"sustained: medians over {args.sustained_runs} rounds ({args.sustained_minutes:g} minutes of renames "
          "across the document)", rows, SUSTAINED_COLUMNS)
    if PROGRAM in rows:
        print()
        for name, row in rows.items():
            if name != PROGRAM and rows[PROGRAM]["warm_units_per_s"]:
                print(f"{name:24s} warm throughput {row['warm_units_per_s'] / rows[PROGRAM]['warm_units_per_s']:5.2f}x"
                      f" the program as shipped")
    return {"samples": results, "medians": rows}


# -- hidden in the tray -------------------------------------------------------


def worker_seconds(trees):
    """CPU seconds of the page's script workers in these trees."""
    total = 0.0
    for tree in trees:
        for key, value in thread_times(tree.pids()).items():
            if "Worker" in key.split("/", 1)[1] and not key.endswith(" wait") and "JIT" not in key:
                total += value
    return total


def settle_workers(trees, quiet_s=WORKERS_QUIET_S, limit_s=SETTLE_WORKERS_LIMIT_S):
    """Waits until the pages' script workers have been nearly idle for 10 s
    (at most `limit_s`)."""
    deadline = time.monotonic() + limit_s
    last = worker_seconds(trees)
    while time.monotonic() < deadline:
        time.sleep(10)
        now = worker_seconds(trees)
        if now - last < quiet_s:
            return
        last = now
    print("  the pages' workers were still busy when the hidden period began", flush=True)


def second_launches(session, one, times=3, hidden_s=10):
    """The program closed to the tray again and brought back by launching it
    once more: each time, from the launch to the page learning it is visible
    and to its first drawn frame."""
    found = []
    for _ in range(times):
        session.desktop.close(one["window"])
        harness.wait_until(lambda: not session.desktop.mapped(one["window"]), 10, "the window to go")
        time.sleep(hidden_s)
        since = session.cloud.mark()
        requested = time.time()
        session.desktop.run([str(session.args.program)])
        painted = session.cloud.wait_report(since, 30, event="shown-painted")
        found.append({"visible_ms": painted["visible_at"] - requested * 1000,
                      "painted_ms": painted["painted_at"] - requested * 1000})
    print(f"  second launches (ms to visible, to drawn): "
          f"{[(round(f['visible_ms']), round(f['painted_ms'])) for f in found]}", flush=True)
    return found


def run_hidden(session, args):
    """The program closed to the tray and the bare window minimised, side by
    side over the same minutes."""
    seconds = args.hidden_minutes * 60
    variants = [v.partition("=")[0] for v in session.args.variant or []]
    contenders = {k: v for k, v in session.contenders().items() if k in (PROGRAM, BARE_NC, *variants)}
    live = {}
    launch_bench.reset_app_data(session.desktop)
    try:
        for name, (argv, env) in contenders.items():
            process, tree, ready_s, page = session.launch(name, argv, env, fresh=False, tree_kind=OwnTree)
            window = harness.wait_until(lambda: session.desktop.windows(
                "^" + ("Pellix Studio" if name == PROGRAM else "Bare Window") + "$", pid=process.pid), 30,
                f"{name}'s window")[0]
            session.action(page, "activity:on")
            live[name] = {"process": process, "tree": tree, "page": page, "window": window}
        # The launch settles: the editor's language worker goes through the
        # document once, which takes minutes on a busy machine and is not the
        # page's background work. Then the last 20 s are the visible idle cost.
        time.sleep(max(0, SETTLE_HIDDEN_S - 20))
        settle_workers([one["tree"] for one in live.values()])
        for one in live.values():
            one["visible"] = Cpu(one["tree"], session.xserver_pid).start()
        time.sleep(20)
        for name, one in live.items():
            one["visible_used"] = one["visible"].stop()
            before = session.action(one["page"], "activity-report")
            one["before"] = before
            if name == PROGRAM:
                session.desktop.close(one["window"])  # the close button: to the tray
            else:
                session.desktop.run(["xdotool", "windowminimize", "--sync", str(one["window"])])
        for one in live.values():
            harness.wait_until(lambda: not session.desktop.mapped(one["window"]), 10, "the window to go")
            one["cpu"] = Cpu(one["tree"], session.xserver_pid).start()
        hidden_at = time.monotonic()
        marks = {}
        for mark in sorted({0, min(60, seconds), seconds}):
            while time.monotonic() < hidden_at + mark:
                for one in live.values():
                    one["cpu"].sample()
                time.sleep(min(5.0, max(0.0, hidden_at + mark - time.monotonic())))
            marks[mark] = {name: one["tree"].memory()[0] for name, one in live.items()}
        results = {}
        for name, one in live.items():
            used = one["cpu"].stop()
            # What the page ran while hidden: asked for right after it is
            # shown again (a request to a hidden page would wait on its
            # throttled timers).
            one["used"] = used
            one["threads"] = one["cpu"].threads(top=5)
            print(f"  {name}: busiest threads while hidden (CPU s): {one['threads']}", flush=True)
        open_call = session.open_item_call() if PROGRAM in live else None
        # What starting a command costs the request on this machine now: a
        # D-Bus call that does nothing, timed the same way.
        started = time.time()
        session.desktop.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetId"])
        command_ms = (time.time() - started) * 1000
        for name, one in live.items():
            since = session.cloud.mark()
            requested = time.time()
            if name == PROGRAM:
                session.desktop.run(open_call)
            else:
                session.desktop.run(["xdotool", "windowactivate", str(one["window"])])
            try:
                painted = session.cloud.wait_report(since, 30, event="shown-painted")
            except AssertionError:
                # The page never saw itself hidden and shown (a window that
                # went on drawing while minimised, say).
                print(f"  {name}: no first frame after showing again", flush=True)
                painted = {"visible_at": float("nan"), "painted_at": float("nan")}
            after = session.action(one["page"], "activity-report")
            before = one["before"]
            used = one["used"]
            hidden_s = used["seconds"]
            results[name] = {
                "hidden_s": hidden_s, "cpu_s": used["cpu_s"], "cpu_share": used["cpu_s"] / hidden_s,
                "visible_cpu_share": one["visible_used"]["cpu_s"] / one["visible_used"]["seconds"],
                "visible_wakeups_per_s": one["visible_used"]["wakeups"] / one["visible_used"]["seconds"],
                "wakeups_per_s": used["wakeups"] / hidden_s,
                "pss_hidden_kib": marks[0][name], "pss_1min_kib": marks[min(60, seconds)][name],
                "pss_end_kib": marks[seconds][name],
                "page_frames": after["frames"] - before["frames"],
                "page_hidden_frames": after["hiddenFrames"] - before["hiddenFrames"],
                "page_ticks": after["ticks"] - before["ticks"],
                "page_polls": after["polls"] - before["polls"],
                "show_to_paint_ms": painted["painted_at"] - requested * 1000,
                "show_to_visible_ms": painted["visible_at"] - requested * 1000,
                "command_ms": command_ms, "machine_busy": used["machine_busy"], "threads": one["threads"]}
        for name, one in live.items():
            launches = second_launches(session, one) if name == PROGRAM else []
            for key in ("visible_ms", "painted_ms"):
                results[name]["second_launch_" + key] = (
                    statistics.median(l[key] for l in launches) if launches else float("nan"))
    finally:
        for one in live.values():
            one["process"].stop()
        session.desktop.stop_processes()
    print(f"\nhidden for {args.hidden_minutes:g} min (program closed to the tray, bare window minimised, side by side)")
    columns = [("visible_cpu_share", "shown %", 0.01, "{:8.2f}"), ("visible_wakeups_per_s", "wakes/s", 1, "{:8.1f}"),
               ("cpu_s", "CPU s", 1, "{:8.2f}"), ("cpu_share", "CPU %", 0.01, "{:8.2f}"),
               ("wakeups_per_s", "wakes/s", 1, "{:8.1f}"), ("pss_hidden_kib", "PSS 0m", 1024, "{:8.0f}"),
               ("pss_1min_kib", "PSS 1m", 1024, "{:8.0f}"),
               ("pss_end_kib", "PSS end", 1024, "{:8.0f}"), ("page_frames", "frames", 1, "{:8.0f}"),
               ("page_hidden_frames", "hid frm", 1, "{:8.0f}"),
               ("page_ticks", "ticks", 1, "{:8.0f}"), ("page_polls", "polls", 1, "{:8.0f}"),
               ("command_ms", "cmd ms", 1, "{:8.0f}"), ("show_to_visible_ms", "visib ms", 1, "{:8.0f}"),
               ("show_to_paint_ms", "show ms", 1, "{:8.0f}"),
               ("second_launch_visible_ms", "2nd vis", 1, "{:8.0f}"),
               ("second_launch_painted_ms", "2nd show", 1, "{:8.0f}"),
               ("machine_busy", "busy", 0.01, "{:7.0f}%")]
    table("(shown %, wakes/s: the last 20 s before hiding; then over the hidden period. frames, ticks, polls: what"
          " the page's animation, 1 s clock and 5 s poll ran while hidden (hid frm: animation frames run while the"
          " page itself was told it is hidden); visib ms, show ms: from the request to show"
          " the window again to the page learning it is visible, and to its first drawn frame; cmd ms: what starting"
          " the request's command alone takes now (a D-Bus call doing nothing); 2nd vis, 2nd show: the same when"
          " the request is a second launch of the program, after 10 s in the tray (median of 3))",
          results, columns)
    return results


# -- a day in an hour ---------------------------------------------------------


class Soak:
    def __init__(self, session, args):
        self.session = session
        self.args = args
        self.cloud = session.cloud
        self.desktop = session.desktop

    def wait_ready(self, since):
        return self.cloud.wait_report(since, READY_TIMEOUT, event="ready")["page_id"]

    def notify(self, page, n):
        call = {"cmd": "notice_show", "args": {"title": f"Render {n} finished", "body": "Scene is ready",
                                               "link": f"#render-{n}"}}
        self.session.action(page, "invoke:" + json.dumps(call))

    def hide_and_show(self, window, open_call):
        self.desktop.close(window)
        harness.wait_until(lambda: not self.desktop.mapped(window), 10, "the window to hide")
        self.desktop.run(open_call)
        harness.wait_until(lambda: self.desktop.mapped(window), 10, "the window to come back")

    def sign_in(self, page):
        since = self.cloud.mark()
        self.desktop.set_browser_mode({"follow": True})
        self.session.action(page, "nav:/_op/login")
        signed = self.cloud.wait_report(since, 60, event="load", page="/_op/app-signin")
        if signed.get("title") != "Signed in":
            raise RuntimeError(f"sign-in ended on {signed}")
        back = self.cloud.mark()
        self.session.action(signed["page_id"], "nav:/")
        return self.wait_ready(back)

    def sample(self, minute, process, tree):
        pss, _ = tree.memory()
        own, _ = launch_bench.smaps_kib(process.pid)
        pids = tree.pids(wide=True)
        return {"minute": minute, "pss_kib": pss, "program_pss_kib": own,
                "fds": descriptor_count(process.pid), "tree_fds": sum(descriptor_count(p) for p in pids),
                "threads": thread_count(process.pid), "tree_threads": sum(thread_count(p) for p in pids),
                "processes": len(pids), "machine_busy": None}

    def run(self):
        argv, env = self.session.contenders()[PROGRAM]
        process, tree, _, page = self.session.launch(PROGRAM, argv, env, tree_kind=OwnTree)
        samples, notices, sign_ins = [], 0, 0
        try:
            window = harness.wait_until(lambda: self.desktop.windows("^Pellix Studio$"), 30, "the window")[0]
            open_call = self.session.open_item_call()
            self.session.action(page, 'invoke:{"cmd":"notice_permission","args":{"ask":true}}')
            started = time.monotonic()
            busy0, total0 = launch_bench.machine_ticks()
            samples.append(self.sample(0, process, tree))
            for minute in range(1, self.args.soak_minutes + 1):
                for tick in range(6):
                    notices += 1
                    self.notify(page, notices)
                    while time.monotonic() < started + (minute - 1) * 60 + (tick + 1) * 10:
                        tree.cpu()
                        time.sleep(1)
                if process.returncode() is not None:
                    raise RuntimeError(f"the program ended: {process.stderr()[-2000:]}")
                busy1, total1 = launch_bench.machine_ticks()
                entry = self.sample(minute, process, tree)
                entry["machine_busy"] = (busy1 - busy0) / max(1, total1 - total0)
                busy0, total0 = busy1, total1
                samples.append(entry)
                print(f"soak minute {minute:3d}: PSS {entry['pss_kib'] / 1024:6.0f} MiB (program "
                      f"{entry['program_pss_kib'] / 1024:4.0f})  fds {entry['fds']:3d} (tree {entry['tree_fds']:4d})  "
                      f"threads {entry['threads']:3d} (tree {entry['tree_threads']:3d})  processes "
                      f"{entry['processes']}  busy {entry['machine_busy'] * 100:3.0f}%", flush=True)
                # The minute's chores: zoom in and back, hide and show, reload,
                # and every 5 minutes a sign-in.
                self.desktop.key(window, "ctrl+plus")
                self.desktop.key(window, "ctrl+minus")
                self.hide_and_show(window, open_call)
                if minute % 5 == 0:
                    page = self.sign_in(page)
                    sign_ins += 1
                else:
                    since = self.cloud.mark()
                    self.desktop.key(window, "ctrl+r")
                    page = self.wait_ready(since)
                # The minute's clock restarts after its chores.
                started = time.monotonic() - minute * 60
        finally:
            process.stop()
            self.desktop.stop_processes()
        shown = len(self.desktop.notifications())
        slopes = {key: slope_per_hour(samples[1:], key) for key in
                  ("pss_kib", "program_pss_kib", "fds", "tree_fds", "threads", "tree_threads")}
        print(f"\nsoak: {self.args.soak_minutes} min, {notices} notifications asked ({shown} shown), "
              f"{sign_ins} sign-ins; fitted slope per hour from minute 1 on:")
        print(f"  PSS of the tree {slopes['pss_kib'] / 1024:+.1f} MiB/h, program {slopes['program_pss_kib'] / 1024:+.1f}"
              f" MiB/h; descriptors {slopes['fds']:+.2f}/h (tree {slopes['tree_fds']:+.2f}/h); threads "
              f"{slopes['threads']:+.2f}/h (tree {slopes['tree_threads']:+.2f}/h)")
        return {"samples": samples, "slopes_per_hour": slopes, "notifications": notices, "shown": shown,
                "sign_ins": sign_ins}


# -- main -----------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description="the program on a heavy real page: interaction, hidden, soak")
    parser.add_argument("--build-dir", default=str(launch_bench.REPO / "build" / "ci"))
    parser.add_argument("--parts", default="interaction,hidden",
                        help="interaction, hidden, soak, sustained (comma-separated)")
    parser.add_argument("--runs", type=int, default=3, help="interleaved rounds of the interaction part")
    parser.add_argument("--hidden-minutes", type=float, default=5.0)
    parser.add_argument("--soak-minutes", type=int, default=60)
    parser.add_argument("--program", default=None, help="the program (default: <build>/src/pellix-studio)")
    parser.add_argument("--bare", default=None, help="the bare window (default: <build>/bench/ or tests/e2e/)")
    parser.add_argument("--chromium", default=shutil.which("chromium"), help="Chromium ('' to leave it out)")
    parser.add_argument("--sustained-minutes", type=float, default=5.0)
    parser.add_argument("--sustained-runs", type=int, default=3, help="interleaved rounds of the sustained part")
    parser.add_argument("--compiler-variants", action="store_true",
                        help="interaction, sustained: also the program with the script engine's compilers on one "
                        "thread, and without its top tier")
    parser.add_argument("--cache-model", default=None, choices=("document-browser", "web-browser"),
                        help="the program's cache model (a bench build's switch), for every part")
    parser.add_argument("--only", action="append", default=None, help="interaction: only this contender")
    parser.add_argument("--variant", action="append", default=None, metavar="LABEL=BASE[:NAME=VALUE,...]",
                        help="interaction: one more contender, BASE with more environment (repeatable)")
    parser.add_argument("--bare-with-program-agent", action="store_true",
                        help="interaction: also the bare window (no compositing) sending the program's user agent")
    parser.add_argument("--threads", action="store_true", help="interaction: print each run's busiest threads")
    parser.add_argument("--json", default=None, help="also write the results here")
    args = parser.parse_args()

    build = pathlib.Path(args.build_dir).resolve()
    os.environ["PELLIX_BUILD_DIR"] = str(build)
    args.program = pathlib.Path(args.program) if args.program else build / "src" / "pellix-studio"
    args.bare = pathlib.Path(args.bare) if args.bare else next(
        (p for p in (build / "bench" / "pellix-bare-window", build / "tests" / "e2e" / "pellix-bare-window")
         if p.exists()), build / "bench" / "pellix-bare-window")
    for path in (args.program, args.bare):
        if not path.exists():
            parser.error(f"not built: {path}")
    if not (BENCH / "node_modules" / "monaco-editor").is_dir():
        parser.error("the page is not installed: run bench/setup")
    parts = [p.strip() for p in args.parts.split(",") if p.strip()]
    unknown = set(parts) - {"interaction", "hidden", "soak", "sustained"}
    if unknown:
        parser.error(f"unknown parts: {', '.join(sorted(unknown))}")

    out = {"args": {k: str(v) for k, v in vars(args).items()}}
    with Session(args) as session:
        if "interaction" in parts:
            out["interaction"] = run_interaction(session, args)
        if "hidden" in parts:
            out["hidden"] = run_hidden(session, args)
        if "sustained" in parts:
            out["sustained"] = run_sustained(session, args)
        if "soak" in parts:
            out["soak"] = Soak(session, args).run()
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(out, indent=2, default=str))
    return 0


if __name__ == "__main__":
    sys.exit(main())
