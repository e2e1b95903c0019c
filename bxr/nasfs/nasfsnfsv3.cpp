// The NFS version 3 backend: connection set-up and directory listing over
// libbqnfs, paths below the mount point translated to the export's paths.
#include "bxr/nasfs/nasfsnfsv3.h"

#include "bxr/nasfs/nasfswipe.h"
#include "libbqnfs/bq_nfs.h"
#include "rpc/lib/clnt.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string.h>

namespace nasfslib
{

namespace
{

const int NASFS_MSG = 3;
const int NFSV3_CODE = 53000;
const uint32_t READDIRPLUS_DIRCOUNT = 131072;

errinfo *backendError(const char *text)
{
    return msg_create(NASFS_MSG, NFSV3_CODE, "%s", STX_KIND_ERRTEXT, text);
}

// The directory handle: a block holding the cell of the client's stream and
// the connection the stream belongs to.
struct nfsv3_dircell {
    nfs_dir_t *stream; // the READDIRPLUS stream
};
struct nfsv3_dirhandle {
    nfsv3_dircell *cell;                 // null once closed
    std::shared_ptr<nfs_v3_conn_t> conn; // kept until the stream is closed
};

// One directory fewer on c; disconnects it when a disconnect waited for this one.
errinfo *dropOpen(nfs_v3_conn_t &c)
{
    bool last;
    {
        std::lock_guard<std::mutex> g(c.lock);
        last = --c.open == 0 && c.closing;
    }
    return last ? bq_nfs_disconnect(c.cd) : nullptr;
}

// What the calls carry in place of a NAS user name that this host does not know.
std::string unmappedWarning(const nfs_conn_t &c)
{
    return std::string("The NFS user name '") + c.user +
           "' is not a user of this host, so it is not mapped: the NFS calls carry the default credentials, uid " +
           std::to_string(c.uid) + " and gid " + std::to_string(c.gid) + ".";
}

} // namespace

nasfsnfsv3::~nasfsnfsv3()
{
    nasfsWipe(password_);
}

bool nasfsnfsv3::initializeContext(const std::string &server, const std::string &mountpoint,
                                   const std::string &exportpath, const std::string &user,
                                   const std::string &password, std::string &err)
{
    server_ = server;
    mountpoint_ = mountpoint;
    exportpath_ = exportpath;
    user_ = user;
    nasfsWipe(password_);
    password_ = password;
    if (server_.empty() || exportpath_.empty()) {
        err = "Unable to initialize NFSV3 connection, Invalid parameter passed.";
        return false;
    }
    errinfo *e = nfs_lib_init();
    if (e == nullptr) return true;
    err = e->text != nullptr ? e->text : "";
    err_free(e);
    return false;
}

namespace
{
// Whether an RPC-level code (type 2, the RPC status as its number) says the
// server or its port mapper could not be reached or did not reply, not that
// it refused.
bool rpcUnanswered(int code)
{
    if (code / 10000 != 2) return false;
    switch (code % 1000) {
    case RPC_CANTSEND:
    case RPC_CANTRECV:
    case RPC_TIMEDOUT:
    case RPC_SYSTEMERROR:
    case RPC_PMAPFAILURE:
    case RPC_PROGNOTREGISTERED:
        return true;
    default:
        return false;
    }
}
} // namespace

bool nasfsnfsv3::createConnection(std::string &err)
{
    unanswered_ = false;
    warning_.clear();
    std::string where = server_ + ":" + exportpath_;
    NFS_TRACE(NFS_TR_BACKEND, "trying path = %s.\n", where.c_str());
    int cd = -1;
    // The calls carry the work order's NAS user's ids, not root's, when one is named: a number
    // as that uid, a user of this host by its uid; any other name is not mapped.
    errinfo *e = bq_nfs_connect(server_.c_str(), exportpath_.c_str(), nullptr, 1048576, 65536,
                                user_.empty() ? nullptr : user_.c_str(), nullptr, nullptr, &cd);
    if (e == nullptr) {
        const nfs_conn_t *nc = nfs_cd_lookup(cd);
        // Said by the walk, which counts it among the run's warnings.
        if (nc != nullptr && nc->user_unmapped && nc->user != nullptr) warning_ = unmappedWarning(*nc);
        auto c = std::make_shared<nfs_v3_conn_t>();
        c->cd = cd;
        std::atomic_store(&conn_, c);
        return true;
    }
    lastError_ = e->text != nullptr ? e->text : "";
    unanswered_ = rpcUnanswered(e->code);
    err = "Failed to create nfsv3 connection for Nasfs operation: " + lastError_;
    err_free(e);
    return false;
}

errinfo *nasfsnfsv3::nasfs_disconnect()
{
    std::shared_ptr<nfs_v3_conn_t> c = std::atomic_exchange(&conn_, std::shared_ptr<nfs_v3_conn_t>());
    if (!c) return backendError("Unable to close connection handle, invalid connection handle.");
    {
        std::lock_guard<std::mutex> g(c->lock);
        c->closing = true;
        if (c->open > 0) return nullptr;
    }
    return bq_nfs_disconnect(c->cd);
}

bool nasfsnfsv3::translatePath(const std::string &path, std::string &nfspath, std::string &err) const
{
    // The mount point without trailing slashes ("/" becomes empty: every absolute path is below it).
    std::string mnt = mountpoint_;
    while (!mnt.empty() && mnt.back() == '/')
        mnt.pop_back();
    bool inside = path.compare(0, mnt.size(), mnt) == 0 &&
                  (path.size() == mnt.size() ? !mnt.empty() : path[mnt.size()] == '/');
    std::string rest = inside ? path.substr(mnt.size()) : std::string();
    // A ".." component would climb out of the export.
    for (size_t at = 0; inside && at < rest.size();) {
        size_t end = rest.find('/', at);
        if (end == std::string::npos) end = rest.size();
        if (rest.compare(at, end - at, "..") == 0) inside = false;
        at = end + 1;
    }
    if (!inside) {
        err = "Unable to open directory, the path '" + path + "' is not below the mount point '" +
              mountpoint_ + "'.";
        return false;
    }
    nfspath = server_ + ":" + exportpath_ + rest;
    return true;
}

errinfo *nasfsnfsv3::nasfs_opendir(const std::string &path, void *&dir)
{
    if (path.empty())
        return backendError("Unable to open directory, Invalid directory path parameter passed.");
    std::shared_ptr<nfs_v3_conn_t> c = std::atomic_load(&conn_);
    if (!c) return backendError("Unable to open directory, connection handle is invalid.");
    std::string nfspath, err;
    if (!translatePath(path, nfspath, err)) return backendError(err.c_str());
    {
        std::lock_guard<std::mutex> g(c->lock);
        if (c->closing) return backendError("Unable to open directory, connection handle is invalid.");
        c->open++;
    }
    nfs_dir_t *stream = nullptr;
    errinfo *e = bq_nfs_opendir(c->cd, nfspath.c_str(), &stream);
    if (e != nullptr) {
        errinfo *de = dropOpen(*c);
        if (de != nullptr) err_free(de);
        return e;
    }
    auto *h = new (std::nothrow) nfsv3_dirhandle;
    auto *cell = new (std::nothrow) nfsv3_dircell;
    if (h == nullptr || cell == nullptr) {
        delete h;
        delete cell;
        errinfo *ce = bq_nfs_closedir(stream);
        if (ce != nullptr) err_free(ce);
        ce = dropOpen(*c);
        if (ce != nullptr) err_free(ce);
        return backendError("Unable to allocate nasfs directory handle.");
    }
    h->conn = c;
    stream->dircount = READDIRPLUS_DIRCOUNT;
    stream->batch = 0;
    stream->total = 0;
    cell->stream = stream;
    h->cell = cell;
    dir = h;
    return nullptr;
}

errinfo *nasfsnfsv3::nasfs_readdir(nasfs_dirent &entry, kpstat &attrs, bool &eof, void *&dir)
{
    eof = false;
    if (!std::atomic_load(&conn_))
        return backendError("Unable to read directory contents, connection handle is invalid.");
    auto *h = static_cast<nfsv3_dirhandle *>(dir);
    if (h == nullptr || h->cell == nullptr || h->cell->stream == nullptr)
        return backendError("Unable to read directory contents, Invalid parameter passed.");
    for (;;) {
        nfs_dirent_t d;
        kpstat st;
        int end = 0;
        errinfo *e = nfs_readdirplus3_fn(h->cell->stream, &d, &st, &end);
        if (e != nullptr) return e;
        if (end != 0) {
            eof = true;
            return nullptr;
        }
        size_t len = strnlen(d.d_name, sizeof d.d_name);
        // A sound server sends neither; the walker would join such a name into a wrong path.
        if (len == 0 || memchr(d.d_name, '/', len) != nullptr || len >= sizeof entry.d_name) {
            msg_print(NASFS_MSG, ERR_SEV_WARNING, 27, "Skipping directory entry with invalid name '%s'.\n",
                      STX_KIND_PATH, d.d_name);
            continue;
        }
        entry.d_ino = d.d_ino;
        entry.d_off = (int64_t)d.d_off;
        entry.d_reclen = (uint16_t)len;
        entry.d_type = d.d_type;
        memcpy(entry.d_name, d.d_name, len + 1);
        attrs = st;
        return nullptr;
    }
}

errinfo *nasfsnfsv3::nasfs_closedir(void *&dir)
{
    auto *h = static_cast<nfsv3_dirhandle *>(dir);
    bool connected = (bool)std::atomic_load(&conn_);
    if (connected && h == nullptr)
        return backendError("Unable to close directory, Invalid directory handle.");
    errinfo *e = nullptr;
    // Without a connection (another sharer reconnected) the handle is still freed, not left behind.
    if (h != nullptr) {
        if (h->cell != nullptr) {
            if (h->cell->stream != nullptr) e = nfs_closedir_fn(h->cell->stream);
            delete h->cell;
        }
        errinfo *de = h->conn ? dropOpen(*h->conn) : nullptr;
        if (e == nullptr)
            e = de;
        else if (de != nullptr)
            err_free(de);
        delete h;
        dir = nullptr;
    }
    if (connected) return e;
    if (e != nullptr) err_free(e);
    return backendError("Unable to close directory, connection handle is invalid.");
}

void nasfsnfsv3::shutdownLibrary()
{
    nfs_lib_fini();
}

} // namespace nasfslib
