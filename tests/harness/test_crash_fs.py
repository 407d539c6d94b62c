"""The crash-simulating file system itself: what each mode keeps after a cut."""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import crash_fs  # noqa: E402

MODES = ("strict", "ext4")


def write(path, data, sync=False, flags=os.O_WRONLY | os.O_CREAT | os.O_TRUNC):
    fd = os.open(path, flags, 0o644)
    try:
        os.write(fd, data)
        if sync:
            os.fsync(fd)
    finally:
        os.close(fd)


def sync_dir(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def tree(path):
    """Every entry under path: its kind, mode and content (links by target)."""
    out = {}
    for base, dirs, files in os.walk(path):
        for name in dirs + files:
            full = os.path.join(base, name)
            st = os.lstat(full)
            rel = os.path.relpath(full, path)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", os.readlink(full))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", oct(stat.S_IMODE(st.st_mode)))
            else:
                out[rel] = ("file", oct(stat.S_IMODE(st.st_mode)), read(full))
    return out


@unittest.skipIf(crash_fs.fuse_available(), crash_fs.fuse_available())
class CrashFsTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velmorant-crashfs-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.image = os.path.join(self.work, "image")
        os.makedirs(os.path.join(self.image, "runtime"))
        with open(os.path.join(self.image, "runtime", "doc.json"), "w") as f:
            f.write("old")
        self.mounts = 0

    def mount(self, mode, image=True, cut_after=None):
        self.mounts += 1
        m = crash_fs.CrashMount(self.work, image=self.image if image else None, mode=mode,
                                cut_after=cut_after, name="m%d" % self.mounts)
        m.start()
        self.addCleanup(m.stop)
        return m

    def test_data_is_kept_only_once_its_file_is_flushed(self):
        for mode in MODES:
            with self.subTest(mode):
                m = self.mount(mode)
                write(os.path.join(m.mountpoint, "flushed"), b"A", sync=True)
                write(os.path.join(m.mountpoint, "unflushed"), b"B")
                with open(os.path.join(m.mountpoint, "runtime", "doc.json"), "a") as f:
                    f.write(" and more")  # an image file changed in place, never flushed
                sync_dir(m.mountpoint)
                self.assertEqual(read(os.path.join(m.mountpoint, "unflushed")), b"B")
                out = m.power_cut_image()
                # Both names were made durable with their folder; only the
                # flushed file has its data.
                self.assertEqual(read(os.path.join(out, "flushed")), b"A")
                self.assertEqual(read(os.path.join(out, "unflushed")), b"")
                self.assertEqual(read(os.path.join(out, "runtime", "doc.json")), b"old")
                # The image itself is never written.
                self.assertEqual(read(os.path.join(self.image, "runtime", "doc.json")), b"old")

    def test_a_rename_is_kept_in_strict_mode_only_after_its_folder_is_flushed(self):
        # In ext4 mode the journal commits the rename at the cut (it may at
        # any moment), so the new name is there either way.
        cases = [("strict", False, b"old"), ("strict", True, b"new"),
                 ("ext4", False, b"new"), ("ext4", True, b"new")]
        for mode, flush_dir, expected in cases:
            with self.subTest(mode=mode, flush_dir=flush_dir):
                m = self.mount(mode)
                runtime = os.path.join(m.mountpoint, "runtime")
                write(os.path.join(runtime, "doc.json.tmp"), b"new", sync=True)
                os.rename(os.path.join(runtime, "doc.json.tmp"), os.path.join(runtime, "doc.json"))
                if flush_dir:
                    sync_dir(runtime)
                out = m.power_cut_image()
                self.assertEqual(read(os.path.join(out, "runtime", "doc.json")), expected)
                self.assertEqual(sorted(os.listdir(os.path.join(out, "runtime"))), ["doc.json"])

    def test_ext4_writes_a_file_renamed_over_another_before_the_rename(self):
        # Neither the temporary file nor the folder is flushed: strict mode
        # keeps the old document until something flushes the folder, and
        # then has the new name with no data; ext4 (auto_da_alloc) has the
        # new document whole. A rename to a new name gets no such care.
        cases = {"strict": (b"old", b""), "ext4": (b"new", b"new")}
        for mode, (before_dir_flush, after_dir_flush) in cases.items():
            for flush_dir in (False, True):
                with self.subTest(mode=mode, flush_dir=flush_dir):
                    m = self.mount(mode)
                    runtime = os.path.join(m.mountpoint, "runtime")
                    write(os.path.join(runtime, "doc.json.tmp"), b"new")
                    os.rename(os.path.join(runtime, "doc.json.tmp"),
                              os.path.join(runtime, "doc.json"))
                    write(os.path.join(runtime, "fresh.tmp"), b"fresh")
                    os.rename(os.path.join(runtime, "fresh.tmp"), os.path.join(runtime, "fresh"))
                    # Another file's flush: in ext4 mode it commits the journal.
                    write(os.path.join(m.mountpoint, "other"), b"x", sync=True)
                    if flush_dir:
                        sync_dir(runtime)
                    out = m.power_cut_image()
                    doc = read(os.path.join(out, "runtime", "doc.json"))
                    self.assertEqual(doc, after_dir_flush if flush_dir else before_dir_flush)
                    fresh = read(os.path.join(out, "runtime", "fresh"))
                    if mode == "ext4" or flush_dir:
                        self.assertEqual(fresh, b"")
                    else:
                        self.assertIsNone(fresh)

    def test_ext4_writes_a_file_truncated_to_zero_when_it_is_closed(self):
        for mode, closed, expected in [("strict", True, b"old"), ("ext4", False, b""),
                                       ("ext4", True, b"new")]:
            with self.subTest(mode=mode, closed=closed):
                m = self.mount(mode)
                doc = os.path.join(m.mountpoint, "runtime", "doc.json")
                fd = os.open(doc, os.O_WRONLY | os.O_TRUNC)
                os.write(fd, b"new")
                if closed:
                    os.close(fd)
                # The cut comes with the next counted operation.
                m.cut(m.ops() + 1)
                write(os.path.join(m.mountpoint, "other"), b"x", sync=True)
                if not closed:
                    os.close(fd)
                out = m.power_cut_image()
                self.assertEqual(read(os.path.join(out, "runtime", "doc.json")), expected)

    def test_new_folders_need_their_parents_flushed(self):
        for mode in MODES:
            with self.subTest(mode):
                m = self.mount(mode, image=False)
                deep = os.path.join(m.mountpoint, "a", "b")
                os.makedirs(deep)
                write(os.path.join(deep, "f"), b"data", sync=True)
                sync_dir(deep)
                os.mkdir(os.path.join(m.mountpoint, "c"))
                m.cut(m.ops())
                out = m.power_cut_image()
                if mode == "strict":
                    self.assertEqual(os.listdir(out), [])
                else:
                    self.assertEqual(tree(out), {"a": ("dir", "0o755"), "a/b": ("dir", "0o755"),
                                                 "a/b/f": ("file", "0o644", b"data"),
                                                 "c": ("dir", "0o755")})

    def test_operations_fail_after_the_cut_and_the_log_numbers_them(self):
        m = self.mount("strict", cut_after=3)
        runtime = os.path.join(m.mountpoint, "runtime")
        write(os.path.join(runtime, "a.tmp"), b"a", sync=True)           # k=1
        os.rename(os.path.join(runtime, "a.tmp"), os.path.join(runtime, "a"))  # k=2
        sync_dir(runtime)                                                # k=3: the cut
        for attempt in (lambda: write(os.path.join(runtime, "b"), b"b"),
                        lambda: os.listdir(runtime),
                        lambda: os.rename(os.path.join(runtime, "a"), os.path.join(runtime, "c"))):
            with self.assertRaises(OSError) as caught:
                attempt()
            self.assertEqual(caught.exception.errno, 5)
        self.assertEqual(m.status(), {"ops": 3, "cut": 3, "dead": True})
        out = m.power_cut_image()
        self.assertEqual(read(os.path.join(out, "runtime", "a")), b"a")
        counted = [(e["k"], e["op"], e["path"]) for e in m.log_entries() if e["k"]]
        self.assertEqual(counted, [(1, "fsync", "/runtime/a.tmp"), (2, "rename", "/runtime/a.tmp"),
                                   (3, "fsyncdir", "/runtime"), (3, "cut", None)])
        self.assertIn({"k": None, "op": "create", "path": "/runtime/a.tmp"}, m.log_entries())

    def test_syncfs_and_sync_make_everything_durable_through_the_preload_library(self):
        self.assertTrue(os.path.exists(crash_fs.preload_library()), crash_fs.preload_library())
        for mode in MODES:
            for call in ("syncfs", "sync"):
                with self.subTest(mode=mode, call=call):
                    m = self.mount(mode)
                    script = textwrap.dedent("""
                        import ctypes, os, sys
                        root = sys.argv[1]
                        os.makedirs(root + "/new/deeper")
                        with open(root + "/new/deeper/f", "w") as f:
                            f.write("data")
                        os.chmod(root + "/new/deeper/f", 0o755)
                        os.rename(root + "/runtime/doc.json", root + "/runtime/moved.json")
                        libc = ctypes.CDLL(None, use_errno=True)
                        fd = os.open(root + "/new", os.O_RDONLY)
                        if sys.argv[2] == "syncfs":
                            assert libc.syncfs(fd) == 0
                        else:
                            libc.sync()
                    """)
                    subprocess.run([sys.executable, "-c", script, m.mountpoint, call],
                                   env=m.env(), check=True)
                    self.assertEqual([(e["k"], e["op"]) for e in m.log_entries() if e["k"]],
                                     [(1, "rename"), (2, call)])
                    out = m.power_cut_image()
                    self.assertEqual(tree(out), {
                        "new": ("dir", "0o755"), "new/deeper": ("dir", "0o755"),
                        "new/deeper/f": ("file", "0o755", b"data"), "runtime": ("dir", "0o755"),
                        "runtime/moved.json": ("file", "0o644", b"old")})

    def test_an_image_comes_back_as_it_was(self):
        os.makedirs(os.path.join(self.image, "bin"))
        with open(os.path.join(self.image, "bin", "tool"), "w") as f:
            f.write("#!/bin/sh\necho tool\n")
        os.chmod(os.path.join(self.image, "bin", "tool"), 0o755)
        os.symlink("tool", os.path.join(self.image, "bin", "alias"))
        os.link(os.path.join(self.image, "bin", "tool"), os.path.join(self.image, "bin", "same"))
        os.chmod(os.path.join(self.image, "runtime"), 0o700)
        m = self.mount("strict")
        # Executables on the mount run, links resolve.
        self.assertEqual(subprocess.run([os.path.join(m.mountpoint, "bin", "alias")],
                                        capture_output=True).stdout, b"tool\n")
        self.assertEqual(os.stat(os.path.join(m.mountpoint, "bin", "same")).st_ino,
                         os.stat(os.path.join(m.mountpoint, "bin", "tool")).st_ino)
        # A mode change is kept with the file's flush.
        os.chmod(os.path.join(m.mountpoint, "runtime", "doc.json"), 0o600)
        os.chmod(os.path.join(m.mountpoint, "bin", "tool"), 0o700)
        fd = os.open(os.path.join(m.mountpoint, "bin", "tool"), os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
        out = m.power_cut_image()
        expected = tree(self.image)
        expected["bin/tool"] = ("file", "0o700", expected["bin/tool"][2])
        expected["bin/same"] = expected["bin/tool"]
        self.assertEqual(tree(out), expected)
        self.assertEqual(os.stat(os.path.join(out, "bin", "same")).st_ino,
                         os.stat(os.path.join(out, "bin", "tool")).st_ino)

    def test_an_open_file_that_lost_its_name_still_reads_and_writes(self):
        m = self.mount("ext4")
        doc = os.path.join(m.mountpoint, "runtime", "doc.json")
        with open(doc, "r+b") as f:
            os.unlink(doc)
            self.assertEqual(f.read(), b"old")
            f.write(b"!")
            f.flush()
            os.fsync(f.fileno())
            f.seek(0)
            self.assertEqual(f.read(), b"old!")
        self.assertEqual(os.listdir(os.path.join(m.mountpoint, "runtime")), [])
        out = m.power_cut_image()
        self.assertEqual(os.listdir(os.path.join(out, "runtime")), [])


if __name__ == "__main__":
    unittest.main()
