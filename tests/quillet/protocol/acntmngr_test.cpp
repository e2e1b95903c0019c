// Account-layer messages and the account manager against a scripted dedup
// server: replies are built with the server-side builders (list reply,
// new-block reply) or damaged on purpose, and every request sent is kept
// for inspection.
#include "quillet/io/password.h"
#include "quillet/protocol/acntmngr.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <pty.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// The dedup server in a box: answers each request through a script.
class scripted : public acntconnection
{
  public:
    // With no script set, each request gets a default-built msgx back. The script receives the
    // same message object whose handle was just put in sent, so a script that needs a different
    // body should build its own reply, as withcode does.
    std::function<msgx(msgx &)> answer;
    std::vector<msgx> sent;
    std::vector<uint32_t> options;

    // The request is recorded before the script runs, so it can be inspected whatever the script
    // returns. One entry goes into sent and one into options per call, so both vectors share an
    // index.
    message exchange(message &request, uint32_t option) override
    {
        msgx copy;
        copy.copybody(request, true);
        sent.push_back(copy);
        options.push_back(option);
        return answer ? answer(copy) : msgx();
    }
};

// A reply of its own (message handles share their body) with an error code.
msgx withcode(const msgx &m, int code)
{
    // Copying the body first keeps the error code out of m. The reply length test relies on this:
    // it wraps the same good list once with MSG_ERR_NONE and once with MSG_ERR_DUPLICATE.
    msgx out;
    out.copybody(m, true);
    out.seterror((uint8_t)code);
    return out;
}

// A success reply without data.
msgx ok()
{
    // Enough where the caller looks at the error code alone. A call that must read data from the
    // reply fails on it: getStatList turns it into MSG_ERR_CORRUPT_DATA.
    msgx m;
    m.seterror(MSG_ERR_NONE);
    return m;
}

// The pathlevel decides how a request for a deeper path is sent. With the default 0 even /c lies
// below the user's level, so such requests go out wrapped, with the real command in subcmd.
MSGX_AUTH_T user(const char *name, int32_t pathlevel = 0)
{
    MSGX_AUTH_T a;
    memset((void *)&a, 0, sizeof a);
    a.user = msgx_user(name, 5, 0x3, "s3cret-pw", "corp");
    a.pathlevel = pathlevel;
    return a;
}

// This is a view into the message body, not a copy: it is good only while m keeps that body, and
// the body must hold at least a whole header.
const MSGX_HDR_T &hdr(msgx &m)
{
    return *(const MSGX_HDR_T *)m.getStruct();
}

// The value is copied out instead of read through a cast pointer, so at needs no alignment.
// Nothing checks at against the message size; the caller picks an offset inside the body.
uint32_t u32at(msgx &m, uint32_t at)
{
    uint32_t v;
    memcpy(&v, m.getStruct() + at, 4);
    return v;
}

// One number marks three fields, so a record can be told from its neighbours: backup(30) has
// created 30, a hash starting with byte 30 and labelnum 31. The hash byte keeps the low eight bits
// only.
roothashlistrec backup(uint64_t created)
{
    roothashlistrec r;
    r.flags = roothashlistrec::F_USED;
    r.created = created;
    r.roothash.bytes[0] = (unsigned char)created;
    r.labelnum = (uint32_t)created + 1;
    return r;
}

// Records go in in the order given and nothing is sorted here, so a test that plays a newest-first
// server must pass the times in falling order, such as 30, 20, 10.
roothashlist backups(std::vector<uint64_t> times)
{
    roothashlist l((uint32_t)times.size());
    for (uint64_t t : times) {
        roothashlistrec r = backup(t);
        l.add(r);
    }
    return l;
}

// The range lies at byte 140 in the list requests. Scripts read it from the request and hand it to
// listReply, since the walk in getBackups goes by the range that the reply carries.
MSGX_RANGE_T rangeof(msgx &m)
{
    MSGX_RANGE_T r;
    memcpy(&r, m.getStruct() + 140, sizeof r);
    return r;
}

} // namespace

