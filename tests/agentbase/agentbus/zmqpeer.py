#!/usr/bin/python3
"""Agent bus peers of the tests, written with pyzmq, on 127.0.0.1.

keys                 prints a CURVE key pair: "public secret" (Z85 texts)
proxy OUT COUNT [SECRET]
                     an XSUB/XPUB proxy (CURVE server with SECRET on the XSUB
                     side when given) with a subscriber behind it; prints
                     "ports WRITE READ", then for each message writes its body
                     to OUT/N and prints "N TOPIC FRAMES"; ends after COUNT
late OUT COUNT [SECRET]
                     the same, but its subscriber connects only once a line
                     has come on standard input
bus OUT CANCEL...    both ends of a bus for one client: a SUB for its publisher
                     and an XPUB for its subscriber; prints "ports WRITE READ",
                     "probe" for every probe message, and once a probe came and
                     the subscription to "Cancel" is in, publishes each CANCEL
                     under "Cancel"; each other message is written to OUT/N
                     and printed as "N TOPIC FRAMES"; runs until it is ended
publisher            an XPUB; prints "port PORT", then "subscribed TOPIC"
                     once a subscriber is there, then publishes each line of
                     its standard input as the body of a "Cancel" message
                     and prints "sent N" for it; ends at the end of its input
public SECRET        prints the CURVE public key of the Z85 secret key SECRET
curveclient PORT SERVERKEY PUBLIC SECRET
                     a CURVE SUB on 127.0.0.1:PORT with those keys; prints
                     "handshake ok" or "handshake refused STATUS" (the ZAP
                     status the server gave) from the socket's events, then
                     after a good handshake "message TOPIC BODY" for the
                     first message that comes
router ANSWER...     a ROUTER; prints "port PORT", then answers the Nth
                     request by ANSWER N (the last one repeats): ACK, NACK,
                     WRONGID or NONE; prints "request N FRAMES ID TOPIC" for
                     each; runs until it is ended
"""
import os
import sys
import threading

import zmq
import zmq.utils.monitor


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def keys():
    public, secret = zmq.curve_keypair()
    out(public.decode() + " " + secret.decode())


def public(secret):
    out(zmq.curve_public(secret.encode()).decode())


def curveclient(port, serverkey, public_key, secret):
    ctx = zmq.Context()
    sub = ctx.socket(zmq.SUB)
    sub.curve_serverkey = serverkey.encode()
    sub.curve_publickey = public_key.encode()
    sub.curve_secretkey = secret.encode()
    sub.setsockopt(zmq.SUBSCRIBE, b"")
    monitor = sub.get_monitor_socket(zmq.EVENT_HANDSHAKE_SUCCEEDED | zmq.EVENT_HANDSHAKE_FAILED_AUTH)
    sub.connect("tcp://127.0.0.1:" + port)
    event = zmq.utils.monitor.recv_monitor_message(monitor)
    if event["event"] != zmq.EVENT_HANDSHAKE_SUCCEEDED:
        out("handshake refused %d" % event["value"])
        os._exit(0)
    out("handshake ok")
    frames = sub.recv_multipart()
    out("message %s %s" % (frames[0].decode(), frames[-1].decode()))
    os._exit(0)


def port_of(sock):
    return sock.getsockopt(zmq.LAST_ENDPOINT).decode().rsplit(":", 1)[1]


def proxy(folder, count, secret, late=False):
    ctx = zmq.Context()
    front = ctx.socket(zmq.XSUB)
    if secret:
        front.curve_server = True
        front.curve_secretkey = secret.encode()
    front.bind("tcp://127.0.0.1:*")
    back = ctx.socket(zmq.XPUB)
    back.bind("tcp://127.0.0.1:*")
    threading.Thread(target=zmq.proxy, args=(front, back), daemon=True).start()
    sub = ctx.socket(zmq.SUB)
    sub.setsockopt(zmq.SUBSCRIBE, b"")
    out("ports %s %s" % (port_of(front), port_of(back)))
    if late:
        sys.stdin.readline()
    sub.connect("tcp://127.0.0.1:" + port_of(back))
    n = 0
    while n < count:
        frames = sub.recv_multipart()
        with open(os.path.join(folder, str(n)), "wb") as f:
            f.write(frames[-1])
        out("%d %s %d" % (n, frames[0].decode(), len(frames)))
        n += 1
    os._exit(0)


def bus(folder, cancels):
    ctx = zmq.Context()
    sub = ctx.socket(zmq.SUB)
    sub.setsockopt(zmq.SUBSCRIBE, b"")
    sub.bind("tcp://127.0.0.1:*")
    pub = ctx.socket(zmq.XPUB)
    pub.bind("tcp://127.0.0.1:*")
    out("ports %s %s" % (port_of(sub), port_of(pub)))
    poller = zmq.Poller()
    poller.register(sub, zmq.POLLIN)
    poller.register(pub, zmq.POLLIN)
    probed = subscribed = sent = False
    n = 0
    while True:
        for sock, _ in poller.poll():
            if sock is pub:
                if pub.recv() == b"\x01Cancel":
                    subscribed = True
                continue
            frames = sub.recv_multipart()
            if frames[0] == b"probe":
                probed = True
                out("probe")
                continue
            with open(os.path.join(folder, str(n)), "wb") as f:
                f.write(frames[-1])
            out("%d %s %d" % (n, frames[0].decode(), len(frames)))
            n += 1
        if probed and subscribed and not sent:
            for c in cancels:
                pub.send_multipart([b"Cancel", c.encode()])
            sent = True
def publisher():
    ctx = zmq.Context()
    pub = ctx.socket(zmq.XPUB)
    pub.bind("tcp://127.0.0.1:*")
    out("port " + port_of(pub))
    # An XPUB hears each subscription, so nothing is sent before the subscriber is there.
    frame = pub.recv()
    out("subscribed " + frame[1:].decode())
    n = 0
    for line in sys.stdin:
        pub.send_multipart([b"Cancel", line.rstrip("\n").encode()])
        out("sent %d" % n)
        n += 1
    pub.close(linger=-1)
    ctx.term()


def router(answers):
    ctx = zmq.Context()
    sock = ctx.socket(zmq.ROUTER)
    sock.bind("tcp://127.0.0.1:*")
    out("port " + port_of(sock))
    n = 0
    while True:
        frames = sock.recv_multipart()
        identity, rest = frames[0], frames[1:]
        topic = rest[1].decode() if len(rest) > 1 else ""
        out("request %d %d %s %s" % (n, len(rest), rest[0].decode(), topic))
        answer = answers[min(n, len(answers) - 1)]
        n += 1
        if answer == "ACK":
            sock.send_multipart([identity, rest[0], b"ACK"])
        elif answer == "NACK":
            sock.send_multipart([identity, rest[0], b"NACK"])
        elif answer == "WRONGID":
            sock.send_multipart([identity, b"0_0_0", b"ACK"])


if __name__ == "__main__":
    if sys.argv[1] == "keys":
        keys()
    elif sys.argv[1] in ("proxy", "late"):
        proxy(sys.argv[2], int(sys.argv[3]), sys.argv[4] if len(sys.argv) > 4 else "", sys.argv[1] == "late")
    elif sys.argv[1] == "bus":
        bus(sys.argv[2], sys.argv[3:])
    elif sys.argv[1] == "publisher":
        publisher()
    elif sys.argv[1] == "public":
        public(sys.argv[2])
    elif sys.argv[1] == "curveclient":
        curveclient(*sys.argv[2:6])
    elif sys.argv[1] == "router":
        router(sys.argv[2:])
