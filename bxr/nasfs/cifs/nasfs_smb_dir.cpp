// The SMB backend's directory operations: paths resolved through DFS
// referrals, directories opened with SMB2 CREATE and read with SMB2
// QUERY_DIRECTORY in batches that are parsed whole and queued.
#include "bxr/nasfs/cifs/nasfs_smb_dir.h"

#include "bxr/nasfs/cifs/nasfs_smb_conn.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <new>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace nasfslib
{

namespace
{

const int NASFS_MSG = 3;
const int DIR_CODE = 55000;
const int OUT_ERR = MSG_DEST_STDOUT | MSG_DEST_STDERR;
// Handed to the talloc stack frame and free calls as the location of the call.
const char LOC[] = "bxr/nasfs/cifs/nasfs_smb_dir.cpp";
const nasfs_ntstatus STATUS_NO_MORE_FILES = 0x80000006;
const size_t ENTRY_HEAD = 104; // bytes before the file name
const uint8_t FILE_ID_BOTH_DIRECTORY_INFORMATION = 37;
const uint8_t SHORT_NAME_MAX = 24; // bytes of the 8.3 name field

bool traceOpen()
{
    // Either switch is enough: a Debug level of 6 or more, or the 0x20 bit of KpTrace on its own.
    return Debug > 5 || (KpTrace & 0x20) != 0;
}
bool traceRead()
{
    // The threshold is higher than in traceOpen because this output comes once per directory
    // entry: Debug 6 traces opens only, Debug 9 the entry names too.
    return Debug > 8 || (KpTrace & 0x100) != 0;
}

// The returned record passes to the caller, which hands it further up or releases it with
// err_free, as nasfs_smb_parse_batch does for an entry it skips.
errinfo *dirError(const char *form, const std::string &arg = std::string())
{
    return msg_create(NASFS_MSG, DIR_CODE, form, STX_KIND_ERRTEXT, arg.c_str());
}

// A failure the server answered: the path and the server's status text.
errinfo *dirStatusError(const char *form, const std::string &path, nasfs_ntstatus st)
{
    const char *t = nasfs_cifs_fn.nt_errstr(st);
    return msg_create(NASFS_MSG, DIR_CODE, form, STX_KIND_PATH, path.c_str(), STX_KIND_ERRTEXT,
                      t != nullptr ? t : "");
}

// The text still belongs to e, so it must be used before err_free(e). A null record or one without
// text gives an empty string, which can be printed as it is.
const char *errText(const errinfo *e)
{
    return e != nullptr && e->text != nullptr ? e->text : "";
}

// Built byte by byte, so p needs no alignment and the host's byte order does not matter: 2A 01 00
// 00 gives 0x12A. The casts come before the shifts because a byte of 0x80 or more shifted by 24
// would not fit in an int.
uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint64_t le64(const uint8_t *p)
{
    return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32;
}

// UTF-16LE to UTF-8 without the Samba libraries. An odd byte count or a surrogate without its
// partner returns false, and out may then hold the part converted so far. Zero bytes give an empty
// name and true.
bool localName(const uint8_t *s, size_t bytes, std::string &out)
{
    out.clear();
    if (bytes % 2 != 0) return false;
    for (size_t i = 0; i < bytes; i += 2) {
        uint32_t c = (uint32_t)s[i] | (uint32_t)s[i + 1] << 8;
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A high surrogate needs two more bytes after its own; without this check the low half
            // would be read past the end of the name.
            if (i + 3 >= bytes) return false;
            uint32_t lo = (uint32_t)s[i + 2] | (uint32_t)s[i + 3] << 8;
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            // The units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written below as
            // F0 9F 98 80. The extra step of i skips the low half, which would otherwise be
            // refused as unpaired on the next turn.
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
    // Times before 1970 are subtracted the other way round, so that the unsigned difference does
    // not wrap, and are then negated.
    if (nt < EPOCH) d = -(int64_t)(EPOCH - nt);
    ts.tv_sec = d / 10000000;
    ts.tv_nsec = (d % 10000000) * 100;
    // Division rounds toward zero, so a time before 1970 can leave negative nanoseconds. Five
    // units before the epoch give 0 s and -500 ns, which becomes -1 s and 999999500 ns; tv_nsec
    // thus stays within 0 to 999999999.
    if (ts.tv_nsec < 0) {
        ts.tv_sec--;
        ts.tv_nsec += 1000000000;
    }
    return ts;
}

// The library allocates the converted string on a temporary frame, and it is copied into out
// before that frame is freed. The copy ends at the first NUL, unlike localName, which keeps NULs
// for usableName to refuse.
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

// Reads the library's client state through a layout declared in this program. The conn, timeout
// and smb2 members used for every request are right only if that layout matches the Samba library
// that is loaded.
nasfs_cli_state_417 &view(struct cli_state *cli)
{
    return *reinterpret_cast<nasfs_cli_state_417 *>(cli);
}

// A name a walker can join to its directory's path.
bool usableName(const std::string &name)
{
    // The strict size limit leaves room for the terminating NUL in d_name. A slash would lead out
    // of the directory once joined to its path, and an embedded NUL would cut the name short.
    return !name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
           name.size() < NASFS_NAME_MAX;
}

} // namespace

// Two interchangeable ways to decode names and times. The parsing functions take either one;
// nasfs_smb_readdir_tevent_sync passes the Samba one, while the local one needs no library
// function.
const nasfs_smb_codec nasfs_smb_local_codec = {localName, localTime};
const nasfs_smb_codec nasfs_smb_samba_codec = {sambaName, sambaTime};

uint32_t cifs_attr_to_mode(uint32_t attr)
{
    // Later tests override or add to earlier ones: 0x400 replaces the directory type chosen for
    // 0x10, and bit 0x1 works in reverse, its absence granting 0x80. So 0x30 gives S_IFDIR with
    // 0x40 and 0x80, and 0x21 gives S_IFREG with 0x40 alone.
    uint32_t mode = (attr & 0x10) != 0 ? S_IFDIR : S_IFREG;
    if ((attr & 0x400) != 0) mode = S_IFLNK;
    if ((attr & 0x20) != 0) mode |= 0x40;
    if ((attr & 0x4) != 0) mode |= 0x8;
    if ((attr & 0x2) != 0) mode |= 0x1;
    if ((attr & 0x1) == 0) mode |= 0x80;
    return mode;
}

// Puts the part of path after the mount point into inshare, leading slash included, or leaves it
// empty for the mount point itself. With the mount point "/mnt/a/", "/mnt/a/b" gives "/b", whereas
// "/mnt/ab" is refused because the character after the prefix is not a slash.
errinfo *nasfs_smb_parse_path(const std::string &path, const std::string &mountpoint, std::string &inshare)
{
    inshare.clear();
    std::string mnt = mountpoint;
    // Trailing slashes go so that the prefix ends exactly where the separating slash of path is
    // expected; a lone "/" is kept and has its own branch below.
    while (mnt.size() > 1 && mnt.back() == '/')
        mnt.pop_back();
    std::string rest;
    if (path == mnt)
        rest = "";
    else if (mnt == "/" && !path.empty() && path[0] == '/')
        rest = path;
    else if (!mnt.empty() && path.compare(0, mnt.size(), mnt) == 0 && path.size() > mnt.size() &&
             path[mnt.size()] == '/')
        rest = path.substr(mnt.size());
    else
        return dirError("Unable to open directory, the path '%s' is not below the mount point.\n", path);
    // The added slashes let one search find ".." as a whole component at the start, in the middle
    // or at the end: "/x/.." is refused, "/a..b" is not. Without this, a path could pass the
    // prefix test and still climb above the mount point.
    if (("/" + rest + "/").find("/../") != std::string::npos)
        return dirError("Unable to open directory, the path '%s' is not below the mount point.\n", path);
    if (rest.size() >= NASFS_NAME_MAX)
        return dirError("Unable to open directory, the path '%s' is too long.\n", path);
    inshare = rest;
    return nullptr;
}

// Turns a resolved path into the form sent in the SMB2 CREATE: no leading slash, and backslashes
// between components. "/a/b" becomes "a\b", and the share's root becomes an empty string. Only one
// leading slash is dropped.
std::string nasfs_smb_fix_path(const std::string &resolved)
{
    std::string fixed = resolved;
    if (!fixed.empty() && fixed[0] == '/') fixed.erase(0, 1);
    for (char &c : fixed)
        if (c == '/') c = '\\';
    return fixed;
}

// Reads at fixed offsets without a length check of its own; the last field ends at byte 103. The
// caller must have made sure that the entry is longer than ENTRY_HEAD, as
// nasfs_smb_parse_directory_and_id does.
void nasfs_smb_extract_other(const uint8_t *e, nasfs_smb_file_info &fi)
{
    fi.size = le64(e + 40);
    fi.alloc_size = le64(e + 48);
    fi.attr = le32(e + 56);
    fi.ino = le64(e + 96);
    if (traceOpen()) debugprintf("%s: parse finfo id : %lu.\n", __func__, (unsigned long)fi.ino);
}

// Needs the same minimum entry length as nasfs_smb_extract_other. The creation time in btime stays
// in the file info; nasfs_smb_convert_to_stat passes on the other three.
void nasfs_smb_extract_timestamps(const uint8_t *e, const nasfs_smb_codec &codec, nasfs_smb_file_info &fi)
{
    fi.btime = codec.time(e + 8);
    fi.atime = codec.time(e + 16);
    fi.mtime = codec.time(e + 24);
    fi.ctime = codec.time(e + 32);
}

errinfo *nasfs_smb_extract_filenames(const uint8_t *e, size_t entlen, const nasfs_smb_codec &codec,
                                     nasfs_smb_file_info &fi)
{
    fi.short_name.clear();
    fi.name.clear();
    // The short name field runs from byte 70 to byte 93, so a greater length would run into the
    // file id at byte 96. A bad short name fails the whole entry, even if the long name is good.
    if (e[68] > SHORT_NAME_MAX) return dirError("Unable to extract shortfilename due to length mismatch.\n");
    if (!codec.name(e + 70, e[68], fi.short_name))
        return dirError("Unable to extract shortfilename from query directory and id response.\n");
    uint32_t namelen = le32(e + 60);
    // The first test keeps the subtraction from wrapping, and the second holds the name inside its
    // own entry, not just inside the batch: an entry of 120 bytes can carry a name of at most 16
    // bytes.
    if (entlen <= ENTRY_HEAD || namelen > entlen - ENTRY_HEAD)
        return dirError("Unable to extract full filename due to length mismatch.\n");
    if (!codec.name(e + ENTRY_HEAD, namelen, fi.name))
        return dirError("Unable to extract full filename from query directory and id response.\n");
    return nullptr;
}

// Besides the error, next tells the caller whether it can go on: SIZE_MAX means the position of a
// further entry is unknown, 0 that this was the last entry, anything else the distance to the
// following one.
errinfo *nasfs_smb_parse_directory_and_id(const uint8_t *data, size_t remaining, const nasfs_smb_codec &codec,
                                          nasfs_smb_file_info &fi, size_t &next)
{
    next = SIZE_MAX;
    if (remaining <= 3)
        return dirError(
            "Unable to parse smb query directory and id response due to incorrect data length.\n");
    uint32_t offset = le32(data);
    if (offset > remaining)
        return dirError("Unable to parse smb query directory and id response due to length greater than the "
                        "entire data packet length.\n");
    // The last entry has offset 0 and takes up all that remains of the batch.
    size_t entlen = offset != 0 ? offset : remaining;
    if (entlen <= ENTRY_HEAD) {
        // A next-entry offset inside an entry's fixed part is no offset to go on from; a short last entry
        // ends the batch.
        if (offset == 0) next = 0;
        return dirError(
            "Unable to parse smb query directory and id response because packet length is small.\n");
    }
    // Set before the names are decoded, so that a bad name still leaves the caller a way to the
    // entry after it.
    next = offset;
    nasfs_smb_extract_other(data, fi);
    nasfs_smb_extract_timestamps(data, codec, fi);
    return nasfs_smb_extract_filenames(data, entlen, codec, fi);
}

void nasfs_smb_convert_to_dirent(const nasfs_smb_file_info &fi, nasfs_dirent &d)
{
    // Cuts an overlong name to fit its NUL. Names coming through nasfs_smb_parse_batch have passed
    // usableName and are never cut here. d_reclen holds the length of the name, not the size of a
    // record.
    size_t n = fi.name.size() < NASFS_NAME_MAX ? fi.name.size() : NASFS_NAME_MAX - 1;
    d.d_ino = fi.ino;
    d.d_off = 0;
    d.d_type = 0;
    d.d_reclen = (uint16_t)n;
    memcpy(d.d_name, fi.name.data(), n);
    d.d_name[n] = '\0';
}

// The server's listing brings no owner, so entries get the user and group of the running process.
// The link count is nominal as well: 2 where attribute 0x10 is set, otherwise 1.
void nasfs_smb_convert_to_stat(const nasfs_smb_file_info &fi, int64_t dev, kpstat &out)
{
    memset(&out, 0, sizeof out);
    struct stat &st = out.st;
    st.st_dev = (dev_t)dev;
    st.st_ino = fi.ino;
    st.st_nlink = (fi.attr & 0x10) != 0 ? 2 : 1;
    st.st_mode = cifs_attr_to_mode(fi.attr);
    st.st_uid = getuid();
    st.st_gid = getgid();
    st.st_size = (off_t)fi.size;
    st.st_blksize = 512;
    // Rounded up to whole 512-byte blocks: 4097 bytes give 8 + 1 = 9. Adding the remainder's block
    // separately avoids the overflow that adding 511 to a huge size could cause.
    st.st_blocks = (blkcnt_t)(fi.alloc_size / 512 + (fi.alloc_size % 512 != 0 ? 1 : 0));
    st.st_atim.tv_sec = fi.atime.tv_sec;
    st.st_atim.tv_nsec = fi.atime.tv_nsec;
    st.st_mtim.tv_sec = fi.mtime.tv_sec;
    st.st_mtim.tv_nsec = fi.mtime.tv_nsec;
    st.st_ctim.tv_sec = fi.ctime.tv_sec;
    st.st_ctim.tv_nsec = fi.ctime.tv_nsec;
    out.kp_st_ino64 = fi.ino;
    out.kp_st_size64 = fi.size;
    out.kp_st_blocks64 = (uint64_t)st.st_blocks;
}

// Copies the name only up to its NUL, so bytes of to.d_name beyond that keep their old content.
// The bounded length search ends within the buffer even if from has no NUL.
void nasfs_smb_copy_dirent(const nasfs_dirent &from, nasfs_dirent &to)
{
    size_t n = strnlen(from.d_name, NASFS_NAME_MAX - 1);
    to.d_ino = from.d_ino;
    to.d_off = from.d_off;
    to.d_reclen = from.d_reclen;
    to.d_type = from.d_type;
    memcpy(to.d_name, from.d_name, n);
    to.d_name[n] = '\0';
}

void add_direntry(nasfs_smb_dirqueue &q, const nasfs_dirent &d, const kpstat &st)
{
    // Owned by the unique_ptr from the start, so the entry is released if anything fails before
    // the queue takes it over.
    std::unique_ptr<nasfs_smb_direntry> e(new nasfs_smb_direntry);
    nasfs_smb_copy_dirent(d, e->dirent);
    e->st = st;
    if (traceRead()) debugprintf("name = %s.\n", e->dirent.d_name);
    q.push_back(std::move(e));
}

// The shape of the short name the server makes up for a name SMB cannot carry
// (a slash, a line feed, "<>:\"|?*", a trailing dot): up to six characters,
// "~", one more, and up to three after a dot; no lower case, no space.
bool madeUpShape(const char *n)
{
    // "ABC~1.TXT" and "ABC~1" have the shape; "LONGNAM~1" has not, with seven characters before
    // the tilde. Refusing an end of string right after the tilde is also what makes the later look
    // at tilde + 2 stay within the string.
    const char *tilde = strchr(n, '~');
    if (tilde == nullptr || tilde == n || tilde - n > 6 || tilde[1] == '\0' || tilde[1] == '.') return false;
    const char *dot = strchr(tilde + 2, '.');
    if (dot != nullptr ? dot != tilde + 2 || strlen(dot + 1) < 1 || strlen(dot + 1) > 3 : tilde[2] != '\0')
        return false;
    for (const char *c = n; *c != '\0'; c++)
        if (*c <= ' ' || *c >= 0x7f || (*c >= 'a' && *c <= 'z') || *c == '/') return false;
    return true;
}

// Hands out the oldest queued entry, or returns false when the queue is empty and leaves entry and
// attrs untouched.
bool nasfs_smb_listdir_replyone(nasfs_smb_dir_handle &h, nasfs_dirent &entry, kpstat &attrs)
{
    if (h.queue.empty()) return false;
    nasfs_smb_direntry &d = *h.queue.front();
    // Both parts are copied out before pop_front, which destroys the entry that d refers to.
    nasfs_smb_copy_dirent(d.dirent, entry);
    attrs = d.st;
    h.queue.pop_front();
    // Files are read at the share's mount on the host: a made-up name is not
    // there, whereas a true name of that shape is.
    struct stat st;
    // Only a definite ENOENT marks the name; any other failure, such as a denied access, leaves
    // its type alone. lstat makes a dangling link count as present. Names queued by
    // nasfs_smb_queue_unlisted hold a byte of 0x80 or more, which madeUpShape refuses, so they
    // keep their own mark.
    if (madeUpShape(entry.d_name) && h.dir && lstat((h.dir->path + "/" + entry.d_name).c_str(), &st) != 0 &&
        errno == ENOENT)
        entry.d_type = NASFS_DT_UNCARRIED_NAME;
    return true;
}

// Strict check by decoding: the lead byte gives the length, and each following byte must be a
// continuation byte. An empty name passes.
bool nasfs_smb_utf8(const std::string &name)
{
    const unsigned char *s = (const unsigned char *)name.data();
    size_t n = name.size();
    for (size_t i = 0; i < n;) {
        unsigned c = s[i];
        size_t len = c < 0x80             ? 1
                     : (c & 0xE0) == 0xC0 ? 2
                     : (c & 0xF0) == 0xE0 ? 3
                     : (c & 0xF8) == 0xF0 ? 4
                                          : 0;
        if (len == 0 || i + len > n) return false;
        uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (size_t k = 1; k < len; k++) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
        // Refuses code points written longer than needed, surrogates and values beyond Unicode. C0
        // AF decodes to 0x2F, below the 0x80 that two bytes must reach, and so is not valid UTF-8.
        if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Returns how many names it queued. A local directory that cannot be opened or examined gives 0
// and no error, so the listing received from the server still ends normally.
int nasfs_smb_queue_unlisted(nasfs_smb_dir_handle &h, const std::string &dir)
{
    // A link a user of the server put in the folder's place is not followed.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *d = fd != -1 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        // fdopendir takes over the descriptor only when it succeeds; after that, closedir closes
        // it.
        if (fd != -1) close(fd);
        return 0;
    }
    // A kernel SMB mount lists what the server lists: nothing to find there.
    struct statfs fs;
    const long CIFS_MAGIC = 0xFF534D42, SMB2_MAGIC = 0xFE534D42, SMBFS_MAGIC = 0x517B;
    if (fstatfs(dirfd(d), &fs) != 0 || fs.f_type == CIFS_MAGIC || fs.f_type == SMB2_MAGIC ||
        fs.f_type == SMBFS_MAGIC) {
        closedir(d);
        return 0;
    }
    int queued = 0;
    kpstat none;
    memset(&none, 0, sizeof none);
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        // Valid UTF-8 names are left to the server's listing, which also drops "." and "..".
        if (nasfs_smb_utf8(name) || !usableName(name)) continue;
        nasfs_dirent ent;
        // Clears only the fields before the name; the name is then copied with its NUL, which
        // usableName has made sure fits. The attributes queued with it are all zero, so a reader
        // must go by d_type and not by the mode.
        memset(&ent, 0, offsetof(nasfs_dirent, d_name));
        ent.d_type = NASFS_DT_UNLISTED_NAME;
        ent.d_reclen = (uint16_t)name.size();
        memcpy(ent.d_name, name.c_str(), name.size() + 1);
        add_direntry(h.queue, ent, none);
        queued++;
    }
    closedir(d);
    return queued;
}

// Appends the good entries of one reply to out and counts the bad ones in skipped. When it returns
// an error, the entries queued before the bad spot stay in out.
errinfo *nasfs_smb_parse_batch(const uint8_t *data, size_t len, int64_t dev, const nasfs_smb_codec &codec,
                               nasfs_smb_dirqueue &out, int &skipped)
{
    skipped = 0;
    size_t pos = 0, remaining = len;
    nasfs_dirent d;
    kpstat st;
    for (;;) {
        nasfs_smb_file_info fi{};
        size_t next = SIZE_MAX;
        errinfo *e = nasfs_smb_parse_directory_and_id(data + pos, remaining, codec, fi, next);
        if (e == nullptr && !usableName(fi.name))
            e = dirError("Skipping directory entry with invalid name '%s'.\n", fi.name);
        if (e != nullptr) {
            if (traceRead())
                debugprintf("nasfs_smb_parse_directory_and_id() returned error while parsing.\n");
            // Without a known distance to the next entry, the rest of the batch cannot be found,
            // so the error ends it.
            if (next == SIZE_MAX) return e;
            // The entries after a bad one are still there: skip it alone.
            msg_print(NASFS_MSG, ERR_SEV_WARNING, OUT_ERR, "%s", STX_KIND_ERRTEXT, errText(e));
            err_free(e);
            skipped++;
        } else {
            nasfs_smb_convert_to_dirent(fi, d);
            nasfs_smb_convert_to_stat(fi, dev, st);
            add_direntry(out, d, st);
        }
        if (next == 0) return nullptr;
        // next is greater than ENTRY_HEAD and at most remaining, so the loop always advances and
        // the subtraction cannot wrap. In a batch of 300 bytes whose first entry gives 120, the
        // second is parsed at 120 with 180 bytes left.
        pos += next;
        remaining -= next;
    }
}

nasfs_smb_dir *nasfs_smb_alloc_dir(const std::string &path)
{
    // Not Samba's allocator: it ends the process when memory runs out.
    nasfs_smb_dir *d = new (std::nothrow) nasfs_smb_dir;
    if (d == nullptr) return nullptr;
    // The nothrow new covers the object only; copying the path can still throw, and this turns
    // that into the same null result.
    try {
        d->path = path;
    } catch (const std::bad_alloc &) {
        delete d;
        return nullptr;
    }
    return d;
}

void nasfs_smb_free_dir(nasfs_smb_dir *d)
{
    delete d;
}

nasfs_smb_dir_handle *nasfs_smb_alloc_dir_handle(const std::string &path)
{
    nasfs_smb_dir_handle *h = new (std::nothrow) nasfs_smb_dir_handle;
    if (h == nullptr) return nullptr;
    h->dir.reset(nasfs_smb_alloc_dir(path));
    if (!h->dir) {
        delete h;
        return nullptr;
    }
    return h;
}

// Releases memory only and sends nothing to the server; an open directory must go through
// nasfs_smb_close_dir first. Deleting the handle also drops its share of the connection, which may
// be the last one.
void nasfs_smb_free_dir_handle(nasfs_smb_dir_handle *h)
{
    if (h == nullptr) return;
    nasfs_smb_free_dir(h->dir.release());
    h->queue.clear();
    delete h;
}

errinfo *nasfs_smb_opendir_tevent_sync(const std::shared_ptr<nasfs_smb_conn_context> &conn,
                                       const std::string &path, const std::string &mountpoint,
                                       nasfs_smb_dir_handle **out)
{
    *out = nullptr;
    nasfs_smb_dir_handle *h = nasfs_smb_alloc_dir_handle(path);
    if (h == nullptr) return dirError("Unable to allocate internal dir context handle.\n");
    // The handle's own share keeps the connection alive if the backend disconnects while the
    // directory is open.
    h->conn = conn;
    std::string inshare;
    errinfo *e = nasfs_smb_parse_path(path, mountpoint, inshare);
    if (e != nullptr) {
        nasfs_smb_free_dir_handle(h);
        return e;
    }
    void *frame = nasfs_cifs_fn._talloc_stackframe(LOC);
    struct cli_state *target = nullptr;
    char *resolved = nullptr;
    // With a DFS referral, target can be a different client state from the connection's own, so
    // the open and all later requests for this directory use target.
    nasfs_ntstatus st = nasfs_cifs_fn.cli_resolve_path(frame, "", conn->srvr->creds, conn->srvr->cli,
                                                       inshare.c_str(), &target, &resolved);
    // A success status with either result missing is treated as a failure too, but is reported
    // without a status text.
    if (st != 0 || target == nullptr || resolved == nullptr) {
        if (frame != nullptr) nasfs_cifs_fn._talloc_free(frame, LOC);
        nasfs_smb_free_dir_handle(h);
        if (st != 0) return dirStatusError("Unable to resolve internal dir path %s, error %s.\n", path, st);
        return dirError("Unable to resolve internal dir path %s.\n", path);
    }
    std::string fixed = nasfs_smb_fix_path(resolved);
    nasfs_cli_state_417 &v = view(target);
    st = nasfs_cifs_fn.smb2cli_create(v.conn, (uint32_t)v.timeout, v.smb2.session, v.smb2.tcon, fixed.c_str(),
                                      0, 2, 0x00100081, 0x10, 7, 1, 0x00004021, nullptr, &h->fid_persistent,
                                      &h->fid_volatile, nullptr, nullptr, nullptr, nullptr);
    if (st != 0) {
        if (traceOpen()) debugprintf("smb2cli_create returned %s\n", nasfs_cifs_fn.nt_errstr(st));
        if (frame != nullptr) nasfs_cifs_fn._talloc_free(frame, LOC);
        nasfs_smb_free_dir_handle(h);
        // The server's answer names the cause: a folder the user may not read
        // is no dead server.
        return dirStatusError("Unable to open the smb directory %s, error %s.\n", path, st);
    }
    if (traceOpen())
        debugprintf("nasfs_smb_opendir_tevent_sync_v2: fid persistent %ld, fid volatile %ld, path = %s.\n",
                    (long)h->fid_persistent, (long)h->fid_volatile, resolved);
    // Set only after the server has opened the directory: a non-null cli is what tells
    // nasfs_smb_close_dir that there is something to close there.
    h->cli = target;
    if (frame != nullptr) nasfs_cifs_fn._talloc_free(frame, LOC);
    *out = h;
    return nullptr;
}

errinfo *nasfs_smb_dir_open(const std::shared_ptr<nasfs_smb_conn_context> &conn, const std::string &path,
                            const std::string &mountpoint, nasfs_smb_dir_handle **out)
{
    // conn is empty while the backend is not connected, so this refuses the open before anything
    // below dereferences it.
    if (out == nullptr || !conn || conn->srvr == nullptr || conn->srvr->cli == nullptr)
        return dirError("Unable to open directory handle for path %s.\n", path);
    return nasfs_smb_opendir_tevent_sync(conn, path, mountpoint, out);
}

// Yields one entry per call and asks the server only when the queue is empty. A null result with
// eof false means that entry and attrs are filled; with eof true they are not. eof is only ever
// set here, so the caller must clear it first.
errinfo *nasfs_smb_readdir_tevent_sync(nasfs_smb_dir_handle *h, nasfs_dirent &entry, kpstat &attrs, bool &eof)
{
    for (;;) {
        if (nasfs_smb_listdir_replyone(*h, entry, attrs)) return nullptr;
        nasfs_cli_state_417 &v = view(h->cli);
        void *frame = nasfs_cifs_fn._talloc_stackframe(LOC);
        uint8_t *data = nullptr;
        uint32_t len = 0;
        nasfs_ntstatus st = nasfs_cifs_fn.smb2cli_query_directory(
            v.conn, (uint32_t)v.timeout, v.smb2.session, v.smb2.tcon, FILE_ID_BOTH_DIRECTORY_INFORMATION, 0,
            h->file_index, h->fid_persistent, h->fid_volatile, "*", h->outbuf_len, frame, &data, &len);
        if (st == STATUS_NO_MORE_FILES) {
            if (frame != nullptr) nasfs_cifs_fn._talloc_free(frame, LOC);
            // smbd leaves a name that is not UTF-8 out of its listing: where the
            // share's mount on the host shows such names, they are handed out
            // last, so that the walk names them.
            if (!h->hostlooked && h->dir) {
                // Set before the look, so it happens once per handle. If names were queued, they
                // are handed out first; the server is then asked again, and its second end status
                // finds the flag set and ends the listing.
                h->hostlooked = true;
                if (nasfs_smb_queue_unlisted(*h, h->dir->path) > 0) continue;
            }
            eof = true;
            return nullptr;
        }
        errinfo *e = nullptr;
        int skipped = 0;
        if (st != 0 || data == nullptr || len == 0)
            e = dirError("Unable to send query directory request to server. %s\n",
                         st != 0 ? nasfs_cifs_fn.nt_errstr(st) : "no data");
        else
            e = nasfs_smb_parse_batch(data, len, h->conn->srvr->dev, nasfs_smb_samba_codec, h->queue,
                                      skipped);
        // The reply lives on this frame, so it is freed only after parsing, which copies
        // everything it keeps into the queue.
        if (frame != nullptr) nasfs_cifs_fn._talloc_free(frame, LOC);
        if (e == nullptr && h->queue.empty() && skipped == 0)
            e = dirError("Unable to get next directory entries from server.\n");
        // Entries parsed before the error remain queued, and a further call would hand them out
        // before asking the server again.
        if (e != nullptr) return e;
        // A batch of skipped entries only: ask for the next one.
    }
}

errinfo *nasfs_smb_dir_read(nasfs_smb_dir_handle *h, nasfs_dirent &entry, kpstat &attrs, bool &eof)
{
    if (h == nullptr) return dirError("Unable to read from directory invalid handle passed.\n");
    return nasfs_smb_readdir_tevent_sync(h, entry, attrs, eof);
}

// Needs a handle that is not null, which nasfs_smb_dir_close checks. It leaves the handle itself
// allocated, whatever the server answers.
errinfo *nasfs_smb_close_dir(nasfs_smb_dir_handle *h)
{
    if (h->cli == nullptr) return nullptr; // never opened on the server
    nasfs_cli_state_417 &v = view(h->cli);
    void *frame = nasfs_cifs_fn._talloc_stackframe(LOC);
    nasfs_ntstatus st = nasfs_cifs_fn.smb2cli_close(v.conn, (uint32_t)v.timeout, v.smb2.session, v.smb2.tcon,
                                                    0, h->fid_persistent, h->fid_volatile);
    if (frame != nullptr) nasfs_cifs_fn._talloc_free(frame, LOC);
    if (st != 0) return dirError("Unable to close smb directory handle %s.\n", h->dir->path);
    if (traceOpen()) debugprintf("smb2cli_close() api passed.\n");
    return nullptr;
}

errinfo *nasfs_smb_closedir_tevent_sync(nasfs_smb_dir_handle *h)
{
    // The close request needs the file ids and the connection held by the handle, so it comes
    // before the release. The handle is released even when the server refuses the close, and the
    // error is still returned.
    errinfo *e = nasfs_smb_close_dir(h);
    nasfs_smb_free_dir_handle(h);
    return e;
}

errinfo *nasfs_smb_dir_close(nasfs_smb_dir_handle *h)
{
    if (h == nullptr) return nullptr;
    return nasfs_smb_closedir_tevent_sync(h);
}

errinfo *nasfs_cifs::nasfs_opendir(const std::string &path, void *&dir)
{
    dir = nullptr;
    nasfs_smb_dir_handle *h = nullptr;
    errinfo *e = nasfs_smb_dir_open(conn_, path, mountpoint_, &h);
    // dir is set only on success, so after a failed open it is null, and closing it does nothing.
    if (e == nullptr) dir = h;
    return e;
}

errinfo *nasfs_cifs::nasfs_readdir(nasfs_dirent &entry, kpstat &attrs, bool &eof, void *&dir)
{
    // Cleared here too: a caller's stale end flag must not end a directory early.
    eof = false;
    auto *h = static_cast<nasfs_smb_dir_handle *>(dir);
    if (h == nullptr) return dirError("Unable to read from directory invalid handle passed.\n");
    errinfo *e = nasfs_smb_dir_read(h, entry, attrs, eof);
    if (e != nullptr)
        msg_print(NASFS_MSG, ERR_SEV_INFO, OUT_ERR, "Unable to read from directory. Error %s\n",
                  STX_KIND_ERRTEXT, errText(e));
    return e;
}

errinfo *nasfs_cifs::nasfs_closedir(void *&dir)
{
    auto *h = static_cast<nasfs_smb_dir_handle *>(dir);
    // Cleared before the close, as the handle is gone afterwards whether or not the close
    // succeeds; a second call with the same variable finds null and returns at once.
    dir = nullptr;
    if (h == nullptr) return nullptr;
    errinfo *e = nasfs_smb_dir_close(h);
    if (e != nullptr)
        msg_print(NASFS_MSG, ERR_SEV_INFO, OUT_ERR, "Unable to close directory handle. Error %s\n",
                  STX_KIND_ERRTEXT, errText(e));
    // Printing does not consume the error; the caller still receives it.
    return e;
}

} // namespace nasfslib
