#!/usr/bin/env python3
"""Several connections at once against the iSCSI target.

concurrentclient.py FD SCENARIO [DISK]: reads the port the target reported on
descriptor FD, runs SCENARIO with several connections open together and
prints one JSON object of what it saw. DISK is the raw disk the target
serves, to compare reads with.
"""
import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pduclient import (Client, chap_answer, chap_challenge, chap_login, keys, login, pdu, plain,  # noqa: E402
                       read_command, read_pdu, read_port, scsi)

out = {}
BLOCK = 512


def target_pid(port):
    # The process holding the listening socket of port (the target itself).
    inode = None
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, state = fields[1], fields[3]
            if state == "0A" and int(local.split(":")[1], 16) == port:
                inode = fields[9]
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir("/proc/%s/fd" % pid):
                if os.readlink("/proc/%s/fd/%s" % (pid, fd)) == "socket:[%s]" % inode:
                    return int(pid)
        except OSError:
            continue
    return None


def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return None


def settle(pid, threads):
    # Connections end on their own threads: wait until the target runs only the threads named
    # (a generous cap keeps a target that never ends them from hanging the test).
    for _ in range(600):
        if status(pid, "Threads") == threads:
            return True
        time.sleep(0.05)
    return False


def discovery(c):
    # A discovery session's login in one step, then SendTargets.
    c.send(pdu(0x43, flags=0x87, itt=1, cmdsn=1,
               data=keys("InitiatorName=iqn.2027-01.test:lister", "SessionType=Discovery", "AuthMethod=None",
                         "MaxRecvDataSegmentLength=8192")))
    first = read_pdu(c.s)
    c.send(pdu(0x04, flags=0x80, itt=2, cmdsn=1, data=keys("SendTargets=All")))
    text = read_pdu(c.s)
    return first, text


