#!/usr/bin/env python3
"""Writes N plain signature lines ("<md5> <name>") for make-signature-db.

    bench/gensigs.py COUNT OUTPUT

The digests are MD5s of counter values: spread like real ones, never those of a corpus file.
"""
import hashlib
import sys


def main():
    count = int(sys.argv[1])
    with open(sys.argv[2], "w", encoding="ascii") as out:
        chunk = []
        for i in range(count):
            chunk.append("%s Bench.Sig.%d\n" % (hashlib.md5(b"brevald-bench-%d" % i).hexdigest(), i))
            if len(chunk) == 100000:
                out.writelines(chunk)
                chunk = []
        out.writelines(chunk)


if __name__ == "__main__":
    main()
