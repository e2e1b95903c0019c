// The cycle base classes: what a finishing cycle hands its parent (error,
// hash, childdone), its follow-up element, the guarded delete, queueing with
// the cycle's error as result, and the text forms used in the logs.
#include "quillet/container/qmsf_container.h"
#include "quillet/run/cycle.h"
#include "quillet/run/mulqueue.h"
#include "quillet/run/workelem.h"
#include "tests/quillet/run/runfixture.h"

namespace
{

using kptest::livecycles;
using kptest::recordcycle;

// Adds nothing of its own: the context, the flags and the captured output and log that the cases
// use come from the base fixture.
class cycles : public kptest::runfixture
{
};

TEST_F(cycles, a_root_without_follow_up_deletes_itself_and_queues_nothing)
{
    // Compared as a difference, so cycles alive from elsewhere do not matter.
    int before = livecycles();
    recordcycle *root = new recordcycle(nullptr, ctx);
    EXPECT_EQ(root->depth, 0);
    EXPECT_EQ(root->track, -1);
    EXPECT_EQ(root->flags, &flags);
    // The root frees itself in this call, so it must come from new, and the pointer may not be
    // used afterwards.
    root->notifyparent();
    EXPECT_EQ(livecycles(), before);
    for (int k = 0; k < mulqueue::KINDS; k++)
        EXPECT_EQ(ctx->todo_queue->count(k), 0u) << k;
}

TEST_F(cycles, a_child_error_reaches_the_parent_and_a_clean_child_never_clears_it)
{
    // The child's error arrives as a plain 1: a child with error 7 leaves 1 in the parent, not 7.
    // A child without an error leaves the parent's value as it was.
    struct row {
        uint8_t parenterror, childerror, want;
    };
    const row rows[] = {{0, 1, 1}, {0, 7, 1}, {1, 0, 1}, {0, 0, 0}};
    for (const row &r : rows) {
        // Runs every row through the override and then, with the qualified call, through the base
        // class version, since both have to pass the error on.
        for (bool back : {false, true}) {
            recordcycle parent(nullptr, ctx);
            parent.ignorechildren = true;
            parent.error = r.parenterror;
            recordcycle *child = new recordcycle(&parent, nullptr);
            child->error = r.childerror;
            if (back)
                child->notifyparent();
            else
                child->cycle::notifyparent();
            EXPECT_EQ(parent.error, r.want) << (int)r.childerror << " back=" << back;
            EXPECT_EQ(parent.children.size(), 1u);
        }
    }
    EXPECT_FALSE(out.has("INTERNAL CYCLE ERROR")) << "the empty text of BackCycle's seterror writes nothing";
}

TEST_F(cycles, the_hash_goes_to_the_parent_unless_the_workelem_clears_hashtoparent)
{
    // Bytes 1 to 20 give a hash unlike the one a new parent starts with, so equality below proves
    // that it was copied.
    unsigned char bytes[20];
    for (int i = 0; i < 20; i++)
        bytes[i] = (unsigned char)(i + 1);
    const hashcode h(bytes);
    struct row {
        bool withinfo, hashtoparent, copied;
    };
    // Without a workelem the hash is copied; with one, its hashtoparent flag decides.
    const row rows[] = {{false, false, true}, {true, true, true}, {true, false, false}};
    for (const row &r : rows) {
        recordcycle parent(nullptr, ctx);
        parent.ignorechildren = true;
        workelem *w = r.withinfo ? new workelem(nullptr, upath("/a"), nullptr) : nullptr;
        if (w != nullptr) w->hashtoparent = r.hashtoparent;
        recordcycle *child = new recordcycle(&parent, nullptr, w);
        EXPECT_EQ(child->depth, 1);
        EXPECT_EQ(child->ctx, ctx);
        child->hash = h;
        child->notifyparent();
        EXPECT_EQ(parent.hash == h, r.copied);
        EXPECT_EQ(parent.children.size(), 1u) << "childdone is called in either case";
        // The workelem belongs to the test, not to the cycle, and is freed only after the child
        // has finished with it.
        delete w;
    }
}

TEST_F(cycles, the_follow_up_is_appended_or_inserted_by_ordinal_with_the_cycle_error)
{
    // Only the address of this cycle is queued and none of its steps run, so it can live on the
    // stack.
    recordcycle target(nullptr, ctx);
    recordcycle *a = new recordcycle(nullptr, ctx);
    // Ordinal 0 appends the follow-up, while another value inserts it in order. The elements are
    // queued as 0, 9, 4 and are found as 0, 4, 9.
    a->setnext(context::K_FILE_CACHE, &target, 0);
    a->error = 1;
    a->notifyparent();
    recordcycle *b = new recordcycle(nullptr, ctx);
    b->setnext(context::K_FILE_CACHE, &target, 9);
    b->notifyparent();
    recordcycle *c = new recordcycle(nullptr, ctx);
    c->setnext(context::K_FILE_CACHE, &target, 4);
    c->notifyparent();
    EXPECT_EQ(ctx->todo_queue->keys(context::K_FILE_CACHE), (std::vector<int64_t>{0, 4, 9}));
    todoelem *e = static_cast<todoelem *>(ctx->todo_queue->dequeue());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->cycle, &target);
    // The element at the head came from the first cycle, so its result is that cycle's error.
    EXPECT_EQ(e->result, 1);
    delete e;
}

