// SMB directory listing: the directory handle, the parser of one SMB2
// QUERY_DIRECTORY batch in the FileIdBothDirectoryInformation form
// (MS-FSCC 2.4.17), and the DOS attributes turned into mode bits.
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

namespace nasfslib
{

struct nasfs_smb_conn_context;

// One queued entry: the directory entry record and the attribute record.
struct nasfs_smb_direntry {
    nasfs_dirent dirent; // inode = file id, position 0, type 0, the long name
    kpstat st;           // the attributes (see nasfs_smb_parse_batch)
};

// One open directory.
struct nasfs_smb_dir_handle {
    std::string path;                                      // the full path given to the open (messages)
    std::shared_ptr<nasfs_smb_conn_context> conn;          // the connection, kept while the handle is open
    struct cli_state *cli = nullptr;                       // the resolved client state every request goes to
    uint32_t outbuf_len = 65536;                           // output buffer length of a query
    uint32_t file_index = 0;                               // file index of a query
    uint64_t fid_persistent = 0, fid_volatile = 0;         // the open directory's file identifier
    std::deque<std::unique_ptr<nasfs_smb_direntry>> queue; // entries not handed out yet
};

// How the parser turns names and times into values: Samba's functions, or
// (for the fuzz target, which runs without Samba) the local ones below.
struct nasfs_smb_codec {
    bool (*name)(const uint8_t *utf16le, size_t bytes, std::string &out); // false: not convertible
    struct timespec (*time)(const uint8_t *filetime);                     // 8 bytes, little-endian
};
extern const nasfs_smb_codec nasfs_smb_local_codec;

// Mode bits of DOS attributes: directory or regular type (a reparse point
// becomes a symbolic link, so that a junction is recorded and not followed),
// owner execute for archive, group execute for system, others execute for
// hidden, owner write unless read-only; never read bits.
uint32_t cifs_attr_to_mode(uint32_t attr);

// Parses the batch data[0..len) and appends its entries to out, with dev as
// the device, the process's real ids as owner and group. An entry that is
// bad inside a sound next-entry offset (too short, short name longer than 24
// bytes, a name cut or not convertible, an empty name or one holding '/') is
// skipped with a warning and counted in skipped. A next-entry offset that
// runs past the data or is shorter than an entry ends the batch with the
// errinfo (entries before it stay appended). Null on success.
errinfo *nasfs_smb_parse_batch(const uint8_t *data, size_t len, int64_t dev, const nasfs_smb_codec &codec,
                               std::deque<std::unique_ptr<nasfs_smb_direntry>> &out, int &skipped);

} // namespace nasfslib
