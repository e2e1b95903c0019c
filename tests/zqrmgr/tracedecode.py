#!/usr/bin/env python3
# An independent decoder of an appliance operation trace file, written from
# the file format alone: 32-byte little-endian entries, 48-bit fields as a
# 16-bit high part and a 32-bit low part, nested sections whose end entries
# carry their length and the distance from the previous end, buffer entries
# followed by their padded data, statistics spread over numbered parts.
#
# usage: tracedecode.py TRACE HEADER_OUT
# Prints one line per record (see the print calls) and writes the header XML
# text to HEADER_OUT. Exits 1 with a reason on the first inconsistency.
import struct
import sys


def u48(b, at):
    high, low = struct.unpack_from("<HI", b, at)
    return (high << 32) | low


def fail(why, pos):
    print("FAULT %s at %d" % (why, pos))
    sys.exit(1)


def main():
    data = open(sys.argv[1], "rb").read()
    if len(data) % 32:
        fail("size not a multiple of 32", len(data))
    pos = 0
    open_sections = []  # (id, position of its begin entry)
    last_end = None
    stat = None  # (id, form, parts, values so far)
    header = None
    entries = 0
    while pos < len(data):
        e = data[pos:pos + 32]
        etype, form, delta = struct.unpack_from("<BBH", e, 0)
        entries += 1
        if stat is not None and etype != 8:
            fail("statistic cut short", pos)
        if etype == 0:
            if any(e):
                fail("padding not zero", pos)
        elif etype == 1:
            (t,) = struct.unpack_from("<q", e, 4)
            if delta != 0:
                fail("timestamp with a delta", pos)
            print("timestamp")
        elif etype == 2:
            print("write %d %d" % (u48(e, 4), u48(e, 10)))
        elif etype == 3:
            print("begin_checksum %d" % u48(e, 4))
        elif etype == 4:
            (c,) = struct.unpack_from("<I", e, 22)
            print("synth %d %d %d %d" % (u48(e, 4), u48(e, 10), u48(e, 16), c))
        elif etype == 5:
            (c,) = struct.unpack_from("<I", e, 16)
            print("end_checksum %d %d %d" % (u48(e, 4), u48(e, 10), c))
        elif etype == 6:
            (h,) = struct.unpack_from("<H", e, 4)
            (c,) = struct.unpack_from("<I", e, 24)
            print("synth_extent %d %d %d %d %d" % (h, u48(e, 6), u48(e, 12), u48(e, 18), c))
        elif etype == 7:
            print("progress %d %d" % (u48(e, 4), u48(e, 10)))
        elif etype == 8:
            sid, part, parts = struct.unpack_from("<HBB", e, 4)
            values = struct.unpack_from("<QQQ", e, 8)
            if stat is None:
                if part != 0 or parts < 1 or parts > 4:
                    fail("statistic does not start at part 0", pos)
                stat = [sid, form, parts, []]
            elif sid != stat[0] or parts != stat[2] or part != len(stat[3]) // 3 or form != stat[1]:
                fail("statistic parts out of order", pos)
            stat[3].extend(values)
            if part == parts - 1:
                print("stat %d %d %s" % (stat[0], stat[1], " ".join(str(v) for v in stat[3])))
                stat = None
        elif etype == 9:
            one, version, sid = struct.unpack_from("<BHH", e, 4)
            if one != 1 or version != 4:
                fail("begin section fields", pos)
            open_sections.append((sid, pos))
            print("begin_section %d" % sid)
        elif etype == 10:
            one, sid, length, dist = struct.unpack_from("<BHqq", e, 4)
            if not open_sections or open_sections[-1][0] != sid:
                fail("end of a section that is not the innermost", pos)
            begin = open_sections.pop()[1]
            if length != pos - begin:
                fail("section %d length %d, counted %d" % (sid, length, pos - begin), pos)
            want = 0 if last_end is None else pos - last_end
            if dist != want:
                fail("section %d distance %d, counted %d" % (sid, dist, want), pos)
            last_end = pos
            print("end_section %d %d %d" % (sid, length, dist))
        elif etype == 11:
            src, ttype, ptype, length, padded = struct.unpack_from("<HHHII", e, 4)
            if padded % 32 or length > padded or padded - length >= 32 or length > 65536:
                fail("buffer lengths", pos)
            body = data[pos + 32:pos + 32 + padded]
            if len(body) != padded or any(body[length:]):
                fail("buffer data", pos)
            if src == 1 and open_sections and open_sections[-1][0] == 3:
                header = body[:length]
            print("buffer %d %d %d %d %s" % (src, ttype, ptype, length, body[:length].hex()))
            pos += padded
        elif etype == 12:
            h, count, nbytes, units = struct.unpack_from("<HIQI", e, 4)
            print("virtual_synth_info %d %d %d %d" % (h, count, nbytes, units))
        else:
            fail("unknown entry type %d" % etype, pos)
        # Bytes past each payload are zero.
        sizes = [0, 8, 12, 6, 22, 16, 24, 12, 28, 13, 19, 14, 18]
        if any(e[4 + sizes[etype]:]):
            fail("bytes past the payload", pos)
        pos += 32
    if open_sections:
        fail("sections left open: %s" % [s for s, _ in open_sections], pos)
    if header is None:
        fail("no header", 0)
    open(sys.argv[2], "wb").write(header)
    print("entries %d" % entries)


main()
