#!/usr/bin/env python3
"""Deterministic benchmark corpus for the scanner, written outside the repository.

  gencorpus.py OUTDIR

OUTDIR/small   60,000 files of 1-64 KiB in folders nested to depth 4; 70% of them of the
               twelve scanned kinds (extension in mixed letter case), the rest .txt/.png/.so;
               200 of the scanned files are planted signatures.
OUTDIR/large   120 files of 1-30 MiB and 5 of more than 32 MiB; 10 planted signatures.
OUTDIR/match   10,000 files of 1-64 KiB of a scanned kind whose path holds no ".exe" (so the
               window ends no process for them), all distinct: the cost of matches.
OUTDIR/sigs-10k.*, sigs-1m.*     the planted digests plus random ones, 10,000 and 1,000,000
OUTDIR/sigs-match.*, sigs-nomatch.*  every file of match/ plus 10,000 random; 10,000 random
Each signature set comes as .txt (digest name), .hdb (md5:size:name) and .md5 (md5sum form).
"""
import hashlib
import os
import random
import sys

KINDS = ["exe", "dll", "vbs", "bat", "jar", "js", "docx", "xlsx", "doc", "xls", "tmp", "bin"]
OTHERS = ["txt", "png", "so"]
POOL_SIZE = 64 << 20


def mixed_case(rng, text):
    return "".join(c.upper() if rng.random() < 0.5 else c for c in text)


def folder(rng, root):
    depth = rng.randint(1, 4)
    parts = ["d%d" % rng.randrange(8) for _ in range(depth)]
    return os.path.join(root, *parts)


class Writer:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.pool = random.Random(seed + 1).randbytes(POOL_SIZE)
        self.serial = 0

    def content(self, size):
        # A slice of the pool behind a unique header: distinct digests, fast to make.
        self.serial += 1
        header = b"brevald-bench %012d\n" % self.serial
        size = max(size, len(header))
        body = size - len(header)
        chunks = [header]
        while body > 0:
            take = min(body, POOL_SIZE)
            start = self.rng.randrange(POOL_SIZE - take + 1)
            chunks.append(self.pool[start:start + take])
            body -= take
        return b"".join(chunks)

    def write(self, path, data):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return hashlib.md5(data).hexdigest(), len(data)


def make_tree(w, root, count, min_size, max_size, planted, extra_large=0):
    rng = w.rng
    names = []
    for i in range(count):
        if rng.random() < 0.7:
            ext = mixed_case(rng, rng.choice(KINDS))
            scanned = True
        else:
            ext = rng.choice(OTHERS)
            scanned = False
        names.append((os.path.join(folder(rng, root), "f%06d.%s" % (i, ext)), scanned))
    scanned_idx = [i for i, (_, s) in enumerate(names) if s]
    plant = set(rng.sample(scanned_idx, planted))
    digests = []
    for i, (path, _) in enumerate(names):
        digest, size = w.write(path, w.content(rng.randint(min_size, max_size)))
        if i in plant:
            digests.append((digest, size))
    for i in range(extra_large):
        size = rng.randint(32 * 1024 * 1024 + 1, 40 * 1024 * 1024)
        ext = mixed_case(rng, rng.choice(KINDS))
        w.write(os.path.join(folder(rng, root), "huge%02d.%s" % (i, ext)), w.content(size))
    return digests


def write_sets(outdir, name, planted, random_count, rng):
    entries = [(d, s, "Bench.Planted.%d" % i) for i, (d, s) in enumerate(planted)]
    for i in range(random_count):
        entries.append(("%032x" % rng.getrandbits(128), rng.randint(1, 65536), "Bench.Random.%d" % i))
    with open(os.path.join(outdir, name + ".txt"), "w") as txt, \
         open(os.path.join(outdir, name + ".hdb"), "w") as hdb, \
         open(os.path.join(outdir, name + ".md5"), "w") as md5:
        for digest, size, label in entries:
            txt.write("%s %s\n" % (digest, label))
            hdb.write("%s:%d:%s\n" % (digest, size, label))
            md5.write("%s  %s\n" % (digest, label))


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    w = Writer(20240611)
    small = make_tree(w, os.path.join(outdir, "small"), 60000, 1024, 64 * 1024, 200)
    large = make_tree(w, os.path.join(outdir, "large"), 120, 1 << 20, 30 << 20, 10, extra_large=5)
    matching = []
    for i in range(10000):
        matching.append(w.write(os.path.join(outdir, "match", "m%02d" % (i % 50), "m%05d.dll" % i),
                                w.content(w.rng.randint(1024, 64 * 1024))))
    rng = random.Random(7)
    planted = small + large
    write_sets(outdir, "sigs-10k", planted, 10000 - len(planted), rng)
    write_sets(outdir, "sigs-1m", planted, 1000000 - len(planted), rng)
    write_sets(outdir, "sigs-match", matching, 10000, rng)
    write_sets(outdir, "sigs-nomatch", [], 10000, rng)
    with open(os.path.join(outdir, "empty.bin"), "wb"):
        pass
    with open(os.path.join(outdir, "done"), "w") as f:
        f.write("1\n")


if __name__ == "__main__":
    main()
