#!/usr/bin/env python3
"""Raw-PDU client of the target's negotiation tests.

negotiationclient.py FD SCENARIO: reads the port the target reported on
descriptor FD, runs SCENARIO against 127.0.0.1 and prints one JSON object of
what it saw. The PDU helpers are the raw-PDU client's (pduclient.py).

  keys      one session per row of the key table: the answer to each key
            offered, and what a transfer does after it (a read-write disk)
  full:N    N sessions logged in, then logins past them (the target's -C is N)
  ranges    commands of no blocks at the last block and just past it
  stages    a login whose stages each take two PDUs, T clear then set, a WRITE that keeps to
            what it negotiated, and Text requests in full feature phase (a read-write disk)
"""
import json
import os
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pduclient import Client, keys, login, pdu, read_pdu, read_port, scsi, session  # noqa: E402

out = {}
BLOCK = 512


def answers(p):
    # The key=value items of a Login Response.
    if p is None:
        return None
    return dict(kv.split("=", 1) for kv in p["raw"].decode(errors="replace").split("\0") if "=" in kv)


def cdb10(op, lba, blocks):
    return bytes([op, 0]) + lba.to_bytes(4, "big") + bytes([0]) + blocks.to_bytes(2, "big") + bytes([0])


def cdb16(op, lba, blocks):
    return bytes([op, 0]) + lba.to_bytes(8, "big") + blocks.to_bytes(4, "big") + bytes(2)


def sense(p):
    # "status/key/ASC ASCQ" of a SCSI Response (its fixed-format sense data after SenseLength).
    if p is None:
        return "closed"
    if p["opcode"] != 0x21:
        return "opcode %02x" % p["opcode"]
    raw = p["raw"]
    if p["b3"] != 2 or len(raw) < 16:
        return "%d" % p["b3"]
    return "%d/%02x/%02x%02x" % (p["b3"], raw[4] & 15, raw[14], raw[15])


def data_out(c, itt, ttt, offset, data, final):
    d = bytearray(pdu(0x05, flags=0x80 if final else 0x00, itt=itt, ttt=ttt, data=data))
    d[40:44] = offset.to_bytes(4, "big")
    c.send(bytes(d))


def send_burst(c, itt, ttt, offset, data, final=True):
    # data from offset in Data-Out PDUs of at most 65536 bytes (the target's segment length).
    at = 0
    while at < len(data):
        piece = data[at:at + 65536]
        data_out(c, itt, ttt, offset + at, piece, final and at + len(piece) == len(data))
        at += len(piece)


def pattern(n, seed):
    return bytes((i * 7 + seed) & 0xFF for i in range(n))


