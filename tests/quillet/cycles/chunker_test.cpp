// Chunkers, the hash tree, the collator and the chunk, tree and atom cycles
// driven through the context's loop.
#include "quillet/base/runstage.h"
#include "quillet/cycles/backatom.h"
#include "quillet/cycles/backchunk.h"
#include "quillet/cycles/backtree.h"
#include "quillet/cycles/chunker.h"
#include "quillet/cycles/collator.h"
#include "quillet/io/dataregions.h"
#include "quillet/run/backstats.h"
#include "tests/quillet/run/runfixture.h"

#include <random>
#include <vector>

namespace
{

fileref randomdata(uint32_t n, unsigned seed)
{
    // The standard fixes the output of mt19937 for a given seed, so each test sees the same bytes
    // on every platform and a failure can be repeated.
    std::mt19937 gen(seed);
    std::vector<unsigned char> b(n);
    for (auto &c : b)
        c = (unsigned char)gen();
    fileref f;
    f.create_filemem_copy(b.data(), n);
    return f;
}

// 28-byte recipe8 entries whose hash starts with the given little-endian word.
fileref entries(const std::vector<uint32_t> &words)
{
    fileref f;
    f.create_filelist(0, true);
    for (uint32_t w : words) {
        unsigned char e[28] = {};
        // Writes the low byte first: 0x4000000 becomes 00 00 00 04. The other 24 bytes of the
        // entry stay zero.
        for (int i = 0; i < 4; i++)
            e[i] = (unsigned char)(w >> (8 * i));
        f.append(e, 28);
    }
    return f;
}

std::vector<int32_t> cutall(chunker &c)
{
    std::vector<int32_t> out;
    fileref chunk;
    // Ends at the first result that is not positive, meaning no further boundary was found. The
    // bytes after the last cut stay in the chunker, so the sizes returned may add up to less than
    // was appended.
    for (int32_t n; (n = c.find_sticky(chunk)) > 0;)
        out.push_back(n);
    return out;
}

// The owner of a test element: finishes the loop when every tree cycle forked
// to it has reported.
class ownercycle : public kptest::recordcycle
{
  public:
    using recordcycle::recordcycle;
    void childdone(cycle *child) override
    {
        // A null child is not a report but a request to test the condition again. It is needed
        // when forksdone is set after the last tree has reported, since no further report would
        // then come to end the loop.
        if (child != nullptr) ncollected++;
        if (forksdone && ncollected == nforked) add(context::K_DONE, nullptr);
    }
};

class chunking : public kptest::runfixture
{
  protected:
    // The expected boundaries in the tests below were worked out for these sizes; changing one
    // here invalidates those lists. Fixed sizes are 0, so chunking by content is in force unless a
    // test sets them.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(runfixture::SetUp());
        flags.minchunksize = 1000;
        flags.threshold = 30000;
        flags.maxchunksize = 65378;
        flags.mincompsize = 96;
        flags.compthreshold = 1152;
        flags.fixedatomsize = 0;
        flags.fixedcomposite = 0;
        flags.compress = 0;
        flags.depth = 2;
    }
};

TEST_F(chunking, composite_boundaries_follow_the_breakpoint_rule_in_unsigned_words)
{
    // Expected cuts computed with a separate script from the rule: after each
    // 28-byte entry g grows by 28; from mincompsize on, the entry cuts when
    // ((h-1)^h)*28 + g, wrapped to 32 bits and read as signed, exceeds 1152.
    struct row {
        std::vector<uint32_t> words;
        std::vector<int32_t> cuts;
    };
    std::vector<uint32_t> mixed;
    for (int i = 0; i < 8; i++)
        for (uint32_t w : {0x10u, 0x1u, 0x80000000u, 0u, 0x4000000u, 0x2u, 0x100u, 0x3u})
            mixed.push_back(w);
    // For word 0 the sum is g - 28, which first exceeds 1152 at 43 entries, 1204 bytes. For word 1
    // it is g + 28, first reached at 41 entries, 1148 bytes. For 1 << 25 the product is large and
    // positive, so each cut comes as soon as the minimum of 96 is passed, at 4 entries or 112
    // bytes: 12 cuts from 50 entries, with 2 left over. In the mixed list 0x100 makes every cut,
    // first as entry 7 and then every 8 entries.
    const row rows[] = {
        {mixed, {196, 224, 224, 224, 224, 224, 224, 224}},
        {std::vector<uint32_t>(50, 0u), {1204}},   // a zero word counts as -1
        {std::vector<uint32_t>(50, 1u), {1148}},   // 41 entries
        {std::vector<uint32_t>(50, 1u << 26), {}}, // the product wraps negative
        {std::vector<uint32_t>(50, 1u << 25), std::vector<int32_t>(12, 112)},
    };
    for (const row &r : rows) {
        composite_chunker c(flags, nullptr, hashtype_recipe8, nullptr);
        c.append_init(entries(r.words));
        EXPECT_EQ(cutall(c), r.cuts) << r.words.size();
    }
    composite_chunker empty(flags, nullptr, hashtype_recipe8, nullptr);
    fileref out;
    // With nothing appended the answer is 0, the same as for data that holds no boundary.
    EXPECT_EQ(empty.find_sticky(out), 0);
}

