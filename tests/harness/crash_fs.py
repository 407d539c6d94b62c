#!/usr/bin/python3
"""A file system that can lose power: what a disk holds after a cut, mounted with FUSE.

    crash_fs.py [--image DIR] [--mode strict|ext4] [--cut-after K] [--log FILE]
                [--out DIR] STORE MOUNTPOINT

The mount starts with the content of the image folder (empty without one) and
keeps two states of it: the volatile one, which every process sees, and the
durable one, what a disk would hold if power failed now. STORE is a working
folder of the caller's (file contents; removed by the caller afterwards); the
image is only read.

What becomes durable when (the crash model; tests/harness/README.md):

- strict (what POSIX promises): a file's data and mode when that file is
  flushed (fsync, fdatasync); a name created, removed or renamed when its
  folder is flushed (fsync of the folder); everything at syncfs or sync.
- ext4 (data=ordered with auto_da_alloc): names, modes and sizes form a
  journal that becomes durable in order; a flush of anything (a file, a
  folder, syncfs) commits all of it so far, and a cut commits it up to the
  cut (a journal commit may come at any moment). File data becomes durable
  when the file is flushed, with two exceptions ext4 adds: a file renamed
  over an existing one has its data (as at the rename) written before the
  rename commits, and a file truncated to zero and written again has its data
  (as at its close) written when it is closed.

What reaches a FUSE server: fsync and fdatasync of a file, fsync of a folder.
sync_file_range, syncfs and sync do not (the kernel sends no request for
them): the preload library crash_fs_sync.cpp passes syncfs and sync on
through the control file; sync_file_range promises nothing durable and is
not modelled.

Counted operations, numbered k = 1, 2, ...: fsync, fdatasync, fsync of a
folder, syncfs, sync, rename. With a cut after k, from the moment operation k
returns every operation fails with EIO: nothing more becomes durable. At
unmount the durable state is written to --out (a new folder), which a next
mount takes as its image. The log (--log, JSON lines) holds every change of
names and every counted operation with its k.

Control file: MOUNTPOINT/.crashfs, not listed in its folder. Reading it gives
{"ops": N, "cut": K or null, "dead": bool} padded to 64 bytes; writing
"cut K" sets the cut (at once when N >= K), "syncfs" and "sync" are the
preload library's. Prints "mounted" on standard output once the mount
answers; ends at unmount (`fusermount -u MOUNTPOINT`).

The test side of it (CrashMount, below) runs with any python3; the file
system itself needs Debian's python3-fusepy (/usr/bin/python3).
"""

import argparse
import errno
import json
import os
import shutil
import signal
import stat
import subprocess
import threading
import time

CONTROL = ".crashfs"
CONTROL_SIZE = 64


# ---- the model --------------------------------------------------------------

class Node:
    """One inode. The volatile side: `vents` (a folder's names), `vpath` (a
    file's content, a real file: the image's until first written, then one in
    STORE), `mode`, `nlink`. The durable side: `dents` (a folder's names, None
    while it has none), `ddata` (a file's content: a path, None when empty),
    `dmode`."""
    __slots__ = ("id", "kind", "mode", "nlink", "vents", "vpath", "own", "target", "fhs",
                 "dents", "ddata", "dmode", "mtime", "parent", "truncated")

    def __init__(self, ident, kind, mode):
        self.id = ident
        self.kind = kind  # "d", "f", "l"
        self.mode = mode
        self.nlink = 0
        self.vents = {} if kind == "d" else None
        self.vpath = None
        self.own = False  # vpath is ours (in STORE), not the image's
        self.target = None
        self.fhs = set()
        self.dents = None
        self.ddata = None
        self.dmode = mode
        self.mtime = time.time()
        self.parent = None  # a folder's parent (names of files may be many)
        self.truncated = False


def fuse_error(code):
    return OSError(code, os.strerror(code))


