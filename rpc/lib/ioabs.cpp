/*
** The socket and copying kinds of the I/O abstraction objects, with the
** write-behind buffer of the socket kind and the classification of errors.
*/
#include "rpc/lib/ioabs.h"

#include "liblocal/kp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

/* The socket kind. */
struct ioabs_socket {
    // Must stay the first member: callers hold a pointer to base, and sock_of casts it back to the
    // whole object.
    ioabstraction base;     /* ops and error record */
    int fd;                 /* the connected socket */
    int owned;              /* close fd on destroy */
    int closed;             /* close has run */
    int writebehind;        /* buffer writes that would block */
    char *buf;              /* write-behind buffer, or null */
    // The pending bytes are buf[start] up to but not including buf[end], with start <= end <= cap.
    // Writing out advances start, and appending advances end.
    size_t start;           /* first pending byte in buf */
    size_t end;             /* byte after the last pending one */
    size_t cap;             /* bytes of buf */
    ioabs_notify_fn notify; /* write-state notifier, or null */
};

/* The copying kind. */
struct ioabs_copy {
    // Must stay first, as in the socket kind, because copy_of relies on the same cast.
    ioabstraction base;   /* ops and the inner object's copied error record */
    ioabstraction *inner; /* the wrapped object, owned */
    int readfd;           /* copy of the bytes read, or -1 */
    int wrotefd;          /* copy of the bytes written, or -1 */
};

inline ioabs_socket *sock_of(ioabstraction *io)
{
    return reinterpret_cast<ioabs_socket *>(io);
}

inline ioabs_copy *copy_of(ioabstraction *io)
{
    return reinterpret_cast<ioabs_copy *>(io);
}

inline void set_error(ioabstraction *io, int kind, int err)
{
    io->error.kind = kind;
    io->error.err = err;
}

// A closed object refuses with kind 5 and EBADF.
bool refuse_closed(ioabs_socket *s)
{
    if (!s->closed) return false;
    set_error(&s->base, IOABS_ERR_GONE, EBADF);
    return true;
}

// One write that never raises SIGPIPE; descriptors that are not sockets fall back to write.
ssize_t put(int fd, const void *buf, size_t len)
{
    ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = write(fd, buf, len);
    return n;
}

inline bool would_block(int err)
{
    // ENOMEM and EINPROGRESS count as temporary too, so a write that meets them can be buffered
    // and a read reports kind 1 instead of kind 7.
    return err == EAGAIN || err == EWOULDBLOCK || err == ENOMEM || err == EINPROGRESS;
}

inline size_t pending(const ioabs_socket *s)
{
    return s->end - s->start;
}

// Appends len bytes behind the pending ones; false (errno set) when no room can be made.
bool append(ioabs_socket *s, const void *data, size_t len)
{
    size_t have = pending(s);
    // Leaves room for one step, so neither the sum nor the rounding below can overflow.
    if (len > SIZE_MAX - have - IOABS_PENDING_STEP) {
        errno = ENOMEM;
        return false;
    }
    size_t need = have + len;
    if (need > s->cap) {
        // Rounds up to whole steps: 100 pending bytes and 9000 new ones need 9100, which gives
        // 16384. The old buffer is freed after the copy, so a failed malloc leaves the pending
        // bytes intact.
        size_t size = (need + IOABS_PENDING_STEP - 1) / IOABS_PENDING_STEP * IOABS_PENDING_STEP;
        char *bigger = static_cast<char *>(malloc(size));
        if (bigger == nullptr) return false;
        if (have > 0) memcpy(bigger, s->buf + s->start, have);
        free(s->buf);
        s->buf = bigger;
        s->cap = size;
        s->start = 0;
        s->end = have;
    } else if (s->end + len > s->cap) {
        // There is room in total but not behind end. With start 6000, end 8000 and 1000 new bytes
        // in 8192, the 2000 pending bytes slide to the front. The ranges may overlap, hence
        // memmove.
        memmove(s->buf, s->buf + s->start, have);
        s->start = 0;
        s->end = have;
    }
    memcpy(s->buf + s->end, data, len);
    s->end += len;
    // The notifier runs on the change from empty to pending, not on each further append.
    if (have == 0 && s->notify != nullptr) s->notify(s->fd, IOABS_STATE_PENDING);
    return true;
}