// Bytes of a small linear congruential generator, as stickyrule.py makes them.
fileref lcgdata(uint32_t n)
{
    std::vector<unsigned char> b(n);
    uint32_t x = 1;
    for (auto &c : b) {
        // State is kept to 31 bits and bits 16 to 23 are taken, as the low bits of such a
        // generator repeat after short periods. The first state is 0x41C67EA6, so the first byte
        // is 0xC6. The script has to do the same arithmetic, or the expected sizes no longer
        // apply.
        x = (x * 1103515245u + 12345u) & 0x7fffffffu;
        c = (unsigned char)(x >> 16);
    }
    fileref f;
    f.create_filemem_copy(b.data(), n);
    return f;
}

TEST_F(chunking, content_defined_boundaries_match_an_independent_implementation)
{
    // Expected sizes printed by tests/quillet/cycles/stickyrule.py.
    struct row {
        int32_t min, threshold;
        std::vector<int32_t> cuts;
        int32_t left;
    };
    // Cuts and remainder add up to the 120000 bytes: the first six make 116190 and 3810 are left.
    // Lowering the threshold to 4000 moves the boundaries themselves and does not just split the
    // larger chunks, while a minimum of 0 gives the same result as 1000.
    const row rows[] = {
        {1000, 30000, {16978, 19556, 24074, 28695, 11169, 15718}, 3810},
        {1000,
         4000,
         {1012, 2201, 2236, 2245, 2466, 2827, 2072, 1919, 3850, 1572, 1236, 1334, 3096, 2938,
          1034, 2498, 1998, 1627, 3232, 2121, 1299, 2372, 2125, 1750, 1219, 1908, 3006, 3178,
          3030, 1179, 2211, 3701, 3910, 2177, 2306, 3408, 2284, 2616, 2110, 2077, 3509, 1557,
          1197, 2391, 2775, 1656, 2192, 3077, 1614, 1125, 3352, 2754, 1201},
         220},
        {0, 30000, {16978, 19556, 24074, 28695, 11169, 15718}, 3810},
    };
    for (const row &r : rows) {
        flags.minchunksize = r.min;
        flags.threshold = r.threshold;
        sticky_atom_chunker c(flags, nullptr, 1, nullptr, 0);
        c.append_init(lcgdata(120000));
        EXPECT_EQ(cutall(c), r.cuts) << r.min << "/" << r.threshold;
        EXPECT_EQ(c.available(), r.left);
    }
}

TEST_F(chunking, content_defined_chunks_stay_within_bounds_and_resume_across_pushes)
{
    fileref data = randomdata(400000, 3);
    sticky_atom_chunker whole(flags, nullptr, 1, nullptr, 0);
    whole.append_init(data);
    std::vector<int32_t> a = cutall(whole);
    ASSERT_GT(a.size(), 5u);
    int64_t sum = 0;
    for (int32_t n : a) {
        EXPECT_GE(n, 1002);
        EXPECT_LE(n, 30000);
        sum += n;
    }
    // What was not cut is still held, so no byte may be lost or counted twice.
    EXPECT_EQ(sum + whole.available(), 400000);

    // The same data pushed in small pieces gives the same boundaries.
    sticky_atom_chunker pieces(flags, nullptr, 1, nullptr, 0);
    std::vector<int32_t> b;
    // A chunk may take up to 30000 bytes, more than four pieces, so the search has to carry its
    // state from one push to the next. The last piece is short: 57 pieces of 7000 make 399000,
    // which leaves 1000.
    for (uint32_t off = 0; off < 400000; off += 7000) {
        fileref part;
        part.create_filemem_copy((const unsigned char *)data.data() + off, std::min(7000u, 400000 - off));
        pieces.append_init(part);
        std::vector<int32_t> more = cutall(pieces);
        b.insert(b.end(), more.begin(), more.end());
    }
    EXPECT_EQ(a, b);

    flags.threshold = 0; // never cuts
    sticky_atom_chunker none(flags, nullptr, 1, nullptr, 0);
    none.append_init(data);
    EXPECT_TRUE(cutall(none).empty());
}