def write_command(c, itt, cmdsn, lba, data):
    # WRITE(10) with all its data as immediate data (at most the first burst).
    cdb = bytes([0x2A, 0]) + lba.to_bytes(4, "big") + bytes([0]) + (len(data) // BLOCK).to_bytes(2, "big") + bytes([0])
    c.send(scsi(itt, cmdsn, len(data), cdb, flags=0xA1, data=data))
    return read_pdu(c.s)


def read_bytes(c, itt, cmdsn, lba, blocks):
    pdus = read_command(c, itt, cmdsn, lba, blocks)
    return b"".join(p["raw"] for p in pdus if p["opcode"] == 0x25)


def inquiry(c, itt, cmdsn):
    c.send(scsi(itt, cmdsn, 36, bytes([0x12, 0, 0, 0, 36, 0])))
    return read_pdu(c.s)


def tool(argv):
    try:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout + r.stderr
    except subprocess.TimeoutExpired:
        return -1, "timed out"


def main():
    fd, scenario = int(sys.argv[1]), sys.argv[2]
    disk = b""
    if len(sys.argv) > 3:
        with open(sys.argv[3], "rb") as f:
            disk = f.read()
    port = read_port(fd)
    out["port"] = port
    if port <= 0:
        print(json.dumps(out))
        return
    url = "iscsi://127.0.0.1:%d/iqn.x:BBB/0" % port
    if scenario == "sessions":
        # A raw session stays logged in while other sessions and a discovery are served.
        a = Client(port, None)
        out["a_login"] = plain(login(a)[1])["status"]
        first_read = read_command(a, 10, 1, 0, 8)
        out["a_read"] = b"".join(p["raw"] for p in first_read) == disk[:8 * BLOCK]
        out["inq"], inq_text = tool(["iscsi-inq", url])
        out["inq_vendor"] = "Vendor:OVQ_BBB" in inq_text
        d = Client(port, None)
        first, text = discovery(d)
        out["discovery_login"] = first["status"] if first else None
        out["send_targets"] = bool(text) and text["opcode"] == 0x24 and b"TargetName=iqn." in text["raw"]
        d.send(pdu(0x46, itt=3, cmdsn=2))
        out["discovery_logout"] = (read_pdu(d.s) or {}).get("opcode")
        out["ls"], ls_text = tool(["iscsi-ls", "-s", "iscsi://127.0.0.1:%d" % port])
        out["ls_lun"] = "Lun:0" in ls_text
        # Two sessions write and read back each other's blocks.
        b = Client(port, None)
        out["b_login"] = plain(login(b)[1])["status"]
        wa, wb = b"\x11" * (8 * BLOCK), b"\x22" * (8 * BLOCK)
        ra = write_command(a, 11, 2, 100, wa)
        rb = write_command(b, 20, 1, 200, wb)
        out["writes"] = [ra["opcode"], ra["b3"], rb["opcode"], rb["b3"]] if ra and rb else None
        out["a_sees_b"] = read_bytes(a, 12, 3, 200, 8) == wb
        out["b_sees_a"] = read_bytes(b, 21, 2, 100, 8) == wa
        out["untouched"] = read_bytes(b, 22, 3, 300, 8) == disk[300 * BLOCK:308 * BLOCK]
        # Each connection numbers its own statuses: the sessions served between a's READ and
        # its WRITE took none of a's numbers.
        out["a_statsn_step"] = (ra["statsn"] - first_read[-1]["statsn"]) & 0xFFFFFFFF
        b.send(pdu(0x46, itt=23, cmdsn=4))
        out["b_logout"] = (read_pdu(b.s) or {}).get("opcode")
        # a is still served after b's logout; its own logout then ends the run.
        out["a_after"] = read_bytes(a, 13, 4, 0, 8) == disk[:8 * BLOCK]
        a.send(pdu(0x46, itt=14, cmdsn=5))
        out["a_logout"] = (read_pdu(a.s) or {}).get("opcode")
    elif scenario.startswith("many:"):
        # n connections open at once, then each logs in, asks for an INQUIRY, reads its own
        # blocks and closes; one more session's logout then ends the run.
        n = int(scenario[len("many:"):])
        clients, results = [], [None] * n
        for i in range(n):
            clients.append(Client(port, None))
        barrier = threading.Barrier(n)

        def one(i):
            c = clients[i]
            try:
                barrier.wait(timeout=120)
                ok = plain(login(c)[1] or {"status": -1})["status"] == 0
                p = inquiry(c, 100 + i, 1)
                ok = ok and p is not None and p["opcode"] == 0x25 and p["raw"][8:15] == b"OVQ_BBB"
                lba = (i * 64) % (len(disk) // BLOCK - 8)
                ok = ok and read_bytes(c, 200 + i, 2, lba, 8) == disk[lba * BLOCK:(lba + 8) * BLOCK]
                results[i] = ok
            except Exception as x:  # one failure is counted, not raised
                results[i] = str(x)
            c.s.close()

        threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=300)
        out["answered"] = sum(1 for r in results if r is True)
        out["failures"] = [r for r in results if r is not True][:5]
        last = Client(port, None)
        login(last)
        last.send(pdu(0x46, itt=9, cmdsn=1))
        out["logout"] = (read_pdu(last.s) or {}).get("opcode")
    elif scenario == "limit":
        # A target that serves two connections at once (-C 2): a third is answered "out of
        # resources" and closed, and one is served once a slot is free.
        a, b = Client(port, None), Client(port, None)
        out["a_login"] = plain(login(a)[1])["status"]
        out["b_login"] = plain(login(b)[1])["status"]
        c = Client(port, None)
        c.send(pdu(0x43, flags=0x87, itt=1, cmdsn=1, data=keys("InitiatorName=iqn.t", "SessionType=Normal",
                                                                 "TargetName=iqn.x:BBB", "AuthMethod=None")))
        out["third"] = plain(read_pdu(c.s))
        out["third_closed"] = c.closed_by_peer()
        a.send(pdu(0x46, itt=3, cmdsn=1))
        out["a_logout"] = (read_pdu(a.s) or {}).get("opcode")
        # The end of a's connection: its slot is free before its socket closes.
        out["a_closed"] = a.closed_by_peer()
        d = Client(port, None)
        out["d_login"] = plain(login(d)[1] or {"status": -1})["status"]
        out["d_inquiry"] = (inquiry(d, 5, 1) or {}).get("opcode")
        for c, itt in ((b, 6), (d, 7)):
            c.send(pdu(0x46, itt=itt, cmdsn=2 if c is d else 1))
            read_pdu(c.s)
    elif scenario.startswith("silent:"):
        # n connections that send nothing (the table full at the default -C 64), then iscsi-inq's
        # login and INQUIRY; the target's resident memory before and with the silent ones.
        n = int(scenario[len("silent:"):])
        pid = target_pid(port)
        out["pid"] = pid is not None
        out["base_kb"], threads = status(pid, "VmRSS"), status(pid, "Threads")
        silent = [Client(port, None) for _ in range(n)]
        # Each connection is served on a thread of its own (a generous cap on the wait).
        for _ in range(600):
            if status(pid, "Threads") >= threads + n:
                break
            time.sleep(0.05)
        out["settled"] = status(pid, "Threads") >= threads + n
        out["silent_kb"] = status(pid, "VmRSS")
        out["inq"], inq_text = tool(["iscsi-inq", url])
        out["inq_vendor"] = "Vendor:OVQ_BBB" in inq_text
        # The oldest silent connection made room for iscsi-inq's.
        out["oldest_closed"] = silent[0].closed_by_peer()
        for c in silent:
            c.s.close()
    elif scenario == "room":
        # -C 2 and a long login time: a logged-in session and a silent connection fill the
        # table; iscsi-inq's connection takes the silent one's place, never the session's.
        a = Client(port, None)
        out["a_login"] = plain(login(a)[1])["status"]
        silent = Client(port, None)
        out["inq"], inq_text = tool(["iscsi-inq", url])
        out["inq_vendor"] = "Vendor:OVQ_BBB" in inq_text
        out["silent_closed"] = silent.closed_by_peer()
        out["a_read"] = read_bytes(a, 10, 1, 0, 8) == disk[:8 * BLOCK]
        a.send(pdu(0x46, itt=11, cmdsn=2))
        out["a_logout"] = (read_pdu(a.s) or {}).get("opcode")
    elif scenario == "tsih":
        # Each session its own TSIH, shown in its final Login Response alone; a login naming a TSIH
        # no session has, or adding a connection to a session, is refused; a new login of the same
        # initiator name and ISID ends the old session.
        a, b = Client(port, None), Client(port, None)
        first, final = login(a)
        out["a_first_tsih"], out["a_tsih"] = first["tsih"], final["tsih"]
        out["b_tsih"] = login(b)[1]["tsih"]
        unknown = Client(port, None)
        refused = login(unknown, tsih=max(out["a_tsih"], out["b_tsih"]) + 100)[0]
        out["unknown"] = refused["status"] if refused else None
        out["unknown_closed"] = unknown.closed_by_peer()
        second = Client(port, None)
        refused = login(second, isid=a.isid, tsih=out["a_tsih"])[0]
        out["second_connection"] = refused["status"] if refused else None
        out["a_read"] = read_bytes(a, 10, 1, 0, 8) == disk[:8 * BLOCK]
        # a leaves a WRITE waiting for its data; the new login of its ISID ends a's session.
        cdb = bytes([0x2A, 0]) + (100).to_bytes(4, "big") + bytes([0, 0, 8, 0])
        a.send(scsi(11, 2, 4096, cdb, flags=0xA1))
        out["a_r2t"] = (read_pdu(a.s) or {}).get("opcode")
        again = Client(port, None)
        final = login(again, isid=a.isid)[1]
        out["again_status"], out["again_tsih"] = final["status"], final["tsih"]
        out["a_closed"] = a.closed_by_peer()
        out["again_read"] = read_bytes(again, 20, 1, 100, 8) == disk[100 * BLOCK:108 * BLOCK]
        out["b_read"] = read_bytes(b, 30, 1, 0, 8) == disk[:8 * BLOCK]
        for c, itt in ((b, 31), (again, 21)):
            c.send(pdu(0x46, itt=itt, cmdsn=2))
            out.setdefault("logouts", []).append((read_pdu(c.s) or {}).get("opcode"))
    elif scenario.startswith("abandon:"):
        # Rounds of connections at once, each leaving WRITEs waiting for their data: the
        # target's memory comes back to its level after each round.
        rounds = int(scenario[len("abandon:"):])
        pid = target_pid(port)
        out["pid"] = pid is not None

        def abandon(k):
            c = Client(port, None)
            login(c)
            for i in range(64):
                cdb = bytes([0x2A, 0]) + (8 * i).to_bytes(4, "big") + bytes([0, 0, 8, 0])
                c.send(scsi(100 + i, 1 + i, 4096, cdb, flags=0xA1))
                read_pdu(c.s)
            # And one big transfer half sent.
            cdb = bytes([0x2A, 0]) + (4096).to_bytes(4, "big") + bytes([0, 0x08, 0, 0])
            c.send(scsi(300, 65, 2048 * BLOCK, cdb, flags=0xA1, data=b"\x5a" * 65536))
            c.s.close()

        def round_of(width):
            threads = [threading.Thread(target=abandon, args=(k,)) for k in range(width)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=120)
            return settle(pid, 1)

        out["warm"] = round_of(4)
        base = status(pid, "VmRSS")
        settled = True
        for _ in range(rounds):
            settled = round_of(4) and settled
        out["settled"] = settled
        out["base_kb"], out["after_kb"], out["hwm_kb"] = base, status(pid, "VmRSS"), status(pid, "VmHWM")
        c = Client(port, None)
        login(c)
        out["unchanged"] = read_bytes(c, 1, 1, 0, 16) == disk[:16 * BLOCK]
        c.send(pdu(0x46, itt=9, cmdsn=2))
        out["logout"] = (read_pdu(c.s) or {}).get("opcode")
    elif scenario == "drop":
        # One connection reset in the middle of a READ's Data-In while another stays logged in:
        # both that one and a new one are served on.
        a = Client(port, None)
        login(a)
        b = Client(port, None, rcvbuf=4096)
        login(b)
        cdb = bytes([0x28, 0]) + (0).to_bytes(4, "big") + bytes([0]) + (16384).to_bytes(2, "big") + bytes([0])
        b.send(scsi(10, 1, 16384 * BLOCK, cdb))
        out["b_first"] = (read_pdu(b.s) or {}).get("opcode")
        b.s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        b.s.close()
        out["a_read"] = read_bytes(a, 20, 1, 64, 64) == disk[64 * BLOCK:128 * BLOCK]
        c = Client(port, None)
        login(c)
        out["c_read"] = read_bytes(c, 30, 1, 128, 8) == disk[128 * BLOCK:136 * BLOCK]
        for k, itt in ((c, 31), (a, 21)):
            k.send(pdu(0x46, itt=itt, cmdsn=2))
            out.setdefault("logouts", []).append((read_pdu(k.s) or {}).get("opcode"))
    elif scenario == "burst":
        # The initiator takes 256 KiB segments, so an R2T asks for more than one Data-Out of
        # 64 KiB: the data of one R2T comes in two PDUs, and only the last is answered.
        c = Client(port, None)
        login(c, mrdsl="262144")
        cdb = bytes([0x2A, 0]) + (64).to_bytes(4, "big") + bytes([0]) + (256).to_bytes(2, "big") + bytes([0])
        c.send(scsi(40, 1, 256 * BLOCK, cdb, flags=0xA1))
        r2t = read_pdu(c.s)
        out["r2t"] = r2t["opcode"] if r2t else None
        first = bytearray(pdu(0x05, flags=0x00, itt=40, ttt=r2t["ttt"], data=b"\x61" * 65536))
        c.send(bytes(first))
        second = bytearray(pdu(0x05, flags=0x80, itt=40, ttt=r2t["ttt"], data=b"\x62" * 65536))
        second[40:44] = (65536).to_bytes(4, "big")
        c.send(bytes(second))
        answer = read_pdu(c.s)
        out["answer"] = [answer["opcode"], answer["b3"]] if answer else None
        out["back"] = read_bytes(c, 41, 2, 64, 256) == b"\x61" * 65536 + b"\x62" * 65536
        c.send(pdu(0x46, itt=42, cmdsn=3))
        out["logout"] = (read_pdu(c.s) or {}).get("opcode")
    elif scenario.startswith("guessers:"):
        # guessers:NAME:SECRET against a target with that CHAP name and secret. Wrong answers of one
        # initiator name, back to back on new connections each closed once its answer went out,
        # until its refusals wait their longest; then 8 clients loop wrong answers of that name
        # while logins with the right secret come one after another. Each right login is to
        # complete while every guesser still waits for the refusal of an answer it sent before
        # the first right login began.
        _, name, secret = scenario.split(":", 2)
        guesser = "iqn.2027-01.test:guesser"
        for _ in range(50):
            c = Client(port, None)
            challenge = chap_challenge(c, guesser)
            if challenge is not None:
                chap_answer(c, name, secret + "x", challenge)
            c.s.close()
        lock = threading.Lock()
        stop = threading.Event()
        sent = [0] * 8       # answers each guesser has sent
        refused = [[] for _ in range(8)]  # the status of each refusal it was told

        def guess(i):
            while not stop.is_set():
                c = Client(port, None)
                challenge = chap_challenge(c, guesser)
                if challenge is None:
                    with lock:
                        refused[i].append(-1)
                    continue
                chap_answer(c, name, secret + "x", challenge)
                with lock:
                    sent[i] += 1
                p = read_pdu(c.s)
                with lock:
                    refused[i].append(p["status"] if p else -1)
                c.s.close()

        threads = [threading.Thread(target=guess, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        while True:
            with lock:
                if all(n > 0 for n in sent):
                    break
            time.sleep(0.01)
        with lock:
            waiting = [(sent[i], len(refused[i])) for i in range(8)]
        logins = []
        for k in range(10):
            c = Client(port, None)
            p = chap_login(c, name, secret, initiator="iqn.2027-01.test:right%d" % k)
            ok = p is not None and p["status"] == 0
            if ok:
                c.send(pdu(0x46, itt=99, cmdsn=1))
                ok = (read_pdu(c.s) or {}).get("opcode") == 0x26
            logins.append(ok)
            c.s.close()
        with lock:
            # Whether each guesser's answer that waited when the right logins began waits still.
            out["still_waiting"] = [len(refused[i]) < waiting[i][0] for i in range(8)]
        out["right_logins"] = logins
        stop.set()
        for t in threads:
            t.join()
        out["refusals"] = sorted(set(x for r in refused for x in r))
        out["each_refused"] = all(len(r) > 0 for r in refused)
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()
    elif scenario.startswith("churn:"):
        # churn:COUNT:NAME:SECRET: 65 sockets that never send, each opened again once the target
        # closes it, beside logins with CHAP whose initiator waits 20 ms before each PDU; the
        # churn goes on until COUNT sockets were closed. The target's resident memory is taken
        # once a tenth of them were closed and at the end.
        import selectors
        _, count, name, secret = scenario.split(":", 3)
        count = int(count)
        pid = target_pid(port)
        out["pid"] = pid is not None
        out["base_kb"] = status(pid, "VmRSS")
        stop = threading.Event()
        closed = [0]
        samples = {}

        def churn():
            sel = selectors.DefaultSelector()

            def open_one():
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                try:
                    s.connect(("127.0.0.1", port))
                except OSError:
                    s.close()
                    return False
                sel.register(s, selectors.EVENT_READ)
                return True

            live = sum(1 for _ in range(65) if open_one())
            # A target that closes none ends the churn after a minute.
            give_up = time.monotonic() + 60
            while (not stop.is_set() or closed[0] < count) and time.monotonic() < give_up:
                for key, _ in sel.select(timeout=0.5):
                    s = key.fileobj
                    try:
                        gone = s.recv(1) == b""
                    except OSError:
                        gone = True
                    if gone:
                        sel.unregister(s)
                        s.close()
                        live -= 1
                        closed[0] += 1
                        if closed[0] == count // 10:
                            samples["warm_kb"] = status(pid, "VmRSS")
                while live < 65 and open_one():
                    live += 1
            for key in list(sel.get_map().values()):
                key.fileobj.close()

        began = time.monotonic()
        t = threading.Thread(target=churn)
        t.start()
        logins = []
        for k in range(5):
            c = Client(port, None)
            p = chap_login(c, name, secret, initiator="iqn.2027-01.test:slow%d" % k, gap=0.02)
            ok = p is not None and p["status"] == 0
            if ok:
                time.sleep(0.02)
                c.send(scsi(5, 1, 36, bytes([0x12, 0, 0, 0, 36, 0])))
                ok = (read_pdu(c.s) or {}).get("opcode") == 0x25
                c.send(pdu(0x46, itt=99, cmdsn=2))
                ok = ok and (read_pdu(c.s) or {}).get("opcode") == 0x26
            logins.append(ok)
            c.s.close()
        out["slow_logins"] = logins
        stop.set()
        t.join()
        out["closed"] = closed[0]
        out["seconds"] = int(time.monotonic() - began) + 1
        out["warm_kb"] = samples.get("warm_kb", -1)
        out["end_kb"] = status(pid, "VmRSS")
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()
    elif scenario.startswith("latechurn:"):
        # latechurn:LOGINS:NAME:SECRET: 65 sockets that never send, each opened again once the
        # target closes it, beside LOGINS logins with CHAP one after another, half of whose
        # initiators wait 20 ms after connecting before their first PDU (and before each next),
        # half sending at once. The churn ends with the last login.
        import selectors
        _, count, name, secret = scenario.split(":", 3)
        stop = threading.Event()
        closed = [0]

        def churn():
            sel = selectors.DefaultSelector()

            def open_one():
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                try:
                    s.connect(("127.0.0.1", port))
                except OSError:
                    s.close()
                    return False
                sel.register(s, selectors.EVENT_READ)
                return True

            live = sum(1 for _ in range(65) if open_one())
            while not stop.is_set():
                for key, _ in sel.select(timeout=0.1):
                    s = key.fileobj
                    try:
                        gone = s.recv(1) == b""
                    except OSError:
                        gone = True
                    if gone:
                        sel.unregister(s)
                        s.close()
                        live -= 1
                        closed[0] += 1
                while live < 65 and open_one():
                    live += 1
            for key in list(sel.get_map().values()):
                key.fileobj.close()

        t = threading.Thread(target=churn)
        t.start()
        # The table is full of silent sockets before the first login connects.
        give_up = time.monotonic() + 60
        while closed[0] < 65 and time.monotonic() < give_up:
            time.sleep(0.01)
        logins = []
        for k in range(int(count)):
            late = k % 2 == 0
            c = Client(port, None)
            p = chap_login(c, name, secret, initiator="iqn.2027-01.test:late%d" % k, gap=0.02 if late else 0.0,
                           late=late)
            ok = p is not None and p["status"] == 0
            if ok:
                c.send(scsi(5, 1, 36, bytes([0x12, 0, 0, 0, 36, 0])))
                ok = (read_pdu(c.s) or {}).get("opcode") == 0x25
                c.send(pdu(0x46, itt=99, cmdsn=2))
                ok = ok and (read_pdu(c.s) or {}).get("opcode") == 0x26
            logins.append(ok)
            c.s.close()
        out["closed_before"] = closed[0]
        out["logins"] = logins
        stop.set()
        t.join()
        out["closed"] = closed[0]
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()
    elif scenario.startswith("namers:"):
        # namers:NAME:SECRET: 8 guessers from 127.0.0.1 send wrong CHAP answers, two each, each
        # under an initiator name of its own. Each answer is noted with the refusals the client
        # had been told before it sent it (the target had counted every one of those) and how long
        # its refusal took. Then one more wrong answer, and while it waits a login with the right
        # secret: whether the right login completed before that refusal came.
        _, name, secret = scenario.split(":", 2)
        lock = threading.Lock()
        told = [0]
        answers = []

        def wrong(tag):
            # One wrong answer on a new connection: (refusals told before it, seconds, status).
            c = Client(port, None)
            challenge = chap_challenge(c, "iqn.2027-01.test:namer-" + tag)
            if challenge is None:
                return None
            with lock:
                before = told[0]
            began = time.monotonic()
            chap_answer(c, name, secret + "x", challenge)
            p = read_pdu(c.s)
            took = time.monotonic() - began
            with lock:
                told[0] += 1
            c.s.close()
            return [before, took, p["status"] if p else -1]

        def guess(i):
            for k in range(2):
                a = wrong("%d-%d" % (i, k))
                with lock:
                    answers.append(a)

        threads = [threading.Thread(target=guess, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        out["answers"] = answers
        # The last wrong answer waits on its thread; the right login runs meanwhile.
        last = {}
        sent = threading.Event()
        c = Client(port, None)
        challenge = chap_challenge(c, "iqn.2027-01.test:namer-last")

        def last_wrong():
            with lock:
                last["before"] = told[0]
            began = time.monotonic()
            chap_answer(c, name, secret + "x", challenge)
            sent.set()
            p = read_pdu(c.s)
            last["took"] = time.monotonic() - began
            last["status"] = p["status"] if p else -1
            c.s.close()

        w = threading.Thread(target=last_wrong)
        w.start()
        sent.wait()
        r = Client(port, None)
        p = chap_login(r, name, secret, initiator="iqn.2027-01.test:right")
        ok = p is not None and p["status"] == 0
        if ok:
            r.send(pdu(0x46, itt=99, cmdsn=1))
            ok = (read_pdu(r.s) or {}).get("opcode") == 0x26
        out["right_login"] = ok
        out["right_before_refusal"] = "took" not in last
        r.s.close()
        w.join()
        out["last"] = [last.get("before"), last.get("took"), last.get("status")]
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()
    elif scenario.startswith("flood:"):
        # flood:GUESSERS:SECONDS:NAME:SECRET: GUESSERS clients on 127.0.0.1 loop wrong CHAP answers
        # for SECONDS, each answer on a new connection under a new initiator name, while logins
        # with the right secret come one after another from 127.0.0.2. Every ending of a guess
        # after its answer is noted: a refusal with the refusals told before the answer was sent
        # and how long it took, or a close (which would tell the guess was wrong as well).
        _, guessers, seconds, name, secret = scenario.split(":", 4)
        guessers, seconds = int(guessers), float(seconds)
        lock = threading.Lock()
        stop = threading.Event()
        told = [0]
        refusals, closes, others, before_answer = [], [0], [], [0]
        names = [0]

        def guess():
            while not stop.is_set():
                with lock:
                    names[0] += 1
                    tag = names[0]
                try:
                    c = Client(port, None)
                except OSError:
                    with lock:
                        before_answer[0] += 1
                    continue
                challenge = chap_challenge(c, "iqn.2027-01.test:flood-%d" % tag)
                if challenge is None:
                    # Out of resources, or closed before any answer: nothing told of a guess.
                    with lock:
                        before_answer[0] += 1
                    c.s.close()
                    continue
                with lock:
                    before = told[0]
                began = time.monotonic()
                chap_answer(c, name, secret + "x", challenge)
                p = read_pdu(c.s)
                took = time.monotonic() - began
                with lock:
                    if p is None:
                        closes[0] += 1
                    elif p["status"] == 0x0201:
                        told[0] += 1
                        refusals.append([before, took])
                    else:
                        others.append(p["status"])
                c.s.close()

        threads = [threading.Thread(target=guess) for _ in range(guessers)]
        for t in threads:
            t.start()
        began = time.monotonic()
        right = []
        while time.monotonic() - began < seconds:
            c = Client(port, None, source="127.0.0.2")
            t0 = time.monotonic()
            p = chap_login(c, name, secret, initiator="iqn.2027-01.test:right%d" % len(right))
            ok = p is not None and p["status"] == 0
            if ok:
                c.send(scsi(5, 1, 36, bytes([0x12, 0, 0, 0, 36, 0])))
                ok = (read_pdu(c.s) or {}).get("opcode") == 0x25
                c.send(pdu(0x46, itt=99, cmdsn=2))
                ok = ok and (read_pdu(c.s) or {}).get("opcode") == 0x26
            right.append([ok, time.monotonic() - t0, None if p is None else p["status"]])
            c.s.close()
            time.sleep(0.2)
        stop.set()
        for t in threads:
            t.join()
        out["refusals"] = refusals
        out["closes_after_answer"] = closes[0]
        out["other_endings"] = others
        out["before_answer"] = before_answer[0]
        out["right"] = right
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()
    elif scenario.startswith("tmf-sessions:"):
        # tmf-sessions:NAME:SECRET on a read-write disk: for each task management function, two
        # new sessions A and B each with a WRITE waiting for its data; A asks for the function,
        # then both send their data, and each is asked TEST UNIT READY; the blocks are read back.
        _, name, secret = scenario.split(":", 2)

        def sense(p):
            # Status, sense key and additional sense of a SCSI Response.
            if p is None or p["opcode"] != 0x21:
                return None
            raw = p["raw"]
            if p["b3"] != 2 or len(raw) < 16:
                return [p["b3"]]
            return [p["b3"], raw[4] & 0x0F, raw[14] << 8 | raw[15]]

        def write10(c, itt, lba):
            cdb = bytes([0x2A, 0]) + lba.to_bytes(4, "big") + bytes([0, 0, 8, 0])
            c.send(scsi(itt, 1, 4096, cdb, flags=0xA1))
            return read_pdu(c.s)

        def data_out(c, itt, r2t, data):
            c.send(pdu(0x05, flags=0x80, itt=itt, ttt=r2t["ttt"], data=data))
            # Answered (the SCSI Response), or dropped: then the NOP-Out sent after it is.
            c.send(pdu(0x40, itt=itt + 100))
            p = read_pdu(c.s)
            if p is not None and p["opcode"] == 0x20:
                return "dropped"
            answer = sense(p)
            read_pdu(c.s)  # the NOP-In
            return answer

        cases = {}
        for function, lba in ((4, 200), (3, 300), (5, 400), (6, 500)):
            a, b = Client(port, None), Client(port, None)
            case = {"a_login": (chap_login(a, name, secret, initiator="iqn.2027-01.test:a") or {}).get("status"),
                    "b_login": (chap_login(b, name, secret, initiator="iqn.2027-01.test:b") or {}).get("status")}
            rb = write10(b, 10, lba)
            ra = write10(a, 20, lba + 8)
            case["r2t"] = [rb and rb["opcode"], ra and ra["opcode"]]
            t = bytearray(pdu(0x42, flags=0x80 | function, itt=30, cmdsn=2))
            a.send(bytes(t))
            case["response"] = (read_pdu(a.s) or {}).get("b2")
            case["b_write"] = data_out(b, 10, rb, bytes([function]) * 4096)
            case["a_write"] = data_out(a, 20, ra, bytes([function + 16]) * 4096)
            b.send(scsi(11, 2, 0, bytes(6), flags=0x80))
            case["b_tur"] = sense(read_pdu(b.s))
            a.send(scsi(21, 2, 0, bytes(6), flags=0x80))
            case["a_tur"] = sense(read_pdu(a.s))
            back = b"".join(p["raw"] for p in read_command(b, 12, 3, lba, 16) if p["opcode"] == 0x25)
            case["landed"] = back == bytes([function]) * 4096 + bytes([function + 16]) * 4096
            case["untouched"] = back == disk[lba * BLOCK:(lba + 16) * BLOCK]
            for c, cmdsn in ((a, 3), (b, 4)):
                c.send(pdu(0x46, itt=99, cmdsn=cmdsn))
                read_pdu(c.s)
                c.s.close()
            cases[str(function)] = case
        out["cases"] = cases
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()
    elif scenario == "stop":
        # Three sessions, one in the middle of a READ it does not take; after the first line the
        # caller stops the target, and every connection is to be closed.
        clients = [Client(port, None), Client(port, None), Client(port, None, rcvbuf=4096)]
        out["logins"] = sum(1 for c in clients if plain(login(c)[1] or {"status": -1})["status"] == 0)
        cdb = bytes([0x28, 0]) + (0).to_bytes(4, "big") + bytes([0]) + (16384).to_bytes(2, "big") + bytes([0])
        clients[2].send(scsi(10, 1, 16384 * BLOCK, cdb))
        read_pdu(clients[2].s)
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()

        def drained(c):
            # Everything the target still sent, then its close.
            while True:
                try:
                    chunk = c.s.recv(65536)
                except ConnectionResetError:
                    return True
                except socket.timeout:
                    return False
                if not chunk:
                    return True

        out["closed"] = sum(1 for c in clients if drained(c))
    print(json.dumps(out, default=bytes.hex))


main()
