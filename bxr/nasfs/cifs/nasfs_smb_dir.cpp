// The SMB backend's directory operations: paths resolved through DFS
// referrals, directories opened with SMB2 CREATE and read with SMB2
// QUERY_DIRECTORY in batches that are parsed whole and queued.
#include "bxr/nasfs/cifs/nasfs_smb_dir.h"

#include "bxr/nasfs/cifs/nasfs_smb_conn.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nasfslib
{

namespace
{

const int NASFS_MSG = 3;
const int DIR_CODE = 55000;
const int OUT_ERR = MSG_DEST_STDOUT | MSG_DEST_STDERR;
const char LOC[] = "bxr/nasfs/cifs/nasfs_smb_dir.cpp";
const nasfs_ntstatus STATUS_NO_MORE_FILES = 0x80000006;
const size_t ENTRY_HEAD = 104; // bytes before the file name
const uint8_t FILE_ID_BOTH_DIRECTORY_INFORMATION = 37;

bool traceOpen()
{
    return Debug > 5 || (KpTrace & 0x20) != 0;
}
bool traceRead()
{
    return Debug > 8 || (KpTrace & 0x100) != 0;
}

errinfo *dirError(const char *form, const std::string &arg = std::string())
{
    return msg_create(NASFS_MSG, DIR_CODE, form, STX_KIND_ERRTEXT, arg.c_str());
}

uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint64_t le64(const uint8_t *p)
{
    return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32;
}

bool localName(const uint8_t *s, size_t bytes, std::string &out)
{
    out.clear();
    if (bytes % 2 != 0) return false;
    for (size_t i = 0; i < bytes; i += 2) {
        uint32_t c = (uint32_t)s[i] | (uint32_t)s[i + 1] << 8;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 3 >= bytes) return false;
            uint32_t lo = (uint32_t)s[i + 2] | (uint32_t)s[i + 3] << 8;
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
            i += 2;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            out.push_back((char)c);
        } else if (c < 0x800) {
            out.push_back((char)(0xC0 | c >> 6));
            out.push_back((char)(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back((char)(0xE0 | c >> 12));
            out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (c & 0x3F)));
        } else {
            out.push_back((char)(0xF0 | c >> 18));
            out.push_back((char)(0x80 | ((c >> 12) & 0x3F)));
            out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (c & 0x3F)));
        }
    }
    return true;
}

struct timespec localTime(const uint8_t *p)
{
    // Windows file time: 100-ns units since 1601; 0 and all ones mean none.
    uint64_t nt = le64(p);
    struct timespec ts = {0, 0};
    const uint64_t EPOCH = 116444736000000000ULL;
    if (nt == 0 || nt == ~0ULL) return ts;
    int64_t d = (int64_t)(nt - EPOCH);
    if (nt < EPOCH) d = -(int64_t)(EPOCH - nt);
    ts.tv_sec = d / 10000000;
    ts.tv_nsec = (d % 10000000) * 100;
    if (ts.tv_nsec < 0) {
        ts.tv_sec--;
        ts.tv_nsec += 1000000000;
    }
    return ts;
}

bool sambaName(const uint8_t *s, size_t bytes, std::string &out)
{
    out.clear();
    if (bytes == 0) return true;
    char *dest = nullptr;
    void *frame = nasfs_cifs_fn._talloc_stackframe(LOC);
    size_t n = nasfs_cifs_fn.pull_string_talloc(frame, nullptr, 0x8000, &dest, s, bytes, 8);
    bool ok = n != (size_t)-1 && dest != nullptr;
    if (ok) out = dest;
    if (frame != nullptr) nasfs_cifs_fn._talloc_free(frame, LOC);
    return ok;
}

struct timespec sambaTime(const uint8_t *p)
{
    return nasfs_cifs_fn.interpret_long_date((const char *)p);
}

const nasfs_smb_codec samba_codec = {sambaName, sambaTime};

void setTime(struct timespec &to, const struct timespec &from)
{
    to.tv_sec = from.tv_sec;
    to.tv_nsec = from.tv_nsec;
}

} // namespace

