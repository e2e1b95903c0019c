// The NFS version 4 directory reader: COMPOUND requests built here, sent
// through libnfs's raw interface and waited for by polling the context's
// socket on the calling thread; replies parsed into entry queues.
#include "bxr/nasfs/nasfsv4dir.h"

#include "liblocal/kp_msgprint.h"

#include <atomic>
#include <errno.h>
#include <fstream>
#include <grp.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace nasfslib
{

// A directory is read in batches: openDirSync resolves the path and fetches the first one,
// readDirMoreSync continues from the handle, cookie and verifier kept in nfsv4_dirhandle. Both go
// through callCompound, which ties a heap request_record to a request_state on the caller's stack
// and then waits. The reply handler runs inside nfs_service on that same thread, fills the state,
// marks it finished and frees the record. Attributes are decoded by parseAttributes, which turns
// owner texts into ids through one process-wide nfsv4_idmap. Every libnfs call goes through the
// table nfsv4_fn, which must be filled before a directory is opened.
nfsv4_functions nfsv4_fn;

// The array has a fixed size: a name too many does not compile, but one too few leaves a null
// pointer at the end, so NFSV4_FUNCTION_COUNT has to change together with this list.
const char *const NFSV4_FUNCTION_NAMES[NFSV4_FUNCTION_COUNT] = {"nfs_init_context",
                                                                "nfs_destroy_context",
                                                                "nfs_mount",
                                                                "nfs_set_version",
                                                                "nfs_set_autoreconnect",
                                                                "nfs_set_readdir_max_buffer_size",
                                                                "nfs_get_error",
                                                                "nfs_get_fd",
                                                                "nfs_which_events",
                                                                "nfs_service",
                                                                "nfsstat4_to_errno",
                                                                "nfsstat4_to_str",
                                                                "rpc_nfs4_compound_async",
                                                                "nfs_set_poll_timeout",
                                                                "nfs_set_timeout",
                                                                "nfs_set_debug",
                                                                "nfs_set_tcp_syncnt",
                                                                "nfs_get_rpc_context",
                                                                "nfs_get_rootfh",
                                                                "nfs_set_error"};

namespace
{

// One round is 15000 / 250 = 60 slices of poll. With a silent server the rounds add up to more
// than four hours before the wait gives up by itself, so a cancel is the quick way out.
const int POLL_TIMEOUT_MS = 15000;
const int POLL_ROUNDS = 1000;
const int CANCEL_SLICE_MS = 250; // how soon a cancel is seen inside one round
// Atomic because the flag may be set by another thread while the reading thread sits in
// waitForReply. It stays on until it is switched off, so waits that begin later end too.
std::atomic<bool> cancelWaits{false};

// Attributes type, size, fileid, mode, numlinks, owner, owner_group,
// space_used, time_access, time_metadata and time_modify.
const uint32_t ATTR_REQUEST[2] = {
    (1u << FATTR4_TYPE) | (1u << FATTR4_SIZE) | (1u << FATTR4_FILEID),
    (1u << (FATTR4_MODE - 32)) | (1u << (FATTR4_NUMLINKS - 32)) | (1u << (FATTR4_OWNER - 32)) |
        (1u << (FATTR4_OWNER_GROUP - 32)) | (1u << (FATTR4_RAWDEV - 32)) | (1u << (FATTR4_SPACE_USED - 32)) |
        (1u << (FATTR4_TIME_ACCESS - 32)) | (1u << (FATTR4_TIME_METADATA - 32)) |
        (1u << (FATTR4_TIME_MODIFY - 32))};

// The state one synchronous call waits on (on the caller's stack).
struct request_state {
    // waitForReply stops on either flag. A good reply that is not the last batch sets only
    // finished, so eof alone cannot serve as the sign that a reply came.
    bool eof = false;                   // end of directory, or the request failed
    bool finished = false;              // the reply was handled
    // Holds the failure of a request that was answered. A request that was not sent, or whose wait
    // was given up, is reported by callCompound's return value instead, so callers look at both.
    int status = 0;                     // 0 or a negative errno
    std::deque<nfsv4_entry> queue;      // the entries of the batch
    uint64_t cookie = 0;                // the next cookie
    char verf[NFS4_VERIFIER_SIZE] = {}; // the cookie verifier
    std::string fh;                     // the directory's file handle
};

// One request in flight. Freed by its reply handler; a wait that gives up
// clears state, so that a late reply (or libnfs cancelling it when the
// context goes) touches nothing of the caller's.
struct request_record {
    struct nfs_context *ctx; // the libnfs context
    std::string path;        // relative path, for messages
    // Handlers test this before they write results, because a late reply can arrive after the
    // stack frame that held the state is gone.
    request_state *state;    // null once the caller stopped waiting
    int readdir_ops = 2;     // operations the READDIR part adds
    uint64_t cookie = 0;     // the cookie sent; parsing overwrites it
};

std::string format(const char *form, ...) __attribute__((format(printf, 1, 2)));
// Text past 2047 characters is cut by vsnprintf, so a very long path shortens a message but cannot
// overrun the buffer.
std::string format(const char *form, ...)
{
    char buf[2048];
    va_list ap;
    va_start(ap, form);
    vsnprintf(buf, sizeof buf, form, ap);
    va_end(ap);
    return buf;
}

// The text is passed as an argument to "%s" and not as the format, since it can hold a path or
// server text with a percent sign in it. Without a set_error function the text is dropped.
void record(struct nfs_context *ctx, const std::string &text)
{
    if (nfsv4_fn.set_error != nullptr) nfsv4_fn.set_error(ctx, (char *)"%s", text.c_str());
}

// Ends a request for the waiting caller; the record itself is still freed by the handler. Only a
// negative status counts as a failure, which is why handlers turn an errno that is not negative
// into -EIO first. A failure also sets eof, so that nobody asks for a further batch. On success
// eof is left as parseReaddir set it. The text recorded here replaces one the handler recorded
// just before.
void complete(request_record *rec, int status, const std::string &text)
{
    request_state *st = rec->state;
    if (st == nullptr) return;
    if (status < 0) {
        record(rec->ctx, format("opendir call failed with '%s'", text.c_str()));
        st->status = status;
        st->eof = true;
        st->finished = true;
        return;
    }
    st->finished = true;
}

// Reads big-endian values from a bounded buffer; every read fails past the end.
struct xdr_reader {
    // The bytes are not owned: they belong to the reply and must outlive the reader. left falls by
    // exactly what p advances, which is what keeps every read inside the buffer.
    const unsigned char *p;
    size_t left;
    bool u32(uint32_t &v)
    {
        if (left < 4) return false;
        v = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
        p += 4;
        left -= 4;
        return true;
    }
    bool u64(uint64_t &v)
    {
        uint32_t hi, lo;
        if (!u32(hi) || !u32(lo)) return false;
        v = (uint64_t)hi << 32 | lo;
        return true;
    }
    // A string is a length, its bytes, and padding up to a multiple of four. A length of 5 takes 4
    // + 8 bytes, and skipping only 5 would misplace every later value. The padded length is
    // computed in 64 bits: for a length of 0xffffffff it is 0x100000000, which fails the bounds
    // check, where 32 bits would wrap to 0 and pass it.
    bool str(std::string &s)
    {
        uint32_t n;
        if (!u32(n)) return false;
        uint64_t padded = ((uint64_t)n + 3) & ~(uint64_t)3;
        if (padded > left) return false;
        s.assign((const char *)p, n);
        p += padded;
        left -= padded;
        return true;
    }
    // Twelve bytes on the wire: signed 64-bit seconds, then 32-bit nanoseconds. Going through the
    // unsigned value keeps times before 1970 negative.
    bool time(int64_t &sec, uint32_t &ns)
    {
        uint64_t s;
        if (!u64(s) || !u32(ns)) return false;
        sec = (int64_t)s;
        return true;
    }
};

// libnfs's decoder places reply records at 4-byte boundaries only: every
// record is read through an aligned copy.
template <class T> T load(const void *p)
{
    // The copy is shallow: pointers inside the record still lead into libnfs's reply, so whatever
    // must outlive the handler has to be copied out of it.
    T v;
    memcpy((void *)&v, p, sizeof v);
    return v;
}

// The bitmap words of a reply, copied out of its possibly unaligned array.
std::vector<uint32_t> maskWords(const bitmap4 &b)
{
    // The words start at zero, so a bitmap without an array reads as one with no attributes set.
    std::vector<uint32_t> w(b.bitmap4_len);
    if (b.bitmap4_len > 0 && b.bitmap4_val != nullptr) memcpy(w.data(), b.bitmap4_val, w.size() * 4);
    return w;
}

// An empty text is not a number. This matters for an owner such as "@domain", whose name part is
// empty and would otherwise be read as id 0.
bool allDigits(const std::string &s)
{
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return !s.empty();
}

const uint32_t NOBODY = 65534;

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// A server's text as a warning shows it: bytes other than printable ASCII as
// \xNN, so that no text of the server's makes lines of its own in the log.
std::string printable(const std::string &s)
{
    // The backslash is escaped as well, so an escape in the log can't be mistaken for the same
    // characters sent by the server: a newline shows as \x0a, a real backslash as \x5c. Only the
    // first 256 bytes are shown, followed by "..." when there were more.
    std::string out;
    for (unsigned char c : s.substr(0, 256)) {
        char hex[5];
        snprintf(hex, sizeof hex, "\\x%02x", c);
        out += c >= 0x20 && c < 0x7f && c != '\\' ? std::string(1, (char)c) : std::string(hex);
    }
    return s.size() > 256 ? out + "..." : out;
}

// The host's canonical name, as id mapping resolves it; empty when it does not resolve.
std::string hostCanonicalName()
{
    // The zeroed buffer and the length one short of its size keep the name terminated even where
    // gethostname cuts it without a terminator.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "";
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_CANONNAME;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return "";
    std::string canon = res->ai_canonname != nullptr ? res->ai_canonname : "";
    freeaddrinfo(res);
    return canon;
}

// A name's id in the user database (group false) or the group database; false when not found.
bool lookUp(const std::string &name, bool group, uint32_t &id)
{
    // The needed buffer size is not known beforehand, as a group with many members can be large.
    // On ERANGE the buffer grows fourfold, from 16 KiB through 64 KiB, 256 KiB, 1 MiB and 4 MiB to
    // 16 MiB, and then the search ends. Every other error also counts as not found, and id is left
    // as it was.
    std::vector<char> buf(16384);
    for (;;) {
        int rc;
        if (group) {
            struct group gr, *found = nullptr;
            rc = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
            if (rc == 0 && found != nullptr) id = found->gr_gid;
            if (rc == 0) return found != nullptr;
        } else {
            struct passwd pw, *found = nullptr;
            rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
            if (rc == 0 && found != nullptr) id = found->pw_uid;
            if (rc == 0) return found != nullptr;
        }
        if (rc != ERANGE || buf.size() >= (1u << 24)) return false;
        buf.resize(buf.size() * 4);
    }
}

// The protocol sends the file type as an attribute of its own, while callers expect it in the
// mode. Types without a counterpart here, such as named attributes, add no bits, and typeCode then
// gives 0 for the entry.
uint32_t typeBits(uint32_t type)
{
    switch (type) {
    case NF4REG:
        return S_IFREG;
    case NF4DIR:
        return S_IFDIR;
    case NF4BLK:
        return S_IFBLK;
    case NF4CHR:
        return S_IFCHR;
    case NF4LNK:
        return S_IFLNK;
    case NF4SOCK:
        return S_IFSOCK;
    case NF4FIFO:
        return S_IFIFO;
    default:
        return 0;
    }
}

// Works on the finished mode, so it has to run after parseAttributes has added the type bits. The
// numbers 1 to 7 are the same as those of the protocol's own file types.
int typeCode(uint32_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return 1;
    case S_IFDIR:
        return 2;
    case S_IFBLK:
        return 3;
    case S_IFCHR:
        return 4;
    case S_IFLNK:
        return 5;
    case S_IFSOCK:
        return 6;
    case S_IFIFO:
        return 7;
    default:
        return 0;
    }
}

// Fills st from a READDIR result; 0 or a negative errno.
int parseReaddir(request_record *rec, READDIR4resok &res)
{
    // The state must not be null here; both handlers test it first. Entries gather in a local
    // queue, so that when an entry's attributes can't be parsed the state keeps its old queue,
    // cookie and verifier and no half batch is seen.
    request_state *st = rec->state;
    std::deque<nfsv4_entry> queue;
    // The list is linked by pointers inside the reply. Each node is copied before use, and the
    // next pointer is taken from the copy.
    for (const entry4 *p = res.reply.entries; p != nullptr;) {
        entry4 copy = load<entry4>(p);
        const entry4 *e = &copy;
        p = copy.nextentry;
        // After the loop this is the cookie of the last entry, from which the next request goes
        // on. With no entries it stays the cookie that was sent, so an empty batch that is not the
        // last makes the next request start at the same place and not at 0.
        rec->cookie = e->cookie;
        nfsv4_entry n;
        n.name.assign(e->name.utf8string_val != nullptr ? e->name.utf8string_val : "",
                      e->name.utf8string_len);
        n.cookie = e->cookie;
        std::vector<uint32_t> mask = maskWords(e->attrs.attrmask);
        if (parseAttributes(e->attrs.attr_vals.attrlist4_val, e->attrs.attr_vals.attrlist4_len, n.attrs,
                            mask.data(), mask.size()) != 0)
            return -EINVAL;
        n.type = typeCode(n.attrs.mode);
        queue.push_back(std::move(n));
    }
    // The server pairs its cookies with this verifier, so both are taken from the same reply and
    // sent back together.
    memcpy(st->verf, res.cookieverf, sizeof st->verf);
    if (res.reply.eof)
        st->eof = true;
    else
        st->cookie = rec->cookie;
    st->queue = std::move(queue);
    return 0;
}

// The result i of res, copied.
nfs_resop4 resultAt(const COMPOUND4res &res, u_int i)
{
    return load<nfs_resop4>((const char *)res.resarray.resarray_val + (size_t)i * sizeof(nfs_resop4));
}

// Gives the first result of that operation. A COMPOUND stops at its first failing operation, so
// results for the later ones can be absent. When false is returned, out may hold some other
// operation's result and must not be used.
bool findResult(const COMPOUND4res &res, nfs_opnum4 op, nfs_resop4 &out)
{
    for (u_int i = 0; i < res.resarray.resarray_len; i++) {
        out = resultAt(res, i);
        if (out.resop == op) return true;
    }
    return false;
}

// The common head of both reply handlers: false when the request completed here.
bool rpcStatusOk(request_record *rec, int status, void *data, const char *rpctext)
{
    // When false is returned the state is already completed, but the handler must still delete the
    // record. libnfs also delivers RPC_STATUS_CANCEL for requests outstanding when a context is
    // destroyed; those usually have no state any more, and complete then does nothing.
    if (status == RPC_STATUS_SUCCESS) return true;
    if (status == RPC_STATUS_CANCEL)
        complete(rec, -EINTR, "Command was cancelled");
    else if (status == RPC_STATUS_TIMEOUT)
        complete(rec, -EINTR, "Command timed out");
    else
        complete(rec, -EFAULT, rpctext != nullptr ? rpctext : (data != nullptr ? (const char *)data : ""));
    return false;
}

void openReply(struct rpc_context *, int status, void *data, void *priv)
{
    // The record is this handler's to free, and all branches run down to the single delete at the
    // end. An early return added here would leak it.
    auto *rec = static_cast<request_record *>(priv);
    if (rpcStatusOk(rec, status, data, "RPC status error lookup callback.")) {
        COMPOUND4res resv = load<COMPOUND4res>(data);
        COMPOUND4res *res = &resv;
        int err = 0;
        // NFS4ERR_SYMLINK is let through so that it gets its own branch below and ends as -ELOOP,
        // whatever errno libnfs would give for it.
        if (res->status != NFS4_OK && res->status != NFS4ERR_SYMLINK) {
            err = nfsv4_fn.stat4_to_errno(res->status);
            std::string t = format("NFS4: (path %s) failed with %s(%d)", rec->path.c_str(),
                                   nfsv4_fn.stat4_to_str(res->status), err);
            record(rec->ctx, t);
            complete(rec, err < 0 ? err : -EIO, t);
        } else {
            // The directory's own attributes are thrown away; they are parsed only to fail the
            // open when they are malformed. This comes before the READDIR result is used, so
            // nothing has been stored by then.
            for (u_int i = 0; i < res->resarray.resarray_len && err == 0; i++) {
                nfs_resop4 r = resultAt(*res, i);
                if (r.resop != OP_GETATTR || r.nfs_resop4_u.opgetattr.status != NFS4_OK) continue;
                fattr4 &a = r.nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes;
                nfsv4_attrs ignored;
                std::vector<uint32_t> mask = maskWords(a.attrmask);
                if (parseAttributes(a.attr_vals.attrlist4_val, a.attr_vals.attrlist4_len, ignored,
                                    mask.data(), mask.size()) != 0)
                    err = -EINVAL;
            }
            if (err != 0) {
                complete(rec, err, "Failed to parse the attributes of the directory.");
            } else if (res->status == NFS4ERR_SYMLINK) {
                // A link among the path's components: the walker records links and
                // does not follow them, so the directory fails at once.
                std::string t = format("NFS4: (path %s) failed with %s(%d)", rec->path.c_str(),
                                       nfsv4_fn.stat4_to_str(res->status), -ELOOP);
                complete(rec, -ELOOP, t);
            } else {
                nfs_resop4 fhv, rdv;
                nfs_resop4 *fh = findResult(*res, OP_GETFH, fhv) ? &fhv : nullptr;
                nfs_resop4 *rd = findResult(*res, OP_READDIR, rdv) ? &rdv : nullptr;
                if (fh == nullptr || fh->nfs_resop4_u.opgetfh.status != NFS4_OK) {
                    complete(rec, -EINVAL, format("No %s result for nfs4 rpc call.", "GETFH"));
                } else if (rd == nullptr || rd->nfs_resop4_u.opreaddir.status != NFS4_OK) {
                    complete(rec, -EINVAL, format("No %s result for nfs4 rpc call.", "READDIR"));
                } else {
                    nfs_fh4 &o = fh->nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
                    // A file handle is opaque bytes that can include zeros, so it is copied with
                    // its length and not as a C string.
                    if (rec->state != nullptr) rec->state->fh.assign(o.nfs_fh4_val, o.nfs_fh4_len);
                    int rc = rec->state != nullptr
                                 ? parseReaddir(rec, rd->nfs_resop4_u.opreaddir.READDIR4res_u.resok4)
                                 : 0;
                    if (rc != 0)
                        complete(rec, rc, "Failed to parse the attributes of a directory entry.");
                    else
                        complete(rec, 0, "");
                }
            }
        }
    }
    delete rec;
}

// The reply of a LOOKUP chain ending in GETFH: the handle into the state's fh.
void lookupReply(struct rpc_context *, int status, void *data, void *priv)
{
    // Serves the steps of lookupSync, which need nothing but the handle. As in openReply, the
    // record is freed at the end on every path.
    auto *rec = static_cast<request_record *>(priv);
    if (rpcStatusOk(rec, status, data, "RPC status error lookup callback.")) {
        COMPOUND4res res = load<COMPOUND4res>(data);
        nfs_resop4 fhv;
        if (res.status != NFS4_OK) {
            // A link among the components is not followed, as in the open itself.
            int err = res.status == NFS4ERR_SYMLINK ? -ELOOP : nfsv4_fn.stat4_to_errno(res.status);
            std::string t = format("NFS4: (path %s) failed with %s(%d)", rec->path.c_str(),
                                   nfsv4_fn.stat4_to_str(res.status), err);
            record(rec->ctx, t);
            complete(rec, err < 0 ? err : -EIO, t);
        } else if (!findResult(res, OP_GETFH, fhv) || fhv.nfs_resop4_u.opgetfh.status != NFS4_OK) {
            complete(rec, -EINVAL, format("No %s result for nfs4 rpc call.", "GETFH"));
        } else {
            nfs_fh4 &o = fhv.nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
            if (rec->state != nullptr) rec->state->fh.assign(o.nfs_fh4_val, o.nfs_fh4_len);
            complete(rec, 0, "");
        }
    }
    delete rec;
}

void moreReply(struct rpc_context *rpc, int status, void *data, void *priv)
{
    // Handles batches after the first. The request carried only the stored handle and the READDIR,
    // so a directory removed on the server in the meantime shows up as a failed status here.
    auto *rec = static_cast<request_record *>(priv);
    const char *rpctext = status == RPC_STATUS_ERROR && data != nullptr ? (const char *)data : nullptr;
    (void)rpc;
    if (rpcStatusOk(rec, status, data, rpctext)) {
        COMPOUND4res resv = load<COMPOUND4res>(data);
        COMPOUND4res *res = &resv;
        nfs_resop4 rdv;
        nfs_resop4 *rd = findResult(*res, OP_READDIR, rdv) ? &rdv : nullptr;
        // The overall status is tested before the result is looked at: a failed READDIR still has
        // a result in the array, but that one carries no entry list.
        if (res->status != NFS4_OK) {
            int err = nfsv4_fn.stat4_to_errno(res->status);
            std::string t = format("NFS4: %s (path %s) failed with error no: %d :('%s')", "READDIR",
                                   rec->path.c_str(), err, nfsv4_fn.stat4_to_str(res->status));
            record(rec->ctx, t);
            complete(rec, err < 0 ? err : -EIO, t);
        } else if (rd == nullptr) {
            complete(rec, -EINVAL, format("No %s result for nfs4 rpc call.", "READDIR"));
        } else {
            int rc = rec->state != nullptr
                         ? parseReaddir(rec, rd->nfs_resop4_u.opreaddir.READDIR4res_u.resok4)
                         : 0;
            if (rc != 0)
                complete(rec, rc, "Failed to parse the attributes of a directory entry.");
            else
                complete(rec, 0, "");
        }
    }
    delete rec;
}

// Services ctx until st is finished; 0, or -5 with the reason recorded.
int waitForReply(struct nfs_context *ctx, request_state &st, request_record *rec)
{
    int rounds = 0;
    // Returning 0 means only that a reply was handled; it may have been a failure, which is in
    // st.status. Every early return clears rec->state first, because the record stays with libnfs
    // and its handler may still run after st is gone.
    while (!st.finished && !st.eof) {
        // Descriptor and events are asked for anew in every round, since libnfs can replace its
        // socket or change what it waits for while it is being serviced.
        int fd = nfsv4_fn.get_fd(ctx);
        if (fd < 1) {
            record(ctx, format("Socket fd incorrect '%d'.", fd));
            rec->state = nullptr;
            return -5;
        }
        struct pollfd p = {fd, (short)nfsv4_fn.which_events(ctx), 0};
        int rc = 0;
        // One round waits up to 15 s, in slices so that a cancel is seen soon.
        for (int waited = 0; waited < POLL_TIMEOUT_MS && rc == 0; waited += CANCEL_SLICE_MS) {
            if (cancelWaits.load()) {
                record(ctx, "Command was cancelled");
                rec->state = nullptr;
                return -5;
            }
            rc = poll(&p, 1, CANCEL_SLICE_MS);
            // A signal only uses up a slice; it does not end the wait.
            if (rc < 0 && errno == EINTR) rc = 0;
        }
        if (rc < 0) {
            record(ctx, format("Poll failed at waiting for rpc reply, revent = '%u'.", (unsigned)p.revents));
            rec->state = nullptr;
            return -5;
        }
        // After a silent round nfs_service is called all the same, with no events, so that libnfs
        // gets its turn.
        unsigned revents = rc > 0 ? (unsigned)p.revents : 0;
        // rec is freed by the handler inside nfs_service once the reply came.
        bool pending = true;
        if (nfsv4_fn.service(ctx, (int)revents) < 0) {
            // An error after the reply was handled does not matter: the handler has already stored
            // the result and freed rec, so rec must not be touched on that path.
            if (!st.finished) {
                record(ctx, format("nfs_service failed revent = %u, poll retry is %d times, timeout = %d",
                                   revents, rounds, POLL_TIMEOUT_MS));
                rec->state = nullptr;
                return -5;
            }
            pending = false;
        }
        (void)pending;
        if (st.finished || st.eof) break;
        // Counts rounds that brought no finished reply, whether they timed out or only handled
        // part of the traffic.
        if (++rounds > POLL_ROUNDS) {
            record(ctx, format("rpc poll timed out after 1000 retry, revents=%u final timeout = %d", revents,
                               POLL_TIMEOUT_MS));
            rec->state = nullptr;
            return -5;
        }
    }
    return 0;
}

// Sends the compound ops[0, n) for path, whose reply goes to reply, and
// services ctx until st is finished: 0, -1 when it was not sent, or
// waitForReply's error, the text recorded. queued and failed word the two
// failure texts, oom the text of a record that cannot be made.
int callCompound(struct nfs_context *ctx, const std::string &path, nfs_argop4 *ops, size_t n, rpc_cb reply,
                 request_state &st, uint64_t cookie, const std::string &queued, const char *failed,
                 const char *oom)
{
    // Zeroed so that the tag and the minor version of the COMPOUND are empty and 0.
    COMPOUND4args args;
    memset(&args, 0, sizeof args);
    args.argarray.argarray_len = (u_int)n;
    args.argarray.argarray_val = ops;
    auto *rec = new (std::nothrow) request_record{ctx, path, &st};
    if (rec == nullptr) {
        record(ctx, oom);
        return -1;
    }
    // Gives parseReaddir its starting value, which is what an empty batch falls back on.
    rec->cookie = cookie;
    // libnfs encodes the arguments during this call, so the operations, names and handles they
    // point to need not live until the reply. When queuing fails no handler will run, so the
    // record is freed here. After a successful call it belongs to the handler and must not be
    // deleted by this function.
    if (nfsv4_fn.compound_async(nfsv4_fn.get_rpc_context(ctx), reply, &args, rec) != 0) {
        std::string t = queued + " " + (nfsv4_fn.get_error(ctx) != nullptr ? nfsv4_fn.get_error(ctx) : "");
        delete rec;
        record(ctx, format("%s %s", failed, t.c_str()));
        return -1;
    }
    return waitForReply(ctx, st, rec);
}

void readdirArgs(nfs_argop4 &op, uint64_t cookie, const char *verf, uint32_t bufsize)
{
    // Expects op to be zeroed. A cookie of 0 with a zero verifier starts at the beginning of the
    // directory; any other pair must come from an earlier reply for the same directory. The const
    // is cast away only because the libnfs type asks for it: the request words are just read.
    op.argop = OP_READDIR;
    READDIR4args &r = op.nfs_argop4_u.opreaddir;
    r.cookie = cookie;
    memcpy(r.cookieverf, verf, NFS4_VERIFIER_SIZE);
    r.dircount = bufsize;
    r.maxcount = bufsize;
    r.attr_request.bitmap4_len = 2;
    r.attr_request.bitmap4_val = (uint32_t *)ATTR_REQUEST;
}

} // namespace

