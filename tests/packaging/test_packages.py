"""The packages a user installs, made from this build and checked with the
system's own tools: the Linux .deb and .tar.gz (CPack), checked by lintian,
installed and removed again with dpkg, and the macOS bundle's layout from the
install step; and that a build of the placeholder production deployment
refuses to make them unless configured for it.

Nothing is rebuilt: CPack and `cmake --install` take what the build made.
Installing the .deb needs root; the test holds a lock for it and removes the
package again, also when an earlier run was killed before it could.
"""
import contextlib
import fcntl
import glob
import gzip
import os
import plistlib
import re
import shutil
import stat
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

SOURCE = os.environ.get("VELMORANT_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("VELMORANT_BUILD_DIR") or os.path.join(SOURCE, "build")

PACKAGE = "velmorant-desktop"
EXECUTABLE = "usr/bin/velmorant-setup"
UNINSTALL = "usr/bin/velmorant-uninstall"
DESKTOP_ENTRY = "usr/share/applications/online.velmorant.setup.desktop"
ICON = "usr/share/icons/hicolor/scalable/apps/online.velmorant.setup.svg"
MAN_PAGES = ("usr/share/man/man1/velmorant-setup.1.gz",
             "usr/share/man/man1/velmorant-uninstall.1.gz")
DOC = "usr/share/doc/" + PACKAGE
COPYRIGHT = DOC + "/copyright"
CHANGELOG = DOC + "/changelog.gz"
README_DEBIAN = DOC + "/README.Debian"
SHIPPED = {EXECUTABLE, UNINSTALL, DESKTOP_ENTRY, ICON, *MAN_PAGES, COPYRIGHT, CHANGELOG,
           README_DEBIAN}
QT_MODULES = ("velmorant_gui_qt.so", "velmorant_tray_qt.so")

# While a test run has the package installed this file exists, so a run that
# finds the package installed knows whether an earlier run left it.
INSTALLED_BY_TEST = "/var/tmp/velmorant-package-test.installed"
LOCK = "/var/tmp/velmorant-package-test.lock"


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, check=True, **kwargs)


def cache_value(name, build=BUILD):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    raise AssertionError(f"{name} is not in the build's CMake cache")


def elf_needed(path):
    """The shared libraries an ELF file names (DT_NEEDED)."""
    out = run(["readelf", "-d", path]).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def owning_packages(sonames):
    """For each soname, the Debian package holding the library the loader finds."""
    cache = run(["ldconfig", "-p"]).stdout
    paths = {}
    for soname in set(sonames):
        m = re.search(r"^\s+" + re.escape(soname) + r" \(libc6,x86-64[^)]*\) => (\S+)$",
                      cache, re.M)
        if not m:
            raise AssertionError(f"the loader does not find {soname}")
        path = m.group(1)
        # The package database names a library under /lib or /usr/lib,
        # whichever its package ships (merged /usr makes both reach it).
        alias = path[len("/usr"):] if path.startswith("/usr/") else "/usr" + path
        paths[soname] = (path, alias, os.path.realpath(path))
    # One query for all of them: each takes a while on a busy machine. Paths
    # no package holds are reported on standard error.
    listed = subprocess.run(["dpkg-query", "-S", *{p for c in paths.values() for p in c}],
                            capture_output=True, text=True).stdout
    holder = {}
    for line in listed.splitlines():
        package, path = line.split(": ", 1)
        holder[path] = package.split(":", 1)[0]
    owners = {}
    for soname, candidates in paths.items():
        found = [holder[p] for p in candidates if p in holder]
        if not found:
            raise AssertionError(f"no package holds {candidates[0]}")
        owners[soname] = found[0]
    return owners


def dependency_names(depends):
    """Package names of a Depends field, alternatives included, versions left out."""
    names = set()
    for clause in depends.split(","):
        for alternative in clause.split("|"):
            names.add(re.sub(r"\(.*?\)|:\S+", "", alternative).strip())
    return names


def deb_files(deb):
    """Regular files of a .deb's data, relative to the root, with their modes."""
    files = {}
    for line in run(["dpkg-deb", "-c", deb]).stdout.splitlines():
        fields = line.split(None, 5)
        mode, path = fields[0], fields[5]
        if mode.startswith("-"):
            files[os.path.normpath(path)] = mode
    return files


