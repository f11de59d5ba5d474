// The local studio page's own script. It shows what the page sees (user agent,
// size, the desktop bridge) and runs actions from buttons, from the page's
// query ("?auto=action&auto=action", run one after another once the page has
// loaded, so they are page-initiated rather than user gestures) or from
// window.studio.run(action). Everything it observes is posted to "/_report",
// which the service writes to its request log for the tests to read.
(function () {
  "use strict";

  var source = document.currentScript ? document.currentScript.textContent : "";
  // The service's address: pages of blob: addresses have no usable base for
  // relative URLs, but their origin is the service's.
  var base = location.origin !== "null" ? location.origin : "";
  var pageId = Math.random().toString(36).slice(2, 10);
  var autoMeta = document.querySelector('meta[name="pellix-auto"]');
  var REPORT_WAIT_MS = 1000;
  var POLL_ABORT_MS = 8000;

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
    var webkit = window.webkit;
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
      // "hidden" while the program's window is hidden: how a test without
      // window-system tools (Wayland) sees the window come and go.
      visibility: document.visibilityState,
      bridge: typeof (window.__PELLIX__ && window.__PELLIX__.invoke),
      top: window.top === window,
      // The host's message handler lives in an isolated world: page script
      // must not see it.
      messageHandlers: typeof (webkit && webkit.messageHandlers),
      pellixHandler: typeof (webkit && webkit.messageHandlers && webkit.messageHandlers.pellix),
    };
  }

  function show(line) {
    var log = document.getElementById("log");
    if (log) log.textContent += line + "\n";
  }

  function report(fields) {
    var body = Object.assign({ page: location.pathname, page_id: pageId, at: Date.now() }, fields);
    show(JSON.stringify(fields));
    // A sandboxed frame (an opaque origin) cannot post to the service: its
    // parent passes its reports on.
    if (!base && window.parent !== window) {
      window.parent.postMessage({ pellixReport: body }, "*");
      return Promise.resolve();
    }
    return send(body);
  }

  function send(body) {
    try {
      var sent = fetch(base + "/_report", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
        keepalive: true,
      }).catch(function () {});
      // WebKit may hold back the answers to a page's requests for a while
      // (after a navigation turned into a download, say): go on regardless.
      return Promise.race([sent, delay(REPORT_WAIT_MS)]);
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
    frame.id = "frame-" + document.querySelectorAll("iframe").length;
    frame.src = url;
    frame.width = "320";
    frame.height = "80";
    frame.addEventListener("load", function () {
      report({ event: "frame-load", src: url });
    });
    (document.getElementById("frames") || document.body).appendChild(frame);
    return { src: url, id: frame.id };
  }

  // A document on a blob: address of this origin, running this same script
  // with the given actions.
  function blobPage(actionsJson) {
    var actions = JSON.parse(actionsJson || "[]");
    var html =
      "<!doctype html><html><head><meta charset='utf-8'><title>Blob page</title>" +
      "<meta name='pellix-auto' content='" + JSON.stringify(actions).replace(/&/g, "&amp;").replace(/'/g, "&#39;") +
      "'><script>" + source.replace(/<\/script/gi, "<\\/script") + "<\/script></head><body><pre id='log'></pre></body></html>";
    var url = URL.createObjectURL(new Blob([html], { type: "text/html" }));
    location.href = url;
    return { to: url };
  }

  // A sandboxed frame (an opaque origin, as a studio shows content it does
  // not trust) running this same script, with `head` and `body` in its
  // document.
  function sandboxedFrameOf(head, body) {
    var frame = document.createElement("iframe");
    frame.id = "frame-" + document.querySelectorAll("iframe").length;
    frame.setAttribute("sandbox", "allow-scripts");
    frame.width = "320";
    frame.height = "80";
    frame.srcdoc =
      "<!doctype html><html><head><meta charset='utf-8'>" + head + "<script>" +
      source.replace(/<\/script/gi, "<\\/script") + "<\/script></head><body style='margin:0'>" + body +
      "</body></html>";
    (document.getElementById("frames") || document.body).appendChild(frame);
    return { id: frame.id };
  }

  function quoteAttribute(text) {
    return String(text).replace(/&/g, "&amp;").replace(/'/g, "&#39;");
  }

  // A sandboxed frame filled by one button that runs `action` when the user
  // clicks it.
  function sandboxedButton(action) {
    return sandboxedFrameOf("", "<button id='b0' data-action='" + quoteAttribute(action) +
      "' style='position:fixed;left:0;top:0;width:100%;height:100%;margin:0'></button>");
  }

  // A sandboxed frame that runs the given actions (a JSON list) once it has
  // loaded.
  function sandboxedPage(actionsJson) {
    var actions = JSON.stringify(JSON.parse(actionsJson || "[]"));
    return sandboxedFrameOf("<meta name='pellix-auto' content='" + quoteAttribute(actions) + "'>", "");
  }

  // Reports of this page's sandboxed frames, sent on with where they came from.
  window.addEventListener("message", function (event) {
    var body = event.data && event.data.pellixReport;
    if (event.origin !== "null" || !body || typeof body !== "object") return;
    send(Object.assign({}, body, { via_parent: true }));
  });

  // A sandboxed frame (an opaque origin) that tries to reach this page's
  // bridge and reports what happened straight to the service.
  function sandboxFrame() {
    var script =
      "(function(){var r={event:'sandbox-frame',origin:String(self.origin)};" +
      "try{var b=parent.__PELLIX__;r.reached=typeof b;" +
      "if(b&&b.invoke){b.invoke('app_updated',{}).then(function(v){r.value=v;send()},function(e){r.error=String(e);send()});return}}" +
      "catch(e){r.error=String(e.name)}send();" +
      "function send(){fetch(" + JSON.stringify(base + "/_report") +
      ",{method:'POST',mode:'no-cors',headers:{'Content-Type':'text/plain'},body:JSON.stringify(r)})}})()";
    var frame = document.createElement("iframe");
    frame.setAttribute("sandbox", "allow-scripts");
    frame.srcdoc = "<script>" + script + "<\/script>";
    (document.getElementById("frames") || document.body).appendChild(frame);
    return { sandboxed: true };
  }

  function delay(ms) {
    return new Promise(function (resolve) {
      setTimeout(resolve, ms);
    });
  }

  // What "claim-keys" set up.
  var claimedKeys = [];
  var keysSeen = [];
  var keyListener = null;

  // Where the top document keeps what the user drags from or onto: fixed at
  // the viewport's right edge, so that it stays put while the log grows.
  function dock() {
    var found = document.getElementById("dock");
    if (found) return found;
    var made = document.createElement("div");
    made.id = "dock";
    made.style.cssText = "position:fixed;right:16px;top:16px;display:flex;flex-direction:column;gap:8px;" +
      "align-items:flex-start;background:#fff";
    document.body.appendChild(made);
    return made;
  }

  // A drop zone (see the "drop-zone" action); `onlyFiles`: it takes a drag
  // only when its dragover says that files come.
  function dropZone(id, onlyFiles) {
    var zone = document.createElement("div");
    zone.id = id;
    zone.textContent = "Drop files here";
    zone.style.cssText = window.top === window ? "width:320px;height:120px;border:2px dashed #888"
      : "position:fixed;left:0;top:0;width:100%;height:100%;margin:0";
    // Whether the zone takes the drag its event is part of: the test such
    // apps make.
    function takes(event) {
      return !onlyFiles || (!!event.dataTransfer && event.dataTransfer.types.includes("Files"));
    }
    var entered = false;
    zone.addEventListener("dragenter", function (event) {
      if (takes(event)) event.preventDefault();
      if (entered) return;
      entered = true;
      report({ event: "drag-enter", zone: id });
    });
    var over = false;
    zone.addEventListener("dragover", function (event) {
      var transfer = event.dataTransfer;
      var taken = takes(event);
      if (taken) event.preventDefault();
      if (over) return;
      over = true;
      var items = transfer ? Array.prototype.map.call(transfer.items, function (item) {
        return { kind: item.kind, type: item.type };
      }) : [];
      report({
        event: "drag-over", zone: id, takes: taken, items: items,
        types: transfer ? Array.prototype.slice.call(transfer.types) : [],
        files: transfer ? transfer.files.length : 0,
      });
    });
    zone.addEventListener("dragleave", function (event) {
      if (event.target === zone) over = false;
    });
    zone.addEventListener("drop", function (event) {
      event.preventDefault();
      entered = false;
      over = false;
      var transfer = event.dataTransfer;
      // What the transfer holds can be read during the event only.
      var seen = {
        event: "drop", zone: id, target: event.target.id, trusted: event.isTrusted,
        clientX: event.clientX, clientY: event.clientY,
        types: transfer ? Array.prototype.slice.call(transfer.types) : null,
        uriList: transfer ? transfer.getData("text/uri-list") : null,
      };
      var files = transfer ? Array.prototype.slice.call(transfer.files) : [];
      Promise.all(files.map(function (file) {
        return file.arrayBuffer().then(function (buffer) {
          var bytes = new Uint8Array(buffer);
          var binary = "";
          for (var i = 0; i < bytes.length; i++) binary += String.fromCharCode(bytes[i]);
          return { name: file.name, size: file.size, type: file.type, base64: btoa(binary) };
        });
      })).then(function (read) {
        seen.files = read;
        report(seen);
      }, function (error) {
        seen.error = describeError(error);
        report(seen);
      });
    });
    (window.top === window ? dock() : document.body).appendChild(zone);
    return { id: id };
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
    // A cookie the studio keeps for an hour ("name=value").
    cookie: function (pair) {
      document.cookie = pair + "; path=/; max-age=3600; secure; samesite=lax";
      return { cookies: document.cookie };
    },
    click: function (id) {
      var element = document.getElementById(id);
      if (!element) throw new Error("no element " + id);
      element.click();
      return { clicked: id };
    },
    // Where an element is in the view (CSS pixels), for tests that click it
    // as a user: script clicks are not user gestures.
    rect: function (id) {
      var element = document.getElementById(id);
      if (!element) throw new Error("no element " + id);
      element.scrollIntoView({ block: "center" });
      var box = element.getBoundingClientRect();
      return { x: box.left, y: box.top, width: box.width, height: box.height,
               innerWidth: window.innerWidth, innerHeight: window.innerHeight };
    },
    // A link with a download attribute, clicked by script as a page's own
    // export does: {"href": address} or {"blob": text} (a blob: address of
    // this page made from the text), with "name" as the attribute's value
    // (null: no attribute, a plain link) and "attached" to put the link in the
    // document first.
    "download-link": function (spec) {
      var o = JSON.parse(spec);
      var href = o.href;
      if (o.blob !== undefined) href = URL.createObjectURL(new Blob([o.blob], { type: o.type || "text/plain" }));
      var link = document.createElement("a");
      link.href = href;
      if (o.name !== undefined && o.name !== null) link.download = o.name;
      if (o.attached) document.body.appendChild(link);
      link.click();
      if (o.attached) link.remove();
      return { href: href };
    },
    // Something for the user to drag, whose drag carries an address of the
    // page's choosing (any: a page's own drag may name what it likes) as its
    // text/uri-list: {"id": ID, "uri": address}. Reports "drag-start" and
    // "drag-end"; in a frame it fills the frame.
    "drag-item": function (spec) {
      var o = JSON.parse(spec);
      var item = document.createElement("div");
      item.id = o.id;
      item.draggable = true;
      item.textContent = "Drag me";
      item.style.cssText = window.top === window ? "padding:12px;border:1px solid #888"
        : "position:fixed;left:0;top:0;width:100%;height:100%;margin:0";
      item.addEventListener("dragstart", function (event) {
        event.dataTransfer.setData("text/uri-list", o.uri);
        event.dataTransfer.setData("text/plain", o.uri);
        event.dataTransfer.effectAllowed = "copy";
        report({ event: "drag-start", id: o.id });
      });
      item.addEventListener("dragend", function (event) {
        report({ event: "drag-end", id: o.id, dropEffect: event.dataTransfer.dropEffect });
      });
      (window.top === window ? dock() : document.body).appendChild(item);
      return { id: o.id };
    },
    // How wide a text is in a font family (canvas pixels): 0, or the same
    // for every family, when the page cannot reach the system's fonts.
    "text-width": function (family) {
      var context = document.createElement("canvas").getContext("2d");
      context.font = "32px '" + family + "'";
      return { width: context.measureText("Pellix Studio mmm iii").width };
    },
    // The text of an input, selected and focused, as the user would have it
    // before copying it (or with nothing selected before pasting).
    "select-text": function (id) {
      var element = document.getElementById(id);
      if (!element) throw new Error("no element " + id);
      element.focus();
      element.select();
      return { value: element.value };
    },
    value: function (id) {
      var element = document.getElementById(id);
      if (!element) throw new Error("no element " + id);
      return { value: element.value, start: element.selectionStart, end: element.selectionEnd,
               focused: document.activeElement === element && document.hasFocus() };
    },
    // Focuses an input and selects part of its text:
    // {"id": ID, "start": N, "end": N}.
    "select-range": function (spec) {
      var o = JSON.parse(spec);
      var element = document.getElementById(o.id);
      if (!element) throw new Error("no element " + o.id);
      element.focus();
      element.setSelectionRange(o.start, o.end);
      return { value: element.value, start: element.selectionStart, end: element.selectionEnd };
    },
    // From now on the page records every keydown as "ctrl+shift+z" (the
    // modifiers held, then the key in lower case) and claims the ones listed
    // (a JSON list) as an editor with its own key handling does: with
    // preventDefault(). A modifier pressed alone is not recorded. "keys" hands back what it recorded since.
    "claim-keys": function (spec) {
      claimedKeys = JSON.parse(spec || "[]");
      if (!keyListener) {
        keyListener = function (event) {
          if (["Control", "Shift", "Alt", "Meta"].indexOf(event.key) >= 0) return;
          var combo = (event.ctrlKey ? "ctrl+" : "") + (event.altKey ? "alt+" : "") +
            (event.shiftKey ? "shift+" : "") + String(event.key).toLowerCase();
          if (claimedKeys.indexOf(combo) >= 0) event.preventDefault();
          keysSeen.push({ key: combo, prevented: event.defaultPrevented });
        };
        document.addEventListener("keydown", keyListener);
      }
      keysSeen = [];
      return { claimed: claimedKeys };
    },
    // A paragraph of text at the end of the page, given in base64 (UTF-8),
    // so that the page's log of its actions does not repeat the text.
    "add-text": function (encoded) {
      var bytes = Uint8Array.from(atob(encoded), function (c) {
        return c.charCodeAt(0);
      });
      var paragraph = document.createElement("p");
      paragraph.textContent = new TextDecoder().decode(bytes);
      document.body.appendChild(paragraph);
      return { length: paragraph.textContent.length };
    },
    // The page's own window.print(), from a page timer (not a user gesture).
    print: function () {
      setTimeout(function () {
        window.print();
      }, 0);
      return { printing: true };
    },
    keys: function () {
      var seen = keysSeen;
      keysSeen = [];
      return { keys: seen };
    },
    // The file chosen in a file input: what the page reads of it, and what
    // the cloud (its echo route) received when the page sent it as a form.
    upload: function (id) {
      var element = document.getElementById(id);
      if (!element) throw new Error("no element " + id);
      var file = element.files[0];
      if (!file) throw new Error("no file chosen");
      var form = new FormData();
      form.append("file", file);
      return file.text().then(function (text) {
        return fetch(base + "/echo", { method: "POST", body: form }).then(function (response) {
          return { name: file.name, size: file.size, text: text, status: response.status };
        });
      });
    },
    // A place that takes dropped files, as a studio's import area: reports
    // "drag-enter" when a drag first comes over it, "drag-over" with what
    // its first dragover saw (types, and each item's kind and type), and
    // "drop" with what each drop brought: its types, the text/uri-list it
    // could read, and each file's name, size, type and bytes (base64). In a
    // frame it fills the frame.
    "drop-zone": function (id) {
      return dropZone(id, false);
    },
    // The same, as many web apps make theirs: it takes a drag only when its
    // dragover says that files come (types hold "Files").
    "file-zone": function (id) {
      return dropZone(id, true);
    },
    // Follows the page's prefers-color-scheme: reports a "colour-scheme"
    // event at each change (the page is not reloaded for it).
    "watch-scheme": function () {
      var query = window.matchMedia("(prefers-color-scheme: dark)");
      if (!watchingScheme) {
        watchingScheme = true;
        query.addEventListener("change", function (change) {
          report({ event: "colour-scheme", dark: change.matches });
        });
      }
      return { dark: query.matches };
    },
    // The clipboard as the page's Paste buttons read it (a user's click
    // must have started the action for the engine to ask at all).
    "clipboard-read-text": function () {
      return navigator.clipboard.readText().then(function (text) {
        return { text: text };
      });
    },
    "clipboard-read": function () {
      return navigator.clipboard.read().then(function (items) {
        return Promise.all(items.map(function (item) {
          return Promise.all(item.types.map(function (type) {
            return item.getType(type).then(function (blob) {
              var read = type.indexOf("text/") === 0 ? blob.text() : Promise.resolve(null);
              return read.then(function (text) {
                return { type: type, size: blob.size, text: text };
              });
            });
          }));
        })).then(function (kinds) {
          return { items: kinds };
        });
      });
    },
    // Camera, microphone or screen: {"audio": ..., "video": ...} for
    // getUserMedia, {"display": true} for getDisplayMedia. The tracks'
    // state, then they are stopped.
    media: function (spec) {
      var wanted = JSON.parse(spec || "{}");
      var devices = navigator.mediaDevices;
      if (!devices) throw new Error("no mediaDevices");
      var started = wanted.display ? devices.getDisplayMedia({ video: true })
                                   : devices.getUserMedia({ audio: !!wanted.audio, video: !!wanted.video });
      return started.then(function (stream) {
        var tracks = stream.getTracks().map(function (track) {
          return { kind: track.kind, readyState: track.readyState, label: track.label };
        });
        stream.getTracks().forEach(function (track) { track.stop(); });
        return { tracks: tracks };
      });
    },
    // What the studio never gets: "geolocation" (the position, or the
    // error's code: 1 is a refusal) and "notification" (the web's own
    // Notification permission).
    ask: function (what) {
      if (what === "geolocation") {
        return new Promise(function (resolve) {
          navigator.geolocation.getCurrentPosition(
            function () { resolve({ position: true }); },
            function (error) { resolve({ code: error.code }); },
            { timeout: 20000 });
        });
      }
      if (what === "notification") {
        return Notification.requestPermission().then(function (state) {
          return { state: state };
        });
      }
      throw new Error("unknown permission " + what);
    },
    iframe: addFrame,
    "blob-page": blobPage,
    "sandbox-frame": sandboxFrame,
    "sandboxed-button": sandboxedButton,
    "sandboxed-page": sandboxedPage,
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

  document.addEventListener("visibilitychange", function () {
    report(Object.assign({ event: "visibility" }, state()));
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
      if (autoMeta) auto = auto.concat(JSON.parse(autoMeta.getAttribute("content")));
      return runAll(auto);
    }).then(poll);
  });

  // Runs what tests queue for this page at the service, one batch at a time,
  // asking each time for the actions after those it has run.
  var actionsDone = 0;
  var watchingScheme = false;
  function poll() {
    if (!base) return;
    // The service answers within a few seconds; a request held back longer
    // than that is given up and made again.
    var abort = new AbortController();
    var timer = setTimeout(function () {
      abort.abort();
    }, POLL_ABORT_MS);
    fetch(base + "/_commands?page=" + pageId + "&after=" + actionsDone, { cache: "no-store", signal: abort.signal })
      .then(function (response) {
        clearTimeout(timer);
        return response.ok ? response.json() : { next: actionsDone, actions: [] };
      })
      .then(
        function (batch) {
          if (batch.next < actionsDone + batch.actions.length) throw new Error("bad batch");
          actionsDone = batch.next;
          return runAll(batch.actions);
        },
        function () {
          clearTimeout(timer);
          return delay(200);
        }
      )
      .then(poll, function () {
        setTimeout(poll, 200);
      });
  }

  // A page built on this script adds actions of its own with define(name, fn).
  function define(name, fn) {
    actions[name] = fn;
  }

  Object.defineProperty(window, "studio", {
    value: Object.freeze({ run: run, runAll: runAll, report: report, state: state, define: define }),
  });
})();
