#!/usr/bin/python3
"""A case-insensitive, case-preserving view of a folder, mounted with FUSE.

    casefold_fs.py BACKING MOUNTPOINT

Names that differ only in letter case (Unicode case folding) are one entry,
as on the volumes macOS formats by default: a lookup finds the entry whatever
the case it is asked in, a new entry keeps the case it was created with, and
a rename onto a name that exists in another case replaces that entry. Runs in
the foreground until unmounted (`fusermount -u MOUNTPOINT`) or SIGTERM;
prints "mounted" on standard output once the mount answers.
"""

import errno
import os
import sys
import threading

# Debian names the module fusepy; elsewhere it is fuse.
try:
    from fusepy import FUSE, FuseOSError, Operations
except ImportError:
    from fuse import FUSE, FuseOSError, Operations


def fold(name):
    return name.casefold()


class CaseFolding(Operations):
    def __init__(self, backing):
        self.backing = os.path.realpath(backing)
        # Lookups and the changes they decide on run one at a time: a create
        # racing a create of the same name in another case must find it.
        self.names = threading.RLock()

    # ---- names --------------------------------------------------------------

    def _match(self, real_dir, name):
        """The existing entry of real_dir named name in any case, or None."""
        if os.path.lexists(os.path.join(real_dir, name)):
            return name
        want = fold(name)
        try:
            entries = os.listdir(real_dir)
        except OSError:
            return None
        for entry in entries:
            if fold(entry) == want:
                return entry
        return None

    def _real(self, path, last_may_be_new=False):
        """The backing path of a mount path, each element found in any case."""
        real = self.backing
        parts = [p for p in path.split("/") if p]
        for i, part in enumerate(parts):
            found = self._match(real, part)
            if found is None:
                if last_may_be_new and i == len(parts) - 1:
                    found = part
                else:
                    raise FuseOSError(errno.ENOENT)
            real = os.path.join(real, found)
        return real

    # ---- reading ------------------------------------------------------------

    def getattr(self, path, fh=None):
        with self.names:
            st = os.lstat(self._real(path))
        return {key: getattr(st, key) for key in (
            "st_ino", "st_mode", "st_nlink", "st_uid", "st_gid", "st_size",
            "st_atime", "st_mtime", "st_ctime")}

    def readdir(self, path, fh):
        with self.names:
            return [".", ".."] + os.listdir(self._real(path))

    def readlink(self, path):
        with self.names:
            return os.readlink(self._real(path))

    def access(self, path, amode):
        with self.names:
            if not os.access(self._real(path), amode):
                raise FuseOSError(errno.EACCES)

    def statfs(self, path):
        st = os.statvfs(self.backing)
        return {key: getattr(st, key) for key in (
            "f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail",
            "f_ffree", "f_files", "f_flag", "f_frsize", "f_namemax")}

    # ---- changing names -----------------------------------------------------

    def mkdir(self, path, mode):
        with self.names:
            os.mkdir(self._real(path, last_may_be_new=True), mode)

    def rmdir(self, path):
        with self.names:
            os.rmdir(self._real(path))

    def unlink(self, path):
        with self.names:
            os.unlink(self._real(path))

    def symlink(self, target, source):
        with self.names:
            os.symlink(source, self._real(target, last_may_be_new=True))

    def rename(self, old, new):
        with self.names:
            real_old = self._real(old)
            real_new = self._real(new, last_may_be_new=True)
            wanted = os.path.join(os.path.dirname(real_new), os.path.basename(new))
            os.rename(real_old, real_new)
            # The entry takes the case it was renamed to.
            if real_new != wanted:
                os.rename(real_new, wanted)

    def chmod(self, path, mode):
        with self.names:
            os.chmod(self._real(path), mode)

    def chown(self, path, uid, gid):
        with self.names:
            os.lchown(self._real(path), uid, gid)

    def utimens(self, path, times=None):
        with self.names:
            os.utime(self._real(path), times, follow_symlinks=False)

    def truncate(self, path, length, fh=None):
        if fh is not None:
            os.ftruncate(fh, length)
            return
        with self.names:
            os.truncate(self._real(path), length)

    # ---- open files ---------------------------------------------------------

    def open(self, path, flags):
        with self.names:
            return os.open(self._real(path), flags)

    def create(self, path, mode, fi=None):
        with self.names:
            return os.open(self._real(path, last_may_be_new=True),
                           os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        os.fsync(fh)

    def release(self, path, fh):
        os.close(fh)


class Mount(CaseFolding):
    def init(self, path):
        print("mounted", flush=True)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    # No caching in the kernel: it would keep one name's view of a file that
    # the other cases of the name change. The backing inode numbers let
    # callers see that two cases of a name are one file.
    FUSE(Mount(sys.argv[1]), sys.argv[2], foreground=True, nothreads=False,
         use_ino=True, direct_io=True, entry_timeout=0, attr_timeout=0,
         negative_timeout=0, default_permissions=True)


if __name__ == "__main__":
    main()
