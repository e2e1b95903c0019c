#!/usr/bin/env python3
"""Raw-PDU client of the iSCSI target tests.

pduclient.py FD SCENARIO [RECORD]: reads the port the target reported on
descriptor FD (one XDR integer), runs SCENARIO against 127.0.0.1 and prints
one JSON object of what it saw. With RECORD, every PDU sent is appended to
that folder as a file (fuzz seeds).
"""
import hashlib
import json
import os
import socket
import struct
import sys
import time

out = {}


def read_port(fd):
    data = b""
    while len(data) < 4:
        chunk = os.read(fd, 4 - len(data))
        if not chunk:
            return -1
        data += chunk
    return struct.unpack(">i", data)[0]


def pdu(opcode, flags=0x80, itt=0, cmdsn=0, expstatsn=0, ttt=0xFFFFFFFF, data=b"", ahs=0, dlen=None,
        spec=b"\0\0"):
    hdr = bytearray(48)
    hdr[0] = opcode
    hdr[1] = flags
    hdr[2:4] = spec
    hdr[4] = ahs
    n = len(data) if dlen is None else dlen
    hdr[5:8] = n.to_bytes(3, "big")
    hdr[16:20] = itt.to_bytes(4, "big")
    hdr[20:24] = ttt.to_bytes(4, "big")
    hdr[24:28] = cmdsn.to_bytes(4, "big")
    hdr[28:32] = expstatsn.to_bytes(4, "big")
    pad = (-len(data)) % 4
    return bytes(hdr) + data + b"\0" * pad


def recv_exact(s, n):
    # None at the connection's end (a reset and a silent peer included).
    data = b""
    while len(data) < n:
        try:
            chunk = s.recv(n - len(data))
        except (ConnectionResetError, socket.timeout):
            return None
        if not chunk:
            return None
        data += chunk
    return data


