// Volume operations against a resource database in memory that plays the
// server: the device chosen for a volume (the server's own, a stage's, the
// first; disk types need a path id), the operation set into the device and
// the wait until the server has ended it, by handle and by server name, with
// the outcome codes.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/clonereq.h"
#include "bxr/lib/storage/volop.h"
#include "liblocal/kp_string.h"

#include <functional>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// A device database: getids by match, retlist with the wanted attributes,
// update by identifier; on_fetch plays the server between two fetches.
struct fakedb {
    // The fake owns these resources until its destructor frees them. find() hands out pointers to
    // them, so update and the fetches work on the stored device itself.
    std::vector<resource *> res;
    std::vector<std::string> queried_types; // "type" of every getids
    int fetches = 0;                        // resources handed out by retlist
    std::function<void(attrlist *)> on_fetch;
    std::vector<attrlist> updates; // copies of what each update sent
    int fetches_at_update = 0;     // fetches made before the last update
    // The handle points back at this object, so a fakedb must stay where it was built. A copy's
    // handle would still lead to the first object, and both destructors would free the same
    // resources.
    resdb db = {this, &ops()};

    ~fakedb()
    {
        for (resource *r : res)
            res_free(r);
        for (attrlist a : updates)
            attrlist_free(a);
    }
    // The tests give their list away here and do not free it afterwards.
    void add(attrlist attrs)
    {
        resource *c = res_new(nullptr, attrs);
        // Each resource needs an identifier of its own, because update and retlist find it again
        // by that and not by name.
        resid_set(&c->res_id);
        c->res_id.rid_seq = 1;
        res.push_back(c);
    }