TEST(msgx, headerplacesthepathandturnsdeeprequests)
{
    MSGX_RANGE_T r{};
    msgxauthList l(MSGNO_MSG_CMD_GET_NAME_LIST, blockref::frompath(ustring("0123456789")), user("u"), r);
    // 276 bytes come before the path and 14 are set aside for it, which makes 290. The path was
    // given without a leading slash and is read back with one.
    EXPECT_EQ(l.datasize(), 290u);
    EXPECT_EQ(hdr(l).blknmoffst, 276u);
    EXPECT_EQ(hdr(l).trajsz, 14u);
    EXPECT_EQ(hdr(l).version, 10u);
    EXPECT_TRUE(l.flags() & msgx::FLAG_ACCOUNT);
    EXPECT_EQ(l.blkpath(), ustring("/0123456789"));

    // The path has two components. Level -1 sends the request as ACCESS_CHILD with mode 2, level 3
    // as SEARCH with mode 1; either way the command asked for moves to subcmd.
    msgxauthList child(MSGNO_MSG_CMD_GET_NAME_LIST, blockref::frompath(ustring("/a/b")), user("u", -1), r);
    EXPECT_EQ(child.number(), MSGNO_MSG_CMD_ACCESS_CHILD);
    EXPECT_EQ(hdr(child).subcmd, (uint32_t)MSGNO_MSG_CMD_GET_NAME_LIST);
    EXPECT_EQ(hdr(child).mode, 2u);
    msgxauthList search(MSGNO_MSG_CMD_GET_NAME_LIST, blockref::frompath(ustring("/a/b")), user("u", 3), r);
    EXPECT_EQ(search.number(), MSGNO_MSG_CMD_SEARCH);
    EXPECT_EQ(hdr(search).mode, 1u);
    // New credentials make the message choose its wrapper again. The subcmd must still be
    // GET_NAME_LIST afterwards: wrapping the current number instead would put SEARCH there and
    // lose the real command.
    MSGX_AUTH_T flat = user("u", 0);
    ASSERT_TRUE(search.replaceAuth(flat));
    EXPECT_EQ(search.number(), MSGNO_MSG_CMD_ACCESS_CHILD);
    EXPECT_EQ(hdr(search).subcmd, (uint32_t)MSGNO_MSG_CMD_GET_NAME_LIST);

    // Anonymous look-ups ask for no privilege; a path deeper than the
    // block's level makes them searches.
    msgxauthPathid p(ustring("/a/b"));
    EXPECT_EQ(p.number(), MSGNO_MSG_CMD_SEARCH);
    EXPECT_EQ(hdr(p).subcmd, (uint32_t)MSGNO_MSG_CMD_GET_PATH_ID);
    EXPECT_STREQ(hdr(p).auth.user.sec.username, "anonuser");
    EXPECT_STREQ(hdr(p).auth.user.domainname, "oruvel");
    EXPECT_EQ(hdr(p).auth.user.sec.privileges, 0u);
    EXPECT_EQ(hdr(p).auth.pathlevel, 2);
    // Only the path is known at this point, so the request carries the placeholder id and not a
    // digest of the path.
    EXPECT_EQ(p.hash(), blockref::unknownid());
}

TEST(msgx, legalityversionsanddomains)
{
    kptest::logcapture log;
    msgx reply(MSGNO_MSG_CMD_LOGIN, blockref(), 200);
    // Byte 0 holds the version in little-endian order, so these four bytes make it 9 where 10 is
    // expected. The body is 200 bytes long, so the length cannot be what isLegal(140) objects to.
    memcpy(reply.getStruct(), "\x09\0\0\0", 4);
    reply.chkSecurity();
    EXPECT_TRUE(log.has("msgx::chkSecurity  Version missmatch (recv: 9  expect: 10)"));
    EXPECT_FALSE(reply.isLegal(140));
    EXPECT_EQ(reply.error(), MSG_ERR_VERSION);
    // With 100 bytes the body is shorter than the 140 asked for. That is reported as MSG_ERR_MISC,
    // not as a version error, and authPtr gives null instead of a pointer into a truncated header.
    msgx shortone(MSGNO_MSG_CMD_LOGIN, blockref(), 100);
    EXPECT_FALSE(shortone.isLegal(140));
    EXPECT_EQ(shortone.error(), MSG_ERR_MISC);
    EXPECT_EQ(shortone.authPtr(), nullptr);

    domainlist domains(2);
    domainrec d{};
    d.flags = 1;
    strcpy(d.domainname, "corp");
    d.domainid = 42;
    domains.add(&d);
    MSGX_AUTH_T a = user("u");
    // An id of 0 is what makes translateDomains look the name up, so it is set explicitly. The
    // name corp is then found in the list and 42 is written into the message's own header.
    a.user.sec.domainid = 0;
    msgxauthBlkhdr h(blockref::frompath(ustring("/x")), a, 1);
    ASSERT_TRUE(h.translateDomains(domains));
    EXPECT_EQ(hdr(h).auth.user.sec.domainid, 42);
    // The id in a is still 0, so the list is searched again, and a name that is not in it makes
    // the translation fail.
    bnsec_setname(a.user.domainname, "elsewhere");
    msgxauthBlkhdr missing(blockref::frompath(ustring("/x")), a, 1);
    EXPECT_FALSE(missing.translateDomains(domains));
    a.user.sec.domainid = 9; // already set: the list is not consulted
    msgxauthBlkhdr set(blockref::frompath(ustring("/x")), a, 1);
    EXPECT_TRUE(set.translateDomains(domainlist()));
}

