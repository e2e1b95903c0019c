/*
** The bq_nfs_* interface: argument checks, path form and descriptor look-ups
** in front of the NFS client core, and the composite operations (directory
** paths, recursive removal, disk usage).
*/
#include "libbqnfs/bq_nfs.h"

#include "libbqnfs/nfs_fh.h"
#include "libbqnfs/nfs_librpc/nfs_rpc.h"
#include "liblocal/debug.h"
#include "liblocal/kp_error.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>

#define API(...) NFS_TRACE(NFS_TR_API, __VA_ARGS__)

static errinfo *missing(void)
{
    // The error goes out two ways, as the process's last error and as the returned record. Callers
    // use it for null arguments and for values out of range, such as a negative size.
    kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
    return nfs_syserr(EINVAL);
}

/* The path without its host part, or null with message 96116 in *e. */
static const char *nfs_path(const char *path, errinfo **e)
{
    // What follows the host part must be absolute, so a relative name is refused here before a
    // descriptor is looked up or a request is made.
    const char *p = nfs_skip_host(path);
    if (p == nullptr || p[0] != '/') {
        *e = msg_create(96116, 15022, "The name '%s' is not a valid NFS path.", STX_KIND_PATH, path);
        return nullptr;
    }
    *e = nullptr;
    return p;
}

static errinfo *bad_cd(int msgid, const char *form, const char *path)
{
    // Each operation passes its own message number and text. The text must hold exactly one %s,
    // which takes the path.
    return msg_create(msgid, 13009, form, STX_KIND_PATH, path);
}

static errinfo *bad_fd(const char *what)
{
    std::string t = std::string("Invalid NFS file descriptor for ") + what;
    return err_setstr(ERR_TYPE_SYSTEM, EBADF, t.c_str());
}

/* Resolves path on conn: *fh with one use. */
static errinfo *resolve(nfs_conn_t *conn, const char *path, nfs_fh_elem_t **fh)
{
    // The callers match each success with one release: nfs_fh_unuse, drop, or a call that takes
    // the use over, as nfs_rmdir_fn and nfs_unlink_fn do, and nfs_rename_fn when it succeeds.
    return nfs_getfh(conn, path, fh);
}

/* Drops fh from the cache: its use is given back with invalidation. */
static void drop(nfs_fh_elem_t *fh)
{
    // The connection is read out first because fh is not touched again after nfs_fh_remove. The
    // lock order is conn_lock, then the handle's lock.
    nfs_conn_t *conn = fh->conn;
    kp_mutex_lock(conn->conn_lock);
    kp_mutex_lock(fh->lock);
    nfs_fh_remove(fh, 1);
    kp_mutex_unlock(conn->conn_lock);
}

/* Splits path at its last slash (a trailing one ignored) into parent and name. */
static int split(const char *path, std::string &parent, std::string &name)
{
    std::string p(path);
    // "/a/b/" gives parent "/a" and name "b", and "/a" gives parent "/" and name "a". The root has
    // no name and returns 0, which callers turn into EINVAL.
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t s = p.rfind('/');
    if (s == std::string::npos) return 0;
    parent = s == 0 ? std::string("/") : p.substr(0, s);
    name = p.substr(s + 1);
    return !name.empty();
}

/* parent '/' name, refused with error 36 when it would not fit a path. */
static errinfo *join(const std::string &parent, const char *name, std::string &out)
{
    // The root already ends in a slash, so "/" and "x" join to "/x" and not "//x". The longest
    // result accepted has NFS_PATH_MAX - 1 characters.
    out = parent + (parent == "/" ? "" : "/") + name;
    if (out.size() >= NFS_PATH_MAX) return nfs_syserr(ENAMETOOLONG);
    return nullptr;
}

/* ---- connections and options ---- */

