"""The page's web process runs inside the engine's sandbox: another mount
namespace, without the user's files. Everything the studio needs keeps
working there (pages and fonts, uploads, the clipboard; the notifications,
downloads and sign-in tests run under it too), and where the sandbox cannot
start the program says so in one line and shows the studio unconfined."""

import os
import pathlib
import signal
import stat
import unittest

import harness
from harness import wait_until
from test_engine_faults import WEB, engine_processes
from test_studio_window import invoke

NO_USER_NAMESPACES = ("bwrap: No permissions to creating new namespace, likely because the kernel does not "
                      "allow non-privileged user namespaces. On e.g. debian this can be enabled with "
                      "'sysctl kernel.unprivileged_userns_clone=1'.")


def processes_running(argv):
    """The pids of every process of the machine running exactly `argv`."""
    wanted = "\0".join(argv) + "\0"
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline") as f:
                if f.read() == wanted:
                    found.append(int(entry))
        except OSError:
            continue
    return found


def namespace(pid, kind="mnt"):
    return os.readlink(f"/proc/{pid}/ns/{kind}")


class SandboxTest(harness.TestCase):
    def web_process(self, program):
        [pid] = wait_until(lambda: engine_processes(program, WEB), 10, "the web process")
        return pid

    def test_the_page_runs_without_the_users_files_and_works(self):
        secret = self.desktop.home / "private-notes.txt"
        secret.write_text("not for the page\n")
        program, load, since = self.launch_studio()
        pid = self.web_process(program)
        self.assertNotEqual(namespace(pid), namespace(program.pid))
        self.assertNotEqual(namespace(pid, "pid"), namespace(program.pid, "pid"))
        self.assertTrue(secret.exists())
        self.assertFalse(pathlib.Path(f"/proc/{pid}/root{secret}").exists(), "the page's process sees the file")
        self.assertFalse(pathlib.Path(f"/proc/{pid}/root{self.desktop.downloads}").exists())
        # The page works, page commands included, and draws with the system's fonts.
        [report] = self.cloud.run_actions([invoke("app_updated", {})], page=load["page_id"])
        self.assertTrue(report["ok"], report)
        widths = [r["result"]["width"] for r in self.cloud.run_actions(
            ["text-width:DejaVu Sans", "text-width:DejaVu Sans Mono", "text-width:DejaVu Serif"],
            page=load["page_id"])]
        self.assertTrue(all(w > 100 for w in widths), widths)
        self.assertEqual(len(set(widths)), 3, widths)
        self.assertNotIn("renderer_sandbox_unavailable", program.stderr())

    def test_the_page_sees_only_the_programs_own_cache_folder_and_the_browser_the_users(self):
        other = self.desktop.cache / "another-program"
        other.mkdir(exist_ok=True)
        (other / "cache.db").write_text("another program's\n")
        program, load, since = self.launch_studio()
        pid = self.web_process(program)
        inside = pathlib.Path(f"/proc/{pid}/root")
        own = self.desktop.cache / harness.identifier()
        self.assertTrue((inside / own.relative_to("/")).is_dir(), "the page's process lacks its own cache folder")
        # Another program's folder is not there, and nothing written where it
        # would be reaches it.
        self.assertFalse((inside / other.relative_to("/")).exists(), "the page's process sees another's cache")
        with self.assertRaises(OSError):
            (inside / other.relative_to("/") / "planted").write_text("from the page\n")
        self.assertEqual(sorted(p.name for p in other.iterdir()), ["cache.db"])
        # A link the page sends out opens in a browser with the user's own
        # environment, not the one the program gives its engine.
        mark = self.desktop.browser_mark()
        address = self.cloud.foreign_url("/page/far")
        self.cloud.run_actions(["nav:" + address], page=load["page_id"])
        self.assertEqual(self.desktop.wait_browser(since=mark), address)
        [opened] = [e for e in self.desktop.browser_events(mark) if e["event"] == "open"]
        self.assertEqual(opened["env"]["XDG_CACHE_HOME"], str(self.desktop.cache))
        self.assertIsNone(opened["env"]["WEBKIT_DISABLE_COMPOSITING_MODE"])
        self.assertNotIn("renderer_sandbox_unavailable", program.stderr())

    def test_a_file_the_user_chooses_reaches_the_cloud(self):
        chosen = self.desktop.home / "Documents" / "scene notes.txt"
        chosen.parent.mkdir(exist_ok=True)
        chosen.write_text("scene 1: the lighthouse\n")
        program, load, since = self.launch_studio()
        self.desktop.click_element(self.cloud, self.main_window, load["page_id"], "upload-file")
        # The toolkit's file chooser, as the user meets it: the path typed in.
        # (The session's display holds only this program's windows.)
        [dialog] = self.desktop.wait_window("Select File")
        self.desktop.key(dialog, "ctrl+l")
        self.desktop.run(["xdotool", "type", "--delay", "10", str(chosen)])

        def chosen_and_closed():
            # The location entry may first take a Return for its completion.
            if not self.desktop.windows("^Select File$"):
                return True
            self.desktop.key(dialog, "Return")
            return False

        wait_until(chosen_and_closed, 15, "the chooser to close", interval=1.0)
        mark = self.cloud.mark()
        [report] = self.cloud.run_actions(["upload:upload-file"], page=load["page_id"])
        self.assertTrue(report["ok"], report)
        self.assertEqual((report["result"]["name"], report["result"]["text"], report["result"]["status"]),
                         ("scene notes.txt", "scene 1: the lighthouse\n", 200))
        [upload] = self.cloud.requests("/echo", mark, method="POST")
        self.assertIn('filename="scene notes.txt"', upload["body"])
        self.assertIn("scene 1: the lighthouse\n", upload["body"])

    def test_the_clipboard_reaches_other_programs_and_back(self):
        program, load, since = self.launch_studio()
        page = load["page_id"]
        self.cloud.run_actions(["select-text:clip"], page=page)
        self.desktop.key(self.main_window, "ctrl+c")
        copied = wait_until(lambda: self.desktop.run(["xclip", "-o", "-selection", "clipboard"],
                                                     check=False).stdout, 10, "the copied text")
        self.assertEqual(copied, "copied in the studio")
        # Another program puts text on the clipboard (and serves it until
        # another takes it); the page takes it.
        text = self.root / "clipboard.txt"
        text.write_text("from elsewhere")
        self.desktop.spawn(["xclip", "-selection", "clipboard", "-i", text], name="xclip")
        self.cloud.run_actions(["select-text:paste"], page=page)
        self.desktop.key(self.main_window, "ctrl+v")
        wait_until(lambda: self.cloud.run_actions(["value:paste"], page=page)[0]["result"]["value"]
                   == "from elsewhere", 10, "the pasted text in the page")

    def test_where_the_sandbox_cannot_start_one_line_and_an_unconfined_studio(self):
        failing = self.root / "bwrap-without-user-namespaces"
        failing.write_text("#!/bin/sh\necho \"%s\" >&2\nexit 1\n" % NO_USER_NAMESPACES)
        failing.chmod(failing.stat().st_mode | stat.S_IXUSR)
        missing = self.root / "no-such-bwrap"
        for bwrap, reason in [(failing, NO_USER_NAMESPACES), (missing, f"{missing} is missing")]:
            with self.subTest(bwrap=bwrap.name):
                since = self.cloud.mark()
                program = self.desktop.spawn([harness.studio_program()], name="pellix-studio",
                                             PELLIX_TEST_BWRAP=bwrap)
                load = self.cloud.wait_report(since, event="load", page="/")
                [report] = self.cloud.run_actions([invoke("app_updated", {})], page=load["page_id"])
                self.assertTrue(report["ok"], report)
                pid = self.web_process(program)
                self.assertEqual(namespace(pid), namespace(program.pid))
                self.assertEqual(program.stderr_lines(), [f"renderer_sandbox_unavailable: {reason}"])
                program.stop()

    def test_a_system_that_refuses_both_namespaces_at_once_still_gets_the_sandbox(self):
        # Some systems allow the network or the IPC namespace but not both in one
        # run; the engine asks for one per run, so its sandbox starts there.
        runs = self.root / "bwrap-runs"
        picky = self.root / "bwrap-one-namespace-at-a-time"
        picky.write_text(f"""#!/bin/sh
both=0; net=0; ipc=0
for a in "$@"; do
  case "$a" in --unshare-net) net=1;; --unshare-ipc) ipc=1;; esac
done
echo "net=$net ipc=$ipc" >> {runs}
if [ $net = 1 ] && [ $ipc = 1 ]; then echo "bwrap: refusing both at once" >&2; exit 1; fi
exec /usr/bin/bwrap "$@"
""")
        picky.chmod(picky.stat().st_mode | stat.S_IXUSR)
        since = self.cloud.mark()
        program = self.desktop.spawn([harness.studio_program()], name="pellix-studio", PELLIX_TEST_BWRAP=picky)
        self.cloud.wait_report(since, event="load", page="/")
        # The refusal really happened, and the runs the engine makes followed it.
        self.assertEqual(sorted(runs.read_text().split("\n")[:3]), ["net=0 ipc=1", "net=1 ipc=0", "net=1 ipc=1"])
        self.assertEqual(runs.read_text().split("\n")[0], "net=1 ipc=1")
        self.assertNotEqual(namespace(self.web_process(program)), namespace(program.pid))
        self.assertEqual(program.stderr_lines(), [])
        program.stop()

    def start_in_own_mounts(self, *mounts):
        """Starts the program as root in a mount namespace of its own, after
        the shell commands `mounts` changed what it sees there."""
        script = " && ".join([*mounts, 'exec "$0"'])
        since = self.cloud.mark()
        program = self.desktop.spawn(["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                                      harness.studio_program()], name="pellix-studio")
        return program, since

    @unittest.skipUnless(os.geteuid() == 0, "mounts need root")
    def test_without_the_sys_folders_the_engine_binds_the_studio_still_shows(self):
        # Containers and some remote desktops give no /sys; bubblewrap itself
        # still makes its namespaces there, but the engine's binds fail.
        program, since = self.start_in_own_mounts("mount -t tmpfs none /sys")
        load = self.cloud.wait_report(since, event="load", page="/")
        [report] = self.cloud.run_actions([invoke("app_updated", {})], page=load["page_id"])
        self.assertTrue(report["ok"], report)
        self.assertEqual(os.listdir(f"/proc/{program.pid}/root/sys"), [], "the program saw the real /sys")
        pid = self.web_process(program)
        self.assertEqual(namespace(pid), namespace(program.pid))
        [line] = program.stderr_lines()
        self.assertRegex(line, r"^renderer_sandbox_unavailable: .*/sys/")
        self.assertTrue(program.running())

    @unittest.skipUnless(os.geteuid() == 0, "mounts need root")
    def test_a_bubblewrap_that_hangs_costs_the_start_at_most_a_moment(self):
        # An automount that never answers makes bubblewrap hang in the kernel.
        hanging = self.root / "bwrap-that-hangs"
        started = self.root / "bwrap-started"
        # Like bubblewrap, it leaves a process of its own behind it (there:
        # the new namespace's first process), which outlives a kill of the
        # run alone.
        left_behind = "299.5"
        behind = self.root / "bwrap-left-behind"
        hanging.write_text(f"#!/bin/sh\ntouch {started}\n(touch {behind}; exec sleep {left_behind}) &\n"
                           "exec sleep 300\n")
        hanging.chmod(hanging.stat().st_mode | stat.S_IXUSR)
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in processes_running(["sleep", left_behind])])
        program, since = self.start_in_own_mounts(f"mount --bind {hanging} /usr/bin/bwrap")
        # The usual start's allowance plus the probe's deadline, against a
        # bubblewrap that would hang for minutes.
        [self.main_window] = self.desktop.wait_window("Pellix Studio", pid=program.pid, timeout=20)
        load = self.cloud.wait_report(since, event="load", page="/")
        self.assertTrue(started.exists(), "the program never ran the hanging bubblewrap")
        self.assertEqual(program.stderr_lines(), ["renderer_sandbox_unavailable: timed out"])
        pid = self.web_process(program)
        self.assertEqual(namespace(pid), namespace(program.pid))
        [report] = self.cloud.run_actions([invoke("app_updated", {})], page=load["page_id"])
        self.assertTrue(report["ok"], report)
        # The hanging runs are ended, not left behind.
        wait_until(lambda: not engine_processes(program, "sleep"), 10, "the hanging runs to end")
        self.assertTrue(behind.exists(), "the hanging run left nothing behind it")
        wait_until(lambda: not processes_running(["sleep", left_behind]), 10,
                   "what the hanging runs started to end with them")


if __name__ == "__main__":
    unittest.main()
