#!/usr/bin/env python3
"""usage: trim_base_folders.py DEB FOLDER...

Takes the entries of the named folders (as the data archive names them:
./opt/, ./usr/bin/ ...) out of the Debian package DEB's data archive, in
place; every other member and entry stays as it was, in its order. dpkg
records each folder a package carries as the package's own and removes it
with the package once it is empty, /opt included where no other package
lists it; a folder the package does not carry is only required to exist."""

import gzip
import io
import lzma
import os
import sys
import tarfile

AR_MAGIC = b"!<arch>\n"


def read_ar(data):
    """The members of an ar archive as (header, name, body) triples."""
    if not data.startswith(AR_MAGIC):
        raise ValueError("not an ar archive")
    members, at = [], len(AR_MAGIC)
    while at < len(data):
        header = data[at:at + 60]
        if len(header) != 60 or header[58:60] != b"`\n":
            raise ValueError("a damaged ar member header at byte %d" % at)
        name = header[:16].decode("ascii").rstrip(" ").rstrip("/")
        size = int(header[48:58].decode("ascii"))
        body = data[at + 60:at + 60 + size]
        members.append((header, name, body))
        at += 60 + size + (size & 1)
    return members


def write_ar(members):
    out = bytearray(AR_MAGIC)
    for header, _, body in members:
        out += header[:48] + b"%-10d" % len(body) + b"`\n" + body
        if len(body) & 1:
            out += b"\n"
    return bytes(out)


def trim(tar_bytes, folders):
    """tar_bytes without the directory entries named in folders; the entries found."""
    wanted = {f.rstrip("/") or "." for f in folders}
    found = set()
    source = tarfile.open(fileobj=io.BytesIO(tar_bytes), mode="r:")
    out = io.BytesIO()
    target = tarfile.open(fileobj=out, mode="w:", format=tarfile.GNU_FORMAT)
    for entry in source:
        if entry.isdir() and entry.name in wanted:
            found.add(entry.name)
            continue
        target.addfile(entry, source.extractfile(entry) if entry.isreg() else None)
    target.close()
    return out.getvalue(), found


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__.split("\n\n")[0] + "\n")
        return 2
    deb, folders = argv[1], argv[2:]
    with open(deb, "rb") as f:
        members = read_ar(f.read())
    for i, (header, name, body) in enumerate(members):
        if not name.startswith("data.tar"):
            continue
        if name == "data.tar.gz":
            tar_bytes, found = trim(gzip.decompress(body), folders)
            body = gzip.compress(tar_bytes, compresslevel=9, mtime=0)
        elif name == "data.tar.xz":
            tar_bytes, found = trim(lzma.decompress(body), folders)
            body = lzma.compress(tar_bytes, check=lzma.CHECK_CRC64)
        elif name == "data.tar":
            body, found = trim(body, folders)
        else:
            sys.stderr.write("%s: the data archive %s is compressed in a way this does not read\n" % (deb, name))
            return 1
        members[i] = (header, name, body)
        break
    else:
        sys.stderr.write("%s: no data archive\n" % deb)
        return 1
    with open(deb + ".new", "wb") as f:
        f.write(write_ar(members))
    os.replace(deb + ".new", deb)
    print("%s: left out %s" % (deb, " ".join(sorted(found)) or "nothing"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
