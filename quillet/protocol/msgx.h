// Account-layer messages of the dedup server protocol. The server keeps its
// accounts as a tree of blocks; clients read and change it with ordinary
// protocol messages whose data is one of the fixed records below
// (little-endian, zero-filled, the addressed block's account path at the
// very end). msgx owns such data; msgxauth adds the authorization header
// every request carries; one class per request kind fills the rest. The
// reply readers (list reply, parent information, login answer) check the
// reply's length before they read a field of it.
//
// Requester credentials are never printed: dumps show "*****".
//
// Thread safety: a message object is used by one thread at a time.
#pragma once

#include "quillet/base/parentid.h"
#include "quillet/base/fileref.h"
#include "quillet/base/lowhash.h"
#include "quillet/protocol/blkname.h"
#include "quillet/direlem/listbase.h"
#include "quillet/io/password_field.h"
#include "quillet/protocol/listrange.h"
#include "quillet/protocol/message.h"
#include "quillet/protocol/namelist.h"
#include "quillet/protocol/statlist.h"

#include <stdint.h>

#pragma pack(push, 1)
struct MSGX_USER_T {
    BN_SEC_T sec;
    password_field credentials;
    char domainname[32];
};

struct MSGX_AUTH_T {
    MSGX_USER_T user;
    int32_t pathlevel; // -1 stands for 0
};

struct MSGX_HDR_T {
    uint32_t version; // 10
    uint32_t mode;    // 2; 1 when turned into a search
    MSGX_AUTH_T auth;
    uint32_t blknmoffst;
    uint32_t subcmd;
    uint32_t trajsz;
    uint32_t trajlevel;
    uint32_t operation;
};
#pragma pack(pop)
static_assert(sizeof(password_field) == 36 && sizeof(MSGX_USER_T) == 108 && sizeof(MSGX_AUTH_T) == 112 &&
                  sizeof(MSGX_HDR_T) == 140,
              "account-layer records");

// Fills a user record: name and domain name of at most 31 bytes, password text.
MSGX_USER_T msgx_user(const char *username, int32_t domainid, uint32_t privilege, const char *password,
                      const char *domainname);
// The authorization text of dumps: user, "*****" for the credentials, domain, path level.
ustring msgx_authimage(const MSGX_AUTH_T &a);

// How a caller names a block: its id, its account path and the level.
struct blockref {
    hashcode id;
    ustring path;
    uint32_t level = 0;

    blockref() = default;
    blockref(const hashcode &i, const ustring &p, uint32_t l = 0) : id(i), path(p), level(l) {}
    // A block named by path alone: level 0, id the digest of "unknown" with its NUL.
    static blockref frompath(const ustring &p);
    static hashcode unknownid();
};

class msgx : public message
{
  public:
    enum : uint32_t { VERSION = 10, HDRSIZE = 140, FLAG_ACCOUNT = 0x8000 };
    enum : uint32_t { RANGE_AT = 140, LISTIMAGE_AT = 276, PARENTINFO_SIZE = 224 };

    msgx() = default;
    explicit msgx(const message &m) : message(m) {}
    msgx(uint16_t number, const blockref &ref, uint32_t size);

    bool createBuf(uint32_t size);
    // The data, or (with a trace) a process-wide zero record.
    unsigned char *getStruct();
    // Reports a malformed or mismatched reply; it is used as it is.
    void chkSecurity() const;
    // Data of at least minsize bytes and version 10; else sets error 13 or 0.
    bool isLegal(uint32_t minsize);
    MSGX_HDR_T *authPtr();
    uint32_t submsg();
    bool externAuthDb();
    bool internAuthDb() { return !externAuthDb(); }
    unsigned char *roothashPtr();
    MSGX_RANGE_T *listRangePtr();
    ustring blkpath();
    bool replaceAuth(const MSGX_AUTH_T &a);
    bool translateDomains(const domainlist &domains);
    void clear();

    // The 20-byte hash field (the addressed block's id).
    hashcode hash() const;
    void sethash(const hashcode &h);
    // Debug dump of the message and its header (never the credentials).
    void dump();

  protected:
    // setHeader: version, mode, auth, path placement, authorization level.
    void setHeader(const blockref &ref, const MSGX_AUTH_T &auth);
    unsigned char *at(uint32_t offset, uint32_t len);
};

class msgxauth : public msgx
{
  public:
    msgxauth(uint16_t number, const blockref &ref, const MSGX_AUTH_T &auth, uint32_t fixedpart);
    // A received request, read through the accessors.
    explicit msgxauth(const message &m) : msgx(m) {}
    // The anonymous authorization of look-ups ("anonuser", domain "oruvel").
    // Privilege 0: a look-up needs no rights.
    static MSGX_AUTH_T anonymous(const char *username, int32_t pathlevel);
};