nfsv4_idmap::nfsv4_idmap(std::vector<std::string> domains) : domains_(std::move(domains)) {}

uint32_t nfsv4_idmap::id(const std::string &text, bool group)
{
    if (text.empty()) return 0;
    // Users and groups are kept apart, since the same text can stand for different ids in the two
    // databases.
    auto &known = group ? groups_ : users_;
    // Held over the lookup too: each text is looked up and warned of once, and
    // the texts of a share are few.
    std::lock_guard<std::mutex> g(lock_);
    auto it = known.find(text);
    if (it != known.end()) return it->second;
    std::string why;
    uint32_t v = resolve(text, group, why);
    // Failures are kept as well, as 65534. The warning therefore appears once for each text, and
    // an account added to the host later is not noticed by this map.
    known.emplace(text, v);
    if (!why.empty())
        msg_print(3, ERR_SEV_WARNING, MSG_DEST_STDOUT | MSG_DEST_LOG,
                  "The NFS version 4 %s '%s' %s: its entries are given the id 65534.\n", STX_KIND_TEXT,
                  group ? "group" : "owner", STX_KIND_USER, printable(text).c_str(), STX_KIND_TEXT,
                  printable(why).c_str());
    return v;
}

unsigned long nfsv4_idmap::lookups()
{
    std::lock_guard<std::mutex> g(lock_);
    return lookups_;
}

