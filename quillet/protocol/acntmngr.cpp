// The account manager: request operations over the server connection.
#include "quillet/protocol/acntmngr.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/runstage.h"
#include "quillet/io/password.h"

#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

uint8_t acntmngr::metadataoption = 0;

namespace
{

// Backup type of a backup-list record, valid only with flags bit 24.
const uint32_t TYPE_METADATA = 8;
const uint32_t TYPE_OFFSET = 113;

bool running()
{
    return RunStage::notbeyond(RunStage::RSTAGE_RUNNING);
}

// A parent chain longer than any account tree: a looping reply chain ends here.
const int MAXDEPTH = 4096;

} // namespace

int acntmngr::send(message &request, msgx &reply, uint32_t option)
{
    if (request.number() == 0) {
        debug::error("acntmngr::send  Trying to send empty message.");
        return MSG_ERR_APP_PARAMETERS;
    }
    reply = msgx(conn->exchange(request, option));
    reply.chkSecurity();
    return reply.error();
}

// ---------------------------------------------------------------- lists

int acntmngr::getBackups(roothashlist &list, const blockref &ref, const MSGX_AUTH_T &auth, int32_t maxrec,
                         uint64_t startlabel, uint64_t stoplabel, bool partial, bool expired,
                         bool newestfirst, uint32_t retention, uint32_t backuptype, bool keepmetadata,
                         const pluginidlist *plugins, bool allbackups)
{
    listrequest rq;
    rq.range.start.setnumber(startlabel);
    rq.range.stop.setnumber(stoplabel == 0 ? UINT64_MAX : stoplabel);
    rq.range.maxrec = maxrec;
    uint32_t f = 0;
    if (newestfirst) f |= RQ_NEWESTFIRST;
    if (partial) f |= RQ_PARTIAL;
    if (expired) f |= RQ_EXPIRED;
    if (allbackups) f |= RQ_PARTIAL | RQ_ALL;
    f |= (retention & 0x1F) << RQ_RETENTION_SHIFT;
    f |= (backuptype & 0xF) << RQ_TYPE_SHIFT;
    rq.range.flags = f;
    rq.plugins = plugins;
    int rc = getList(list, MSGNO_MSG_CMD_GET_BACKUP_LIST, ref, auth, rq, false);
    if (rc == MSG_ERR_NONE && list.defined() && !partial && (!keepmetadata || (metadataoption & 0x80))) {
        for (uint32_t i = 0; i < list.header()->recMax; i++) {
            roothashlistrec r;
            if (!list.getrecord(&r, i) || !r.isused()) continue;
            uint8_t type = (r.flags & roothashlistrec::F_TYPEVALID) ? ((const uint8_t *)&r)[TYPE_OFFSET] : 0;
            if (type != TYPE_METADATA) continue;
            r.flags |= roothashlistrec::F_PARTIAL;
            list.set(&r, i);
        }
    }
    return rc;
}

