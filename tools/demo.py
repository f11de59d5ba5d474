#!/usr/bin/env python3
"""Runs the local cloud service and the program for a person to look at.

With a display ($DISPLAY set) the program opens on it, in the user's own
session, and links go to the user's own browser. Without one it runs in a
private Xvfb session (the end-to-end harness's), waits until the studio page
has painted and saves a screenshot. Everything started here is stopped on
exit or Ctrl-C. Called by scripts/demo after the build.
"""

import argparse
import os
import pathlib
import shutil
import signal
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import harness  # noqa: E402


def interrupt(signum, frame):
    raise KeyboardInterrupt


def wait_for_interrupt(process):
    """Until the program exits or the user presses Ctrl-C (or the demo gets SIGTERM)."""
    try:
        while process.running():
            time.sleep(0.2)
    except KeyboardInterrupt:
        pass


def on_display(cloud, program, build):
    env = dict(os.environ)
    process = harness.Process([program], env, build / "demo", "pellix-studio")
    print(f"demo: Pellix Studio runs on {env['DISPLAY']} (pid {process.pid}); close it or press Ctrl-C to stop")
    try:
        wait_for_interrupt(process)
    finally:
        process.stop()
        print(f"demo: the program's standard error is in {process.stderr_path}")


def headless(cloud, program, build, keep_running):
    root = pathlib.Path(tempfile.mkdtemp(prefix="pellix-demo-"))
    desktop = harness.Desktop(root)
    shot = build / "demo.png"
    try:
        desktop.start()
        since = cloud.mark()
        process = desktop.spawn([program], name="pellix-studio")

        def painted():
            if process.returncode() is not None:
                raise SystemExit(f"demo: the program exited with {process.returncode()}:\n"
                                 + process.stderr()[-3000:])
            return cloud.reports(since, event="painted")

        harness.wait_until(painted, 90, "the studio page to paint")
        desktop.screenshot(shot)
        print(f"demo: no display, so the program runs under Xvfb {desktop.display}")
        print(f"demo: screenshot of the studio window: {shot}")
        print(f"demo: addresses handed to the system browser and mail client are recorded in "
              f"{build / 'demo' / 'browser.jsonl'} and mail.jsonl beside it when the demo ends")
        if keep_running:
            print("demo: press Ctrl-C to stop")
            wait_for_interrupt(process)
    finally:
        desktop.stop()
        for item in (root / "logs").glob("*"):
            shutil.copy2(item, build / "demo" / item.name)
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--keep-running", action="store_true",
                        help="without a display, keep the program running after the screenshot")
    args = parser.parse_args()
    # Ctrl-C and SIGTERM end the demo through the clean-up below, even when
    # the demo was started with SIGINT ignored (in the background).
    signal.signal(signal.SIGINT, interrupt)
    signal.signal(signal.SIGTERM, interrupt)
    build = pathlib.Path(args.build_dir).resolve()
    os.environ["PELLIX_BUILD_DIR"] = str(build)
    program = build / "src" / "pellix-studio"
    (build / "demo").mkdir(exist_ok=True)

    cloud = harness.Cloud(build / "demo", origin=os.environ.get("PELLIX_CLOUD_ORIGIN"))
    try:
        cloud.start()
    except harness.HarnessError as error:
        raise SystemExit(f"demo: {error}")
    print(f"demo: local cloud at {cloud.url('/')} (foreign origin {cloud.foreign_url('/')})")
    print(f"demo: every request it sees is logged in {cloud.log_path}")
    try:
        if os.environ.get("DISPLAY"):
            on_display(cloud, program, build)
        else:
            headless(cloud, program, build, args.keep_running)
    except KeyboardInterrupt:
        print("demo: stopped")
    finally:
        cloud.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
