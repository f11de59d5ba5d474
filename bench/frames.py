"""Frames that reach the X server for a window: bench/frame_counter.c read
from Python, and the figures the benches print of them."""

import queue
import subprocess
import threading
import time

EVENT_TIMEOUT = 30.0
# Drawing that arrives within this many ms of the previous drawing is part of
# the same frame (a frame may reach the server as several requests).
SAME_FRAME_MS = 4.0


class FrameCounter:
    """bench/frame_counter.c on one window: its events as (kind, ms) in
    arrival order."""

    def __init__(self, program, desktop, window):
        self.process = subprocess.Popen([str(program), str(window)], env=desktop.env(), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.events = queue.Queue()
        first = self.process.stdout.readline()
        if first.strip() != "ready":
            raise RuntimeError(f"the frame counter did not start: {first!r}")
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.process.stdout:
            kind, _, at = line.partition(" ")
            self.events.put((kind, float(at)))

    def drain(self):
        while not self.events.empty():
            self.events.get_nowait()

    def wait(self, kind, after_ms):
        """The time of the first `kind` event at or after `after_ms`."""
        deadline = time.monotonic() + EVENT_TIMEOUT
        while True:
            try:
                found, at = self.events.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise TimeoutError(f"no {kind} event within {EVENT_TIMEOUT:g} s") from None
            if found == kind and at >= after_ms:
                return at

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)
        self.reader.join(timeout=10)

    def take(self):
        """Every event that has arrived, removed from the queue."""
        found = []
        while not self.events.empty():
            found.append(self.events.get_nowait())
        return found


def painted_intervals(events):
    """The ms between frames drawn into the window, from `events` ((kind, ms)
    as FrameCounter gives them)."""
    frames = []
    last = None
    for kind, at in events:
        if kind != "damage":
            continue
        if last is None or at - last > SAME_FRAME_MS:
            frames.append(at)
        last = at
    return [b - a for a, b in zip(frames, frames[1:])]
