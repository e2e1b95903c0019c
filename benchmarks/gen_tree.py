#!/usr/bin/env python3
"""gen_tree.py DIR: writes a test tree for the benchmarks.

By default 20,000 files of 1 to 64 KiB spread over nested folders (about
650 MB) and 8 files of 64 MiB (512 MB): 20,008 files, about 1.2 GB. The
content is pseudo-random from a fixed seed, so it does not compress and the
same options give the same tree.
"""
import argparse
import os
import random


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("dir")
    p.add_argument("--small", type=int, default=20000, help="number of small files")
    p.add_argument("--min-bytes", type=int, default=1024, help="smallest small file")
    p.add_argument("--max-bytes", type=int, default=65536, help="largest small file")
    p.add_argument("--large", type=int, default=8, help="number of large files")
    p.add_argument("--large-bytes", type=int, default=64 << 20, help="size of each large file")
    p.add_argument("--per-dir", type=int, default=100, help="small files per folder")
    p.add_argument("--seed", type=int, default=24)
    a = p.parse_args()

    rnd = random.Random(a.seed)
    # One pool of random bytes; each file takes a slice at a random start, so
    # no two files are alike without paying for fresh randomness per byte.
    pool = rnd.randbytes(max(a.max_bytes, 1 << 20) * 2)
    os.makedirs(a.dir, exist_ok=True)
    total = 0
    for i in range(a.small):
        d = os.path.join(a.dir, "d%03d" % (i // (a.per_dir * 10)), "s%04d" % (i // a.per_dir))
        if i % a.per_dir == 0:
            os.makedirs(d, exist_ok=True)
        n = rnd.randint(a.min_bytes, a.max_bytes)
        at = rnd.randrange(0, len(pool) - n + 1)
        with open(os.path.join(d, "f%06d.bin" % i), "wb") as f:
            f.write(pool[at:at + n])
        total += n
    big = os.path.join(a.dir, "large")
    if a.large:
        os.makedirs(big, exist_ok=True)
    for i in range(a.large):
        with open(os.path.join(big, "l%02d.bin" % i), "wb") as f:
            left = a.large_bytes
            while left > 0:
                n = min(left, 1 << 20)
                f.write(rnd.randbytes(n))
                left -= n
        total += a.large_bytes
    print("%s: %d files, %d bytes" % (a.dir, a.small + a.large, total))


if __name__ == "__main__":
    main()
