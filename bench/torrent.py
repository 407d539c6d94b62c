"""The torrent sync against aria2c, side by side in one run.

512 MiB of web application files (two large media files, some medium ones
and a thousand small ones) are seeded by an aria2c seed on loopback, with an
opentracker so that an aria2c leecher can find it. Then, each BENCH_ROUNDS
times (default 1), alternating who goes first:
  - aria2c fetches the torrent into a folder (start to exit: every piece
    downloaded and checked);
  - bench_torrent runs one poll of our sync: from placing the channel
    manifest to the "ok" state, that is fetched, every file checked against
    its SHA-256, copied into WEBSERVER and made durable.
Prints both and, last, torrent_vs_aria2c_ratio=<aria2c seconds / ours>.
Every process it starts is stopped by its pid; every file it made is removed.
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "harness"))
import bittorrent as bt  # noqa: E402

MiB = 1024 * 1024
LAYOUT = [("media/film%d.bin", 2, 128 * MiB), ("assets/pack%02d.bin", 96, 2 * MiB),
          ("static/part%04d.js", 1024, 64 * 1024)]
LIMIT = 600  # seconds for one fetch, either side


def make_files(web):
    files = []
    chunk = os.urandom(4 * MiB)
    for pattern, count, size in LAYOUT:
        for i in range(count):
            rel = pattern % i
            path = os.path.join(web, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            digest = hashlib.sha256()
            with open(path, "wb") as f:
                left, salt = size, os.urandom(16)
                while left:
                    # Fresh bytes per file, cheaply: a salted chunk.
                    piece = salt + chunk[:min(left, len(chunk)) - len(salt)]
                    f.write(piece)
                    digest.update(piece)
                    left -= len(piece)
            files.append({"path": rel, "sha256": digest.hexdigest(), "size": size})
    return files


def run_aria2c(torrent, out_dir, port, log_path):
    leecher = bt.Aria2(torrent, out_dir, port, seed=False, log_path=log_path)
    start = time.monotonic()
    code = leecher.wait(LIMIT)
    took = time.monotonic() - start
    leecher.stop()
    if code != 0:
        sys.exit("bench/torrent: aria2c leecher failed (%s):\n%s" % (code, leecher.log()[-2000:]))
    return took


def run_ours(driver, root, channel_path, peer):
    done = subprocess.run([driver, root, channel_path, peer], capture_output=True, text=True,
                          timeout=LIMIT)
    if done.returncode != 0:
        sys.exit("bench/torrent: %s" % (done.stderr or done.stdout))
    return float(done.stdout.strip())


def check_tree(web, files):
    for entry in files[:: max(1, len(files) // 50)]:
        path = os.path.join(web, entry["path"])
        if os.path.getsize(path) != entry["size"]:
            sys.exit("bench/torrent: %s has the wrong size" % path)


def main():
    build = os.environ.get("BUILD_DIR", "build-release")
    driver = os.path.join(build if os.path.isabs(build) else os.path.join(REPO, build),
                          "bench_torrent")
    if not os.access(driver, os.X_OK):
        sys.exit("bench/torrent: %s is missing (run dev/bench torrent)" % driver)
    rounds = int(os.environ.get("BENCH_ROUNDS", "1"))
    work = tempfile.mkdtemp(prefix="velmorant-bench-torrent-")
    tracker = seeder = None
    try:
        seed_dir = os.path.join(work, "seed")
        total = sum(count * size for _, count, size in LAYOUT)
        print("torrent: making %d MiB of web application files" % (total // MiB), file=sys.stderr)
        files = make_files(os.path.join(seed_dir, "WEBSERVER"))
        tracker_port = bt.free_port()
        torrent = os.path.join(work, "bench.torrent")
        magnet, info_hash = bt.make_torrent(os.path.join(seed_dir, "WEBSERVER"), torrent,
                                            tracker="http://127.0.0.1:%d/announce" % tracker_port,
                                            piece_length_log2=20)
        tracker = bt.Tracker(os.path.join(work, "tracker"), [info_hash], tracker_port)
        seed_port = bt.free_port()
        seeder = bt.Aria2(torrent, seed_dir, seed_port, seed=True,
                          log_path=os.path.join(work, "seeder.log")).wait_listening()
        channel_path = os.path.join(work, "channel.json")
        with open(channel_path, "w") as f:
            json.dump({"version": 1, "magnet": magnet, "info_hash_hex": info_hash,
                       "files": files}, f)
        subprocess.run(["sync"], check=True)

        ours, theirs = [], []
        for r in range(rounds):
            for who in (("aria2c", "ours") if r % 2 == 0 else ("ours", "aria2c")):
                out = os.path.join(work, "out")
                if who == "aria2c":
                    theirs.append(run_aria2c(torrent, out, bt.free_port(),
                                             os.path.join(work, "leecher.log")))
                    check_tree(os.path.join(out, "WEBSERVER"), files)
                else:
                    ours.append(run_ours(driver, os.path.join(out, "root"), channel_path,
                                         "127.0.0.1:%d" % seed_port))
                    check_tree(os.path.join(out, "root", "WEBSERVER"), files)
                shutil.rmtree(out)
                # The next run must not pay for this one's writeback.
                subprocess.run(["sync"], check=True)

        best_ours, best_theirs = min(ours), min(theirs)
        mb = total / 1e6
        print("torrent: %d MiB, %d files, piece 1 MiB, aria2c seed on loopback" %
              (total // MiB, len(files)))
        print("aria2c leecher (fetch, piece check):               %.2f s  %.1f MB/s" %
              (best_theirs, mb / best_theirs))
        print("ours (manifest to ok: fetch, sha256, copy, sync):  %.2f s  %.1f MB/s" %
              (best_ours, mb / best_ours))
        print("torrent_vs_aria2c_ratio=%.2f" % (best_theirs / best_ours))
    finally:
        for proc in (seeder, tracker):
            if proc:
                proc.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