const nasfs_smb_codec nasfs_smb_local_codec = {localName, localTime};

uint32_t cifs_attr_to_mode(uint32_t attr)
{
    uint32_t mode = (attr & 0x10) != 0 ? S_IFDIR : S_IFREG;
    if ((attr & 0x400) != 0) mode = S_IFLNK;
    if ((attr & 0x20) != 0) mode |= 0x40;
    if ((attr & 0x4) != 0) mode |= 0x8;
    if ((attr & 0x2) != 0) mode |= 0x1;
    if ((attr & 0x1) == 0) mode |= 0x80;
    return mode;
}

errinfo *nasfs_smb_parse_batch(const uint8_t *data, size_t len, int64_t dev, const nasfs_smb_codec &codec,
                               std::deque<std::unique_ptr<nasfs_smb_direntry>> &out, int &skipped)
{
    skipped = 0;
    size_t pos = 0, remaining = len;
    for (;;) {
        if (remaining <= 3)
            return dirError(
                "Unable to parse smb query directory and id response due to incorrect data length.\n");
        const uint8_t *e = data + pos;
        uint32_t next = le32(e);
        if (next > remaining)
            return dirError(
                "Unable to parse smb query directory and id response due to length greater than the "
                "entire data packet length.\n");
        size_t entlen = next != 0 ? next : remaining;
        // A next-entry offset inside an entry's fixed part is no offset to go on from.
        if (entlen <= ENTRY_HEAD && next != 0)
            return dirError(
                "Unable to parse smb query directory and id response because packet length is small.\n");
        std::string reason, shortname, name;
        if (entlen <= ENTRY_HEAD) {
            reason = "Unable to parse smb query directory and id response because packet length is small.";
        } else if (e[68] > 24) {
            reason = "Unable to extract shortfilename due to length mismatch.";
        } else if (!codec.name(e + 70, e[68], shortname)) {
            reason = "Unable to extract shortfilename from query directory and id response.";
        } else if (le32(e + 60) > entlen - ENTRY_HEAD) {
            reason = "Unable to extract full filename due to length mismatch.";
        } else if (!codec.name(e + ENTRY_HEAD, le32(e + 60), name)) {
            reason = "Unable to extract full filename from query directory and id response.";
        } else if (name.empty() || name.find('/') != std::string::npos ||
                   name.find('\0') != std::string::npos || name.size() >= NASFS_NAME_MAX) {
            reason = "Skipping directory entry with invalid name '" + name + "'.";
        }
        if (!reason.empty()) {
            // The entries after a bad one are still there: skip it alone.
            msg_print(NASFS_MSG, ERR_SEV_WARNING, OUT_ERR, "%s\n", STX_KIND_ERRTEXT, reason.c_str());
            skipped++;
        } else {
            auto d = std::unique_ptr<nasfs_smb_direntry>(new nasfs_smb_direntry);
            memset(d.get(), 0, sizeof *d);
            uint64_t fileid = le64(e + 96), size = le64(e + 40), alloc = le64(e + 48);
            uint32_t attr = le32(e + 56);
            d->dirent.d_ino = fileid;
            d->dirent.d_off = 0;
            d->dirent.d_type = 0;
            d->dirent.d_reclen = (uint16_t)name.size();
            memcpy(d->dirent.d_name, name.data(), name.size());
            struct stat &st = d->st.st;
            st.st_dev = (dev_t)dev;
            st.st_ino = fileid;
            st.st_nlink = (attr & 0x10) != 0 ? 2 : 1;
            st.st_mode = cifs_attr_to_mode(attr);
            st.st_uid = getuid();
            st.st_gid = getgid();
            st.st_size = (off_t)size;
            st.st_blksize = 512;
            st.st_blocks = (blkcnt_t)(alloc / 512 + (alloc % 512 != 0 ? 1 : 0));
            setTime(st.st_atim, codec.time(e + 16));
            setTime(st.st_mtim, codec.time(e + 24));
            setTime(st.st_ctim, codec.time(e + 32));
            d->st.kp_st_ino64 = fileid;
            d->st.kp_st_size64 = size;
            d->st.kp_st_blocks64 = (uint64_t)st.st_blocks;
            if (traceRead()) debugprintf("name = %s.\n", d->dirent.d_name);
            out.push_back(std::move(d));
        }
        if (next == 0) return nullptr;
        pos += next;
        remaining -= next;
    }
}

