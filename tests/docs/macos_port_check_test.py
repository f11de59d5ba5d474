"""The doc check itself: it passes on the tree's page and names each kind of
omission or stale reference on a changed copy."""
import pathlib
import re
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import macos_port_check  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOC = ROOT / "docs" / "macos-port.md"


class MacosPortCheck(unittest.TestCase):
    def problems_with(self, edit):
        with tempfile.TemporaryDirectory() as folder:
            doc = pathlib.Path(folder) / "macos-port.md"
            doc.write_text(edit(DOC.read_text(encoding="utf-8")), encoding="utf-8")
            return macos_port_check.check(ROOT, doc)

    def drop_row(self, name):
        return lambda text: "\n".join(l for l in text.splitlines() if not l.startswith(f"| `{name}` |"))

    def test_the_page_covers_the_tree(self):
        self.assertEqual(macos_port_check.check(ROOT, DOC), [])

    def test_reads_every_seam_method_from_the_header(self):
        names = macos_port_check.seam_names((ROOT / macos_port_check.SEAM).read_text(encoding="utf-8"))
        for expected in ["post", "claim_single_instance", "cookies", "on_reopen", "on_invoke", "platform_backend"]:
            self.assertIn(expected, names)
        self.assertNotIn("Host", names)  # destructors are not methods to port

    def test_a_missing_seam_method_or_platform_file_is_named(self):
        self.assertIn("seam method of src/shell/backend.h `claim_single_instance` heads no table row of "
                      "macos-port.md", self.problems_with(self.drop_row("claim_single_instance")))
        self.assertIn("platform file `src/update/swap_linux.cpp` heads no table row of macos-port.md",
                      self.problems_with(self.drop_row("src/update/swap_linux.cpp")))

    def test_a_row_with_an_empty_cell_does_not_count(self):
        def empty_thread(text):
            return re.sub(r"^(\| `hide` \|[^|]*\|)[^|]*\|", r"\1 |", text, flags=re.M)
        self.assertIn("the row of seam method of src/shell/backend.h `hide` has an empty cell",
                      self.problems_with(empty_thread))

    def test_stale_paths_and_tests_are_named(self):
        def stale(text):
            return text.replace("MacPlatform.WordsAndKeysOfAnArmBuild", "MacPlatform.Gone", 1).replace(
                "test_only_the_support_mail_link_reaches_the_mail_client", "test_gone", 1).replace(
                "test_notices.py", "test_gone.py", 1) + "\n| `src/update/gone_linux.cpp` | a | b | NoSuchSuite.* |\n"
        problems = self.problems_with(stale)
        for expected in ["macos-port.md cites the test MacPlatform.Gone, which does not exist",
                         "macos-port.md cites the end-to-end test test_gone, which does not exist",
                         "macos-port.md cites the test file test_gone.py, which does not exist",
                         "macos-port.md names src/update/gone_linux.cpp, which does not exist",
                         "macos-port.md cites the test suite NoSuchSuite, which has no test"]:
            self.assertIn(expected, problems)


if __name__ == "__main__":
    unittest.main()