int acntmngr::getList(listbase &list, uint16_t command, const blockref &ref, const MSGX_AUTH_T &auth,
                      const listrequest &request, bool binarynames)
{
    const int32_t m = request.range.maxrec;
    const uint32_t bound = m > 0 ? (uint32_t)m : UINT32_MAX;
    const uint32_t f = request.range.flags;
    const bool countdown =
        m != 0 && ((f >> RQ_RETENTION_SHIFT) & 0x1F) == 0x1F && ((f >> RQ_TYPE_SHIFT) & 0xF) != 0 &&
        (f & (RQ_PARTIAL | RQ_EXPIRED)) == (RQ_PARTIAL | RQ_EXPIRED) && request.plugins == nullptr;
    MSGX_RANGE_T range = request.range;
    if (range.stop.isempty()) range.stop.setmax();
    const MSGX_RANGE_T fixed = range;
    roothashlist *backups = dynamic_cast<roothashlist *>(&list);
    list.reset();
    int rc = MSG_ERR_NONE;
    for (;;) {
        range.maxrec = countdown ? m - (int32_t)list.count() : -1;
        msgxauthList rq(command, ref, auth, range);
        msgx reply;
        rc = send(rq, reply, 0);
        if (rc != MSG_ERR_NONE) return rc;
        MSGX_RANGE_T got;
        listbase part;
        if (!msgxauthList::getListReply(reply, got, part)) {
            debug::error("acntmngr::getList  reply without a readable list (%s)", reply.image().c_str());
            return MSG_ERR_CORRUPT_DATA;
        }
        uint32_t before = list.count();
        MSGX_RANGE_T bounded = range;
        bounded.maxrec = m;
        list.merge(part, &bounded);
        if (backups != nullptr && request.plugins != nullptr)
            for (uint32_t i = before; i < list.header()->recMax; i++)
                if ((list.flags(i) & listbase::USED) && !backups->matches(i, f, request.plugins))
                    list.setflags(i, list.flags(i) & listbase::KEEPMASK);
        bool more = false;
        if (f & RQ_NEWESTFIRST) {
            blkname next = got.start;
            if (next > fixed.start && list.count() < bound) {
                binarynames ? next.decrement() : next.previous();
                // A reply that does not move the walk down ends it.
                more = next < range.stop;
            }
            range.stop = next;
        } else {
            blkname next = got.stop;
            if (next < fixed.stop && list.count() < bound) {
                binarynames ? next.increment() : next.next();
                more = next > range.start;
            }
            range.start = next;
        }
        if (!more || !running()) break;
    }
    return rc;
}

int acntmngr::getNameList(listbase &list, const blockref &ref, const MSGX_AUTH_T &auth,
                          const MSGX_RANGE_T &range)
{
    listrequest rq;
    rq.range = range;
    return getList(list, MSGNO_MSG_CMD_GET_NAME_LIST, ref, auth, rq, true);
}

int acntmngr::getAccessList(listbase &list, const blockref &ref, const MSGX_AUTH_T &auth,
                            const MSGX_RANGE_T &range)
{
    listrequest rq;
    rq.range = range;
    return getList(list, MSGNO_MSG_CMD_GET_ACCESS_LIST, ref, auth, rq, true);
}

int acntmngr::getShortList(listbase &list, uint16_t command, const blockref &ref, const MSGX_AUTH_T &auth,
                           const MSGX_RANGE_T &range)
{
    list.reset();
    msgxauthList rq(command, ref, auth, range);
    msgx reply;
    int rc = send(rq, reply, 0);
    if (rc != MSG_ERR_NONE) return rc;
    MSGX_RANGE_T got;
    if (!msgxauthList::getListReply(reply, got, list)) {
        debug::error("acntmngr::getShortList  reply without a readable list (%s)", reply.image().c_str());
        return MSG_ERR_CORRUPT_DATA;
    }
    return rc;
}

namespace
{
MSGX_RANGE_T fromstart(const blkname &start, int32_t maxrec)
{
    MSGX_RANGE_T r{};
    r.start = start;
    r.maxrec = maxrec;
    return r;
}
} // namespace

int acntmngr::getStatList(listbase &list, const blockref &ref, const MSGX_AUTH_T &auth, const blkname &start,
                          int32_t maxrec)
{
    return getShortList(list, MSGNO_MSG_CMD_GET_STAT_LIST, ref, auth, fromstart(start, maxrec));
}

int acntmngr::getTextList(listbase &list, const blockref &ref, const MSGX_AUTH_T &auth, const blkname &start,
                          int32_t maxrec)
{
    return getShortList(list, MSGNO_MSG_CMD_GET_TEXT_LIST, ref, auth, fromstart(start, maxrec));
}

int acntmngr::getDomainList(domainlist &list)
{
    MSGX_RANGE_T r{};
    return getShortList(list, MSGNO_MSG_CMD_GET_DOMAIN_LIST, blockref(hashcode(), ustring(), 0),
                        msgxauth::anonymous("", 0), r);
}

