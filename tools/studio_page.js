// The local studio page's own script. It shows what the page sees (user agent,
// size, the desktop bridge) and runs actions from buttons, from the page's
// query ("?auto=action&auto=action", run one after another once the page has
// loaded, so they are page-initiated rather than user gestures) or from
// window.studio.run(action). Everything it observes is posted to "/_report",
// which the service writes to its request log for the tests to read.
(function () {
  "use strict";

  function describeError(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return String(error.name || "Error") + ": " + error.message;
    try {
      return JSON.stringify(error);
    } catch (e) {
      return String(error);
    }
  }

  function state() {
    return {
      href: location.href,
      origin: location.origin,
      documentOrigin: self.origin,
      title: document.title,
      userAgent: navigator.userAgent,
      innerWidth: window.innerWidth,
      innerHeight: window.innerHeight,
      outerWidth: window.outerWidth,
      outerHeight: window.outerHeight,
      devicePixelRatio: window.devicePixelRatio,
      hash: location.hash,
      bridge: typeof (window.__PELLIX__ && window.__PELLIX__.invoke),
      top: window.top === window,
    };
  }

  function show(line) {
    var log = document.getElementById("log");
    if (log) log.textContent += line + "\n";
  }

  function report(fields) {
    var body = Object.assign({ page: location.pathname, at: Date.now() }, fields);
    show(JSON.stringify(fields));
    try {
      return fetch("/_report", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
        keepalive: true,
      }).catch(function () {});
    } catch (e) {
      return Promise.resolve();
    }
  }

  // What window.open handed back: the desktop program's substitute has exactly
  // opener, close and location; a browser gives a real window or null.
  function describeOpened(w) {
    if (w === null || w === undefined) return { kind: String(w) };
    var real = false;
    try {
      real = w.window === w;
    } catch (e) {
      real = true;
    }
    if (real) return { kind: "window" };
    var location = w.location;
    var href;
    try {
      href = location && location.href;
    } catch (e) {
      href = "threw";
    }
    return {
      kind: typeof w,
      keys: Object.keys(w).sort(),
      opener: w.opener,
      close: typeof w.close,
      closeResult: typeof w.close === "function" ? String(w.close()) : null,
      location: typeof location,
      locationKeys: location ? Object.keys(location).sort() : null,
      href: href === undefined ? "undefined" : String(href),
      assign: location ? typeof location.assign : null,
      replace: location ? typeof location.replace : null,
    };
  }

  function invoke(spec) {
    var call = JSON.parse(spec);
    var bridge = window.__PELLIX__;
    if (!bridge || typeof bridge.invoke !== "function") {
      return Promise.resolve({ ok: false, error: "bridge_absent", cmd: call.cmd });
    }
    var started;
    try {
      started = bridge.invoke(call.cmd, call.args === undefined ? {} : call.args);
    } catch (e) {
      return Promise.resolve({ ok: false, threw: true, error: describeError(e), cmd: call.cmd });
    }
    return Promise.resolve(started).then(
      function (value) {
        return { ok: true, value: value === undefined ? "undefined" : value, cmd: call.cmd };
      },
      function (error) {
        return { ok: false, error: describeError(error), cmd: call.cmd };
      }
    );
  }

  function addFrame(url) {
    var frame = document.createElement("iframe");
    frame.src = url;
    frame.width = "320";
    frame.height = "80";
    frame.addEventListener("load", function () {
      report({ event: "frame-load", src: url });
    });
    (document.getElementById("frames") || document.body).appendChild(frame);
    return { src: url };
  }

  function delay(ms) {
    return new Promise(function (resolve) {
      setTimeout(resolve, ms);
    });
  }

  var actions = {
    report: function () {
      return state();
    },
    "open-none": function () {
      return describeOpened(window.open());
    },
    "open-empty": function () {
      return describeOpened(window.open(""));
    },
    open: function (url) {
      return describeOpened(window.open(url));
    },
    "open-href": function (url) {
      var w = window.open();
      w.location.href = url;
      return describeOpened(w);
    },
    "open-assign": function (url) {
      var w = window.open();
      w.location.assign(url);
      return describeOpened(w);
    },
    "open-replace": function (url) {
      var w = window.open();
      w.location.replace(url);
      return describeOpened(w);
    },
    nav: function (url) {
      location.href = url;
      return { to: url };
    },
    click: function (id) {
      var element = document.getElementById(id);
      if (!element) throw new Error("no element " + id);
      element.click();
      return { clicked: id };
    },
    iframe: addFrame,
    invoke: invoke,
    wait: function (ms) {
      return delay(Number(ms) || 0).then(function () {
        return { waited: Number(ms) || 0 };
      });
    },
  };

  // Runs one action ("name" or "name:argument") and reports its outcome.
  function run(action) {
    var colon = action.indexOf(":");
    var name = colon < 0 ? action : action.slice(0, colon);
    var argument = colon < 0 ? undefined : action.slice(colon + 1);
    var fn = actions[name];
    var outcome;
    try {
      if (!fn) throw new Error("unknown action " + name);
      outcome = Promise.resolve(fn(argument)).then(
        function (result) {
          return name === "invoke" ? result : { ok: true, result: result };
        },
        function (error) {
          return { ok: false, error: describeError(error) };
        }
      );
    } catch (e) {
      outcome = Promise.resolve({ ok: false, error: describeError(e) });
    }
    return outcome.then(function (result) {
      var fields = Object.assign({ event: "action", action: action }, result);
      return report(fields).then(function () {
        return fields;
      });
    });
  }

  function runAll(list) {
    return list.reduce(function (chain, action) {
      return chain.then(function () {
        return run(action);
      });
    }, Promise.resolve());
  }

  function refresh() {
    var s = state();
    var set = function (id, text) {
      var element = document.getElementById(id);
      if (element) element.textContent = text;
    };
    set("ua", s.userAgent);
    set("size", s.innerWidth + " × " + s.innerHeight + " (outer " + s.outerWidth + " × " + s.outerHeight + ")");
    set("bridge", s.bridge === "function" ? "present" : "absent");
  }

  var resizeTimer = null;
  window.addEventListener("resize", function () {
    refresh();
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(function () {
      report(Object.assign({ event: "resize" }, state()));
    }, 100);
  });

  window.addEventListener("hashchange", function () {
    report(Object.assign({ event: "hash" }, state()));
  });

  document.addEventListener("DOMContentLoaded", function () {
    refresh();
    document.querySelectorAll("[data-action]").forEach(function (button) {
      button.addEventListener("click", function () {
        run(button.getAttribute("data-action"));
      });
    });
  });

  window.addEventListener("load", function () {
    refresh();
    // Two animation frames after load the first paint has reached the screen.
    requestAnimationFrame(function () {
      requestAnimationFrame(function () {
        report({ event: "painted" });
      });
    });
    report(Object.assign({ event: "load" }, state())).then(function () {
      var auto = new URLSearchParams(location.search).getAll("auto");
      return runAll(auto);
    });
  });

  Object.defineProperty(window, "studio", {
    value: Object.freeze({ run: run, runAll: runAll, report: report, state: state }),
  });
})();
