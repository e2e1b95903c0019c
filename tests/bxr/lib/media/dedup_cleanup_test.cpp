// The clean-up of de-duplication nodes over node resources in memory and the
// node tool's stand-in (reached through the remote execution client's
// stand-in, the nodes being other hosts): which scheduled labels each pass
// deletes (a replication node's own pass leaves replica labels to the
// source's replication pass, which leaves out what failed on the source),
// the batches, the done labels recorded, and the failures collected.
#include "bxr/lib/media/dedup_cleanup.h"
#include "tests/bxr/lib/media/dedup_bin.h"
#include "tests/bxr/lib/media/dedup_nodes.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace
{

// Each test gets its own nodes in memory. A test declares nodes with node(), runs a clean-up, then
// compares runs(), which shows what was sent to the hosts, with deleted(), which shows what was
// recorded on the resources.
class DedupCleanup : public kptest::DedupBin
{
  protected:
    // Made once the name lookups are set up: it asks for this installation's server.
    std::unique_ptr<kptest::dedup_nodes> holder;
    // Borrowed from holder, so it is valid from the end of SetUp until TearDown resets holder.
    kptest::dedup_nodes *nodesp = nullptr;

    void SetUp() override
    {
        // The base set-up has to come first, because the constructor of dedup_nodes already needs
        // the name lookups.
        DedupBin::SetUp();
        holder.reset(new kptest::dedup_nodes);
        nodesp = holder.get();
        put("deletions.bxrexec", "");
    }
    void TearDown() override
    {
        // Released in the reverse order of SetUp, while what the base fixture set up is still in
        // place.
        holder.reset();
        DedupBin::TearDown();
    }
    // The credentials go to mem.res.back(), so this relies on the new resource being the last one
    // in the list. The clean-up reads them back when it builds the node tool's command.
    void node(const char *name, const std::vector<std::string> &scheduled, const char *replica = nullptr)
    {
        nodesp->node(name, scheduled, replica);
        attrlist_set(&nodesp->mem.res.back()->res_attrs, "remote user", "admin");
        attrlist_set(&nodesp->mem.res.back()->res_attrs, "password", "pw");
    }
    // Values are gathered from each resource of that name, in list order and with duplicates kept,
    // so a label recorded twice shows up twice. An unknown node or a missing attribute gives an
    // empty list.
    std::vector<std::string> deleted(const char *name)
    {
        std::vector<std::string> out;
        for (resource *r : nodesp->mem.res) {
            const char *n = attrlist_getvalue(r->res_attrs, "name");
            if (n == nullptr || strcmp(n, name) != 0) continue;
            attr *a = attrlist_find(r->res_attrs, DEDUP_DELETED_ATTR);
            for (val *v = a != nullptr ? a->values : nullptr; v != nullptr; v = v->next)
                out.push_back(v->text);
        }
        return out;
    }
    // The hosts and labels of every node tool run, in order.
    std::vector<std::string> runs()
    {
        // Runs are numbered from 1. The recorded arguments look like "-c|dd1.invalid", and
        // substr(3) drops the leading "-c|", which leaves the host alone.
        std::vector<std::string> out;
        for (int i = 1; i <= calls("bxrexec"); i++)
            out.push_back(argv_of("bxrexec", i).substr(3) + ": " + labels_of("bxrexec", i));
        return out;
    }
};

std::string own(int id)
{
    return std::to_string(id) + "=/dom:leaf:1:2";
}

// The same id as own(id) under a replica path: own(2) and replica(2) both start with "2=", which
// is what lets a failure on the source be matched to the label on its replica.
std::string replica(int id)
{
    return std::to_string(id) + "=/REPLICATE/dd1.invalid/dom:leaf:1:2";
}

// Covers a source and its replica in one full clean-up: three runs come out of two nodes, since
// the replica is visited for its source and again for itself.
TEST_F(DedupCleanup, ReplicaLabelsGoToTheSourcesReplicationPass)
{
    node("dd1.invalid", {own(1), own(2), own(3)}, "rep1.invalid");
    node("rep1.invalid", {replica(1), replica(2), replica(3), own(9)});
    put("st.2", "4"); // fails on dd1, and so is not asked of its replica
    testing::internal::CaptureStderr();
    errinfo *e = dedup_backup_cleanup(&nodesp->mem.db);
    std::string err = testing::internal::GetCapturedStderr();
    // A label that fails on the node is not an error of the clean-up as a whole. It is reported on
    // stderr and left out of the done labels.
    EXPECT_EQ(e, nullptr) << (e ? e->text : "");
    err_free(e);
    // Label 2 failed on dd1, so the second run carries replicas 1 and 3 without 2. That run also
    // takes own(9), which is no replica label. The third run is the replica node's own pass, where
    // the replica labels drop out and 9 remains, so 9 is sent a second time.
    EXPECT_EQ(runs(), (std::vector<std::string>{
                          "dd1.invalid: " + own(1) + "|" + own(2) + "|" + own(3),
                          "rep1.invalid: " + replica(1) + "|" + replica(3) + "|" + own(9),
                          "rep1.invalid: " + own(9),
                      }));
    EXPECT_EQ(deleted("dd1.invalid"), (std::vector<std::string>{own(1), own(3)}));
    // Label 9 is recorded once for each of the two runs that deleted it; the append does not
    // filter duplicates.
    EXPECT_EQ(deleted("rep1.invalid"), (std::vector<std::string>{replica(1), replica(3), own(9), own(9)}));
    EXPECT_NE(err.find("save-set ID '2' is \"msg of 2\""), std::string::npos) << err;
    // The node tool got the node's credentials.
    EXPECT_NE(env_of("bxrexec", "RCMD").find("-u admin -p pw -N"), std::string::npos);
}

// Two neighbouring failures must both be skipped, so that 1 and 4 of the four replica labels
// remain.
TEST_F(DedupCleanup, FailuresOfTheSourceAreLeftOutTogether)
{
    node("dd1.invalid", {own(1), own(2), own(3), own(4)}, "rep1.invalid");
    node("rep1.invalid", {replica(1), replica(2), replica(3), replica(4)});
    put("st.2", "1");
    put("st.3", "1");
    testing::internal::CaptureStderr();
    errinfo *e = dedup_backup_cleanup(&nodesp->mem.db);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(e, nullptr);
    std::vector<std::string> r = runs();
    // Stops the test before r[1] is read. Two runs are right here: the replica node holds nothing
    // but replica labels, so its own pass has nothing to send and starts no tool.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1], "rep1.invalid: " + replica(1) + "|" + replica(4));
}

// Forty labels have to be split over several tool runs, while a node without labels must not start
// the tool.
TEST_F(DedupCleanup, BatchesAndEmptyLists)
{
    std::vector<std::string> many;
    for (int i = 1; i <= 40; i++)
        many.push_back(own(i));
    node("dd1.invalid", many);
    node("dd2.invalid", {});
    vallist failed = nullptr;
    EXPECT_EQ(dedup_backup_cleanup_server(&nodesp->mem.db, "dd1.invalid", &failed, DEDUP_PASS_NODE, nullptr,
                                          nullptr),
              nullptr);
    ASSERT_EQ(calls("bxrexec"), 3);
    std::vector<int> sizes;
    for (int i = 1; i <= 3; i++) {
        std::string l = labels_of("bxrexec", i);
        // Labels are joined with '|', so 18 bars mean 19 labels. With 40 labels the runs take 19,
        // 19 and 2.
        sizes.push_back((int)std::count(l.begin(), l.end(), '|') + 1);
    }
    EXPECT_EQ(sizes, (std::vector<int>{19, 19, 2}));
    EXPECT_EQ(deleted("dd1.invalid").size(), 40u);
    EXPECT_EQ(failed, nullptr);

    // Clears the three recorded calls; otherwise the count of 0 below could not hold.
    reset();
    EXPECT_EQ(dedup_backup_cleanup_server(&nodesp->mem.db, "dd2.invalid", &failed, DEDUP_PASS_NODE, nullptr,
                                          nullptr),
              nullptr);
    // A name without a resource counts as a node with nothing scheduled: no error and no run.
    EXPECT_EQ(dedup_backup_cleanup_server(&nodesp->mem.db, "nowhere.invalid", &failed, DEDUP_PASS_NODE,
                                          nullptr, nullptr),
              nullptr);
    EXPECT_EQ(calls("bxrexec"), 0);
}

TEST_F(DedupCleanup, EveryStatusFailed)
{
    // Nothing is scheduled on the node, because the labels are handed straight to the delete
    // functions below.
    node("dd1.invalid", {});
    vallist labels = nullptr;
    for (int i = 1; i <= 3; i++) {
        vallist_add(&labels, own(i).c_str());
        put("st." + std::to_string(i), "2");
    }
    vallist failed = nullptr;
    testing::internal::CaptureStderr();
    // The call succeeds although no label was deleted. The failures come back through the list,
    // which the caller frees.
    EXPECT_EQ(dedup_backup_delete(&nodesp->mem.db, "dd1.invalid", labels, &failed), nullptr);
    testing::internal::GetCapturedStderr();
    std::vector<std::string> f;
    for (val *v = failed; v != nullptr; v = v->next)
        f.push_back(v->text);
    EXPECT_EQ(f, (std::vector<std::string>{own(1), own(2), own(3)}));
    EXPECT_EQ(deleted("dd1.invalid"), std::vector<std::string>{});
    vallist_free(failed);

    // The id form: the failed save-set ids, first status first.
    dedup_ssid_elem *ids = nullptr;
    kpui_t k[3];
    vallist idlabels = nullptr;
    for (int i = 0; i < 3; i++) {
        // Three ids, 500 to 502. Their printed form serves both as the id part of the label and in
        // the name of the status file, so the two must come from the same string.
        kpui_create64(&k[i], KPUI_TYPE_SAVESET, 500 + i);
        char buf[KPUI_STRING_SIZE];
        std::string id = kpui_to_string(&k[i], buf, 1);
        vallist_add(&idlabels, (id + "=/dom:leaf:1:2").c_str());
        // The middle id succeeds and the outer two fail, so the list must hold k[0] and then k[2],
        // with nothing after them.
        put("st." + id, i == 1 ? "0" : "5");
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(dedup_backup_delete_ex(&nodesp->mem.db, "dd1.invalid", idlabels, &ids), nullptr);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(ids, nullptr);
    EXPECT_EQ(kpui_cmp(&ids->id, &k[0]), 0);
    ASSERT_NE(ids->next, nullptr);
    EXPECT_EQ(kpui_cmp(&ids->next->id, &k[2]), 0);
    EXPECT_EQ(ids->next->next, nullptr);
    free_dedup_ssid_elems(ids);
    vallist_free(idlabels);

    // Without status lines at all: 86651.
    put("drop.1", "");
    put("drop.2", "");
    put("drop.3", "");
    testing::internal::CaptureStderr();
    // The list for failed labels may be null. Here none of the three labels gets a status line,
    // which is an error of the call, unlike a status that says failed.
    errinfo *e = dedup_backup_delete(&nodesp->mem.db, "dd1.invalid", labels, nullptr);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 86651);
    err_free(e);
    // No node resource: the credentials' error.
    e = dedup_backup_delete(&nodesp->mem.db, "dd9.invalid", labels, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 69537);
    err_free(e);
    vallist_free(labels);
}

TEST_F(DedupCleanup, WhichLabelsAPassLeavesOut)
{
    // The tree has to be zeroed before it is built, since a local variable starts with undefined
    // contents.
    btree tree;
    memset(&tree, 0, sizeof tree);
    vallist failed = nullptr;
    vallist_add(&failed, own(2).c_str());
    // Matching goes by id, not by whole label: the tree holds "2=/dom:leaf:1:2", yet
    // "2=/REPLICATE/x" is left out because both have id 2.
    build_dedup_ssid_btree(&tree, failed);
    struct {
        int kind;
        const char *label;
        const btree *tree;
        // 1 means the pass leaves the label out. A replica node's pass also leaves out a null
        // label, and a replication pass without a tree leaves out nothing by id.
        int out;
    } cases[] = {{DEDUP_PASS_NODE, "1=/REPLICATE/x", nullptr, 0},
                 {DEDUP_PASS_REPLICA_NODE, "1=/REPLICATE/x", nullptr, 1},
                 {DEDUP_PASS_REPLICA_NODE, "1=/dom:a", nullptr, 0},
                 {DEDUP_PASS_REPLICA_NODE, nullptr, nullptr, 1},
                 {DEDUP_PASS_REPLICAS, "2=/REPLICATE/x", &tree, 1},
                 {DEDUP_PASS_REPLICAS, "3=/REPLICATE/x", &tree, 0},
                 {DEDUP_PASS_REPLICAS, "2=/REPLICATE/x", nullptr, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(label_excluded_from_pass(c.kind, c.label, "dd1", c.tree), c.out)
            << (c.label ? c.label : "-");
    free_dedup_ssid_btree(&tree);
    vallist_free(failed);
}

} // namespace
