// Account-layer messages: builders of every request kind, the header with
// its path placement and authorization level, and the reply readers.
#include "quillet/protocol/msgx.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"

#include <ctype.h>
#include <string.h>
#include <time.h>

namespace
{

void put32(unsigned char *p, uint32_t v)
{
    memcpy(p, &v, 4);
}

uint32_t get32(const unsigned char *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Zero bytes handed out where a record is missing; never written.
unsigned char *zerorecord()
{
    alignas(8) static unsigned char zero[4096];
    return zero;
}

bool alldigits(const char *t)
{
    if (*t == 0) return false;
    for (; *t; t++)
        if (!isdigit((unsigned char)*t)) return false;
    return true;
}

} // namespace

// ---------------------------------------------------------------- records

MSGX_USER_T msgx_user(const char *username, int32_t domainid, uint32_t privilege, const char *password,
                      const char *domainname)
{
    MSGX_USER_T u;
    memset((void *)&u, 0, sizeof u);
    if (username != nullptr) bnsec_setname(u.sec.username, username);
    u.sec.domainid = domainid;
    u.sec.privileges = privilege;
    u.credentials.set(ustring(password != nullptr ? password : ""));
    if (domainname != nullptr) bnsec_setname(u.domainname, domainname);
    return u;
}

ustring msgx_authimage(const MSGX_AUTH_T &a)
{
    char dom[33];
    memcpy(dom, a.user.domainname, 32);
    dom[32] = 0;
    ustring out = ustring::sprintf("%s,  credentials: %s,  domainname: %s",
                                   useridentitytext(a.user.sec).c_str(), "*****", dom);
    out += ustring::sprintf(",  pathlevel: %d", a.pathlevel);
    return out;
}

hashcode blockref::unknownid()
{
    return lowhash_digest("unknown", 8);
}

blockref blockref::frompath(const ustring &p)
{
    return blockref(unknownid(), p, 0);
}

// ---------------------------------------------------------------- msgx

msgx::msgx(uint16_t number, const blockref &ref, uint32_t size)
{
    createBuf(size);
    setnumber(number);
    sethash(ref.id);
    setkind(0);
}

bool msgx::createBuf(uint32_t size)
{
    setdata(fileref());
    if (size == 0) return false;
    if (size > 0x7FFFFFFF) {
        debug::error("msgx::createBuf  Failed to allocate requested space (%d)", (int)size);
        clear();
        return false;
    }
    fileref f;
    f.create_filemem(size);
    if (f.data() == nullptr) {
        debug::error("msgx::createBuf  Failed to allocate requested space (%d)", (int)size);
        clear();
        return false;
    }
    memset(f.data(), 0, size);
    setdata(f);
    return true;
}

unsigned char *msgx::getStruct()
{
    if (datasize() == 0 || data().data() == nullptr) {
        debug::print("%s  Warning!  returned garbage structure.", KP_FUNC);
        return zerorecord();
    }
    return (unsigned char *)data().data();
}

unsigned char *msgx::at(uint32_t offset, uint32_t len)
{
    if (datasize() < offset || datasize() - offset < len || data().data() == nullptr) return nullptr;
    return (unsigned char *)data().data() + offset;
}

void msgx::chkSecurity() const
{
    uint32_t n = datasize();
    if (n == 0) return;
    if (n < HDRSIZE) {
        debug::error("msgx::chkSecurity  Malformed reply");
        return;
    }
    uint32_t v = get32((const unsigned char *)data().data());
    if (v != VERSION)
        debug::error("msgx::chkSecurity  Version missmatch (recv: %d  expect: %d)", (int)v, VERSION);
}

bool msgx::isLegal(uint32_t minsize)
{
    uint32_t n = datasize();
    bool isnull = n == 0 || data().data() == nullptr;
    if (!isnull && n >= minsize && n >= 4) {
        uint32_t v = get32((const unsigned char *)data().data());
        if (v == VERSION) return true;
        debug::error("msgx::isLegal  Version missmatch (recv: %d  expect: %d)", (int)v, VERSION);
        seterror(MSG_ERR_VERSION);
        return false;
    }
    debug::errordump("msgx::isLegal  Malformed message (isnull %d  data %d  minsz: %d) %s", (int)isnull,
                     (int)n, (int)minsize, image().c_str());
    seterror(MSG_ERR_MISC);
    return false;
}

MSGX_HDR_T *msgx::authPtr()
{
    if (isLegal(HDRSIZE)) return (MSGX_HDR_T *)data().data();
    debug::error("msgx::authPtr  failed to locate MSGX_HDR_T");
    return nullptr;
}

uint32_t msgx::submsg()
{
    MSGX_HDR_T *h = datasize() >= HDRSIZE ? authPtr() : nullptr;
    if (h == nullptr) {
        debug::error("msgx::submsg  Failed to locate authorization ptr");
        return 0;
    }
    return h->subcmd;
}

bool msgx::externAuthDb()
{
    MSGX_HDR_T *h = datasize() >= HDRSIZE ? authPtr() : nullptr;
    if (h == nullptr) {
        debug::error("msgx::externAuthDb  Failed to locate authorization ptr");
        return false;
    }
    return h->auth.user.sec.domainid == 1;
}

unsigned char *msgx::roothashPtr()
{
    if (isLegal(320)) return (unsigned char *)data().data() + HDRSIZE;
    debug::error("msgx::roothashPtr  failed to locate roothashlistrec");
    return nullptr;
}

MSGX_RANGE_T *msgx::listRangePtr()
{
    if (isLegal(LISTIMAGE_AT)) return (MSGX_RANGE_T *)((unsigned char *)data().data() + RANGE_AT);
    debug::error("msgx::listRangePtr  failed to locate MSGX_RANGE_T");
    static MSGX_RANGE_T empty{};
    empty = MSGX_RANGE_T{};
    return &empty;
}

ustring msgx::blkpath()
{
    if (datasize() < HDRSIZE) return ustring();
    MSGX_HDR_T *h = authPtr();
    if (h == nullptr) return ustring();
    unsigned char *p = at(h->blknmoffst, 1);
    if (p == nullptr) return ustring();
    uint32_t room = datasize() - h->blknmoffst;
    return acctpath::frompath(ustring((const char *)p, (int)strnlen((const char *)p, room)));
}

void msgx::clear()
{
    setnumber(0);
    setdata(fileref());
}

hashcode msgx::hash() const
{
    uint32_t w[5];
    for (int i = 0; i < 5; i++)
        w[i] = arg(i);
    hashcode h;
    memcpy(h.bytes, w, 20);
    return h;
}

void msgx::sethash(const hashcode &h)
{
    uint32_t w[5];
    memcpy(w, h.bytes, 20);
    for (int i = 0; i < 5; i++)
        setarg(i, w[i]);
}

void msgx::setHeader(const blockref &ref, const MSGX_AUTH_T &auth)
{
    MSGX_HDR_T *h = (MSGX_HDR_T *)at(0, HDRSIZE);
    if (h == nullptr) return;
    h->version = VERSION;
    h->mode = 2;
    h->auth = auth;
    h->subcmd = 0;
    uint32_t len = (uint32_t)ref.path.length() + 4;
    if (datasize() < len + HDRSIZE) {
        debug::error("MSGX_HDR_T::setBlkname  Insufficent space allocated to append blkname");
    } else {
        h->trajsz = len;
        h->blknmoffst = datasize() - len;
        h->trajlevel = 0;
        memcpy((unsigned char *)data().data() + h->blknmoffst, ref.path.c_str(), (size_t)ref.path.length());
    }
    int32_t p = auth.pathlevel == -1 ? 0 : auth.pathlevel;
    if (p > (int64_t)ref.level) {
        h->mode = 1;
        h->subcmd = number();
        setnumber(MSGNO_MSG_CMD_SEARCH);
    } else if (acctpath::countseparators(ref.path) > p) {
        h->subcmd = number();
        setnumber(MSGNO_MSG_CMD_ACCESS_CHILD);
    }
    setflags(FLAG_ACCOUNT, true);
}

bool msgx::replaceAuth(const MSGX_AUTH_T &a)
{
    MSGX_HDR_T *h = datasize() >= HDRSIZE ? authPtr() : nullptr;
    if (h == nullptr) {
        debug::error("msgx::replaceAuth  Failed to locate authorization ptr");
        return false;
    }
    uint32_t c =
        (number() == MSGNO_MSG_CMD_SEARCH || number() == MSGNO_MSG_CMD_ACCESS_CHILD) ? h->subcmd : number();
    h->auth = a;
    if (c == MSGNO_MSG_CMD_MOVE_BLOCK) {
        unsigned char *orig = at(468, sizeof(MSGX_AUTH_T));
        if (orig != nullptr) memcpy(orig, &a, sizeof a);
    }
    if (a.pathlevel != 0) {
        h->mode = 1;
        h->subcmd = c;
        setnumber(MSGNO_MSG_CMD_SEARCH);
    } else {
        h->mode = 2;
        if (strchr(blkpath().c_str(), '/') != nullptr) {
            h->subcmd = c;
            setnumber(MSGNO_MSG_CMD_ACCESS_CHILD);
        } else {
            h->subcmd = 0;
            setnumber((uint16_t)c);
        }
    }
    return true;
}

bool msgx::translateDomains(const domainlist &domains)
{
    MSGX_HDR_T *h = datasize() >= HDRSIZE ? authPtr() : nullptr;
    if (h == nullptr) {
        debug::error("msgx::translateDomains  Failed to locate authorization ptr");
        return false;
    }
    auto idof = [&domains](const char(&name)[32]) {
        int i = domains.defined() ? domains.searchname(name) : -1;
        return i < 0 ? 0 : ((const domainrec *)domains.recordptr((uint32_t)i))->domainid;
    };
    if (h->auth.user.sec.domainid == 0) {
        int32_t id = idof(h->auth.user.domainname);
        if (id == 0) {
            debug::print("%s  Unable to locate domain (%.32s) in available domainlist.", KP_FUNC,
                         h->auth.user.domainname);
            return false;
        }
        h->auth.user.sec.domainid = id;
    }
    uint32_t c =
        (number() == MSGNO_MSG_CMD_SEARCH || number() == MSGNO_MSG_CMD_ACCESS_CHILD) ? h->subcmd : number();
    if (c == MSGNO_MSG_CMD_MOD_ACCESS_LIST) {
        for (uint32_t off : {140u, 272u}) {
            unsigned char *e = at(off, 132);
            if (e == nullptr) continue;
            char *name = (char *)e + 100;
            static const char zero[32] = {};
            if (memcmp(name, zero, 32) == 0) continue;
            char field[32];
            memcpy(field, name, 32);
            int i = domains.defined() ? domains.searchname(field) : -1;
            if (i < 0) return false;
            int32_t id = ((const domainrec *)domains.recordptr((uint32_t)i))->domainid;
            memcpy(e + 4 + 32, &id, 4);
        }
    } else if (c == MSGNO_MSG_CMD_MOVE_BLOCK) {
        MSGX_AUTH_T *orig = (MSGX_AUTH_T *)at(468, sizeof(MSGX_AUTH_T));
        if (orig != nullptr && orig->user.sec.domainid == 0)
            orig->user.sec.domainid = h->auth.user.sec.domainid;
    } else if (c == MSGNO_MSG_CMD_NEW_BLK) {
        MSGX_USER_T *owner = (MSGX_USER_T *)at(396, sizeof(MSGX_USER_T));
        if (owner != nullptr) owner->sec.domainid = idof(owner->domainname);
    }
    return true;
}

void msgx::dump()
{
    debug::print("msgx:");
    debug::print("request:      %s", name().c_str());
    debug::print("buffer size:  %d", (int)datasize());
    if (datasize() < HDRSIZE) return;
    MSGX_HDR_T h;
    memcpy(&h, data().data(), sizeof h);
    debug::print("msgxauth:");
    debug::print("MSGX_HDR_T:");
    debug::print("version:    %d", (int)h.version);
    debug::print("mode:       %d", (int)h.mode);
    debug::print("auth:       %s", msgx_authimage(h.auth).c_str());
    debug::print("blknmoffst: %d", (int)h.blknmoffst);
    debug::print("subcmd:     %d", (int)h.subcmd);
    debug::print("trajsz:     %d", (int)h.trajsz);
    debug::print("trajlevel:  %d", (int)h.trajlevel);
    debug::print("operation:  %d", (int)h.operation);
    ustring p = blkpath();
    debug::print("blkpath:    %s  (length: %d)", p.c_str(), p.length());
}

// ---------------------------------------------------------------- msgxauth

msgxauth::msgxauth(uint16_t number, const blockref &ref, const MSGX_AUTH_T &auth, uint32_t fixedpart)
    : msgx(number, ref, fixedpart + (uint32_t)ref.path.length() + 4)
{
    setHeader(ref, auth);
}

MSGX_AUTH_T msgxauth::anonymous(const char *username, int32_t pathlevel)
{
    MSGX_AUTH_T a;
    memset((void *)&a, 0, sizeof a);
    bnsec_setname(a.user.sec.username, username);
    const char *domain = "oruvel";
    if (alldigits(domain))
        a.user.sec.domainid = (int32_t)atoi(domain);
    else
        bnsec_setname(a.user.domainname, domain);
    a.user.credentials.clear();
    a.user.sec.privileges = 0;
    a.pathlevel = pathlevel;
    return a;
}

msgxauthLogin::msgxauthLogin(const blockref &ref, const MSGX_AUTH_T &auth, uint64_t value)
    : msgxauth(MSGNO_MSG_CMD_LOGIN, ref, auth, FIXED)
{
    if (unsigned char *p = at(140, 4)) put32(p, 0);
    setlocalword(value);
}

msgxauthPathid::msgxauthPathid(const ustring &path)
    : msgxauth(MSGNO_MSG_CMD_GET_PATH_ID, blockref::frompath(path),
               anonymous("anonuser", acctpath::countseparators(path)), FIXED)
{
}

bool msgxauthPathid::getParentInfo(msgx &reply, blkname &name, hashcode &id)
{
    name.clear();
    id = hashcode();
    if (reply.datasize() == 0) {
        debug::print("%s  Empty message", KP_FUNC);
        return false;
    }
    if (reply.datasize() < msgx::PARENTINFO_SIZE) {
        debug::error("msgxauthPathid::getParentInfo  reply too short (%u bytes)", reply.datasize());
        return false;
    }
    const unsigned char *d = (const unsigned char *)reply.data().data();
    name.setbin(d + 140, 64);
    name.bytes[63] = 0;
    id = hashcode(d + 204);
    return true;
}

bool msgxauthPathid::setParentInfo(msgx &reply, const blkname &name, const hashcode &id)
{
    if (reply.datasize() < msgx::PARENTINFO_SIZE) {
        debug::error("msgxauthPathid::setParentInfo  Empty message");
        return false;
    }
    unsigned char *d = (unsigned char *)reply.data().data();
    memcpy(d + 140, name.bytes, 64);
    memcpy(d + 204, id.bytes, 20);
    return true;
}

msgxauthParentid::msgxauthParentid(const hashcode &id)
    : msgxauth(MSGNO_MSG_CMD_GET_PARENT_ID, blockref(id, ustring(), 0), anonymous("anonuser", 0), FIXED)
{
}

msgxauthList::msgxauthList(uint16_t command, const blockref &ref, const MSGX_AUTH_T &auth,
                           const MSGX_RANGE_T &range)
    : msgxauth(command, ref, auth, FIXED)
{
    if (unsigned char *p = at(RANGE_AT, sizeof range)) memcpy(p, &range, sizeof range);
}

bool msgxauthList::getListReply(msgx &reply, MSGX_RANGE_T &range, listbase &list)
{
    uint32_t n = reply.datasize();
    if (n == 0) {
        debug::error("msgxauthList::getListReply  empty message");
        return false;
    }
    if (n < LISTIMAGE_AT) {
        debug::error("msgxauthList::getListReply  reply too short (%u bytes)", n);
        list.reset();
        return false;
    }
    const unsigned char *d = (const unsigned char *)reply.data().data();
    memcpy(&range, d + RANGE_AT, sizeof range);
    return list.cpyfrom(d + LISTIMAGE_AT, n - LISTIMAGE_AT);
}

msgx msgxauthList::listReply(const MSGX_RANGE_T &range, const listbase &list)
{
    msgx m;
    m.createBuf(list.compactsize(0) + LISTIMAGE_AT);
    unsigned char *d = m.getStruct();
    put32(d, VERSION);
    memcpy(d + RANGE_AT, &range, sizeof range);
    list.compact(d + LISTIMAGE_AT, range.maxrec > 0 ? (uint32_t)range.maxrec : 0, true);
    return m;
}

msgxauthUser::msgxauthUser(const blockref &ref, const MSGX_AUTH_T &auth, uint32_t operation,
                           const MSGX_USER_T *a, const MSGX_USER_T &b)
    : msgxauth(MSGNO_MSG_CMD_MOD_ACCESS_LIST, ref, auth, FIXED)
{
    unsigned char *d = at(0, FIXED);
    if (d == nullptr) return;
    ((MSGX_HDR_T *)d)->operation = operation;
    auto entry = [](unsigned char *e, const MSGX_USER_T &u) {
        put32(e, 1);
        memcpy(e + 4, &u.sec, 40);
        memcpy(e + 44, u.credentials.hash().bytes, 20);
        memcpy(e + 64, &u.credentials, 36);
        memcpy(e + 100, u.domainname, 32);
    };
    memset(d + 140, 0x40, 132);
    memset(d + 272, 0x40, 132);
    if (operation != 2 && a != nullptr) entry(d + 140, *a);
    entry(d + 272, b);
}

msgxauthStat::msgxauthStat(uint16_t command, const blockref &ref, const MSGX_AUTH_T &auth, uint8_t kind,
                           uint32_t operation, const void *record116, const statlist &stats)
    : msgxauth(command, ref, auth, FIXED + stats.imagesize())
{
    setkind(kind);
    unsigned char *d = at(0, FIXED + stats.imagesize());
    if (d == nullptr) return;
    ((MSGX_HDR_T *)d)->operation = operation;
    if (record116 != nullptr) memcpy(d + RECORD_AT, record116, 116);
    if (stats.defined() && !stats.copyimage(d + STATS_AT)) clear();
}

unsigned char *msgxauthStat::statPtr()
{
    if (isLegal(320)) return (unsigned char *)data().data() + STATS_AT;
    debug::error("msgxauthStat::statPtr  failed to locate statlist");
    return nullptr;
}

msgxauthBkup::msgxauthBkup(const blockref &ref, const MSGX_AUTH_T &auth, uint8_t kind, uint32_t operation,
                           const void *record116, const statlist &stats)
    : msgxauthStat(MSGNO_MSG_CMD_MOD_BACKUP_LIST, ref, auth, kind, operation, record116, stats)
{
}

unsigned char *msgxauthBkup::record()
{
    if (datasize() < RECORD_AT + 116) return zerorecord();
    return (unsigned char *)data().data() + RECORD_AT;
}

msgxauthText::msgxauthText(const blockref &ref, const MSGX_AUTH_T &auth, uint32_t value, const char *text)
    : msgxauth(MSGNO_MSG_CMD_MOD_TEXT_LIST, ref, auth, FIXED + (uint32_t)strlen(text ? text : ""))
{
    unsigned char *d = at(0, FIXED);
    if (d == nullptr) return;
    put32(d + 140, value);
    if (text != nullptr) memcpy(d + 144, text, strlen(text));
}

msgxauthBlksplit::msgxauthBlksplit(const blockref &ref, const MSGX_USER_T &user, const hashcode &h,
                                   uint32_t a, uint32_t b, const fileref &splitdata)
    : msgxauth(
          MSGNO_MSG_CMD_ADD_SPLIT, ref,
          [&] {
              MSGX_AUTH_T x;
              memset((void *)&x, 0, sizeof x);
              x.user = user;
              x.pathlevel = (int32_t)ref.level;
              return x;
          }(),
          FIXED + splitdata.size())
{
    unsigned char *d = at(0, FIXED + splitdata.size());
    if (d == nullptr) return;
    memcpy(d + 140, h.bytes, 20);
    put32(d + 160, a);
    put32(d + 164, b);
    if (splitdata.size() > 0 && splitdata.data() != nullptr)
        memcpy(d + 168, splitdata.data(), splitdata.size());
}

msgxauthBlkhdr::msgxauthBlkhdr(const blockref &ref, const MSGX_AUTH_T &auth, uint32_t action)
    : msgxauth(MSGNO_MSG_CMD_MOD_HDR, ref, auth, FIXED)
{
    if (unsigned char *p = at(140, 4)) put32(p, action);
}

// ---------------------------------------------------------------- new block

msgxauthBlknew::msgxauthBlknew(const blockref &parent, const MSGX_AUTH_T &auth, uint32_t desclen)
    : msgxauth(MSGNO_MSG_CMD_NEW_BLK, parent, auth, FIXED + desclen)
{
}

msgxauthBlknew::msgxauthBlknew(const blockref &parent, const MSGX_AUTH_T &auth, const char *name,
                               uint32_t blocktype, const MSGX_USER_T &owner, const char *description)
    : msgxauthBlknew(parent, auth, description ? (uint32_t)strnlen(description, MAXDESC + 1) : 0)
{
    setNewBlkMsg(name, blocktype, owner, description);
}

bool msgxauthBlknew::setNewBlkMsg(const char *name, uint32_t blocktype, const MSGX_USER_T &owner,
                                  const char *description)
{
    size_t dlen = description ? strnlen(description, MAXDESC + 1) : 0;
    if (dlen > MAXDESC) {
        debug::error("msgxauthBlknew::setNewBlkMsg   invalid parameters");
        clear();
        return false;
    }
    blkname bn;
    if (name == nullptr || !bn.settext(name) || !bn.isvalid()) {
        debug::error("msgxauthBlknew::setNewBlkMsg   invalid block name");
        clear();
        return false;
    }
    unsigned char *d = at(0, FIXED + (uint32_t)dlen);
    if (d == nullptr) {
        clear();
        return false;
    }
    namerec *elem = (namerec *)(d + 144);
    if (blocktype == 1)
        elem->flags = 0x101;
    else if (blocktype == 2)
        elem->flags = 0x201;
    else {
        debug::error("msgxauthBlknew::setNewBlkMsg   invalid block type");
        *elem = namerec{};
        clear();
        return false;
    }
    elem->name = bn;
    put32(d + 328, blocktype);
    memcpy(d + 332, bn.bytes, 64);
    memcpy(d + 396, &owner, sizeof owner);
    password_field pw;
    pw.sethash(hashcode());
    memcpy(d + 504, &pw, sizeof pw);
    put32(d + 560, dlen > 0 ? 1 : 0);
    if (dlen > 0) memcpy(d + 564, description, dlen);
    return true;
}

bool msgxauthBlknew::adjustReply(msgx &reply, uint32_t value, uint8_t kind)
{
    if (!reply.isLegal(564)) return false;
    unsigned char *d = (unsigned char *)reply.data().data();
    put32(d + 252, value);
    reply.sethash(hashcode(d + 540));
    reply.setkind(kind);
    return true;
}

msgxauthInit::msgxauthInit(const char *username, const char *password, const char *description)
    : msgxauthBlknew(
          blockref(hashcode(), ustring(), 0),
          [] {
              MSGX_AUTH_T a = anonymous("", 0);
              a.user.sec.privileges = 0xFFFFFFFFu;
              return a;
          }(),
          description ? (uint32_t)strnlen(description, MAXDESC + 1) : 0)
{
    MSGX_USER_T owner = msgx_user(username, 1, 0xFFFFFFFFu, password, nullptr);
    bool ok = setNewBlkMsg("", 2, owner, description);
    owner.credentials.clear();
    if (!ok) return;
    setnumber(MSGNO_MSG_CMD_INIT);
    ParentId seed;
    uint64_t now = (uint64_t)time(nullptr);
    seed.hash = lowhash_digest(&now, 8);
    seed.dirindex = 1;
    seed.branchtype = 0;
    seed.timestamp = 0;
    ParentId child(seed, 1);
    unsigned char *d = at(0, FIXED);
    memcpy(d + 256, &child, sizeof child);
    memcpy(d + 292, &child, sizeof child);
    ustring t = child.text();
    sethash(lowhash_digest(t.c_str(), (uint32_t)t.length()));
}

// ---------------------------------------------------------------- move

msgxauthBlkmove::msgxauthBlkmove(const blockref &ref, const MSGX_AUTH_T &auth, const namerec &oldchild,
                                 const namerec &newchild, const ustring &destination, uint32_t mvmode,
                                 const hashcode &revlink, const statlist *stats)
    : msgxauth(MSGNO_MSG_CMD_MOVE_BLOCK, ref, auth,
               FIXED + (uint32_t)destination.length() + (stats && stats->defined() ? stats->imagesize() : 0))
{
    uint32_t destsz = (uint32_t)destination.length() + 4;
    uint32_t statsz = stats && stats->defined() ? stats->imagesize() : 0;
    unsigned char *d = at(0, 672 + destsz + statsz);
    if (d == nullptr) return;
    memset(d + 144, 0, sizeof(namerec));
    memcpy(d + 252, &oldchild, sizeof oldchild);
    memcpy(d + 360, &newchild, sizeof newchild);
    memcpy(d + 468, &auth, sizeof auth);
    put32(d + 580, mvmode);
    memset(d + 584, 0, 80);
    memcpy(d + 584, revlink.bytes, 20);
    put32(d + 664, destsz);
    put32(d + 668, statsz);
    memcpy(d + 672, destination.c_str(), (size_t)destination.length());
    if (statsz != 0) stats->copyimage(d + 672 + destsz);
}

ustring msgxauthBlkmove::destination()
{
    unsigned char *d = at(0, 672);
    if (d == nullptr) return ustring();
    uint32_t destsz = get32(d + 664);
    if (destsz == 0 || at(672, destsz) == nullptr) return ustring();
    return ustring((const char *)d + 672, (int)strnlen((const char *)d + 672, destsz));
}

statlist msgxauthBlkmove::statistics()
{
    unsigned char *d = at(0, 672);
    uint32_t destsz = d ? get32(d + 664) : 0, statsz = d ? get32(d + 668) : 0;
    if (d == nullptr || statsz == 0 || (uint64_t)672 + destsz + statsz > datasize()) {
        debug::error("MSGX_MOVE_T::getStatistics  Failed to retrieve stats!");
        return statlist();
    }
    return statlist(d + 672 + destsz, statsz);
}
