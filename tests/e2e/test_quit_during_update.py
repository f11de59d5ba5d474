"""A quit while an update waits on the disk, end to end on the real program
installed as a bundle: the write to disk of the new tree is held up (a test
hook), the user quits from the tray, and the program ends at once with the
old bundle in place; the held-up write goes on by itself."""

import unittest

import harness
import test_window_lifecycle as lifecycle
from test_update import UPDATE_TIMEOUT, UpdateFixture


class QuitDuringUpdateTest(lifecycle.TrayHost, UpdateFixture):
    def test_a_quit_while_the_new_tree_is_written_to_disk_ends_the_program_at_once(self):
        self.start_tray_host()
        self.publish()
        program = self.start_bundle(PELLIX_TEST_UPDATE_HOLD_SYNC="1")
        item = self.wait_tray_item(program)
        harness.wait_until(lambda: "update_test_step: syncing" in program.stderr(), UPDATE_TIMEOUT,
                           "the write to disk of the new tree to start")
        self.click_tray(item, lifecycle.QUIT_ITEM)
        # The held-up write takes twenty seconds; the quit does not wait for it.
        self.assertEqual(program.wait_exit(4), 0)
        self.assertFiles(self.bundle, self.old_files)
        self.assertNotIn("update_failed", program.stderr())


if __name__ == "__main__":
    unittest.main()