TEST(msgx, newblockrequestsandcredentials)
{
    kptest::logcapture log;
    MSGX_USER_T owner = msgx_user("owner", 1, 0, "pw", nullptr);
    std::string d1023(1023, 'd'), d1024(1024, 'd');
    // The rows sit on both sides of each limit: 1023 characters of description fit and 1024 do
    // not, types 1 and 2 are accepted and 3 is not, and a name may hold neither a slash nor a
    // blank.
    struct {
        const char *what, *name;
        uint32_t type;
        const char *desc;
        bool built;
    } cases[] = {{"1023-byte description", "m1", 1, d1023.c_str(), true},
                 {"1024-byte description", "m1", 1, d1024.c_str(), false},
                 {"directory", "d1", 2, "", true},
                 {"block type 3", "m1", 3, "", false},
                 {"name with a slash", "a/b", 1, "", false},
                 {"name with a blank", "a b", 1, "", false}};
    for (auto &c : cases) {
        msgxauthBlknew m(blockref::frompath(ustring("/top")), user("u"), c.name, c.type, owner, c.desc);
        // A constructor cannot return an error, so a refused request shows itself by message
        // number 0. Its body must not be read, hence the continue below.
        EXPECT_EQ(m.number() != 0, c.built) << c.what;
        if (!c.built) continue;
        // The word at 144 carries the block type in its second byte above a low byte of 1: type 1
        // gives 0x101 and type 2 gives 0x201.
        EXPECT_EQ(u32at(m, 144), c.type == 1 ? 0x101u : 0x201u) << c.what;
        EXPECT_EQ(u32at(m, 328), c.type);
        // This word tells whether a description is present. Only the directory row has an empty
        // one, so only there it is 0.
        EXPECT_EQ(u32at(m, 560), strlen(c.desc) ? 1u : 0u);
        EXPECT_EQ(u32at(m, 504), 2u); // password field: digest mode
    }
    EXPECT_TRUE(log.has("msgxauthBlknew::setNewBlkMsg   invalid parameters"));
    EXPECT_TRUE(log.has("msgxauthBlknew::setNewBlkMsg   invalid block type"));

    msgxauthLogin login(blockref::frompath(ustring("/top")), user("alice"), 77);
    EXPECT_EQ(login.localword(), 77u);
    // The password from user() is looked for as well as the mask, because a dump could print the
    // asterisks and still show the text somewhere else.
    login.dump();
    EXPECT_TRUE(log.has("credentials: *****"));
    EXPECT_FALSE(log.has("s3cret-pw"));

    msgxauthInit init("root", "rootpw", "first");
    EXPECT_EQ(init.number(), MSGNO_MSG_CMD_INIT);
    // The INIT body holds the same id twice, at 256 and at 292. The message hash is the digest of
    // that id's text, so a change to what ParentId::text() returns changes the hash of the request
    // too.
    ParentId a, b;
    memcpy(&a, init.getStruct() + 256, sizeof a);
    memcpy(&b, init.getStruct() + 292, sizeof b);
    EXPECT_EQ(a.text(), b.text());
    EXPECT_EQ(uint64_t(a.dirindex), 1u);
    ustring t = b.text();
    EXPECT_EQ(init.hash(), lowhash_digest(t.c_str(), (uint32_t)t.length()));
}

