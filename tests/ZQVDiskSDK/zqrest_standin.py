#!/usr/bin/env python3
"""HTTPS stand-in of the appliance's REST interface for the virtual-disk
library's tests.

zqrest_standin.py CERT KEY CONFIG RECORD PORTFILE

Listens on 127.0.0.1 (a free port, written to PORTFILE once listening) with
the certificate CERT and key KEY. CONFIG is a JSON file read again for every
request: {"users": {name: password}, "routes": {"METHOD /path?query": [answer,
...]}}; an answer is {"status": n, "headers": {..}, "body": text} and the
answers of a route are used in turn, the last one again and again. Without a
route, POST /rest/v1.0/auth checks the login body against "users" and answers
with the token and uuid headers, DELETE /rest/v1.0/auth ends the token, and
any other request needs a live token. Every request is appended to RECORD as
one JSON line: method, path, headers (in order) and body.

With "images": {"count": n, "fail": [guid, ...]} in CONFIG the stand-in also
keeps n static images "guid-0000" ... (names "image-0000" ...): the paged
listing GET .../static-images?page=P&size=S and the detail GET
/rest/v3.0/.../static-images/GUID answer from them (a guid in "fail" answers
its detail with a code). Requests are served on threads of their own.
"""
import http.server
import json
import re
import ssl
import sys
import threading

cert, key, config_path, record_path, port_file = sys.argv[1:6]
tokens = set()
used = {}
counter = [0]
last_config = [None]
lock = threading.Lock()

IMAGES = "/rest/v2.0/zq-systems/0/protocols/vdisk/static-images"
DETAIL = "/rest/v3.0/zq-systems/0/protocols/vdisk/static-images/"


def image_detail(i):
    return {"guid": "guid-%04d" % i, "name": "image-%04d" % i, "pool_name": "pool1",
            "devgrp_name": "group-%d" % (i % 7), "device_name": "device-%04d" % i,
            "geometry": {"num_heads": 16, "sectors_per_track": 63, "num_cylinders": 1000 + i},
            "property": [{"key": "index", "value": str(i)}]}


def catalogue(images, path):
    """The answer of the image catalogue to a GET of path, or None."""
    n = images.get("count", 0)
    m = re.fullmatch(re.escape(IMAGES) + r"\?page=(\d+)&size=(\d+)", path)
    if m:
        page, size = int(m.group(1)), int(m.group(2))
        items = [{"guid": "guid-%04d" % i, "name": "image-%04d" % i}
                 for i in range(page * size, min(n, (page + 1) * size))]
        return 200, {"static_image": items,
                     "paging_info": {"total_entries": n, "page_entries": len(items)}}
    if path.startswith(DETAIL):
        guid = path[len(DETAIL):]
        m = re.fullmatch(r"guid-(\d{4})", guid)
        if m and int(m.group(1)) < n:
            if guid in images.get("fail", []):
                return 200, {"code": 5, "details": "image busy"}
            return 200, image_detail(int(m.group(1)))
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=None):
        data = body.encode("utf-8", "surrogateescape")
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "surrogateescape") if length else ""
        with lock:
            with open(record_path, "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path,
                                    "headers": [[k, v] for k, v in self.headers.items()],
                                    "body": body}) + "\n")
            with open(config_path) as f:
                text = f.read()
            # A new configuration starts its answers from the first again.
            if text != last_config[0]:
                last_config[0] = text
                used.clear()
            config = json.loads(text)
            route = self.command + " " + self.path
            answers = config.get("routes", {}).get(route)
            a = None
            if answers:
                n = used.get(route, 0)
                used[route] = n + 1
                a = answers[min(n, len(answers) - 1)]
        if a is not None:
            return self.answer(a.get("status", 200), a.get("body", ""), a.get("headers"))
        if self.path == "/rest/v1.0/auth" and self.command == "POST":
            try:
                login = json.loads(body)
            except ValueError:
                login = None
            users = config.get("users", {})
            if (isinstance(login, dict) and list(login) == ["username", "password"]
                    and users.get(login["username"]) == login["password"]):
                counter[0] += 1
                token = "token-%d" % counter[0]
                tokens.add(token)
                return self.answer(201, json.dumps({"username": login["username"]}),
                                   {"X-ZQ-AUTH-TOKEN": token, "X-ZQ-UUID": "uuid-%d" % counter[0]})
            return self.answer(401, json.dumps({"code": 189, "details": "Authentication failed"}))
        token = self.headers.get("X-ZQ-AUTH-TOKEN")
        if token not in tokens:
            return self.answer(401, json.dumps({"code": 190, "details": "Not logged in"}))
        if self.path == "/rest/v1.0/auth" and self.command == "DELETE":
            tokens.discard(token)
            return self.answer(200, "{}")
        if self.command == "GET" and "images" in config:
            found = catalogue(config["images"], self.path)
            if found:
                return self.answer(found[0], json.dumps(found[1]))
        return self.answer(404, json.dumps({"code": 404, "details": "No such path"}))

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any


class Server(http.server.ThreadingHTTPServer):
    request_queue_size = 64
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
