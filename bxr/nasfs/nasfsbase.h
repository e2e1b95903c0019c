// The NAS backend interface: the protocol codes and names, the operations
// every backend offers in their fixed order, the records a directory read
// fills, and the factory that makes a backend for a protocol code.
#pragma once

#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_file.h"

#include <memory>
#include <stdint.h>
#include <string>

namespace nasfslib
{

class NasfsMngr;

// Protocol codes; the names below map to the first four, anything else is UNKNOWN.
enum nasfsProtocol : int { CIFS = 0, NFSV3 = 1, NFSV4 = 2, SYSTEMMOUNT = 3, UNKNOWN = 4 };

extern const char NASFS_CIFS_NAME[];        // "nasfs_cifs"
extern const char NASFS_NFSV3_NAME[];       // "nasfs_nfsv3"
extern const char NASFS_NFSV4_NAME[];       // "nasfs_nfsv4"
extern const char NASFS_SYSTEMMOUNT_NAME[]; // "nasfs_systemmount"

#define NASFS_NAME_MAX 12288 /* room of an entry name, NUL included */

// One directory entry, laid out like the platform's dirent.
struct nasfs_dirent {
    uint64_t d_ino;              // inode number
    int64_t d_off;               // the backend's resume cookie (0: none)
    uint16_t d_reclen;           // length of the name in bytes
    uint8_t d_type;              // 0 unknown, else the NFS file type code (1 file ... 7 FIFO)
    char d_name[NASFS_NAME_MAX]; // NUL-terminated name
};

// The type of an entry listed under a name the server made up, as the true
// name is one its protocol cannot carry: the entry cannot be read by its name.
const uint8_t NASFS_DT_UNCARRIED_NAME = 0xff;
// The type of an entry the server does not list at all (a name that is not
// UTF-8, over SMB), found in the share's mount on the host after the listing.
const uint8_t NASFS_DT_UNLISTED_NAME = 0xfe;

// The code of a protocol name, matched byte for byte; UNKNOWN for any other text.
nasfsProtocol nasfsProtocolByName(const std::string &name);

// A connection to one NAS share over one protocol. Calling order:
// initializeContext, setReadDirBufferSize, createConnection; then any number
// of open/read/close sequences; nasfs_disconnect; shutdownLibrary once per
// process after the last disconnect. Destroying a backend never disconnects.
// A backend has no lock of its own: its users decide which threads share it.
class Nasfsbase
{
  public:
    virtual ~Nasfsbase() = default;
    // Stores the texts and prepares the protocol library; false with a reason in err.
    virtual bool initializeContext(const std::string &server, const std::string &mountpoint,
                                   const std::string &exportpath, const std::string &user,
                                   const std::string &password, std::string &err) = 0;
    // Takes the manager's read-directory buffer size (KiB), where the backend has one.
    virtual void setReadDirBufferSize(NasfsMngr &mngr) = 0;
    // Connects to the export of the server; false with a reason in err.
    virtual bool createConnection(std::string &err) = 0;
    // Drops the connection; null or an errinfo the caller frees with err_free.
    virtual errinfo *nasfs_disconnect() = 0;
    // Opens the directory named by path, a full path under the mount point; dir gets the handle.
    virtual errinfo *nasfs_opendir(const std::string &path, void *&dir) = 0;
    // The next entry into entry and attrs; eof true and nothing filled at the end.
    virtual errinfo *nasfs_readdir(nasfs_dirent &entry, kpstat &attrs, bool &eof, void *&dir) = 0;
    // Releases the handle (set to null).
    virtual errinfo *nasfs_closedir(void *&dir) = 0;
    // A copy of the last error text (empty when none is kept).
    virtual std::string getLastError() = 0;
    // Shuts the protocol library down for the whole process.
    virtual void shutdownLibrary() = 0;
    // The key under which the manager keeps the backend.
    int32_t getId() const { return id_; }
    void setId(int32_t id) { id_ = id; }
    // Whether the last createConnection failed as the server did not answer
    // (refused, reset or timed out), not as it refused the share or the user.
    bool serverUnanswered() const { return unanswered_; }
    // A warning of the connection for the run to say once and count; empty when none.
    const std::string &runWarning() const { return warning_; }

  protected:
    bool unanswered_ = false; // set by createConnection
    std::string warning_;     // set by createConnection, before the backend is shared

  private:
    int32_t id_ = 0; // connection id
};

// A new backend for protocol: empty for SYSTEMMOUNT and codes outside 0..4;
// UNKNOWN throws
// std::invalid_argument "Uknown protocol specified.".
std::shared_ptr<Nasfsbase> createBackend(int protocol);

} // namespace nasfslib