TEST(acntmngr, replylengthsarecheckedbeforereading)
{
    kptest::logcapture log;
    // The list has room for two records and holds one, so a count of 1 further down shows that
    // records are counted and not room.
    statlist stats(2, statrec{1, {'a', 't', 'b', '1'}, 9});
    MSGX_RANGE_T r{};
    msgx good = msgxauthList::listReply(r, stats);
    // An image whose recMax claims more records than the reply holds.
    msgx oversized = msgxauthList::listReply(r, stats);
    uint32_t recmax = 4000;
    // The list image starts at byte 276 of the reply and its recMax lies 16 bytes into it. The
    // claim of 4000 records has to be checked against the bytes that really arrived before any
    // record is read.
    memcpy(oversized.getStruct() + 276 + 16, &recmax, 4);
    // 200 bytes end before offset 276, so this reply has a body but no list image at all.
    msgx shortreply(0, blockref(), 200);
    // The refused row carries an intact list on purpose: the server's error code must win, and the
    // list must stay undefined even though it could have been read.
    struct {
        const char *what;
        msgx reply;
        int code;
        bool defined;
    } cases[] = {{"list reply", withcode(good, MSG_ERR_NONE), MSG_ERR_NONE, true},
                 {"short reply", withcode(shortreply, MSG_ERR_NONE), MSG_ERR_CORRUPT_DATA, false},
                 {"empty reply", ok(), MSG_ERR_CORRUPT_DATA, false},
                 {"oversized image", withcode(oversized, MSG_ERR_NONE), MSG_ERR_CORRUPT_DATA, false},
                 {"refused", withcode(good, MSG_ERR_DUPLICATE), MSG_ERR_DUPLICATE, false}};
    // The request's body is wiped once sent: keep its bytes as they went out.
    struct keeping : scripted {
        std::vector<std::string> bodies;
        message exchange(message &request, uint32_t option) override
        {
            msgx copy;
            copy.copybody(request, true);
            bodies.emplace_back((const char *)copy.getStruct(), copy.datasize());
            return scripted::exchange(request, option);
        }
    };
    // Each row gets a new server and manager, so the single exchange counted at the end belongs to
    // that row alone. A damaged reply is reported at once and not asked for again.
    for (auto &c : cases) {
        keeping server;
        server.answer = [&](msgx &) { return c.reply; };
        acntmngr am(server);
        statlist got;
        EXPECT_EQ(am.getStatList(got, blockref(lowhash_digest("c", 1), ustring()), user("u"), blkname(), 0),
                  c.code)
            << c.what;
        EXPECT_EQ(got.defined(), c.defined) << c.what;
        if (c.defined) {
            EXPECT_EQ(got.count(), 1u);
            // The block is named by hash with an empty path, so there is no depth to compare with
            // the user's level and the command goes out unwrapped.
            EXPECT_EQ(server.sent[0].number(), MSGNO_MSG_CMD_GET_STAT_LIST);
        }
        EXPECT_EQ(server.sent.size(), 1u) << c.what;
    }

    // Parent information needs 224 bytes; a short reply gives nothing.
    scripted server;
    server.answer = [](msgx &) { return withcode(msgx(0, blockref(), 150), MSG_ERR_NONE); };
    acntmngr am(server);
    blkname name;
    hashcode parent;
    // The parent starts out non-null, so finding it null afterwards proves that the call cleared
    // it. The short reply of 150 bytes still counts as success.
    parent.bytes[0] = 1;
    EXPECT_EQ(am.getParentInfo(hashcode(), name, parent), MSG_ERR_NONE);
    EXPECT_TRUE(name.isempty());
    EXPECT_TRUE(parent.isnull());
    // The look-up goes out without privileges, like the anonymous path look-ups.
    EXPECT_EQ(hdr(server.sent[0]).auth.user.sec.privileges, 0u);
}

TEST(acntmngr, backuplistwalks)
{
    // Newest first with maxrec 1, as the backup run asks: one exchange, one record.
    {
        scripted server;
        server.answer = [](msgx &rq) {
            MSGX_RANGE_T r = rangeof(rq);
            return withcode(msgxauthList::listReply(r, backups({30, 20, 10})), MSG_ERR_NONE);
        };
        acntmngr am(server);
        roothashlist got;
        // The three numbers after the user are maxrec, start and stop. A stop of 0 means no upper
        // end and goes out as UINT64_MAX, and the wish for one newest record goes out as maxrec -1
        // with RQ_NEWESTFIRST. The script offers three records and one comes back.
        ASSERT_EQ(am.getBackups(got, blockref::frompath(ustring("/c")), user("u"), 1, 0, 0, false, false,
                                true, 0, 0, false, nullptr, false),
                  MSG_ERR_NONE);
        EXPECT_EQ(got.count(), 1u);
        EXPECT_EQ(server.sent.size(), 1u);
        MSGX_RANGE_T sent = rangeof(server.sent[0]);
        EXPECT_EQ(sent.maxrec, -1);
        EXPECT_EQ(sent.flags, (uint32_t)acntmngr::RQ_NEWESTFIRST);
        EXPECT_EQ(sent.stop.tonumber(), UINT64_MAX);
    }
    // Bottom-up: a reply that stops short goes on from the next name up;
    // one that reaches the stop ends the walk.
    {
        scripted server;
        int round = 0;
        server.answer = [&](msgx &rq) {
            MSGX_RANGE_T r = rangeof(rq);
            // The first reply claims to cover names up to 0x50 although 0x100 was asked for, so
            // the second request must start at 0x51. That reply keeps the requested stop, which
            // ends the walk. As round is already raised when the records are made, the replies
            // hold 10 and 20, and the list ends up with two.
            if (round++ == 0) r.stop.setnumber(0x50);
            return withcode(msgxauthList::listReply(r, backups({round * 10ULL})), MSG_ERR_NONE);
        };
        acntmngr am(server);
        roothashlist got;
        ASSERT_EQ(am.getBackups(got, blockref::frompath(ustring("/c")), user("u"), 0, 0, 0x100, false, false,
                                false, 0, 0, false, nullptr, false),
                  MSG_ERR_NONE);
        ASSERT_EQ(server.sent.size(), 2u);
        EXPECT_EQ(rangeof(server.sent[1]).start.tonumber(), 0x51u);
        EXPECT_EQ(got.count(), 2u);
    }
    // A server that answers with a range behind the walk cannot keep it going.
    {
        scripted server;
        server.answer = [](msgx &rq) {
            MSGX_RANGE_T r = rangeof(rq);
            r.stop.setnumber(0); // behind every start
            return withcode(msgxauthList::listReply(r, backups({1})), MSG_ERR_NONE);
        };
        acntmngr am(server);
        roothashlist got;
        // The walk starts at 5 and the reply ends at 0, so going on from there would step
        // backwards and could repeat forever. The single exchange is what matters here; the return
        // code is left open.
        am.getBackups(got, blockref::frompath(ustring("/c")), user("u"), 0, 5, 0x100, false, false, false, 0,
                      0, false, nullptr, false);
        EXPECT_EQ(server.sent.size(), 1u);
    }
}

