// The manual directory cycle on its own: how its entries' elements are made,
// which children do_stuff starts (one at a time into a container without the
// parallel option, all at once otherwise), which children it takes, how a
// collected child lands in its element, and that a node completes through
// its consumer, after the hidden directory when it writes one.
#include "quillet/cycles/nbackdir_manual.h"
#include "quillet/run/workelem.h"
#include "tests/quillet/container/containertest.h"
#include "tests/quillet/cycles/walkfixture.h"
#include "tests/quillet/run/runfixture.h"
#include "tests/support/tempdir.h"

#include <memory>
#include <sys/stat.h>
#include <time.h>

namespace
{

class manualnode : public kptest::runfixture
{
  protected:
    kptest::tempdir dir;
    kptest::toproot *root = nullptr;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(runfixture::SetUp());
        root = new kptest::toproot(ctx);
        root->setautodelete(false);
    }
    void TearDown() override
    {
        delete root;
        nbackdir_manual_unc::starthidden = &nbackdir_manual_unc::hiddencycle;
        runfixture::TearDown();
    }

    workelem *work(const std::string &path, bool usecont)
    {
        upath p(path.c_str());
        workelem *w = new workelem(nullptr, p, DIRELEMp(new DIRELEM(p)), nullptr);
        w->use_container = usecont ? 1 : 0;
        return w;
    }
    nbackdir_manual_unc *node(bool usecont, bool hidden = false)
    {
        return new nbackdir_manual_unc(root, work(dir.path(), usecont), 0, hidden, true, usecont);
    }
    // A directory cycle for a fresh empty folder, entered in n and waiting there.
    nbackdir *emptydir(nbackdir_manual_unc *n, const std::string &name)
    {
        ::mkdir(dir.file(name).c_str(), 0755);
        int64_t index = n->do_direlem(dir.file(name).c_str(), 16, 0, false, false, nullptr);
        workelem *w = work(dir.file(name), n->use_container);
        w->isdir = 1;
        nbackdir *d = create_nbackdir(n, w, index, false, false, false, false, 0, 0, false, n,
                                      n->use_container, true, nullptr, nullptr);
        n->add_subcycle(d, false);
        return d;
    }
};

TEST_F(manualnode, do_stuff_starts_one_child_into_a_container_and_every_child_otherwise)
{
    struct row {
        bool usecont;
        bool parallel;
        uint32_t firstbatch;
    } rows[] = {{true, false, 1}, {true, true, 3}, {false, false, 3}};
    for (const row &r : rows) {
        flags.parallel = r.parallel;
        nbackdir_manual_unc *n = node(r.usecont);
        for (const char *name : {"a", "b", "c"})
            emptydir(n, std::string(name) + std::to_string(r.usecont) + std::to_string(r.parallel));
        n->do_file_finish();
        // Registered directories wait until the node starts them.
        EXPECT_EQ(ctx->todo_queue->count(context::K_DIR), 0u);
        EXPECT_TRUE(n->do_stuff());
        EXPECT_EQ(ctx->todo_queue->count(context::K_DIR), r.firstbatch) << r.usecont << r.parallel;
        EXPECT_EQ(n->nforked, (int32_t)r.firstbatch);
        int before = root->reported;
        ctx->loop();
        EXPECT_EQ(root->reported, before + 1);
        EXPECT_EQ(root->childerror, 0);
    }
}

TEST_F(manualnode, only_manual_directory_and_file_cycles_are_taken_and_enqueued_ones_only_counted)
{
    nbackdir_manual_unc *n = node(true);
    kptest::recordcycle other(n, ctx);
    n->add_subcycle(&other, false);
    n->add_subcycle(nullptr, false);
    EXPECT_EQ(n->nforked, 0);
    EXPECT_TRUE(n->nbackdirs.empty() && n->nbackfiles.empty() && n->nbackmans.empty() &&
                n->backstreams.empty());
    n->add_subcycle(&other, true);
    EXPECT_EQ(n->nforked, 1);
    EXPECT_TRUE(n->nbackmans.empty() && n->nbackdirs.empty());
    nbackdir_manual_unc *child = new nbackdir_manual_unc(n, work(dir.path(), true), 0, false, false, true);
    n->add_subcycle(child, false);
    EXPECT_EQ(n->nbackmans.size(), 1u);
    EXPECT_EQ(n->nforked, 1);
    delete child;
    delete n;
}

