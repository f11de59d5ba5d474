// The heavy real page of the benchmarks: a third-party code editor (installed
// from the npm registry by bench/setup) holding a 20,000-line document, with
// what the benchmarks need around it:
//   - "ready" is reported once the editor has drawn the document's first
//     lines on screen;
//   - every animation frame's interval is recorded, from the moment the page
//     is told to ("frames-start") until it is asked for them ("frames-stop");
//   - a page that keeps working in the background as a real studio does: a
//     clock updated every second, an animation, and a request every 5 s
//     ("activity:on"), which tell how much of it runs while the window is
//     hidden ("activity-report");
//   - a sustained workload ("sustained:SECONDS"): the editor's heaviest
//     operation repeated, its throughput counted in 10 s buckets.
// It runs beside the local studio page's script (tools/studio_page.js), whose
// reports and action long-poll carry all of this to the benchmark.
(function () {
  "use strict";

  var LINES = 20000;
  var POLL_MS = 5000;
  var started = performance.now();

  // A TypeScript-like document, the same on every run: classes with methods,
  // comments, strings and numbers, so the tokenizer has real work.
  function documentText(lines) {
    var out = [];
    var n = 0;
    while (out.length < lines) {
      out.push("// Scene node " + n + ": transforms, bounds and a small cache of its children.");
      out.push("export class Node" + n + " extends SceneNode {");
      out.push("  private readonly children: SceneNode[] = [];");
      out.push("  private bounds = { x: " + (n % 97) + ", y: " + (n % 89) + ", width: 640, height: 480 };");
      out.push("  constructor(readonly id: string = \"node-" + n + "\", private scale = " + (1 + (n % 7) / 10) + ") {");
      out.push("    super(id);");
      out.push("  }");
      out.push("  translate(dx: number, dy: number): void {");
      out.push("    this.bounds.x += dx * this.scale;");
      out.push("    this.bounds.y += dy * this.scale;");
      out.push("    for (const child of this.children) child.translate(dx, dy);");
      out.push("  }");
      out.push("  find(name: string): SceneNode | undefined {");
      out.push("    return this.children.find((c) => c.id === name || c.id.startsWith(`${name}/`));");
      out.push("  }");
      out.push("}");
      out.push("");
      n += 1;
    }
    out.length = lines;
    return out.join("\n");
  }

  // -- frame intervals -----------------------------------------------------

  var intervals = null;
  var last = 0;
  function frame(now) {
    if (intervals !== null && last) intervals.push(now - last);
    last = now;
    requestAnimationFrame(frame);
  }
  requestAnimationFrame(frame);

  // -- background work -----------------------------------------------------

  var activity = { on: false, ticks: 0, frames: 0, hiddenFrames: 0, polls: 0, since: 0 };
  function tick() {
    activity.ticks += 1;
    var clock = document.getElementById("clock");
    if (clock) clock.textContent = new Date().toISOString().slice(11, 19);
  }
  function animate() {
    if (!activity.on) return;
    activity.frames += 1;
    // A frame the engine runs for a page it has told it is hidden: drawing
    // that nobody can see.
    if (document.visibilityState === "hidden") activity.hiddenFrames += 1;
    var spinner = document.getElementById("spinner");
    if (spinner) spinner.style.transform = "rotate(" + ((activity.frames * 6) % 360) + "deg)";
    requestAnimationFrame(animate);
  }
  function pollStudio() {
    activity.polls += 1;
    fetch("/echo?poll=" + activity.polls, { cache: "no-store" }).catch(function () {});
  }
  function startActivity() {
    if (activity.on) return activity;
    activity.on = true;
    activity.since = performance.now();
    setInterval(tick, 1000);
    setInterval(pollStudio, POLL_MS);
    requestAnimationFrame(animate);
    return activity;
  }
  function activityReport() {
    return { ticks: activity.ticks, frames: activity.frames, hiddenFrames: activity.hiddenFrames, polls: activity.polls,
             seconds: (performance.now() - activity.since) / 1000, visibility: document.visibilityState };
  }

  // -- the editor ------------------------------------------------------------

  function drawn(editor, done) {
    // The document is drawn once its first lines are in the editor's DOM and
    // two frames have passed (the second one has reached the screen).
    var root = editor.getDomNode();
    (function check() {
      if (root.querySelectorAll(".view-lines .view-line").length > 10) {
        requestAnimationFrame(function () {
          requestAnimationFrame(done);
        });
      } else {
        requestAnimationFrame(check);
      }
    })();
  }

  function start() {
    window.MonacoEnvironment = {
      getWorkerUrl: function () {
        return location.origin + "/vs/base/worker/workerMain.js";
      },
    };
    window.require.config({ paths: { vs: "/vs" } });
    window.require(["vs/editor/editor.main"], function () {
      var monaco = window.monaco;
      var model = monaco.editor.createModel(documentText(LINES), "typescript",
                                            monaco.Uri.parse("file:///scene.ts"));
      var editor = monaco.editor.create(document.getElementById("editor"), {
        model: model,
        automaticLayout: true,
        minimap: { enabled: true },
        fontSize: 14,
        theme: "vs",
      });
      window.benchEditor = editor;
      drawn(editor, function () {
        window.studio.report({ event: "ready", lines: model.getLineCount(),
                               ms: performance.now() - started });
      });
    });
  }

  window.studio.define("frames-start", function () {
    intervals = [];
    last = 0;
    return { started: true };
  });
  window.studio.define("frames-stop", function () {
    var list = intervals || [];
    intervals = null;
    return { intervals: list.map(function (v) { return Math.round(v * 100) / 100; }) };
  });
  window.studio.define("activity", function (what) {
    if (what === "on") startActivity();
    return activityReport();
  });
  window.studio.define("activity-report", activityReport);
  // What the input did to the editor: a run whose input went astray shows here.
  window.studio.define("editor-state", function () {
    var editor = window.benchEditor;
    var model = editor.getModel();
    var selection = editor.getSelection();
    return { lines: model.getLineCount(), version: model.getVersionId(), scrollTop: editor.getScrollTop(),
             selected: model.getValueInRange(selection).length };
  });
  // Where the editor's text area is, in CSS pixels of the view.
  window.studio.define("editor-rect", function () {
    var box = document.getElementById("editor").getBoundingClientRect();
    return { x: box.left, y: box.top, width: box.width, height: box.height,
             innerWidth: window.innerWidth, innerHeight: window.innerHeight };
  });

  // -- sustained work ----------------------------------------------------------
  // The editor's heaviest operation, again and again for a while: a rename
  // across the whole document (every match of an identifier found, all
  // replaced in one edit, the view moved to another part of the document so
  // the tokenizer and the drawing catch up), then the same rename back. Each
  // unit yields to the event loop, so frames and the language worker keep
  // running beside it. What the script engine's optimising tiers give back
  // over a long session shows as units per second, bucket by bucket.
  var SUSTAINED_BUCKET_MS = 10000;
  var RENAMES = [["translate", "shiftBy"], ["shiftBy", "translate"]];

  function renameUnit(editor, model, n) {
    var pair = RENAMES[n % 2];
    var matches = model.findMatches(pair[0], false, false, true, null, false);
    editor.executeEdits("bench", matches.map(function (m) {
      return { range: m.range, text: pair[1] };
    }));
    editor.revealLineInCenter(1 + ((n * 7919) % model.getLineCount()));
    return matches.length;
  }

  function sustainedRun(seconds) {
    var editor = window.benchEditor;
    var model = editor.getModel();
    var until = performance.now() + seconds * 1000;
    var startedAt = performance.now();
    var buckets = [];
    var units = 0;
    var edits = 0;
    var frames = [];
    var lastFrame = 0;
    var running = true;
    (function frameClock(now) {
      if (!running) return;
      if (lastFrame) frames.push(now - lastFrame);
      lastFrame = now;
      requestAnimationFrame(frameClock);
    })(0);
    return new Promise(function (resolve) {
      (function step() {
        var now = performance.now();
        if (now >= until) {
          running = false;
          var sorted = frames.slice().sort(function (a, b) { return a - b; });
          resolve({ units: units, edits: edits, seconds: (now - startedAt) / 1000, buckets: buckets,
                    frames: frames.length,
                    frameP95: sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.95))] : 0,
                    lines: model.getLineCount() });
          return;
        }
        var bucket = Math.floor((now - startedAt) / SUSTAINED_BUCKET_MS);
        while (buckets.length <= bucket) buckets.push(0);
        edits += renameUnit(editor, model, units);
        units += 1;
        buckets[bucket] += 1;
        setTimeout(step, 0);
      })();
    });
  }

  window.studio.define("sustained", function (seconds) {
    return sustainedRun(Number(seconds) || 60);
  });

  // Shown again: when the page learnt it, and when its next frame was drawn
  // (the second animation frame after it), on the wall clock the benchmark
  // reads too.
  document.addEventListener("visibilitychange", function () {
    if (document.visibilityState !== "visible") return;
    var visibleAt = Date.now();
    requestAnimationFrame(function () {
      requestAnimationFrame(function () {
        window.studio.report({ event: "shown-painted", visible_at: visibleAt, painted_at: Date.now() });
      });
    });
  });

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
