// The command object's backup pick over a backup list handed in by a
// provider: label and number filters, backup tags read from the backups
// through the dedup server's path lookup, newest or oldest first, the
// metadata backup passed over when replicating, the option errors that stop
// the retrieval, and the failure without a server.
#include "quillet/base/datetime.h"
#include "quillet/base/xslots.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/protocol/acntmngr.h"
#include "quillet/protocol/message.h"
#include "quillet/base/messagenumbers.h"
#include "quillet/protocol/msgpack.h"
#include "quillet/restore/utar_commands.h"
#include "tests/quillet/options/flagrecorder.h"
#include "tests/quillet/outputlines.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace
{

// One backup of the test account.
struct backup {
    uint32_t number;
    uint64_t created;
    const char *label;
    bool used = true;
    uint8_t type = 0;
    const char *tag = nullptr; // recorded with the label: its hash byte
};

backupmeta record(const backup &b)
{
    roothashlistrec r;
    r.flags = b.used ? (uint32_t)roothashlistrec::F_USED : 0u;
    r.created = b.created;
    r.labelnum = b.number;
    r.label = rhlLabel(b.label, b.tag, 0, 0);
    unsigned char h[20] = {(unsigned char)b.number, 1};
    r.roothash = hashcode(h);
    if (b.type != 0) {
        r.flags |= roothashlistrec::F_TYPEVALID;
        r.backupword = roothashlistrec::W_NEWFORMAT;
        r.backuptype = b.type;
    }
    return backupmeta(r, backupmeta::kind_server);
}

// Hands out its backups newest first and keeps the window it was asked for.
class provider : public backuplistprovider
{
  public:
    std::vector<backup> backups;
    int calls = 0;
    uint64_t after = 0, before = 0;
    int getBackups(backupmetalist &list, const blockref &, const MSGX_AUTH_T &, int32_t, uint64_t a,
                   uint64_t b, bool, bool, bool, uint32_t, uint32_t, uint32_t, const pluginidlist *) override
    {
        calls++;
        after = a;
        before = b;
        for (const backup &x : backups)
            list.push_back(record(x));
        list.sort(backupmetalist::newestfirst);
        return MSG_ERR_NONE;
    }
};

// The dedup server's answer to a lookup of ".system_info/backuptag": the
// tag element of the backup whose root hash was sent, none for another.
class tagserver : public acntconnection
{
  public:
    std::map<uint32_t, std::string> tags; // label number (first hash byte) -> stored tag
    int lookups = 0;
    message exchange(message &request, uint32_t) override
    {
        message reply = message::newbody(request.number());
        if (request.number() != MSGNO_LOOKUP_PATH) return reply;
        lookups++;
        ustring path;
        hashcode h;
        msgpack_base::packbase in(request);
        msgpack_c::lookup_path(in, msgpack_base::UNPACK, path, h);
        auto t = tags.find(h.bytes[0]);
        if (!(path == ustring("/.system_info/backuptag")) || t == tags.end()) {
            reply.seterror(MSG_ERR_MISC);
            return reply;
        }
        reply.seterror(MSG_ERR_NONE);
        DIRELEM e;
        e.setname(ustring("backuptag"));
        e.set_backuptag(ustring(t->second.c_str()));
        fileref record;
        e.dolayout(record, false, 65000);
        msgpack_base::packbase out(reply);
        msgpack_c::lookup_path_reply(out, msgpack_base::PACK, record);
        return reply;
    }
};

const uint64_t DAY = datetime::ticks_per_day;
const uint64_t T0 = 133000000000000000ULL;

class commands : public ::testing::Test
{
  protected:
    kptest::quietflags<utar_flags_info> flags;
    utar_flags_info second;
    kptest::outputlines out;
    provider p;
    utar_commands::accountref ref;

    void SetUp() override
    {
        // Number 4 is a slot not in use: only the filters pass it over.
        p.backups = {{1, T0, "Nightly"},
                     {2, T0 + DAY, "weekly"},
                     {3, T0 + 2 * DAY, "nightly"},
                     {4, T0 + DAY / 2, "nightly", false}};
        ref.path = "/acme/host";
        ref.provider = &p;
    }
    // The label number of the backup selectbackup picks; 0 when it fails.
    uint32_t pick(bool bydate = false)
    {
        utar_commands c(&flags, ref, &second);
        backupmeta b;
        return c.selectbackup(b, bydate, nullptr) ? b.record.labelnum : 0;
    }
};

TEST_F(commands, selection_options_pick_one_backup)
{
    struct row {
        const char *label;
        int32_t number;
        const char *savesetid;
        bool bydate;
        uint32_t expected;
    };
    const row rows[] = {
        {"", 0, "", false, 3},        // no selection: the newest
        {"", 0, "", true, 1},         // by date: the oldest
        {"NIGHTLY", 0, "", false, 3}, // labels match in any case
        {"nightly", 0, "", true, 1},  {"weekly", 0, "", false, 2},
        {"weekly", 1, "", false, 1},  // the number wins over the label
        {"", 0, "2", false, 2},       // a saveset id
        {"", 4, "", false, 0},        // a filter passes a slot not in use over
        {"monthly", 0, "", false, 0}, // nothing matches
    };
    for (const row &r : rows) {
        flags.label = r.label;
        flags.sequencenumber = r.number;
        flags.saveset_id = r.savesetid;
        EXPECT_EQ(pick(r.bydate), r.expected) << r.label << " " << r.number << " " << r.savesetid;
    }
    EXPECT_EQ(out.count("<5183>No backups with a label matching"), 2);
}

TEST_F(commands, a_backup_tag_is_read_from_the_backup_and_must_match_exactly)
{
    // Number 7 carries no tag hash, though the server would answer for it.
    p.backups = {{5, T0, "Nightly", true, 0, "alpha"},
                 {6, T0 + DAY, "weekly", true, 0, "beta"},
                 {7, T0 + 2 * DAY, "NIGHTLY"}};
    tagserver server;
    server.tags = {{5, "alpha"}, {6, "beta"}, {7, "alpha"}};
    ref.server = &server;
    xslots[10] = 0x10000; // lookups go to the server
    struct row {
        const char *tag;
        const char *label;
        bool everyrecord; // x21 bit 12
        bool bydate;
        uint32_t expected;
    } rows[] = {
        {"alpha", "", false, false, 5},        {"beta", "", false, false, 6},
        {"ALPHA", "", false, false, 0}, // tags match exactly
        {"alpha", "nightly", false, false, 5}, {"beta", "nightly", false, false, 0},
        {"alpha", "", true, false, 7}, // every record is read: the newest with the tag
        {"alpha", "", true, true, 5},          {"gamma", "", false, false, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.tag) + "/" + r.label);
        flags.backuptag = r.tag;
        flags.label = r.label;
        if (r.everyrecord) xslots[21] |= 0x1000;
        EXPECT_EQ(pick(r.bydate), r.expected);
        xslots[21] &= ~0x1000;
    }
    xslots[10] = 0;
    // Without the server's lookup no tag can be read: nothing matches.
    server.lookups = 0;
    flags.backuptag = "alpha";
    flags.label = "";
    EXPECT_EQ(pick(), 0u);
    EXPECT_EQ(server.lookups, 0);
}

