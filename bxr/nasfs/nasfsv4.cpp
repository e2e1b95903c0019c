// The NFS version 4 backend: the process-wide loading of libnfs, the
// context, mount and reconnection of one backend, and its directory
// operations over the reader of nasfsv4dir.cpp.
#include "bxr/nasfs/nasfsv4.h"

#include "bxr/lib/bxrdirs.h"
#include "bxr/nasfs/nasfsmngr.h"
#include "bxr/nasfs/nasfsv4dir.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"

#include <boost/thread/mutex.hpp>
#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace nasfslib
{

namespace
{

const int NASFS_MSG = 3;
const int NFSV4_CODE = 25000;
const int DEST = MSG_DEST_STDOUT | MSG_DEST_LOG;

// The mutex is a local static, built on the first call, so code that runs during static
// initialisation elsewhere can already use it.
boost::mutex &libMutex()
{
    static boost::mutex m;
    return m;
}
bool libLoaded = false;    // under libMutex
void *libHandle = nullptr; // under libMutex
std::string libFolder;     // under libMutex; empty: the agent's folder

// The text goes in as an argument and never as the format, so a percent sign in a path or a
// server's message is harmless. The full stop and newline are added here, so callers pass text
// without them.
errinfo *v4Error(const std::string &text)
{
    return msg_create(NASFS_MSG, NFSV4_CODE, "%s.\n", STX_KIND_ERRTEXT, text.c_str());
}

// The program's bin/../lib/libnfs.so, or empty.
std::string besideProgram()
{
    char self[4096];
    // readlink writes no terminating null, so the string below is built from the returned length.
    // Zero and failure both give an empty result.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    std::string dir(self, (size_t)n);
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return "";
    // A program at /opt/app/bin/walk gives /opt/app/bin/../lib/libnfs.so; the path is not
    // normalised.
    return dir.substr(0, slash) + "/../lib/libnfs.so";
}

// Loads libnfs once per process and fills nfsv4_fn. The lock is held from the test to the end, so
// two backends starting together cannot both load it. A failure leaves libLoaded false, so the
// next call tries again from the start.
bool loadNfsLibrary(bool &already, std::string &err)
{
    boost::mutex::scoped_lock g(libMutex());
    already = libLoaded;
    if (libLoaded) return true;
    // A copy is filled in, not libFolder itself, because libFolder being empty is what later
    // permits the fallback beside the program.
    std::string folder = libFolder;
    if (folder.empty()) {
        const char *agent = find_nasagentdir();
        if (agent != nullptr && *agent != 0) folder = std::string(agent) + "/";
    }
    if (folder.empty()) {
        err = "Nasfs library load failed: Libnfs can not be loaded, path is epmty.";
        return false;
    }
    std::string path = folder + "lib/libnfs.so";
    // The agent's folder without one: the folder beside the program's own bin/ (the same
    // folder when installed, the build's lib/ for a program run from its build).
    if (libFolder.empty() && access(path.c_str(), F_OK) != 0) {
        std::string beside = besideProgram();
        if (!beside.empty() && access(beside.c_str(), F_OK) == 0) path = beside;
    }
    // RTLD_NOW resolves the library's own function references here, so a missing dependency fails
    // the load rather than some later call.
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (h == nullptr) {
        err = "Nasfs library load failed: Loading the library at '" + path +
              "' failed:" + std::to_string(errno);
        return false;
    }
    // The addresses are gathered in a local array first, so a missing name leaves nfsv4_fn
    // untouched instead of half filled.
    void *slots[NFSV4_FUNCTION_COUNT];
    for (int i = 0; i < NFSV4_FUNCTION_COUNT; i++) {
        dlerror();
        slots[i] = dlsym(h, NFSV4_FUNCTION_NAMES[i]);
        if (slots[i] == nullptr) {
            int e = errno;
            dlclose(h);
            err = std::string("Nasfs library load failed: Retrieving the address of '") +
                  NFSV4_FUNCTION_NAMES[i] + "' failed:" + std::to_string(e);
            return false;
        }
    }
    // The copy goes by position: the i-th name in NFSV4_FUNCTION_NAMES must belong to the i-th
    // member of nfsv4_functions. This check compares sizes only, so two swapped names would still
    // compile and send calls to the wrong function.
    static_assert(sizeof(nfsv4_functions) == sizeof slots, "one slot per resolved name");
    memcpy(&nfsv4_fn, slots, sizeof slots);
    libHandle = h;
    libLoaded = true;
    return true;
}

// The lock covers loading and unloading, not the calls made through nfsv4_fn, so no thread may
// still be inside libnfs when this runs.
void unloadNfsLibrary()
{
    boost::mutex::scoped_lock g(libMutex());
    if (!libLoaded) return;
    dlclose(libHandle);
    libHandle = nullptr;
    // With the table zeroed, destroyContext and getLastError see null pointers and skip their
    // calls, so a backend destroyed after the unload does not jump into unmapped code.
    memset(&nfsv4_fn, 0, sizeof nfsv4_fn);
    libLoaded = false;
}

// The statuses after which the connection is rebuilt: a failed wait, and an
// RPC-layer error (the connection dropped and libnfs's own reconnect failed).
// A cancelled run rebuilds nothing.
bool serviceLost(int rc)
{
    return (rc == -5 || rc == 3 || rc == -EFAULT) && !nfsv4_waits_cancelled();
}

// The directory handle given out by nasfs_opendir.
struct v4_dir {
    // Holds the path below the export, the entries fetched but not yet handed out, and the end
    // flag. It keeps no pointer to the context, which is why it survives a reconnect that replaces
    // ctx_.
    nfsv4_dirhandle h;
};

} // namespace

// The folder takes effect at the next load; while the library is loaded it changes nothing. It
// must end in a slash, because "lib/libnfs.so" is appended to it directly.
void nasfsv4SetLibraryFolder(const std::string &folder)
{
    boost::mutex::scoped_lock g(libMutex());
    libFolder = folder;
}

void nasfsv4CancelWaits(bool on)
{
    nfsv4_cancel_waits(on);
}

Nasfsv4::~Nasfsv4()
{
    destroyContext();
}

// Overwrites ctx_, so the previous context must be destroyed first, and the library must be
// loaded. The protocol version and directory buffer size are not set here; each caller sets what
// it needs afterwards.
bool Nasfsv4::newNfsContext()
{
    ctx_ = nfsv4_fn.init_context();
    if (ctx_ == nullptr) return false;
    // Both timeouts are in milliseconds: 15 and 30 seconds.
    nfsv4_fn.set_poll_timeout(ctx_, 15000);
    nfsv4_fn.set_timeout(ctx_, 30000);
    nfsv4_fn.set_tcp_syncnt(ctx_, 5);
    return true;
}

void Nasfsv4::destroyContext()
{
    if (ctx_ != nullptr && nfsv4_fn.destroy_context != nullptr) nfsv4_fn.destroy_context(ctx_);
    // Clearing the pointer makes repeated calls harmless, as when nasfs_disconnect is followed by
    // the destructor.
    ctx_ = nullptr;
}

// Prepares the context without contacting the server; createConnection does the mount. The user
// and password are ignored. The library is loaded first because the context calls go through the
// table it fills.
bool Nasfsv4::initializeContext(const std::string &server, const std::string &mountpoint,
                                const std::string &exportpath, const std::string &, const std::string &,
                                std::string &err)
{
    server_ = server;
    mountpoint_ = mountpoint;
    exportpath_ = exportpath;
    bool already = false;
    if (!loadNfsLibrary(already, err)) return false;
    if (!already)
        msg_print(NASFS_MSG, ERR_SEV_INFO, DEST, "Successfully loaded nasfs library.\n");
    else if (Debug > 8 || (KpTrace & 0x100) != 0)
        debugprintf("libnfs library already initialized.\n");
    // A second initialisation of the same backend would otherwise lose the old context when the
    // pointer is overwritten.
    destroyContext();
    if (!newNfsContext()) {
        err = "Libnfs: InitContext Failure.";
        return false;
    }
    if (Debug > 0) nfsv4_fn.set_debug(ctx_, Debug);
    nfsv4_fn.set_version(ctx_, 4);
    msg_print(NASFS_MSG, ERR_SEV_INFO, DEST, "nasfs connection context initialized.\n");
    return true;
}

void Nasfsv4::setReadDirBufferSize(NasfsMngr &mngr)
{
    // KiB become bytes: 1024 gives 1048576. A manager value of 0 keeps the present size. The
    // result stays in bufsize_ because reconnectContext must apply it to each new context.
    if (mngr.readDirBufferSize() > 0) bufsize_ = (uint32_t)mngr.readDirBufferSize() << 10;
    if (ctx_ != nullptr) nfsv4_fn.set_readdir_max_buffer_size(ctx_, bufsize_, bufsize_);
}

bool Nasfsv4::mountExport(std::string &err)
{
    nfsv4_fn.set_autoreconnect(ctx_, 5);
    // Reset first, so an earlier failure does not linger. Below, -ETIMEDOUT sets it whatever the
    // text says, while -EIO sets it only if the text holds no NFS4ERR status: -EIO with
    // NFS4ERR_ACCESS counts as an answer.
    unanswered_ = false;
    int rc = nfsv4_fn.mount(ctx_, server_.c_str(), exportpath_.c_str());
    if (rc != 0) {
        std::string why = getLastError();
        err = "Failed to mount nfs share : " + why;
        // libnfs gives an answer of the server as its NFS4ERR status and a
        // connection it could not make or keep as a socket error or EIO.
        unanswered_ = rc == -ECONNREFUSED || rc == -ECONNRESET || rc == -ETIMEDOUT || rc == -EHOSTUNREACH ||
                      rc == -ENETUNREACH || rc == -EPIPE ||
                      (rc == -EIO && why.find("NFS4ERR") == std::string::npos);
        return false;
    }
    return true;
}

// After nasfs_disconnect there is no context, so initializeContext must run again before this can
// succeed.
bool Nasfsv4::createConnection(std::string &err)
{
    if (ctx_ == nullptr) {
        err = "Libnfs: InitContext Failure.";
        return false;
    }
    return mountExport(err);
}

// Reports success even when no context was left to destroy.
errinfo *Nasfsv4::nasfs_disconnect()
{
    destroyContext();
    return nullptr;
}

// Returns a copy, because libnfs's text belongs to the context and goes with it.
std::string Nasfsv4::getLastError()
{
    if (ctx_ == nullptr || nfsv4_fn.get_error == nullptr) return "";
    const char *t = nfsv4_fn.get_error(ctx_);
    return t != nullptr ? t : "";
}

// Affects every NFSV4 backend of the process, not just this one. A later initializeContext loads
// the library again.
void Nasfsv4::shutdownLibrary()
{
    unloadNfsLibrary();
}

// Replaces the context and mounts again; path serves only the message. A failed mount leaves the
// new, unmounted context in ctx_, and the next attempt destroys it.
int Nasfsv4::reconnectContext(const std::string &path, std::string &err)
{
    destroyContext();
    if (!newNfsContext()) {
        err = "Libnfs: InitContext failurd at retry.";
        return -1;
    }
    // A new context starts with libnfs's defaults, so the version and buffer size must be set
    // again, before the mount.
    nfsv4_fn.set_version(ctx_, 4);
    nfsv4_fn.set_readdir_max_buffer_size(ctx_, bufsize_, bufsize_);
    if (!mountExport(err)) return -1;
    msg_print(NASFS_MSG, ERR_SEV_NOTICE, DEST, "Re-established libnfs connection for path '%s'.\n",
              STX_KIND_PATH, path.c_str());
    return 0;
}

// Makes up to six attempts, the first and five retries, without pausing between them, and stops at
// the first success. The handle must be a v4_dir.
int Nasfsv4::reconnectWithRetry(void *dir, std::string &err)
{
    auto *d = static_cast<v4_dir *>(dir);
    int rc = reconnectContext(d->h.path, err);
    for (int retry = 1; rc != 0 && retry <= 5; retry++) {
        msg_print(NASFS_MSG, ERR_SEV_INFO, DEST,
                  "NFS connection creation failed retrying for path '%s', retry count %d.\n", STX_KIND_PATH,
                  d->h.path.c_str(), STX_KIND_INT, std::to_string(retry).c_str());
        rc = reconnectContext(d->h.path, err);
    }
    // Callers repeat the failed request after this, so entries a broken request had already queued
    // would be handed out twice if they stayed.
    d->h.queue.clear();
    return rc;
}

errinfo *Nasfsv4::nasfs_opendir(const std::string &path, void *&dir)
{
    dir = nullptr;
    v4_dir *d = nullptr;
    void *h = nullptr;
    // openDir passes out its handle as soon as it is allocated, even if it fails later, and this
    // method then owns it. If the allocation itself failed, h stays null and the delete does
    // nothing.
    errinfo *e = openDir(path, h);
    d = static_cast<v4_dir *>(h);
    // A failed open keeps no handle: callers do not close what they were not given.
    if (e != nullptr)
        delete d;
    else
        dir = d;
    return e;
}

errinfo *Nasfsv4::openDir(const std::string &path, void *&handle)
{
    auto *d = new (std::nothrow) v4_dir;
    if (d == nullptr) return v4Error("Unable to allocate nasfs directory handle");
    handle = d;
    // Path and mount point are both given a leading slash, so "data/x" compares as "/data/x".
    std::string p = path.empty() || path[0] == '/' ? path : "/" + path;
    std::string mnt = mountpoint_.empty() || mountpoint_[0] == '/' ? mountpoint_ : "/" + mountpoint_;
    // Stops at one character so that a mount point of "/" survives; "/mnt/nas/" becomes
    // "/mnt/nas".
    while (mnt.size() > 1 && mnt.back() == '/')
        mnt.pop_back();
    // The mount point must be the path's prefix at a component boundary.
    std::string rel;
    // With mount point "/mnt/nas", the path "/mnt/nas" gives "/", "/mnt/nas/a" gives "/a", and
    // "/mnt/nas2" is refused because the character after the prefix is not a slash.
    if (p == mnt || (mnt == "/" && p == "/"))
        rel = "/";
    else if (mnt == "/")
        rel = p;
    else if (p.compare(0, mnt.size(), mnt) == 0 && p.size() > mnt.size() && p[mnt.size()] == '/')
        rel = p.substr(mnt.size());
    else if (!path.empty())
        return v4Error("Failed to open directory :the path '" + path + "' is not below the mount point '" +
                       mountpoint_ + "'");
    // An empty path ends here, unless the mount point is empty too, in which case the first test
    // already gave "/".
    if (rel.empty()) return v4Error("Failed to open directory :empty path");
    // A ".." component would climb out of the export.
    if (("/" + rel + "/").find("/../") != std::string::npos)
        return v4Error("Failed to open directory :the path '" + path + "' is not below the mount point '" +
                       mountpoint_ + "'");
    if (rel.size() >= NASFS_NAME_MAX)
        return v4Error("Failed to open directory :path too long '" + path + "'");
    // Stored before the first request because reconnectWithRetry takes the path from the handle.
    d->h.path = rel;
    if (ctx_ == nullptr)
        return v4Error("Failed to open directory using nfs v4 library call '" + path +
                       "' error: no connection return code=-1");
    int rc = openDirSync(ctx_, rel, d->h, bufsize_);
    std::string rerr;
    if (serviceLost(rc)) {
        msg_print(NASFS_MSG, ERR_SEV_INFO, DEST,
                  "NFS_SERVICE is not active err=%d, %s, re-opening connection for directory path '%s'.\n",
                  STX_KIND_INT, std::to_string(rc).c_str(), STX_KIND_ERRTEXT, getLastError().c_str(),
                  STX_KIND_PATH, rel.c_str());
        // The open is repeated once at most. If reconnecting fails, rc keeps the status of the
        // first open, and rerr adds the reason the reconnect failed.
        if (reconnectWithRetry(d, rerr) == 0) rc = openDirSync(ctx_, rel, d->h, bufsize_);
    }
    if (rc == 0) return nullptr;
    return v4Error("Failed to open directory using nfs v4 library call '" + path + "' error: " +
                   (rerr.empty() ? "" : rerr + ": ") + getLastError() + " return code=" + std::to_string(rc));
}

errinfo *Nasfsv4::nasfs_readdir(nasfs_dirent &entry, kpstat &attrs, bool &eof, void *&dir)
{
    eof = false;
    auto *d = static_cast<v4_dir *>(dir);
    if (d == nullptr) return v4Error("Unable to read directory contents, Invalid parameter passed");
    // Goes round again only after skipping an invalid name; every other way through returns.
    for (;;) {
        if (d->h.queue.empty()) {
            // The end flag counts only once the queue is empty, since the flag may arrive together
            // with the last entries.
            if (d->h.eof) {
                eof = true;
                return nullptr;
            }
            // Entries already queued are still delivered after a disconnect; the connection is
            // needed only to fetch more.
            if (ctx_ == nullptr)
                return v4Error("Failed to open directory using compound call for more data '" + d->h.path +
                               "' error:no connection");
            int rc = readDirMoreSync(ctx_, d->h, bufsize_);
            if (serviceLost(rc)) {
                msg_print(
                    NASFS_MSG, ERR_SEV_INFO, DEST,
                    "NFS_SERVICE is not active err=%d %s, re-opening connection for more read at directory "
                    "path '%s'.\n",
                    STX_KIND_INT, std::to_string(rc).c_str(), STX_KIND_ERRTEXT, getLastError().c_str(),
                    STX_KIND_PATH, d->h.path.c_str());
                std::string rerr;
                if (reconnectWithRetry(d, rerr) == 0) rc = readDirMoreSync(ctx_, d->h, bufsize_);
            }
            if (rc != 0)
                return v4Error("Failed to open directory using compound call for more data '" + d->h.path +
                               "' error:" + getLastError());
            if (d->h.queue.empty()) {
                if (!d->h.eof) {
                    msg_print(NASFS_MSG, ERR_SEV_WARNING, DEST,
                              "No file entry received for path: %s and EOF not yet received.\n",
                              STX_KIND_PATH, d->h.path.c_str());
                    // An empty reply without the end flag is taken as the end, which keeps the
                    // caller from asking forever. Later calls on this handle then report the end
                    // without a request.
                    d->h.eof = true;
                }
                eof = true;
                return nullptr;
            }
        }
        // The entry is moved out before pop_front destroys it. Being off the queue already, an
        // invalid entry is not met again when the loop continues.
        nfsv4_entry e = std::move(d->h.queue.front());
        d->h.queue.pop_front();
        // A sound server sends neither; the walker would join such a name into a wrong path.
        if (e.name.empty() || e.name.find('/') != std::string::npos ||
            e.name.find('\0') != std::string::npos || e.name.size() >= sizeof entry.d_name) {
            msg_print(NASFS_MSG, ERR_SEV_WARNING, DEST, "Skipping directory entry with invalid name '%s'.\n",
                      STX_KIND_PATH, e.name.c_str());
            continue;
        }
        entry.d_ino = e.attrs.ino;
        entry.d_off = (int64_t)e.cookie;
        // The size check above left room for the terminating null: a name is at most one byte
        // shorter than d_name.
        memcpy(entry.d_name, e.name.data(), e.name.size());
        entry.d_name[e.name.size()] = 0;
        entry.d_reclen = (uint16_t)e.name.size();
        entry.d_type = (uint8_t)e.type;
        // Clears the fields not set below, so nothing from the caller's previous entry shows
        // through.
        memset(&attrs, 0, sizeof attrs);
        attrs.st.st_dev = e.attrs.dev;
        attrs.st.st_ino = e.attrs.ino;
        attrs.st.st_nlink = e.attrs.nlink;
        attrs.st.st_mode = e.attrs.mode;
        attrs.st.st_uid = e.attrs.uid;
        attrs.st.st_gid = e.attrs.gid;
        attrs.st.st_rdev = e.attrs.rdev;
        attrs.st.st_size = (off_t)e.attrs.size;
        attrs.st.st_blksize = (blksize_t)e.attrs.blksize;
        attrs.st.st_blocks = (blkcnt_t)e.attrs.blocks;
        attrs.st.st_atim.tv_sec = e.attrs.atime;
        attrs.st.st_atim.tv_nsec = e.attrs.atime_ns;
        attrs.st.st_mtim.tv_sec = e.attrs.mtime;
        attrs.st.st_mtim.tv_nsec = e.attrs.mtime_ns;
        attrs.st.st_ctim.tv_sec = e.attrs.ctime;
        attrs.st.st_ctim.tv_nsec = e.attrs.ctime_ns;
        // Inode, size and block count are stored twice, in st and in these 64-bit fields; a change
        // to one must be made to the other.
        attrs.kp_st_ino64 = e.attrs.ino;
        attrs.kp_st_size64 = e.attrs.size;
        attrs.kp_st_blocks64 = e.attrs.blocks;
        return nullptr;
    }
}

// Needs no connection and sends nothing, so a handle can be closed after a disconnect. A null
// handle is accepted, and clearing dir makes a second close harmless.
errinfo *Nasfsv4::nasfs_closedir(void *&dir)
{
    delete static_cast<v4_dir *>(dir);
    dir = nullptr;
    return nullptr;
}

} // namespace nasfslib