TEST_F(manualnode, a_node_without_children_completes_at_once_and_a_manual_child_reports_through_it)
{
    nbackdir_manual_unc *top = node(true);
    nbackdir_manual_unc *mid = new nbackdir_manual_unc(top, work(dir.path(), true), 0, false, false, true);
    top->add_subcycle(mid, false);
    mid->do_file_finish();
    top->do_file_finish();
    // The child completes inside its own do_stuff (its consumer is queued),
    // so the top has started something that still has to report.
    EXPECT_TRUE(top->do_stuff());
    EXPECT_EQ(top->nforked, 1);
    EXPECT_EQ(ctx->loop(), 0);
    EXPECT_EQ(root->reported, 1);
    EXPECT_EQ(root->childerror, 0);
}

// A context whose loop takes every chunk and answer element the moment it is
// queued and runs it to its end before the queueing call returns: the
// schedule in which the loop's thread wins every race against the thread
// that queued.
class eagercontext : public context
{
  public:
    using context::context;
    void add(int8_t kind, cycle *c, uint8_t result) override
    {
        if (!eager || c == nullptr || c == nocycle || (kind != K_CHUNK && kind != K_RESPONSE)) {
            context::add(kind, c, result);
            return;
        }
        if (kind == K_CHUNK)
            c->init();
        else
            c->response(message());
    }
    bool eager = false;
};

// On that context, a node closed for registration with one child that runs
// on a path of its own: counted, not started by the node.
struct eagernode {
    explicit eagernode(utar_flags_info *flags) : loopfirst(flags) {}
    // False when the context does not open.
    bool build(workelem *w)
    {
        if (!loopfirst.open("1", "0", "", "")) return false;
        top = std::make_unique<kptest::toproot>(&loopfirst);
        top->setautodelete(false);
        n = new nbackdir_manual_unc(top.get(), w, 0, false, true, false);
        child = new kptest::recordcycle(n, &loopfirst);
        n->add_subcycle(child, true);
        n->do_file_finish();
        return true;
    }
    eagercontext loopfirst;
    std::unique_ptr<kptest::toproot> top;
    nbackdir_manual_unc *n = nullptr;
    kptest::recordcycle *child = nullptr;
};

TEST_F(manualnode, a_consumer_that_reports_before_the_reporting_child_returns_still_completes_the_node)
{
    eagernode e(&flags);
    ASSERT_TRUE(e.build(work(dir.path(), false)));
    // Started: the child still has to report.
    EXPECT_TRUE(e.n->do_stuff());
    e.loopfirst.eager = true;
    // The last child's report makes the node's consumer, which reports back
    // while the child's call is still under way.
    e.child->notifyparent();
    ASSERT_EQ(e.top->reported, 1);
    EXPECT_EQ(e.top->childerror, 0);
    EXPECT_EQ(e.loopfirst.loop(), 0);
}

// A target on a parallel path can end before the builder has started the
// nodes above it. Its report is then only counted; the node completes when
// it is started, and its consumer, run before do_stuff returns, finishes and
// deletes it: do_stuff must not touch it after.
TEST_F(manualnode, a_report_before_the_node_is_started_is_counted_and_the_node_completes_when_started)
{
    eagernode e(&flags);
    ASSERT_TRUE(e.build(work(dir.path(), false)));
    e.loopfirst.eager = true;
    e.child->notifyparent();
    EXPECT_EQ(e.top->reported, 0);
    EXPECT_EQ(e.n->ncollected, 1);
    EXPECT_FALSE(e.n->do_stuff());
    ASSERT_EQ(e.top->reported, 1);
    EXPECT_EQ(e.top->childerror, 0);
    EXPECT_EQ(e.loopfirst.loop(), 0);
}

// The hidden directory stand-in: records its arguments and reports at once.
struct hiddenlog {
    int calls = 0;
    int64_t index = -1;
    std::string path;
    bool container = true;
    kptest::toproot *root = nullptr;
    int rootreports = -1; // the root's reports when the hidden directory ran
};
hiddenlog *hidden = nullptr;

class hiddencycle : public BackCycle
{
  public:
    hiddencycle(cycle *p, workelem *w) : BackCycle(p, nullptr, w) {}
    ~hiddencycle() override { delete info; }
    void onqueued() override { add(context::K_DIR, this); }
    void init() override
    {
        hidden->rootreports = hidden->root->reported;
        notifyparent();
    }
};

