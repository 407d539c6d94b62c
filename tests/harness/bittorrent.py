"""An independent BitTorrent side for tests and benchmarks: metainfo files made
by mktorrent, peers run by aria2c, a tracker run by opentracker (Debian's
packages). Every process is started by the caller's code and stopped by its
pid; everything listens and connects on loopback only (no DHT, no local
discovery, no peer exchange)."""
import os
import re
import socket
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def wait_port(port, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if port_open(port):
            return
        time.sleep(0.05)
    raise AssertionError("nothing listens on port %d" % port)


def make_torrent(content_dir, torrent_path, tracker=None, piece_length_log2=None):
    """A v1 metainfo file of content_dir (named after its base name); returns
    (magnet link, info hash) as aria2c reads them from the file."""
    if os.path.exists(torrent_path):
        os.remove(torrent_path)
    cmd = ["mktorrent", "-o", torrent_path]
    if tracker:
        cmd += ["-a", tracker]
    if piece_length_log2:
        cmd += ["-l", str(piece_length_log2)]
    subprocess.run(cmd + [content_dir], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    shown = subprocess.run(["aria2c", "-S", torrent_path], check=True, capture_output=True,
                           text=True).stdout
    magnet = re.search(r"^Magnet URI: (\S+)$", shown, re.M).group(1)
    info_hash = re.search(r"^Info Hash: ([0-9a-f]{40})$", shown, re.M).group(1)
    return magnet, info_hash


ARIA2_COMMON = [
    "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
    "--enable-peer-exchange=false", "--disable-ipv6=true", "--console-log-level=warn",
    "--summary-interval=0", "--auto-save-interval=0", "--file-allocation=none",
]


class Aria2:
    """One aria2c on a metainfo file: a seeder of dir/<name>, or a leecher
    that downloads into dir and exits once every piece is verified."""

    def __init__(self, torrent, directory, port, seed, log_path, extra=()):
        self.port = port
        self.log_path = log_path
        args = ["aria2c", "--listen-port=%d" % port, "-d", directory] + ARIA2_COMMON
        if seed:
            args += ["--seed-ratio=0.0", "--bt-seed-unverified=true"]
        else:
            args += ["--seed-time=0"]
        args += list(extra) + [torrent]
        self._log = open(log_path, "wb")
        self.proc = subprocess.Popen(args, stdout=self._log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)

    def wait_listening(self, timeout=30):
        wait_port(self.port, timeout)
        return self

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._log.close()


class Tracker:
    """opentracker on 127.0.0.1:port, tracking only the info hashes given."""

    def __init__(self, run_dir, info_hashes, port):
        self.port = port
        os.makedirs(run_dir, exist_ok=True)
        os.chmod(run_dir, 0o755)
        with open(os.path.join(run_dir, "whitelist"), "w") as f:
            f.write("".join(h + "\n" for h in info_hashes))
        os.chmod(os.path.join(run_dir, "whitelist"), 0o644)
        conf = os.path.join(run_dir, "opentracker.conf")
        with open(conf, "w") as f:
            # Read after the tracker has changed its root to run_dir.
            f.write("access.whitelist /whitelist\n")
        # opentracker refuses to keep root rights: it changes to nobody, in run_dir.
        self.proc = subprocess.Popen(
            ["opentracker", "-i", "127.0.0.1", "-p", str(port), "-P", str(port),
             "-f", conf, "-u", "nobody", "-d", run_dir],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        wait_port(port)

    @property
    def announce(self):
        return "http://127.0.0.1:%d/announce" % self.port

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