TEST_F(cycles, a_second_delete_is_logged_and_frees_nothing)
{
    recordcycle c(nullptr, ctx);
    // Marked as deleted beforehand, so deleteonce() has to stop at its check; going on would free
    // an object that lives on the stack.
    c.deleted = 1;
    c.deleteonce();
    EXPECT_TRUE(log.has(ustring::sprintf("Cycle Already deleted %p", (void *)&c).c_str()));
}

TEST_F(cycles, seterror_writes_the_internal_error_only_with_a_value_and_a_text)
{
    recordcycle c(nullptr, ctx);
    cycle::seterror(&c, 3, "bad step");
    EXPECT_EQ(c.error, 3);
    // A value of 0 is stored but writes nothing even though a text is given, so the total below
    // stays at one line.
    cycle::seterror(&c, 0, "cleared");
    EXPECT_EQ(c.error, 0);
    EXPECT_EQ(out.count("INTERNAL CYCLE ERROR: bad step"), 1);
    EXPECT_EQ(out.count("INTERNAL CYCLE ERROR"), 1);
}

TEST_F(cycles, serials_count_up_and_children_inherit_routing)
{
    recordcycle a(nullptr, ctx), b(nullptr, ctx);
    // The two are created directly after each other; a cycle made in between would take the next
    // number.
    EXPECT_EQ(b.serial, a.serial + 1);
    // Set before the child is made, because the child takes over its parent's track in its
    // constructor.
    a.track = 3;
    recordcycle child(&a, nullptr);
    EXPECT_EQ(child.track, 3);
    EXPECT_EQ(child.rootinfo, nullptr);
    EXPECT_TRUE(child.autodelete);
}

TEST_F(cycles, text_forms_of_cycles_and_elements)
{
    recordcycle c(nullptr, ctx);
    c.offset = -12;
    // The kind is printed in hexadecimal, so 0xA appears as "A".
    c.nextkind = 0xA;
    // The qualified call gives the base class text. The override further down puts the class name
    // and the paths in front of that same text.
    std::string d = c.cycle::describe().c_str();
    EXPECT_EQ(d.rfind("cycle kind=A offset=-12 hash=0000000000... parent=(nil) error=0 cb=(nil)", 0), 0u)
        << d;
    std::string b = c.describe().c_str();
    EXPECT_NE(b.find("'kptest::recordcycle' at"), std::string::npos) << b;
    EXPECT_NE(b.find("info.path:NULL INFO, de.path:NULL DE. cycle data: cycle kind=A"), std::string::npos)
        << b;

    DIRELEM *de = new DIRELEM();
    de->setpath(upath("/data/sub"));
    workelem w(nullptr, upath("/data/x"), DIRELEMp(de), nullptr);
    recordcycle withinfo(nullptr, ctx, &w);
    b = withinfo.describe().c_str();
    EXPECT_NE(b.find("info.path:/data/x, de.path:/data/sub."), std::string::npos) << b;

    // Covers three cases: no cycle at all, the nocycle marker, which is printed by name, and a
    // real cycle, whose own description is added.
    todoelem none(9, nullptr, 2, 0), marker(0, nocycle, 0, 0), dir(context::K_DIR, &c, 1, 0);
    EXPECT_EQ(std::string(todoelem_text(none).c_str()),
              "todoelem (kind:9 (unknown(9)) todo_error:2 cy:(nil) )");
    EXPECT_NE(std::string(todoelem_text(marker).c_str()).find("(nocycle) )"), std::string::npos);
    std::string t = todoelem_text(dir).c_str();
    // The text is compared only as far as "0x", since the address after it differs from run to
    // run.
    EXPECT_EQ(t.rfind("todoelem (kind:6 (dir) todo_error:1 cy:0x", 0), 0u) << t;
    EXPECT_NE(t.find("cycle data: cycle kind=A"), std::string::npos) << t;
}

