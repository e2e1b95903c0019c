// The NFS version 4 directory reader: the process-wide table of the libnfs
// functions the backend resolves, and the synchronous COMPOUND requests that
// resolve a path and read a directory in batches on the caller's thread.
#pragma once

#include <deque>
#include <mutex>
#include <stddef.h>
#include <stdint.h>
#include <string>
#include <unordered_map>
#include <vector>

// libnfs.h first: it defines what the raw headers use.
// clang-format off
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-nfs4.h>
// clang-format on

namespace nasfslib
{

// A file handle as libnfs keeps the export's root after a mount.
struct nfsv4_rootfh {
    int len;   // bytes of val
    char *val; // the handle
};

// The resolved libnfs functions; all null while the library is not loaded.
// Filled and emptied under the backend's library mutex, called without it.
struct nfsv4_functions {
    struct nfs_context *(*init_context)(void);
    void (*destroy_context)(struct nfs_context *);
    int (*mount)(struct nfs_context *, const char *, const char *);
    int (*set_version)(struct nfs_context *, int);
    void (*set_autoreconnect)(struct nfs_context *, int);
    void (*set_readdir_max_buffer_size)(struct nfs_context *, uint32_t, uint32_t);
    char *(*get_error)(struct nfs_context *);
    int (*get_fd)(struct nfs_context *);
    int (*which_events)(struct nfs_context *);
    int (*service)(struct nfs_context *, int);
    int (*stat4_to_errno)(int);
    char *(*stat4_to_str)(int);
    int (*compound_async)(struct rpc_context *, rpc_cb, struct COMPOUND4args *, void *);
    void (*set_poll_timeout)(struct nfs_context *, int);
    void (*set_timeout)(struct nfs_context *, int);
    void (*set_debug)(struct nfs_context *, int);
    void (*set_tcp_syncnt)(struct nfs_context *, int);
    // Reached past the seventeen: the context's RPC layer, the root handle the
    // mount obtained, and the context's error text that nfs_get_error reads.
    struct rpc_context *(*get_rpc_context)(struct nfs_context *);
    nfsv4_rootfh *(*get_rootfh)(struct nfs_context *);
    void (*set_error)(struct nfs_context *, char *, ...);
};
extern nfsv4_functions nfsv4_fn;

// The names resolved, in the order of nfsv4_functions (the seventeen first).
extern const char *const NFSV4_FUNCTION_NAMES[];
#define NFSV4_FUNCTION_COUNT 20

// The values of one entry's attributes.
struct nfsv4_attrs {
    uint64_t dev, ino, nlink, rdev, size, blksize, blocks, used; // as the 64-bit stat record
    uint32_t mode, uid, gid;                                     // mode with the type bits, ids
    int64_t atime, mtime, ctime;                                 // seconds
    uint32_t atime_ns, mtime_ns, ctime_ns;                       // nanoseconds
};

// One directory entry received.
struct nfsv4_entry {
    std::string name;  // as the server sent it
    uint64_t cookie;   // the entry's cookie
    int type;          // 1 file ... 7 FIFO, 0 unknown
    nfsv4_attrs attrs; // its attributes
};

// An open directory: the queue of entries not handed out yet, where to go on.
struct nfsv4_dirhandle {
    std::deque<nfsv4_entry> queue; // entries in the order received
    uint64_t cookie = 0;           // to continue from
    bool eof = false;              // the server reported the end
    std::string fh;                // the directory's file handle (bytes)
    char verf[NFS4_VERIFIER_SIZE] = {};
    std::string path; // relative to the export, "/" for its root
};

// The owner and owner_group texts of NFS version 4 attributes to ids, as NFS
// version 4 id mapping does: "name@domain" is the name where the domain is one
// of this map's (compared without case; the last "@" divides), a text without
// "@" is the name itself; a name is looked up in the user database for an
// owner, in the group database for a group; a text of digits only is its
// number; an empty text is 0. Anything else (a name not found, a domain not
// ours, a number past 32 bits) gives 65534, with one warning per text.
// Every answer is kept, so each text is looked up once. Thread-safe.
class nfsv4_idmap
{
  public:
    // domains: the NFS domains whose names are this host's.
    explicit nfsv4_idmap(std::vector<std::string> domains);
    // The id of text as an owner (group false) or an owner group (group true).
    uint32_t id(const std::string &text, bool group);
    // Lookups made in the user and group databases so far.
    unsigned long lookups();
    const std::vector<std::string> &domains() const { return domains_; }

  private:
    // The id of text not seen before, and why it is 65534 (empty: it is not); under lock_.
    uint32_t resolve(const std::string &text, bool group, std::string &why);

    std::vector<std::string> domains_;                 // ours, as given
    std::mutex lock_;                                  // guards the members below
    std::unordered_map<std::string, uint32_t> users_;  // owner text -> id
    std::unordered_map<std::string, uint32_t> groups_; // owner group text -> id
    unsigned long lookups_ = 0;                        // database lookups made
};

// The NFS domain of this host as NFS version 4 id mapping takes it: the
// Domain of the [General] section of idmapconf (the text of /etc/idmapd.conf,
// empty when it has none), else fqdn past its first dot, else "localdomain".
std::string nfsv4_domain(const std::string &idmapconf, const std::string &fqdn);

// The process's map: this host's NFS domain and "localdomain", the domain
// that servers and id mapping use when none is set. Made at its first use.
nfsv4_idmap &nfsv4_owners();

// First batch, file handle, cookie, verifier and end flag of path into h;
// counts of bufsize bytes. 0, -1 (not sent), -5 (wait failed) or a negative errno.
int openDirSync(struct nfs_context *ctx, const std::string &path, nfsv4_dirhandle &h, uint32_t bufsize);
// The next batch from h's cookie and verifier; statuses as openDirSync.
int readDirMoreSync(struct nfs_context *ctx, nfsv4_dirhandle &h, uint32_t bufsize);

// Decodes the XDR attribute values of buf[0..len) into out, in the order of
// the attribute bitmap mask (mask words; null: the request's own bitmap).
// Only the attributes the reader requests may be present. 0, or -1 when a
// value does not fit or the mask holds another attribute.
int parseAttributes(const char *buf, size_t len, nfsv4_attrs &out, const uint32_t *mask = nullptr,
                    size_t maskwords = 0);

// The waits end at once while on.
void nfsv4_cancel_waits(bool on);
bool nfsv4_waits_cancelled();

} // namespace nasfslib