  private:
    static fakedb *self(resdb *db) { return (fakedb *)db->priv; }
    static resource *find(fakedb *m, const resid *id)
    {
        for (resource *r : m->res)
            if (resnum_cmp(&r->res_id, id) == 0) return r;
        return nullptr;
    }
    static errinfo *update(resdb *db, resource *r)
    {
        fakedb *m = self(db);
        resource *s = find(m, &r->res_id);
        // An update for an identifier that is not stored fails before anything is recorded, so
        // updates holds only what reached a device.
        if (s == nullptr) return err_set(3, 12);
        // The copy is taken before the merge, so it shows exactly what the caller sent, without
        // the attributes the device already had.
        m->updates.push_back(attrlist_dup(r->res_attrs));
        m->fetches_at_update = m->fetches;
        // The merge gets the address of a local variable, so the caller's resource keeps its own
        // list pointer whatever the merge does to this one.
        attrlist sent = r->res_attrs;
        attrlist_merge(&sent, &s->res_attrs);
        return nullptr;
    }
    static errinfo *retlist(resdb *db, residlist *ids, attrlist wanted, reslist **out)
    {
        fakedb *m = self(db);
        // tail is the place where the next entry goes, which keeps the order of the ids. With no
        // match *out is not written, so the caller must have set it to null.
        reslist **tail = out;
        for (residlist *i = ids; i != nullptr; i = i->next) {
            resource *s = find(m, &i->ril_id);
            // An identifier without a resource is skipped, not reported: the answer is just
            // shorter and the fetch is not counted.
            if (s == nullptr) continue;
            // The count goes up before the hook runs, so the first fetch after an update is number
            // 1 to the hook. The hook in turn runs before the attributes are copied, so the fetch
            // that ends an operation already returns its outcome.
            m->fetches++;
            if (m->on_fetch) m->on_fetch(&s->res_attrs);
            *tail = reslist_new(&s->res_id,
                                wanted ? attrlist_copy(wanted, s->res_attrs) : attrlist_dup(s->res_attrs));
            tail = &(*tail)->next;
        }
        return nullptr;
    }
    static errinfo *getids(resdb *db, attrlist query, uint32_t max, residlist **out)
    {
        fakedb *m = self(db);
        const char *t = attrlist_getvalue(query, "type");
        // A query without a type is recorded as an empty string, which keeps one entry for each
        // getids call.
        m->queried_types.push_back(t != nullptr ? t : "");
        uint32_t n = 0;
        residlist **tail = out;
        for (resource *r : m->res) {
            // A max of 0 means no limit. Otherwise the search stops once max matches are listed,
            // in the order the resources were added.
            if (max != 0 && n >= max) break;
            if (!attrlist_match(query, r->res_attrs)) continue;
            *tail = resid_new(&r->res_id);
            tail = &(*tail)->next;
            n++;
        }
        return nullptr;
    }
    static const resdb_ops &ops()
    {
        // The table is filled by position: update, retlist and getids must stand in the slots
        // resdb_ops gives them. The other slots are null, so library code that starts to use
        // another operation needs it added here. Being static, the table outlives every fakedb
        // that points at it.
        static const resdb_ops o = {nullptr, nullptr, update,  nullptr, nullptr, retlist, getids,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
        return o;
    }
};

// The fake as the thread's cached handle to server "srv".
struct as_server {
    explicit as_server(fakedb &f)
    {
        bxr_t *t = get_bxr_t_varp();
        kp_strlcpy(t->svcdb_server, "srv", sizeof t->svcdb_server);
        // The thread now borrows the fake's handle, so an as_server has to end before its fakedb
        // does. The tests get this by declaring it after the fake or in an inner block.
        t->svcdb = &f.db;
    }
    ~as_server()
    {
        bxr_t *t = get_bxr_t_varp();
        t->svcdb = nullptr; // not heap: never closed by the library
        t->svcdb_server[0] = '\0';
    }
};

// Success counts as 0, but so does an error that carries no message number. Where that difference
// matters, the pointer has to be checked too.
int num(const errinfo *e)
{
    return e != nullptr ? e->stx.msgnum : 0;
}

const char *VOL = "4215372800";

// A null mtype or pathid leaves the attribute out altogether. The rows about devices without a
// media type or a path id depend on that.
attrlist device(const char *name, const char *mtype, const char *pathid, const char *enabled = "Yes",
                const char *volid = VOL)
{
    // Each attribute is a name, its values and a null; one more null ends the whole list. An
    // attribute added here must go before that last null.
    attrlist a = attrlist_build("type", "BXR device", nullptr, "name", name, nullptr, "enabled", enabled,
                                nullptr, "volume id", volid, nullptr, nullptr);
    if (mtype != nullptr) attrlist_set(&a, "media type", mtype);
    if (pathid != nullptr) attrlist_set(&a, "path id", pathid);
    return a;
}

kpui_t volid()
{
    kpui_t id;
    string_to_kpui(VOL, &id, nullptr);
    return id;
}

TEST(FindDeviceForVolop, ChoosesAmongTheEnabledDevicesHoldingTheVolume)
{
    struct row {
        const char *what;
        std::vector<attrlist> devices;
        std::vector<attrlist> stages;
        const char *chosen; // null: failure
        int msg;            // failure's message
        bool stage_query;   // the stage resources were asked
    };
    // The two failure numbers differ: 90826 when no enabled device holds the volume, 90829 when
    // some do but none is suitable. In the stage row s0 is disabled, and s1 lists z, c and b. z is
    // no candidate, so c is chosen, although b was added to the database before it.
    std::vector<row> rows = {
        {"one remote, one local: the local without stages",
         {device("rd=sn1:/dev/nst1", "LTO Ultrium-7", nullptr),
          device("/dev/nst0", "LTO Ultrium-7", nullptr)},
         {},
         "/dev/nst0",
         0,
         false},
        {"adv_file without path id is never chosen",
         {device("/bk/af", "adv_file", nullptr)},
         {},
         nullptr,
         90829,
         false},
        {"adv_file with path id beats none",
         {device("/bk/af", "adv_file", nullptr), device("/bk/af2", "ADV_FILE", "7")},
         {},
         "/bk/af2",
         0,
         false},
        {"no media type is no candidate", {device("/dev/nst0", nullptr, nullptr)}, {}, nullptr, 90829, false},
        {"disabled and other volumes do not count",
         {device("/dev/nst0", "LTO", nullptr, "No"), device("/dev/nst1", "LTO", nullptr, "Yes", "99")},
         {},
         nullptr,
         90826,
         false},
        {"a service-mode device counts",
         {device("/dev/nst2", "LTO", nullptr, "Service")},
         {},
         "/dev/nst2",
         0,
         false},
        {"remote only: the enabled stage's first candidate",
         {device("rd=a:/d1", "LTO", nullptr), device("rd=b:/d2", "LTO", nullptr),
          device("rd=c:/d3", "LTO", nullptr)},
         {attrlist_build("type", "BXR stage", nullptr, "name", "s0", nullptr, "enabled", "No", nullptr,
                         "devices", "rd=a:/d1", nullptr, nullptr),
          attrlist_build("type", "BXR stage", nullptr, "name", "s1", nullptr, "enabled", "Yes", nullptr,
                         "devices", "rd=z:/dz", "rd=c:/d3", "rd=b:/d2", nullptr, nullptr)},
         "rd=c:/d3",
         0,
         true},
        {"remote only and no stage: the first",
         {device("rd=a:/d1", "LTO", nullptr), device("rd=b:/d2", "LTO", nullptr)},
         {},
         "rd=a:/d1",
         0,
         true},
    };
    kpui_t id = volid();
    for (row &r : rows) {
        // One fake serves both rounds of a row, because the row's lists can be given away only
        // once.
        fakedb f;
        for (attrlist a : r.devices)
            f.add(a);
        for (attrlist a : r.stages)
            f.add(a);
        // Both ways of reaching the database choose alike.
        for (int by_server = 0; by_server < 2; by_server++) {
            // The record starts empty in each round, so the stage check below cannot be met by a
            // query of the round before.
            f.queried_types.clear();
            reslist *dev = nullptr;
            testing::internal::CaptureStderr();
            errinfo *err;
            if (by_server) {
                // The thread's handle is set for this call only. The other branch passes the
                // database itself and no server name.
                as_server s(f);
                err = find_device_for_volop(nullptr, "srv", &id, &dev, 1);
            } else {
                err = find_device_for_volop(&f.db, nullptr, &id, &dev, 1);
            }
            // The capture ends before the checks, since a failing ASSERT leaves the test at once
            // and would leave stderr captured.
            std::string out = testing::internal::GetCapturedStderr();
            if (r.chosen != nullptr) {
                EXPECT_EQ(err, nullptr) << r.what;
                ASSERT_NE(dev, nullptr) << r.what;
                EXPECT_STREQ(attrlist_getvalue(dev->rl_attrs, "name"), r.chosen) << r.what;
                // Exactly one device comes back, even where several would do.
                EXPECT_EQ(dev->next, nullptr) << r.what;
            } else {
                EXPECT_EQ(num(err), r.msg) << r.what;
                EXPECT_EQ(dev, nullptr) << r.what;
                EXPECT_NE(out.find("No suitable enabled device found for volume operation on volume ID '" +
                                   std::string(VOL) + "'"),
                          std::string::npos)
                    << r.what;
            }
            bool asked = false;
            for (const std::string &t : f.queried_types)
                asked = asked || t == "BXR stage";
            // Stages matter only when every candidate is remote. A local candidate, or no
            // candidate at all, must settle the matter without that query.
            EXPECT_EQ(asked, r.stage_query) << r.what;
            err_free(err);
            reslist_free(dev);
        }
    }
}

TEST(FindDeviceForVolop, NotesTheSelectionWhenVerbose)
{
    fakedb f;
    f.add(device("/bk/af", "adv_file", nullptr));
    f.add(device("/dev/nst0", "LTO", nullptr));
    kpui_t id = volid();
    reslist *dev = nullptr;
    testing::internal::CaptureStderr();
    // Level 3 brings out the notes on each step. The disk device drops out for want of a path id,
    // which leaves one candidate and so the "only device" note.
    errinfo *err = find_device_for_volop(&f.db, nullptr, &id, &dev, 3);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, nullptr);
    EXPECT_NE(out.find("Selecting device for volume operation on volume ID '4215372800'"), std::string::npos);
    EXPECT_NE(out.find("Device '/bk/af' has no 'path id' value."), std::string::npos);
    EXPECT_NE(out.find("Found device '/dev/nst0' for volume ID '4215372800'."), std::string::npos);
    EXPECT_NE(out.find("Selecting the only device '/dev/nst0'"), std::string::npos);
    EXPECT_NE(out.find("Selected device '/dev/nst0' for volume operation"), std::string::npos);
    reslist_free(dev);
}