// Called with the lock held. Leaves why empty on success; otherwise why says what the warning
// reports and the result is 65534.
uint32_t nfsv4_idmap::resolve(const std::string &text, bool group, std::string &why)
{
    std::string name = text;
    // The last '@' separates the domain, so a name that contains one itself stays whole.
    size_t at = text.rfind('@');
    if (at != std::string::npos) {
        std::string domain = text.substr(at + 1);
        bool ours = false;
        for (auto &d : domains_)
            ours = ours || strcasecmp(d.c_str(), domain.c_str()) == 0;
        if (!ours) {
            std::string list;
            for (auto &d : domains_)
                list += (list.empty() ? "'" : " or '") + d + "'";
            why =
                "is of the NFS domain '" + domain + "', not this host's " + (list.empty() ? "(none)" : list);
            return NOBODY;
        }
        name = text.substr(0, at);
    }
    // Servers may send plain numbers in place of names: "1000" gives 1000 without a database
    // search, and so does "1000@" followed by a domain of this host.
    if (allDigits(name)) {
        uint64_t v = 0;
        // The limit is tested after each digit, so v can't overflow its 64 bits however long the
        // text is. "4294967295" is still accepted, "4294967296" is not.
        for (char c : name)
            if ((v = v * 10 + (uint64_t)(c - '0')) > 0xffffffffULL) {
                why = "is a number past 32 bits";
                return NOBODY;
            }
        return (uint32_t)v;
    }
    uint32_t v = NOBODY;
    bool found = !name.empty() && lookUp(name, group, v);
    // Counts names that came this far; numbers, foreign domains and texts already known do not add
    // to it.
    lookups_++;
    if (!found) why = group ? "is no group of this host" : "is no user of this host";
    return found ? v : NOBODY;
}