TEST_F(manualnode, the_top_node_adds_the_hidden_directory_into_its_container_and_completes_after_it)
{
    // Without a container the hidden directory's entries could go nowhere:
    // it is not started, the node says so and fails rather than report it stored.
    for (bool withcontainer : {true, false}) {
        SCOPED_TRACE(withcontainer ? "with a container" : "without one");
        TearDown();
        ASSERT_NO_FATAL_FAILURE(SetUp());
        hiddenlog log;
        log.root = root;
        hidden = &log;
        nbackdir_manual_unc::starthidden = [](nbackdir_manual_unc *n, workelem *w, int64_t index, int64_t,
                                              bool) -> cycle * {
            hidden->calls++;
            hidden->index = index;
            hidden->path = w->path.image('/').c_str();
            hidden->container = w->use_container && w->container;
            return new hiddencycle(n, w);
        };
        nbackdir_manual_unc *n = node(true, true);
        ucontainer::basep c;
        if (withcontainer) {
            c = ucontainer::basep(
                new qmsf_container(fileref(new kptest::reservingfile()), 0x201, 2, 1, nullptr, false));
            n->info->container = c;
        }
        emptydir(n, "only");
        n->do_file_finish();
        n->do_stuff();
        // The loop ends with the node's error when the hidden directory could not be written.
        EXPECT_EQ(ctx->loop() != 0, !withcontainer);
        EXPECT_EQ(log.calls, withcontainer ? 1 : 0);
        EXPECT_EQ(root->reported, 1);
        if (withcontainer) {
            EXPECT_EQ(log.index, 1); // after the one directory entry
            EXPECT_EQ(log.path, ".system_info");
            EXPECT_TRUE(log.container);
            EXPECT_EQ(log.rootreports, 0);
            EXPECT_FALSE(out.has("No container for the hidden directory"));
        } else {
            EXPECT_TRUE(out.has("No container for the hidden directory of '"));
        }
        hidden = nullptr;
    }
}

TEST_F(manualnode, do_direlem_makes_synthetic_and_looked_up_entries)
{
    std::string file = dir.file("f&amp;g");
    {
        FILE *f = fopen(file.c_str(), "w");
        fputs("12345", f);
        fclose(f);
    }
    flags.xmlunentitifyvqdpaths = true;
    nbackdir_manual_unc *n = node(false);
    uint32_t before = (uint32_t)::time(nullptr);
    DIRELEMp hidden, comp, real;
    EXPECT_EQ(n->do_direlem(".system_info", 48, 1, true, false, &hidden), 0);
    uint32_t after = (uint32_t)::time(nullptr);
    EXPECT_EQ(n->do_direlem("x", 16, 0, true, false, &comp), 1);
    EXPECT_EQ(n->do_direlem(file.c_str(), 0, 0, false, false, &real), 2);
    ASSERT_EQ(n->elements.size(), 3u);
    EXPECT_EQ(n->elements[2].get(), real.get());

    EXPECT_EQ(hidden->get_mode() & 0777, 0666);
    EXPECT_EQ(hidden->get_uid(), 0u);
    EXPECT_EQ(hidden->get_gid(), 0u);
    EXPECT_TRUE(hidden->isdir() && hidden->isinternal());
    EXPECT_GE(hidden->base_mtime(), before);
    EXPECT_LE(hidden->base_mtime(), after);
    EXPECT_TRUE(comp->isdir());
    EXPECT_FALSE(comp->isinternal());
    EXPECT_EQ(std::string(comp->getpath().image('/').c_str()), "x");
    EXPECT_EQ(real->file_size(), 5u);
    EXPECT_EQ(std::string(real->getname().c_str()), "f&g");

    flags.xmlunentitifyvqdpaths = false;
    flags.from_stdin = true;
    DIRELEMp piped;
    n->do_direlem("stdin", 0, 0, true, false, &piped);
    EXPECT_TRUE(piped->nodata());
    EXPECT_EQ(piped->file_size(), 0u);
    delete n;
}

TEST_F(manualnode, a_collected_child_gives_its_element_its_hash_and_size)
{
    nbackdir_manual_unc *n = node(false);
    n->do_direlem("a", 16, 0, true, false, nullptr);
    n->do_direlem("b", 16, 0, true, false, nullptr);
    kptest::recordcycle child(n, ctx);
    unsigned char bytes[20] = {9, 8, 7};
    child.hash = hashcode(bytes);
    child.spare = 4242;
    child.offset = 1;
    EXPECT_EQ(n->modify_child_de(&child), 1);
    EXPECT_EQ(n->elements[1]->gethash(), child.hash);
    EXPECT_EQ(n->elements[1]->file_size(), 4242u);
    EXPECT_EQ(n->elements[1]->recordsize(), 4242u);
    EXPECT_TRUE(n->elements[0]->gethash().isnull());
    child.parent = nullptr;
    delete n;
}

} // namespace