// ---------------------------------------------------------------- backups

int acntmngr::addBackup(const blockref &ref, const MSGX_AUTH_T &auth, const roothashlistrec &record,
                        const statlist &stats, uint8_t kind)
{
    if (kind > 3) {
        debug::error("acntmngr::addBackup  invalid parameters");
        return 0;
    }
    if (!stats.defined() || stats.search("chs1") < 0) {
        debug::error("acntmngr::addBackup  need to include or modify SL_CNT_HASHES_CHG value");
        return 0;
    }
    roothashlistrec r = record;
    r.labelnum = 0;
    msgxauthBkup rq(ref, auth, kind, 1, &r, stats);
    msgx reply;
    return send(rq, reply, 0);
}

roothashlistrec acntmngr::backuptemplate(uint64_t created, int64_t selector)
{
    unsigned char b[116] = {};
    uint32_t flags = 0x01000001u, word36 = 0x80000000u;
    memcpy(b, &flags, 4);
    memcpy(b + 4, &created, 8);
    memset(b + 12, 0xFF, 20);
    memcpy(b + 36, &word36, 4);
    memcpy(b + 44, &selector, 8);
    memset(b + 52, 0xFF, 49);
    roothashlistrec r;
    static_assert(sizeof r == sizeof b);
    memcpy((void *)&r, b, sizeof b);
    return r;
}

int acntmngr::sendchange(const blockref &ref, const MSGX_AUTH_T &auth, uint32_t operation, bool changestat,
                         const roothashlistrec &record)
{
    statrec chd{1, {'c', 'h', 'd', '1'}, 1};
    statrec none{0, {0, 0, 0, 0}, 0};
    statlist stats(1, changestat ? chd : none);
    msgxauthBkup rq(ref, auth, 2, operation, &record, stats);
    msgx reply;
    return send(rq, reply, 0);
}

int acntmngr::sendBackup(const blockref &ref, const MSGX_AUTH_T &auth, uint64_t created, bool marker,
                         bool second)
{
    roothashlistrec r = backuptemplate(created, second ? -1 : 0);
    r.backupword = 0;
    if (!marker) r.roothash = hashcode();
    return sendchange(ref, auth, 2, true, r);
}

int acntmngr::deleteByRoot(const blockref &ref, const MSGX_AUTH_T &auth, uint64_t created,
                           const hashcode &root)
{
    roothashlistrec r = backuptemplate(created, -2);
    r.roothash = root;
    return sendchange(ref, auth, 2, true, r);
}

int acntmngr::setExpiration(const blockref &ref, const MSGX_AUTH_T &auth, uint64_t created, uint64_t expiry)
{
    return sendchange(ref, auth, 3, false, backuptemplate(created, (int64_t)expiry));
}

int acntmngr::setRetention(const blockref &ref, const MSGX_AUTH_T &auth, uint64_t created, uint32_t retention)
{
    roothashlistrec r = backuptemplate(created, -1);
    r.roothash = hashcode();
    r.flags |= (retention & 0xF) << 20;
    return sendchange(ref, auth, 3, false, r);
}

int acntmngr::setLabel(const blockref &ref, const MSGX_AUTH_T &auth, uint64_t created, const char *text)
{
    roothashlistrec r = backuptemplate(created, -1);
    r.label = rhlLabel(text, nullptr, 0, 0);
    return sendchange(ref, auth, 3, true, r);
}

int acntmngr::setLocked(const blockref &ref, const MSGX_AUTH_T &auth, uint64_t created, bool on)
{
    roothashlistrec r = backuptemplate(created, -2);
    if (on) r.flags |= roothashlistrec::F_LOCKED;
    return sendchange(ref, auth, 3, false, r);
}

