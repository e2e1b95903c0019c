// The NAS backend for NFS version 3 over the system's own NFS client
// (libbqnfs): directories are read with READDIRPLUS, so every entry comes
// with its attributes.
#pragma once

#include "bxr/nasfs/nasfsbase.h"

#include <memory>
#include <mutex>
#include <string>

namespace nasfslib
{

// One connection of the NFS client. The NFS client frees a connection's
// file handles when it disconnects, so a disconnect asked for while
// directories are open is carried out when the last of them closes.
struct nfs_v3_conn_t {
    int32_t cd = 0;       // connection descriptor of libbqnfs
    std::mutex lock;      // guards open and closing
    int open = 0;         // directory handles open on the connection
    bool closing = false; // disconnect asked for; done when open reaches 0
};

// The backend of "nasfs_nfsv3". No lock of its own: several threads may
// share one backend (the NFS client serialises work on one connection); a
// directory handle is used by one thread at a time. The connection holder is
// read and replaced atomically, so a disconnect by one sharing thread leaves
// the others with clean errors.
class nasfsnfsv3 : public Nasfsbase
{
  public:
    ~nasfsnfsv3() override;
    bool initializeContext(const std::string &server, const std::string &mountpoint,
                           const std::string &exportpath, const std::string &user,
                           const std::string &password, std::string &err) override;
    void setReadDirBufferSize(NasfsMngr &) override {}
    bool createConnection(std::string &err) override;
    errinfo *nasfs_disconnect() override;
    // path must be the mount point or lie below it (a component boundary, no ".." component).
    errinfo *nasfs_opendir(const std::string &path, void *&dir) override;
    // Entries whose name is empty or holds '/' are skipped with a warning.
    errinfo *nasfs_readdir(nasfs_dirent &entry, kpstat &attrs, bool &eof, void *&dir) override;
    errinfo *nasfs_closedir(void *&dir) override;
    std::string getLastError() override { return lastError_; }
    void shutdownLibrary() override;

    // The NFS path ("server:export/rest") of path under the mount point; false with a reason in err.
    bool translatePath(const std::string &path, std::string &nfspath, std::string &err) const;

  private:
    std::shared_ptr<nfs_v3_conn_t> conn_; // empty while not connected; atomic access only
    std::string lastError_;               // the last error text
    std::string server_;                  // host name or address
    std::string mountpoint_;              // the path callers name the export's root by
    std::string exportpath_;              // the NFS export
    std::string user_;                    // the NAS user the calls carry (empty or not mapped: our own ids)
    std::string password_;                // stored, not used by NFS; wiped on destruction
};

} // namespace nasfslib