std::string nfsv4_domain(const std::string &idmapconf, const std::string &fqdn)
{
    // The first Domain with a value in the [General] section wins, with both names matched
    // regardless of case. Everything after '#' or ';' is dropped before a line is examined.
    // Failing that, the domain is what follows the first dot of the host name: "n1.lab.test" gives
    // "lab.test", while "n1" and "n1." give "localdomain".
    std::istringstream in(idmapconf);
    std::string line, section;
    while (std::getline(in, line)) {
        size_t c = line.find_first_of("#;");
        line = trim(c == std::string::npos ? line : line.substr(0, c));
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            section = trim(line.substr(1, line.size() - 2));
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos || strcasecmp(section.c_str(), "General") != 0) continue;
        std::string value = trim(line.substr(eq + 1));
        if (strcasecmp(trim(line.substr(0, eq)).c_str(), "Domain") == 0 && !value.empty()) return value;
    }
    // Only a name of a host's letters gives its domain.
    bool hostname = !fqdn.empty() &&
                    fqdn.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                           "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") == std::string::npos;
    size_t dot = fqdn.find('.');
    if (hostname && dot != std::string::npos && dot + 1 < fqdn.size()) return fqdn.substr(dot + 1);
    return "localdomain";
}

nfsv4_idmap &nfsv4_owners()
{
    // Built on first use and kept for the life of the process, so later changes to the
    // configuration file or the host name have no effect. A file that can't be read counts as
    // empty, and the host name then decides. "localdomain" is accepted beside the host's own
    // domain, but not entered twice.
    static nfsv4_idmap map([] {
        std::ifstream f("/etc/idmapd.conf");
        std::stringstream conf;
        if (f) conf << f.rdbuf();
        std::string d = nfsv4_domain(conf.str(), hostCanonicalName());
        std::vector<std::string> ds{d};
        if (strcasecmp(d.c_str(), "localdomain") != 0) ds.push_back("localdomain");
        return ds;
    }());
    return map;
}

