// The account a read-side command works on and how to reach it, and the
// provider that may answer its backup-list requests. The command object
// (quillet/restore/utar_commands.h) names the record utar_commands::accountref;
// the network check's backup-list routines take it too.
#pragma once

#include "quillet/base/lowhash.h"
#include "quillet/base/ustring.h"
#include "quillet/direlem/backupmeta.h"
#include "quillet/protocol/msgx.h"

#include <stdint.h>

class acntconnection;
class readcontext;
class hfs_info;
class pluginidlist;

// Answers backup-list requests in place of the account manager.
class backuplistprovider
{
  public:
    virtual ~backuplistprovider() = default;
    // Fills list for the account; 1 (MSG_ERR_NONE) is success.
    virtual int getBackups(backupmetalist &list, const blockref &account, const MSGX_AUTH_T &credentials,
                           int32_t count, uint64_t after, uint64_t before, bool partials, bool expired,
                           bool newestfirst, uint32_t retention, uint32_t backuptype, uint32_t metadata,
                           const pluginidlist *plugins) = 0;
};

struct utar_accountref {
    uint8_t kind = 0;                       // 0 at every construction site
    readcontext *ctx = nullptr;             // the run's context, or null
    acntconnection *server = nullptr;       // connection to the dedup server, or null
    hashcode hash;                          // the account's id
    ustring path;                           // the account's name on the server
    uint32_t number = 0;                    // account number
    uint32_t word2 = 0;                     // not read here
    MSGX_AUTH_T credentials{};              // handed unchanged to the account manager
    ustring client[4];                      // client description
    backuplistprovider *provider = nullptr; // asked instead of the account manager when set
    hfs_info *hfs = nullptr;                // the account's catalogue and data reader, or null
};