errinfo *bq_nfs_connect(const char *host, const char *path, const char *transport, uint64_t read_size,
                        uint64_t write_size, const char *user, const char *group, void *unused, int *cd)
{
    (void)unused;
    API("%s API connect to '%s:%s' as '%s'\n", NFS_LIB_TAG, NFS_STR(host), NFS_STR(path), NFS_STR(user));
    // Set before the checks, so that a failure at whatever step leaves the caller with an invalid
    // descriptor.
    if (cd != nullptr) *cd = -1;
    if (host == nullptr || host[0] == 0 || path == nullptr || cd == nullptr) return missing();
    errinfo *e = nullptr;
    const char *p = nfs_path(path, &e);
    if (p == nullptr) return e;
    // Must come before the defaults are read from Nfs_options further down.
    e = nfs_lib_init();
    if (e != nullptr) return e;
    nfs_conn_t *conn = (nfs_conn_t *)calloc(1, sizeof *conn);
    if (conn == nullptr) return nfs_syserr(ENOMEM);
    e = nfs_parse_cred(conn, user, group);
    // The record came zeroed from calloc, so freeing a user or group that was not set is harmless.
    // Nothing else has been allocated in it yet.
    if (e != nullptr) {
        free(conn->user);
        free(conn->group);
        free(conn);
        return e;
    }
    // A size of 0 asks for the library's default, which bq_nfs_set_options can change.
    if (read_size == 0) read_size = Nfs_options.read_size;
    if (write_size == 0) write_size = Nfs_options.write_size;
    API("new conn rsize = %d, wsize = %d.\n", (int)read_size, (int)write_size);
    // Set-up holds a use of its own while the connection has no descriptor. It is given back at
    // the end, after nfs_cd_new has succeeded.
    conn->users = 1;
    conn->reserved_port = 1;
    conn->read_size = read_size;
    conn->write_size = write_size;
    conn->host = strdup(host);
    conn->transport = strdup(transport != nullptr && transport[0] != 0 ? transport : MNT_TCP_STR);
    // Cleared so that the error path can tell a reason set by the allocations below from an old
    // one. If errno is still 0 there, ENOMEM is reported.
    errno = 0;
    conn->conn_lock = kp_mutex_new();
    // Names the first lock that could not be made, and the second is tried only when the first
    // exists. The message code is 15000 plus errno, so ENOMEM (12 on Linux) gives 15012.
    const char *failed_lock = conn->conn_lock == nullptr ? "NFS connection" : nullptr;
    if (failed_lock == nullptr) {
        conn->rpc_lock = kp_mutex_new();
        if (conn->rpc_lock == nullptr) failed_lock = "NFS RPC";
    }
    if (failed_lock != nullptr || conn->host == nullptr || conn->transport == nullptr) {
        int er = errno != 0 ? errno : ENOMEM;
        e = failed_lock != nullptr ? msg_create(96135, 15000 + er, "Unable to create mutex for %s: %s",
                                                STX_KIND_TEXT, failed_lock, STX_KIND_ERRTEXT, strerror(er))
                                   : nfs_syserr(ENOMEM);
        if (failed_lock != nullptr) NFS_TRACE(NFS_TR_ERROR, "%s\n", e->text != nullptr ? e->text : "");
        if (conn->conn_lock != nullptr) kp_mutex_destroy(conn->conn_lock);
        free(conn->host);
        free(conn->transport);
        free(conn->user);
        free(conn->group);
        free(conn);
        return e;
    }
    // From here on the connection is linked, so a failure goes through nfs_conn_destroy and no
    // longer through single frees.
    nfs_conn_link(conn);
    kp_mutex_lock(conn->conn_lock);
    if (conn->client == nullptr) e = nfs_clnt_create(conn);
    kp_mutex_unlock(conn->conn_lock);
    nfs_fh_elem_t *fh = nullptr;
    // Resolving the path proves that it can be reached before a descriptor is handed out. The
    // handle itself is not needed, so its use is given back at once.
    if (e == nullptr) e = nfs_getfh(conn, p, &fh);
    if (fh != nullptr) nfs_fh_unuse(fh);
    if (e == nullptr) e = nfs_cd_new(conn, cd);
    if (e != nullptr) {
        // Reached with the set-up use still held, the same state in which bq_nfs_disconnect calls
        // nfs_conn_destroy.
        nfs_conn_destroy(conn);
        return e;
    }
    kp_mutex_lock(conn->conn_lock);
    conn->users--;
    kp_mutex_unlock(conn->conn_lock);
    return nullptr;
}

errinfo *bq_nfs_disconnect(int cd)
{
    API("%s API disconnect cd=%d\n", NFS_LIB_TAG, cd);
    nfs_conn_t *conn = nfs_cd_lookup(cd);
    if (conn == nullptr)
        return err_setstr(ERR_TYPE_SYSTEM, EBADF, "Invalid NFS connection descriptor for disconnect");
    kp_mutex_lock(conn->conn_lock);
    // This use keeps the connection counted while its descriptor is removed. nfs_conn_destroy is
    // then called with it still held.
    conn->users++;
    kp_mutex_unlock(conn->conn_lock);
    nfs_cd_remove(cd);
    nfs_conn_destroy(conn);
    return nullptr;
}

void bq_nfs_shutdown(void)
{
    API("%s API shutdown\n", NFS_LIB_TAG);
    nfs_lib_fini();
}

void bq_nfs_get_options(nfs_options_t *opts)
{
    API("%s API get options\n", NFS_LIB_TAG);
    if (opts == nullptr) {
        kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
        return;
    }
    errinfo *e = nfs_lib_init();
    // The function returns nothing, so an error from set-up is freed and the caller gets
    // Nfs_options as it stands.
    if (e != nullptr) err_free(e);
    *opts = Nfs_options;
}

errinfo *bq_nfs_set_options(const nfs_options_t *opts)
{
    API("%s API set options\n", NFS_LIB_TAG);
    if (opts == nullptr) return missing();
    errinfo *e = nfs_lib_init();
    if (e != nullptr) return e;
    // Every check comes before the assignment, so a refused set leaves all options as they were.
    // Both counts must be at least 1, both sizes at least 1024 and max_threads at least 0: a read
    // size of 1023 is refused, 1024 is accepted.
    if (opts->max_connections < 1)
        return msg_create(96111, 13022, "Invalid value for NFS max connections: %d", STX_KIND_INT,
                          inttostr(opts->max_connections));
    if (opts->max_filehandles < 1)
        return msg_create(96112, 13022, "Invalid value for NFS max file handles: %d", STX_KIND_INT,
                          inttostr(opts->max_filehandles));
    if (opts->read_size < 1024)
        return msg_create(96113, 13022, "Invalid value for NFS read size: %lu", STX_KIND_LONG,
                          ulongtostr((unsigned long)opts->read_size));
    if (opts->write_size < 1024)
        return msg_create(96114, 13022, "Invalid value for NFS write size: %lu", STX_KIND_LONG,
                          ulongtostr((unsigned long)opts->write_size));
    if (opts->max_threads < 0)
        return msg_create(96115, 13022, "Invalid value for NFS max threads: %d", STX_KIND_INT,
                          inttostr(opts->max_threads));
    // bq_nfs_connect copies the sizes into its connection, so new default sizes take effect at
    // later connects.
    Nfs_options = *opts;
    return nullptr;
}

