// Stream descriptors, named pipes.
#include "quillet/base/streamdesc.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/ipaddr.h"
#include "quillet/base/output.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{

void message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void message(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (output *o = output::global())
        o->vmessage(1, 1, true, false, fmt, ap);
    else {
        vfprintf(stderr, fmt, ap);
        fputc('\n', stderr);
    }
    va_end(ap);
}

// A C-notation number covering the whole text, else -1.
long cnumber(const char *s)
{
    if (!*s) return -1;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 0);
    if (errno || *end || v < 0) return -1;
    return v;
}

bool isloopback(const ipaddress &a)
{
    return (a.isv4() && a.address[12] == 127) || memcmp(a.address, ip_v6loopback.address, 16) == 0;
}

// A new socket connected to the first of addrs that takes the connection, or -1.
int connectany(const std::vector<ipaddress> &addrs)
{
    for (const ipaddress &a : addrs) {
        sockaddr_storage ss = {};
        socklen_t len = 0;
        a.tosockaddr(ss, len);
        if (len == 0) continue;
        int fd = socket(sockaddr_family_default(), SOCK_STREAM, 0);
        if (fd < 0) {
            message("Unable to create socket");
            return -1;
        }
        if (connect(fd, (sockaddr *)&ss, len) == 0) return fd;
        debug::print("uwrapper::open_streamdesc() connect to %s failed with '%s'", a.text().c_str(),
                     ustrerror(errno).c_str());
        ::close(fd);
    }
    return -1;
}

// Listening sockets on every one of addrs this host has, so that a peer given
// the same name reaches us whichever address it tries first. Empty (after a
// message) when one is taken or none could be bound.
std::vector<int> listenall(const std::vector<ipaddress> &addrs)
{
    std::vector<int> fds;
    auto fail = [&fds] {
        for (int fd : fds)
            ::close(fd);
        fds.clear();
        return fds;
    };
    for (const ipaddress &a : addrs) {
        sockaddr_storage ss = {};
        socklen_t len = 0;
        a.tosockaddr(ss, len);
        if (len == 0) continue;
        int fd = socket(sockaddr_family_default(), SOCK_STREAM, 0);
        if (fd < 0) {
            message("Unable to create socket");
            return fail();
        }
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd, (sockaddr *)&ss, len) != 0) {
            int e = errno;
            ::close(fd);
            // A name may list an address this host has not configured (::1 without IPv6).
            if (e == EADDRNOTAVAIL || e == EAFNOSUPPORT) {
                debug::print("uwrapper::open_streamdesc() %s not available: '%s'", a.text().c_str(),
                             ustrerror(e).c_str());
                continue;
            }
            message("Socket bind failed with '%s'", ustrerror(e).c_str());
            return fail();
        }
        if (listen(fd, 0) != 0) {
            message("Socket listen failed with '%s'", ustrerror(errno).c_str());
            ::close(fd);
            return fail();
        }
        fds.push_back(fd);
    }
    if (fds.empty()) message("Socket bind failed: no address to listen on");
    return fds;
}

