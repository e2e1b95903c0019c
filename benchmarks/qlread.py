#!/usr/bin/env python3
"""qlread.py LIB HOST UNIT DEST: copies every file of a storage unit of the
appliance stand-in into the plain folder DEST, read through the appliance
client library LIB (libQuoralink.so: zqp_open_dir, zqp_readdir,
zqp_open_file, zqp_read), so that what a backup stored is compared as the
library hands it back, whatever the stand-in keeps on its disk.

The stand-in's folder is ZQPSTUB_ROOT (its HOST below it); the user and
password are taken from KP_QL_USER and KP_QL_PASSWORD. Exits 1 naming the
call that failed.
"""
import ctypes
import os
import sys

DT_DIR, DT_REG = 4, 8
CHUNK = 1 << 20


class Path(ctypes.Structure):
    _fields_ = [("storage_unit", ctypes.c_char_p), ("path", ctypes.c_char_p)]


class Dirent(ctypes.Structure):
    _fields_ = [("inode", ctypes.c_int32), ("position", ctypes.c_int32), ("namelen", ctypes.c_uint16),
                ("type", ctypes.c_uint8), ("name", ctypes.c_char * 1021)]


class Stat(ctypes.Structure):
    _fields_ = [("dev", ctypes.c_uint32), ("pad0", ctypes.c_uint32), ("ino", ctypes.c_uint64),
                ("nlink", ctypes.c_uint32), ("mode", ctypes.c_uint32), ("uid", ctypes.c_uint32),
                ("gid", ctypes.c_uint32), ("rdev", ctypes.c_uint32), ("pad1", ctypes.c_uint32),
                ("size", ctypes.c_uint64), ("blksize", ctypes.c_uint64), ("blocks", ctypes.c_uint64),
                ("atime", ctypes.c_uint32), ("mtime", ctypes.c_uint32), ("ctime", ctypes.c_uint32),
                ("pad2", ctypes.c_uint32)]


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__.splitlines()[0])
    libpath, host, unit, dest = sys.argv[1:]
    lib = ctypes.CDLL(libpath)
    lib.zqp_errstr.restype = ctypes.c_char_p

    def check(rc, what):
        if rc != 0:
            text = lib.zqp_errstr(rc) or b""
            sys.exit(f"qlread: {what}: {rc} {text.decode(errors='replace')}")

    check(lib.zqp_init(b"qlread"), "zqp_init")
    inst = ctypes.c_int(-1)
    check(lib.zqp_instance_create(0, None, ctypes.byref(inst)), "zqp_instance_create")
    # The connection record of version 4 (user, password, storage unit), zeroed.
    config = ctypes.create_string_buffer(4352)
    for offset, size, text in ((0, 32, os.environ.get("KP_QL_USER", "")),
                               (32, 64, os.environ.get("KP_QL_PASSWORD", "")), (96, 51, unit)):
        value = text.encode()
        if len(value) >= size:
            sys.exit(f"qlread: '{text[:20]}...' is too long")
        ctypes.memmove(ctypes.addressof(config) + offset, value, len(value))
    cd = ctypes.c_int(-1)
    check(lib.zqp_connect_with_config(inst, host.encode(), 0, 4, config, ctypes.byref(cd)), "connect")

    def copy(rel, target):
        p = Path(unit.encode(), rel.encode())
        fd = ctypes.c_int(-1)
        check(lib.zqp_open_file(cd, ctypes.byref(p), 0, 0, ctypes.byref(fd)), f"open {rel}")
        st = Stat()
        check(lib.zqp_fstat64(fd, ctypes.byref(st)), f"fstat {rel}")
        buf = ctypes.create_string_buffer(CHUNK)
        done = ctypes.c_uint64(0)
        offset = 0
        with open(target, "wb") as out:
            while offset < st.size:
                want = min(CHUNK, st.size - offset)
                check(lib.zqp_read(fd, buf, ctypes.c_uint64(want), ctypes.c_uint64(offset), ctypes.byref(done)),
                      f"read {rel} at {offset}")
                if done.value == 0:
                    sys.exit(f"qlread: {rel} ends at {offset} of {st.size} bytes")
                out.write(buf.raw[:done.value])
                offset += done.value
        check(lib.zqp_close_file(fd), f"close {rel}")

    def walk(rel, target):
        os.makedirs(target, exist_ok=True)
        p = Path(unit.encode(), rel.encode())
        handle = ctypes.c_uint32(0)
        check(lib.zqp_open_dir(cd, ctypes.byref(p), ctypes.byref(handle)), f"open folder '{rel}'")
        entries = []
        e = Dirent()
        while lib.zqp_readdir(handle, ctypes.byref(e)) == 0:
            name = e.name.decode(errors="surrogateescape")
            if name not in (".", ".."):
                entries.append((name, e.type))
        check(lib.zqp_close_dir(handle), f"close folder '{rel}'")
        for name, kind in sorted(entries):
            child = f"{rel}/{name}" if rel else name
            if kind == DT_DIR:
                walk(child, os.path.join(target, name))
            elif kind == DT_REG:
                copy(child, os.path.join(target, name))

    walk("", dest)
    lib.zqp_disconnect(cd)
    lib.zqp_instance_destroy(inst)
    lib.zqp_shutdown()


if __name__ == "__main__":
    main()
