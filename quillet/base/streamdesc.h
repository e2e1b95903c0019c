// Stream descriptors and named pipes. A stream-descriptor text names where an
// engine program reads or writes a stream:
//   "&N"                 an inherited descriptor N (C notation)
//   ":port", "::host:port"  a TCP connection to port (localhost without a host)
//   ";port", ";;host;port"  listen on port and accept one connection
//   ":&N", ";&N"         an existing socket N (connected, or listening)
//   "|path"              a named pipe made at path that a peer opens
//   " path", "path"      a file
// A connection tries every address the host (or localhost) resolves to in
// turn; a listening descriptor listens on every one of them this machine has,
// so that without a host it answers on both 127.0.0.1 and ::1 and takes only
// a loopback peer.
//
// Thread safety: open_streamdesc may run on any thread; a namedpipe object
// belongs to one thread.
#pragma once
#include "quillet/base/ustring.h"
#include "quillet/base/upath.h"

#include <stdio.h>

namespace uwrapper {
// The open descriptor a stream-descriptor text names, or -1 (after a message).
// timeout: seconds a listening descriptor waits for its peer.
int open_streamdesc(const ustring &text, bool forwriting, int timeout);
} // namespace uwrapper

class namedpipe {
public:
    enum { readdir = 1, writedir = 2 };
    // A pipe at path (may be empty until create).
    namedpipe(int direction, const upath &path);
    // Closes, then removes the pipe file when it was made here.
    ~namedpipe();
    namedpipe(const namedpipe &) = delete;
    namedpipe &operator=(const namedpipe &) = delete;

    // Makes the pipe file: an empty folder is "/tmp", a relative name is
    // joined to the folder, an empty name gets a generated one. A path that
    // already exists is a failure. True when the pipe was made.
    bool create(int direction, const ustring &folder, const ustring &name);
    // Opens the pipe (blocking until the peer opens the other end). Refuses a
    // link or anything that is not a FIFO.
    bool open();
    void close();
    int descriptor() const { return fd; }
    FILE *stream() const { return fp; }
    bool isopen() const { return openflag; }
    const upath &getpath() const { return path; }

private:
    int direction;
    upath path;
    bool openflag;
    int fd;
    FILE *fp;
    bool created;
};
