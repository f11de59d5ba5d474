"""What the page may have beyond itself: the clipboard for the cloud
origin's top document within the user's gesture, the camera and microphone
after the user said yes in the window's prompt, nothing for frames or anyone
else."""

import base64
import json
import os
import pathlib
import unittest
import urllib.parse

import harness
from test_engine_faults import WEB, engine_processes

TEXT = "pasted from the desktop ✓"
QUESTION = "Pellix Studio wants to use your camera and microphone"
RECORD = 'media:{"audio":true,"video":true}'
SCREEN_QUESTION = "Pellix Studio wants to share your screen"
SHARE_SCREEN = 'media:{"display":true}'
PNG = pathlib.Path(__file__).resolve().parents[2] / "icons" / "icon.png"


class PageTestCase(harness.TestCase):
    def start(self, **env):
        """The program, its page's id; the page runs in the engine's sandbox."""
        program, load, _ = self.launch_studio(**env)
        self.cloud.wait_report(event="painted", page="/")
        [web] = harness.wait_until(lambda: engine_processes(program, WEB), what="the web process")
        self.assertNotEqual(os.readlink(f"/proc/{web}/ns/mnt"), os.readlink(f"/proc/{program.pid}/ns/mnt"))
        return program, load["page_id"]

    def click_and_wait(self, page, element, action, **match):
        """Clicks the page's `element` as the user does; returns the report
        of the `action` it ran."""
        since = self.cloud.mark()
        self.desktop.click_element(self.cloud, self.main_window, page, element)
        return self.cloud.wait_report(since, event="action", action=action, **match)

    def add_frame(self, page, kind, action):
        """A frame holding one button that fills it and runs `action`: "same"
        (a page of the cloud origin) or "sandboxed" (an opaque origin, as a
        studio shows content it does not trust). Returns the frame's element
        id and the match for its reports."""
        since = self.cloud.mark()
        if kind == "same":
            url = self.cloud.url("/page/frame?" + urllib.parse.urlencode({"fill": "1", "button": action}))
            [added] = self.cloud.run_actions(["iframe:" + url], page=page)
            frame = self.cloud.wait_report(since, event="painted", page="/page/frame")
            match = {"page_id": frame["page_id"]}
        else:
            [added] = self.cloud.run_actions(["sandboxed-button:" + action], page=page)
            frame = self.cloud.wait_report(since, event="load", page="srcdoc", via_parent=True)
            self.assertEqual(frame["documentOrigin"], "null")
            match = {"page_id": frame["page_id"], "via_parent": True}
        return added["result"]["id"], match


class ClipboardTest(PageTestCase):
    def hold_on_clipboard(self, data, kind):
        """Another program owns the clipboard with `data` as `kind`, as a
        desktop program the user copied from does (xclip stays to serve it)."""
        path = self.desktop.logs / f"clipboard-{len(list(self.desktop.logs.glob('clipboard-*')))}"
        path.write_bytes(data)
        self.desktop.spawn(["xclip", "-quiet", "-selection", "clipboard", "-t", kind, "-i", path], name="xclip")

        def held():
            targets = self.desktop.run(["xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"], check=False)
            return kind in targets.stdout.split()

        harness.wait_until(held, what=f"the clipboard to hold {kind}")

    def test_the_cloud_pages_paste_buttons_read_text_and_images(self):
        program, page = self.start()
        # As browsers and toolkits offer text: UTF-8 under its media type.
        self.hold_on_clipboard(TEXT.encode(), "text/plain;charset=utf-8")
        report = self.click_and_wait(page, "paste-text", "clipboard-read-text", page_id=page)
        self.assertTrue(report["ok"], report)
        self.assertEqual(report["result"]["text"], TEXT)

        self.hold_on_clipboard(PNG.read_bytes(), "image/png")
        report = self.click_and_wait(page, "paste-any", "clipboard-read", page_id=page)
        self.assertTrue(report["ok"], report)
        kinds = {k["type"]: k["size"] for item in report["result"]["items"] for k in item}
        self.assertEqual(kinds.get("image/png"), PNG.stat().st_size, report)
        self.assertEqual(program.stderr_lines(), [])

    def test_a_frames_paste_is_refused_whatever_its_origin(self):
        _, page = self.start()
        self.hold_on_clipboard(TEXT.encode(), "text/plain;charset=utf-8")
        for kind in ("sandboxed", "same"):
            with self.subTest(frame=kind):
                frame, match = self.add_frame(page, kind, "clipboard-read-text")
                # The user's real click lands on the frame's button: the call
                # is made within the frame's own gesture, and refused.
                report = self.click_and_wait(page, frame, "clipboard-read-text", **match)
                self.assertFalse(report["ok"], report)
                self.assertIn("NotAllowedError", report["error"])
                # The top document still may, with the next click.
                report = self.click_and_wait(page, "paste-text", "clipboard-read-text", page_id=page)
                self.assertEqual(report["result"], {"text": TEXT})