// Writes pending bytes while the socket takes them; the number still pending.
size_t write_out(ioabs_socket *s)
{
    if (pending(s) == 0) return 0;
    while (pending(s) > 0) {
        ssize_t n = put(s->fd, s->buf + s->start, pending(s));
        // start has moved past the bytes already taken, so the next call resumes at the first
        // unsent one.
        if (n <= 0) return pending(s);
        s->start += (size_t)n;
    }
    // A buffer that grew is replaced by one of a single step. If that allocation fails the large
    // one is simply kept, because the data has already gone out.
    if (s->cap > IOABS_PENDING_STEP) {
        char *smaller = static_cast<char *>(malloc(IOABS_PENDING_STEP));
        if (smaller != nullptr) {
            free(s->buf);
            s->buf = smaller;
            s->cap = IOABS_PENDING_STEP;
        }
    }
    s->start = s->end = 0;
    if (s->notify != nullptr) s->notify(s->fd, IOABS_STATE_DRAINED);
    return 0;
}

ssize_t sock_read(ioabstraction *io, void *buf, size_t size)
{
    ioabs_socket *s = sock_of(io);
    set_error(io, IOABS_ERR_NONE, 0);
    if (refuse_closed(s)) return -1;
    ssize_t n = read(s->fd, buf, size);
    if (n > 0) return n;
    if (n == 0) {
        set_error(io, IOABS_ERR_GONE, ECONNRESET);
        return 0;
    }
    int err = errno;
    // A reset is reported like the end of input, with result 0 and kind 5, so callers need a
    // single test for a peer that has gone.
    if (err == ECONNRESET) {
        set_error(io, IOABS_ERR_GONE, err);
        return 0;
    }
    set_error(io,
              would_block(err) ? IOABS_ERR_READ_BLOCK
              : err == EINTR   ? IOABS_ERR_INTR
                               : IOABS_ERR_UNEXPECTED,
              err);
    return -1;
}

ssize_t sock_write(ioabstraction *io, const void *buf, size_t len)
{
    ioabs_socket *s = sock_of(io);
    set_error(io, IOABS_ERR_NONE, 0);
    if (refuse_closed(s)) return -1;
    // The result has to fit in ssize_t, so an oversized request is cut and the caller sees the
    // smaller count.
    if (len > SSIZE_MAX) len = SSIZE_MAX;
    // Bytes still waiting keep their order: the new ones queue behind them.
    if (s->writebehind && write_out(s) > 0) {
        if (!append(s, buf, len)) {
            set_error(io, IOABS_ERR_UNEXPECTED, errno);
            return -1;
        }
        return (ssize_t)len;
    }
    ssize_t n = put(s->fd, buf, len);
    // A short count is returned as it is, even with write-behind on, and the caller has to offer
    // the rest again.
    if (n >= 0) return n;
    int err = errno;
    if (would_block(err)) {
        // Nothing was sent, so the whole block can be queued and reported as taken. Without
        // write-behind, or when append finds no memory, the caller gets kind 2 with the error of
        // the write.
        if (s->writebehind && append(s, buf, len)) return (ssize_t)len;
        set_error(io, IOABS_ERR_WRITE_BLOCK, err);
        return -1;
    }
    set_error(io,
              err == EINTR        ? IOABS_ERR_INTR
              : err == ECONNRESET ? IOABS_ERR_GONE
                                  : IOABS_ERR_UNEXPECTED,
              err);
    return -1;
}

int sock_wait(ioabstraction *io, int direction, const int *timeout)
{
    ioabs_socket *s = sock_of(io);
    set_error(io, IOABS_ERR_NONE, 0);
    if (refuse_closed(s)) return 0;
    if (direction != IOABS_WAIT_READ && direction != IOABS_WAIT_WRITE) {
        set_error(io, IOABS_ERR_INVALID, EINVAL);
        return 0;
    }
    short events = direction == IOABS_WAIT_READ ? (POLLIN | POLLRDNORM) : (POLLOUT | POLLWRNORM);
    int ms = -1;
    // Converts seconds to milliseconds: 5 becomes 5000, and zero or a negative value polls without
    // waiting. From INT_MAX / 1000 upwards the product could overflow, so INT_MAX is used instead.
    // A null pointer leaves -1, which waits without limit.
    if (timeout != nullptr) ms = *timeout <= 0 ? 0 : *timeout >= INT_MAX / 1000 ? INT_MAX : *timeout * 1000;
    struct pollfd p = {s->fd, events, 0};
    int r = poll(&p, 1, ms);
    if (r == 0) {
        set_error(io, IOABS_ERR_TIMEOUT, ETIMEDOUT);
        return 0;
    }
    if (r < 0) {
        set_error(io, errno == EINTR ? IOABS_ERR_INTR : IOABS_ERR_UNEXPECTED, errno);
        return 0;
    }
    return (p.revents & events) != 0;
}

