// The command object's entry points over a backup list from a provider: the
// dispatcher's checks, the backup listing in its plain, web and XML forms,
// and the deletion sent to a recording account-manager connection (refused
// without force, reported, and a failed deletion not taken for done).
#include "quillet/protocol/acntmngr.h"
#include "quillet/protocol/message.h"
#include "quillet/protocol/msgx.h"
#include "tests/quillet/restore/listing_fixture.h"
#include "tests/support/tempdir.h"

#include <string.h>

using namespace listtest;

namespace
{

const uint64_t T0 = 133500000000000000ULL;
const uint64_t HOUR = 36000000000ULL;

backupmeta server(uint32_t number, uint64_t created, const char *label)
{
    roothashlistrec r;
    r.flags = (uint32_t)roothashlistrec::F_USED;
    r.created = created;
    r.labelnum = number;
    r.label = rhlLabel(label, nullptr, 0, 0);
    unsigned char h[20] = {(unsigned char)number, 1};
    r.roothash = hashcode(h);
    return backupmeta(r, backupmeta::kind_server);
}

// Keeps every request and answers with the given error byte.
class recorder : public acntconnection
{
  public:
    uint8_t answer = MSG_ERR_NONE;
    std::vector<msgx> sent;
    message exchange(message &request, uint32_t) override
    {
        msgx copy;
        copy.copybody(request, true);
        sent.push_back(copy);
        msgx reply;
        reply.seterror(answer);
        return reply;
    }
};

class entry : public ::testing::Test
{
  protected:
    multistore store;
    std::unique_ptr<session> s;
    recorder conn;

    void SetUp() override
    {
        s.reset();
        s.reset(new session(&store));
        s->list.records = {server(1, T0, "monday"), server(2, T0 + HOUR, "tuesday"),
                           server(3, T0 + 2 * HOUR, "wednesday")};
    }
    utar_commands &withserver()
    {
        utar_commands::accountref ref;
        ref.hfs = &s->hfs;
        ref.provider = &s->list;
        ref.ctx = s->ctx.get();
        ref.path = "/acct";
        ref.server = &conn;
        s->commands.reset(new utar_commands(&s->flags, ref, &s->second));
        return *s->commands;
    }
};

TEST_F(entry, the_dispatcher_checks_before_it_retrieves)
{
    s->flags.backups = true;
    s->flags.sequencenumber = -1;
    EXPECT_EQ(s->cmd().run(), 152);
    EXPECT_TRUE(s->out.has(1, "<5687>Illegal sequencenumber -1, must be positive."));
    EXPECT_EQ(s->list.calls, 0);

    SetUp();
    s->flags.list = true;
    EXPECT_EQ(s->cmd().run(), 0);
    EXPECT_EQ(s->list.calls, 0);
}

TEST_F(entry, backups_are_listed_newest_first)
{
    s->flags.backups = true;
    ASSERT_EQ(s->cmd().run(), 0) << s->out.all();
    EXPECT_TRUE(s->out.has(3, "<7377>Backups for /acct as of "));
    std::vector<std::string> lines = s->out.lines(4);
    ASSERT_EQ(lines.size(), 3u) << s->out.text(4);
    EXPECT_NE(lines[0].find("    3 wednesday"), std::string::npos) << lines[0];
    EXPECT_NE(lines[2].find("    1 monday"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[0][0], ' ');

    // The web form: one record a backup.
    SetUp();
    s->flags.backups = true;
    s->flags.web_format = true;
    ASSERT_EQ(s->cmd().run(), 0);
    const std::string web = s->out.text(4);
    EXPECT_NE(web.find("record:\ndate:"), std::string::npos) << web;
    EXPECT_NE(web.find("\nlabel:tuesday\nlabelnum:2\n"), std::string::npos) << web;

    // The XML form: a "list_backups" document with one element a backup.
    SetUp();
    s->flags.backups = true;
    s->flags.format = "xml";
    ASSERT_EQ(s->cmd().run(), 0);
    kptest::tempdir dir;
    std::string doc = dir.file("list.xml");
    std::ofstream(doc) << s->out.text(4);
    std::string count = shell("xmllint --xpath 'count(/list_backups/*)' '" + doc + "' 2>&1");
    EXPECT_EQ(count, "3\n") << s->out.text(4);

    // One backup chosen by number.
    SetUp();
    s->flags.backups = true;
    s->flags.sequencenumber = 2;
    ASSERT_EQ(s->cmd().run(), 0);
    ASSERT_EQ(s->out.lines(4).size(), 1u);
    EXPECT_NE(s->out.lines(4)[0].find("tuesday"), std::string::npos);
}

TEST_F(entry, an_empty_list_ends_with_177)
{
    struct row {
        const char *name;
        int32_t number;
        int channel;
        const char *message;
    } rows[] = {{"no selection", 0, 3, "<5200>No matching backups found."},
                {"by number", 4, 1, "<5184>No matching backups found."}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        s->list.records.clear();
        s->flags.backups = true;
        s->flags.sequencenumber = r.number;
        EXPECT_EQ(s->cmd().run(), 177);
        EXPECT_TRUE(s->out.has(r.channel, r.message)) << s->out.all();
    }
}

TEST_F(entry, deletion_needs_force_and_reports_what_happened)
{
    // Without force: the backup it would delete is named, nothing is sent.
    s->flags.deletebackups = true;
    s->flags.sequencenumber = 2;
    EXPECT_EQ(withserver().run(), 0);
    EXPECT_TRUE(s->out.has(1, "<5538>Backup #2 timestamp ")) << s->out.all();
    EXPECT_TRUE(s->out.has(1, "label \"tuesday\" not deleted; --force option must be used to delete"));
    EXPECT_TRUE(conn.sent.empty());

    struct row {
        const char *name;
        uint8_t answer;
        int code;
        int channel;
        std::string message;
    } rows[] = {
        {"accepted", MSG_ERR_NONE, 0, 3, "<7380>Deleted backup #2 timestamp "},
        {"refused", MSG_ERR_MISC, 157, 2, "<8031>Deletion of backup " + std::to_string(T0 + HOUR) + " in \""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        conn.sent.clear();
        conn.answer = r.answer;
        s->flags.deletebackups = true;
        s->flags.force = true;
        s->flags.sequencenumber = 2;
        EXPECT_EQ(withserver().run(), r.code) << s->out.all();
        EXPECT_TRUE(s->out.has(r.channel, r.message)) << s->out.all();
        ASSERT_EQ(conn.sent.size(), 1u);
        // The request carries the backup's creation time.
        roothashlistrec sent;
        ASSERT_GE(conn.sent[0].datasize(), (uint32_t)(140 + sizeof sent));
        memcpy((void *)&sent, conn.sent[0].getStruct() + 140, sizeof sent);
        EXPECT_EQ((uint64_t)sent.created, T0 + HOUR);
    }
    // Nothing selected: 177.
    SetUp();
    conn.sent.clear();
    s->flags.deletebackups = true;
    s->flags.force = true;
    s->flags.label = "friday";
    EXPECT_EQ(withserver().run(), 177);
    EXPECT_TRUE(conn.sent.empty());
}

} // namespace
