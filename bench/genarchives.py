#!/usr/bin/env python3
"""Deterministic tree of archives for the benchmark, written outside the repository.

  genarchives.py OUTDIR

OUTDIR/tree      2,000 archives (zip, 7z, tar.gz in turn), members stored or deflated, some
                 holding a zip or tar.gz of their own; about 1 GiB expanded in all. 100 of
                 them hold a planted member.
OUTDIR/sigs.hdb  the planted members' digests (md5:size:name, as sigtool --md5 writes)
                 plus 10,000 random ones.
7z archives are written by bsdtar (libarchive-tools).
"""
import hashlib
import io
import os
import random
import subprocess
import sys
import tarfile
import tempfile
import zipfile

ARCHIVES = 2000
EXPANDED = 1 << 30
POOL_SIZE = 32 << 20


class Members:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        noise = random.Random(seed + 1).randbytes(POOL_SIZE)
        pick = random.Random(seed + 2)
        vocabulary = [b"alpha", b"beta", b"gamma", b"delta", b"omega", b"\n"]
        words = b" ".join(pick.choice(vocabulary) for _ in range(POOL_SIZE // 4))
        self.pools = (noise, words[:POOL_SIZE])
        self.serial = 0

    def content(self, size):
        # Half incompressible, half text: deflate works on the one and not on the other.
        pool = self.pools[self.rng.randrange(2)]
        at = self.rng.randrange(POOL_SIZE - size)
        self.serial += 1
        # A serial in front keeps every member distinct.
        return (b"%08d" % self.serial + pool[at:at + size])[:size]


def zip_bytes(entries, rng):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data in entries:
            method = zipfile.ZIP_STORED if rng.random() < 0.4 else zipfile.ZIP_DEFLATED
            z.writestr(zipfile.ZipInfo(name, (2025, 1, 1, 0, 0, 0)), data, compress_type=method,
                       compresslevel=1 if method == zipfile.ZIP_DEFLATED else None)
    return buf.getvalue()


def targz_bytes(entries):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", compresslevel=1) as t:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 1735689600
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def sevenzip_file(path, entries):
    with tempfile.TemporaryDirectory() as tmp:
        names = []
        for name, data in entries:
            with open(os.path.join(tmp, name), "wb") as f:
                f.write(data)
            names.append(name)
        subprocess.run(["bsdtar", "-C", tmp, "--format", "7zip", "-cf", path] + names, check=True)


def main():
    out = sys.argv[1]
    tree = os.path.join(out, "tree")
    os.makedirs(tree, exist_ok=True)
    rng = random.Random(24)
    members = Members(24)
    per_archive = EXPANDED // ARCHIVES
    planted = []
    for i in range(ARCHIVES):
        count = rng.randint(2, 12)
        # Sizes drawn at random, then scaled to the archive's share of the whole.
        drawn = [rng.expovariate(1.0) for _ in range(count)]
        sizes = [max(64, int(d * per_archive / sum(drawn))) for d in drawn]
        entries = [("m%d_%d.bin" % (i, k), members.content(min(s, POOL_SIZE - 64))) for k, s in enumerate(sizes)]
        if i % 20 == 0:
            name = "planted%d.exe" % i
            data = members.content(rng.randint(1000, 100000))
            entries.append((name, data))
            planted.append((name, data))
        if i % 10 == 3:  # a nested archive of another kind holds two of the members
            inner = entries[:2]
            entries = entries[2:] + [("inner%d.%s" % (i, "zip" if i % 20 == 3 else "tar.gz"),
                                      zip_bytes(inner, rng) if i % 20 == 3 else targz_bytes(inner))]
        folder = os.path.join(tree, "d%d" % (i % 16))
        os.makedirs(folder, exist_ok=True)
        kind = i % 3
        if kind == 0:
            with open(os.path.join(folder, "a%d.zip" % i), "wb") as f:
                f.write(zip_bytes(entries, rng))
        elif kind == 1:
            sevenzip_file(os.path.join(folder, "a%d.7z" % i), entries)
        else:
            with open(os.path.join(folder, "a%d.tar.gz" % i), "wb") as f:
                f.write(targz_bytes(entries))
    sigs = random.Random(25)
    with open(os.path.join(out, "sigs.hdb"), "w") as hdb:
        for name, data in planted:
            hdb.write("%s:%d:%s\n" % (hashlib.md5(data).hexdigest(), len(data), name))
        for k in range(10000):
            hdb.write("%s:%d:Random.%d\n" % (sigs.randbytes(16).hex(), sigs.randint(100, 100000), k))
    open(os.path.join(out, "done"), "w").close()


if __name__ == "__main__":
    main()
