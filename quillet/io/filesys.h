// filesys: the engine's path-level file-system operations (move, copy, hard
// link, remove one entry or a tree, make directories, permissions, access,
// listing, stat and file-system information by path), and cpbuffer, the copy
// that keeps holes. A failing system call raises unix_exception carrying
// errno unless a member says otherwise.
//
// Tree removal works through directory descriptors (unlinkat, fchmodat) and
// never follows a symbolic link; with force it grants the owner the rights it
// needs and nothing to anyone else.
//
// Thread safety: no state of their own; cpbuffer's preallocation holds one
// process-wide mutex.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/base/ustringlist.h"
#include "quillet/base/file.h"
#include "quillet/base/xmldoc.h"

#include <stdint.h>

// statfs of a path.
struct filesysinfo {
    int64_t type;       // file-system type
    int64_t blocksize;  // block size
    int64_t blocks;     // total blocks
    int64_t freeblocks; // free blocks
    int64_t available;  // blocks available to unprivileged users
    int64_t files;      // total file nodes
    int64_t freefiles;  // free file nodes
    int64_t namemax;    // longest name
};

namespace filesys
{
// rename; the destination, when it exists, must be a regular file or a
// directory. No copy fallback: across file systems it fails with EXDEV.
void mv(const ustring &from, const ustring &to);
// Copies a regular file (see cpbuffer for keeptimes and length); a file open
// on the destination.
file cp(const ustring &from, const ustring &to, bool keeptimes, int length);
// Hard link; the new link opened read-write (read-only when that fails).
file ln(const ustring &from, const ustring &to);
file ln(const file &from, const ustring &to);
void rm(const ustring &path);
// Removes path and everything below it; stops at the first failure.
void rmtree(const ustring &path);
// With force: a directory that refuses is given the owner's rights; a
// missing path is no error; with ignoreerrors a listing that fails is skipped.
void rmtree(const ustring &path, bool ignoreerrors);
void mkdir(const ustring &path, int mode);
void chmod(const ustring &path, int mode);
// Adds owner read and write to the mode; true on success, never throws.
bool makewritable(const ustring &path);
// access(); false for EACCES, EROFS, ENOENT and ENOTDIR; throws otherwise.
bool access(const ustring &path, int mode);
// Access and modification times in seconds since 1970.
void settimes(const ustring &path, int64_t atime, int64_t mtime);
// symlink(); its result, no exception.
int symlink(const ustring &target, const ustring &linkpath);
void sync();
statinfo stat(const ustring &path);
statinfo lstat(const ustring &path);
filesysinfo statfs(const ustring &path);
bool isworldwritable(const ustring &path);
bool issticky(const ustring &path);
// World-writable and its directory not sticky.
bool isunsafe(const ustring &path);
// The names in dir ("." and ".." left out), those matching pattern
// (fnmatch, FNM_PATHNAME) when it is not empty, in readdir order.
void listdir(const ustring &dir, stringlist &out, const ustring &pattern);
// Ten characters as ls shows them: type (d, -, l, ?) and permissions.
ustring modestring(int mode);
// Stats path into attributes of node: name, inode, mode (modestring when
// modetext, else decimal), nlink, uid, gid, size, blocks, atime, mtime,
// ctime. False when stat fails.
bool statxml(const ustring &path, xmlnode node, bool modetext);
} // namespace filesys

// The copy of one regular file into another in blocks of up to 65536 bytes:
// all-zero blocks are left as holes unless the destination was preallocated.
// length: bytes to copy when positive; 0 copies nothing; -2 or less
// preallocates -length bytes when the source is smaller. The object is a file
// sharing the destination's descriptor.
class cpbuffer : public file
{
  public:
    cpbuffer(file &source, file &destination, bool keeptimes, int length);
};