class LinuxPackages(unittest.TestCase):
    """The .deb and the .tar.gz CPack makes from this build."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="velmorant-packages-")
        run(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", cls.tmp])
        version = cache_value("VELMORANT_PACKAGE_VERSION")
        cls.deb = os.path.join(cls.tmp, f"{PACKAGE}_{version}_amd64.deb")
        cls.tarball = os.path.join(cls.tmp, f"{PACKAGE}-{version}-Linux.tar.gz")
        cls.unpacked = os.path.join(cls.tmp, "unpacked")
        run(["dpkg-deb", "-x", cls.deb, cls.unpacked])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_deb_holds_the_production_executable_its_desktop_entry_and_icon(self):
        files = deb_files(self.deb)
        self.assertEqual(set(files), SHIPPED)
        self.assertEqual(files[EXECUTABLE], "-rwxr-xr-x")
        self.assertEqual(files[UNINSTALL], "-rwxr-xr-x")
        for f in SHIPPED - {EXECUTABLE, UNINSTALL}:
            self.assertEqual(files[f], "-rw-r--r--", f)
        with open(os.path.join(self.unpacked, EXECUTABLE), "rb") as f:
            executable = f.read()
        # The production deployment, not the loopback one the tests use.
        self.assertIn(b"velmorant.example", executable)
        self.assertNotIn(b"velmorant.test", executable)
        # Stripped: no debugging sections in what users download.
        sections = run(["readelf", "-S", "-W", os.path.join(self.unpacked, EXECUTABLE)]).stdout
        self.assertNotIn(".debug_info", sections)
        with open(os.path.join(self.unpacked, ICON), encoding="utf-8") as f:
            self.assertIn("<svg", f.read())

    def test_deb_depends_on_everything_it_runs(self):
        fields = {k: run(["dpkg-deb", "-f", self.deb, k]).stdout.strip()
                  for k in ("Package", "Architecture", "Depends")}
        self.assertEqual(fields["Package"], PACKAGE)
        self.assertEqual(fields["Architecture"], "amd64")
        names = dependency_names(fields["Depends"])
        for named in ("python3", "python3-venv", "libqt6widgets6", "qt6-qpa-plugins",
                      "libtorrent-rasterbar2.0", "libcurl4", "libzip4", "libssl3",
                      "ffmpeg", "libimage-exiftool-perl"):
            self.assertIn(named, names, fields["Depends"])
        # Every library the executable links, and those its window and tray
        # modules link (carried inside it, loaded when shown), comes from a
        # package the .deb depends on.
        linked = [os.path.join(self.unpacked, EXECUTABLE)] + [
            os.path.join(BUILD, m) for m in QT_MODULES]
        needed = {binary: elf_needed(binary) for binary in linked}
        owners = owning_packages(s for sonames in needed.values() for s in sonames)
        for binary, sonames in needed.items():
            for soname in sonames:
                with self.subTest(binary=os.path.basename(binary), library=soname):
                    self.assertIn(owners[soname], names)

    def test_lintian_finds_no_error(self):
        """Debian's own check of the package; warnings and notes that stay are
        listed with their reasons in docs/packages.md."""
        r = subprocess.run(["lintian", "--no-cfg", "--display-info", self.deb],
                           capture_output=True, text=True, timeout=600)
        errors = [line for line in r.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], r.stdout + r.stderr)
        self.assertNotIn("E:", r.stderr)

    def test_manual_pages_and_documentation(self):
        for page in MAN_PAGES:
            path = os.path.join(self.unpacked, page)
            with self.subTest(page=os.path.basename(page)):
                self.assert_gzip_9n(path)
                # man's own check: groff warns about nothing, and the page
                # names its command.
                r = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", path],
                                   capture_output=True, text=True,
                                   env={**os.environ, "MANWIDTH": "80", "LC_ALL": "C.UTF-8"})
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                command = os.path.basename(page)[:-len(".1.gz")]
                self.assertRegex(r.stdout.replace("\u2010", "-"),
                                 r"\n\s+" + re.escape(command) + r"\s+-\s")
        with open(os.path.join(self.unpacked, COPYRIGHT), encoding="utf-8") as f:
            copyright_text = f.read()
        self.assertTrue(copyright_text.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        self.assertIn("\nFiles: *\n", copyright_text)
        changelog = os.path.join(self.unpacked, CHANGELOG)
        self.assert_gzip_9n(changelog)
        version = cache_value("VELMORANT_PACKAGE_VERSION")
        with open(changelog, "rb") as f:
            text = gzip.decompress(f.read()).decode()
        r = run(["dpkg-parsechangelog", "-l", "-", "-S", "Version"], input=text)
        self.assertEqual(r.stdout.strip(), version)
        with open(os.path.join(self.unpacked, README_DEBIAN), encoding="utf-8") as f:
            readme = f.read()
        self.assertIn("velmorant-uninstall ~/.local/share/Velmorant", readme)
        self.assertIn("online.velmorant.daemon.desktop", readme)

    def assert_gzip_9n(self, path):
        """Compressed as gzip -9n writes it: best compression, no file name,
        no time stamp (a reproducible package)."""
        with open(path, "rb") as f:
            header = f.read(10)
        magic, method, flags, mtime, extra = struct.unpack("<2sBBIB", header[:9])
        self.assertEqual((magic, method), (b"\x1f\x8b", 8))
        self.assertEqual(flags & 0x08, 0, "a file name in the header")
        self.assertEqual(mtime, 0)
        self.assertEqual(extra, 2, "not compressed with -9")

    def test_uninstall_script_is_shellcheck_clean(self):
        path = os.path.join(self.unpacked, UNINSTALL)
        r = subprocess.run(["shellcheck", path], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        with open(path, "rb") as f, \
                open(os.path.join(SOURCE, "packaging", "velmorant-uninstall"), "rb") as g:
            self.assertEqual(f.read(), g.read())

    def test_tarball_holds_the_same_files(self):
        with tarfile.open(self.tarball) as tar:
            members = {m.name.split("/", 1)[1]: m for m in tar.getmembers()
                       if m.isfile()}
        self.assertEqual({"usr/" + name for name in members}, set(deb_files(self.deb)))
        self.assertTrue(members["bin/velmorant-setup"].mode & stat.S_IXUSR)

    def test_desktop_entry_is_valid_and_opens_the_installer_window(self):
        entry = os.path.join(self.unpacked, DESKTOP_ENTRY)
        r = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        with open(entry, encoding="utf-8") as f:
            keys = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
        # No arguments: the installer window.
        self.assertEqual(keys["Exec"], os.path.basename(EXECUTABLE))
        self.assertEqual(keys["Icon"], os.path.splitext(os.path.basename(ICON))[0])
        self.assertEqual(keys["Terminal"], "false")

    @unittest.skipUnless(os.geteuid() == 0, "installing a .deb needs root")
    def test_installs_answers_offline_and_removes_cleanly(self):
        with package_lock():
            remove_leftover_of_an_earlier_run(self)
            self.addCleanup(purge)
            with open(INSTALLED_BY_TEST, "w", encoding="utf-8"):
                pass
            dpkg("-i", self.deb)
            self.assertEqual(package_status(), "install ok installed")
            listed = set(run(["dpkg-query", "-L", PACKAGE]).stdout.splitlines())
            shipped = set(deb_files(self.deb))
            self.assertLessEqual({"/" + f for f in shipped}, listed)
            for f in shipped:
                self.assertTrue(os.path.isfile("/" + f), f)

            # In a network namespace of its own (nothing but a loopback
            # interface that is down) the installed executable answers its
            # help: it needs no network to start, and could reach none.
            r = subprocess.run(["unshare", "--net", "/" + EXECUTABLE, "-h"],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue((r.stdout + r.stderr).startswith("Usage of velmorant-setup:\n"),
                            r.stdout + r.stderr)
            r = run(["/" + UNINSTALL, "--help"])
            self.assertTrue(r.stdout.startswith("Usage: velmorant-uninstall "), r.stdout)

            # Removing the package leaves every user's installation alone: a
            # root and its login item in a home folder stay as they were.
            home = tempfile.mkdtemp(prefix="velmorant-home-")
            self.addCleanup(shutil.rmtree, home, True)
            user_files = {"Velmorant/install.json": "{}",
                          "Velmorant/WEBSERVER/webserver.json": "{}",
                          ".config/autostart/online.velmorant.daemon.desktop": "[Desktop Entry]\n"}
            for rel, text in user_files.items():
                os.makedirs(os.path.dirname(os.path.join(home, rel)), exist_ok=True)
                with open(os.path.join(home, rel), "w", encoding="utf-8") as f:
                    f.write(text)

            dpkg("-r", PACKAGE)
            for f in shipped:
                self.assertFalse(os.path.lexists("/" + f), f)
            dpkg("-P", PACKAGE)
            self.assertEqual(package_status(), "")
            for rel, text in user_files.items():
                with open(os.path.join(home, rel), encoding="utf-8") as f:
                    self.assertEqual(f.read(), text, rel)
            os.remove(INSTALLED_BY_TEST)


class PlaceholderDeployment(unittest.TestCase):
    """A package of the placeholder production deployment would send its
    users to hosts that do not exist: packaging refuses it unless the build
    was configured to allow it (this build is, for the tests above)."""

    def test_packaging_is_refused_without_the_option(self):
        found = run([sys.executable, os.path.join(SOURCE, "deploy", "placeholders.py"),
                     os.path.join(SOURCE, "deploy", "production.json")]).stdout
        if not found:
            self.skipTest("deploy/production.json holds a real deployment")
        self.assertIn("velmorant.example", found)
        self.assertEqual(cache_value("VELMORANT_ALLOW_PLACEHOLDER_DEPLOYMENT"), "ON")

        # Configured as a publisher would, without the option; nothing is
        # built: the refusal comes before anything is staged.
        with tempfile.TemporaryDirectory(prefix="velmorant-refusal-") as tmp:
            build = os.path.join(tmp, "build")
            run(["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja"], timeout=600)
            self.assertEqual(cache_value("VELMORANT_ALLOW_PLACEHOLDER_DEPLOYMENT", build), "OFF")
            for command in (["cpack", "--config", os.path.join(build, "CPackConfig.cmake"),
                             "-B", os.path.join(tmp, "out")],
                            ["cmake", "--install", build, "--component", "macos-bundle",
                             "--prefix", os.path.join(tmp, "bundle")]):
                with self.subTest(command=command[0]):
                    r = subprocess.run(command, capture_output=True, text=True, timeout=600)
                    self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertIn("refusing to package the placeholder production deployment",
                                  r.stdout + r.stderr)
                    self.assertIn("-DVELMORANT_ALLOW_PLACEHOLDER_DEPLOYMENT=ON", r.stdout + r.stderr)
            self.assertFalse(glob.glob(os.path.join(tmp, "out", "*.deb")))
            self.assertFalse(os.path.exists(os.path.join(tmp, "bundle", "Velmorant.app")))


@contextlib.contextmanager
def package_lock():
    with open(LOCK, "a", encoding="utf-8") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def package_status():
    """dpkg's status of the package; empty when nothing of it is installed."""
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", PACKAGE],
                       capture_output=True, text=True)
    status = r.stdout.strip() if r.returncode == 0 else ""
    # Known to dpkg but with nothing on disk counts as absent; config files
    # left behind do not.
    return "" if status.endswith("not-installed") else status