int acntmngr::setPidnum(const blockref &ref, const MSGX_AUTH_T &auth, uint64_t created, uint32_t n)
{
    roothashlistrec r = backuptemplate(created, -3);
    r.backupword = (r.backupword & ~0xFFFFu) | (n & 0xFFFF);
    return sendchange(ref, auth, 3, false, r);
}

int acntmngr::setTier(const blockref &ref, const MSGX_AUTH_T &auth, uint64_t created, uint32_t n)
{
    roothashlistrec r = backuptemplate(created, -4);
    r.backupword = (r.backupword & ~(3u << 16)) | ((n & 3) << 16);
    return sendchange(ref, auth, 3, false, r);
}

int acntmngr::setAppConsistent(const blockref &ref, const MSGX_AUTH_T &auth, uint64_t created, uint32_t type)
{
    roothashlistrec r = backuptemplate(created, -5);
    r.backupword = (r.backupword & ~(7u << 20)) | ((type & 7) << 20);
    return sendchange(ref, auth, 3, false, r);
}

int acntmngr::setSealState(const blockref &ref, const MSGX_AUTH_T &auth, uint64_t created, uint32_t state)
{
    roothashlistrec r = backuptemplate(created, -6);
    r.backupword = (r.backupword & ~(1u << 23)) | ((state & 1) << 23);
    return sendchange(ref, auth, 3, false, r);
}

int acntmngr::modStatList(const blockref &ref, const MSGX_AUTH_T &auth, const statlist &stats)
{
    if (!stats.defined()) {
        debug::error("acntmngr::modStatList  invalid statlist");
        return MSG_ERR_INVALID_PARAMETERS;
    }
    unsigned char empty[116] = {};
    msgxauthStat rq(MSGNO_MSG_CMD_MOD_STAT_LIST, ref, auth, 2, 3, empty, stats);
    msgx reply;
    return send(rq, reply, 0);
}

// ---------------------------------------------------------------- blocks

int acntmngr::createBlk(const blockref &parent, const MSGX_AUTH_T &auth, const char *name, uint32_t blocktype,
                        const MSGX_USER_T &owner, const char *description)
{
    if (name == nullptr || description == nullptr) {
        debug::error("acntmngr::createBlk  invalid parameters");
        return MSG_ERR_INVALID_PARAMETERS;
    }
    msgxauthBlknew rq(parent, auth, name, blocktype, owner, description);
    msgx reply;
    int rc = send(rq, reply, 0);
    if (rc != MSG_ERR_NONE) {
        debug::print("%s  block was not created (%s)", KP_FUNC, msgerr_name(rc).c_str());
        return rc;
    }
    reply.chkSecurity();
    statlist stats(1, statrec{1, {'c', 'a', 'c', '1'}, 0});
    ustring path = parent.path;
    acctpath::appendpath(path, name);
    rc = modStatList(blockref::frompath(path), auth, stats);
    if (rc == 0) debug::error("acntmngr::createBlk   Block created, but stats were not updated");
    return rc;
}

int acntmngr::moveBlk(const blockref &source, const MSGX_AUTH_T &auth, const char *destination)
{
    if (destination == nullptr) {
        debug::error("acntmngr::moveBlk invalid destination");
        return MSG_ERR_INVALID_PARAMETERS;
    }
    std::string d;
    for (const char *p = destination; *p; p++) {
        char c = *p == '\\' ? '/' : *p;
        if (c == '/' && !d.empty() && d.back() == '/') continue;
        d += c;
    }
    if (d == "/") {
        debug::error("acntmngr::moveBlk root('/') path is not allowed as the destination");
        return MSG_ERR_INVALID_PARAMETERS;
    }
    blockref parent = blockref::frompath(acctpath::parentpath(source.path));
    ustring dest = acctpath::pathprefix(source.path, auth.pathlevel < 0 ? 0 : auth.pathlevel);
    acctpath::appendpath(dest, destination);
    namerec oldchild{}, newchild{};
    oldchild.name = acctpath::leafname(source.path);
    newchild.name = acctpath::leafname(dest);
    msgxauthBlkmove rq(parent, auth, oldchild, newchild, acctpath::parentpath(dest), 1, hashcode(), nullptr);
    msgx reply;
    return send(rq, reply, 0);
}

