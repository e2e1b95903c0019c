// utar_commands: the engine's read-side command object over one server
// account. The backup run builds one as a short-lived local to resolve a
// backup named by label, label number or time: it retrieves the account's
// backup list, narrows it with the selection options and picks one backup.
//
// The backup list is outside input: it arrives through the account manager,
// which checks every list image before a record of it is read.
//
// Thread safety: an instance is used by one thread; the context and server
// connection its account reference names are the caller's.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/direlem/backupmeta.h"
#include "quillet/io/lowhash.h"
#include "quillet/protocol/msgx.h"

#include <stdint.h>

class acntconnection;
class context;
class pluginidlist;
class utar_flags_info;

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

class utar_commands
{
  public:
    // The account a command works on and how to reach it.
    struct accountref {
        uint8_t kind = 0;                       // 0 at every construction site
        context *ctx = nullptr;                 // the run's context, or null
        acntconnection *server = nullptr;       // connection to the dedup server, or null
        hashcode hash;                          // the account's id
        ustring path;                           // the account's name on the server
        uint32_t number = 0;                    // account number
        uint32_t word2 = 0;                     // not read here
        MSGX_AUTH_T credentials{};              // handed unchanged to the account manager
        ustring client[4];                      // client description
        backuplistprovider *provider = nullptr; // asked instead of the account manager when set
    };

    // flags and second are borrowed and outlive the object; ref is copied.
    utar_commands(utar_flags_info *flags, const accountref &ref, utar_flags_info *second);
    // Clears the copied password before releasing the copy.
    virtual ~utar_commands();
    utar_commands(const utar_commands &) = delete;
    utar_commands &operator=(const utar_commands &) = delete;

    // Picks one backup into out: the oldest at or after the date with bydate,
    // else the newest. given (may be null) is used when it holds records and
    // filled by the retrieval when it is empty. False when none matched.
    bool selectbackup(backupmeta &out, bool bydate, backupmetalist *given);
    // "<6780>Backup #%s%s timestamp %.888s %s" on the information channel,
    // nothing with quiet.
    void print_backup(const backupmeta &b, bool quiet);

    // Retrieves the account's backups into list (newest first); false after
    // an error line, list then keeps what it held.
    bool get_backuplist(backupmetalist &list, bool partials, int32_t count, bool metadataonly);
    // Keeps the valid records of in matching label and tag, or (label number
    // above 0 or a saveset id given) the first matching the number or id.
    // out may be in. False for an empty input or an empty result.
    bool filter_backuplist(const backupmetalist &in, const ustring &label, const ustring &tag,
                           int32_t labelnum, const location_types::SavesetId &savesetid, backupmetalist &out);
    // filter_backuplist with the label, backuptag, sequencenumber and
    // saveset-id options.
    bool filter_selected(const backupmetalist &in, backupmetalist &out);
    // The backup's tag text; empty when it has none or it cannot be read.
    ustring get_backuptag(const backupmeta &b);
    // Whether the backup carries tag (its hash byte checked first).
    bool backuptag_match(const ustring &tag, uint8_t taghash, const backupmeta &b);
    // The one-byte hash of a backup tag: 0 for an empty tag, never 0 else.
    static uint8_t taghash(const ustring &tag);

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    utar_flags_info *flags; // the run's options; borrowed
    accountref ref;         // copied at construction
    // A fresh default option set; borrowed. The command object carries it
    // for operations this engine does not build, so nothing here reads it.
    [[maybe_unused]] utar_flags_info *second;
};
