#!/usr/bin/env python3
# Re-implements the content-defined boundary rule on its own (table from the
# fixed-seed generator, rolling hash, sliding breakpoint bound) and prints
# the chunk sizes that chunker_test.cpp expects for its generated data.
M = 2**64 - 1
table = []
x = 0x6b656c73617665
for i in range(256):
    x = (x + 0x9e3779b97f4a7c15) & M
    z = x
    z = ((z ^ (z >> 30)) * 0xbf58476d1ce4e5b9) & M
    z = ((z ^ (z >> 27)) * 0x94d049bb133111eb) & M
    z ^= z >> 31
    table.append(z >> 32)


def data(n):
    x, out = 1, bytearray()
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0x7fffffff
        out.append((x >> 16) & 0xff)
    return bytes(out)


def cuts(buf, mn, thr, mx=65378):
    res, h, f = [], 0, 0
    while True:
        a = len(buf)
        if mn != 0:
            if mn >= a - f:
                break
            if f == 0:
                for b in buf[mn - 31:mn + 1]:
                    h = (h >> 1) ^ table[b]
                f = mn + 1
        if f == 0 and h == 0 and a > 31:
            for b in buf[:32]:
                h = (h >> 1) ^ table[b]
            f = 32
        p, found = f, False
        while p < min(mx, a):
            h = (h >> 1) ^ table[buf[p]]
            if (((h - 1) ^ h) & 0xffffffff) >= ((thr - 1 - p) & 0xffffffff):
                found = True
                break
            p += 1
        if not found:
            break
        res.append(p + 1)
        buf, f = buf[p + 1:], 0
    return res, len(buf)


for mn, thr in [(1000, 30000), (1000, 4000), (0, 30000)]:
    print(mn, thr, cuts(data(120000), mn, thr))