int acntmngr::modHdr(const blockref &ref, const MSGX_AUTH_T &auth, bool action1)
{
    msgxauthBlkhdr rq(ref, auth, action1 ? 1 : 0);
    msgx reply;
    return send(rq, reply, 0);
}

int acntmngr::isPresent(const blockref &ref)
{
    msgx rq(MSGNO_MSG_CMD_IS_PRESENT, ref, 0);
    msgx reply;
    return send(rq, reply, 0);
}

int acntmngr::modUser(const blockref &ref, const MSGX_AUTH_T &auth, uint32_t operation, const MSGX_USER_T &a,
                      const MSGX_USER_T &b)
{
    msgxauthUser rq(ref, auth, operation, &a, b);
    msgx reply;
    return send(rq, reply, 0);
}

int acntmngr::addUser(const blockref &ref, const MSGX_AUTH_T &auth, const MSGX_USER_T &user)
{
    MSGX_USER_T zero;
    memset((void *)&zero, 0, sizeof zero);
    return modUser(ref, auth, 1, user, zero);
}

int acntmngr::removeUser(const blockref &ref, const MSGX_AUTH_T &auth, const MSGX_USER_T &user)
{
    msgxauthUser rq(ref, auth, 2, nullptr, user);
    msgx reply;
    return send(rq, reply, 0);
}

int acntmngr::setText(const blockref &ref, const MSGX_AUTH_T &auth, const char *text)
{
    msgxauthText rq(ref, auth, 0, text);
    msgx reply;
    return send(rq, reply, 0);
}

int acntmngr::getPathId(const ustring &path, hashcode &id)
{
    id = hashcode();
    msgxauthPathid rq(path);
    msgx reply;
    int rc = send(rq, reply, 0);
    if (rc == MSG_ERR_NONE) id = reply.hash();
    return rc;
}

int acntmngr::getParentInfo(const hashcode &id, blkname &name, hashcode &parent)
{
    msgxauthParentid rq(id);
    msgx reply;
    int rc = send(rq, reply, 0);
    msgxauthPathid::getParentInfo(reply, name, parent);
    return rc;
}

int acntmngr::resolveRef(const hashcode &id, ustring &path)
{
    std::string out;
    hashcode current = id;
    int rc = MSG_ERR_NONE;
    for (int depth = 0;; depth++) {
        if (depth == MAXDEPTH) {
            debug::error("acntmngr::resolveRef  parent chain of %s does not end", id.hexdigest().c_str());
            break;
        }
        blkname name;
        hashcode parent;
        rc = getParentInfo(current, name, parent);
        if (rc != MSG_ERR_NONE || !running()) break;
        if (name.length() > 0)
            out = out.empty() ? std::string(name.text()) : std::string(name.text()) + "/" + out;
        if (parent == current) break;
        current = parent;
    }
    path = ustring("/" + out);
    debug::print("ref{%s} resolves to \"%s\" with status %d", id.hexdigest().c_str(), path.c_str(), rc);
    return rc;
}

int acntmngr::initRoot(const char *username, const char *password, const char *description)
{
    hashcode top;
    if (getPathId(ustring(), top) == MSG_ERR_NONE) return MSG_ERR_DUPLICATE;
    // The root's password must be one a user can type: a digest form would
    // make the server keep whatever digest was handed over.
    ustring given(password != nullptr ? password : "");
    ustring plain = password::get(given, false);
    if (plain.empty() && !given.empty()) {
        debug::error("acntmngr::initRoot  the root password is refused");
        return MSG_ERR_INVALID_PARAMETERS;
    }
    msgxauthInit rq(username, plain.c_str(), description);
    msgx reply;
    int rc = send(rq, reply, 0);
    // The request held the new root's password.
    if (rq.datasize() > 0) memset(rq.getStruct(), 0, rq.datasize());
    return rc;
}

