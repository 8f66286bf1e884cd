#!/usr/bin/env python3
"""Writes COUNT plain signature lines ("<md5> <name>") for make-signature-db.

    bench/gensigs.py COUNT OUTPUT [INCLUDE]

The lines of INCLUDE (another list, such as the corpus's sigs-10k.txt with its planted
digests) come first and count towards COUNT, so that a large set still finds the corpus's
planted files. The other digests are MD5s of counter values: spread like real ones, never
those of a corpus file.
"""
import hashlib
import sys


def main():
    count = int(sys.argv[1])
    written = 0
    with open(sys.argv[2], "w", encoding="ascii") as out:
        if len(sys.argv) > 3:
            with open(sys.argv[3], encoding="ascii") as include:
                for line in include:
                    if line.strip() and not line.startswith("#"):
                        out.write(line if line.endswith("\n") else line + "\n")
                        written += 1
        chunk = []
        for i in range(count - written):
            chunk.append("%s Bench.Sig.%d\n" % (hashlib.md5(b"brevald-bench-%d" % i).hexdigest(), i))
            if len(chunk) == 100000:
                out.writelines(chunk)
                chunk = []
        out.writelines(chunk)


if __name__ == "__main__":
    main()