errinfo *nasfs_cifs::nasfs_opendir(const std::string &path, void *&dir)
{
    dir = nullptr;
    if (!conn_ || conn_->srvr == nullptr || conn_->srvr->cli == nullptr)
        return dirError("Unable to open directory handle for path %s.\n", path);
    // The path inside the share: the mount point must be its prefix at a component boundary.
    std::string mnt = mountpoint_;
    while (mnt.size() > 1 && mnt.back() == '/')
        mnt.pop_back();
    std::string rest;
    if (path == mnt)
        rest = "";
    else if (mnt == "/" && !path.empty() && path[0] == '/')
        rest = path;
    else if (path.compare(0, mnt.size(), mnt) == 0 && path.size() > mnt.size() && path[mnt.size()] == '/')
        rest = path.substr(mnt.size());
    else
        return dirError("Unable to open directory, the path '%s' is not below the mount point.\n", path);
    if (("/" + rest + "/").find("/../") != std::string::npos)
        return dirError("Unable to open directory, the path '%s' is not below the mount point.\n", path);
    if (rest.size() >= NASFS_NAME_MAX)
        return dirError("Unable to open directory, the path '%s' is too long.\n", path);

    auto h = std::unique_ptr<nasfs_smb_dir_handle>(new nasfs_smb_dir_handle);
    h->path = path;
    h->conn = conn_;
    void *frame = nasfs_cifs_fn._talloc_stackframe(LOC);
    struct cli_state *target = nullptr;
    char *resolved = nullptr;
    nasfs_ntstatus st = nasfs_cifs_fn.cli_resolve_path(frame, "", conn_->srvr->creds, conn_->srvr->cli,
                                                       rest.c_str(), &target, &resolved);
    if (st != 0 || target == nullptr || resolved == nullptr) {
        if (frame != nullptr) nasfs_cifs_fn._talloc_free(frame, LOC);
        return dirError("Unable to resolve internal dir path %s.\n", path);
    }
    // One leading slash dropped, the others turned into backslashes.
    std::string fixed = resolved;
    if (!fixed.empty() && fixed[0] == '/') fixed.erase(0, 1);
    for (char &c : fixed)
        if (c == '/') c = '\\';
    nasfs_cli_state_417 &v = *reinterpret_cast<nasfs_cli_state_417 *>(target);
    st = nasfs_cifs_fn.smb2cli_create(v.conn, (uint32_t)v.timeout, v.smb2.session, v.smb2.tcon, fixed.c_str(),
                                      0, 2, 0x00100081, 0x10, 7, 1, 0x00004021, nullptr, &h->fid_persistent,
                                      &h->fid_volatile, nullptr, nullptr, nullptr, nullptr);
    if (st != 0) {
        if (traceOpen()) debugprintf("smb2cli_create returned %s\n", nasfs_cifs_fn.nt_errstr(st));
        if (frame != nullptr) nasfs_cifs_fn._talloc_free(frame, LOC);
        return dirError("Unable to resolve internal dir path %s.\n", path);
    }
    if (traceOpen())
        debugprintf("nasfs_smb_opendir_tevent_sync_v2: fid persistent %ld, fid volatile %ld, path = %s.\n",
                    (long)h->fid_persistent, (long)h->fid_volatile, fixed.c_str());
    h->cli = target;
    if (frame != nullptr) nasfs_cifs_fn._talloc_free(frame, LOC);
    dir = h.release();
    return nullptr;
}

