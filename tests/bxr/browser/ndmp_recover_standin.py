#!/usr/bin/env python3
# Stand-in of the filer's recover program bxrndmp_recover, run by the NDMP
# retrieval tests under that name. It decodes the file list on its standard
# input on its own (XDR, big-endian), restores each named path from the
# folder NDMP_STANDIN_DATA (the "filer") into the -m folder, prints a line
# per file on its standard output, and records its command line and the
# decoded records in NDMP_STANDIN_LOG (run.<pid>: "argv" and one "rec" line
# per record, fields joined by "|"; "stdin_mode", the permission bits of
# the list file it was handed). A path holding the text of
# NDMP_STANDIN_FAIL is not restored and makes it end with status 3. With
# NDMP_STANDIN_WAIT set it first says "waiting" in the log folder and waits
# for an interrupt, which it records as "interrupted" before ending.
import os
import shutil
import struct
import sys
import time


def xdr_string(data, pos):
    (n,) = struct.unpack_from(">I", data, pos)
    pos += 4
    text = data[pos:pos + n].decode("utf-8", "surrogateescape")
    pos += (n + 3) & ~3
    return text, pos


def main():
    args = sys.argv[1:]
    opts = {}
    i = 0
    while i < len(args):
        a = args[i]
        if a in ("-s", "-J", "-c", "-m", "-R"):
            opts[a] = args[i + 1]
            i += 2
        else:
            opts[a] = True
            i += 1
    data = sys.stdin.buffer.read()
    has_ss = "-c" in opts
    records = []
    pos = 0
    while pos < len(data):
        path, pos = xdr_string(data, pos)
        offset, fileid = struct.unpack_from(">QQ", data, pos)
        pos += 16
        rec = {"path": path, "offset": offset, "fileid": fileid}
        if has_ss:
            (rec["savetime"],) = struct.unpack_from(">q", data, pos)
            pos += 8
            rec["client"], pos = xdr_string(data, pos)
        more, another = struct.unpack_from(">II", data, pos)
        pos += 8
        rec["more"] = more
        records.append(rec)
        if not another:
            break
    trailing = len(data) - pos
    log = os.environ.get("NDMP_STANDIN_LOG")
    with open(os.path.join(log, "order"), "a") as f:
        f.write("start %d\n" % os.getpid())
    if os.environ.get("NDMP_STANDIN_WAIT"):
        try:
            open(os.path.join(log, "waiting"), "w").close()
            for _ in range(3000):
                time.sleep(0.1)
        except KeyboardInterrupt:
            open(os.path.join(log, "interrupted"), "w").close()
            sys.exit(130)
    fail = os.environ.get("NDMP_STANDIN_FAIL")
    source = os.environ.get("NDMP_STANDIN_DATA")
    status = 0
    for rec in records:
        if fail and fail in rec["path"]:
            print("cannot restore %s" % rec["path"], file=sys.stderr)
            status = 3
            continue
        if source and "-m" in opts:
            src = os.path.normpath(os.path.join(source, rec["path"]))
            dst = os.path.normpath(os.path.join(opts["-m"], rec["path"]))
            if os.path.isdir(src):
                shutil.copytree(src, dst, symlinks=True, dirs_exist_ok=True)
            else:
                os.makedirs(os.path.dirname(dst), exist_ok=True)
                shutil.copy2(src, dst, follow_symlinks=False)
        print("restored %s" % rec["path"])
    sys.stdout.flush()
    with open(os.path.join(log, "run.%d" % os.getpid()), "w") as f:
        f.write("argv %s\n" % "|".join(sys.argv[1:]))
        f.write("stdin_mode %o\n" % (os.fstat(0).st_mode & 0o7777))
        for rec in records:
            fields = [rec["path"], str(rec["offset"]), str(rec["fileid"])]
            if has_ss:
                fields += [str(rec["savetime"]), rec["client"]]
            fields.append(str(rec["more"]))
            f.write("rec %s\n" % "|".join(fields))
        f.write("trailing %d\n" % trailing)
    with open(os.path.join(log, "order"), "a") as f:
        f.write("end %d\n" % os.getpid())
    sys.exit(status)


main()