// Closes the descriptor even if the object does not own it. Pending write-behind bytes are not
// written here, so a caller that needs them sent must flush first.
int sock_close(ioabstraction *io, int linger)
{
    ioabs_socket *s = sock_of(io);
    set_error(io, IOABS_ERR_NONE, 0);
    if (refuse_closed(s)) return 0;
    if (linger) {
        struct linger l = {1, 60};
        setsockopt(s->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    int r = close(s->fd);
    int err = errno;
    // Marked closed even when close reported an error, so that the number, which the system may
    // hand out again, is never closed a second time by destroy.
    s->closed = 1;
    s->owned = 0;
    if (r != 0) {
        set_error(io, IOABS_ERR_UNEXPECTED, err);
        return 0;
    }
    return 1;
}

void sock_get_last_error(ioabstraction *io, ioabs_error *out)
{
    // Does not reset the record, unlike the other operations, so it can be called repeatedly and
    // also after close.
    if (out != nullptr) *out = io->error;
}

int sock_control(ioabstraction *io, int request, void *arg)
{
    ioabs_socket *s = sock_of(io);
    set_error(io, IOABS_ERR_NONE, 0);
    if (refuse_closed(s)) return 0;
    // Flush is the one request that may come without an argument; the others read or write through
    // the pointer.
    if (arg == nullptr && request != IOABS_CTL_FLUSH) {
        set_error(io, IOABS_ERR_INVALID, EINVAL);
        return 0;
    }
    switch (request) {
    case IOABS_CTL_SET_OWNED:
        s->owned = *static_cast<int *>(arg) != 0;
        return 1;
    case IOABS_CTL_GET_FD:
        *static_cast<int *>(arg) = s->fd;
        return 1;
    case IOABS_CTL_SET_WRITEBEHIND:
        s->writebehind = *static_cast<int *>(arg) != 0;
        return 1;
    case IOABS_CTL_FLUSH: {
        // Returns 1 even when bytes remain, so the count passed back through arg is what shows
        // whether the buffer is empty.
        size_t left = write_out(s);
        if (arg != nullptr) *static_cast<size_t *>(arg) = left;
        return 1;
    }
    case IOABS_CTL_PENDING:
        *static_cast<size_t *>(arg) = pending(s);
        return 1;
    }
    set_error(io, IOABS_ERR_INVALID, EINVAL);
    return 0;
}

void sock_destroy(ioabstraction *io)
{
    ioabs_socket *s = sock_of(io);
    // A closed descriptor may already name another file: nothing more is written to it.
    if (s->writebehind && !s->closed) write_out(s);
    free(s->buf);
    if (s->owned && !s->closed) close(s->fd);
    free(s);
}

const ioabs_ops socket_ops = {sock_read,           sock_write,   sock_wait,   sock_close,
                              sock_get_last_error, sock_control, sock_destroy};

/* ---- copying kind ---- */

inline void take_error(ioabs_copy *c)
{
    // Copies the inner object's record into this one, so that copy_get_last_error can answer from
    // its own base. It has to run after each inner call, or the caller would see an older error.
    ioabs_get_last_error(c->inner, &c->base.error);
}

// Writes every byte to a copy file; its failures do not touch the channel.
void copy_out(int fd, const void *data, ssize_t n)
{
    const char *p = static_cast<const char *>(data);
    // Does nothing for a descriptor of -1 or a count of 0 or -1, so callers can pass the result of
    // a failed read or write straight in.
    while (fd >= 0 && n > 0) {
        ssize_t w = write(fd, p, (size_t)n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= w;
    }
}

void close_copies(ioabs_copy *c)
{
    if (c->readfd >= 0) close(c->readfd);
    if (c->wrotefd >= 0) close(c->wrotefd);
    // Resetting to -1 lets destroy run after close without closing the same numbers twice, and it
    // makes copy_out skip them.
    c->readfd = c->wrotefd = -1;
}

ssize_t copy_read(ioabstraction *io, void *buf, size_t size)
{
    ioabs_copy *c = copy_of(io);
    ssize_t n = ioabs_read(c->inner, buf, size);
    take_error(c);
    copy_out(c->readfd, buf, n);
    return n;
}

ssize_t copy_write(ioabstraction *io, const void *buf, size_t len)
{
    ioabs_copy *c = copy_of(io);
    ssize_t n = ioabs_write(c->inner, buf, len);
    take_error(c);
    // Copies the n bytes the inner object took, not len. Bytes that it buffers are recorded at
    // this point, not when they reach the socket.
    copy_out(c->wrotefd, buf, n);
    return n;
}

int copy_wait(ioabstraction *io, int direction, const int *timeout)
{
    ioabs_copy *c = copy_of(io);
    int r = ioabs_wait(c->inner, direction, timeout);
    take_error(c);
    return r;
}

int copy_close(ioabstraction *io, int linger)
{
    ioabs_copy *c = copy_of(io);
    int r = ioabs_close(c->inner, linger);
    take_error(c);
    close_copies(c);
    return r;
}

void copy_get_last_error(ioabstraction *io, ioabs_error *out)
{
    if (out != nullptr) *out = io->error;
}

int copy_control(ioabstraction *io, int request, void *arg)
{
    ioabs_copy *c = copy_of(io);
    int r = ioabs_control(c->inner, request, arg);
    take_error(c);
    return r;
}

void copy_destroy(ioabstraction *io)
{
    ioabs_copy *c = copy_of(io);
    // The inner object is owned, so it goes too. If it still writes out buffered bytes, these are
    // already in the copy file from the time they were accepted.
    ioabs_destroy(c->inner);
    close_copies(c);
    free(c);
}

const ioabs_ops copy_ops = {copy_read,           copy_write,   copy_wait,   copy_close,
                            copy_get_last_error, copy_control, copy_destroy};

// A copy file "<prefix><word>.<address>.XXXXXX", mode 0600; -1 with errno set.
int open_copy(const char *prefix, const char *word, const void *object)
{
    // The first call measures the name and the second fills a buffer with one more byte for the
    // terminator. The name has to be writable, since a mkstemp-style call replaces the X
    // characters in place.
    int n = snprintf(nullptr, 0, "%s%s.%p.%s", prefix, word, object, "XXXXXX");
    if (n < 0) return -1;
    char *name = static_cast<char *>(malloc((size_t)n + 1));
    if (name == nullptr) return -1;
    snprintf(name, (size_t)n + 1, "%s%s.%p.%s", prefix, word, object, "XXXXXX");
    int fd = kp_mkstemp(name);
    // Keeps the errno of the open across free, because ioabs_copy_create builds its error from it.
    int err = errno;
    free(name);
    errno = err;
    return fd;
}

} // namespace

errinfo *ioabs_socket_create(ioabstraction **out, int fd, ioabs_notify_fn notify)
{
    if (out == nullptr || fd < 0) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    int flags = fcntl(fd, F_GETFL);
    // The other flags are kept by adding O_NONBLOCK to the current set. Write-behind depends on
    // this mode, since a blocking descriptor would stall in the write instead of reporting that it
    // would block.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return err_set(ERR_TYPE_SYSTEM, errno);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ioabs_socket *s = static_cast<ioabs_socket *>(calloc(1, sizeof(*s)));
    if (s == nullptr) return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    s->base.ops = &socket_ops;
    s->fd = fd;
    // Ownership of the descriptor starts here. On the error returns above, it stays with the
    // caller and is not closed.
    s->owned = 1;
    s->notify = notify;
    *out = &s->base;
    return nullptr;
}

errinfo *ioabs_copy_create(ioabstraction **out, ioabstraction *inner, const char *prefix)
{
    if (out == nullptr || inner == nullptr || prefix == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    ioabs_copy *c = static_cast<ioabs_copy *>(calloc(1, sizeof(*c)));
    if (c == nullptr) return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    c->base.ops = &copy_ops;
    c->inner = inner;
    // calloc left both descriptors at 0, which is a valid number. Both must be set before
    // close_copies may run, or it would close descriptor 0.
    c->readfd = open_copy(prefix, "read", c);
    c->wrotefd = c->readfd >= 0 ? open_copy(prefix, "wrote", c) : -1;
    // Testing the second descriptor covers both failures, because it is set to -1 when the first
    // could not be opened.
    if (c->wrotefd < 0) {
        // Taken before close_copies, which may change errno. EIO stands in when no errno was set,
        // so the error returned never carries 0.
        int err = errno != 0 ? errno : EIO;
        close_copies(c);
        free(c);
        return err_set(ERR_TYPE_SYSTEM, err);
    }
    *out = &c->base;
    return nullptr;
}