// The server ends the operation on the poll-th fetch after the operation was set, and sets the outcome.
void server_ends(fakedb &f, int poll, std::function<void(attrlist *)> outcome)
{
    f.on_fetch = [&f, poll, outcome](attrlist *a) {
        // Without the check for an update, fetches_at_update would still be 0 and the query that
        // looks up the device could pass for a poll. With poll 1, that very first fetch would end
        // an operation not yet set.
        if (!f.updates.empty() && f.fetches - f.fetches_at_update == poll) {
            // An attribute without values is how the server shows that the operation has ended. It
            // is cleared in the same fetch that brings the outcome, so the waiting side sees both
            // together.
            attrlist_setlist(a, "volume operation", nullptr);
            outcome(a);
        }
    };
}

TEST(VolumeOperation, ByServerSetsTheOperationAndWaitsForItsEnd)
{
    fakedb f;
    f.add(attrlist_build("type", "BXR device", nullptr, "name", "/dev/nst0", nullptr, "volume label", "old",
                         nullptr, "media family", "tape", nullptr, nullptr));
    // The operation stays set for the first fetch: the wait goes on to the second.
    server_ends(f, 2, [](attrlist *a) { attrlist_set(a, "volume message", "mounted"); });
    as_server s(f);
    reslist *list = nullptr;
    errinfo *err = bxr_rap_volop("srv", "Mount", "/dev/nst0", &list, 0, "Yes");
    // The wait must stop at the fetch that shows the end: one more would make this 3.
    EXPECT_EQ(f.fetches - f.fetches_at_update, 2);
    ASSERT_EQ(f.updates.size(), 1u);
    attrlist sent = f.updates[0];
    EXPECT_STREQ(attrlist_getvalue(sent, "volume operation"), "Mount");
    EXPECT_STREQ(attrlist_getvalue(sent, "write enabled"), "Yes");
    // The one "Yes" passed to the call arrives in two attributes, "write enabled" and "operation
    // arg".
    EXPECT_STREQ(attrlist_getvalue(sent, "operation arg"), "Yes");
    attr *label = attrlist_find(sent, "volume label");
    // The label has to be sent, but without values: that clears the "old" on the device. Leaving
    // the attribute out would keep it through the merge.
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->values, nullptr);
    // Only "volume message": 6211 with the default code.
    EXPECT_EQ(num(err), 6211);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code, VOLOP_DEFAULT_ERRNO);
    EXPECT_STREQ(err->text, "mounted");
    err_free(err);
    reslist_free(list);
}