errinfo *bq_nfs_get_uid(int cd, uid_t *uid)
{
    API("%s API get uid cd=%d\n", NFS_LIB_TAG, cd);
    if (uid == nullptr) return missing();
    nfs_conn_t *conn = nfs_cd_lookup(cd);
    if (conn == nullptr)
        return err_setstr(ERR_TYPE_SYSTEM, EBADF, "Invalid NFS connection descriptor for uid request");
    *uid = conn->uid;
    return nullptr;
}

errinfo *bq_nfs_exports(const char *host, nfs_export_t **list)
{
    API("%s API exports '%s'\n", NFS_LIB_TAG, NFS_STR(host));
    if (host == nullptr || host[0] == 0 || list == nullptr) return missing();
    *list = nullptr;
    CLIENT *c = nullptr;
    // No connection descriptor is involved: the query makes a mount client of its own, which is
    // destroyed below whether or not the listing worked.
    errinfo *e = mnt_clnt_create_ex(host, MNT_TCP_STR, &c);
    if (e != nullptr) return e;
    e = mnt_rpc_export(c, list);
    clnt_destroy_with_auth(&c);
    return e;
}

/* ---- path operations ---- */

/* The common start of a path call: path form, descriptor, resolution. */
static errinfo *path_call(int cd, const char *path, int msgid, const char *form, nfs_conn_t **conn,
                          const char **p)
{
    // The order decides which error the caller sees: a null path first, then a malformed one, then
    // a bad descriptor. On success *conn and *p are set but no handle use is held, so a caller can
    // still return without any release.
    if (path == nullptr) return missing();
    errinfo *e = nullptr;
    *p = nfs_path(path, &e);
    if (*p == nullptr) return e;
    *conn = nfs_cd_lookup(cd);
    if (*conn == nullptr) return bad_cd(msgid, form, *p);
    return nullptr;
}

errinfo *bq_nfs_access(int cd, const char *path, int flags)
{
    API("%s API access '%s'\n", NFS_LIB_TAG, NFS_STR(path));
    nfs_conn_t *conn = nullptr;
    const char *p = nullptr;
    errinfo *e =
        path_call(cd, path, 96117, "Invalid NFS connection descriptor for access check of '%s'", &conn, &p);
    if (e != nullptr) return e;
    nfs_fh_elem_t *fh = nullptr;
    e = resolve(conn, p, &fh);
    if (e != nullptr) return e;
    // The flag bits are those of access(): 4 read, 2 write, 1 execute. Flags 6 therefore ask for
    // ACCESS3_READ and ACCESS3_MODIFY together.
    uint32_t bits = ((flags & 4) ? ACCESS3_READ : 0) | ((flags & 2) ? ACCESS3_MODIFY : 0) |
                    ((flags & 1) ? ACCESS3_EXECUTE : 0);
    // Flags 0 ask only whether the path exists. The resolution above has already answered that, so
    // no access request is made.
    if (bits != 0) e = nfs_access_fn(fh, bits);
    nfs_fh_unuse(fh);
    return e;
}

errinfo *bq_nfs_chmod(int cd, const char *path, mode_t mode)
{
    API("%s API chmod %4o '%s'\n", NFS_LIB_TAG, (unsigned int)mode, NFS_STR(path));
    nfs_conn_t *conn = nullptr;
    const char *p = nullptr;
    errinfo *e = path_call(cd, path, 96118, "Invalid NFS connection descriptor for chmod of '%s'", &conn, &p);
    if (e != nullptr) return e;
    nfs_fh_elem_t *fh = nullptr;
    e = resolve(conn, p, &fh);
    if (e != nullptr) return e;
    e = nfs_chmod_fn(fh, mode);
    // The use goes back whether the change worked or not, and the error, if any, is passed on
    // afterwards. The other path calls that do not remove or rename follow the same pattern.
    nfs_fh_unuse(fh);
    return e;
}

errinfo *bq_nfs_chown(int cd, const char *path, int uid, int gid)
{
    API("%s API chown %d:%d '%s'\n", NFS_LIB_TAG, uid, gid, NFS_STR(path));
    nfs_conn_t *conn = nullptr;
    const char *p = nullptr;
    errinfo *e = path_call(cd, path, 96119, "Invalid NFS connection descriptor for chown of '%s'", &conn, &p);
    if (e != nullptr) return e;
    nfs_fh_elem_t *fh = nullptr;
    e = resolve(conn, p, &fh);
    if (e != nullptr) return e;
    e = nfs_chown_fn(fh, uid, gid);
    nfs_fh_unuse(fh);
    return e;
}

errinfo *bq_nfs_open(int cd, const char *path, int flags, mode_t mode, int *fd)
{
    API("%s API open %4o '%s'\n", NFS_LIB_TAG, (unsigned int)mode, NFS_STR(path));
    if (fd == nullptr) return missing();
    *fd = -1;
    nfs_conn_t *conn = nullptr;
    const char *p = nullptr;
    errinfo *e = path_call(cd, path, 96125, "Invalid NFS connection descriptor to open '%s'", &conn, &p);
    if (e != nullptr) return e;
    nfs_fd_elem_t *rec = nullptr;
    nfs_fh_elem_t *fh = nullptr;
    // A file to be created may not exist yet, so its parent is resolved and the last name is
    // passed along. Without O_CREAT the file itself must resolve.
    if (flags & O_CREAT) {
        if (strlen(p) >= NFS_PATH_MAX) return nfs_syserr(ENAMETOOLONG);
        std::string parent, name;
        // The root cannot be split into parent and name, so opening "/" with O_CREAT ends in
        // EINVAL.
        if (!split(p, parent, name)) return nfs_syserr(EINVAL);
        e = resolve(conn, parent.c_str(), &fh);
        if (e != nullptr) return e;
        e = nfs_create_fn(fh, name.c_str(), flags, mode, &rec);
    } else {
        e = resolve(conn, p, &fh);
        if (e != nullptr) return e;
        e = nfs_open_fn(fh, flags, &rec);
    }
    // This gives back only the use taken by resolve above, on the parent or on the file. Later
    // calls reach the file through the descriptor record's own fh.
    nfs_fh_unuse(fh);
    if (rec != nullptr) *fd = rec->fd;
    return e;
}