int opensocket(const char *text, bool listening, int timeout)
{
    ustring host;
    const char *portpart = text + 1;
    if (text[1] == ':' || text[1] == ';') {
        const char *h = text + 2;
        const char *sep = strchr(h, ':');
        if (!sep) sep = strchr(h, ';');
        if (!sep) return -1;
        host = ustring(h, (int)(sep - h));
        portpart = sep + 1;
    }
    bool existing = portpart[0] == '&';
    long num = cnumber(existing ? portpart + 1 : portpart);
    if (num < 0 || (!existing && (num == 0 || num > 65535))) return -1;

    bool namedhost = !host.empty();
    std::vector<ipaddress> addrs;
    if (namedhost) addrs = resolveaddresses(host, AF_UNSPEC, listening);
    if (addrs.empty()) {
        namedhost = false;
        addrs = resolveaddresses("localhost", AF_UNSPEC, listening);
    }
    if (addrs.empty()) return -1;
    std::vector<ipaddress> unique;
    for (ipaddress &a : addrs) {
        a.port = (uint16_t)num;
        bool seen = false;
        for (const ipaddress &u : unique)
            seen = seen || u == a;
        if (!seen) unique.push_back(a);
    }

    if (!listening) {
        if (!existing) return connectany(unique);
        // An existing socket is connected by the caller's own rules: only the first address.
        int fd = (int)num;
        sockaddr_storage ss = {};
        socklen_t len = 0;
        for (size_t i = 0; i < unique.size() && len == 0; i++)
            unique[i].tosockaddr(ss, len);
        if (len == 0 || connect(fd, (sockaddr *)&ss, len) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    std::vector<int> fds;
    if (existing)
        fds.push_back((int)num);
    else
        fds = listenall(unique);
    if (fds.empty()) return -1;
    debug::print("uwrapper::open_streamdesc() waiting for a peer on %zu socket(s)", fds.size());
    auto closeall = [&fds] {
        for (int fd : fds)
            ::close(fd);
    };
    std::vector<pollfd> polled(fds.size());
    for (;;) {
        for (size_t i = 0; i < fds.size(); i++)
            polled[i] = {fds[i], POLLIN, 0};
        int rc = poll(polled.data(), polled.size(), timeout * 1000);
        if (rc < 0) {
            if (errno == EINTR) continue;
            message("Socket select failed with '%s'", ustrerror(errno).c_str());
            closeall();
            return -1;
        }
        if (rc == 0) {
            message("Socket open timeout");
            closeall();
            return -1;
        }
        size_t ready = 0;
        while (polled[ready].revents == 0)
            ready++;
        sockaddr_storage peer = {};
        socklen_t plen = sizeof peer;
        int c = accept(fds[ready], (sockaddr *)&peer, &plen);
        if (c < 0) {
            message("Socket accept failed with '%s'", ustrerror(errno).c_str());
            closeall();
            return -1;
        }
        ipaddress from((sockaddr *)&peer, plen);
        debug::print("uwrapper::open_streamdesc() accepted peer %s", from.text().c_str());
        // Without a named host the descriptor is for this machine's own
        // programs: a connection from elsewhere is refused and the wait goes on.
        if (!namedhost && !isloopback(from)) {
            debug::print("uwrapper::open_streamdesc() refused non-loopback peer %s", from.text().c_str());
            ::close(c);
            continue;
        }
        closeall();
        return c;
    }
}

int64_t pipeordinal;

} // namespace

int uwrapper::open_streamdesc(const ustring &desc, bool forwriting, int timeout)
{
    const char *text = desc.c_str();
    if (desc.length() < 2) return -1;
    switch (text[0]) {
    case '&':
        return (int)cnumber(text + 1);
    case ':':
    case ';':
        return opensocket(text, text[0] == ';', timeout);
    case '|': {
        const char *rest = text + 1;
        const char *slash = strrchr(rest, '/');
        ustring folder = slash ? ustring(rest, (int)(slash - rest + (slash == rest ? 1 : 0))) : ustring();
        ustring name = slash ? ustring(slash + 1) : ustring(rest);
        int result = -1;
        namedpipe pipe(forwriting ? namedpipe::writedir : namedpipe::readdir, upath());
        if (pipe.create(forwriting ? namedpipe::writedir : namedpipe::readdir, folder, name)) {
            debug::print("%s() Pipe path '%s'", KP_FUNC, pipe.getpath().unix_image().c_str());
            debug::print("%s() Waiting for peer connect", KP_FUNC);
            bool ok = pipe.open();
            debug::print(ok ? "uwrapper::open_streamdesc(Peer connected!"
                            : "uwrapper::open_streamdesc(Connection failed");
            if (ok) result = dup(pipe.descriptor());
        }
        if (result < 0)
            message("Unable to create/connect namedpipe '%s'", pipe.getpath().unix_image().c_str());
        return result;
    }
    default: {
        const char *path = text[0] == ' ' ? text + 1 : text;
        int fd = forwriting ? ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0660) : ::open(path, O_RDONLY, 0660);
        if (fd < 0) message("Unable to open file '%s'", path);
        return fd;
    }
    }
}

namedpipe::namedpipe(int direction, const upath &path)
    : direction(direction), path(path), openflag(false), fd(-1), fp(nullptr), created(false)
{
}

namedpipe::~namedpipe()
{
    close();
    if (created) path.unix_image().unlink();
}

bool namedpipe::create(int dir, const ustring &folder, const ustring &name)
{
    if (dir != readdir && dir != writedir) {
        message("Illegal direction specified in named pipe '%s' creation", path.unix_image().c_str());
        return false;
    }
    direction = dir;
    ustring base = folder.empty() ? ustring("/tmp") : folder;
    ustring full;
    if (!name.empty() && name.c_str()[0] == '/')
        full = name;
    else if (!name.empty())
        full = ustring::sprintf("%s/%s", base.c_str(), name.c_str());
    else {
        time_t now = time(nullptr);
        struct tm t;
        gmtime_r(&now, &t);
        full = ustring::sprintf("%s/namedpipe-process%d-ordinal%ld-datetime%04d%02d%02d_%02d%02d%02d.pipe",
                                base.c_str(), (int)syscall(SYS_gettid), (long)pipeordinal++, t.tm_year + 1900,
                                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    }
    path = upath(full);
    fp = nullptr;
    // mkfifo refuses an existing path (a planted link or file is never reused
    // or removed), and only a pipe made here is removed at destruction.
    if (mkfifo(full.c_str(), 0700) != 0) {
        message("Unable to create named pipe '%s' because of '%s'", full.c_str(), ustrerror(errno).c_str());
        return false;
    }
    created = true;
    return true;
}

bool namedpipe::open()
{
    ustring p = path.unix_image();
    int flags = (direction == writedir ? O_WRONLY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC;
    int d = ::open(p.c_str(), flags, 0660);
    struct stat st;
    if (d >= 0 && (fstat(d, &st) != 0 || !S_ISFIFO(st.st_mode))) {
        ::close(d);
        d = -1;
        errno = EINVAL;
    }
    if (d < 0) {
        message("Unable to open named pipe '%s' because of '%s'", p.c_str(), ustrerror(errno).c_str());
        return false;
    }
    fd = d;
    openflag = true;
    fp = fdopen(fd, direction == writedir ? "w" : "r");
    return openflag;
}

void namedpipe::close()
{
    if (fp)
        fclose(fp);
    else if (fd >= 0)
        ::close(fd);
    fp = nullptr;
    fd = -1;
    openflag = false;
}