TEST(acntmngr, metadatabackupsturnpartialandtrim)
{
    roothashlist l = backups({1, 2, 3});
    roothashlistrec meta;
    // The middle record is copied out, given a backup type and written back by index; the copy
    // alone would not change the list.
    l.getrecord(&meta, 1);
    meta.flags |= roothashlistrec::F_TYPEVALID;
    meta.backuptype = 8;
    l.set(&meta, 1);
    scripted server;
    server.answer = [&](msgx &rq) {
        MSGX_RANGE_T r = rangeof(rq);
        return withcode(msgxauthList::listReply(r, l), MSG_ERR_NONE);
    };
    acntmngr am(server);
    roothashlist got;
    ASSERT_EQ(
        am.getBackups(got, blockref(), user("u"), 0, 0, 0, false, false, false, 31, 0, false, nullptr, false),
        MSG_ERR_NONE);
    ASSERT_EQ(got.count(), 3u);
    // A limit of 0 does not cut by number, so the result is the three records less the one that
    // became partial. With a limit of 2, as below, one of three full backups is dropped.
    EXPECT_EQ(acntmngr::trimBackups(got, 0), 2); // the metadata backup is partial now
    roothashlist three = backups({1, 2, 3});
    EXPECT_EQ(acntmngr::trimBackups(three, 2), 2);
    EXPECT_EQ(three.count(), 2u);
}