errinfo *bq_nfs_close(int fd)
{
    API("%s API close fd=%d\n", NFS_LIB_TAG, fd);
    nfs_fd_elem_t *rec = nfs_fd_lookup(fd);
    if (rec == nullptr) return bad_fd("close");
    return nfs_close_fn(rec);
}

errinfo *bq_nfs_read(int fd, void *buf, uint64_t count, uint64_t *got)
{
    API("%s API read fd=%d count=%lu\n", NFS_LIB_TAG, fd, (unsigned long)count);
    // Set before the other checks, so a refused call also reports 0 bytes.
    if (got != nullptr) *got = 0;
    // Unlike POSIX read, a count of 0 is an error here and gives EINVAL.
    if (buf == nullptr || got == nullptr || count == 0) return missing();
    nfs_fd_elem_t *rec = nfs_fd_lookup(fd);
    if (rec == nullptr) return bad_fd("read");
    // The transfer starts at the descriptor's current offset. This layer does not move the offset
    // itself, but hands over the record together with it.
    return nfs_read_fn(rec, (char *)buf, count, rec->offset, got);
}

errinfo *bq_nfs_write(int fd, const void *buf, uint64_t count, uint64_t *done)
{
    API("%s API write fd=%d count=%lu\n", NFS_LIB_TAG, fd, (unsigned long)count);
    if (done != nullptr) *done = 0;
    // As in bq_nfs_read, a count of 0 is refused with EINVAL rather than treated as an empty
    // write.
    if (buf == nullptr || done == nullptr || count == 0) return missing();
    nfs_fd_elem_t *rec = nfs_fd_lookup(fd);
    if (rec == nullptr) return bad_fd("write");
    return nfs_write_fn(rec, (const char *)buf, count, rec->offset, done);
}

// The shared body of readv and writev. The descriptor is looked up once and the buffers are then
// handled in order, each by its own read or write call at the offset the record holds at that
// moment.
static errinfo *vector_io(int fd, const struct iovec *iov, int n, uint64_t *total, int writing)
{
    if (total != nullptr) *total = 0;
    if (iov == nullptr || total == nullptr || n <= 0) return missing();
    nfs_fd_elem_t *rec = nfs_fd_lookup(fd);
    if (rec == nullptr) return bad_fd(writing ? "writev" : "readv");
    uint64_t sum = 0;
    for (int i = 0; i < n; i++) {
        uint64_t c = 0;
        errinfo *e = writing
                         ? nfs_write_fn(rec, (const char *)iov[i].iov_base, iov[i].iov_len, rec->offset, &c)
                         : nfs_read_fn(rec, (char *)iov[i].iov_base, iov[i].iov_len, rec->offset, &c);
        // The caller gets the full sum or 0 with an error. Buffers of 100 and 50 bytes give 150,
        // but an error on the second gives 0 although the first was already transferred.
        if (e != nullptr) {
            *total = 0;
            return e;
        }
        sum += c;
    }
    *total = sum;
    return nullptr;
}

errinfo *bq_nfs_readv(int fd, const struct iovec *iov, int n, uint64_t *got)
{
    API("%s API readv fd=%d count=%d\n", NFS_LIB_TAG, fd, n);
    return vector_io(fd, iov, n, got, 0);
}

errinfo *bq_nfs_writev(int fd, const struct iovec *iov, int n, uint64_t *done)
{
    API("%s API writev fd=%d count=%d\n", NFS_LIB_TAG, fd, n);
    return vector_io(fd, iov, n, done, 1);
}

errinfo *bq_nfs_lseek(int fd, int64_t offset, int whence, uint64_t *result)
{
    API("%s API lseek fd=%d offset=%lld whence=%d\n", NFS_LIB_TAG, fd, (long long)offset, whence);
    if (result == nullptr) return missing();
    nfs_fd_elem_t *rec = nfs_fd_lookup(fd);
    if (rec == nullptr) return bad_fd("lseek");
    // The position that offset is added to: 0, the current offset, or for SEEK_END the size held
    // in the handle's attributes, with no request made here. An unknown whence gives -1, which the
    // next test refuses.
    int64_t base;
    if (whence == SEEK_SET)
        base = 0;
    else if (whence == SEEK_CUR)
        base = (int64_t)rec->offset;
    else if (whence == SEEK_END)
        base = (int64_t)rec->fh->attrs.size;
    else
        base = -1;
    // A target before the start of the file is refused and the offset stays put. From base 100,
    // -100 leads to 0 while -101 gives EINVAL, with the old offset in *result.
    if (base < 0 || (offset < 0 && -offset > base)) {
        *result = rec->offset;
        return nfs_syserr(EINVAL);
    }
    // There is no upper check against the file size, so the offset may lie past the end.
    rec->offset = (uint64_t)(base + offset);
    *result = rec->offset;
    return nullptr;
}

errinfo *bq_nfs_fstat(int fd, kpstat *st)
{
    API("%s API fstat fd=%d\n", NFS_LIB_TAG, fd);
    if (st == nullptr) return missing();
    nfs_fd_elem_t *rec = nfs_fd_lookup(fd);
    if (rec == nullptr) return bad_fd("fstat");
    return nfs_stat_fn(rec->fh, st);
}