def dpkg(*args):
    """dpkg with args, waiting while another package manager holds its lock."""
    deadline = time.monotonic() + 180
    while True:
        r = subprocess.run(["dpkg", *args], capture_output=True, text=True,
                           env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
        if r.returncode == 0:
            return r
        if "lock" not in r.stderr or time.monotonic() > deadline:
            raise AssertionError(f"dpkg {' '.join(args)}: exit {r.returncode}\n{r.stdout}{r.stderr}")
        time.sleep(2)


def purge():
    if package_status():
        dpkg("-P", PACKAGE)
    with contextlib.suppress(FileNotFoundError):
        os.remove(INSTALLED_BY_TEST)


def remove_leftover_of_an_earlier_run(test):
    if not package_status():
        return
    if not os.path.exists(INSTALLED_BY_TEST):
        test.fail(f"{PACKAGE} is installed on this machine, not by this test; "
                  f"remove it (dpkg -P {PACKAGE}) to run the test")
    purge()


class MacBundle(unittest.TestCase):
    """Velmorant.app as the install step lays it out: the one executable, its
    property list and icon; what needs a Mac (signing, notarisation) is
    added there by make-dmg."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="velmorant-bundle-")
        run(["cmake", "--install", BUILD, "--component", "macos-bundle", "--prefix", cls.tmp])
        cls.contents = os.path.join(cls.tmp, "Velmorant.app", "Contents")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def read_plist(self, path):
        """The property list as plistutil reads it, through its binary form
        (plistutil exits 0 also when it cannot read its input)."""
        with tempfile.TemporaryDirectory() as tmp:
            binary = os.path.join(tmp, "plist.bin")
            r = subprocess.run(["plistutil", "-i", path, "-f", "bin", "-o", binary],
                               capture_output=True, text=True)
            self.assertTrue(os.path.exists(binary), f"plistutil refused {path}: {r.stdout}{r.stderr}")
            with open(binary, "rb") as f:
                return plistlib.load(f)

    def test_layout(self):
        found = set()
        for dirpath, _, filenames in os.walk(self.tmp):
            found.update(os.path.relpath(os.path.join(dirpath, n), self.tmp) for n in filenames)
        app = "Velmorant.app/Contents/"
        # Nothing beside the executable that it would load at run time: it
        # also runs as the install's copy and the self-update helper,
        # outside the bundle.
        self.assertEqual(found, {app + p for p in (
            "Info.plist", "PkgInfo", "MacOS/velmorant-setup", "Resources/Velmorant.icns")})
        executable = os.path.join(self.contents, "MacOS", "velmorant-setup")
        self.assertTrue(os.access(executable, os.X_OK))
        with open(executable, "rb") as installed, \
                open(os.path.join(BUILD, "velmorant-setup"), "rb") as built:
            self.assertEqual(installed.read(), built.read())
        with open(os.path.join(self.contents, "PkgInfo"), encoding="ascii") as f:
            self.assertEqual(f.read(), "APPL????")

    def test_info_plist(self):
        info = self.read_plist(os.path.join(self.contents, "Info.plist"))
        version = cache_value("VELMORANT_PACKAGE_VERSION")
        self.assertEqual({k: info.get(k) for k in (
            "CFBundleIdentifier", "CFBundleExecutable", "CFBundlePackageType", "LSUIElement",
            "LSBackgroundOnly", "LSMinimumSystemVersion", "CFBundleShortVersionString",
            "CFBundleVersion")}, {
            "CFBundleIdentifier": "online.velmorant.setup",
            "CFBundleExecutable": "velmorant-setup",
            "CFBundlePackageType": "APPL",
            # The installer is a normal app, with its Dock icon, menu bar and
            # place in the app switcher; the daemon leaves the Dock by itself.
            "LSUIElement": None,
            "LSBackgroundOnly": None,
            "LSMinimumSystemVersion": "13.3",
            "CFBundleShortVersionString": version,
            "CFBundleVersion": version,
        })
        self.assertTrue(os.path.isfile(
            os.path.join(self.contents, "MacOS", info["CFBundleExecutable"])))
        self.assertTrue(os.path.isfile(
            os.path.join(self.contents, "Resources", info["CFBundleIconFile"])))

    def test_relink_kit_links_the_same_executable(self):
        # What a release offers so that its executable can be linked with
        # another Qt: the files it was linked from and the command, here
        # taken out of the build and run elsewhere.
        with tempfile.TemporaryDirectory() as tmp:
            kit = os.path.join(tmp, "kit.tar.gz")
            run([os.path.join(SOURCE, "packaging", "macos", "make-relink-kit"), BUILD,
                 "velmorant-setup", kit])
            with tarfile.open(kit) as tar:
                tar.extractall(tmp, filter="data")
            folder = os.path.join(tmp, "velmorant-setup-relink")
            with open(os.path.join(folder, "link.sh"), encoding="utf-8") as f:
                self.assertNotIn(BUILD, f.read(), "the kit names no file of the build")
            run(["sh", os.path.join(folder, "link.sh")], cwd=tmp)
            with open(os.path.join(folder, "velmorant-setup"), "rb") as relinked, \
                    open(os.path.join(BUILD, "velmorant-setup"), "rb") as built:
                self.assertEqual(relinked.read(), built.read())

    def test_icon_holds_every_size_the_system_asks_for(self):
        with open(os.path.join(self.contents, "Resources", "Velmorant.icns"), "rb") as f:
            data = f.read()
        magic, length = struct.unpack(">4sI", data[:8])
        self.assertEqual((magic, length), (b"icns", len(data)))
        types, offset = set(), 8
        while offset < len(data):
            kind, size = struct.unpack(">4sI", data[offset:offset + 8])
            self.assertGreater(size, 8)
            types.add(kind)
            offset += size
        self.assertEqual(offset, len(data))
        # 16, 32, 48 and 128 pixels with their masks, then 256, 512 and 1024.
        self.assertLessEqual({b"is32", b"s8mk", b"il32", b"l8mk", b"ih32", b"h8mk", b"it32",
                              b"t8mk", b"ic08", b"ic09", b"ic10"}, types)

    def test_entitlements_keep_the_hardened_runtime_whole(self):
        entitlements = self.read_plist(os.path.join(SOURCE, "packaging", "macos",
                                                    "entitlements.plist"))
        self.assertIsInstance(entitlements, dict)
        weakening = {"com.apple.security.cs.disable-library-validation",
                     "com.apple.security.cs.allow-unsigned-executable-memory",
                     "com.apple.security.cs.allow-dyld-environment-variables",
                     "com.apple.security.cs.disable-executable-page-protection",
                     "com.apple.security.cs.allow-jit",
                     "com.apple.security.get-task-allow"}
        self.assertFalse(weakening & {k for k, v in entitlements.items() if v})


if __name__ == "__main__":
    unittest.main()