def read_back(c, itt, cmdsn, lba, n):
    # The bytes of READ(10) of n bytes at lba, or None.
    c.send(scsi(itt, cmdsn, n, cdb10(0x28, lba, n // BLOCK)))
    got = b""
    while True:
        p = read_pdu(c.s)
        if p is None:
            return None
        if p["opcode"] == 0x25:
            got += p["raw"]
            if p["flags"] & 0x01:
                return got
        else:
            return got if p["b3"] == 0 else None


def burst_case(c, lba, burst):
    # A WRITE of three bursts without immediate data: the first R2T's length, the first burst
    # sent whole, the second R2T, then a burst that runs 512 bytes past what it asked for.
    r = {}
    total = 3 * burst
    data = pattern(total, 3)
    c.send(scsi(40, 1, total, cdb10(0x2A, lba, total // BLOCK), flags=0xA1))
    first = read_pdu(c.s)
    if first is None or first["opcode"] != 0x31:
        r["first"] = sense(first)
        return r
    r["r2t1"] = [first["bufoffset"], first["residual"]]
    send_burst(c, 40, first["ttt"], 0, data[:burst])
    second = read_pdu(c.s)
    if second is None or second["opcode"] != 0x31:
        r["second"] = sense(second)
        return r
    r["r2t2"] = [second["bufoffset"], second["residual"]]
    send_burst(c, 40, second["ttt"], burst, data[burst:2 * burst - 512], final=False)
    data_out(c, 40, second["ttt"], 2 * burst - 512, data[2 * burst - 512:2 * burst + 512], True)
    r["beyond"] = sense(read_pdu(c.s))
    # The burst taken is on the disk.
    r["taken"] = read_back(c, 41, 2, lba, burst) == data[:burst]
    return r


def immediate_case(c, lba, immediate, total):
    # A WRITE of total bytes with immediate bytes of data in its command, each R2T answered.
    data = pattern(total, 5)
    c.send(scsi(50, 1, total, cdb10(0x2A, lba, total // BLOCK), flags=0xA1, data=data[:immediate]))
    r2ts = 0
    while True:
        p = read_pdu(c.s)
        if p is None or p["opcode"] != 0x31:
            break
        r2ts += 1
        send_burst(c, 50, p["ttt"], p["bufoffset"], data[p["bufoffset"]:p["bufoffset"] + p["residual"]])
    r = {"status": sense(p), "r2ts": r2ts}
    if r["status"] == "0":
        r["taken"] = read_back(c, 51, 2, lba, total) == data
    return r


def order_case(c, lba):
    # A Data-Out that skips the first block of its burst.
    data = pattern(4096, 9)
    c.send(scsi(60, 1, 4096, cdb10(0x2A, lba, 8), flags=0xA1))
    p = read_pdu(c.s)
    if p is None or p["opcode"] != 0x31:
        return {"status": sense(p)}
    data_out(c, 60, p["ttt"], 512, data[512:], True)
    return {"status": sense(read_pdu(c.s))}


def outstanding_case(c, lba):
    # R2Ts that come for a WRITE of four bursts before any data: an immediate NOP-Out sent
    # after the command is answered once the target has sent all it will.
    c.send(scsi(70, 1, 4 * 8192, cdb10(0x2A, lba, 64), flags=0xA1))
    c.send(pdu(0x40, itt=71))
    r2ts = 0
    while True:
        p = read_pdu(c.s)
        if p is None or p["opcode"] != 0x31:
            break
        r2ts += 1
    return {"r2ts": r2ts, "then": None if p is None else p["opcode"]}


def unsolicited_case(c, lba):
    # Unsolicited data (no R2T asked for it) is dropped: the R2T still comes for all of it.
    c.send(scsi(80, 1, 4096, cdb10(0x2A, lba, 8), flags=0xA1))
    p = read_pdu(c.s)
    data_out(c, 80, 0xFFFFFFFF, 0, pattern(4096, 1), True)
    c.send(pdu(0x40, itt=81))
    q = read_pdu(c.s)
    return {"r2t": None if p is None else [p["opcode"], p["bufoffset"], p["residual"]],
            "then": None if q is None else q["opcode"]}


# key, offer, the extra keys of the login, the behaviour checked after it.
ROWS = [
    ("ImmediateData", "No", [], ("immediate", 512, 4096)),
    ("ImmediateData", "Yes", [], ("immediate", 512, 4096)),
    ("InitialR2T", "No", [], ("unsolicited",)),
    ("InitialR2T", "Yes", [], None),
    ("MaxBurstLength", "16384", ["MaxRecvDataSegmentLength=262144"], ("burst", 16384)),
    ("MaxBurstLength", "1048576", ["MaxRecvDataSegmentLength=262144"], ("burst", 262144)),
    ("MaxBurstLength", "0x4000", ["MaxRecvDataSegmentLength=262144"], ("burst", 16384)),
    ("MaxBurstLength", "100", [], None),
    ("FirstBurstLength", "8192", [], ("immediate", 16384, 32768)),
    ("FirstBurstLength", "8192", ["MaxBurstLength=4096"], ("immediate", 8192, 8192)),
    ("FirstBurstLength", "131072", [], ("immediate", 65536, 65536)),
    ("MaxOutstandingR2T", "1", ["MaxBurstLength=8192"], ("outstanding",)),
    ("MaxOutstandingR2T", "8", ["MaxBurstLength=8192"], ("outstanding",)),
    ("DefaultTime2Wait", "0", [], None),
    ("DefaultTime2Wait", "5", [], None),
    ("DefaultTime2Retain", "5", [], None),
    ("DefaultTime2Retain", "60", [], None),
    ("DataPDUInOrder", "No", [], ("order",)),
    ("DataSequenceInOrder", "No", [], ("order",)),
    ("ErrorRecoveryLevel", "2", [], None),
    ("MaxConnections", "4", [], None),
    ("HeaderDigest", "CRC32C", [], None),
    ("DataDigest", "CRC32C,None", [], None),
    ("X-org.example.Unknown", "1", [], None),
    ("TaskReporting", "FastAbort", [], None),
    ("IFMarker", "No", [], None),
    ("OFMarkInt", "2048~8192", [], None),
    # An empty value is no value a result function takes; a key of the security stage has no
    # place here; an alias is at most 255 bytes.
    ("MaxBurstLength", "", [], None),
    ("AuthMethod", "None", [], None),
    ("InitiatorAlias", "a" * 255, [], None),
    ("InitiatorAlias", "a" * 300, [], None),
]


def behaviour(c, what, lba):
    if what is None:
        return None
    if what[0] == "immediate":
        return immediate_case(c, lba, what[1], what[2])
    if what[0] == "burst":
        return burst_case(c, lba, what[1])
    if what[0] == "order":
        return order_case(c, lba)
    if what[0] == "outstanding":
        return outstanding_case(c, lba)
    return unsolicited_case(c, lba)


def scenario_keys(port):
    rows = []
    for n, (key, offer, extra, what) in enumerate(ROWS):
        c = Client(port, None)
        # The operational stage offers the key (and the row's others) with a segment length of
        # 65536 unless the row says otherwise; HeaderDigest is the login's own otherwise.
        ops = [key + "=" + offer] + extra
        if not any(k.startswith("MaxRecvDataSegmentLength=") for k in ops):
            ops.append("MaxRecvDataSegmentLength=65536")
        first, last = login_with(c, ops)
        got = answers(last)
        row = {"key": key, "offer": offer, "status": None if last is None else last["status"],
               "answer": None if got is None else got.get(key)}
        if extra:
            row["with"] = extra
            row["others"] = {k.split("=")[0]: got.get(k.split("=")[0]) for k in extra} if got else None
        if last is not None and last["status"] == 0:
            row["after"] = behaviour(c, what, n * 512)
        rows.append(row)
        c.s.close()
    out["rows"] = rows
    # Operational keys offered in a security stage that goes straight to full feature phase.
    c = Client(port, None)
    c.send(session(pdu(0x43, flags=0x83, itt=1, cmdsn=1,
                       data=keys("InitiatorName=iqn.2027-01.test:client", "SessionType=Normal",
                                 "TargetName=iqn.x:BBB", "AuthMethod=None", "ImmediateData=No",
                                 "MaxBurstLength=16384", "MaxRecvDataSegmentLength=65536")), c.isid))
    p = read_pdu(c.s)
    out["security"] = {"status": None if p is None else p["status"], "answers": answers(p)}
    if p is not None and p["status"] == 0:
        out["security"]["after"] = immediate_case(c, 15000, 512, 4096)
    c.send(pdu(0x46, itt=99, cmdsn=3))
    out["logout"] = None if read_pdu(c.s) is None else True


def login_with(c, ops):
    # The login of pduclient.py with ops as the operational stage's keys.
    c.send(session(pdu(0x43, flags=0x81, itt=1, cmdsn=1,
                       data=keys("InitiatorName=iqn.2027-01.test:client", "SessionType=Normal",
                                 "TargetName=iqn.x:BBB", "AuthMethod=None")), c.isid))
    first = read_pdu(c.s)
    if not any(k.startswith("HeaderDigest=") or k.startswith("DataDigest=") for k in ops):
        ops = ["HeaderDigest=None", "DataDigest=None"] + ops
    c.send(session(pdu(0x43, flags=0x87, itt=2, cmdsn=1, data=keys(*ops)), c.isid))
    return first, read_pdu(c.s)


def scenario_full(port, n):
    sessions = []
    for _ in range(n):
        c = Client(port, None)
        _, last = login(c)
        if last is None or last["status"] != 0:
            out["login_failed"] = len(sessions)
            break
        sessions.append(c)
    out["logged_in"] = len(sessions)
    # Each login past the table: its answer and whether the target closed the connection.
    past = []
    for _ in range(6):
        d = Client(port, None)
        d.send(session(pdu(0x43, flags=0x81, itt=7, cmdsn=1,
                           data=keys("InitiatorName=iqn.2027-01.test:client", "SessionType=Normal",
                                     "TargetName=iqn.x:BBB", "AuthMethod=None")), d.isid))
        first = read_pdu(d.s)
        past.append({"opcode": None if first is None else first["opcode"],
                     "status": None if first is None else first["status"],
                     "itt": None if first is None else first["itt"],
                     "closed": d.closed_by_peer()})
        d.s.close()
    out["past"] = past
    # The sessions still served: a NOP on the first, then its logout ends the target.
    c = sessions[0]
    c.send(pdu(0x40, itt=5, cmdsn=1))
    p = read_pdu(c.s)
    out["nop"] = None if p is None else p["opcode"]
    for d in sessions[1:]:
        d.s.close()
    c.send(pdu(0x46, itt=6, cmdsn=1))
    p = read_pdu(c.s)
    out["logout"] = None if p is None else p["opcode"]


def scenario_stages(port):
    c = Client(port, None)
    steps = []

    def step(flags, itt, *items):
        c.send(session(pdu(0x43, flags=flags, itt=itt, cmdsn=1, data=keys(*items)), c.isid))
        p = read_pdu(c.s)
        steps.append(None if p is None else {"flags": p["flags"], "status": p["status"], "answers": answers(p),
                                             "tsih": p["tsih"] != 0})

    # Each stage's keys without T, then T alone (or with one more key).
    step(0x01, 1, "InitiatorName=iqn.2027-01.test:client", "SessionType=Normal", "TargetName=iqn.x:BBB",
         "AuthMethod=None")
    step(0x81, 1)
    step(0x07, 2, "HeaderDigest=None", "DataDigest=None", "MaxBurstLength=16384", "MaxRecvDataSegmentLength=65536")
    step(0x87, 2, "FirstBurstLength=8192")
    out["steps"] = steps
    if steps[-1] is not None and steps[-1]["status"] == 0 and steps[-1]["flags"] == 0x87:
        c.send(pdu(0x40, itt=3, cmdsn=1))
        out["nop"] = (read_pdu(c.s) or {}).get("opcode")
        out["burst"] = burst_case(c, 0, 16384)
    c.s.close()
    # Text requests of a session logged in as usual; its logout ends the target.
    d = Client(port, None)
    login(d)
    texts = []
    for itt, items in ((60, ("MaxBurstLength=4096", "X-com.example.k=1")), (61, ("SendTargets=All",))):
        d.send(pdu(0x04, flags=0x80, itt=itt, cmdsn=itt - 59, data=keys(*items)))
        p = read_pdu(d.s)
        texts.append(None if p is None else {"opcode": p["opcode"], "answers": answers(p)})
    out["texts"] = texts
    d.send(pdu(0x46, itt=99, cmdsn=3))
    out["logout"] = None if read_pdu(d.s) is None else True


def scenario_ranges(port):
    c = Client(port, None)
    login(c)
    c.send(scsi(1, 1, 8, bytes([0x25] + [0] * 9)))
    p = read_pdu(c.s)
    blocks = int.from_bytes(p["raw"][0:4], "big") + 1
    out["blocks"] = blocks
    cases = {
        "read10": lambda lba: cdb10(0x28, lba, 0),
        "read16": lambda lba: cdb16(0x88, lba, 0),
        "verify10": lambda lba: cdb10(0x2F, lba, 0),
        "write10": lambda lba: cdb10(0x2A, lba, 0),
    }
    itt, cmdsn = 10, 2
    for name, cdb in cases.items():
        for where, lba in (("last", blocks - 1), ("past", blocks)):
            flags = 0xA1 if name == "write10" else 0xC1
            c.send(scsi(itt, cmdsn, 0, cdb(lba), flags=flags))
            out[name + "_" + where] = sense(read_pdu(c.s))
            itt += 1
            cmdsn += 1
    c.send(pdu(0x46, itt=99, cmdsn=cmdsn))
    out["logout"] = None if read_pdu(c.s) is None else True


def main():
    fd, scenario = int(sys.argv[1]), sys.argv[2]
    port = read_port(fd)
    out["port"] = port
    if port > 0:
        try:
            if scenario == "keys":
                scenario_keys(port)
            elif scenario.startswith("full:"):
                scenario_full(port, int(scenario[5:]))
            elif scenario == "ranges":
                scenario_ranges(port)
            elif scenario == "stages":
                scenario_stages(port)
        except (OSError, socket.timeout) as e:
            out["error"] = str(e)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