errinfo *bq_nfs_fsync(int fd)
{
    API("%s API fsync fd=%d\n", NFS_LIB_TAG, fd);
    nfs_fd_elem_t *rec = nfs_fd_lookup(fd);
    if (rec == nullptr) return bad_fd("fsync");
    return nfs_fsync_fn(rec);
}

errinfo *bq_nfs_ftruncate(int fd, int64_t size)
{
    API("%s API ftruncate fd=%d size=%lld\n", NFS_LIB_TAG, fd, (long long)size);
    if (size < 0) return missing();
    nfs_fd_elem_t *rec = nfs_fd_lookup(fd);
    if (rec == nullptr) return bad_fd("ftruncate");
    errinfo *e = nfs_ftruncate_fn(rec->fh, (uint64_t)size);
    // After a cut the offset is pulled back to the new end: offset 500 with size 200 becomes 200.
    // Growing the file, or a failed call, leaves it alone.
    if (e == nullptr && rec->offset > (uint64_t)size) rec->offset = (uint64_t)size;
    return e;
}

errinfo *bq_nfs_stat(int cd, const char *path, kpstat *st)
{
    API("%s API stat '%s'\n", NFS_LIB_TAG, NFS_STR(path));
    if (st == nullptr) return missing();
    nfs_conn_t *conn = nullptr;
    const char *p = nullptr;
    errinfo *e = path_call(cd, path, 96130, "Invalid NFS connection descriptor to stat '%s'", &conn, &p);
    if (e != nullptr) return e;
    nfs_fh_elem_t *fh = nullptr;
    e = resolve(conn, p, &fh);
    if (e != nullptr) return e;
    // A directory is as good as a file here; callers tell them apart by the mode in st.
    e = nfs_stat_fn(fh, st);
    nfs_fh_unuse(fh);
    return e;
}

errinfo *bq_nfs_statfs(int cd, const char *path, kpstatvfs *st)
{
    API("%s API statfs '%s'\n", NFS_LIB_TAG, NFS_STR(path));
    if (st == nullptr) return missing();
    nfs_conn_t *conn = nullptr;
    const char *p = nullptr;
    errinfo *e = path_call(cd, path, 96131, "Invalid NFS connection descriptor to statfs '%s'", &conn, &p);
    if (e != nullptr) return e;
    nfs_fh_elem_t *fh = nullptr;
    e = resolve(conn, p, &fh);
    if (e != nullptr) return e;
    e = nfs_statfs_fn(fh, st);
    nfs_fh_unuse(fh);
    return e;
}

errinfo *bq_nfs_mkdir(int cd, const char *path, mode_t mode)
{
    API("%s API mkdir %4o '%s'\n", NFS_LIB_TAG, (unsigned int)mode, NFS_STR(path));
    nfs_conn_t *conn = nullptr;
    const char *p = nullptr;
    errinfo *e =
        path_call(cd, path, 96122, "Invalid NFS connection descriptor to make directory '%s'", &conn, &p);
    if (e != nullptr) return e;
    if (strlen(p) >= NFS_PATH_MAX) return nfs_syserr(ENAMETOOLONG);
    std::string parent, name;
    // The new directory does not exist yet, so the work is done on its parent. A path of "/" has
    // no name to create and gives EINVAL.
    if (!split(p, parent, name)) return nfs_syserr(EINVAL);
    nfs_fh_elem_t *fh = nullptr;
    e = resolve(conn, parent.c_str(), &fh);
    if (e != nullptr) return e;
    nfs_fh_elem_t *nd = nullptr;
    e = nfs_mkdir_fn(fh, name.c_str(), mode, &nd);
    // The new directory's handle may come back with a use of its own. It is not needed here, so it
    // is released beside the parent's.
    if (nd != nullptr) nfs_fh_unuse(nd);
    nfs_fh_unuse(fh);
    return e;
}

/* Stats fh: 1 in *isdir for a directory. */
static errinfo *stat_dir(nfs_fh_elem_t *fh, int *isdir)
{
    kpstat st;
    // On a failed stat *isdir becomes 0, so callers must test the error before they trust the
    // answer.
    errinfo *e = nfs_stat_fn(fh, &st);
    *isdir = e == nullptr && S_ISDIR(st.st.st_mode);
    return e;
}