class msgxauthLogin : public msgxauth
{
  public:
    enum : uint32_t { FIXED = 144 };
    msgxauthLogin(const blockref &ref, const MSGX_AUTH_T &auth, uint64_t value);
};

class msgxauthPathid : public msgxauth
{
  public:
    enum : uint32_t { FIXED = 140 };
    explicit msgxauthPathid(const ustring &path);
    // Name at 140 and parent id at 204 of a parent-id reply of at least 224 bytes.
    static bool getParentInfo(msgx &reply, blkname &name, hashcode &id);
    static bool setParentInfo(msgx &reply, const blkname &name, const hashcode &id);
};

class msgxauthParentid : public msgxauth
{
  public:
    enum : uint32_t { FIXED = 224 };
    explicit msgxauthParentid(const hashcode &id);
};

class msgxauthList : public msgxauth
{
  public:
    enum : uint32_t { FIXED = 276 };
    msgxauthList(uint16_t command, const blockref &ref, const MSGX_AUTH_T &auth, const MSGX_RANGE_T &range);
    // The range and list of a reply: at least 276 bytes, the image within the rest.
    static bool getListReply(msgx &reply, MSGX_RANGE_T &range, listbase &list);
    // Server side: a reply holding the request's range and the packed list.
    static msgx listReply(const MSGX_RANGE_T &range, const listbase &list);
};

class msgxauthUser : public msgxauth
{
  public:
    enum : uint32_t { FIXED = 404 };
    msgxauthUser(const blockref &ref, const MSGX_AUTH_T &auth, uint32_t operation, const MSGX_USER_T *a,
                 const MSGX_USER_T &b);
};

class msgxauthStat : public msgxauth
{
  public:
    enum : uint32_t { FIXED = 256, RECORD_AT = 140, STATS_AT = 256 };
    msgxauthStat(uint16_t command, const blockref &ref, const MSGX_AUTH_T &auth, uint8_t kind, uint32_t operation,
                 const void *record116, const statlist &stats);
    unsigned char *statPtr();
};

class msgxauthBkup : public msgxauthStat
{
  public:
    msgxauthBkup(const blockref &ref, const MSGX_AUTH_T &auth, uint8_t kind, uint32_t operation,
                 const void *record116, const statlist &stats);
    // The backup record at 140 (a zero record without data).
    unsigned char *record();
};

class msgxauthText : public msgxauth
{
  public:
    enum : uint32_t { FIXED = 148 };
    msgxauthText(const blockref &ref, const MSGX_AUTH_T &auth, uint32_t value, const char *text);
};

class msgxauthBlksplit : public msgxauth
{
  public:
    enum : uint32_t { FIXED = 168 };
    msgxauthBlksplit(const blockref &ref, const MSGX_USER_T &user, const hashcode &h, uint32_t a, uint32_t b,
                     const fileref &data);
};

class msgxauthBlkhdr : public msgxauth
{
  public:
    enum : uint32_t { FIXED = 144 };
    msgxauthBlkhdr(const blockref &ref, const MSGX_AUTH_T &auth, uint32_t action);
};

class msgxauthBlknew : public msgxauth
{
  public:
    enum : uint32_t { FIXED = 568, MAXDESC = 1023 };
    msgxauthBlknew(const blockref &parent, const MSGX_AUTH_T &auth, const char *name, uint32_t blocktype,
                   const MSGX_USER_T &owner, const char *description);
    // Server side: the u32 at 252, the hash field from 540 and the kind.
    static bool adjustReply(msgx &reply, uint32_t value, uint8_t kind);

  protected:
    msgxauthBlknew(const blockref &parent, const MSGX_AUTH_T &auth, uint32_t desclen);
    bool setNewBlkMsg(const char *name, uint32_t blocktype, const MSGX_USER_T &owner, const char *description);
};

class msgxauthInit : public msgxauthBlknew
{
  public:
    msgxauthInit(const char *username, const char *password, const char *description);
};

class msgxauthBlkmove : public msgxauth
{
  public:
    enum : uint32_t { FIXED = 676 };
    msgxauthBlkmove(const blockref &ref, const MSGX_AUTH_T &auth, const namerec &oldchild, const namerec &newchild,
                    const ustring &destination, uint32_t mvmode, const hashcode &revlink, const statlist *stats);
    // A received move request (the server's side).
    explicit msgxauthBlkmove(const message &m) : msgxauth(m) {}
    ustring destination();
    statlist statistics();
};