TEST_F(chunking, a_stopped_run_makes_the_next_cut_throw)
{
    sticky_atom_chunker c(flags, nullptr, 1, nullptr, 0);
    // No chunk exceeds 30000 bytes, so 100000 bytes would surely yield a cut in a running state;
    // the exception below is due to the stop and not to missing data.
    c.append_init(randomdata(100000, 4));
    RunStage::current().startTermination(171, "test", false);
    fileref out;
    EXPECT_THROW(c.find_sticky(out), connerror);
}

TEST_F(chunking, fixed_chunks_realign_to_the_grid)
{
    flags.fixedatomsize = 8192;
    flags.migratethreshold = 1;
    fixed_atom_chunker c(flags, nullptr, 1, nullptr, 0);
    c.append_init(randomdata(4096, 5));
    fileref out;
    ASSERT_EQ(c.find_sticky(out), 0);
    // The 4096 bytes already held plus 30000 make 34096. The first chunk is only 4096 bytes, which
    // brings the offset from 4096 to 8192; three full chunks follow and 5424 bytes remain uncut.
    c.buffer->bufferOffset = 4096; // as if the stream began half a chunk in
    c.append_init(randomdata(30000, 6));
    EXPECT_EQ(cutall(c), (std::vector<int32_t>{4096, 8192, 8192, 8192}));
}

TEST_F(chunking, two_atomic_chunks_make_a_narrowed_composite_root)
{
    flags.fixedatomsize = 20000;
    flags.degenerate = true;
    ownercycle owner(nullptr, ctx);
    owner.ignorechildren = true;
    chunker *c = chunker::pick_atomic(flags, nullptr, &owner, 25000);
    fileref data = randomdata(25000, 8);
    c->append(data, nullptr);
    // Starts as true so that the check below proves flush_tree changed it: with two chunks the
    // root is a composite, not the data itself.
    bool isroot = true;
    hashcode root = c->flush_tree(nullptr, isroot);
    EXPECT_FALSE(isroot);

    // The root is the recipe2 chunk (h1, 20000), (h2, 25000).
    fileref a, b;
    a.create_filemem_copy(data.data(), 20000);
    b.create_filemem_copy((const unsigned char *)data.data() + 20000, 5000);
    hashcode h1, h2;
    a.hash(h1);
    b.hash(h2);
    fileref recipe;
    recipe.create_filelist(0, true);
    // Each entry carries the offset at which its chunk ends, not the chunk's length: the second
    // chunk is 5000 bytes long but is entered as 25000.
    for (auto [h, end] : {std::pair{h1, 20000}, std::pair{h2, 25000}}) {
        compentry e(hashtype_recipe2);
        e.sethash(h);
        e.setsize(end, false);
        recipe.append_fileref(e.data());
    }
    hashcode want;
    recipe.hash(want);
    EXPECT_EQ(root, want);
    EXPECT_EQ(c->parent->kind, hashtype_recipe2);

    // Set only after flush_tree, which forks the tree cycles. The loop then ends with the last
    // tree's report, and the live count of 0 shows that the nodes were freed by then.
    owner.forksdone = 1;
    EXPECT_EQ(ctx->loop(), 0);
    EXPECT_EQ(chunktree::node::livecount(), 0);
    delete c;
}