TEST_F(commands, a_newest_metadata_backup_is_passed_over_when_replicating)
{
    p.backups.push_back({5, T0 + 4 * DAY, "meta", true, 8});
    flags.replicate = true;
    EXPECT_EQ(pick(), 3u);
    flags.account_metadata = true;
    EXPECT_EQ(pick(), 5u);
    // The only backup left is the metadata backup itself.
    flags.account_metadata = false;
    flags.label = "meta";
    EXPECT_EQ(pick(), 5u);
}

TEST_F(commands, a_given_list_is_used_as_it_stands)
{
    backupmetalist given;
    given.push_back(record({9, T0, "x"}));
    given.push_back(record({8, T0 + DAY, "x"}));
    utar_commands c(&flags, ref, &second);
    backupmeta b;
    ASSERT_TRUE(c.selectbackup(b, false, &given));
    EXPECT_EQ(b.record.labelnum, 9u);
    EXPECT_EQ(p.calls, 0);
}

TEST_F(commands, date_options_bound_the_window_or_stop_the_retrieval)
{
    struct row {
        const char *after;
        int32_t within;
        const char *message; // empty: the retrieval runs
    };
    const row rows[] = {
        {"", -1, "Days cannot be negative: --within=-1"},
        {"", 2000000000, "Days is too big: --within=2000000000"},
        {"no such date", 0, "<7699>Invalid date/time: --after=\"no such date\""},
        {"", 0, ""},
    };
    for (const row &r : rows) {
        flags.after = r.after;
        flags.within = r.within;
        p.calls = 0;
        uint32_t got = pick();
        if (*r.message != 0) {
            EXPECT_EQ(got, 0u) << r.message;
            EXPECT_EQ(p.calls, 0) << r.message;
            EXPECT_TRUE(out.has(r.message)) << r.message;
        } else {
            EXPECT_EQ(got, 3u);
            EXPECT_EQ(p.after, 0u);
        }
    }
    // An exact time selects only that time, whatever else is given.
    flags.within = 30;
    flags.backuptime = (int64_t)(T0 + DAY);
    pick();
    EXPECT_EQ(p.after, T0 + DAY);
    EXPECT_EQ(p.before, T0 + DAY);
    // The last 30 days.
    flags.backuptime = 0;
    pick();
    uint64_t now = datetime::now().ticks();
    EXPECT_LE(p.after, now - 30 * DAY);
    EXPECT_GT(p.after, now - 31 * DAY);
}

TEST_F(commands, without_a_server_the_list_cannot_be_retrieved)
{
    ref.provider = nullptr;
    EXPECT_EQ(pick(), 0u);
    EXPECT_TRUE(out.has(
        "<5180>Failed to retrieve backup list from account '/acme/host' (error code 0 MSG_ERR_MISC)."));
    EXPECT_TRUE(out.has("<5181>Did you specify the account (--acnt) correctly?"));
}

TEST_F(commands, print_backup_shows_the_label_only_when_there_is_one)
{
    utar_commands c(&flags, ref, &second);
    c.print_backup(record({7, T0, ""}), false);
    c.print_backup(record({8, T0, "weekly"}), false);
    c.print_backup(record({9, T0, "quiet"}), true);
    EXPECT_TRUE(out.has("<6780>Backup #7 timestamp "));
    EXPECT_TRUE(out.has("<6780>Backup #8 label \"weekly\" timestamp "));
    EXPECT_FALSE(out.has("#9"));
}

} // namespace