class CrashModel:
    """The two states and the rules that move changes from one to the other.
    Every call runs under `lock`."""

    def __init__(self, store, image=None, mode="strict", cut_after=None, log=None):
        if mode not in ("strict", "ext4"):
            raise ValueError("mode must be strict or ext4")
        self.store = os.path.realpath(store)
        os.makedirs(self.store, exist_ok=True)
        self.image = os.path.realpath(image) if image else None
        self.mode = mode
        self.cut = cut_after
        self.ops = 0
        self.dead = False
        self.lock = threading.RLock()
        self.log = open(log, "a", buffering=1 << 16) if log else None
        self.next_id = 1
        self.next_blob = 1
        self.nodes = {}
        self.fhs = {}  # fh -> node
        self.journal = []  # ext4: metadata (and ordered data) since the last commit
        self.dirty_data = set()  # written or truncated since last made durable
        self.dirty_dirs = set()  # names changed since last made durable (strict)
        self.dirty_mode = set()
        self.root = self._load()

    # ---- set-up and materialising ------------------------------------------

    def _new(self, kind, mode):
        node = Node(self.next_id, kind, mode)
        self.next_id += 1
        self.nodes[node.id] = node
        return node

    def _load(self):
        root_mode = stat.S_IFDIR | 0o755
        if self.image:
            root_mode = stat.S_IFDIR | stat.S_IMODE(os.lstat(self.image).st_mode)
        root = self._new("d", root_mode)
        root.nlink = 1
        root.dents = {}
        if not self.image:
            return root
        seen = {}  # (dev, ino) of the image -> node: hard links stay links
        stack = [(self.image, root)]
        while stack:
            real, folder = stack.pop()
            for entry in os.scandir(real):
                st = entry.stat(follow_symlinks=False)
                node = seen.get((st.st_dev, st.st_ino))
                if node is None:
                    if stat.S_ISDIR(st.st_mode):
                        node = self._new("d", st.st_mode)
                        node.dents = {}
                        node.parent = folder
                        stack.append((entry.path, node))
                    elif stat.S_ISLNK(st.st_mode):
                        node = self._new("l", st.st_mode)
                        node.target = os.readlink(entry.path)
                    elif stat.S_ISREG(st.st_mode):
                        node = self._new("f", st.st_mode)
                        node.vpath = entry.path
                        node.ddata = entry.path
                    else:
                        continue
                    if node.kind != "d":
                        seen[(st.st_dev, st.st_ino)] = node
                node.nlink += 1
                folder.vents[entry.name] = node
                folder.dents[entry.name] = node
        return root

    def materialise(self, out):
        """Writes the durable state into the new folder `out`."""
        with self.lock:
            if self.mode == "ext4":
                self._commit()
            os.makedirs(out)
            os.chmod(out, stat.S_IMODE(self.root.dmode))
            written = {}
            visited = {self.root.id}
            stack = [(self.root, out)]
            while stack:
                folder, real = stack.pop()
                for name, node in sorted((folder.dents or {}).items()):
                    path = os.path.join(real, name)
                    if node.kind == "d":
                        if node.id in visited:
                            self._record("materialise-skipped-loop", path)
                            continue
                        visited.add(node.id)
                        os.mkdir(path)
                        os.chmod(path, stat.S_IMODE(node.dmode))
                        stack.append((node, path))
                    elif node.kind == "l":
                        os.symlink(node.target, path)
                    elif node.id in written:
                        os.link(written[node.id], path)
                    else:
                        if node.ddata is None:
                            open(path, "wb").close()
                        else:
                            shutil.copyfile(node.ddata, path)
                        os.chmod(path, stat.S_IMODE(node.dmode))
                        written[node.id] = path
            if self.log:
                self.log.flush()

    # ---- bookkeeping --------------------------------------------------------

    def _record(self, op, path, k=None, **more):
        if self.log:
            entry = {"k": k, "op": op, "path": path}
            entry.update(more)
            self.log.write(json.dumps(entry) + "\n")
            if k is not None:
                self.log.flush()

    def check(self):
        if self.dead:
            raise fuse_error(errno.EIO)

    def _counted(self, op, path, **more):
        """Numbers a counted operation (already done) and cuts after it when asked."""
        self.ops += 1
        self._record(op, path, k=self.ops, **more)
        if self.cut is not None and self.ops >= self.cut:
            self._power_off()

    def _power_off(self):
        if self.dead:
            return
        if self.mode == "ext4":
            # A journal commit may come at any moment: the latest is right
            # before the power goes.
            self._commit()
        self.dead = True
        self._record("cut", None, k=self.ops)
        if self.log:
            self.log.flush()

    def set_cut(self, k):
        self.cut = k
        if k is not None and self.ops >= k:
            self._power_off()

    def status(self):
        return {"ops": self.ops, "cut": self.cut, "dead": self.dead}

    # ---- names --------------------------------------------------------------

    def lookup(self, path):
        node = self.root
        for part in path.split("/"):
            if not part:
                continue
            if node.kind != "d":
                raise fuse_error(errno.ENOTDIR)
            node = node.vents.get(part)
            if node is None:
                raise fuse_error(errno.ENOENT)
        return node

    def parent_of(self, path):
        head, name = os.path.split(path.rstrip("/"))
        folder = self.lookup(head)
        if folder.kind != "d":
            raise fuse_error(errno.ENOTDIR)
        return folder, name

    def _names_changed(self, folder):
        folder.mtime = time.time()
        if self.mode == "strict":
            self.dirty_dirs.add(folder)

    def _link(self, folder, name, node):
        folder.vents[name] = node
        node.nlink += 1
        if node.kind == "d":
            node.parent = folder
            folder.nlink += 1
        self._names_changed(folder)
        if self.mode == "ext4":
            self.journal.append(("link", folder, name, node))

    def _unlinked(self, node):
        """A name of node is gone; its content goes with its last name and handle."""
        node.nlink -= 1
        if node.kind == "d":
            node.nlink = 0
        if node.nlink <= 0 and not node.fhs and node.own:
            os.unlink(node.vpath)
            node.own = False
            node.vpath = None

    def create(self, path, kind, mode, target=None):
        with self.lock:
            self.check()
            folder, name = self.parent_of(path)
            if name in folder.vents:
                raise fuse_error(errno.EEXIST)
            node = self._new(kind, mode)
            if kind == "f":
                node.vpath = os.path.join(self.store, "v%d" % node.id)
                node.own = True
                open(node.vpath, "wb").close()
            elif kind == "l":
                node.target = target
            else:
                node.nlink = 1  # its "."
            self._link(folder, name, node)
            self._record({"f": "create", "d": "mkdir", "l": "symlink"}[kind], path)
            return node

    def link(self, existing, path):
        with self.lock:
            self.check()
            node = self.lookup(existing)
            if node.kind == "d":
                raise fuse_error(errno.EPERM)
            folder, name = self.parent_of(path)
            if name in folder.vents:
                raise fuse_error(errno.EEXIST)
            self._link(folder, name, node)
            self._record("link", path, to=existing)

    def remove(self, path, want_dir):
        with self.lock:
            self.check()
            folder, name = self.parent_of(path)
            node = folder.vents.get(name)
            if node is None:
                raise fuse_error(errno.ENOENT)
            if want_dir:
                if node.kind != "d":
                    raise fuse_error(errno.ENOTDIR)
                if node.vents:
                    raise fuse_error(errno.ENOTEMPTY)
                folder.nlink -= 1
            elif node.kind == "d":
                raise fuse_error(errno.EISDIR)
            del folder.vents[name]
            self._names_changed(folder)
            if self.mode == "ext4":
                self.journal.append(("unlink", folder, name))
            self._unlinked(node)
            self._record("rmdir" if want_dir else "unlink", path)

    def rename(self, old, new):
        with self.lock:
            self.check()
            ofolder, oname = self.parent_of(old)
            nfolder, nname = self.parent_of(new)
            node = ofolder.vents.get(oname)
            if node is None:
                raise fuse_error(errno.ENOENT)
            replaced = nfolder.vents.get(nname)
            if replaced is node:
                self._counted("rename", old, to=new)
                return
            if node.kind == "d":
                up = nfolder
                while up is not None:
                    if up is node:
                        raise fuse_error(errno.EINVAL)
                    up = up.parent
            if replaced is not None:
                if replaced.kind == "d" and node.kind != "d":
                    raise fuse_error(errno.EISDIR)
                if replaced.kind != "d" and node.kind == "d":
                    raise fuse_error(errno.ENOTDIR)
                if replaced.kind == "d" and replaced.vents:
                    raise fuse_error(errno.ENOTEMPTY)
                if replaced.kind == "d":
                    nfolder.nlink -= 1
                if self.mode == "ext4" and node.kind == "f":
                    # auto_da_alloc: the data of a file renamed over another
                    # is on the disk before the rename commits.
                    self.journal.append(("data", node, self._snapshot(node)))
            del ofolder.vents[oname]
            nfolder.vents[nname] = node
            if node.kind == "d":
                ofolder.nlink -= 1
                nfolder.nlink += 1
                node.parent = nfolder
            self._names_changed(ofolder)
            self._names_changed(nfolder)
            if self.mode == "ext4":
                self.journal.append(("rename", ofolder, oname, nfolder, nname))
            if replaced is not None:
                self._unlinked(replaced)
            self._counted("rename", old, to=new)

    # ---- file content and attributes ---------------------------------------

    def _own(self, node):
        """Copies an image file into STORE before it is first changed; open
        handles follow the copy."""
        if node.own:
            return
        mine = os.path.join(self.store, "v%d" % node.id)
        shutil.copyfile(node.vpath, mine)
        for fh in node.fhs:
            fd = os.open(mine, os.O_RDWR)
            os.dup2(fd, fh)
            os.close(fd)
        node.vpath = mine
        node.own = True

    def _snapshot(self, node):
        """A copy of the file's volatile content, to become its durable one."""
        if not node.own:
            return node.vpath  # still the image's file, never changed
        blob = os.path.join(self.store, "b%d" % self.next_blob)
        self.next_blob += 1
        shutil.copyfile(node.vpath, blob)
        return blob

    def open(self, path, flags):
        with self.lock:
            self.check()
            node = self.lookup(path)
            if node.kind != "f":
                raise fuse_error(errno.EISDIR if node.kind == "d" else errno.ELOOP)
            writing = flags & (os.O_WRONLY | os.O_RDWR)
            if writing or flags & os.O_TRUNC:
                self._own(node)
            fd = os.open(node.vpath, os.O_RDWR if node.own else os.O_RDONLY)
            self.fhs[fd] = node
            node.fhs.add(fd)
            if flags & os.O_TRUNC:
                self._truncate(node, fd, 0)
            return fd

    def release(self, fh):
        with self.lock:
            node = self.fhs.pop(fh, None)
            os.close(fh)
            if node is None:
                return
            node.fhs.discard(fh)
            if self.mode == "ext4" and node.truncated and not self.dead:
                # auto_da_alloc: a file truncated to zero is written out at close.
                node.truncated = False
                self.journal.append(("data", node, self._snapshot(node)))
            if node.nlink <= 0 and not node.fhs and node.own:
                os.unlink(node.vpath)
                node.own = False

    def write(self, fh, data, offset):
        with self.lock:
            self.check()
            node = self.fhs[fh]
            n = os.pwrite(fh, data, offset)
            self.dirty_data.add(node)
            return n

    def read(self, fh, size, offset):
        with self.lock:
            self.check()
            return os.pread(fh, size, offset)

    def _truncate(self, node, fd, length):
        had = os.fstat(fd).st_size
        os.ftruncate(fd, length)
        self.dirty_data.add(node)
        if length == 0 and had > 0 and self.mode == "ext4":
            node.truncated = True
            self.journal.append(("data", node, None))

    def truncate(self, path, length, fh=None):
        with self.lock:
            self.check()
            node = self.fhs[fh] if fh is not None and fh in self.fhs else self.lookup(path)
            if node.kind != "f":
                raise fuse_error(errno.EISDIR)
            self._own(node)
            if fh is not None and fh in self.fhs:
                self._truncate(node, fh, length)
            else:
                fd = os.open(node.vpath, os.O_RDWR)
                try:
                    self._truncate(node, fd, length)
                finally:
                    os.close(fd)
            self._record("truncate", path, size=length)

    def chmod(self, path, mode):
        with self.lock:
            self.check()
            node = self.lookup(path)
            node.mode = (node.mode & ~0o7777) | (mode & 0o7777)
            if self.mode == "ext4":
                self.journal.append(("mode", node, node.mode))
            else:
                self.dirty_mode.add(node)
            self._record("chmod", path, mode=oct(mode & 0o7777))

    def attributes(self, path, fh=None):
        with self.lock:
            # The mount's own folder still answers after the cut: the kernel
            # looks at it on the way to the control file.
            if path != "/":
                self.check()
            node = self.fhs.get(fh) if fh is not None else None
            if node is None:
                node = self.lookup(path)
            st = {"st_ino": node.id, "st_mode": node.mode, "st_nlink": max(node.nlink, 0),
                  "st_uid": os.getuid(), "st_gid": os.getgid()}
            if node.kind == "f":
                real = os.fstat(fh) if fh in node.fhs else os.stat(node.vpath)
                st.update(st_size=real.st_size, st_atime=real.st_atime,
                          st_mtime=real.st_mtime, st_ctime=real.st_ctime)
            else:
                size = len(node.target.encode()) if node.kind == "l" else 4096
                st.update(st_size=size, st_atime=node.mtime, st_mtime=node.mtime,
                          st_ctime=node.mtime)
            return st

    def set_times(self, path, times):
        with self.lock:
            self.check()
            node = self.lookup(path)
            if node.kind == "f":
                self._own(node)
                os.utime(node.vpath, times)
            else:
                node.mtime = times[1] if times else time.time()

    # ---- durability ----------------------------------------------------------

    def _make_data_durable(self, node, with_mode):
        if node.kind != "f":
            return
        if node in self.dirty_data:
            if node.vpath is not None:  # else gone with its last name and handle
                node.ddata = self._snapshot(node)
            self.dirty_data.discard(node)
        if with_mode:
            node.dmode = node.mode
            self.dirty_mode.discard(node)

    def _commit(self):
        """ext4: the journal so far becomes durable, in order."""
        for entry in self.journal:
            kind = entry[0]
            if kind == "link":
                _, folder, name, node = entry
                if folder.dents is None:
                    folder.dents = {}
                folder.dents[name] = node
                if node.kind == "d" and node.dents is None:
                    node.dents = {}
            elif kind == "unlink":
                _, folder, name = entry
                (folder.dents or {}).pop(name, None)
            elif kind == "rename":
                _, ofolder, oname, nfolder, nname = entry
                node = (ofolder.dents or {}).pop(oname, None)
                if node is not None:
                    if nfolder.dents is None:
                        nfolder.dents = {}
                    nfolder.dents[nname] = node
            elif kind == "mode":
                entry[1].dmode = entry[2]
            elif kind == "data":
                entry[1].ddata = entry[2]
        self.journal = []

    def fsync(self, path, fh, datasync):
        with self.lock:
            self.check()
            node = self.fhs.get(fh) if fh is not None else None
            if node is None:
                node = self.lookup(path)
            if self.mode == "ext4":
                self._commit()  # first: older ordered data must not win over this
            self._make_data_durable(node, with_mode=not datasync)
            self._counted("fdatasync" if datasync else "fsync", path)

    def fsyncdir(self, path):
        with self.lock:
            self.check()
            folder = self.lookup(path)
            if self.mode == "ext4":
                self._commit()
            else:
                self._dir_durable(folder)
            self._counted("fsyncdir", path)

    def _dir_durable(self, folder):
        folder.dents = dict(folder.vents)
        for node in folder.vents.values():
            if node.kind == "d" and node.dents is None:
                node.dents = {}
        self.dirty_dirs.discard(folder)

    def sync_all(self, op):
        """syncfs and sync: every change so far becomes durable."""
        with self.lock:
            self.check()
            if self.mode == "ext4":
                self._commit()
            for node in list(self.dirty_data):
                self._make_data_durable(node, with_mode=False)
            for node in list(self.dirty_mode):
                node.dmode = node.mode
            self.dirty_mode.clear()
            if self.mode == "strict":
                # Names first reached through a folder made durable here too.
                for folder in list(self.dirty_dirs):
                    self._dir_durable(folder)
            self._counted(op, "/")


