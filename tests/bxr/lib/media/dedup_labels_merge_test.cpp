// The bookkeeping of de-duplication labels after a clean-up: the id tree of
// a label list (first label of an id wins, removal, rebuilt list in
// descending id order), the merge of every node's deleted labels out of its
// scheduled ones with its retries, the done-label appends, the node
// credentials, the batches of a label list, and the deletion checks of one
// save set.
#include "bxr/lib/media/dedup_labels.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "tests/bxr/lib/media/dedup_nodes.h"
#include "tests/bxr/lib/media/mmdb_standin.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using kptest::make_dedup;

// Copies the texts, so the result stays valid after the list is freed or changed.
std::vector<std::string> list_of(vallist l)
{
    std::vector<std::string> out;
    for (val *v = l; v != nullptr; v = v->next)
        out.push_back(v->text);
    return out;
}

// The caller owns the list and has to free it. An empty vector gives null, which is how an empty
// list looks.
vallist make(const std::vector<std::string> &v)
{
    vallist l = nullptr;
    for (const auto &s : v)
        vallist_add(&l, s.c_str());
    return l;
}

// Collects over each resource of that name; a missing resource and a missing or empty attribute
// both give an empty vector.
std::vector<std::string> attr_values(kptest::dedup_nodes &nodes, const char *name, const char *attr_name)
{
    std::vector<std::string> out;
    for (resource *r : nodes.mem.res) {
        const char *n = attrlist_getvalue(r->res_attrs, "name");
        if (n == nullptr || strcmp(n, name) != 0) continue;
        attr *a = attrlist_find(r->res_attrs, attr_name);
        for (val *v = a != nullptr ? a->values : nullptr; v != nullptr; v = v->next)
            out.push_back(v->text);
    }
    return out;
}

// The name set-up runs before the test bodies, which is where the dedup_nodes objects are made.
struct DedupMerge : ::testing::Test {
    void SetUp() override { kptest::name_v6_loopback(); }
};

// The id is the part before the first '=', so "a=b=c" gives "a". Without a '=' the whole text is
// the id, and "=x" gives an empty string rather than null. The copy belongs to the caller.
TEST_F(DedupMerge, IdsOfLabels)
{
    struct {
        const char *label;
        const char *id;
    } cases[] = {{"12=/dom:leaf:1:2", "12"}, {"abc", "abc"}, {"=x", ""}, {"a=b=c", "a"}};
    for (const auto &c : cases) {
        char *id = copy_dedup_ssid(c.label);
        EXPECT_STREQ(id, c.id) << c.label;
        free(id);
    }
    EXPECT_EQ(copy_dedup_ssid(nullptr), nullptr);
}

TEST_F(DedupMerge, TreeKeepsTheFirstLabelOfAnIdAndRebuildsDescending)
{
    btree tree;
    memset(&tree, 0, sizeof tree);
    vallist labels = make({"3=/d:c:1:1", "1=/d:a:1:1", "3=/d:second:1:1", "2=/d:b:1:1", "5=/d:e:1:1"});
    ASSERT_EQ(build_dedup_ssid_btree(&tree, labels), nullptr);
    // Five labels but four ids, because 3 occurs twice.
    EXPECT_EQ(tree.count, 4);
    dedup_ssid_node *n = find_dedup_ssid_node(&tree, "3");
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->label, "3=/d:c:1:1");
    EXPECT_EQ(find_dedup_ssid_node(&tree, "4"), nullptr);
    free_dedup_ssid_btree(&tree);
    // Freeing also empties the tree itself, so a lookup afterwards finds nothing instead of
    // touching freed nodes.
    EXPECT_EQ(tree.root, nullptr);
    EXPECT_EQ(find_dedup_ssid_node(&tree, "3"), nullptr);

    // The deleted labels leave the scheduled list, which comes back in descending id order.
    vallist deleted = make({"3=/d:c:1:1", "5=/d:e:1:1"});
    // The list is replaced through the pointer. Both labels with id 3 disappear, since the tree
    // kept just the first of them and that one is now removed. What is left comes back as 2, 1.
    EXPECT_EQ(clean_dedup_ssid_done(&labels, deleted), 1);
    EXPECT_EQ(list_of(labels), (std::vector<std::string>{"2=/d:b:1:1", "1=/d:a:1:1"}));
    vallist_free(deleted);

    // A deleted label that is not scheduled, or that is not a label, makes the result false.
    deleted = make({"1=/d:a:1:1", "9=/d:z:1:1", "=bad"});
    // The false result does not undo the work: label 1 was scheduled and is gone, and the two
    // entries that match nothing are passed over.
    EXPECT_EQ(clean_dedup_ssid_done(&labels, deleted), 0);
    EXPECT_EQ(list_of(labels), std::vector<std::string>{"2=/d:b:1:1"});
    vallist_free(deleted);
    vallist_free(labels);
}