TEST(acntmngr, backuprecordsandblocks)
{
    kptest::logcapture log;
    scripted server;
    server.answer = [](msgx &) { return ok(); };
    acntmngr am(server);
    blockref ref = blockref::frompath(ustring("/c"));
    ASSERT_EQ(am.sendBackup(ref, user("u"), 0x1234, true, true), MSG_ERR_NONE);
    // This refers to an element of server.sent. The next request grows that vector and may move
    // its elements, so everything read through m has to come before the setTier call.
    msgx &m = server.sent.back();
    EXPECT_EQ(hdr(m).subcmd, (uint32_t)MSGNO_MSG_CMD_MOD_BACKUP_LIST); // /c lies below the user's level
    EXPECT_EQ(m.kind(), 2);
    EXPECT_EQ(hdr(m).operation, 2u);
    roothashlistrec r;
    memcpy((void *)&r, m.getStruct() + 140, sizeof r);
    EXPECT_EQ(r.flags, 0x01000001u);
    EXPECT_EQ(uint64_t(r.created), 0x1234u);
    EXPECT_EQ(r.backupword, 0u);
    EXPECT_EQ(uint64_t(r.expires), UINT64_MAX); // selector -1
    // The label follows the record, 52 bytes after offset 140. The three checks straddle its edge:
    // bytes 47 and 48 are 0xFF and byte 49 is 0, so an edge shifted by one byte either way would
    // show.
    unsigned char label[52];
    memcpy(label, m.getStruct() + 140 + 52, 52);
    EXPECT_EQ(label[47], 0xFF);
    EXPECT_EQ(label[48], 0xFF);
    EXPECT_EQ(label[49], 0);
    // The rest of the message from byte 256 on is a list image. It is parsed with the length that
    // is left, so a wrong offset leaves the list undefined.
    statlist sent(m.getStruct() + 256, m.datasize() - 256);
    ASSERT_TRUE(sent.defined());
    EXPECT_GE(sent.search("chd1"), 0);

    ASSERT_EQ(am.setTier(ref, user("u"), 5, 7), MSG_ERR_NONE);
    memcpy((void *)&r, server.sent.back().getStruct() + 140, sizeof r);
    EXPECT_EQ(r.backupword, 0x80000000u | (3u << 16));
    // The same field as in the sendBackup check, this time read as signed: the -1 there appears as
    // UINT64_MAX when unsigned, and here the selector is -4.
    EXPECT_EQ(int64_t(r.expires), -4);

    size_t before = server.sent.size();
    // The only record in this list is ctb1. Both calls return 0, so the unchanged number of
    // requests is what shows that nothing was sent.
    statlist nochs(2, statrec{1, {'c', 't', 'b', '1'}, 1});
    EXPECT_EQ(am.addBackup(ref, user("u"), backup(1), nochs, 1), 0);
    EXPECT_EQ(am.addBackup(ref, user("u"), backup(1), nochs, 4), 0);
    EXPECT_EQ(server.sent.size(), before);

    // A new block: the request, then its statistics under the new path.
    server.answer = [](msgx &rq) {
        // The reply is made from the request itself, and the same script answers both the creation
        // and the statistics request. withcode then puts the result into a body of its own.
        msgx reply = rq;
        msgxauthBlknew::adjustReply(reply, 3, 1);
        return withcode(reply, MSG_ERR_NONE);
    };
    MSGX_USER_T owner = msgx_user("o", 1, 0, "pw", nullptr);
    before = server.sent.size();
    EXPECT_EQ(am.createBlk(ref, user("u"), "m1", 1, owner, "desc"), MSG_ERR_NONE);
    // Two requests mean creation and then statistics. When the server refuses the creation, as
    // further down, only the first goes out, so no statistics are sent for a block that was not
    // made.
    ASSERT_EQ(server.sent.size(), before + 2);
    msgx &stat = server.sent.back();
    EXPECT_EQ(stat.number(), MSGNO_MSG_CMD_ACCESS_CHILD); // deeper than the user's level
    EXPECT_EQ(hdr(stat).subcmd, (uint32_t)MSGNO_MSG_CMD_MOD_STAT_LIST);
    EXPECT_EQ(stat.blkpath(), ustring("/c/m1"));
    server.answer = [](msgx &) { return withcode(msgx(), MSG_ERR_DUPLICATE); };
    before = server.sent.size();
    EXPECT_EQ(am.createBlk(ref, user("u"), "m1", 1, owner, "desc"), MSG_ERR_DUPLICATE);
    EXPECT_EQ(server.sent.size(), before + 1);
    // Type 9 cannot be built, which leaves an empty message. It is send that notices this, logs it
    // and returns the parameter error, so the server sees nothing.
    EXPECT_EQ(am.createBlk(ref, user("u"), "m1", 9, owner, "desc"), MSG_ERR_APP_PARAMETERS);
    EXPECT_TRUE(log.has("acntmngr::send  Trying to send empty message."));
}

TEST(acntmngr, movesinitandlogin)
{
    scripted server;
    server.answer = [](msgx &) { return ok(); };
    acntmngr am(server);
    blockref src = blockref::frompath(ustring("/a/b/c"));
    // A destination made of separators alone leaves no name for the block. These and the null
    // pointer are refused before any request is sent.
    for (const char *bad : {"/", "\\", "//", "\\\\"})
        EXPECT_EQ(am.moveBlk(src, user("u", 1), bad), MSG_ERR_INVALID_PARAMETERS) << bad;
    EXPECT_EQ(am.moveBlk(src, user("u", 1), nullptr), MSG_ERR_INVALID_PARAMETERS);
    EXPECT_TRUE(server.sent.empty());
    // The destination is taken relative to the part of the source path that the user's level
    // covers. Level 1 of /a/b/c is /a, so x/y means /a/x/y. The request then names parents and
    // children apart: c under /a/b becomes y under /a/x.
    ASSERT_EQ(am.moveBlk(src, user("u", 1), "x/y"), MSG_ERR_NONE);
    msgxauthBlkmove mv(server.sent.back());
    EXPECT_EQ(mv.blkpath(), ustring("/a/b"));
    EXPECT_EQ(mv.destination(), ustring("/a/x"));
    namerec oldchild, newchild;
    memcpy(&oldchild, mv.getStruct() + 252, sizeof oldchild);
    memcpy(&newchild, mv.getStruct() + 360, sizeof newchild);
    EXPECT_STREQ(oldchild.name.text(), "c");
    EXPECT_STREQ(newchild.name.text(), "y");

    // initRoot on a tree that exists: only the look-up goes out.
    server.sent.clear();
    // The script answers the look-up with success, which means that a root is there already. INIT
    // must not follow.
    EXPECT_EQ(am.initRoot("root", "pw", "d"), MSG_ERR_DUPLICATE);
    ASSERT_EQ(server.sent.size(), 1u);
    EXPECT_EQ(server.sent[0].number(), MSGNO_MSG_CMD_GET_PATH_ID);

    server.answer = [](msgx &rq) {
        // 144 bytes are the 140 of the header and the four of the value behind it. The version has
        // to be filled in as 10, because the zero of an empty header would not match the expected
        // version.
        msgx reply(0, blockref(), 144);
        MSGX_HDR_T h{};
        h.version = 10;
        h.auth.user.sec.privileges = 0x55;
        memcpy(reply.getStruct(), &h, sizeof h);
        uint32_t v = 99;
        memcpy(reply.getStruct() + 140, &v, 4);
        reply.sethash(rq.hash());
        return withcode(reply, MSG_ERR_NONE);
    };
    uint32_t priv = 0, value = 0;
    hashcode id;
    blockref top(lowhash_digest("top", 3), ustring("/t"));
    ASSERT_EQ(am.login(top, user("u"), 1, priv, value, &id, 0x7), MSG_ERR_NONE);
    EXPECT_EQ(priv, 0x55u);
    EXPECT_EQ(value, 99u);
    EXPECT_EQ(id, top.id);
    EXPECT_EQ(server.options.back(), 0x7u);
    // 100 bytes cannot hold the header, so there is nothing to read the privileges or the value
    // from.
    server.answer = [](msgx &) { return withcode(msgx(0, blockref(), 100), MSG_ERR_NONE); };
    priv = value = 1;
    EXPECT_EQ(am.login(top, user("u"), 1, priv, value, nullptr, 0), MSG_ERR_NONE);
    EXPECT_EQ(priv, 1u); // a short answer leaves the outputs alone
}