def read_pdu(s):
    hdr = recv_exact(s, 48)
    if hdr is None:
        return None
    dlen = int.from_bytes(hdr[5:8], "big")
    data = recv_exact(s, (dlen + 3) // 4 * 4) if dlen else b""
    return {
        "opcode": hdr[0], "flags": hdr[1], "b2": hdr[2], "b3": hdr[3], "dlen": dlen,
        "itt": int.from_bytes(hdr[16:20], "big"), "ttt": int.from_bytes(hdr[20:24], "big"),
        "statsn": int.from_bytes(hdr[24:28], "big"), "expcmdsn": int.from_bytes(hdr[28:32], "big"),
        "maxcmdsn": int.from_bytes(hdr[32:36], "big"),
        "data": data[:dlen].hex() if data else "",
        "zero_tail": all(b == 0 for b in hdr[36:48]) and all(b == 0 for b in hdr[8:16]),
        "wire": len(hdr) + len(data or b""),
        "datasn": int.from_bytes(hdr[36:40], "big"), "bufoffset": int.from_bytes(hdr[40:44], "big"),
        "residual": int.from_bytes(hdr[44:48], "big"), "raw": data[:dlen] if data else b"",
        "status": hdr[36] << 8 | hdr[37], "tsih": int.from_bytes(hdr[14:16], "big"),
    }


def scsi(itt, cmdsn, edtl, cdb, flags=0xC1, data=b""):
    # A SCSI Command PDU: F, with R (40h) or W (20h) as flags say.
    b = bytearray(pdu(0x01, flags=flags, itt=itt, cmdsn=cmdsn, ttt=edtl, data=data))
    b[32:32 + len(cdb)] = cdb
    return bytes(b)


def keys(*items):
    return b"".join(i.encode() + b"\0" for i in items)


def session(b, isid, tsih=0):
    # A Login PDU of the session named by ISID and TSIH.
    b = bytearray(b)
    b[8:14] = isid.to_bytes(6, "big")
    b[14:16] = tsih.to_bytes(2, "big")
    return bytes(b)


def login(c, extra=(), mrdsl="8192", isid=None, tsih=0):
    # Security stage, then the operational stage to full feature phase; each client its own
    # session (ISID) unless told otherwise.
    isid = c.isid if isid is None else isid
    c.send(session(pdu(0x43, flags=0x81, itt=1, cmdsn=1,
                       data=keys("InitiatorName=iqn.2027-01.test:client", "SessionType=Normal",
                                 "TargetName=iqn.x:BBB", "AuthMethod=None")), isid, tsih))
    first = read_pdu(c.s)
    ops = ["HeaderDigest=CRC32C,None", "InitiatorAlias=client", "IFMarker=No"]
    if mrdsl is not None:
        ops.append("MaxRecvDataSegmentLength=" + mrdsl)
    c.send(session(pdu(0x43, flags=0x87, itt=2, cmdsn=1, data=keys(*ops, *extra)), isid, tsih))
    return first, read_pdu(c.s)


def chap_challenge(c, initiator, gap=0.0):
    # The security stage up to the target's CHAP challenge: its identifier and bytes, or None.
    # gap: seconds the initiator waits between two PDUs it sends.
    c.send(session(pdu(0x43, flags=0x01, itt=1, cmdsn=1,
                       data=keys("InitiatorName=" + initiator, "SessionType=Normal", "TargetName=iqn.x:BBB",
                                 "AuthMethod=CHAP,None")), c.isid))
    if read_pdu(c.s) is None:
        return None
    time.sleep(gap)
    c.send(session(pdu(0x43, flags=0x01, itt=1, cmdsn=1, data=keys("CHAP_A=5")), c.isid))
    p = read_pdu(c.s)
    # Refused (out of resources) instead of challenged: no challenge either.
    if p is None or p["status"] != 0:
        return None
    got = dict(kv.split("=", 1) for kv in p["raw"].decode().split("\0") if "=" in kv)
    return int(got["CHAP_I"]), bytes.fromhex(got["CHAP_C"][2:])


def chap_answer(c, name, secret, challenge, gap=0.0):
    # Sends the CHAP answer for challenge (from chap_challenge) made with secret.
    ident, data = challenge
    r = hashlib.md5(bytes([ident]) + secret.encode() + data).hexdigest()
    time.sleep(gap)
    c.send(session(pdu(0x43, flags=0x81, itt=1, cmdsn=1, data=keys("CHAP_N=" + name, "CHAP_R=0x" + r)), c.isid))


def chap_login(c, name, secret, initiator="iqn.2027-01.test:client", gap=0.0, late=False):
    # CHAP with MD5 in the security stage, then the operational stage: the last Login Response
    # (the refusal when the answer is wrong), or None when the connection ended. late: the gap
    # comes before the first PDU too.
    if late:
        time.sleep(gap)
    challenge = chap_challenge(c, initiator, gap)
    if challenge is None:
        return None
    chap_answer(c, name, secret, challenge, gap)
    p = read_pdu(c.s)
    if p is None or p["status"] != 0:
        return p
    time.sleep(gap)
    c.send(session(pdu(0x43, flags=0x87, itt=2, cmdsn=1, data=keys("MaxRecvDataSegmentLength=8192")), c.isid))
    return read_pdu(c.s)


def dropped(c, itt):
    # Whether the PDU sent last went unanswered: an immediate NOP-Out sent after it is what the
    # next PDU read answers.
    c.send(pdu(0x40, itt=itt))
    p = read_pdu(c.s)
    return p is not None and p["opcode"] == 0x20 and p["itt"] == itt


def plain(p):
    # A PDU as JSON: the data as hex, without the raw bytes.
    if p is None:
        return None
    q = dict(p)
    q.pop("raw", None)
    return q


def read_command(c, itt, cmdsn, lba, blocks, edtl=None):
    # Data-In PDUs up to the status-bearing one, or the SCSI Response.
    cdb = bytes([0x28, 0]) + lba.to_bytes(4, "big") + bytes([0]) + blocks.to_bytes(2, "big") + bytes([0])
    c.send(scsi(itt, cmdsn, blocks * 512 if edtl is None else edtl, cdb))
    pdus = []
    while True:
        p = read_pdu(c.s)
        if p is None:
            break
        pdus.append(p)
        if p["opcode"] == 0x21 or p["flags"] & 0x01:
            break
    return pdus


class Client:
    made = 0

    def __init__(self, port, record, rcvbuf=None, source=None):
        Client.made += 1
        self.isid = Client.made
        if source is not None:
            # From another loopback address: the target tells its clients apart by address.
            self.s = socket.create_connection(("127.0.0.1", port), source_address=(source, 0))
        elif rcvbuf is None:
            self.s = socket.create_connection(("127.0.0.1", port))
        else:
            # A small receive buffer, set before the connection, holds the peer's writes back.
            self.s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            self.s.connect(("127.0.0.1", port))
        # A target that answers nothing more is told from one that is slow by this wait.
        self.s.settimeout(30)
        self.record = record

    def send(self, b):
        if self.record:
            n = len(os.listdir(self.record))
            with open(os.path.join(self.record, "pdu%02d" % n), "wb") as f:
                f.write(b)
        try:
            self.s.sendall(b)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def closed_by_peer(self):
        try:
            return self.s.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


def main():
    fd, scenario = int(sys.argv[1]), sys.argv[2]
    record = sys.argv[3] if len(sys.argv) > 3 else None
    port = read_port(fd)
    out["port"] = port
    if port <= 0:
        print(json.dumps(out, default=bytes.hex))
        return
    if scenario == "port":
        # A target that started after all is ended by the logout of a normal session.
        c = Client(port, record)
        c.send(pdu(0x46, itt=1, cmdsn=1))
        out["logout"] = read_pdu(c.s)
    if scenario == "nop-logout":
        c = Client(port, record)
        login(c)
        ping = bytes(range(100))
        c.send(pdu(0x00, itt=1, cmdsn=5, data=ping))
        out["nop1"] = read_pdu(c.s)
        c.send(pdu(0x40, itt=0xFFFFFFFF, cmdsn=6))
        out["nop2"] = read_pdu(c.s)
        c.send(pdu(0x46, itt=3, cmdsn=7, expstatsn=2))
        out["logout"] = read_pdu(c.s)
        out["closed"] = c.closed_by_peer()
    elif scenario in ("oversize", "ahs", "opcode2", "snack", "shortdata", "overdeclared", "shorthdr"):
        c = Client(port, record)
        if scenario == "overdeclared":
            # More than the 65536 bytes the target declared, after the login (the header alone:
            # a refused PDU's data is never read).
            login(c)
            c.send(pdu(0x00, itt=1, cmdsn=1, dlen=65540))
        elif scenario == "shorthdr":
            c.send(pdu(0x43, itt=1, cmdsn=1)[:20])
            c.s.shutdown(socket.SHUT_WR)
        elif scenario == "oversize":
            c.send(pdu(0x00, itt=1, cmdsn=1, dlen=263169))
        elif scenario == "ahs":
            c.send(pdu(0x00, itt=1, cmdsn=1, ahs=1))
        elif scenario == "opcode2":
            c.send(pdu(0x02, itt=1, cmdsn=1))
        elif scenario == "snack":
            c.send(pdu(0x10, itt=1, cmdsn=1))
        else:
            c.send(pdu(0x00, itt=1, cmdsn=1, dlen=8)[:48] + b"abc")
            c.s.shutdown(socket.SHUT_WR)
        out["first"] = plain(read_pdu(c.s))
        out["closed"] = c.closed_by_peer()
        # The target listens on: a second connection is served and its logout ends the target.
        d = Client(port, record)
        login(d)
        d.send(pdu(0x00, itt=9, cmdsn=20))
        out["nop"] = read_pdu(d.s)
        d.send(pdu(0x46, itt=10, cmdsn=21))
        out["logout"] = read_pdu(d.s)
        out["closed2"] = d.closed_by_peer()
    elif scenario == "peers":
        # libiscsi's listing: discovery, a session while the discovery connection
        # waits, then the discovery logout, which ends the target.
        import subprocess
        url = "iscsi://127.0.0.1:%d" % port
        for name, argv in (("ls", ["iscsi-ls", "-s", url]),):
            r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
            out[name] = r.returncode
            out[name + "_out"] = r.stdout
    elif scenario.startswith("convert:"):
        # qemu's iSCSI driver reads the whole disk into the named raw file; its
        # session ends without a logout, so a line tells the caller to stop the target.
        import subprocess
        url = "iscsi://127.0.0.1:%d/iqn.x:BBB/0" % port
        r = subprocess.run(["qemu-img", "convert", "-O", "raw", url, scenario[len("convert:"):]],
                           capture_output=True, text=True, timeout=120)
        out["convert"] = r.returncode
        out["convert_out"] = r.stdout + r.stderr
        sys.stdout.write(json.dumps(out, default=bytes.hex) + "\n")
        sys.stdout.flush()
    elif scenario == "scsi":
        # One session: login, READs, refusals with their sense data, an unknown Data-Out.
        c = Client(port, record)
        out["login0"], out["login1"] = [plain(p) for p in login(c)]
        pdus = read_command(c, 10, 1, 0, 128)
        out["read"] = [plain(dict(p, data="")) for p in pdus]
        out["read_data"] = b"".join(p["raw"] for p in pdus).hex()
        out["read1"] = plain(read_command(c, 11, 2, 2, 8)[-1])
        out["past_end"] = plain(read_command(c, 12, 3, 16380, 8)[-1])
        out["read_zero"] = plain(read_command(c, 13, 4, 0, 0)[-1])
        refusals = {
            "mode_sense10": (0, bytes([0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 255, 0])),
            "vpd_b0": (255, bytes([0x12, 1, 0xB0, 0, 255, 0])),
            "sai_11": (32, bytes([0x9E, 0x11] + [0] * 8 + [0, 0, 0, 32, 0, 0])),
            "write_ro": (512, bytes([0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0])),
            "tur": (0, bytes(6)),
            "verify16": (0, bytes([0x8F] + [0] * 15)),
            "sync": (0, bytes([0x35] + [0] * 9)),
            "inquiry36": (36, bytes([0x12, 0, 0, 0, 36, 0])),
            "inquiry255": (255, bytes([0x12, 0, 0, 0, 255, 0])),
            "vpd00": (255, bytes([0x12, 1, 0, 0, 255, 0])),
            "mode_sense_3f": (255, bytes([0x1A, 0, 0x3F, 0, 255, 0])),
            "mode_sense_3f_4": (4, bytes([0x1A, 0, 0x3F, 0, 4, 0])),
            "readcap10": (8, bytes([0x25] + [0] * 9)),
            "report_luns": (16, bytes([0xA0] + [0] * 5) + (16).to_bytes(4, "big") + bytes(2)),
            "request_sense": (18, bytes([0x03, 0, 0, 0, 18, 0])),
            "readcap16_0": (0, bytes([0x9E, 0x10] + [0] * 12 + [0, 0])),
            "inquiry0": (0, bytes([0x12, 0, 0, 0, 0, 0])),
        }
        n = 5
        for name, (edtl, cdb) in refusals.items():
            flags = 0xA1 if name == "write_ro" else 0xC1
            c.send(scsi(20 + n, n, edtl, cdb, flags=flags, data=b"\xab" * 512 if name == "write_ro" else b""))
            out[name] = plain(read_pdu(c.s))
            n += 1
        # Data for no transfer at all is dropped without an answer.
        dataout = bytearray(pdu(0x05, flags=0x80, itt=90, ttt=77, data=b"\0" * 512))
        c.send(bytes(dataout))
        out["dataout_dropped"] = dropped(c, 91)
        c.send(pdu(0x46, itt=99, cmdsn=n))
        out["logout"] = plain(read_pdu(c.s))
    elif scenario.startswith("commands:"):
        # The command set on one session (commands:MODE:RAW, MODE the target's -m, RAW the raw
        # disk): each case's answer, and on a read-write disk WRITE(12), WRITE SAME and WRITE
        # AND VERIFY over immediate data and R2T rounds, read back with READ(12) against RAW
        # patched with what was written.
        _, mode, raw = scenario.split(":", 2)
        with open(raw, "rb") as f:
            disk = bytearray(f.read())
        N = len(disk) // 512
        c = Client(port, record)
        login(c)
        cmdsn = [1]
        itt = [100]

        def command(cdb, edtl, data=b"", immediate=None, write=False):
            # The command, each R2T answered with the data it asks for, up to the status.
            itt[0] += 1
            sent = data if immediate is None else data[:immediate]
            c.send(scsi(itt[0], cmdsn[0], edtl, cdb, flags=0xA1 if write else 0xC1, data=sent))
            cmdsn[0] += 1
            pdus, r2ts = [], 0
            while True:
                p = read_pdu(c.s)
                if p is None:
                    break
                if p["opcode"] == 0x31 and r2ts < 64:
                    r2ts += 1
                    at, n = p["bufoffset"], p["residual"]
                    d = bytearray(pdu(0x05, flags=0x80, itt=itt[0], ttt=p["ttt"], data=data[at:at + n]))
                    d[40:44] = at.to_bytes(4, "big")
                    c.send(bytes(d))
                    continue
                pdus.append(p)
                if p["opcode"] != 0x25 or p["flags"] & 0x01:
                    break
            last = plain(dict(pdus[-1], data="")) if pdus else None
            if last is not None:
                last["data"] = b"".join(q["raw"] for q in pdus).hex()
                last["r2ts"] = r2ts
            return last

        def cdb10(op, b1, lba, n):
            return bytes([op, b1]) + lba.to_bytes(4, "big") + bytes([0]) + n.to_bytes(2, "big") + bytes([0])

        def cdb12(op, b1, lba, n):
            return bytes([op, b1]) + lba.to_bytes(4, "big") + n.to_bytes(4, "big") + bytes(2)

        def cdb16(op, b1, lba, n):
            return bytes([op, b1]) + lba.to_bytes(8, "big") + n.to_bytes(4, "big") + bytes(2)

        blk = bytes(range(256)) * 2
        cases = {
            "inquiry_page1": (bytes([0x12, 0, 1, 0, 255, 0]), 255),
            "inquiry_std": (bytes([0x12, 0, 0, 0, 96, 0]), 96),
            "vpd00": (bytes([0x12, 1, 0, 0, 255, 0]), 255),
            "vpd_b0": (bytes([0x12, 1, 0xB0, 0, 255, 0]), 255),
            "vpd_b1": (bytes([0x12, 1, 0xB1, 0, 255, 0]), 255),
            "vpd_b2": (bytes([0x12, 1, 0xB2, 0, 255, 0]), 255),
            "ms6_control": (bytes([0x1A, 0, 0x0A, 0, 255, 0]), 255),
            "ms6_control_dbd": (bytes([0x1A, 0x08, 0x0A, 0, 255, 0]), 255),
            "ms6_control_changeable": (bytes([0x1A, 0x08, 0x4A, 0, 255, 0]), 255),
            "ms6_control_default": (bytes([0x1A, 0x08, 0x8A, 0, 255, 0]), 255),
            "ms6_control_saved": (bytes([0x1A, 0x08, 0xCA, 0, 255, 0]), 255),
            "ms6_all": (bytes([0x1A, 0x08, 0x3F, 0, 255, 0]), 255),
            "ms6_all_changeable": (bytes([0x1A, 0x08, 0x7F, 0, 255, 0]), 255),
            "ms6_subpage": (bytes([0x1A, 0x08, 0x0A, 0x01, 255, 0]), 255),
            "ms6_page_02": (bytes([0x1A, 0x08, 0x02, 0, 255, 0]), 255),
            "ms10_all": (bytes([0x5A, 0, 0x3F, 0, 0, 0, 0, 0x01, 0x00, 0]), 256),
            "ms10_caching_4": (bytes([0x5A, 0, 0x08, 0, 0, 0, 0, 0, 4, 0]), 4),
            "rsoc_all": (bytes([0xA3, 0x0C, 0, 0, 0, 0]) + (4096).to_bytes(4, "big") + bytes(2), 4096),
            "rsoc_all_rctd": (bytes([0xA3, 0x0C, 0x80, 0, 0, 0]) + (4096).to_bytes(4, "big") + bytes(2), 4096),
            "rsoc_write12": (bytes([0xA3, 0x0C, 1, 0xAA, 0, 0]) + (64).to_bytes(4, "big") + bytes(2), 64),
            "rsoc_readcap16": (bytes([0xA3, 0x0C, 2, 0x9E, 0, 0x10]) + (64).to_bytes(4, "big") + bytes(2), 64),
            "rsoc_readcap16_opt1": (bytes([0xA3, 0x0C, 1, 0x9E, 0, 0x10]) + (64).to_bytes(4, "big") + bytes(2), 64),
            "rsoc_read6": (bytes([0xA3, 0x0C, 1, 0x08, 0, 0]) + (64).to_bytes(4, "big") + bytes(2), 64),
            "maint_in_0a": (bytes([0xA3, 0x0A, 0, 0, 0, 0]) + (64).to_bytes(4, "big") + bytes(2), 64),
            "read6": (bytes([0x08, 0, 0, 0, 1, 0]), 512),
            "start_stop": (bytes([0x1B, 0, 0, 0, 1, 0]), 0),
            "mode_select6": (bytes([0x15, 0x10, 0, 0, 0, 0]), 0),
            "unmap": (bytes([0x42] + [0] * 9), 0),
            "verify12": (cdb12(0xAF, 0, 0, 1), 0),
            "prefetch10": (cdb10(0x34, 0, N - 8, 8), 0),
            "prefetch16_end": (cdb16(0x90, 0x02, N - 4, 8), 0),
            "read12": (cdb12(0xA8, 0, 2, 8), 4096),
            "read12_end": (cdb12(0xA8, 0, N - 1, 2), 1024),
            "read12_protect": (cdb12(0xA8, 0x20, 0, 1), 512),
        }
        for name, (cdb, edtl) in cases.items():
            out[name] = command(cdb, edtl)
        # Writes that the target must refuse, and on a write-protected disk in this order:
        # an unsupported field, then the range, then the protection.
        writes = {
            "write10_wrprotect": (cdb10(0x2A, 0x20, 0, 1), blk),
            "write10_end": (cdb10(0x2A, 0, N - 1, 2), blk * 2),
            "write10_zero": (cdb10(0x2A, 0, 0, 0), b""),
            "write12_end": (cdb12(0xAA, 0, N, 1), blk),
            "wv10_wrprotect": (cdb10(0x2E, 0x42, 0, 1), blk),
            "wv16_bytchk2": (cdb16(0x8E, 0x04, 0, 1), blk),
            "ws10_unmap": (cdb10(0x41, 0x08, 0, 1), blk),
            "ws16_ndob": (cdb16(0x93, 0x01, 0, 1), blk),
            "ws10_zero": (cdb10(0x41, 0, 0, 0), blk),
            "ws10_wrprotect": (cdb10(0x41, 0x20, 0, 1), blk),
            "ws16_end": (cdb16(0x93, 0, N - 4, 5), blk),
            "wv16_lba10": (cdb16(0x8E, 0x02, 10, 1), blk),
        }
        for name, (cdb, data) in writes.items():
            out[name] = command(cdb, len(data), data, write=True)
        if mode == "0":
            disk[10 * 512:11 * 512] = blk

            def pattern(seed, n):
                return bytes((seed * 31 + i * 7 + (i >> 9)) & 0xFF for i in range(n))

            def put(lba, data):
                disk[lba * 512:lba * 512 + len(data)] = data

            rounds = []
            # WRITE(12): 16 KiB, 4 KiB of it immediate, the rest over R2T.
            d = pattern(1, 16384)
            rounds.append(("write12", command(cdb12(0xAA, 0x18, 100, 32), len(d), d, 4096, True)))
            put(100, d)
            # WRITE SAME(10) with its block immediate; WRITE SAME(16) over R2T across the
            # first 2 MiB block boundary.
            d = pattern(2, 512)
            rounds.append(("ws10", command(cdb10(0x41, 0, 2000, 300), 512, d, None, True)))
            put(2000, d * 300)
            d = pattern(3, 512)
            rounds.append(("ws16", command(cdb16(0x93, 0, 4090, 20), 512, d, 0, True)))
            put(4090, d * 20)
            # WRITE AND VERIFY(10) with BYTCHK 01b over R2T rounds, (16) at the disk's end
            # with BYTCHK 00b and no immediate data.
            d = pattern(4, 32768)
            rounds.append(("wv10", command(cdb10(0x2E, 0x02, 5000, 64), len(d), d, 8192, True)))
            put(5000, d)
            d = pattern(5, 4096)
            rounds.append(("wv16", command(cdb16(0x8E, 0x10, N - 8, 8), len(d), d, 0, True)))
            put(N - 8, d)
            out["rounds"] = dict(rounds)
            # The written areas with their neighbours, read back with READ(12).
            same = {}
            for lba, n in ((8, 4), (96, 40), (1990, 320), (4080, 40), (4996, 72), (N - 16, 16)):
                p = command(cdb12(0xA8, 0, lba, n), n * 512)
                same["%d+%d" % (lba, n)] = p is not None and p["b3"] == 0 and \
                    bytes.fromhex(p["data"]) == bytes(disk[lba * 512:(lba + n) * 512])
            out["same"] = same
        c.send(pdu(0x46, itt=99, cmdsn=cmdsn[0]))
        out["logout"] = plain(read_pdu(c.s))
    elif scenario == "writes":
        # WRITE(10) without immediate data: the R2T, then Data-Outs the disk is given.
        c = Client(port, record)
        login(c)
        cdb = bytes([0x2A, 0, 0, 0, 0, 8, 0, 0, 128, 0])
        c.send(scsi(30, 1, 65536, cdb, flags=0xA1))
        out["r2t1"] = plain(read_pdu(c.s))
        ttt = out["r2t1"]["ttt"]
        # Data past the transfer's end is refused and ends the transfer.
        d = bytearray(pdu(0x05, flags=0x80, itt=30, ttt=ttt, data=b"\xab" * 8192))
        d[40:44] = (61440).to_bytes(4, "big")
        c.send(bytes(d))
        out["beyond"] = plain(read_pdu(c.s))
        c.send(scsi(31, 2, 65536, cdb, flags=0xA1))
        out["r2t2"] = plain(read_pdu(c.s))
        c.send(pdu(0x05, flags=0x80, itt=31, ttt=out["r2t2"]["ttt"], data=b"\xab" * 8192))
        out["dataout"] = plain(read_pdu(c.s))
        # The transfer has ended: more data for it is dropped.
        c.send(pdu(0x05, flags=0x80, itt=31, ttt=out["r2t2"]["ttt"], data=b"\xab" * 8192))
        out["again_dropped"] = dropped(c, 33)
        # Past the disk's end: refused before any data is asked for.
        c.send(scsi(32, 3, 8192, bytes([0x2A, 0, 0, 0, 0x3F, 0xFC, 0, 0, 16, 0]), flags=0xA1))
        out["past_end"] = plain(read_pdu(c.s))
        c.send(pdu(0x46, itt=99, cmdsn=4))
        out["logout"] = plain(read_pdu(c.s))
    elif scenario.startswith("rwrites:"):
        # A read-write disk: writes as immediate data and over R2T/Data-Out rounds, then
        # READs that mix written and unwritten blocks, each compared with the raw disk
        # file RAW (rwrites:RAW) patched with what was written.
        with open(scenario[len("rwrites:"):], "rb") as f:
            disk = bytearray(f.read())
        c = Client(port, record)
        login(c)
        cmdsn = [1]

        def data_of(seed, n):
            return bytes((seed + i * 7 + (i >> 9)) & 0xFF for i in range(n))

        def cdb_of(opcode, flags, lba, blocks):
            if opcode & 0x80:
                return bytes([opcode, flags]) + lba.to_bytes(8, "big") + blocks.to_bytes(4, "big") + bytes(2)
            return bytes([opcode, flags]) + lba.to_bytes(4, "big") + bytes([0]) + blocks.to_bytes(2, "big") + bytes(1)

        def transfer(itt, cdb, data, immediate):
            # The command with its immediate data, then each R2T answered with the data it asks for.
            c.send(scsi(itt, cmdsn[0], len(data), cdb, flags=0xA1, data=data[:immediate]))
            cmdsn[0] += 1
            r2ts = []
            p = read_pdu(c.s)
            while p is not None and p["opcode"] == 0x31 and len(r2ts) < 64:
                r2ts.append({"r2tsn": p["datasn"], "bufoffset": p["bufoffset"], "length": p["residual"]})
                at, n = p["bufoffset"], p["residual"]
                d = bytearray(pdu(0x05, flags=0x80, itt=itt, ttt=p["ttt"], data=data[at:at + n]))
                d[40:44] = at.to_bytes(4, "big")
                c.send(bytes(d))
                p = read_pdu(c.s)
            return {"r2ts": r2ts, "end": plain(p)}

        def write(itt, lba, blocks, immediate, sixteen=False):
            data = data_of(itt, blocks * 512)
            x = transfer(itt, cdb_of(0x8A if sixteen else 0x2A, 0, lba, blocks), data, immediate)
            if x["end"] is not None and x["end"]["opcode"] == 0x21 and x["end"]["b3"] == 0:
                disk[lba * 512:lba * 512 + len(data)] = data
            return x

        def verify(itt, lba, blocks, immediate, flags=0x02, sixteen=False, differ_at=None):
            # VERIFY with BYTCHK 01b of the disk as written so far (one byte changed at differ_at).
            data = bytearray(disk[lba * 512:(lba + blocks) * 512])
            if differ_at is not None:
                data[differ_at] ^= 0xFF
            return transfer(itt, cdb_of(0x8F if sixteen else 0x2F, flags, lba, blocks), bytes(data), immediate)

        out["immediate"] = write(50, 3, 8, 4096)
        # 64 KiB across the first 2 MiB block boundary: 8 KiB immediate, the rest in seven rounds.
        out["rounds"] = write(51, 4096 - 64, 128, 8192)
        # Inside the first write, and the disk's last 64 blocks without immediate data.
        out["nested"] = write(52, 5, 2, 512)
        out["last"] = write(53, 16384 - 64, 64, 0, sixteen=True)
        # Refused before any data is kept: an address whose byte offset wraps to block 0, and
        # protection information the disk does not keep.
        refusals = {
            "wrapping": (512, bytes([0x8A, 0]) + (1 << 55).to_bytes(8, "big") + (1).to_bytes(4, "big") + bytes(2)),
            "wrprotect": (512, bytes([0x2A, 0x20, 0, 0, 0, 0, 0, 0, 1, 0])),
            "rdprotect": (512, bytes([0x28, 0x20, 0, 0, 0, 0, 0, 0, 1, 0])),
        }
        for i, (name, (edtl, cdb)) in enumerate(refusals.items()):
            reading = cdb[0] == 0x28
            c.send(scsi(55 + i, cmdsn[0], edtl, cdb, flags=0xC1 if reading else 0xA1,
                        data=b"" if reading else b"\xee" * edtl))
            cmdsn[0] += 1
            out[name] = plain(read_pdu(c.s))
        out["verify_same"] = verify(80, 3, 8, 4096)
        out["verify_rounds"] = verify(81, 4096 - 64, 128, 8192, sixteen=True)
        out["verify_differs"] = verify(82, 0, 16, 4096, differ_at=6000)
        out["verify_nocmp"] = verify(83, 3, 8, 4096, flags=0, differ_at=10)
        out["verify_past_end"] = verify(84, 16380, 8, 0, flags=0)
        out["verify_protect"] = verify(85, 0, 1, 512, flags=0x22)
        # An Expected Data Transfer Length other than the CDB's: only the CDB's blocks and no more
        # than the initiator sends move, and the residual says by how much the lengths differ.
        for name, lba, blocks, edtl in (("write_under", 20, 1, 1024), ("write_over", 24, 2, 512)):
            data = data_of(lba, edtl)
            c.send(scsi(90 + lba, cmdsn[0], edtl, cdb_of(0x2A, 0, lba, blocks), flags=0xA1, data=data))
            cmdsn[0] += 1
            out[name] = plain(read_pdu(c.s))
            if out[name]["b3"] == 0:
                disk[lba * 512:lba * 512 + 512] = data[:512]
        for name, lba, blocks, edtl in (("read_under", 20, 1, 1024), ("read_over", 20, 2, 512)):
            pdus = read_command(c, 95 + lba + blocks, cmdsn[0], lba, blocks, edtl)
            cmdsn[0] += 1
            out[name] = plain(pdus[-1])
            out[name + "_same"] = b"".join(p["raw"] for p in pdus) == bytes(disk[lba * 512:lba * 512 + 512])
        c.send(scsi(60, cmdsn[0], 0, bytes([0x35] + [0] * 9)))
        cmdsn[0] += 1
        out["sync"] = plain(read_pdu(c.s))
        same = []
        for i, (lba, blocks) in enumerate(((0, 16), (4000, 256), (16384 - 128, 128), (1, 2), (4096, 1), (16, 16))):
            pdus = read_command(c, 70 + i, cmdsn[0], lba, blocks)
            cmdsn[0] += 1
            last = pdus[-1] if pdus else None
            good = last is not None and last["opcode"] == 0x25 and last["b3"] == 0
            same.append(good and b"".join(p["raw"] for p in pdus) == bytes(disk[lba * 512:(lba + blocks) * 512]))
        out["same"] = same
        c.send(pdu(0x46, itt=99, cmdsn=cmdsn[0]))
        out["logout"] = plain(read_pdu(c.s))
    elif scenario == "bigsegment":
        # The largest segment length iSCSI allows: Data-In stays within 256 KiB.
        c = Client(port, record)
        out["login0"], out["login1"] = [plain(p) for p in login(c, mrdsl="16777215")]
        pdus = read_command(c, 40, 1, 0, 2048)
        out["lengths"] = [p["dlen"] for p in pdus]
        c.send(pdu(0x46, itt=99, cmdsn=2))
        out["logout"] = plain(read_pdu(c.s))
    elif scenario in ("mrdsl-small", "mrdsl-text", "csg3", "repeated", "longkey"):
        c = Client(port, record)
        if scenario == "csg3":
            c.send(pdu(0x43, flags=0x8F, itt=1, cmdsn=1, data=keys("InitiatorName=iqn.t", "TargetName=iqn.x")))
            out["login1"] = plain(read_pdu(c.s))
        elif scenario in ("repeated", "longkey"):
            # A key given twice (IFMarker) or a key name past 63 bytes in the operational stage.
            extra = ("IFMarker=Yes",) if scenario == "repeated" else ("X" * 64 + "=1",)
            out["login0"], out["login1"] = [plain(p) for p in login(c, extra=extra)]
        else:
            out["login0"], out["login1"] = [plain(p) for p in
                                            login(c, mrdsl="100" if scenario == "mrdsl-small" else "12ab")]
        # A refused login ends its connection; the target listens on until it is stopped.
        out["closed"] = c.closed_by_peer()
        sys.stdout.write(json.dumps(out, default=bytes.hex) + "\n")
        sys.stdout.flush()
    elif scenario.startswith("readall:"):
        # The whole disk in READs of 64 KiB, each good one compared with the raw disk file;
        # with readall:RAW:PATH:SIZE the image file PATH is cut to SIZE bytes first (the
        # target opened its images before it reported the port).
        parts = scenario.split(":")
        with open(parts[1], "rb") as f:
            disk = f.read()
        if len(parts) == 4:
            os.truncate(parts[2], int(parts[3]))
        c = Client(port, record)
        login(c, mrdsl="65536")
        good = bad = differ = 0
        out["sense"] = ""
        for i in range(len(disk) // 65536):
            pdus = read_command(c, 100 + i, 1 + i, i * 128, 128)
            last = pdus[-1] if pdus else None
            if last is None:
                break
            if last["opcode"] == 0x25 and last["b3"] == 0:
                data = b"".join(p["raw"] for p in pdus)
                good += 1
                differ += data != disk[i * 65536:(i + 1) * 65536]
            else:
                bad += 1
                out["sense"] = out["sense"] or last["data"]
        out["good"], out["bad"], out["differ"] = good, bad, differ
        c.send(pdu(0x46, itt=99, cmdsn=1 + len(disk) // 65536))
        out["logout"] = plain(read_pdu(c.s))
    elif scenario.startswith("phases:"):
        # Each case on a connection of its own against a target with the CHAP name and
        # secret of phases:NAME:SECRET: what is answered before a login has completed.
        _, name, secret = scenario.split(":", 2)
        read1 = bytes([0x28, 0]) + (4096).to_bytes(4, "big") + bytes([0, 0, 1, 0])

        def answers(c):
            # Every PDU up to the connection's end.
            seen = []
            while len(seen) < 8:
                p = read_pdu(c.s)
                if p is None:
                    break
                seen.append(plain(dict(p, data=p["data"][:96])))
            return seen

        def discovery(c):
            c.send(pdu(0x43, flags=0x81, itt=1, cmdsn=1,
                       data=keys("InitiatorName=iqn.2027-01.test:client", "SessionType=Discovery", "AuthMethod=None")))
            first = read_pdu(c.s)
            c.send(pdu(0x43, flags=0x87, itt=2, cmdsn=1, data=keys("MaxRecvDataSegmentLength=8192")))
            return [first, read_pdu(c.s)]

        def chap(c, answer_secret):
            return chap_login(c, name, answer_secret)

        cases = {}
        c = Client(port, record)
        c.send(scsi(5, 1, 512, read1))
        cases["read_no_login"] = answers(c)
        c = Client(port, record)
        c.send(pdu(0x46, itt=1, cmdsn=1))
        cases["logout_no_login"] = answers(c)
        c = Client(port, record)
        c.send(pdu(0x43, flags=0x81, itt=1, cmdsn=1,
                   data=keys("InitiatorName=iqn.t", "SessionType=Normal", "TargetName=iqn.x", "AuthMethod=CHAP")))
        read_pdu(c.s)
        c.send(scsi(5, 1, 512, read1))
        cases["read_mid_login"] = answers(c)
        for what in ("read", "nop", "text_other", "sendtargets"):
            c = Client(port, record)
            d = discovery(c)
            cases["discovery_login"] = plain(d[1])
            if what == "read":
                c.send(scsi(5, 1, 512, read1))
            elif what == "nop":
                c.send(pdu(0x00, itt=5, cmdsn=1))
            elif what == "text_other":
                c.send(pdu(0x04, itt=5, cmdsn=1, data=keys("X-vendor=1")))
            else:
                c.send(pdu(0x04, itt=5, cmdsn=1, data=keys("SendTargets=All")))
                first = plain(read_pdu(c.s))
                c.send(pdu(0x46, itt=6, cmdsn=2))
                cases["discovery_" + what] = [first] + answers(c)
                continue
            cases["discovery_" + what] = answers(c)
        # Normal sessions without the right CHAP answer, and one that skips the security stage.
        c = Client(port, record)
        first, _ = login(c)
        cases["normal_without_chap"] = [plain(first)] + answers(c)
        c = Client(port, record)
        c.send(pdu(0x43, flags=0x87, itt=2, cmdsn=1,
                   data=keys("InitiatorName=iqn.t", "SessionType=Normal", "TargetName=iqn.x")))
        cases["skip_security"] = answers(c)
        c = Client(port, record)
        c.send(pdu(0x43, flags=0x81, itt=1, cmdsn=1,
                   data=keys("InitiatorName=iqn.t", "SessionType=Discovery", "AuthMethod=None")))
        read_pdu(c.s)
        c.send(pdu(0x43, flags=0x87, itt=2, cmdsn=1,
                   data=keys("SessionType=Normal", "TargetName=iqn.x", "MaxRecvDataSegmentLength=8192")))
        cases["discovery_turned_normal"] = answers(c)
        # Wrong answers, each on a new connection: refused, and each refusal waits longer.
        for i in range(3):
            c = Client(port, record)
            cases["wrong_chap%d" % i] = [plain(chap(c, secret + "x"))] + answers(c)
        # The right answer: the session is served, and its logout ends the target.
        c = Client(port, record)
        cases["chap_login"] = plain(chap(c, secret))
        pdus = read_command(c, 7, 1, 4096, 1)
        cases["chap_read"] = [plain(dict(p, data="")) for p in pdus]
        cases["chap_read_data"] = b"".join(p["raw"] for p in pdus).hex()
        c.send(pdu(0x46, itt=99, cmdsn=2))
        cases["chap_logout"] = plain(read_pdu(c.s))
        out.update(cases)
    elif scenario == "drop":
        # Clients that reset their connection in the middle of a READ's Data-In, then one
        # that logs in and reads: the target serves it, and its logout ends the target.
        drops = []
        for i in range(3):
            try:
                c = Client(port, record, rcvbuf=4096)
            except OSError as x:
                out["refused"] = str(x)
                break
            login(c)
            cdb = bytes([0x28, 0]) + (0).to_bytes(4, "big") + bytes([0]) + (16384).to_bytes(2, "big") + bytes([0])
            c.send(scsi(10 + i, 1, 16384 * 512, cdb))
            p = read_pdu(c.s)
            drops.append(p["opcode"] if p else None)
            c.s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.s.close()
        out["drops"] = drops
        try:
            c = Client(port, record)
        except OSError as x:
            out["refused"] = out.get("refused") or str(x)
        else:
            login(c)
            pdus = read_command(c, 20, 1, 0, 8)
            out["read"] = plain(dict(pdus[-1], data="")) if pdus else None
            c.send(pdu(0x46, itt=99, cmdsn=2))
            out["logout"] = plain(read_pdu(c.s))
    elif scenario.startswith("abandon:"):
        # Writes left waiting for their data by a connection that ends: their tags are
        # of no later connection, and no more transfers wait at once than the window.
        with open(scenario[len("abandon:"):], "rb") as f:
            disk = f.read()
        c = Client(port, record)
        login(c)
        cdb = bytes([0x2A, 0]) + (100).to_bytes(4, "big") + bytes([0, 0, 8, 0])
        c.send(scsi(30, 1, 4096, cdb, flags=0xA1))
        r2t = read_pdu(c.s)
        out["r2t"] = plain(r2t)
        statuses = []
        for i in range(70):
            c.send(scsi(100 + i, 2 + i, 4096, bytes([0x2A, 0]) + (200 + 8 * i).to_bytes(4, "big") + bytes([0, 0, 8, 0]),
                        flags=0xA1))
            p = read_pdu(c.s)
            statuses.append(p["opcode"] if p["opcode"] == 0x31 else p["b3"] << 8 | p["opcode"])
        out["statuses"] = statuses
        # The same tag under another task tag is no transfer of this connection either.
        d = bytearray(pdu(0x05, flags=0x80, itt=31, ttt=r2t["ttt"], data=b"\xcd" * 4096))
        c.send(bytes(d))
        out["other_itt_dropped"] = dropped(c, 98)
        c.s.close()
        c = Client(port, record)
        login(c)
        d = bytearray(pdu(0x05, flags=0x80, itt=30, ttt=r2t["ttt"], data=b"\xab" * 4096))
        c.send(bytes(d))
        out["late_dataout_dropped"] = dropped(c, 97)
        pdus = read_command(c, 40, 1, 100, 8)
        out["unchanged"] = b"".join(p["raw"] for p in pdus) == disk[100 * 512:108 * 512]
        c.send(pdu(0x46, itt=99, cmdsn=2))
        out["logout"] = plain(read_pdu(c.s))
    elif scenario == "idle":
        # Against a target started with -T 1 -I 1: each stage waits for the target to act.
        # A login that never completes is ended.
        c = Client(port, record)
        out["login_closed"] = c.closed_by_peer()
        # So is one that stops in the middle of its first PDU.
        c = Client(port, record)
        c.send(pdu(0x43, flags=0x81, itt=1, cmdsn=1)[:20])
        out["partial_closed"] = c.closed_by_peer()
        # A silent session is pinged, and ended when it does not answer.
        c = Client(port, record)
        login(c)
        out["ping"] = plain(read_pdu(c.s))
        out["unanswered_closed"] = read_pdu(c.s) is None
        # One that answers its ping is served on.
        c = Client(port, record)
        login(c)
        ping = read_pdu(c.s)
        c.send(pdu(0x40, itt=0xFFFFFFFF, cmdsn=1, ttt=ping["ttt"] if ping else 0))
        pdus = read_command(c, 5, 1, 0, 8)
        out["answered_read"] = plain(dict(pdus[-1], data="")) if pdus else None
        c.s.close()
        # One that stops reading in the middle of a READ's Data-In is ended: the next
        # connection is served, and its logout ends the target.
        stalled = Client(port, record, rcvbuf=4096)
        login(stalled)
        cdb = bytes([0x28, 0]) + (0).to_bytes(4, "big") + bytes([0]) + (16384).to_bytes(2, "big") + bytes([0])
        stalled.send(scsi(6, 1, 16384 * 512, cdb))
        c = Client(port, record)
        out["after_stall"] = [plain(p) for p in login(c)][1]
        c.send(pdu(0x46, itt=99, cmdsn=1))
        out["logout"] = plain(read_pdu(c.s))
    elif scenario == "tmf":
        # Task management functions on a read-write disk, each answered on a connection that
        # serves on; an aborted WRITE takes no more Data-Out.
        c = Client(port, record)
        login(c)

        def tmf(function, itt, cmdsn, ref=0xFFFFFFFF, refcmdsn=0, lun=0):
            b = bytearray(pdu(0x42, flags=0x80 | function, itt=itt, cmdsn=cmdsn, ttt=ref))
            b[9] = lun
            b[32:36] = refcmdsn.to_bytes(4, "big")
            c.send(bytes(b))
            return plain(read_pdu(c.s))

        cdb = bytes([0x2A, 0]) + (100).to_bytes(4, "big") + bytes([0, 0, 8, 0])
        c.send(scsi(30, 1, 4096, cdb, flags=0xA1))
        r2t = read_pdu(c.s)
        out["r2t"] = plain(r2t)
        out["abort"] = tmf(1, 40, 2, ref=30, refcmdsn=1)
        c.send(pdu(0x05, flags=0x80, itt=30, ttt=r2t["ttt"], data=b"\xab" * 4096))
        out["aborted_dataout_dropped"] = dropped(c, 39)
        out["abort_done"] = tmf(1, 41, 2, ref=20, refcmdsn=1)
        out["abort_unseen"] = tmf(1, 42, 2, ref=77, refcmdsn=9)
        out["abort_set"] = tmf(2, 43, 2)
        # CLEAR TASK SET ends the WRITE that waits for its data: its Data-Out is dropped after.
        c.send(scsi(34, 2, 4096, cdb, flags=0xA1))
        out["r2t_clear"] = plain(read_pdu(c.s))
        out["clear_set"] = tmf(4, 44, 3)
        c.send(pdu(0x05, flags=0x80, itt=34, ttt=out["r2t_clear"]["ttt"], data=b"\xab" * 4096))
        out["cleared_dataout_dropped"] = dropped(c, 38)
        out["lun_reset"] = tmf(5, 45, 2)
        out["lun_reset_lun1"] = tmf(5, 46, 2, lun=1)
        out["warm_reset"] = tmf(6, 47, 2)
        out["clear_aca"] = tmf(3, 48, 2)
        out["cold_reset"] = tmf(7, 49, 2)
        out["reassign"] = tmf(8, 50, 3)
        c.send(pdu(0x00, itt=60, cmdsn=3))
        out["nop"] = plain(read_pdu(c.s))
        c.send(pdu(0x46, itt=99, cmdsn=4))
        out["logout"] = plain(read_pdu(c.s))
    elif scenario == "window":
        # Commands outside [ExpCmdSN, MaxCmdSN] are dropped unanswered; the next one in the
        # window is answered first.
        c = Client(port, record)
        out["login0"], out["login1"] = [plain(p) for p in login(c)]
        c.send(pdu(0x00, itt=1, cmdsn=1))
        out["first"] = plain(read_pdu(c.s))
        c.send(pdu(0x00, itt=2, cmdsn=1))   # used up already
        c.send(pdu(0x00, itt=3, cmdsn=0))   # below ExpCmdSN
        c.send(pdu(0x00, itt=4, cmdsn=67))  # past MaxCmdSN (2 + 64)
        c.send(scsi(5, 0, 512, bytes([0x28, 0]) + (0).to_bytes(4, "big") + bytes([0, 0, 1, 0])))
        c.send(pdu(0x00, itt=6, cmdsn=2))
        out["next"] = plain(read_pdu(c.s))
        # The last CmdSN the window admits.
        c.send(pdu(0x00, itt=7, cmdsn=3 + 64))
        out["last"] = plain(read_pdu(c.s))
        c.send(pdu(0x46, itt=99, cmdsn=68))
        out["logout"] = plain(read_pdu(c.s))
    elif scenario == "wait":
        # Connects and stays silent until the target closes the connection.
        c = Client(port, record)
        sys.stdout.write(json.dumps(out, default=bytes.hex) + "\n")
        sys.stdout.flush()
        out["closed"] = c.closed_by_peer()
    print(json.dumps(out, default=bytes.hex))


if __name__ == "__main__":
    main()