// A batch takes one label less than the count asked for, but at least one, so that the loop always
// moves on. 45 by 20 gives 19, 19 and 7; counts of 1 and 0 both give single labels.
TEST_F(DedupMerge, BatchesOfALabelList)
{
    struct {
        int n, count;
        std::vector<int> batches;
    } cases[] = {{45, 20, {19, 19, 7}}, {40, 20, {19, 19, 2}}, {19, 20, {19}},         {3, 2, {1, 1, 1}},
                 {2, 1, {1, 1}},        {0, 20, {}},           {5, 0, {1, 1, 1, 1, 1}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " by " + std::to_string(c.count));
        vallist l = nullptr;
        for (int i = 0; i < c.n; i++)
            vallist_add(&l, std::to_string(i).c_str());
        std::vector<int> got;
        // Runs on across the batches, so a label that is lost, repeated or out of order shows up
        // as a mismatch.
        int next = 0;
        while (l != nullptr) {
            vallist batch = nullptr;
            // Moves the batch out of the front of the list and leaves the rest in l. When l is
            // null there is nothing left to free but the batches.
            vallist_chunk(&l, &batch, c.count);
            std::vector<std::string> b = list_of(batch);
            got.push_back((int)b.size());
            for (const auto &s : b)
                EXPECT_EQ(s, std::to_string(next++));
            vallist_free(batch);
        }
        EXPECT_EQ(got, c.batches);
    }
}

TEST_F(DedupMerge, NodeCredentials)
{
    kptest::dedup_nodes nodes;
    nodes.node("dd1.invalid");
    attrlist_set(&nodes.mem.res.back()->res_attrs, "remote user", "admin");
    attrlist_set(&nodes.mem.res.back()->res_attrs, "password", "secret");
    nodes.node("dd2.invalid");
    // An empty user name is treated like a missing one: the call succeeds and returns null for it,
    // as it does for the password this node never got.
    attrlist_set(&nodes.mem.res.back()->res_attrs, "remote user", "");
    char *user = nullptr, *pw = nullptr;
    ASSERT_EQ(get_dedup_node_credentials(&nodes.mem.db, "dd1.invalid", &user, &pw), nullptr);
    EXPECT_STREQ(user, "admin");
    EXPECT_STREQ(pw, "secret");
    free(user);
    free(pw);
    ASSERT_EQ(get_dedup_node_credentials(&nodes.mem.db, "dd2.invalid", &user, &pw), nullptr);
    EXPECT_EQ(user, nullptr);
    EXPECT_EQ(pw, nullptr);
    struct {
        resdb *db;
        const char *node;
        int msgnum;
    } bad[] = {
        {&nodes.mem.db, "dd9.invalid", 69537}, {nullptr, "dd1.invalid", 86634}, {&nodes.mem.db, "", 86635}};
    for (const auto &b : bad) {
        // Preset to something other than null, so the checks below prove that a failing call
        // clears both. A caller may then free them without looking at the error.
        user = pw = (char *)"stale";
        errinfo *e = get_dedup_node_credentials(b.db, b.node, &user, &pw);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->stx.msgnum, b.msgnum);
        EXPECT_EQ(user, nullptr);
        EXPECT_EQ(pw, nullptr);
        err_free(e);
    }
}