TEST(acntmngr, resolverefendsonalooptoo)
{
    kptest::logcapture log;
    hashcode a = lowhash_digest("a", 1), b = lowhash_digest("b", 1);
    scripted server;
    bool loop = false;
    server.answer = [&](msgx &rq) {
        msgx reply(0, blockref(), 224);
        blkname n;
        hashcode h = rq.hash();
        n.settext(h == a ? "leaf" : "top");
        // The parent of a is b, and b is its own parent, which marks the top and ends the walk
        // with /top/leaf. With loop set, b points back to a and no top is ever reached.
        hashcode parent = h == a ? b : (loop ? a : b);
        msgxauthPathid::setParentInfo(reply, n, parent);
        return withcode(reply, MSG_ERR_NONE);
    };
    acntmngr am(server);
    ustring path;
    EXPECT_EQ(am.resolveRef(a, path), MSG_ERR_NONE);
    EXPECT_EQ(path, ustring("/top/leaf"));
    loop = true;
    server.sent.clear();
    am.resolveRef(a, path);
    // The walk is cut off after 4096 look-ups, so damaged parent links cost a fixed number of
    // requests and a log line instead of a hang.
    EXPECT_EQ(server.sent.size(), 4096u);
    EXPECT_TRUE(log.has("does not end"));
}

TEST(acntmngr, defaultaccessisnevergranted)
{
    kptest::tempdir dir;
    std::string prog = dir.file("prog");
    FILE *f = fopen(prog.c_str(), "w");
    fputs("#!/bin/sh\n", f);
    fclose(f);
    // Permission bits must make no difference while no user is named: the answer is no for owner
    // only, for group execute and for a program that everybody may run.
    for (mode_t m : {0700, 0710, 0755}) {
        chmod(prog.c_str(), m);
        EXPECT_FALSE(acntmngr::hasAccess(prog.c_str(), "")) << std::oct << m;
        // Changing the owner needs root, so other users skip this part. The owner is set back to 0
        // so that the next mode starts from the same state.
        if (geteuid() == 0) {
            ASSERT_EQ(chown(prog.c_str(), 1, 1), 0);
            EXPECT_FALSE(acntmngr::hasAccess(prog.c_str(), "")) << std::oct << m;
            ASSERT_EQ(chown(prog.c_str(), 0, 0), 0);
        }
    }
    EXPECT_FALSE(acntmngr::hasAccess("", ""));
    EXPECT_FALSE(acntmngr::hasAccess(prog.c_str(), "someone"));
}