TEST(VolumeOperation, OutcomesOfBothWaits)
{
    struct row {
        const char *what;
        // A null here means that the server does not set that attribute at all.
        const char *errnum, *vmsg, *vi18n;
        int msg, code;
        const char *text;
    };
    const row rows[] = {
        {"nothing: success", nullptr, nullptr, nullptr, 0, 0, nullptr},
        {"plain outcome with its code", "32011", "no volume", nullptr, 6211, 32011, "no volume"},
        {"plain outcome, default code", nullptr, "no volume", nullptr, 6211, VOLOP_DEFAULT_ERRNO,
         "no volume"},
        {"empty structured form counts as none", nullptr, nullptr, "0 0", 0, 0, nullptr},
    };
    for (const row &r : rows) {
        for (int by_server = 0; by_server < 2; by_server++) {
            // Each round needs a fresh device, because the operation and its outcome stay merged
            // into the stored attributes and would show up in the next round.
            fakedb f;
            f.add(attrlist_build("type", "BXR device", nullptr, "name", "/dev/nst0", nullptr, nullptr));
            server_ends(f, 1, [&r](attrlist *a) {
                if (r.errnum) attrlist_set(a, "volume error number", r.errnum);
                if (r.vmsg) attrlist_set(a, "volume message", r.vmsg);
                if (r.vi18n) attrlist_set(a, "volume message_I18N", r.vi18n);
            });
            reslist *list = nullptr;
            errinfo *err;
            if (by_server) {
                as_server s(f);
                err = bxr_rap_volop("srv", "Eject", "/dev/nst0", &list, 0, nullptr);
            } else {
                err = rap_volume_operation(&f.db, "Eject", "/dev/nst0", &list, 0, nullptr);
            }
            EXPECT_EQ(num(err), r.msg) << r.what << by_server;
            // The rows that expect success have no code or text to compare. The null check keeps a
            // failed expectation above from turning into a crash here.
            if (r.msg != 0 && err != nullptr) {
                EXPECT_EQ(err->code, r.code) << r.what;
                EXPECT_STREQ(err->text, r.text) << r.what;
            }
            err_free(err);
            reslist_free(list);
        }
    }
}