void nfsv4_cancel_waits(bool on)
{
    cancelWaits.store(on);
}

bool nfsv4_waits_cancelled()
{
    return cancelWaits.load();
}

// Returns 0 or -1, and after -1 out may be partly filled. Attributes the mask leaves out stay 0.
// Bytes left over after the last value are ignored.
int parseAttributes(const char *buf, size_t len, nfsv4_attrs &out, const uint32_t *mask, size_t maskwords)
{
    // No mask means that the values are exactly the requested set.
    if (mask == nullptr) {
        mask = ATTR_REQUEST;
        maskwords = 2;
    }
    memset(&out, 0, sizeof out);
    if (len > 0 && buf == nullptr) return -1;
    xdr_reader r{(const unsigned char *)buf, len};
    uint64_t fileid = 0;
    std::string owner, group;
    uint32_t type = 0;
    // The values follow each other in ascending order of attribute number, without names or sizes,
    // so the bits have to be walked in that order. Word 1, bit 1 is attribute 1 * 32 + 1 = 33, the
    // mode.
    for (size_t w = 0; w < maskwords; w++) {
        for (int b = 0; b < 32; b++) {
            if ((mask[w] & (1u << b)) == 0) continue;
            // Values of attributes not requested could not be skipped: their sizes are not known.
            if (w >= 2 || (ATTR_REQUEST[w] & (1u << b)) == 0) return -1;
            bool ok;
            uint32_t v32 = 0;
            switch (w * 32 + b) {
            case FATTR4_TYPE:
                ok = r.u32(type);
                break;
            case FATTR4_SIZE:
                ok = r.u64(out.size);
                break;
            case FATTR4_FILEID:
                ok = r.u64(fileid);
                break;
            case FATTR4_MODE:
                ok = r.u32(v32);
                // Only the permission, set-id and sticky bits are taken from the server's mode;
                // the file type is added after the loop from the type attribute.
                out.mode |= v32 & 07777;
                break;
            case FATTR4_NUMLINKS:
                ok = r.u32(v32);
                out.nlink = v32;
                break;
            case FATTR4_OWNER:
                ok = r.str(owner);
                break;
            case FATTR4_OWNER_GROUP:
                ok = r.str(group);
                break;
            case FATTR4_RAWDEV: {
                // A device node's numbers: without them it comes back as 0:0.
                uint32_t minor = 0;
                // On the wire the major number comes first, then the minor.
                ok = r.u32(v32) && r.u32(minor);
                out.rdev = makedev(v32, minor);
                break;
            }
            case FATTR4_SPACE_USED:
                ok = r.u64(out.used);
                break;
            case FATTR4_TIME_ACCESS:
                ok = r.time(out.atime, out.atime_ns);
                break;
            case FATTR4_TIME_METADATA:
                ok = r.time(out.ctime, out.ctime_ns);
                break;
            default:
                ok = r.time(out.mtime, out.mtime_ns);
                break; // FATTR4_TIME_MODIFY
            }
            if (!ok) return -1;
        }
    }
    out.mode |= typeBits(type);
    out.ino = fileid;
    // This runs inside the reply handler, so a slow user or group database holds up the wait for
    // this batch. Texts seen before are answered from the map.
    out.uid = nfsv4_owners().id(owner, false);
    out.gid = nfsv4_owners().id(group, true);
    out.blksize = 4096;
    // Blocks of 4096 bytes, rounded up: 10000 bytes used are 2 full blocks and a remainder, so 3.
    // Dividing first avoids the overflow that adding 4095 to a huge value could cause.
    out.blocks = out.used / 4096 + (out.used % 4096 != 0 ? 1 : 0);
    return 0;
}