// Works in three steps: try the whole path, climb to the deepest ancestor that exists, then create
// one component after another downwards. For "/a/b/c" with only "/a" present it tries "/a/b",
// finds "/a", and makes "b" and then "c". A directory that already exists is success, and its mode
// is not changed.
errinfo *bq_nfs_mkdirpath(int cd, const char *path, mode_t mode)
{
    API("%s API mkdirpath %4o '%s'\n", NFS_LIB_TAG, (unsigned int)mode, NFS_STR(path));
    nfs_conn_t *conn = nullptr;
    const char *p = nullptr;
    errinfo *e =
        path_call(cd, path, 96123, "Invalid NFS connection descriptor for mkdirpath of '%s'", &conn, &p);
    if (e != nullptr) return e;
    std::string full(p);
    // All trailing slashes go, not just one as in split, because the creation loop ends when cur
    // equals full exactly.
    while (full.size() > 1 && full.back() == '/')
        full.pop_back();
    if (full.size() >= NFS_PATH_MAX) return nfs_syserr(ENAMETOOLONG);
    nfs_fh_elem_t *fh = nullptr;
    int isdir = 0;
    e = resolve(conn, full.c_str(), &fh);
    if (e == nullptr) {
        e = stat_dir(fh, &isdir);
        if (e == nullptr) {
            nfs_fh_unuse(fh);
            if (isdir) return nullptr;
            return msg_create(79179, 15020,
                              "Creating the path '%s' failed (the path exists and is not a directory).",
                              STX_KIND_PATH, full.c_str());
        }
        // Only "not found" leads on to creating. Other failures, such as a refused request, are
        // returned as they are.
        if (!nfs_err_is_notfound(e)) {
            nfs_fh_unuse(fh);
            return e;
        }
        // The path resolved but the stat found nothing, so the cached handle is out of date. It is
        // invalidated and not just released, or a later look-up could meet it again. The error
        // stays in e for the test below.
        drop(fh);
    }
    if (!nfs_err_is_notfound(e)) return e;
    err_free(e);
    // The deepest ancestor that exists.
    std::string cur = full;
    // Will hold the handle of the ancestor found, with one use that passes on to the creation
    // loop.
    nfs_fh_elem_t *dir = nullptr;
    for (;;) {
        size_t s = cur.rfind('/');
        if (s == std::string::npos) return nfs_syserr(ENOENT);
        // Cut before resolving, since the full path is already known to be missing. "/a" is cut to
        // "/" and not to an empty string.
        cur = s == 0 ? std::string("/") : cur.substr(0, s);
        e = resolve(conn, cur.c_str(), &dir);
        if (e == nullptr) {
            e = stat_dir(dir, &isdir);
            if (e == nullptr) break;
            if (!nfs_err_is_notfound(e)) {
                nfs_fh_unuse(dir);
                return e;
            }
            // The same stale-handle case as for the full path: drop it and climb one level
            // further.
            drop(dir);
            dir = nullptr;
        } else if (!nfs_err_is_notfound(e)) {
            return e;
        }
        err_free(e);
        // When even the root is not found there is nothing left to climb to.
        if (cur == "/") return nfs_syserr(ENOENT);
    }
    // At the top of each turn dir holds one use of the handle for cur, and isdir says whether cur
    // is a directory. Each exit from the loop must release that use once.
    for (;;) {
        if (!isdir) {
            e = msg_create(96124, 15020,
                           "Creating the path '%s' failed (path '%s' exists and is not a directory).",
                           STX_KIND_PATH, full.c_str(), STX_KIND_PATH, cur.c_str());
            nfs_fh_unuse(dir);
            return e;
        }
        if (cur == full) {
            nfs_fh_unuse(dir);
            return nullptr;
        }
        // Finds the next component. With full "/a/b/c" and cur "/a", start is 3 and end is 4, so
        // comp is "b" and cur becomes "/a/b". Below the root start is 1, as there is no further
        // slash to skip.
        size_t start = cur == "/" ? 1 : cur.size() + 1;
        size_t end = full.find('/', start);
        if (end == std::string::npos) end = full.size();
        std::string comp = full.substr(start, end - start);
        nfs_fh_elem_t *nd = nullptr;
        e = nfs_mkdir_fn(dir, comp.c_str(), mode, &nd);
        // The parent is finished with in either case, so it is released before the error is
        // tested.
        nfs_fh_unuse(dir);
        if (e != nullptr) return e;
        cur = full.substr(0, end);
        // Creation can succeed without handing back a handle. The next turn needs one, so the new
        // path is then resolved by name.
        if (nd == nullptr) {
            e = resolve(conn, cur.c_str(), &nd);
            if (e != nullptr) return e;
        }
        dir = nd;
        e = stat_dir(dir, &isdir);
        if (e != nullptr) {
            nfs_fh_unuse(dir);
            return e;
        }
    }
}

errinfo *bq_nfs_rmdir(int cd, const char *path)
{
    API("%s API rmdir '%s'\n", NFS_LIB_TAG, NFS_STR(path));
    nfs_conn_t *conn = nullptr;
    const char *p = nullptr;
    errinfo *e =
        path_call(cd, path, 96129, "Invalid NFS connection descriptor to remove directory '%s'", &conn, &p);
    if (e != nullptr) return e;
    nfs_fh_elem_t *fh = nullptr;
    e = resolve(conn, p, &fh);
    if (e != nullptr) return e;
    // No release follows: nfs_rmdir_fn takes over the use obtained from resolve, also when it
    // fails.
    return nfs_rmdir_fn(fh);
}

errinfo *bq_nfs_unlink(int cd, const char *path)
{
    API("%s API unlink '%s'\n", NFS_LIB_TAG, NFS_STR(path));
    nfs_conn_t *conn = nullptr;
    const char *p = nullptr;
    errinfo *e = path_call(cd, path, 96133, "Invalid NFS connection descriptor to unlink '%s'", &conn, &p);
    if (e != nullptr) return e;
    nfs_fh_elem_t *fh = nullptr;
    e = resolve(conn, p, &fh);
    if (e != nullptr) return e;
    // As with nfs_rmdir_fn, the use of fh passes to nfs_unlink_fn and must not be given back here
    // again.
    return nfs_unlink_fn(fh);
}

errinfo *bq_nfs_stat_unlink(int cd, const char *path, kpstat *st, int missing_ok)
{
    API("%s API stat_unlink '%s'\n", NFS_LIB_TAG, NFS_STR(path));
    if (st == nullptr) return missing();
    nfs_conn_t *conn = nullptr;
    const char *p = nullptr;
    errinfo *e =
        path_call(cd, path, 96132, "Invalid NFS connection descriptor to stat-unlink '%s'", &conn, &p);
    if (e != nullptr) return e;
    nfs_fh_elem_t *fh = nullptr;
    e = resolve(conn, p, &fh);
    if (e == nullptr) {
        e = nfs_stat_fn(fh, st);
        // The type just read picks the removal call, which also takes over the use of fh. If the
        // removal fails, st still holds the data read, and missing_ok does not apply to that
        // error.
        if (e == nullptr) return S_ISDIR(st->st.st_mode) ? nfs_rmdir_fn(fh) : nfs_unlink_fn(fh);
        nfs_fh_unuse(fh);
    }
    // Reached when the path could not be resolved or read. With missing_ok a success with a zeroed
    // st therefore means that there was nothing to remove.
    memset(st, 0, sizeof *st);
    if (missing_ok && nfs_err_is_notfound(e)) {
        err_free(e);
        return nullptr;
    }
    return e;
}

