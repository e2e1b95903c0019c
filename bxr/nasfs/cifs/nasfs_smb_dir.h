// SMB directory listing: the directory handle and its life, the parser of
// one SMB2 QUERY_DIRECTORY batch in the FileIdBothDirectoryInformation form
// (MS-FSCC 2.4.17) with the helpers that turn one entry into the directory
// entry and attribute records, and the DOS attributes turned into mode bits.
#pragma once

#include "bxr/nasfs/nasfsbase.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_file.h"

#include <deque>
#include <memory>
#include <stddef.h>
#include <stdint.h>
#include <string>
#include <time.h>

struct cli_state;

namespace nasfslib
{

struct nasfs_smb_conn_context;

// One queued entry: the directory entry record and the attribute record.
struct nasfs_smb_direntry {
    nasfs_dirent dirent; // inode = file id, position 0, type 0, the long name
    kpstat st;           // the attributes (see nasfs_smb_convert_to_stat)
};

typedef std::deque<std::unique_ptr<nasfs_smb_direntry>> nasfs_smb_dirqueue;

// The directory record of a handle.
struct nasfs_smb_dir {
    std::string path; // the full path given to the open (messages)
};

// One open directory, owned by the caller between open and close.
struct nasfs_smb_dir_handle {
    std::unique_ptr<nasfs_smb_dir> dir;           // the directory record
    std::shared_ptr<nasfs_smb_conn_context> conn; // library context and server record, kept while open
    struct cli_state *cli = nullptr;              // the resolved client state every request goes to
    uint32_t outbuf_len = 65536;                  // output buffer length of a query
    uint32_t file_index = 0;                      // file index of a query
    uint64_t fid_persistent = 0;                  // the open directory's file identifier ...
    uint64_t fid_volatile = 0;                    // ... its volatile part
    nasfs_smb_dirqueue queue;                     // entries not handed out yet, first in first out
    bool hostlooked = false;                      // the names the server does not list were looked for
};

// One parsed entry of a batch.
struct nasfs_smb_file_info {
    uint64_t size;          // end of file
    uint64_t alloc_size;    // allocation size in bytes
    uint32_t attr;          // DOS attributes
    uint64_t ino;           // file id
    struct timespec btime;  // creation (not used)
    struct timespec mtime;  // last write
    struct timespec atime;  // last access
    struct timespec ctime;  // change
    std::string name;       // the long name
    std::string short_name; // the 8.3 name (not used)
};

// How the parser turns names and times into values: Samba's functions, or
// (for the fuzz target and the helper tests, which run without Samba) the
// local ones below.
struct nasfs_smb_codec {
    bool (*name)(const uint8_t *utf16le, size_t bytes, std::string &out); // false: not convertible
    struct timespec (*time)(const uint8_t *filetime);                     // 8 bytes, little-endian
};
extern const nasfs_smb_codec nasfs_smb_local_codec;
extern const nasfs_smb_codec nasfs_smb_samba_codec;

// --- Opening, reading and closing (Samba's libraries loaded) ---

// Opens the directory path (the mount point or below it) on the connection
// conn (not null, connected); stores a new handle in *out, or leaves it null
// and returns the errinfo. The caller closes the handle with nasfs_smb_dir_close.
errinfo *nasfs_smb_dir_open(const std::shared_ptr<nasfs_smb_conn_context> &conn, const std::string &path,
                            const std::string &mountpoint, nasfs_smb_dir_handle **out);
errinfo *nasfs_smb_opendir_tevent_sync(const std::shared_ptr<nasfs_smb_conn_context> &conn,
                                       const std::string &path, const std::string &mountpoint,
                                       nasfs_smb_dir_handle **out);
// The next entry of h into entry and attrs, or eof set at the end (eof is
// never cleared here). Null on success.
errinfo *nasfs_smb_dir_read(nasfs_smb_dir_handle *h, nasfs_dirent &entry, kpstat &attrs, bool &eof);
errinfo *nasfs_smb_readdir_tevent_sync(nasfs_smb_dir_handle *h, nasfs_dirent &entry, kpstat &attrs,
                                       bool &eof);
// Closes h on the server and releases it (either way); h may be null.
errinfo *nasfs_smb_dir_close(nasfs_smb_dir_handle *h);
errinfo *nasfs_smb_closedir_tevent_sync(nasfs_smb_dir_handle *h);
// SMB2 CLOSE of the directory h holds open; the errinfo of a failure.
errinfo *nasfs_smb_close_dir(nasfs_smb_dir_handle *h);

// --- The handle ---

// A handle with an empty queue for the directory path; null when it cannot be made.
nasfs_smb_dir_handle *nasfs_smb_alloc_dir_handle(const std::string &path);
// The directory record with a copy of path; null when it cannot be made.
nasfs_smb_dir *nasfs_smb_alloc_dir(const std::string &path);
// Releases the handle, its directory record and its queued entries; h may be null.
void nasfs_smb_free_dir_handle(nasfs_smb_dir_handle *h);
void nasfs_smb_free_dir(nasfs_smb_dir *d);

// --- Paths ---

// The path inside the share of path: the mount point must be its prefix at
// a component boundary (the mount point itself is the share's root, ""),
// with no ".." component, shorter than NASFS_NAME_MAX. Null on success.
errinfo *nasfs_smb_parse_path(const std::string &path, const std::string &mountpoint, std::string &inshare);
// A resolved path as SMB2 wants it: one leading slash dropped, the other
// slashes turned into backslashes.
std::string nasfs_smb_fix_path(const std::string &resolved);

// --- One batch ---

// Parses the entry at data, of the remaining bytes of the batch, into fi.
// next becomes the entry's next-entry offset (0: the last entry) once that
// offset is known to be sound, else SIZE_MAX; an errinfo with a sound next
// concerns this entry alone.
errinfo *nasfs_smb_parse_directory_and_id(const uint8_t *data, size_t remaining, const nasfs_smb_codec &codec,
                                          nasfs_smb_file_info &fi, size_t &next);
// Size, allocation size, attributes and file id of the entry e (at least 104 bytes).
void nasfs_smb_extract_other(const uint8_t *e, nasfs_smb_file_info &fi);
// The four times of the entry e.
void nasfs_smb_extract_timestamps(const uint8_t *e, const nasfs_smb_codec &codec, nasfs_smb_file_info &fi);
// The short and the long name of the entry e of entlen bytes (more than 104).
errinfo *nasfs_smb_extract_filenames(const uint8_t *e, size_t entlen, const nasfs_smb_codec &codec,
                                     nasfs_smb_file_info &fi);
// The directory entry record of fi (name cut to NASFS_NAME_MAX with its terminator).
void nasfs_smb_convert_to_dirent(const nasfs_smb_file_info &fi, nasfs_dirent &d);
// The attribute record of fi, with dev as the device and the process's real ids as owner and group.
void nasfs_smb_convert_to_stat(const nasfs_smb_file_info &fi, int64_t dev, kpstat &st);
// Copies inode, position, length, type and name (bounded by NASFS_NAME_MAX).
void nasfs_smb_copy_dirent(const nasfs_dirent &from, nasfs_dirent &to);
// Appends an entry with both records to q.
void add_direntry(nasfs_smb_dirqueue &q, const nasfs_dirent &d, const kpstat &st);
// Hands out the first queued entry of h and releases it; false when none is queued.
bool nasfs_smb_listdir_replyone(nasfs_smb_dir_handle &h, nasfs_dirent &entry, kpstat &attrs);
// Whether the bytes of name are UTF-8 (no overlong form, surrogate or code past U+10FFFF).
bool nasfs_smb_utf8(const std::string &name);
// Queues into h, typed NASFS_DT_UNLISTED_NAME, each name of the folder dir (the
// share's mount on the host) that is not UTF-8: SMB cannot carry it and smbd
// leaves it out of its listing. None where dir is an SMB mount (it shows the
// server's listing), a symbolic link or cannot be read. The number queued.
int nasfs_smb_queue_unlisted(nasfs_smb_dir_handle &h, const std::string &dir);

// Mode bits of DOS attributes: directory or regular type (a reparse point
// becomes a symbolic link, so that a junction is recorded and not followed),
// owner execute for archive, group execute for system, others execute for
// hidden, owner write unless read-only; never read bits.
uint32_t cifs_attr_to_mode(uint32_t attr);

// Parses the batch data[0..len) and appends its entries to out, with dev as
// the device. An entry that is bad inside a sound next-entry offset (too
// short, short name longer than 24 bytes, a name cut or not convertible, an
// empty name, one holding '/' or too long) is skipped with a warning and
// counted in skipped. A next-entry offset that runs past the data or is
// shorter than an entry ends the batch with the errinfo (entries before it
// stay appended). Null on success.
errinfo *nasfs_smb_parse_batch(const uint8_t *data, size_t len, int64_t dev, const nasfs_smb_codec &codec,
                               nasfs_smb_dirqueue &out, int &skipped);

} // namespace nasfslib