errinfo *nasfs_cifs::nasfs_readdir(nasfs_dirent &entry, kpstat &attrs, bool &eof, void *&dir)
{
    eof = false;
    auto *h = static_cast<nasfs_smb_dir_handle *>(dir);
    if (h == nullptr) return dirError("Unable to read from directory invalid handle passed.\n");
    for (;;) {
        if (!h->queue.empty()) {
            nasfs_smb_direntry &d = *h->queue.front();
            entry.d_ino = d.dirent.d_ino;
            entry.d_off = d.dirent.d_off;
            entry.d_reclen = d.dirent.d_reclen;
            entry.d_type = d.dirent.d_type;
            memcpy(entry.d_name, d.dirent.d_name, (size_t)d.dirent.d_reclen + 1);
            attrs = d.st;
            h->queue.pop_front();
            return nullptr;
        }
        nasfs_cli_state_417 &v = *reinterpret_cast<nasfs_cli_state_417 *>(h->cli);
        void *frame = nasfs_cifs_fn._talloc_stackframe(LOC);
        uint8_t *data = nullptr;
        uint32_t len = 0;
        nasfs_ntstatus st = nasfs_cifs_fn.smb2cli_query_directory(
            v.conn, (uint32_t)v.timeout, v.smb2.session, v.smb2.tcon, FILE_ID_BOTH_DIRECTORY_INFORMATION, 0,
            h->file_index, h->fid_persistent, h->fid_volatile, "*", h->outbuf_len, frame, &data, &len);
        if (st == STATUS_NO_MORE_FILES) {
            eof = true;
            if (frame != nullptr) nasfs_cifs_fn._talloc_free(frame, LOC);
            return nullptr;
        }
        errinfo *e = nullptr;
        int skipped = 0;
        if (st != 0 || data == nullptr || len == 0)
            e = dirError("Unable to send query directory request to server. %s\n",
                         st != 0 ? nasfs_cifs_fn.nt_errstr(st) : "no data");
        else
            e = nasfs_smb_parse_batch(data, len, conn_ && conn_->srvr ? conn_->srvr->dev : h->conn->srvr->dev,
                                      samba_codec, h->queue, skipped);
        if (frame != nullptr) nasfs_cifs_fn._talloc_free(frame, LOC);
        if (e == nullptr && h->queue.empty() && skipped == 0)
            e = dirError("Unable to get next directory entries from server.\n");
        if (e != nullptr) {
            msg_print(NASFS_MSG, ERR_SEV_INFO, OUT_ERR, "Unable to read from directory. Error %s\n",
                      STX_KIND_ERRTEXT, e->text != nullptr ? e->text : "");
            return e;
        }
        // A batch of skipped entries only: ask for the next one.
    }
}

errinfo *nasfs_cifs::nasfs_closedir(void *&dir)
{
    auto *h = static_cast<nasfs_smb_dir_handle *>(dir);
    if (h == nullptr) return nullptr;
    errinfo *e = nullptr;
    if (h->cli != nullptr) {
        nasfs_cli_state_417 &v = *reinterpret_cast<nasfs_cli_state_417 *>(h->cli);
        void *frame = nasfs_cifs_fn._talloc_stackframe(LOC);
        nasfs_ntstatus st = nasfs_cifs_fn.smb2cli_close(v.conn, (uint32_t)v.timeout, v.smb2.session,
                                                        v.smb2.tcon, 0, h->fid_persistent, h->fid_volatile);
        if (frame != nullptr) nasfs_cifs_fn._talloc_free(frame, LOC);
        if (st != 0) {
            e = dirError("Unable to close smb directory handle %s.\n", h->path);
            msg_print(NASFS_MSG, ERR_SEV_INFO, OUT_ERR, "Unable to close directory handle. Error %s\n",
                      STX_KIND_ERRTEXT, e->text != nullptr ? e->text : "");
        } else if (traceOpen()) {
            debugprintf("smb2cli_close() api passed.\n");
        }
    }
    delete h;
    dir = nullptr;
    return e;
}

} // namespace nasfslib