class MediaTest(PageTestCase):
    def prompts(self, program, question=QUESTION):
        return self.desktop.windows("^" + question + "$", pid=program.pid)

    def answer_prompt(self, program, answer, question=QUESTION):
        """Answers the one prompt on screen: "allow" clicks Allow, "refuse"
        clicks Don't Allow, "return" presses Return without reading."""
        [prompt] = self.desktop.wait_window(question, pid=program.pid)
        if answer == "return":
            self.desktop.key(prompt, "Return")
        else:
            # Two buttons side by side fill the prompt's bottom row: Don't
            # Allow, then Allow.
            _, _, width, height = self.desktop.geometry(prompt)
            x = width // 4 if answer == "refuse" else width * 3 // 4
            self.desktop.click(prompt, x, height - 16)
        harness.wait_until(lambda: not self.prompts(program, question), what="the prompt to close")

    def record(self, program, page, answer=None, button="record"):
        """Clicks the page's Record button (or Share the screen); answers the
        prompt with `answer`, or checks that none came (None). Returns the
        page's report."""
        action, question = (RECORD, QUESTION) if button == "record" else (SHARE_SCREEN, SCREEN_QUESTION)
        since = self.cloud.mark()
        self.desktop.click_element(self.cloud, self.main_window, page, button)
        if answer:
            self.answer_prompt(program, answer, question)
        report = self.cloud.wait_report(since, event="action", action=action, page_id=page)
        if not answer:
            self.assertEqual(self.prompts(program, question), [])
        return report

    def reload(self):
        since = self.cloud.mark()
        self.desktop.key(self.main_window, "ctrl+r")
        load = self.cloud.wait_report(since, event="load", page="/")
        self.cloud.wait_report(since, event="painted", page_id=load["page_id"])
        return load["page_id"]

    def assert_live(self, report):
        self.assertTrue(report["ok"], report)
        tracks = sorted((t["kind"], t["readyState"]) for t in report["result"]["tracks"])
        self.assertEqual(tracks, [("audio", "live"), ("video", "live")])

    def assert_refused(self, report):
        self.assertFalse(report["ok"], report)
        self.assertIn("NotAllowedError", report["error"])

    def test_the_prompt_decides_and_its_answer_holds_for_the_window(self):
        program, page = self.start(PELLIX_TEST_MOCK_CAPTURE="1")
        # Don't Allow is the default: Return refuses; so does its button.
        self.assert_refused(self.record(program, page, "return"))
        # Not asked again in the same document.
        self.assert_refused(self.record(program, page))
        page = self.reload()
        self.assert_refused(self.record(program, page, "refuse"))

        # After a reload it asks again; Allow gives live tracks ...
        page = self.reload()
        self.assert_live(self.record(program, page, "allow"))
        # ... and the yes holds for the window, across reloads.
        page = self.reload()
        self.assert_live(self.record(program, page))
        self.assertEqual(program.stderr_lines(), [])

    def test_the_screen_is_asked_for_itself_and_a_closed_window_asks_again(self):
        # With a tray on the desktop, closing the studio window hides it.
        self.desktop.start_tray_host(self.desktop.logs / "tray.jsonl")
        program, page = self.start(PELLIX_TEST_MOCK_CAPTURE="1")
        self.assert_live(self.record(program, page, "allow"))
        # A yes for the camera is none for the screen.
        report = self.record(program, page, "allow", button="record-screen")
        self.assertTrue(report["ok"], report)
        self.assertEqual([(t["kind"], t["readyState"]) for t in report["result"]["tracks"]], [("video", "live")])
        self.assertTrue(self.record(program, page, button="record-screen")["ok"])

        # Closed (the studio window hides) and brought back by a second
        # launch: the same page, asked again.
        self.desktop.close(self.main_window)
        harness.wait_until(lambda: not self.desktop.windows("^Pellix Studio$", pid=program.pid),
                           what="the window to hide")
        self.start_studio()
        [self.main_window] = self.desktop.wait_window("Pellix Studio", pid=program.pid)
        self.assert_refused(self.record(program, page, "refuse"))
        self.assertEqual(program.stderr_lines(), [])

    def test_location_and_the_webs_notifications_are_refused_without_a_prompt(self):
        program, page = self.start(PELLIX_TEST_MOCK_CAPTURE="1")
        reports = self.cloud.run_actions(["ask:geolocation", "ask:notification"], page=page)
        self.assertEqual([r.get("result") for r in reports], [{"code": 1}, {"state": "denied"}], reports)
        self.assertEqual(self.desktop.windows(pid=program.pid), [self.main_window])

    def test_frames_get_no_prompt_and_no_camera(self):
        program, page = self.start(PELLIX_TEST_MOCK_CAPTURE="1")
        frame, match = self.add_frame(page, "sandboxed", RECORD)
        since = self.cloud.mark()
        self.desktop.click_element(self.cloud, self.main_window, page, frame)
        self.assert_refused(self.cloud.wait_report(since, event="action", action=RECORD, **match))
        self.assertEqual(self.prompts(program), [])