TEST(VolumeOperation, UnknownDeviceAndNoOperation)
{
    fakedb f;
    f.add(attrlist_build("type", "BXR device", nullptr, "name", "/dev/nst0", nullptr, "volume operation", "",
                         nullptr, nullptr));
    as_server s(f);
    reslist *list = nullptr;
    // The name matches no resource, so nothing is fetched and the list stays null. The count of 2
    // at the end of the test therefore belongs to the second call alone.
    errinfo *err = bxr_rap_volop("srv", "Mount", "/dev/nosuch", &list, 0, "Yes");
    EXPECT_EQ(num(err), 32002);
    EXPECT_EQ(list, nullptr);
    err_free(err);
    // Without an operation nothing is sent and the first fetch ends the wait.
    err = bxr_rap_volop("srv", nullptr, "/dev/nst0", &list, 0, nullptr);
    EXPECT_EQ(err, nullptr);
    EXPECT_TRUE(f.updates.empty());
    EXPECT_EQ(f.fetches, 2); // the device's query and one poll
    reslist_free(list);
}

// Recovering a volume's space: the ids become the operation arguments of the
// disk or file device that holds it, the caller's list is emptied, and the
// refusals name what is missing.
TEST(RecoverSpace, TheIdsGoToTheDiskDeviceHoldingTheVolume)
{
    kpui_t id = volid();
    EXPECT_EQ(num(do_recoverspace_op("srv", nullptr, nullptr, 0, 0, &id)), 0);
    // The 0 from the call above is not success: the error is there but has no message number.
    // Hence this second call, which checks the pointer and the text. No fake is connected yet, so
    // the refusal does not depend on a device.
    errinfo *e = do_recoverspace_op("srv", nullptr, nullptr, 0, 0, &id);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "do_recoverspace_op: ss_listp is NULL\n");
    err_free(e);

    struct {
        const char *what, *mtype;
        bool with_arg;
        int msgnum;
    } cases[] = {
        {"a file device", "adv_file", true, 0},
        {"a tape device cannot", "LTO Ultrium-7", true, 80855},
        {"a device without operation arguments", "adv_file", false, 32368},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fakedb f;
        // The path id is needed for the disk cases: without one an adv_file device would be passed
        // over in the choice, and the case would fail for another reason than the one it tests.
        attrlist a = device("/d/one", c.mtype, "1");
        // The attribute only has to exist on the device; it starts without values and the ids fill
        // it.
        if (c.with_arg) attrlist_setlist(&a, "operation arg", nullptr);
        f.add(a);
        server_ends(f, 1, [](attrlist *) {});
        as_server s(f);
        vallist ids = nullptr;
        vallist_add(&ids, "101");
        vallist_add(&ids, "102");
        e = do_recoverspace_op("srv", &ids, nullptr, 0, 0, &id);
        EXPECT_EQ(num(e), c.msgnum) << (e != nullptr && e->text != nullptr ? e->text : "");
        err_free(e);
        // After a refusal the list still belongs to the caller, who frees it, and nothing may have
        // been sent. After success the pointer is null and there is nothing left to free.
        if (c.msgnum != 0) {
            EXPECT_TRUE(f.updates.empty());
            vallist_free(ids);
            continue;
        }
        EXPECT_EQ(ids, nullptr) << "the ids went to the device";
        ASSERT_EQ(f.updates.size(), 1u);
        EXPECT_STREQ(attrlist_getvalue(f.updates[0], "volume operation"), "Recover space");
        attr *args = attrlist_find(f.updates[0], "operation arg");
        ASSERT_NE(args, nullptr);
        std::vector<std::string> sent;
        for (val *v = args->values; v != nullptr; v = v->next)
            sent.push_back(v->text);
        // Both the ids and their order must survive the way into the operation arguments.
        EXPECT_EQ(sent, (std::vector<std::string>{"101", "102"}));
    }
}

TEST(VolumeOperation, FlagNames)
{
    // Each known argument is the complement of a single bit: -513 is ~512, -33 is ~32, -17 is ~16
    // and -2 is ~1. The value 5 is no such mask, so it gets the fallback name and not a null
    // pointer.
    EXPECT_STREQ(vol_flagname(-513), "manual-recyclable");
    EXPECT_STREQ(vol_flagname(-33), "readonly");
    EXPECT_STREQ(vol_flagname(-17), "recyclable");
    EXPECT_STREQ(vol_flagname(-2), "full");
    EXPECT_STREQ(vol_flagname(5), "unknown");
}

} // namespace
