// Work elements and synchronous calls: what each constructor inherits and
// resets, what a copy keeps, a call answered through the loop, a call that
// wants no reply, the asynchronous wait on a callback, and the server log
// line with its switches.
#include "quillet/base/fileref.h"
#include "quillet/base/messagenumbers.h"
#include "quillet/run/synccall.h"
#include "quillet/run/workelem.h"
#include "tests/quillet/run/runfixture.h"

#include <thread>

namespace
{

class workelems : public kptest::runfixture
{
};

// A parent with every inherited part set.
workelem *fullparent()
{
    workelem *p = new workelem(nullptr, upath("/p"), nullptr);
    p->assetname = "asset1";
    p->subasset = "sub1";
    p->use_container = 1;
    p->stats = new filestats(nullptr, upath("/p"), 1);
    return p;
}

TEST_F(workelems, constructors_reset_the_flags_and_inherit_from_the_parent)
{
    workelem *parent = fullparent();
    fileref data;
    data.create_filemem_string("held");
    DIRELEMp de(new DIRELEM());
    de->setpath(upath("/p/e"));
    struct row {
        const char *name;
        workelem *w;
        bool container, stats, emptypath;
    };
    row rows[] = {
        {"1", new workelem(parent, upath("/p/a"), de, filestatsref(), nullptr), true, false, false},
        {"2", new workelem(parent, upath("/p/a"), de, nullptr), true, true, false},
        {"3", new workelem(parent, upath("/p/a"), de, parent->stats, data, nullptr), true, true, false},
        {"4", new workelem(parent, data, nullptr), false, false, true},
        {"5", new workelem(parent, upath("/p/a"), nullptr), true, false, false},
        {"6", new workelem(parent, de, nullptr), true, false, false},
    };
    for (row &r : rows) {
        workelem *w = r.w;
        EXPECT_TRUE(w->hashtoparent) << r.name;
        EXPECT_FALSE(w->keep || w->isdir || w->hold_data || w->changeblock || w->append || w->secdata ||
                     w->backedup)
            << r.name;
        EXPECT_EQ(w->use_container, r.container ? 1 : 0) << r.name;
        EXPECT_EQ(w->assetname, ustring("asset1")) << r.name;
        EXPECT_EQ(w->subasset, ustring("sub1")) << r.name;
        EXPECT_EQ(!w->stats.isnull(), r.stats) << r.name;
        EXPECT_EQ(w->path.isempty(), r.emptypath) << r.name;
        EXPECT_TRUE(w->direlemp) << r.name;
        delete w;
    }
    workelem fromde(nullptr, de, nullptr);
    EXPECT_EQ(fromde.path.image('/'), ustring("/p/e"));
    workelem orphan(nullptr, upath("/x"), de, nullptr);
    EXPECT_TRUE(orphan.stats.isnull());
    EXPECT_FALSE(orphan.use_container);
    EXPECT_TRUE(orphan.container.isnull());
    delete parent;
}

TEST_F(workelems, a_copy_keeps_container_and_flags_but_not_container2_mark_or_location)
{
    workelem *w = fullparent();
    w->mark = 1;
    w->keep = 1;
    w->backedup = 1;
    w->size = 77;
    w->pairs[3] = 9;
    w->location.relpath = upath("/stored");
    workelem copy(*w);
    EXPECT_EQ(copy.use_container, 1);
    EXPECT_EQ(copy.mark, 0);
    EXPECT_TRUE(copy.keep && copy.backedup && copy.hashtoparent);
    EXPECT_EQ(copy.size, 77);
    EXPECT_EQ(copy.pairs.at(3), 9);
    EXPECT_EQ(copy.assetname, ustring("asset1"));
    EXPECT_TRUE(copy.container2.isnull());
    EXPECT_TRUE(copy.location.relpath.isempty());
    EXPECT_EQ(copy.stats.get(), w->stats.get());
    delete w;
}

TEST_F(workelems, a_read_ahead_queue_is_freed_with_its_element)
{
    workelem *w = new workelem(nullptr, upath("/f"), nullptr);
    w->prefetchdata = new waitqueue(1, 0);
    w->prefetchdata->push(new component());
    delete w; // the sanitizer reports a queue or element left behind
}

// Answers a request through the loop, the way a server connection would.
class answering : public kptest::runfixture
{
  protected:
    message answer(uint8_t error)
    {
        message m = message::newbody(MSGNO_SYSLOG);
        m.seterror(error);
        return m;
    }
};

TEST_F(answering, a_call_waits_in_the_loop_for_its_answer)
{
    synccall call(ctx);
    EXPECT_EQ(call.parent, nullptr);
    message req = message::newbody(MSGNO_SYSLOG);
    message a = answer(1);
    a.setserial(4242);
    ctx->add_message(context::K_RESPONSE, &call, a, 0);
    message got = call.call(req);
    EXPECT_EQ(got.serial(), 4242u);
    for (int k = 0; k < mulqueue::KINDS; k++)
        EXPECT_EQ(ctx->todo_queue->count(k), 0u) << k;
}

TEST_F(answering, a_request_without_reply_is_answered_at_once_with_itself)
{
    synccall call(ctx);
    message req = message::newbody(MSGNO_SYSLOG);
    req.setflags(0x1, true);
    message got = call.call(req);
    EXPECT_EQ(got.serial(), req.serial());
    EXPECT_EQ(got.error(), 1);
    EXPECT_NE(got.flags() & 0x40, 0u);
}

TEST_F(answering, in_asynchronous_mode_the_call_waits_for_its_callback)
{
    ctx->asyncmode = true;
    synccall *call = new synccall(ctx);
    message req = message::newbody(MSGNO_SYSLOG);
    std::thread deliverer([&] {
        // The callback exists once call has started waiting on it.
        while (__atomic_load_n(&call->cb, __ATOMIC_ACQUIRE) == nullptr)
            std::this_thread::yield();
        call->reply = answer(1);
        call->cb->signal(nullptr, 5);
    });
    message got = call->call(req);
    deliverer.join();
    EXPECT_EQ(got.error(), 1);
    EXPECT_EQ(call->cb, nullptr);
    EXPECT_FALSE(call->autodelete) << "its owner deletes it";
    delete call;
}

TEST_F(answering, log_sends_only_when_enabled_and_reports_a_failed_answer)
{
    ctx->syslogcopy = false;
    {
        synccall off(ctx);
        off.log("never sent", true); // would wait in the loop for ever if it sent
        EXPECT_EQ(ctx->todo_queue->count(context::K_DONE_SYNC), 0u);
    }
    flags.syslog = true;
    context second(&flags);
    ASSERT_TRUE(second.open("1", "0", "", ""));
    synccall nowait(&second);
    nowait.log("no wait", false);
    EXPECT_FALSE(log.has("uplinkcallbase::log failed"));

    synccall failing(&second);
    second.add_message(context::K_RESPONSE, &failing, answer(34), 0);
    failing.log("answered badly", true);
    EXPECT_TRUE(log.has("uplinkcallbase::log failed"));
    EXPECT_TRUE(log.has("msg=[answered badly]"));
    EXPECT_EQ(failing.inlog, 0);
}

} // namespace