// Removes depth first: the entries of a directory go before the directory itself. A path that is
// not there counts as removed, so an entry that vanishes during the walk does not stop it.
static errinfo *remove_tree(nfs_conn_t *conn, const std::string &path)
{
    nfs_fh_elem_t *fh = nullptr;
    errinfo *e = resolve(conn, path.c_str(), &fh);
    if (e != nullptr) {
        if (nfs_err_is_notfound(e)) {
            err_free(e);
            return nullptr;
        }
        return e;
    }
    int isdir = 0;
    e = stat_dir(fh, &isdir);
    if (e != nullptr) {
        // Only a path that is gone counts as removed; any other failure is reported.
        drop(fh);
        if (nfs_err_is_notfound(e)) {
            err_free(e);
            return nullptr;
        }
        return e;
    }
    // Anything but a directory is a single removal, and the use of fh goes with it.
    if (!isdir) return nfs_unlink_fn(fh);
    nfs_dir_t *dir = nullptr;
    e = nfs_opendir_fn(fh, &dir);
    if (e != nullptr) {
        nfs_fh_unuse(fh);
        return e;
    }
    std::string base(fh->path);
    // Kept on the heap so that each level of the recursion costs little stack.
    nfs_dirent_t *d = (nfs_dirent_t *)malloc(sizeof *d);
    if (d == nullptr) e = nfs_syserr(ENOMEM);
    while (e == nullptr) {
        int eof = 0;
        e = nfs_readdir_fn(dir, d, &eof);
        // The end flag is tested before the entry is looked at, because the entry is not to be
        // used once the end is reported.
        if (e != nullptr || eof) break;
        // Following "." or ".." would send the removal back into this directory or out into its
        // parent.
        if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
        std::string child;
        e = join(base, d->d_name, child);
        // The first error, here or from join, ends the loop and leaves the remaining entries in
        // place.
        if (e == nullptr) e = remove_tree(conn, child);
    }
    free(d);
    errinfo *c = nfs_closedir_fn(dir);
    // A failure to close is dropped, since the outcome of the removal is what the caller needs.
    if (c != nullptr) err_free(c);
    // Called even after an error, because it also ends this call's use of fh. With entries left
    // over it is expected to fail.
    errinfo *r = nfs_rmdir_fn(fh);
    // The earlier error wins: a failing removal of the directory is usually just its consequence.
    if (e != nullptr) {
        if (r != nullptr) err_free(r);
        return e;
    }
    return r;
}

errinfo *bq_nfs_remove_path(int cd, const char *path)
{
    API("%s API remove_path '%s'\n", NFS_LIB_TAG, NFS_STR(path));
    nfs_conn_t *conn = nullptr;
    const char *p = nullptr;
    errinfo *e =
        path_call(cd, path, 96127, "Invalid NFS connection descriptor to remove path '%s'", &conn, &p);
    if (e != nullptr) return e;
    if (strlen(p) >= NFS_PATH_MAX) return nfs_syserr(ENAMETOOLONG);
    // A path that does not exist is a success here, unlike in bq_nfs_rmdir and bq_nfs_unlink.
    return remove_tree(conn, p);
}

errinfo *bq_nfs_rename(int cd, const char *from, const char *to)
{
    API("%s API rename '%s' to '%s'\n", NFS_LIB_TAG, NFS_STR(from), NFS_STR(to));
    // path_call handles a single path, so its checks are written out here. Both names are checked
    // for form before the descriptor, and the descriptor message shows the source.
    if (from == nullptr || to == nullptr) return missing();
    errinfo *e = nullptr;
    const char *pf = nfs_path(from, &e);
    if (pf == nullptr) return e;
    const char *pt = nfs_path(to, &e);
    if (pt == nullptr) return e;
    nfs_conn_t *conn = nfs_cd_lookup(cd);
    if (conn == nullptr) return bad_cd(96128, "Invalid NFS connection descriptor to rename '%s'", pf);
    if (strlen(pt) >= NFS_PATH_MAX) return nfs_syserr(ENAMETOOLONG);
    // The source is passed on as a handle, but the target may not exist yet, so it is given as its
    // parent's handle and a name.
    std::string parent, name;
    if (!split(pt, parent, name)) return nfs_syserr(EINVAL);
    nfs_fh_elem_t *fh = nullptr, *dir = nullptr;
    e = resolve(conn, pf, &fh);
    if (e != nullptr) return e;
    e = resolve(conn, parent.c_str(), &dir);
    if (e != nullptr) {
        nfs_fh_unuse(fh);
        return e;
    }
    e = nfs_rename_fn(fh, dir, name.c_str());
    // On success nfs_rename_fn takes over the use of fh, so only a failure gives it back here. The
    // target directory's use is returned in both cases.
    if (e != nullptr) nfs_fh_unuse(fh);
    nfs_fh_unuse(dir);
    return e;
}

