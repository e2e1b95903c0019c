// The NAS backend for NFS version 4 over libnfs, which is loaded at run time
// from the agent's library folder: mounting the export, rebuilding a lost
// connection, and the directory operations over the reader of nasfsv4dir.h.
#pragma once

#include "bxr/nasfs/nasfsbase.h"

#include <stdint.h>
#include <string>

struct nfs_context;

namespace nasfslib
{

// The folder whose "lib/libnfs.so" the first initializeContext of the
// process loads; empty (the default) means the agent's install folder
// (find_nasagentdir) followed by "/", and where that folder has no
// lib/libnfs.so, the program's own bin/../lib/libnfs.so (the same file when
// installed; the build's lib/ for a program run from its build). Takes effect
// at the next load.
void nasfsv4SetLibraryFolder(const std::string &folder);

// While on, every wait for an NFS version 4 reply ends at once with -5 (a
// cancelled run); process-wide.
void nasfsv4CancelWaits(bool on);

// The backend of "nasfs_nfsv4". Used by one thread at a time; each backend
// has its own libnfs context. The library table is process-wide.
class Nasfsv4 : public Nasfsbase
{
  public:
    ~Nasfsv4() override;
    bool initializeContext(const std::string &server, const std::string &mountpoint,
                           const std::string &exportpath, const std::string &user,
                           const std::string &password, std::string &err) override;
    void setReadDirBufferSize(NasfsMngr &mngr) override;
    bool createConnection(std::string &err) override;
    errinfo *nasfs_disconnect() override;
    // path must be the mount point or lie below it at a component boundary.
    errinfo *nasfs_opendir(const std::string &path, void *&dir) override;
    // Entries whose name is empty or holds '/' are skipped with a warning.
    errinfo *nasfs_readdir(nasfs_dirent &entry, kpstat &attrs, bool &eof, void *&dir) override;
    errinfo *nasfs_closedir(void *&dir) override;
    std::string getLastError() override;
    void shutdownLibrary() override;

    // The buffer size in bytes (tests set it directly to force several batches).
    void setReadDirBytes(uint32_t bytes) { bufsize_ = bytes; }

  private:
    errinfo *openDir(const std::string &path, void *&handle);
    bool newNfsContext();
    void destroyContext();
    bool mountExport(std::string &err);
    int reconnectContext(const std::string &path, std::string &err);
    int reconnectWithRetry(void *dir, std::string &err);

    struct nfs_context *ctx_ = nullptr; // null while not initialised or after a disconnect
    std::string server_;                // host name or address
    std::string mountpoint_;            // the path callers name the export's root by
    std::string exportpath_;            // the export (a pseudo path)
    uint32_t bufsize_ = 512 * 1024;     // read-directory buffer size in bytes
};

} // namespace nasfslib