// Follows labels through the full cycle: the done ones are appended to a node, the merge takes
// them out of the scheduled list and then empties the done list.
TEST_F(DedupMerge, DeletedLabelsAreMergedOutOfEveryNode)
{
    kptest::dedup_nodes nodes;
    nodes.node("dd1.invalid", {"1=/d:a:1:1", "2=/d:b:1:1", "3=/d:c:1:1"});
    nodes.node("dd2.invalid", {"7=/d:x:1:1"});
    vallist done = make({"2=/d:b:1:1"});
    ASSERT_EQ(insert_done_labels(&nodes.mem.db, "dd1.invalid", done), nullptr);
    EXPECT_EQ(attr_values(nodes, "dd1.invalid", DEDUP_DELETED_ATTR), std::vector<std::string>{"2=/d:b:1:1"});
    // The appended values do not depend on this list, so it can be freed before the merge reads
    // them.
    vallist_free(done);

    ASSERT_EQ(process_dedup_labels(&nodes.mem.db, 3), nullptr);
    // The rest is rebuilt from the id tree, which turns the original order 1, 3 into 3, 1.
    EXPECT_EQ(nodes.scheduled("dd1.invalid"), (std::vector<std::string>{"3=/d:c:1:1", "1=/d:a:1:1"}));
    EXPECT_EQ(attr_values(nodes, "dd1.invalid", DEDUP_DELETED_ATTR), std::vector<std::string>{});
    EXPECT_EQ(nodes.scheduled("dd2.invalid"), std::vector<std::string>{"7=/d:x:1:1"});

    // A node changed meanwhile is retried (the failure still reported as 57367); a lasting one is given up
    // and the other node is still merged.
    done = make({"3=/d:c:1:1"});
    ASSERT_EQ(insert_done_labels(&nodes.mem.db, "dd1.invalid", done), nullptr);
    vallist done2 = make({"7=/d:x:1:1"});
    ASSERT_EQ(insert_done_labels(&nodes.mem.db, "dd2.invalid", done2), nullptr);
    vallist_free(done2);
    nodes.mem.updates = 0;
    // Codes are used up one for each update: the first fails with 18, the second works, and an
    // update beyond the list works too. That makes 3 in total: dd1, dd1 again, then dd2.
    nodes.mem.update_codes = {18, 0};
    errinfo *e = process_dedup_labels(&nodes.mem.db, 3);
    // An error does not mean that labels were left behind. Both nodes are merged here, and the
    // failed first attempt is still returned.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 57367);
    err_free(e);
    EXPECT_EQ(nodes.mem.updates, 3);
    EXPECT_EQ(nodes.scheduled("dd1.invalid"), std::vector<std::string>{"1=/d:a:1:1"});
    EXPECT_EQ(nodes.scheduled("dd2.invalid"), std::vector<std::string>{});

    vallist done3 = make({"1=/d:a:1:1"});
    ASSERT_EQ(insert_done_labels(&nodes.mem.db, "dd1.invalid", done3), nullptr);
    vallist_free(done3);
    nodes.mem.updates = 0;
    // With one retry allowed, dd1 uses two codes and is given up. dd2 fails on the third code and
    // succeeds on the fourth update, which has none.
    nodes.mem.update_codes = {18, 18, 18};
    e = process_dedup_labels(&nodes.mem.db, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 57367);
    err_free(e);
    EXPECT_EQ(nodes.mem.updates, 4); // dd1 twice (one retry, given up), dd2 twice (retried, merged)
    // The label stays scheduled after the merge was given up, so the work is still there for a
    // later one.
    EXPECT_EQ(nodes.scheduled("dd1.invalid"), std::vector<std::string>{"1=/d:a:1:1"});
    nodes.mem.update_codes.clear();
    vallist_free(done);
}

// A save set on a node with a replica may be deleted when the replica's node has a resource too.
TEST_F(DedupMerge, DeletionChecksOfOneSaveSet)
{
    kptest::dedup_nodes nodes;
    nodes.node("dd1.invalid", {}, "rep1.invalid");
    ss_t *plain = mmdbtest::mkss(8, "alpha", "/data", 100);
    // A save set that was never tied to a de-duplication node passes without any lookup of nodes.
    EXPECT_EQ(dedupe_ss_deletion_ok(plain, nullptr), nullptr);
    ss_t *ss = mmdbtest::mkss(7, "alpha", "/data", 100);
    make_dedup(ss, "dd1.invalid");
    // The replication node has no resource of its own.
    errinfo *e = dedupe_ss_deletion_ok(ss, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 83922);
    EXPECT_NE(std::string(e->text).find("rep1.invalid"), std::string::npos) << e->text;
    err_free(e);
    // This one resource is the whole difference: the same save set is now accepted.
    nodes.node("rep1.invalid");
    EXPECT_EQ(dedupe_ss_deletion_ok(ss, nullptr), nullptr);
    ss_free(ss);
    ss_free(plain);

    attrlist labels = nullptr;
    // No volume id means nothing to look up and is no error, whereas a valid id without a place
    // for the result is refused below.
    EXPECT_EQ(get_dedupvolid_label(nullptr, &labels), nullptr);
    kpui_t vid;
    kpui_create64(&vid, KPUI_TYPE_VOLUME, 1);
    e = get_dedupvolid_label(&vid, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 86666);
    err_free(e);
}

} // namespace