# ---- the FUSE side -------------------------------------------------------------

def serve(args):
    # Debian names the module fusepy; elsewhere it is fuse.
    try:
        from fusepy import FUSE, Operations
    except ImportError:
        from fuse import FUSE, Operations

    model = CrashModel(args.store, image=args.image, mode=args.mode, cut_after=args.cut_after,
                       log=args.log)
    control_fh = 1 << 30  # above any real descriptor

    def is_control(path):
        return path == "/" + CONTROL

    class CrashFS(Operations):
        use_ns = False
        # A file that is open but has no name left is reached by its handle.
        flag_nullpath_ok = 1

        def init(self, path):
            print("mounted", flush=True)

        def destroy(self, path):
            if args.out:
                model.materialise(args.out)

        def getattr(self, path, fh=None):
            if is_control(path):
                now = time.time()
                return {"st_ino": 1 << 40, "st_mode": stat.S_IFREG | 0o600, "st_nlink": 1,
                        "st_size": CONTROL_SIZE, "st_atime": now, "st_mtime": now, "st_ctime": now}
            return model.attributes(path, fh)

        def readdir(self, path, fh):
            with model.lock:
                model.check()
                node = model.lookup(path)
                if node.kind != "d":
                    raise fuse_error(errno.ENOTDIR)
                return [".", ".."] + list(node.vents)

        def readlink(self, path):
            with model.lock:
                model.check()
                node = model.lookup(path)
                if node.kind != "l":
                    raise fuse_error(errno.EINVAL)
                return node.target

        def access(self, path, amode):
            if not is_control(path):
                with model.lock:
                    model.check()
                    model.lookup(path)

        def statfs(self, path):
            st = os.statvfs(model.store)
            return {key: getattr(st, key) for key in (
                "f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail",
                "f_ffree", "f_files", "f_flag", "f_frsize", "f_namemax")}

        def mkdir(self, path, mode):
            model.create(path, "d", stat.S_IFDIR | (mode & 0o7777))

        def rmdir(self, path):
            model.remove(path, want_dir=True)

        def unlink(self, path):
            model.remove(path, want_dir=False)

        def symlink(self, target, source):
            model.create(target, "l", stat.S_IFLNK | 0o777, target=source)

        def link(self, target, source):
            model.link(source, target)

        def rename(self, old, new):
            model.rename(old, new)

        def chmod(self, path, mode):
            if not is_control(path):
                model.chmod(path, mode)

        def chown(self, path, uid, gid):
            with model.lock:
                model.check()
                model.lookup(path)

        def utimens(self, path, times=None):
            if not is_control(path):
                model.set_times(path, times)

        def truncate(self, path, length, fh=None):
            if not is_control(path) and fh != control_fh:
                model.truncate(path, length, fh)

        def open(self, path, flags):
            if is_control(path):
                return control_fh
            return model.open(path, flags)

        def create(self, path, mode, fi=None):
            with model.lock:
                model.create(path, "f", stat.S_IFREG | (mode & 0o7777))
                return model.open(path, os.O_RDWR)

        def read(self, path, size, offset, fh):
            if fh == control_fh:
                with model.lock:
                    text = json.dumps(model.status()).ljust(CONTROL_SIZE - 1) + "\n"
                return text.encode()[offset:offset + size]
            return model.read(fh, size, offset)

        def write(self, path, data, offset, fh):
            if fh == control_fh:
                words = data.decode().split()
                with model.lock:
                    if words[:1] == ["cut"] and len(words) == 2:
                        model.set_cut(int(words[1]))
                    elif words in (["syncfs"], ["sync"]):
                        model.sync_all(words[0])
                    else:
                        raise fuse_error(errno.EINVAL)
                return len(data)
            return model.write(fh, data, offset)

        def flush(self, path, fh):
            return 0

        def fsync(self, path, datasync, fh):
            if fh != control_fh:
                model.fsync(path, fh, bool(datasync))

        def fsyncdir(self, path, datasync, fh):
            model.fsyncdir(path)

        def release(self, path, fh):
            if fh != control_fh:
                model.release(fh)

    # Read caching in the kernel is kept (an executable on the mount is
    # mapped); every change goes through here, so it never goes stale.
    # hard_remove: a removed file that is still open keeps no hidden name.
    FUSE(CrashFS(), args.mountpoint, foreground=True, nothreads=False, use_ino=True,
         hard_remove=True, default_permissions=True, fsname="crashfs", subtype="crashfs")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--image")
    parser.add_argument("--mode", default="strict", choices=("strict", "ext4"))
    parser.add_argument("--cut-after", type=int)
    parser.add_argument("--log")
    parser.add_argument("--out")
    parser.add_argument("store")
    parser.add_argument("mountpoint")
    serve(parser.parse_args())