namespace
{
// Both limits apply, whichever is met first. They cover the names only; the operations around them
// come on top.
const size_t LOOKUP_STEP_OPS = 16;     // LOOKUPs of one step
const size_t LOOKUP_STEP_BYTES = 2048; // bytes of names of one step

// The handle of comps[first, end) looked up from *from (the export's root
// where null) into out; 0 or a negative errno, the text recorded.
int lookupSync(struct nfs_context *ctx, const std::string &path, const std::string *from,
               const std::vector<std::string> &comps, size_t first, size_t end, std::string &out)
{
    // One operation to set the starting handle, one LOOKUP for each component, and the GETFH.
    std::vector<nfs_argop4> ops(1 + (end - first) + 1);
    memset(ops.data(), 0, ops.size() * sizeof ops[0]);
    size_t n = 0;
    // The handle from the mount is used only when its length is from 1 to NFS4_FHSIZE. Otherwise
    // the chain starts at the server's root.
    nfsv4_rootfh *root = nfsv4_fn.get_rootfh(ctx);
    if (from != nullptr) {
        ops[n].argop = OP_PUTFH;
        ops[n].nfs_argop4_u.opputfh.object.nfs_fh4_len = (u_int)from->size();
        ops[n].nfs_argop4_u.opputfh.object.nfs_fh4_val = (char *)from->data();
    } else if (root != nullptr && root->len > 0 && root->len <= NFS4_FHSIZE && root->val != nullptr) {
        ops[n].argop = OP_PUTFH;
        ops[n].nfs_argop4_u.opputfh.object.nfs_fh4_len = (u_int)root->len;
        ops[n].nfs_argop4_u.opputfh.object.nfs_fh4_val = root->val;
    } else {
        ops[n].argop = OP_PUTROOTFH;
    }
    n++;
    for (size_t i = first; i < end; i++, n++) {
        ops[n].argop = OP_LOOKUP;
        ops[n].nfs_argop4_u.oplookup.objname.utf8string_len = (u_int)comps[i].size();
        ops[n].nfs_argop4_u.oplookup.objname.utf8string_val = (char *)comps[i].data();
    }
    ops[n++].argop = OP_GETFH;
    request_state st;
    int rc = callCompound(ctx, path, ops.data(), n, lookupReply, st, 0,
                          format("Failed to queue LOOKUP for path %s command.", path.c_str()),
                          "nfs opendir sync  failed.", "Out of memory. Failed to allocate raw cb data");
    if (rc != 0) return rc;
    if (st.status != 0) return st.status;
    // out may be the very string that from points to, as it is in openDirSync. It is written only
    // now, after the request was encoded and answered, and stays unchanged when the step fails.
    out = st.fh;
    return 0;
}
} // namespace