def drag_source_program():
    value = os.environ.get("PELLIX_DRAG_SOURCE")
    return pathlib.Path(value) if value else harness.build_dir() / "tests" / "e2e" / "pellix-drag-source"


class DropTest(PageTestCase):
    CONTENT = "scene notes\nline two ✓\n"

    def drag(self, target_x, target_y, start=None, via=()):
        """Drags onto the screen point (target_x, target_y) with real pointer
        events, as a user does: from the screen point `start`, or the file the
        drag source offers, passing through the points `via`."""
        if start is None:
            start = self.source_point()
            self.desktop.activate(self.desktop.wait_window("Drag Source")[0])
        self.desktop.run(["xdotool", "mousemove", *start, "sleep", "0.3", "mousedown", 1])
        # Past the toolkit's drag threshold, then on in steps, so each side
        # sees the pointer travel.
        steps = 12
        path = [start, *via, (target_x, target_y)]
        for (from_x, from_y), (to_x, to_y) in zip(path, path[1:]):
            for i in range(1, steps + 1):
                px = from_x + (to_x - from_x) * i // steps
                py = from_y + (to_y - from_y) * i // steps
                self.desktop.run(["xdotool", "mousemove", px, py, "sleep", "0.1"])
        self.desktop.run(["xdotool", "mousemove", target_x + 2, target_y + 2, "sleep", "0.5", "mouseup", 1])

    def source_point(self):
        """The screen point in the middle of the drag source's window, which
        sits in the screen's corner, clear of the studio's page."""
        [source] = self.desktop.wait_window("Drag Source")
        self.desktop.run(["xdotool", "windowmove", "--sync", source, 0, 0])
        x, y, width, height = self.desktop.geometry(source)
        return x + width // 2, y + height // 2

    def page_point(self, page, element):
        """The screen point at the middle of the page's `element`."""
        [report] = self.cloud.run_actions(["rect:" + element], page=page)
        box = report["result"]
        x, y, _, height = self.desktop.geometry(self.main_window)
        top = y + height - box["innerHeight"]
        return int(x + box["x"] + box["width"] / 2), int(top + box["y"] + box["height"] / 2)

    def test_a_file_dragged_from_another_program_reaches_the_sandboxed_page(self):
        program, page = self.start()
        path = self.desktop.home / "Notes for scene 1.txt"
        path.write_text(self.CONTENT)
        source = drag_source_program()
        if not source.exists():
            self.fail(f"the drag source is not built: {source}")
        self.desktop.spawn([source, path], name="drag-source")
        # Dropped on the page's file field, the file is the page's to read,
        # though the page's process cannot see the user's files.
        self.drag(*self.page_point(page, "upload-file"))
        report = harness.wait_until(
            lambda: next(iter(r for r in self.cloud.run_actions(["upload:upload-file"], page=page) if r["ok"]),
                         None),
            what="the dropped file in the file field")
        self.assertEqual(report["result"], {"name": path.name, "size": len(self.CONTENT.encode()),
                                            "text": self.CONTENT, "status": 200})

        # Dropped where the page takes no drop, the file is not opened: the
        # window stays on the studio.
        browser = self.desktop.browser_mark()
        since = self.cloud.mark()
        self.drag(*self.page_point(page, "log"))
        [report] = self.cloud.run_actions(["report"], page=page)
        self.assertEqual(report["result"]["href"], self.cloud.url("/"))
        self.assertEqual(self.cloud.reports(since, event="load"), [])
        self.assertEqual(self.desktop.browser_opened(browser), [])
        self.assertEqual(program.stderr_lines(), [])

    # Text in two scripts, every byte value, and a line end of each kind.
    BYTES = "Szene 1 – Notizen ✓\n".encode() + bytes(range(256)) + b"\r\n\x00end"

    def start_with_file(self, name, data):
        """The program, its page's id and a file in the home folder that the
        drag source offers."""
        program, page = self.start()
        path = self.desktop.home / name
        path.write_bytes(data)
        source = drag_source_program()
        if not source.exists():
            self.fail(f"the drag source is not built: {source}")
        self.desktop.spawn([source, path], name="drag-source")
        return program, page, path

    def client_point(self, page, screen_x, screen_y):
        """Where the page sees the screen point the drag ends on."""
        [report] = self.cloud.run_actions(["report"], page=page)
        x, y, _, height = self.desktop.geometry(self.main_window)
        return screen_x + 2 - x, screen_y + 2 - (y + height - report["result"]["innerHeight"])

    def assert_stayed(self, page, since):
        """No drop opened anything: the window stays on the studio."""
        [report] = self.cloud.run_actions(["report"], page=page)
        self.assertEqual(report["result"]["href"], self.cloud.url("/"))
        self.assertEqual(self.cloud.reports(since, event="load"), [])

    def test_a_file_dropped_on_the_page_reaches_its_drop_handler_with_its_bytes(self):
        program, page, path = self.start_with_file("Szene ✓ 1.bin", self.BYTES)
        self.cloud.run_actions(["drop-zone:drop-zone"], page=page)
        browser = self.desktop.browser_mark()
        since = self.cloud.mark()
        target = self.page_point(page, "drop-zone")
        self.drag(*target)
        # The page saw the drag come, so it could show where to drop.
        self.cloud.wait_report(since, event="drag-enter", zone="drop-zone")
        drop = self.cloud.wait_report(since, event="drop", zone="drop-zone")
        self.assertEqual(drop["files"], [{"name": path.name, "size": len(self.BYTES),
                                          "type": "application/octet-stream",
                                          "base64": base64.b64encode(self.BYTES).decode()}])
        self.assertEqual(drop["types"], ["Files"])
        self.assertEqual(drop["target"], "drop-zone")
        # At the point the pointer let go.
        expected_x, expected_y = self.client_point(page, *target)
        self.assertLessEqual(abs(drop["clientX"] - expected_x), 1, drop)
        self.assertLessEqual(abs(drop["clientY"] - expected_y), 1, drop)
        # One drop, not the engine's empty one besides.
        self.cloud.run_actions(["wait:1000"], page=page)
        self.assertEqual(len(self.cloud.reports(since, event="drop")), 1)
        self.assert_stayed(page, since)
        self.assertEqual(self.desktop.browser_opened(browser), [])
        self.assertEqual(program.stderr_lines(), [])

    def test_a_zone_that_takes_only_files_sees_them_come_and_gets_them(self):
        program, page, path = self.start_with_file("Szene ✓ 2.bin", self.BYTES)
        # As many web apps do: the zone takes the drag only when its dragover
        # says that files come.
        self.cloud.run_actions(["file-zone:file-zone"], page=page)
        since = self.cloud.mark()
        self.drag(*self.page_point(page, "file-zone"))
        # While the drag lasts the page learns that a file comes, and its
        # kind; not its name, bytes or place.
        over = self.cloud.wait_report(since, event="drag-over", zone="file-zone")
        self.assertIn("Files", over["types"], over)
        self.assertEqual([i for i in over["items"] if i["kind"] == "file"],
                         [{"kind": "file", "type": "application/octet-stream"}], over)
        self.assertEqual(over["files"], 0)
        self.assertTrue(over["takes"])
        self.assertNotIn(path.stem, json.dumps(over, ensure_ascii=False))
        drop = self.cloud.wait_report(since, event="drop", zone="file-zone")
        self.assertEqual(drop["files"], [{"name": path.name, "size": len(self.BYTES),
                                          "type": "application/octet-stream",
                                          "base64": base64.b64encode(self.BYTES).decode()}])
        self.assertEqual(drop["types"], ["Files"])
        self.assert_stayed(page, since)
        self.assertEqual(program.stderr_lines(), [])

    def test_a_file_drag_that_leaves_the_window_and_comes_back_still_says_files_come(self):
        program, page, path = self.start_with_file("Szene ✓ 4.bin", self.BYTES)
        self.cloud.run_actions(["file-zone:file-zone"], page=page)
        since = self.cloud.mark()
        zone = self.page_point(page, "file-zone")
        # Over the zone, out over the program it came from, and back.
        self.drag(*zone, via=[zone, self.source_point()])
        drop = self.cloud.wait_report(since, event="drop", zone="file-zone")
        self.assertEqual([f["name"] for f in drop["files"]], [path.name])
        overs = self.cloud.reports(since, event="drag-over", zone="file-zone")
        self.assertEqual([("Files" in over["types"], over["takes"]) for over in overs], [(True, True)] * 2, overs)
        self.assert_stayed(page, since)
        self.assertEqual(program.stderr_lines(), [])

    def start_with_bait(self, name, data):
        """start_with_file(), on a page with both kinds of zone and something
        to drag whose drag names the file: a page that wants one of the
        user's files has the user drag it onto one of its zones."""
        program, page, path = self.start_with_file(name, data)
        self.cloud.run_actions(["file-zone:file-zone", "drop-zone:drop-zone",
                                "drag-item:" + json.dumps({"id": "bait", "uri": path.as_uri()})], page=page)
        return program, page, path

    def drag_bait(self, page, zone):
        """Drags the page's bait onto its `zone`; the zone's first dragover."""
        self.desktop.activate(self.main_window)
        since = self.cloud.mark()
        self.drag(*self.page_point(page, zone), start=self.page_point(page, "bait"))
        over = self.cloud.wait_report(since, event="drag-over", zone=zone)
        self.assertNotIn("Files", over["types"], over)
        self.assertEqual([i for i in over["items"] if i["kind"] == "file"], [], over)
        return over

    def test_a_drag_from_the_page_is_never_taken_for_the_file_it_names(self):
        secret = b"the user's own notes\n"
        program, page, path = self.start_with_bait("Private notes.txt", secret)
        since = self.cloud.mark()
        self.drag_bait(page, "drop-zone")
        # The drop came, with the address the page put on it, and no file.
        drop = self.cloud.wait_report(since, event="drop", zone="drop-zone")
        self.assertEqual(drop["files"], [], drop)
        self.assertNotIn("Files", drop["types"], drop)
        self.cloud.run_actions(["wait:1000"], page=page)
        self.assertEqual(len(self.cloud.reports(since, event="drop")), 1)
        self.assert_stayed(page, since)
        self.assertEqual(program.stderr_lines(), [])

    def test_a_file_drag_taken_back_leaves_nothing_behind(self):
        program, page, path = self.start_with_file("Scene 3.txt", b"scene three\n")
        # A frame with something to drag: its drag starts in the frame's
        # document, which the page's own does not see.
        item = "drag-item:" + json.dumps({"id": "frame-item", "uri": path.as_uri()})
        since = self.cloud.mark()
        url = self.cloud.url("/page/frame?" + urllib.parse.urlencode({"auto": item}))
        [_, added] = self.cloud.run_actions(["file-zone:file-zone", "iframe:" + url], page=page)
        self.cloud.wait_report(since, event="action", action=item, page="/page/frame")
        # A file from another program comes over the zone that takes only
        # files, and is taken back: let go over the program it came from.
        since = self.cloud.mark()
        self.drag(*self.source_point(), via=[self.page_point(page, "file-zone")])
        over = self.cloud.wait_report(since, event="drag-over", zone="file-zone")
        self.assertIn("Files", over["types"], over)
        self.cloud.run_actions(["wait:1000"], page=page)
        self.assertEqual(self.cloud.reports(since, event="drop"), [])
        # The next drag, the frame's, is of no file: the zone leaves it.
        self.desktop.activate(self.main_window)
        since = self.cloud.mark()
        self.drag(*self.page_point(page, "file-zone"), start=self.page_point(page, added["result"]["id"]))
        self.cloud.wait_report(since, event="drag-start", id="frame-item")
        over = self.cloud.wait_report(since, event="drag-over", zone="file-zone")
        self.assertEqual(("Files" in over["types"], over["takes"]), (False, False), over)
        self.assertEqual([i for i in over["items"] if i["kind"] == "file"], [], over)
        self.cloud.run_actions(["wait:1000"], page=page)
        self.assertEqual(self.cloud.reports(since, event="drop"), [])
        self.assert_stayed(page, since)
        self.assertEqual(program.stderr_lines(), [])

    def test_a_frame_of_another_origin_gets_no_file_dropped_on_it(self):
        program, page, path = self.start_with_file("Secret plan.txt", b"for the studio only\n")
        since = self.cloud.mark()
        # A frame of an opaque origin (the kind a studio shows content it does
        # not trust in) that takes drops wherever it is.
        [added] = self.cloud.run_actions(["sandboxed-page:" + json.dumps(["drop-zone:frame-zone"])], page=page)
        self.cloud.wait_report(since, event="action", action="drop-zone:frame-zone", via_parent=True)
        since = self.cloud.mark()
        self.drag(*self.page_point(page, added["result"]["id"]))
        # The drag came over the frame, which learnt nothing of a file ...
        over = self.cloud.wait_report(since, event="drag-over", zone="frame-zone", via_parent=True)
        self.assertNotIn("Files", over["types"], over)
        self.assertEqual([i for i in over["items"] if i["kind"] == "file"], [], over)
        # ... and the drop happened, in the frame: it got the engine's drop,
        # with no file and no address of one.
        drop = self.cloud.wait_report(since, event="drop", zone="frame-zone", via_parent=True)
        self.assertEqual(drop["files"], [])
        self.assertNotIn("Secret", drop["uriList"] or "")
        # Nothing for the studio's own page either: the drop was not its.
        self.cloud.run_actions(["wait:1000"], page=page)
        self.assertEqual([r for r in self.cloud.reports(since, event="drop") if not r.get("via_parent")], [])
        self.assert_stayed(page, since)
        self.assertEqual(program.stderr_lines(), [])

    def test_files_too_large_to_hand_over_are_refused_in_one_line(self):
        program, page, path = self.start_with_file("Raw footage.mov", b"")
        # A sparse file: as large as it says, without taking the disk.
        os.truncate(path, (512 << 20) + 1)
        self.cloud.run_actions(["drop-zone:drop-zone"], page=page)
        since = self.cloud.mark()
        self.drag(*self.page_point(page, "drop-zone"))
        program.wait_stderr(r"^file_drop_failed: file_drop_too_large$")
        # The page still hears of the drop, without the file; nothing broke.
        drop = self.cloud.wait_report(since, event="drop", zone="drop-zone")
        self.assertEqual(drop["files"], [])
        self.assert_stayed(page, since)
        self.assertEqual(program.stderr_lines(), ["file_drop_failed: file_drop_too_large"])


if __name__ == "__main__":
    unittest.main()
