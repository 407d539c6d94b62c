"""A power cut at every step of a self-update whose new daemon ends at once:
the helper puts the previous executable back, records the failed version
and starts the previous daemon. After any cut the next start ends at the
previous version with the failed one recorded, and the records never name
the failed version beside the previous executable without the rollback's
note, from which the next start puts them back.

One window is left, and shown: from the rename that makes the version on
trial canonical to the point where the rename that puts the previous one
back is on disk, a cut leaves an executable that cannot start at the next
login (nothing of this system runs before it)."""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
import daemon_support as ds  # noqa: E402
from test_power_cut_self_update import NEW, SelfUpdateCase  # noqa: E402

OLD = 2
CANONICAL = "/daemon/runtime/velmorant-daemon"


class RollbackPowerCutTest(SelfUpdateCase):
    scenario = "self-update rollback"

    def new_executable(self, path):
        return ds.program_that_exits_at_once(path)

    def done(self, root):
        return self.delivered(root) and self.working(root) and self.helper_gone(root)

    def delivered(self, root):
        return (self.canonical_is(root, ds.LOOPBACK_EXE) and self.records(root) == (OLD, OLD)
                and self.applied(root, "daemon_update_failed_version") == NEW)

    def in_window(self, durable_ops, mode):
        """Whether the cut came between the rename that made the version on
        trial canonical and the point where the rename that put the previous
        executable back was on disk (strict: once its folder was flushed)."""
        swapped = False
        restoring = False
        for op in durable_ops:
            if op["op"] == "rename" and op.get("to") == CANONICAL:
                restoring = op["path"].endswith(".previous")
                swapped = not restoring or mode == "strict"
            elif restoring and op["op"] in ("fsyncdir", "syncfs", "sync") and (
                    op["op"] != "fsyncdir" or op["path"] == os.path.dirname(CANONICAL)):
                swapped = restoring = False
        return swapped

    def check_cut(self, root, durable_ops):
        # Records of the version that failed beside the previous executable
        # only with the rollback's note, from which the next start puts the
        # records back.
        if NEW in self.records(root) and not self.canonical_is(root, self.published):
            self.assertIsNotNone(self.applied(root, "daemon_rollback_version"),
                                 "records %s with the previous executable and no rollback note"
                                 % (self.records(root),))
        self.window = self.canonical_is(root, self.published)
        if self.window:
            self.assertTrue(self.in_window(durable_ops, self.mode),
                            "the version on trial is canonical outside the window")
            self.report.append("%s, %s, k=%d: the version on trial is canonical and cannot start "
                               "(the known window)" % (self.scenario, self.mode, len(durable_ops)))

    def recover(self, root, env):
        if self.window:
            # Nothing of this system runs before it: at login it ends at once.
            code = subprocess.run([ds.canonical_exe(root), "-daemon", root], cwd=root, env=env,
                                  timeout=30).returncode
            self.assertEqual(code, 3)
            return False
        self.start_daemon(root, env)
        return True

    def test_every_cut_of_a_rollback_ends_at_the_previous_version_but_in_the_window(self):
        self.run_cuts()


if __name__ == "__main__":
    unittest.main()
