// The protocol names and the backend factory.
#include "bxr/nasfs/nasfsbase.h"

#include "bxr/nasfs/cifs/nasfs_smb_conn.h"
#include "bxr/nasfs/nasfsnfsv3.h"
#include "bxr/nasfs/nasfsv4.h"

#include <stdexcept>

namespace nasfslib
{

// Maps a protocol name to its code by exact, case-sensitive comparison, and a code to a new
// backend that is not yet connected. Text that matches no name becomes UNKNOWN.
const char NASFS_CIFS_NAME[] = "nasfs_cifs";
const char NASFS_NFSV3_NAME[] = "nasfs_nfsv3";
const char NASFS_NFSV4_NAME[] = "nasfs_nfsv4";
const char NASFS_SYSTEMMOUNT_NAME[] = "nasfs_systemmount";

nasfsProtocol nasfsProtocolByName(const std::string &name)
{
    if (name == NASFS_CIFS_NAME) return CIFS;
    if (name == NASFS_NFSV3_NAME) return NFSV3;
    if (name == NASFS_NFSV4_NAME) return NFSV4;
    if (name == NASFS_SYSTEMMOUNT_NAME) return SYSTEMMOUNT;
    return UNKNOWN;
}

std::shared_ptr<Nasfsbase> createBackend(int protocol)
{
    switch (protocol) {
    case NFSV3:
        return std::make_shared<nasfsnfsv3>();
    case CIFS:
        return std::make_shared<nasfs_cifs>();
    case NFSV4:
        return std::make_shared<Nasfsv4>();
    // UNKNOWN throws while the default case returns null, so a caller must allow for both;
    // NasfsMngr::connectOnce rejects UNKNOWN in validateArgs before it gets here.
    case UNKNOWN:
        throw std::invalid_argument("Uknown protocol specified.");
    default:
        // SYSTEMMOUNT has no backend.
        return nullptr;
    }
}

} // namespace nasfslib