int acntmngr::login(const blockref &ref, const MSGX_AUTH_T &auth, uint64_t value, uint32_t &privilege,
                    uint32_t &outvalue, hashcode *id, uint32_t option)
{
    msgxauthLogin rq(ref, auth, value);
    msgx reply;
    int rc = send(rq, reply, option);
    if (rc == MSG_ERR_NONE && reply.datasize() >= msgxauthLogin::FIXED) {
        reply.chkSecurity();
        const unsigned char *d = (const unsigned char *)reply.data().data();
        MSGX_HDR_T h;
        memcpy(&h, d, sizeof h);
        privilege = h.auth.user.sec.privileges;
        memcpy(&outvalue, d + 140, 4);
        if (id != nullptr) *id = reply.hash();
    }
    return rc;
}

// ---------------------------------------------------------------- local helpers

bool acntmngr::hasAccess(const char *program, const char *user)
{
    if (user != nullptr && *user != 0) return false;
    if (program == nullptr || *program == 0) {
        debug::error("acntmngr::hasAccess  Invalid executable");
        return false;
    }
    // Owning or being able to run a copy of the program proves nothing about
    // the person: default access is not granted without credentials.
    debug::info(
        "acntmngr::hasAccess  Insufficient permissions for default access.  Need to provide user/pswd on "
        "command line.");
    return false;
}

bool acntmngr::readPassword(FILE *in, FILE *prompt, const char *prompttext, ustring &out)
{
    int fd = fileno(in);
    if (!isatty(fd)) return false;
    struct termios saved, quiet;
    if (tcgetattr(fd, &saved) != 0) {
        debug::error("Error setting terminal attributes for password prompt.\n");
        return false;
    }
    quiet = saved;
    quiet.c_lflag &= ~(tcflag_t)ECHO;
    if (tcsetattr(fd, TCSADRAIN, &quiet) != 0) {
        debug::error("Error setting terminal attributes for password prompt.\n");
        return false;
    }
    if (prompt != nullptr && prompttext != nullptr) {
        fputs(prompttext, prompt);
        fflush(prompt);
    }
    char buf[1024];
    bool ok = fgets(buf, sizeof buf, in) != nullptr;
    if (ok) {
        if (prompt != nullptr) {
            fputs("\n", prompt);
            fflush(prompt);
        }
        size_t n = strlen(buf);
        if (n > 0 && buf[n - 1] == '\n') buf[--n] = 0;
        out = ustring(buf, (int)n);
    }
    volatile char *v = buf;
    for (size_t i = 0; i < sizeof buf; i++)
        v[i] = 0;
    if (tcsetattr(fd, TCSANOW, &saved) != 0)
        debug::error("Error restoring terminal attributes after password prompt.\n");
    return ok;
}

int acntmngr::trimBackups(roothashlist &list, int n)
{
    int kept = 0;
    for (uint32_t i = 0; list.defined() && i < list.header()->recMax; i++) {
        roothashlistrec r;
        if (!list.getrecord(&r, i) || !r.isused()) continue;
        if ((r.flags & roothashlistrec::F_PARTIAL) || (n > 0 && kept >= n)) {
            r.flags &= roothashlistrec::F_KEEPONFREE;
            list.set(&r, i);
        } else {
            kept++;
        }
    }
    return kept;
}

void *acntmngr::operator new(size_t n)
{
    return memman::getspace(n, "acntmngr");
}
void acntmngr::operator delete(void *p, size_t n)
{
    memman::freespace(p, n, "acntmngr");
}
void *acntmngr::operator new[](size_t n)
{
    return memman::getspace(n, "acntmngr[]");
}
void acntmngr::operator delete[](void *p, size_t n)
{
    memman::freespace(p, n, "acntmngr[]");
}