int openDirSync(struct nfs_context *ctx, const std::string &path, nfsv4_dirhandle &h, uint32_t bufsize)
{
    // The components: the path cut at every slash after its first character.
    std::vector<std::string> comps;
    // "/a/b" and "/a/b/" both give a and b, and "/" gives no component, so the export's root
    // itself is opened. The first character is skipped unseen, so the path has to begin with a
    // slash.
    for (size_t at = 1; at < path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        comps.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    // A server takes a COMPOUND of so many operations and bytes only (nfs-ganesha's
    // default cuts near 4 KB of names): a deep path is looked up in steps, each
    // from the handle the one before gave, and the open goes on from the last.
    std::string fh;
    bool fromfh = false;
    size_t first = 0;
    for (;;) {
        // Takes as many components as fit one step. If that reaches the end of the path, the rest
        // is left to the open itself. With 40 short names, two steps look up 16 each and the open
        // takes the last 8; with 16 there is no separate step.
        size_t end = first, bytes = 0;
        while (end < comps.size() && end - first < LOOKUP_STEP_OPS &&
               bytes + comps[end].size() <= LOOKUP_STEP_BYTES)
            bytes += comps[end++].size();
        if (end == comps.size()) break;
        // A single name longer than the byte limit would leave the step empty and the loop without
        // progress, so it is sent alone and the server decides about it.
        if (end == first) end++;
        int rc = lookupSync(ctx, path, fromfh ? &fh : nullptr, comps, first, end, fh);
        if (rc != 0) return rc;
        fromfh = true;
        first = end;
    }
    // Only the components not yet looked up remain, and fh is the directory they start from.
    comps.erase(comps.begin(), comps.begin() + (std::ptrdiff_t)first);
    std::vector<nfs_argop4> ops(2 + comps.size() + 3);
    memset(ops.data(), 0, ops.size() * sizeof ops[0]);
    size_t n = 0;
    nfsv4_rootfh *root = nfsv4_fn.get_rootfh(ctx);
    if (fromfh) {
        ops[n].argop = OP_PUTFH;
        ops[n].nfs_argop4_u.opputfh.object.nfs_fh4_len = (u_int)fh.size();
        ops[n].nfs_argop4_u.opputfh.object.nfs_fh4_val = (char *)fh.data();
    } else if (root != nullptr && root->len > 0 && root->len <= NFS4_FHSIZE && root->val != nullptr) {
        ops[n].argop = OP_PUTFH;
        ops[n].nfs_argop4_u.opputfh.object.nfs_fh4_len = (u_int)root->len;
        ops[n].nfs_argop4_u.opputfh.object.nfs_fh4_val = root->val;
    } else {
        ops[n].argop = OP_PUTROOTFH;
    }
    n++;
    for (auto &c : comps) {
        ops[n].argop = OP_LOOKUP;
        ops[n].nfs_argop4_u.oplookup.objname.utf8string_len = (u_int)c.size();
        ops[n].nfs_argop4_u.oplookup.objname.utf8string_val = (char *)c.data();
        n++;
    }
    // The order matters: all three operations act on the directory the LOOKUPs arrived at. One
    // COMPOUND thus gives its attributes, its handle for later batches and the first entries in a
    // single round trip.
    ops[n].argop = OP_GETATTR;
    ops[n].nfs_argop4_u.opgetattr.attr_request.bitmap4_len = 2;
    ops[n].nfs_argop4_u.opgetattr.attr_request.bitmap4_val = (uint32_t *)ATTR_REQUEST;
    n++;
    ops[n++].argop = OP_GETFH;
    char zero[NFS4_VERIFIER_SIZE] = {};
    readdirArgs(ops[n++], 0, zero, bufsize);

    request_state st;
    int rc = callCompound(ctx, path, ops.data(), n, openReply, st, 0,
                          format("Failed to queue LOOKUP for path %s command.", path.c_str()),
                          "nfs opendir sync  failed.", "Out of memory. Failed to allocate raw cb data");
    // Here the request got no usable reply and h is untouched. A failure the server reported comes
    // further down: h then has eof set and no entries, and the status is returned.
    if (rc != 0) return rc;
    h.eof = st.eof;
    h.queue = std::move(st.queue);
    // Cookie, verifier and handle are needed only if another batch follows. h.path is not set
    // here, though readDirMoreSync uses it in its messages, so it is up to the caller to fill it.
    if (!st.eof) {
        h.cookie = st.cookie;
        memcpy(h.verf, st.verf, sizeof h.verf);
        h.fh = st.fh;
    } else {
        h.fh.clear();
    }
    return st.status;
}

int readDirMoreSync(struct nfs_context *ctx, nfsv4_dirhandle &h, uint32_t bufsize)
{
    // Needs a handle that openDirSync left with eof false; otherwise h.fh is empty and there is no
    // directory to continue in.
    nfs_argop4 ops[2];
    memset(ops, 0, sizeof ops);
    ops[0].argop = OP_PUTFH;
    ops[0].nfs_argop4_u.opputfh.object.nfs_fh4_len = (u_int)h.fh.size();
    ops[0].nfs_argop4_u.opputfh.object.nfs_fh4_val = (char *)h.fh.data();
    readdirArgs(ops[1], h.cookie, h.verf, bufsize);
    request_state st;
    int rc = callCompound(ctx, h.path, ops, 2, moreReply, st, h.cookie, "Failed to queue READDIR command.",
                          "nfs4_opendir_more failed.", "Out of memory. Failed to allocate cb data");
    // h still has its old position after this return, so the same batch can be asked for again.
    if (rc != 0) return rc;
    h.eof = st.eof;
    h.queue = std::move(st.queue);
    // A failure reported in the reply leaves cookie and verifier as they were, but h already has
    // eof set and an empty queue. The return value is thus what tells an error from the real end
    // of the directory.
    if (st.status < 0) return st.status;
    if (!st.eof) {
        // The handle stays the same for the whole reading; only the position moves on.
        h.cookie = st.cookie;
        memcpy(h.verf, st.verf, sizeof h.verf);
    }
    return 0;
}

} // namespace nasfslib
