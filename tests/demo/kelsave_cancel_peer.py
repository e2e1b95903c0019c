#!/usr/bin/python3
"""The managing service's end of the agent bus for kelsave_cancel_test.sh.

kelsave_cancel_peer.py LOG COMMANDS: binds a SUB (kelsave's progress handle
publishes to it) and an XPUB (kelsave's cancel subscriber reads from it) on
127.0.0.1 and prints "ports WRITE READ". Every message that comes is
appended to LOG as one JSON line {"topic", "body"}. Each line written to
the FIFO COMMANDS is one command:
  cancel SESSION TASKS AWAIT...
                            once the subscription to "Cancel" is in, sends
                            the cancel of TASKS (a comma list; "-" for the
                            whole job); each AWAIT is TASK or TASK:N, and
                            "pending TASK" is printed once kelsave announced
                            TASK N times (1 by default) with "CANCEL_PENDING"
  quit                      ends the peer
"""
import json
import os
import sys

import zmq


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def port_of(sock):
    return sock.getsockopt(zmq.LAST_ENDPOINT).decode().rsplit(":", 1)[1]


def pending_tasks(body):
    """The task identifiers a progress body announces as CANCEL_PENDING."""
    try:
        doc = json.loads(body)
    except ValueError:
        return []
    found = []
    for msg in doc.get("activityMsgContainer", {}).get("activityMsg", []):
        if msg.get("subStatus") == "CANCEL_PENDING":
            found.append(msg.get("taskId", ""))
    return found


def main(log_path, commands_path):
    ctx = zmq.Context()
    sub = ctx.socket(zmq.SUB)
    sub.setsockopt(zmq.SUBSCRIBE, b"")
    sub.bind("tcp://127.0.0.1:*")
    pub = ctx.socket(zmq.XPUB)
    pub.bind("tcp://127.0.0.1:*")
    out("ports %s %s" % (port_of(sub), port_of(pub)))
    # Opened read-write, so that the FIFO never reports an end while no writer is there.
    commands = os.open(commands_path, os.O_RDWR | os.O_NONBLOCK)
    poller = zmq.Poller()
    poller.register(sub, zmq.POLLIN)
    poller.register(pub, zmq.POLLIN)
    poller.register(commands, zmq.POLLIN)
    subscribed = False
    queued = []  # cancels waiting for the subscription
    waiting = {}  # task -> announcements still awaited
    pending = {}  # task -> announcements seen
    buffered = b""
    with open(log_path, "a") as log:
        while True:
            for sock, _ in poller.poll():
                if sock is pub:
                    if pub.recv() == b"\x01Cancel":
                        subscribed = True
                elif sock is sub:
                    frames = sub.recv_multipart()
                    topic = frames[0].decode(errors="replace")
                    body = frames[-1].decode(errors="replace")
                    log.write(json.dumps({"topic": topic, "body": body}) + "\n")
                    log.flush()
                    if topic == "Progress":
                        for task in pending_tasks(body):
                            pending[task] = pending.get(task, 0) + 1
                else:
                    buffered += os.read(commands, 4096)
                    while b"\n" in buffered:
                        line, buffered = buffered.split(b"\n", 1)
                        words = line.decode().split()
                        if not words:
                            continue
                        if words[0] == "quit":
                            pub.close(linger=0)
                            sub.close(linger=0)
                            return
                        if words[0] == "cancel":
                            queued.append(words[1:])
            if subscribed:
                for words in queued:
                    element = {"sessionId": words[0]}
                    if words[1] != "-":
                        element["taskIds"] = words[1].split(",")
                    body = json.dumps({"cancelMsgContainer": {"cancelMsg": [element]}})
                    pub.send_multipart([b"Cancel", body.encode()])
                    for want in words[2:]:
                        task, _, count = want.partition(":")
                        waiting[task] = int(count or "1")
                queued = []
            for task in sorted(waiting):
                if pending.get(task, 0) >= waiting[task]:
                    out("pending " + task)
                    del waiting[task]


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