// Adds up kp_st_size64 of everything below path that is not a directory; the directories' own
// sizes are left out. Files of 100 and 50 bytes and a subdirectory holding 25 give 175. Errors on
// path itself are returned, while errors on single entries are skipped, so the sum may cover just
// what could be read.
static errinfo *usage(nfs_conn_t *conn, const std::string &path, uint64_t *total)
{
    nfs_fh_elem_t *fh = nullptr;
    errinfo *e = resolve(conn, path.c_str(), &fh);
    if (e != nullptr) return e;
    kpstat st;
    e = nfs_stat_fn(fh, &st);
    // A path that is not a directory is complete with its own size.
    if (e != nullptr || !S_ISDIR(st.st.st_mode)) {
        if (e == nullptr) *total += st.kp_st_size64;
        nfs_fh_unuse(fh);
        return e;
    }
    nfs_dir_t *dir = nullptr;
    e = nfs_opendir_fn(fh, &dir);
    // Copied before the release below, as fh may not outlive its last use. From then on the
    // listing works through dir alone.
    std::string base(fh->path);
    nfs_fh_unuse(fh);
    if (e != nullptr) return e;
    nfs_dirent_t *d = (nfs_dirent_t *)malloc(sizeof *d);
    if (d == nullptr) e = nfs_syserr(ENOMEM);
    while (e == nullptr) {
        int eof = 0;
        e = nfs_readdir_fn(dir, d, &eof);
        if (e != nullptr || eof) break;
        if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
        std::string child;
        // Errors on one entry go into j and ce, not e, because the loop runs only while e is null.
        // An entry whose path would be too long is passed over, where remove_tree stops.
        errinfo *j = join(base, d->d_name, child);
        if (j != nullptr) {
            err_free(j);
            continue;
        }
        nfs_fh_elem_t *cf = nullptr;
        errinfo *ce = resolve(conn, child.c_str(), &cf);
        if (ce == nullptr) {
            ce = nfs_stat_fn(cf, &st);
            nfs_fh_unuse(cf);
        }
        // An entry that was deleted during the walk or cannot be read adds nothing and does not
        // end the count.
        if (ce != nullptr) {
            err_free(ce);
            continue;
        }
        if (S_ISDIR(st.st.st_mode)) {
            // The subdirectory counts into its own sum, which is added even when its walk ended in
            // an error, so what was counted up to that point is kept.
            uint64_t sub = 0;
            ce = usage(conn, child, &sub);
            if (ce != nullptr) err_free(ce);
            *total += sub;
        } else {
            *total += st.kp_st_size64;
        }
    }
    free(d);
    errinfo *c = nfs_closedir_fn(dir);
    // A failure to close is reported only when the listing itself went well; otherwise the earlier
    // error stands. remove_tree drops it in both cases.
    if (e == nullptr)
        e = c;
    else if (c != nullptr)
        err_free(c);
    return e;
}

errinfo *bq_nfs_diskusage(int cd, const char *path, uint64_t *total)
{
    API("%s API diskusage '%s'\n", NFS_LIB_TAG, NFS_STR(path));
    if (total == nullptr) return missing();
    *total = 0;
    nfs_conn_t *conn = nullptr;
    const char *p = nullptr;
    errinfo *e =
        path_call(cd, path, 96120, "Invalid NFS connection descriptor for disk usage of '%s'", &conn, &p);
    if (e != nullptr) return e;
    // On an error *total is not reset and may hold the sum reached so far.
    e = usage(conn, p, total);
    if (e == nullptr) return nullptr;
    // The wrapper keeps the original code and takes in the original text, so e must not be freed
    // until the message has been built. The path is shown as the caller wrote it, host part
    // included.
    errinfo *w = msg_create(96121, e->code, "Unable to determine disk usage for '%s': %s", STX_KIND_PATH,
                            path, STX_KIND_ERRTEXT, e->text != nullptr ? e->text : "");
    err_free(e);
    return w;
}

errinfo *bq_nfs_opendir(int cd, const char *path, nfs_dir_t **dir)
{
    API("%s API opendir '%s'\n", NFS_LIB_TAG, NFS_STR(path));
    if (dir == nullptr) return missing();
    *dir = nullptr;
    nfs_conn_t *conn = nullptr;
    const char *p = nullptr;
    errinfo *e =
        path_call(cd, path, 96126, "Invalid NFS connection descriptor to open directory '%s'", &conn, &p);
    if (e != nullptr) return e;
    nfs_fh_elem_t *fh = nullptr;
    e = resolve(conn, p, &fh);
    if (e != nullptr) return e;
    e = nfs_opendir_fn(fh, dir);
    // The handle's use ends here even on success. The caller goes on with *dir alone and ends with
    // bq_nfs_closedir.
    nfs_fh_unuse(fh);
    return e;
}

errinfo *bq_nfs_readdir(nfs_dir_t *dir, nfs_dirent_t *entry, int *eof)
{
    API("%s API readdir\n", NFS_LIB_TAG);
    if (entry == nullptr || eof == nullptr) return missing();
    // Callers should test *eof before reading the entry, as the loops in remove_tree and usage do.
    // The entries "." and ".." are not filtered out at this level.
    return nfs_readdir_fn(dir, entry, eof);
}

errinfo *bq_nfs_rewinddir(nfs_dir_t *dir)
{
    API("%s API rewinddir\n", NFS_LIB_TAG);
    if (dir == nullptr) return missing();
    // Rewinding returns no error of its own, so a call with a directory reports success.
    nfs_rewinddir_fn(dir);
    return nullptr;
}

errinfo *bq_nfs_closedir(nfs_dir_t *dir)
{
    API("%s API closedir\n", NFS_LIB_TAG);
    if (dir == nullptr) return missing();
    return nfs_closedir_fn(dir);
}