# ---- the test side ---------------------------------------------------------------

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


def preload_library():
    """The built crash_fs_sync library that passes syncfs and sync on."""
    build = os.environ.get("VELMORANT_BUILD_DIR") or os.path.join(REPO, "build")
    return os.path.join(build, "libcrash_fs_sync.so")


def fuse_available():
    """Why a crash mount cannot be made here, or "" when it can."""
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    try:
        subprocess.run(["/usr/bin/python3", "-c", "import fusepy"], check=True,
                       capture_output=True)
    except (OSError, subprocess.CalledProcessError):
        return "no python3-fusepy"
    return ""


def processes_using(path):
    """Processes (but this one) whose working folder, root, executable or an
    open file is path or lies under it."""
    found = set()
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        links = ["cwd", "exe", "root"]
        try:
            links += ["fd/" + fd for fd in os.listdir("/proc/%s/fd" % pid)]
        except OSError:
            pass
        for link in links:
            try:
                target = os.readlink("/proc/%s/%s" % (pid, link))
            except OSError:
                continue
            if target.endswith(" (deleted)"):
                target = target[:-len(" (deleted)")]
            if target == path or target.startswith(path + "/"):
                found.add(int(pid))
                break
    return found


class CrashMount:
    """One mount of crash_fs.py for a test: start(), let processes work on
    `mountpoint` (with env() for their environment), then power_cut_image()
    gives the folder holding what the disk kept."""

    def __init__(self, work, image=None, mode="strict", cut_after=None, name="mnt"):
        self.work = work
        self.image = image
        self.mode = mode
        self.cut_after = cut_after
        self.mountpoint = os.path.join(work, name)
        self.store = os.path.join(work, name + ".store")
        self.log = os.path.join(work, name + ".log.jsonl")
        self.out = os.path.join(work, name + ".durable")
        self.proc = None

    def start(self, timeout=30):
        os.makedirs(self.mountpoint, exist_ok=True)
        cmd = ["/usr/bin/python3", os.path.join(HERE, "crash_fs.py"), "--mode", self.mode,
               "--log", self.log, "--out", self.out]
        if self.image:
            cmd += ["--image", self.image]
        if self.cut_after is not None:
            cmd += ["--cut-after", str(self.cut_after)]
        cmd += [self.store, self.mountpoint]
        with open(self.mountpoint + ".stderr", "ab") as err:
            self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err)
        line = self.proc.stdout.readline()
        if line.strip() != b"mounted":
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("crash_fs did not mount %s" % self.mountpoint)
        # The kernel answers through the mount once init has run.
        deadline = time.monotonic() + timeout
        while not os.path.exists(os.path.join(self.mountpoint, CONTROL)):
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("crash_fs mount %s does not answer" % self.mountpoint)
            time.sleep(0.02)
        return self

    def env(self, base=None):
        """An environment whose syncfs and sync reach the mount."""
        env = dict(os.environ if base is None else base)
        env["LD_PRELOAD"] = " ".join(filter(None, [preload_library(), env.get("LD_PRELOAD")]))
        # A sanitizer runtime must come first; here it need not.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                     "verify_asan_link_order=0"]))
        return env

    def status(self):
        with open(os.path.join(self.mountpoint, CONTROL)) as f:
            return json.loads(f.read())

    def ops(self):
        return self.status()["ops"]

    def dead(self):
        return self.status()["dead"]

    def cut(self, k):
        with open(os.path.join(self.mountpoint, CONTROL), "w") as f:
            f.write("cut %d" % k)

    def log_entries(self):
        try:
            with open(self.log) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def users(self):
        """Processes with a file, folder or executable on the mount."""
        return processes_using(self.mountpoint)

    def kill_users(self, limit=30):
        """SIGKILLs every process using the mount until none is left."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            pids = self.users()
            if not pids:
                return
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.05)
        raise RuntimeError("processes still use %s: %s" % (self.mountpoint, self.users()))

    def stop(self, timeout=120):
        """Unmounts (the durable state goes to self.out) and waits for the server."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            for attempt in range(100):
                r = subprocess.run(["fusermount", "-u", self.mountpoint], capture_output=True)
                if r.returncode == 0 or self.proc.poll() is not None:
                    break
                time.sleep(0.1)
            else:
                subprocess.run(["fusermount", "-u", "-z", self.mountpoint], capture_output=True)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc = None

    def power_cut_image(self):
        """Kills what uses the mount, unmounts, and answers the durable image."""
        self.kill_users()
        self.stop()
        if not os.path.isdir(self.out):
            try:
                with open(self.mountpoint + ".stderr", errors="replace") as f:
                    said = f.read()[-2000:]
            except OSError:
                said = ""
            raise RuntimeError("crash_fs left no durable image in %s; it said:\n%s" % (
                self.out, said))
        shutil.rmtree(self.store, ignore_errors=True)
        return self.out


if __name__ == "__main__":
    main()
