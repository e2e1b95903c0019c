// Clean-up labels of deduplicated save sets and their node resources: the
// labels built from a record (own and replica, the leaf of the client path,
// missing attributes giving no label), the check that every node is
// configured (and the debug-folder file that lets a missing one pass), and
// appends that are repeated while the resource changed meanwhile.
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/dedup_labels.h"
#include "tests/bxr/lib/media/dedup_nodes.h"
#include "tests/bxr/lib/media/mmdb_standin.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <sys/stat.h>

namespace
{

using kptest::label_of;
using kptest::make_dedup;
using mmdbtest::mkss;

std::vector<std::string> values(attrlist l, const char *name)
{
    std::vector<std::string> out;
    attr *a = attrlist_find(l, name);
    for (val *v = a != nullptr ? a->values : nullptr; v != nullptr; v = v->next)
        out.push_back(v->text);
    return out;
}

struct DedupLabels : ::testing::Test {
    void SetUp() override { kptest::name_v6_loopback(); }
};

TEST_F(DedupLabels, BuiltFromTheRecord)
{
    kptest::dedup_nodes nodes;
    nodes.node("dd1.invalid", {}, "rep2.invalid");
    struct {
        const char *what;
        const char *replica; // "*Replication host"
        const char *path;
        const char *drop; // attribute removed
        bool labelled;
    } cases[] = {
        {"own and named replica", "rep1.invalid", "/vol/data/leaf", nullptr, true},
        {"replica from the node resource", nullptr, "/vol/data/leaf", nullptr, true},
        {"client path without a slash", "rep1.invalid", "leaf", nullptr, false},
        {"no session id", "rep1.invalid", "/vol/data/leaf", "*De-Dup session id", false},
        {"no domain", "rep1.invalid", "/vol/data/leaf", "*Domain", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ss_t *ss = mkss(7, "alpha", "/data", 100);
        make_dedup(ss, "dd1.invalid", c.replica, c.path);
        if (c.drop != nullptr) attrlist_set(&ss->ss_al, c.drop, nullptr);
        attrlist labels = nullptr;
        EXPECT_EQ(get_dedup_cleanup_labels(&nodes.mem.db, ss, &labels), nullptr);
        const char *rep = c.replica != nullptr ? c.replica : "rep2.invalid";
        if (c.labelled) {
            EXPECT_EQ(values(labels, "dd1.invalid"), std::vector<std::string>{label_of(ss)});
            EXPECT_EQ(values(labels, rep), std::vector<std::string>{label_of(ss, "dd1.invalid")});
        } else {
            EXPECT_EQ(labels, nullptr);
        }
        attrlist_free(labels);
        ss_free(ss);
    }

    // Not deduplicated: no labels and no error; a missing list is an argument error.
    ss_t *plain = mkss(8, "alpha", "/data", 100);
    attrlist labels = nullptr;
    EXPECT_EQ(get_dedup_cleanup_labels(&nodes.mem.db, plain, &labels), nullptr);
    EXPECT_EQ(labels, nullptr);
    make_dedup(plain, "dd1.invalid");
    errinfo *e = get_replicatess_labels(nullptr, plain, &labels);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 86657);
    err_free(e);
    ss_free(plain);
}

TEST_F(DedupLabels, NodesMustBeConfigured)
{
    // The debug folder is fixed at its first use in the process: a temporary one, empty for now.
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    int kind = bxr_backup_server_type_get();
    setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
    bxr_backup_server_type_set(BXR_INST_SERVER);
    kptest::dedup_nodes nodes;
    nodes.node("dd1.invalid");
    vallist hosts = nullptr;
    vallist_add(&hosts, "dd1.invalid");
    EXPECT_EQ(check_dedup_node(&nodes.mem.db, hosts), nullptr);
    vallist_add(&hosts, "dd9.invalid");
    errinfo *e = check_dedup_node(&nodes.mem.db, hosts);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 83922);
    EXPECT_NE(std::string(e->text).find("dd9.invalid"), std::string::npos);
    err_free(e);

    // The file in the debug folder turns the missing node into a warning.
    EXPECT_EQ(std::string(find_bxrdebugdir()), dir.path() + "/debug");
    EXPECT_EQ(mkdir(find_bxrdebugdir(), 0700), 0);
    std::ofstream(std::string(find_bxrdebugdir()) + "/" + DEDUP_SKIP_CHECK_FILE).put('\n');
    EXPECT_EQ(check_dedup_node(&nodes.mem.db, hosts), nullptr);
    unsetenv("BXR_DIR_PATH");
    bxr_backup_server_type_set(kind);
    vallist_free(hosts);
}

TEST_F(DedupLabels, AppendsRepeatWhileTheResourceChanged)
{
    kptest::dedup_nodes nodes;
    nodes.node("dd1.invalid", {"1=old"});
    vallist labels = nullptr;
    vallist_add(&labels, "2=/dom:a:1:2");
    vallist_add(&labels, "3=/dom:b:1:2");

    nodes.mem.append_codes = {18, 18};
    EXPECT_EQ(insert_new_labels(&nodes.mem.db, "dd1.invalid", labels), nullptr);
    EXPECT_EQ(nodes.mem.appends, 3);
    EXPECT_EQ(nodes.scheduled("dd1.invalid"),
              (std::vector<std::string>{"1=old", "2=/dom:a:1:2", "3=/dom:b:1:2"}));

    // Six changed-meanwhile answers: the sixth is returned and nothing was added.
    nodes.mem.appends = 0;
    nodes.mem.append_codes = std::vector<int>(7, 18);
    errinfo *e = insert_new_labels(&nodes.mem.db, "dd1.invalid", labels);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code % 1000, 18);
    EXPECT_EQ(nodes.mem.appends, DEDUP_APPEND_ATTEMPTS);
    err_free(e);
    // Any other failure is not repeated.
    nodes.mem.appends = 0;
    nodes.mem.append_codes = {5};
    e = insert_new_labels(&nodes.mem.db, "dd1.invalid", labels);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(nodes.mem.appends, 1);
    err_free(e);
    nodes.mem.append_codes.clear();

    // Taken back out: one occurrence each, the rest kept.
    EXPECT_EQ(remove_new_labels(&nodes.mem.db, "dd1.invalid", labels), nullptr);
    EXPECT_EQ(nodes.scheduled("dd1.invalid"), std::vector<std::string>{"1=old"});
    e = insert_new_labels(&nodes.mem.db, "dd9.invalid", labels);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 86644);
    err_free(e);
    vallist_free(labels);
}

} // namespace
