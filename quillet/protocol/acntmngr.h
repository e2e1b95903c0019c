// acntmngr: the client of the dedup server's account tree. Each request
// operation builds one account-layer message, hands it to the session's
// server connection, checks the reply and returns the reply's error code
// (MSG_ERR_NONE, 1, is success) with whatever the reply carries. A caller
// makes one on the stack for a few calls; it owns nothing.
//
// Replies are outside input: list replies are read only after their length
// and list image are checked, and a multi-part list walk or a parent chain
// that stops advancing ends instead of looping.
//
// Thread safety: one thread per account manager; the connection serialises
// requests on its session.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/base/lowhash.h"
#include "quillet/protocol/listrange.h"
#include "quillet/protocol/msgx.h"
#include "quillet/protocol/namelist.h"
#include "quillet/direlem/roothashlist.h"
#include "quillet/protocol/statlist.h"

#include <stdint.h>
#include <stdio.h>

// The engine session's server connection as the account manager uses it.
class acntconnection
{
  public:
    virtual ~acntconnection() = default;
    // Sends request (option 0, or the login option word) and returns the reply.
    virtual message exchange(message &request, uint32_t option) = 0;
};

// A list request in memory: the range sent and the plug-in ids the backup
// list filters by (never sent).
struct listrequest {
    MSGX_RANGE_T range{};
    const pluginidlist *plugins = nullptr;
};

class acntmngr
{
  public:
    // Flag bits of backup-list requests.
    enum : uint32_t {
        RQ_NEWESTFIRST = 0x2,
        RQ_PARTIAL = 0x10,
        RQ_EXPIRED = 0x20,
        RQ_ALL = 0x80,
        RQ_RETENTION_SHIFT = 16,
        RQ_TYPE_SHIFT = 21
    };
    // Backup-list record changes kept in the process: when its top bit is set,
    // metadata backups are marked partial in read lists even with keep-metadata on.
    static uint8_t metadataoption;

    explicit acntmngr(acntconnection &c) : conn(&c) {}
    virtual ~acntmngr() { conn = nullptr; }

    int send(message &request, msgx &reply, uint32_t option = 0);

    int getBackups(roothashlist &list, const blockref &ref, const MSGX_AUTH_T &auth, int32_t maxrec,
                   uint64_t startlabel, uint64_t stoplabel, bool partial, bool expired, bool newestfirst,
                   uint32_t retention, uint32_t backuptype, bool keepmetadata, const pluginidlist *plugins,
                   bool allbackups);
    int getList(listbase &list, uint16_t command, const blockref &ref, const MSGX_AUTH_T &auth,
                const listrequest &request, bool binarynames);
    int getNameList(listbase &list, const blockref &ref, const MSGX_AUTH_T &auth, const MSGX_RANGE_T &range);
    int getAccessList(listbase &list, const blockref &ref, const MSGX_AUTH_T &auth, const MSGX_RANGE_T &range);
    int getShortList(listbase &list, uint16_t command, const blockref &ref, const MSGX_AUTH_T &auth,
                     const MSGX_RANGE_T &range);
    int getStatList(listbase &list, const blockref &ref, const MSGX_AUTH_T &auth, const blkname &start,
                    int32_t maxrec);
    int getTextList(listbase &list, const blockref &ref, const MSGX_AUTH_T &auth, const blkname &start,
                    int32_t maxrec);
    int getDomainList(domainlist &list);

    int addBackup(const blockref &ref, const MSGX_AUTH_T &auth, const roothashlistrec &record,
                  const statlist &stats, uint8_t kind);
    int sendBackup(const blockref &ref, const MSGX_AUTH_T &auth, uint64_t created, bool marker, bool second);
    int deleteByRoot(const blockref &ref, const MSGX_AUTH_T &auth, uint64_t created, const hashcode &root);
    int setExpiration(const blockref &ref, const MSGX_AUTH_T &auth, uint64_t created, uint64_t expiry);
    // retention: bit 0 daily, 1 weekly, 2 monthly, 3 yearly.
    int setRetention(const blockref &ref, const MSGX_AUTH_T &auth, uint64_t created, uint32_t retention);
    int setLabel(const blockref &ref, const MSGX_AUTH_T &auth, uint64_t created, const char *text);
    int setLocked(const blockref &ref, const MSGX_AUTH_T &auth, uint64_t created, bool on);
    int setPidnum(const blockref &ref, const MSGX_AUTH_T &auth, uint64_t created, uint32_t n);
    int setTier(const blockref &ref, const MSGX_AUTH_T &auth, uint64_t created, uint32_t n);
    int setAppConsistent(const blockref &ref, const MSGX_AUTH_T &auth, uint64_t created, uint32_t type);
    int setSealState(const blockref &ref, const MSGX_AUTH_T &auth, uint64_t created, uint32_t state);
    int modStatList(const blockref &ref, const MSGX_AUTH_T &auth, const statlist &stats);
    int createBlk(const blockref &parent, const MSGX_AUTH_T &auth, const char *name, uint32_t blocktype,
                  const MSGX_USER_T &owner, const char *description);
    int moveBlk(const blockref &source, const MSGX_AUTH_T &auth, const char *destination);
    // action 0, or 1 with action1.
    int modHdr(const blockref &ref, const MSGX_AUTH_T &auth, bool action1 = false);
    int isPresent(const blockref &ref);
    int modUser(const blockref &ref, const MSGX_AUTH_T &auth, uint32_t operation, const MSGX_USER_T &a,
                const MSGX_USER_T &b);
    int addUser(const blockref &ref, const MSGX_AUTH_T &auth, const MSGX_USER_T &user);
    int removeUser(const blockref &ref, const MSGX_AUTH_T &auth, const MSGX_USER_T &user);
    int setText(const blockref &ref, const MSGX_AUTH_T &auth, const char *text);
    int getPathId(const ustring &path, hashcode &id);
    int getParentInfo(const hashcode &id, blkname &name, hashcode &parent);
    int resolveRef(const hashcode &id, ustring &path);
    int initRoot(const char *username, const char *password, const char *description);
    int login(const blockref &ref, const MSGX_AUTH_T &auth, uint64_t value, uint32_t &privilege,
              uint32_t &outvalue, hashcode *id, uint32_t option);

    // Default access without user and password is never granted here: the
    // server authenticates every request by its credentials.
    static bool hasAccess(const char *program, const char *user);
    // A password from a terminal without echo (at most 1023 bytes).
    static bool readPassword(FILE *in, FILE *prompt, const char *prompttext, ustring &out);
    // Drops partial records and any beyond the first n used ones (n > 0);
    // returns the number kept.
    static int trimBackups(roothashlist &list, int n);

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
    static void *operator new[](size_t size);
    static void operator delete[](void *p, size_t size);

  private:
    // The record every backup change starts from.
    static roothashlistrec backuptemplate(uint64_t created, int64_t selector);
    // Sends a backup change: operation code, with the "chd1" = 1 statistics or an empty list.
    int sendchange(const blockref &ref, const MSGX_AUTH_T &auth, uint32_t operation, bool changestat,
                   const roothashlistrec &record);

    acntconnection *conn; // not owned
};