TEST_F(chunking, an_empty_element_hashes_to_empty_data_as_its_own_root)
{
    sticky_atom_chunker c(flags, nullptr, 1, nullptr, 0);
    // Starts at the opposite of the expected value: with no data there is no composite above, so
    // the hash of zero bytes is itself the root.
    bool isroot = false;
    hashcode h = c.flush_tree(nullptr, isroot);
    fileref none;
    none.create_filemem(0);
    hashcode want;
    none.hash(want);
    EXPECT_TRUE(isroot);
    EXPECT_EQ(h, want);
}

TEST_F(chunking, the_collator_enters_out_of_order_answers_in_order_and_flushes_once)
{
    flags.fixedatomsize = 1000;
    flags.degenerate = true;
    fileref data = randomdata(3000, 9);
    hashcode hs[3];
    fileref parts[3];
    for (int i = 0; i < 3; i++) {
        parts[i].create_filemem_copy((const unsigned char *)data.data() + 1000 * i, 1000);
        parts[i].hash(hs[i]);
    }
    hashcode results[2];
    // The first round adds the answers in sequence and finishes last; the second finishes first
    // and adds 2, 0, 1. Both must give the same root.
    for (int order = 0; order < 2; order++) {
        ownercycle owner(nullptr, ctx);
        chunker *c = chunker::pick_atomic(flags, nullptr, &owner, 3000);
        collator coll(c);
        // Sequence numbers are drawn before any answer comes in. The collator can then tell which
        // are still outstanding, and it holds an early answer back until its predecessors are
        // there.
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(coll.nextsequence(), i);
        if (order == 0) {
            for (int i = 0; i < 3; i++)
                coll.add(hs[i], 1, parts[i], 1000, i);
            EXPECT_FALSE(coll.flushed());
            coll.finish();
        } else {
            // Finishing alone does not flush while answers are missing. Answer 2 has to wait, and
            // after 0 number 1 is still open; adding 1 completes the sequence and brings the
            // flush.
            coll.finish();
            coll.add(hs[2], 1, parts[2], 1000, 2);
            coll.add(hs[0], 1, parts[0], 1000, 0);
            EXPECT_FALSE(coll.flushed());
            coll.add(hs[1], 1, parts[1], 1000, 1);
        }
        EXPECT_TRUE(coll.flushed());
        uint8_t atomic = 1;
        coll.result(results[order], atomic);
        EXPECT_EQ(atomic, 0);
        owner.forksdone = 1;
        EXPECT_EQ(ctx->loop(), 0);
        delete c;
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(chunktree::node::livecount(), 0);
}

TEST_F(chunking, chunk_cycles_hash_through_the_loop_and_the_tree_is_answered_locally)
{
    // Not degenerate: every presence query is answered "not present" and the
    // tree's data message is refused, as no dedup server keeps it: the tree
    // ends with its error set, never as stored. Degenerate: nothing is sent
    // and the tree ends clean.
    struct row {
        bool degenerate, consolidate;
    };
    // Every combination runs in full, so consolidation must not change how many cycles report or
    // whether the tree ends with an error.
    for (row r : {row{true, false}, row{true, true}, row{false, false}, row{false, true}}) {
        SCOPED_TRACE(testing::Message() << "degenerate " << r.degenerate << " consolidate " << r.consolidate);
        flags.fixedatomsize = 4096;
        flags.degenerate = r.degenerate;
        flags.consolidate = r.consolidate;
        ownercycle owner(nullptr, ctx);
        chunker *c = chunker::pick_atomic(flags, nullptr, &owner, 20000);
        collator coll(c);
        c->append_init(randomdata(20000, 10));
        int spawned = 0;
        for (fileref chunk; !(chunk = c->nextchunk()).isnull(); spawned++)
            new backchunk(&owner, c, chunk, 1, &coll);
        // Four chunks of 4096 take 16384 of the 20000 bytes. The remaining 3616 are less than a
        // chunk and stay in the chunker until the collator flushes it.
        EXPECT_EQ(spawned, 4);
        // The tail goes through the flush; the owner waits for every cycle.
        owner.nforked += spawned;
        struct finisher : kptest::recordcycle {
            using recordcycle::recordcycle;
            collator *coll = nullptr;
            ownercycle *owner = nullptr;
            void init() override
            {
                // The order matters: finish() may flush and fork tree cycles, so forksdone is set
                // only afterwards. The null report then ends the loop if everything had already
                // reported, which no real report would do any more.
                coll->finish();
                owner->forksdone = 1;
                owner->childdone(nullptr);
            }
        } *fin = new finisher(nullptr, ctx);
        fin->coll = &coll;
        fin->owner = &owner;
        fin->add(context::K_DIR, fin); // after every kind-2 step
        // The refused node's error reaches the loop's end.
        EXPECT_EQ(ctx->loop() != 0, !r.degenerate);
        EXPECT_TRUE(coll.flushed());
        EXPECT_EQ(owner.ncollected, owner.nforked);
        EXPECT_EQ(chunktree::node::livecount(), 0);
        EXPECT_EQ(owner.error != 0, !r.degenerate);
        EXPECT_EQ(out.has("No dedup server to store data outside a container"), !r.degenerate);
        delete fin;
        delete c;
        // Context, error state and captured output must not carry over to the next row. SetUp
        // follows at once so that the fixture's own closing TearDown again finds something to take
        // down.
        TearDown();
        ASSERT_NO_FATAL_FAILURE(SetUp());
    }
}

TEST_F(chunking, an_atom_is_stored_after_a_local_not_present_answer)
{
    struct row {
        bool degenerate, lookupfirst;
    };
    for (row r : {row{true, true}, row{false, true}, row{false, false}}) {
        flags.degenerate = r.degenerate;
        kptest::recordcycle parent(nullptr, ctx);
        parent.ignorechildren = true;
        fileref data = randomdata(500, 11);
        hashcode h;
        data.hash(h);
        new backatom(&parent, data, r.lookupfirst, h);
        parent.add(context::K_FILE, &parent);
        // The parent only records reports and does not end the loop, so a separate cycle does. Its
        // step is queued as K_DIR so that it runs behind the atom's.
        struct stopper : kptest::recordcycle {
            using recordcycle::recordcycle;
            void init() override { add(context::K_DONE, nullptr); }
        } stop(nullptr, ctx);
        stop.add(context::K_DIR, &stop);
        EXPECT_EQ(ctx->loop(), 0);
        // One child means the atom reported exactly once, whether or not it asked first.
        EXPECT_EQ(parent.children.size(), 1u);
        EXPECT_EQ(parent.error, 0);
    }
}

TEST_F(chunking, a_bad_transfer_answer_completes_the_atom_with_its_error_set)
{
    kptest::recordcycle parent(nullptr, ctx);
    parent.ignorechildren = true;
    fileref data = randomdata(100, 12);
    hashcode h;
    data.hash(h);
    backatom *a = new backatom(&parent, data, false, h);
    // Take the atom's own queued step off: the answer is handed in directly.
    delete static_cast<todoelem *>(ctx->todo_queue->dequeue());
    a->inlookup = 0;
    message bad = message::newbody(MSGNO_ADD_HASH_DATA);
    bad.seterror(19);
    a->response(bad);
    EXPECT_EQ(parent.children.size(), 1u);
    // The parent's error becomes 1; the code 19 from the message is not passed up as such.
    EXPECT_EQ(parent.error, 1);
}

TEST_F(chunking, tree_nodes_of_the_hidden_directory_are_counted_apart)
{
    flags.degenerate = true;
    for (bool hidden : {false, true}) {
        ctx->hiddendirinprogress = hidden;
        kptest::recordcycle parent(nullptr, ctx);
        parent.ignorechildren = true;
        backstats block;
        fileref data = randomdata(700, 13);
        hashcode h;
        data.hash(h);
        // The tree comes before its node because the node's constructor takes it; setup() then
        // hands the node to the tree. Neither is deleted here, and the live count at the end shows
        // that the node was released once the tree was done.
        backtree *t = new backtree(nullptr, false);
        chunktree::node *n = new chunktree::node(data, h, 1, 700, 1, nullptr, t);
        n->top = true;
        t->setup(&parent, n, &block, filestatsref());
        t->init(); // degenerate: done at once, counted on the way out
        EXPECT_EQ(parent.children.size(), 1u);
        // The same 700 bytes count as one atom in normal operation and as none while the hidden
        // directory is in progress.
        EXPECT_EQ(block.atomcount(), hidden ? 0.0 : 1.0) << "hidden directory in progress: " << hidden;
    }
    ctx->hiddendirinprogress = false;
    EXPECT_EQ(chunktree::node::livecount(), 0);
}

} // namespace
