#!/usr/bin/env python3
"""Raw-PDU client of the iSCSI target tests.

pduclient.py FD SCENARIO [RECORD]: reads the port the target reported on
descriptor FD (one XDR integer), runs SCENARIO against 127.0.0.1 and prints
one JSON object of what it saw. With RECORD, every PDU sent is appended to
that folder as a file (fuzz seeds).
"""
import json
import os
import socket
import struct
import sys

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
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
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
    }


class Client:
    def __init__(self, port, record):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.record = record

    def send(self, b):
        if self.record:
            n = len(os.listdir(self.record))
            with open(os.path.join(self.record, "pdu%02d" % n), "wb") as f:
                f.write(b)
        self.s.sendall(b)

    def closed_by_peer(self):
        try:
            return self.s.recv(1) == b""
        except ConnectionResetError:
            return True


def main():
    fd, scenario = int(sys.argv[1]), sys.argv[2]
    record = sys.argv[3] if len(sys.argv) > 3 else None
    port = read_port(fd)
    out["port"] = port
    if port <= 0:
        print(json.dumps(out))
        return
    if scenario == "port":
        # A target that started after all is ended by the logout of a normal session.
        c = Client(port, record)
        c.send(pdu(0x46, itt=1, cmdsn=1))
        out["logout"] = read_pdu(c.s)
    if scenario == "nop-logout":
        c = Client(port, record)
        ping = bytes(range(100))
        c.send(pdu(0x00, itt=1, cmdsn=5, data=ping))
        out["nop1"] = read_pdu(c.s)
        c.send(pdu(0x40, itt=0xFFFFFFFF, cmdsn=6))
        out["nop2"] = read_pdu(c.s)
        c.send(pdu(0x46, itt=3, cmdsn=7, expstatsn=2))
        out["logout"] = read_pdu(c.s)
        out["closed"] = c.closed_by_peer()
    elif scenario in ("oversize", "ahs", "opcode2", "shortdata"):
        c = Client(port, record)
        if scenario == "oversize":
            c.send(pdu(0x00, itt=1, cmdsn=1, dlen=263169))
        elif scenario == "ahs":
            c.send(pdu(0x00, itt=1, cmdsn=1, ahs=1))
        elif scenario == "opcode2":
            c.send(pdu(0x02, itt=1, cmdsn=1))
        else:
            c.send(pdu(0x00, itt=1, cmdsn=1, dlen=8)[:48] + b"abc")
            c.s.shutdown(socket.SHUT_WR)
        out["first"] = read_pdu(c.s)
        out["closed"] = c.closed_by_peer()
        # The target listens on: a second connection is served and its logout ends the target.
        d = Client(port, record)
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
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()
    elif scenario == "wait":
        # Connects and stays silent until the target closes the connection.
        c = Client(port, record)
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()
        out["closed"] = c.closed_by_peer()
    print(json.dumps(out))


main()