TEST_F(cycles, bt_msg_walks_from_the_child_to_the_root)
{
    // A chain of three cycles gives three lines in the log. They are destroyed in reverse order of
    // declaration, so each child goes before its parent.
    recordcycle root(nullptr, ctx), mid(&root, nullptr), leaf(&mid, nullptr);
    leaf.bt_msg("here");
    EXPECT_TRUE(log.has("cycle::bt_msg 'here', cycles chain from child to parent:"));
    EXPECT_EQ(log.count("is_a kptest::recordcycle"), 3);
}

TEST_F(cycles, the_loop_runs_the_steps_of_queued_cycles)
{
    recordcycle *c = new recordcycle(nullptr, ctx);
    c->add(context::K_DIR, c);
    c->add_insert(context::K_FILE, c, 5);
    // The element without a cycle ends the loop. The two queued before it each run one step of the
    // same cycle, which gives the count of 2.
    c->add(context::K_DONE, nullptr);
    EXPECT_EQ(ctx->loop(), 0);
    EXPECT_EQ(c->steps, 2);
    delete c;
}

TEST_F(cycles, begin_and_end_dir_open_and_close_a_directory_and_a_failure_ends_the_run)
{
    fileref transport;
    transport.create_filelist(4096, true);
    ucontainer::basep c(new qmsf_container(transport, 0x201, 2, 1, nullptr, false));
    c->finalized = true;
    recordcycle cy(nullptr, ctx);
    DIRELEM root;
    root.set_isdir(true);
    root.set_unixattrs(0755, 0, 0);
    xslots[2] = 0x8; // the trace lines around each call
    EXPECT_EQ(cy.begin_dir(c, root, "top"), 0);
    EXPECT_EQ(cy.end_dir(c, root, "top", "/"), 0);
    EXPECT_TRUE(log.has("BackCycle::begin_dir    ucontainer after  begindirc"));
    EXPECT_TRUE(log.has("ucontainer before enddir"));
    EXPECT_EQ(RunStage::exitcode(), 0u);

    struct row {
        bool cancelled;
        const char *line;
    };
    const row rows[] = {{false, "Problem calling begindir for"},
                        {true, "Problem after cancellation calling begindir for"}};
    for (const row &r : rows) {
        // The first row leaves the stage final with code 171, so without a reset the second row's
        // checks could pass on old values.
        RunStage::reset();
        // The cancellation brings its own code, 163, but the failing call still ends the run with
        // 171. What it changes is the wording of the error line.
        if (r.cancelled) RunStage::current().startTermination(163, "cancelled", false);
        DIRELEM file; // not a directory: begindir refuses it
        file.setname("f");
        EXPECT_NE(cy.begin_dir(c, file, "bad"), 0);
        EXPECT_EQ(out.count(r.line), 1) << r.line;
        EXPECT_EQ(RunStage::exitcode(), 171u) << r.line;
        EXPECT_EQ(RunStage::stage(), (int)RunStage::RSTAGE_FINAL) << r.line;
    }
}

} // namespace