TEST(acntmngr, readpasswordfromaterminal)
{
    int master, slave;
    // The terminal pair lets the test play the person at the keyboard: readPassword reads from the
    // slave side while the test types on the master. The prompt goes through a pipe, so it can be
    // waited for.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    FILE *in = fdopen(slave, "r");
    int pp[2];
    ASSERT_EQ(pipe(pp), 0);
    FILE *prompt = fdopen(pp[1], "w");
    ustring got;
    bool ok = false;
    // readPassword blocks until a line arrives, so it runs in a thread of its own. Both ok and got
    // are written there and may be read only after the join.
    std::thread reader([&] { ok = acntmngr::readPassword(in, prompt, "Password: ", got); });
    // The prompt shows once echo is off: only then is the password typed.
    std::string shown;
    char c;
    // Ten is the length of the prompt. Reading byte by byte and stopping there leaves the newline
    // that follows the password in the pipe for the check below.
    while (shown.size() < 10 && read(pp[0], &c, 1) == 1)
        shown += c;
    EXPECT_EQ(shown, "Password: ");
    ASSERT_EQ(write(master, "pa ss\n", 6), 6);
    reader.join();
    ASSERT_TRUE(ok);
    EXPECT_EQ(got, ustring("pa ss"));
    // The typed newline is not echoed, so readPassword writes one to the prompt stream itself.
    ASSERT_EQ(read(pp[0], &c, 1), 1);
    EXPECT_EQ(c, '\n');
    struct termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_TRUE(t.c_lflag & ECHO); // restored
    // Nothing was echoed back to the terminal's other side.
    char echo[64];
    // When nothing was echoed the master has no data, and a blocking read would hang the test.
    // Without blocking, an error or an empty read counts as a pass.
    fcntl(master, F_SETFL, O_NONBLOCK);
    ssize_t n = read(master, echo, sizeof echo);
    EXPECT_TRUE(n <= 0 || std::string(echo, (size_t)n).find("pa ss") == std::string::npos);
    // fclose also closes the descriptors given to fdopen, the pipe's write end and the slave. Only
    // the other two ends are closed by hand.
    fclose(prompt);
    close(pp[0]);
    fclose(in);
    close(master);

    // A plain file has no echo to turn off, so the call is refused and no password is read from
    // it.
    FILE *notty = tmpfile();
    EXPECT_FALSE(acntmngr::readPassword(notty, nullptr, nullptr, got));
    fclose(notty);
}

namespace
{

// The new root's password goes through the plain-password check: an encoded
// password is sent as the text it stands for, a digest form is refused and
// nothing but the look-up goes out.
TEST(acntmngr, initrootsendsonlyaplainpassword)
{
    kptest::tempdir dir;
    password_setkeyfile(dir.file("password.key").c_str());
    // The key file setting outlives the test body, so a destructor puts it back, also when an
    // ASSERT returns early. It is declared after dir and therefore runs before the directory is
    // removed.
    struct keyfile_reset {
        ~keyfile_reset() { password_setkeyfile(""); }
    } reset;
    char encoded[128];
    // Encoding comes after the key file is set, so that initRoot decodes the text with the same
    // key file.
    ASSERT_EQ(encodepassword("Root-pw1", encoded, sizeof encoded, false), 0);
    std::string digest = "enc{" + std::string(40, 'a') + "}";
    struct rootcase {
        const char *name;
        std::string given;
        int rc;
        const char *sent; // the credential text in the request, null when nothing is sent
    } cases[] = {
        {"plain", "Root-pw1", MSG_ERR_NONE, "Root-pw1"},
        {"encoded", encoded, MSG_ERR_NONE, "Root-pw1"},
        {"digest form", digest, MSG_ERR_INVALID_PARAMETERS, nullptr},
    };
    // The request's body is wiped once sent: keep its bytes as they went out.
    struct keeping : scripted {
        // An entry is added before the base class records the request, so bodies[1] holds the
        // bytes of sent[1]. The length is passed explicitly because a body contains zero bytes.
        std::vector<std::string> bodies;
        message exchange(message &request, uint32_t option) override
        {
            msgx copy;
            copy.copybody(request, true);
            bodies.emplace_back((const char *)copy.getStruct(), copy.datasize());
            return scripted::exchange(request, option);
        }
    };
    for (auto &c : cases) {
        keeping server;
        server.answer = [](msgx &rq) {
            // The look-up has to report that no root exists; any success would stop initRoot with
            // MSG_ERR_DUPLICATE before it sent INIT.
            if (rq.number() == MSGNO_MSG_CMD_GET_PATH_ID) return withcode(msgx(), MSG_ERR_NOT_PRESENT);
            return ok();
        };
        acntmngr am(server);
        EXPECT_EQ(am.initRoot("root", c.given.c_str(), "d"), c.rc) << c.name;
        // The look-up goes out even for the refused digest form, so its row expects one request
        // and the others two.
        ASSERT_EQ(server.sent.size(), c.sent ? 2u : 1u) << c.name;
        EXPECT_EQ(server.sent[0].number(), MSGNO_MSG_CMD_GET_PATH_ID) << c.name;
        if (!c.sent) continue;
        msgx &init = server.sent[1];
        EXPECT_EQ(init.number(), MSGNO_MSG_CMD_INIT) << c.name;
        const std::string &body = server.bodies[1];
        EXPECT_NE(body.find(c.sent), std::string::npos) << c.name;
        // For the encoded row, finding the plain text is not enough: the encoded form must be
        // absent from the request as well. In the plain row both are equal and the check would
        // contradict the one above.
        if (c.given != c.sent) {
            EXPECT_EQ(body.find(c.given), std::string::npos) << c.name;
        }
    }
}

} // namespace
