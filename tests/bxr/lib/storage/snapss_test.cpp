// Snapshot save sets picked from a query result (newest of a kind, by
// mount path, by name) and filtered out of lists (application, vendor,
// snapshot groups, conventional, PIT, OSSR), with the snapshot technology
// tests of an attribute list.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/storage/snapss.h"
#include "tests/bxr/lib/media/mmdb_standin.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using mmdbtest::mkss;

// A save set numbered n named name at time with attributes "name=value" pairs.
ss_t *ss(uint32_t n, const char *name, int64_t time,
         std::vector<std::pair<const char *, const char *>> attrs = {}, uint32_t flags = SSF_ENDED)
{
    ss_t *s = mkss(n, "alpha", name, time, flags);
    for (auto &a : attrs) {
        // A null value stands for an attribute that is present but has an empty value list, which
        // is a different case from an attribute that is absent.
        if (a.second != nullptr)
            attrlist_set(&s->ss_al, a.first, a.second);
        else
            attrlist_setlist(&s->ss_al, a.first, nullptr);
    }
    return s;
}

ss_lst *list(std::vector<ss_t *> v)
{
    // Nodes keep the order of v, which matters to the tie and ordering checks. The list takes the
    // save sets over: tests free the list with ss_lst_free and not the sets in it.
    ss_lst *head = nullptr, **tail = &head;
    for (ss_t *s : v) {
        *tail = (ss_lst *)calloc(1, sizeof **tail);
        (*tail)->ss = s;
        tail = &(*tail)->next;
    }
    return head;
}

std::vector<uint32_t> words(const ss_lst *l)
{
    // A node without a save set shows up as 0 instead of crashing the comparison; the tests number
    // their sets from 1, so 0 cannot be mistaken for one.
    std::vector<uint32_t> v;
    for (; l != nullptr; l = l->next)
        v.push_back(l->ss != nullptr ? l->ss->ss_word : 0);
    return v;
}

using W = std::vector<uint32_t>;
const std::pair<const char *, const char *> PIT = {"*snapset", "Yes"};
const std::pair<const char *, const char *> COVER = {"*coverset", "Yes"};

// Wraps a list as a successful query result and frees it at the end of the scope. The find
// functions return pointers into this list, so a test neither frees what they return nor uses it
// after the result is gone.
struct result {
    ssr_rslt r = {};
    explicit result(std::vector<ss_t *> v)
    {
        r.status = MMDB_STATUS_OK;
        r.ss_list = list(v);
    }
    ~result() { ss_lst_free(r.ss_list); }
};

uint32_t word(const ss_t *s)
{
    // Turns "nothing found" into 0, so that a miss can be compared like any other number.
    return s != nullptr ? s->ss_word : 0;
}

TEST(SnapKinds, PresentWithoutValueIsNotPit)
{
    // The attribute name alone does not make a save set PIT: the value "No" and an empty value
    // list both count as not PIT.
    ss_t *no = ss(1, "/a", 1, {{"*snapset", "No"}});
    ss_t *empty = ss(2, "/a", 1, {{"*snapset", nullptr}});
    EXPECT_EQ(is_pitss(no), 0);
    EXPECT_EQ(is_pitss(empty), 0);
    EXPECT_EQ(is_savess(empty), 1);
    // These sets were never put in a list, so each is freed by itself.
    ss_free(no);
    ss_free(empty);
}

TEST(CopyType, NewestOfAKind)
{
    // Among the PIT sets 2 and 3 tie at time 9. Conventional has 4 at 20 and 6 at 25, so 6 wins; 5
    // is newer at 30 but is a cover set and answers only to the cover filter.
    result r({ss(1, "/a", 5, {PIT}), ss(2, "/a", 9, {PIT}), ss(3, "/a", 9, {PIT}), ss(4, "/a", 20),
              ss(5, "/a", 30, {COVER}), ss(6, "/a", 25)});
    EXPECT_EQ(word(find_copy_type(&r.r, SNAP_FILTER_PIT)), 2u); // a tie keeps the earlier
    EXPECT_EQ(word(find_copy_type(&r.r, SNAP_FILTER_CONVENTIONAL)), 6u);
    EXPECT_EQ(word(find_copy_type(&r.r, SNAP_FILTER_COVER)), 5u);
    // A filter text that is not known matches nothing, instead of falling back to all save sets.
    EXPECT_EQ(word(find_copy_type(&r.r, "fetch everything")), 0u);
}

TEST(CopyType, ByMountPathAndByName)
{
    result r({ss(1, "/mnt/a", 1, {PIT}), ss(2, "/MNT", 2, {PIT}), ss(3, "/mnt/a/b", 3, {PIT}),
              ss(4, "/other", 9, {PIT}), ss(5, "/same", 7), ss(6, "/same", 1)});
    // Save set 2 wins although 3 and 4 are newer, so the path decides before the time does, and
    // "/MNT" matches "/mnt" in spite of its case.
    EXPECT_EQ(word(find_copy_type_by_lcp(&r.r, SNAP_FILTER_PIT, "/mnt")), 2u);
    // Both /same sets are conventional, so the newer one, 5 at time 7, is picked; for the same
    // reason the PIT filter on the next line finds nothing.
    EXPECT_EQ(word(find_copy_type_by_name(&r.r, SNAP_FILTER_CONVENTIONAL, "/same")), 5u);
    EXPECT_EQ(word(find_copy_type_by_name(&r.r, SNAP_FILTER_PIT, "/same")), 0u);
    EXPECT_EQ(word(find_copy_type_by_name(&r.r, SNAP_FILTER_PIT, "/mnt/a/b")), 3u);
    EXPECT_EQ(word(find_copy_type_by_lcp(&r.r, "unknown", "/mnt")), 0u);
}

TEST(CopyType, MissingArgumentsAreReported)
{
    result r({ss(1, "/a", 1, {PIT})});
    // Each row leaves out one required pointer. The text in msg labels the row in a failure
    // report; what is checked is a null result and some output on stderr.
    struct {
        std::function<ss_t *()> call;
        const char *msg;
    } rows[] = {
        {[] { return find_copy_type(nullptr, SNAP_FILTER_PIT); }, "86581"},
        {[&] { return find_copy_type(&r.r, nullptr); }, "86582"},
        {[] { return find_copy_type_by_lcp(nullptr, SNAP_FILTER_PIT, "/"); }, "86583"},
        {[&] { return find_copy_type_by_lcp(&r.r, nullptr, "/"); }, "86584"},
        {[&] { return find_copy_type_by_lcp(&r.r, SNAP_FILTER_PIT, nullptr); }, "mount path pointer"},
        {[] { return find_copy_type_by_name(nullptr, SNAP_FILTER_PIT, "/"); }, "by name: the related"},
        {[&] { return find_copy_type_by_name(&r.r, nullptr, "/"); }, "by name: the filter"},
        {[&] { return find_copy_type_by_name(&r.r, SNAP_FILTER_PIT, nullptr); }, "by name: the mount path"},
    };
    for (auto &row : rows) {
        // Captured anew for every row, so output from one call cannot satisfy the check for the
        // next.
        testing::internal::CaptureStderr();
        EXPECT_EQ(row.call(), nullptr);
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(out.empty()) << row.msg;
    }
}

TEST(SnapTechnology, AmbrisolForms)
{
    // tech goes under the plain attribute name and stech under the starred one. With type
    // ambrisol, no technology at all or MORLIX under either name means V3, and RWL_CDP or
    // rwl_cdpdd means RWL, even when the plain name says "other". Without the type neither test
    // holds, whatever the technology.
    struct {
        const char *type, *tech, *stech;
        int rwl, v3;
    } rows[] = {
        {"AMBRISOL", nullptr, nullptr, 0, 1},     {"ambrisol", "morlix", nullptr, 0, 1},
        {"ambrisol", "other", nullptr, 0, 0},     {"ambrisol", "RWL_CDP", nullptr, 1, 0},
        {"ambrisol", nullptr, "rwl_cdpdd", 1, 0}, {"ambrisol", "other", "RWL_CDP", 1, 0},
        {"ambrisol", nullptr, "MORLIX", 0, 1},    {nullptr, "RWL_CDP", nullptr, 0, 0},
        {"vss", nullptr, nullptr, 0, 0},
    };
    for (const auto &r : rows) {
        // Starts empty for each row, and null columns set nothing, so those rows test an absent
        // attribute and not an empty one.
        attrlist a = nullptr;
        if (r.type) attrlist_set(&a, "BXR_SNAP_TYPE", r.type);
        if (r.tech) attrlist_set(&a, "BXR_SNAP_TECH", r.tech);
        if (r.stech) attrlist_set(&a, "*BXR_SNAP_TECH", r.stech);
        EXPECT_EQ(isAmbrisolRWL(a), r.rwl) << (r.tech ? r.tech : "-") << (r.stech ? r.stech : "-");
        EXPECT_EQ(isAmbrisolV3(a), r.v3) << (r.tech ? r.tech : "-") << (r.stech ? r.stech : "-");
        // No row expects both forms, so the combined test must give 1 when either one does and 0
        // otherwise.
        EXPECT_EQ(isAmbrisolAny(a), r.rwl || r.v3);
        attrlist_free(a);
    }
}

TEST(SnapTechnology, SnapTypeOfASaveSet)
{
    ss_t *vendor = ss(1, "/a", 1, {PIT, {"*SnapVendor", "ambrisol"}});
    ss_t *none = ss(2, "/a", 1, {PIT});
    ss_t *conv = ss(3, "/a", 1, {{"*SnapVendor", "ambrisol"}});
    // Null is the success answer here; an error comes back as an errinfo that the caller frees.
    EXPECT_EQ(extract_snaptype_for_ss(vendor), nullptr);
    errinfo *e = extract_snaptype_for_ss(none);
    // A PIT save set without a vendor gives 4261. The conventional one below has a vendor and
    // still fails, with a different number, because its kind is wrong. A missing error reads as 0,
    // so the check fails without dereferencing null.
    EXPECT_EQ(e != nullptr ? e->stx.msgnum : 0, 4261);
    err_free(e);
    e = extract_snaptype_for_ss(conv);
    EXPECT_EQ(e != nullptr ? e->stx.msgnum : 0, 87004);
    err_free(e);
    ss_free(vendor);
    ss_free(none);
    ss_free(conv);
}

TEST(SnapFilters, ByKind)
{
    uint32_t S = SSF_ENDED | SSF_SNAPSHOT;
    // Builds the same five sets for each filter, because the filters take sets out of the list
    // they are given. Sets 1 and 3 are PIT snapshots, 2 is plain, 4 only carries a cover id and 5
    // is a cover set.
    auto make = [&] {
        return list({ss(1, "/a", 1, {PIT}, S), ss(2, "/a", 2), ss(3, "/a", 3, {PIT}, S),
                     ss(4, "/a", 4, {{"*coverid", "77"}}),
                     ss(5, "/a", 5, {COVER, {"*connected savesets", "4"}}, SSF_ENDED | SSF_COVERSET)});
    };
    ss_lst *l = make();
    filter_nonpitss_from_ssl(&l);
    // The remaining PIT sets come back in reverse order, so callers cannot rely on the order of
    // the query.
    EXPECT_EQ(words(l), (W{3, 1}));
    ss_lst_free(l);

    l = make();
    // This filter keeps the order. Its return value is not freed separately: the list left in l is
    // the one to free.
    EXPECT_EQ(words(filter_pitss_from_ssl(&l)), (W{2, 4, 5}));
    ss_lst_free(l);

    l = make();
    ss_lst *out = filter_conventional_ss(&l); // not snapshot, cover or rollover
    // Set 4 is not taken, since its *coverid ties it to a cover set. Unlike the two filters above,
    // this one splits the input, so both lists must be freed.
    EXPECT_EQ(words(out), (W{2}));
    EXPECT_EQ(words(l), (W{1, 3, 4, 5}));
    ss_lst_free(out);
    ss_lst_free(l);

    l = make();
    out = filter_conventional_ss_2(&l);
    // The second variant also takes the cover set and the set with a cover id, and returns them in
    // reverse; only the PIT snapshots stay behind.
    EXPECT_EQ(words(out), (W{5, 4, 2}));
    EXPECT_EQ(words(l), (W{1, 3}));
    ss_lst_free(out);
    ss_lst_free(l);

    // The type is matched in any case and by its beginning: the lower-case critical type and
    // METADATA with an extra "_X" are both removed, while another type or no type at all stays.
    l = list({ss(1, "/a", 1, {{"*BXR_VSS_SAVESET_TYPE", "bxr_vss_saveset_ossr_critical"}}),
              ss(2, "/a", 1, {{"*BXR_VSS_SAVESET_TYPE", "BXR_VSS_SAVESET_OSSR_METADATA_X"}}),
              ss(3, "/a", 1, {{"*BXR_VSS_SAVESET_TYPE", "BXR_VSS_SAVESET_OTHER"}}), ss(4, "/a", 1)});
    EXPECT_EQ(words(filter_ossrss_from_ssl(&l)), (W{3, 4}));
    ss_lst_free(l);
}

TEST(SnapFilters, ApplicationAndVendor)
{
    uint32_t S = SSF_ENDED | SSF_SNAPSHOT;
    // Sets 2 and 4 are the ones to go. Set 2 differs from 1 only in its vendor, and 4 has the same
    // appid as 6, which stays because it is not a snapshot; 5 is a snapshot without an appid and
    // stays too.
    ss_lst *l = list({ss(1, "/a", 1, {PIT, {"*appid", "73"}, {"*SnapVendor", "ambrisol"}}, S),
                      ss(2, "/a", 1, {PIT, {"*appid", "73"}, {"*SnapVendor", "vss"}}, S),
                      ss(3, "/a", 1, {PIT, {"*appid", "1"}, {"*SnapVendor", "VSS"}}, S),
                      ss(4, "/a", 1, {PIT, {"*appid", "5"}}, S), ss(5, "/a", 1, {PIT}, S),
                      ss(6, "/a", 1, {{"*appid", "5"}})});
    // No save set here has appid 42, so a value the filter left behind in this shared state would
    // show in the check below.
    get_bxr_t_varp()->appid = 42;
    filter_qvb_ss(&l, 1);
    EXPECT_EQ(words(l), (W{1, 3, 5, 6}));
    EXPECT_EQ(get_bxr_t_varp()->appid, 42); // restored
    ss_lst_free(l);
}

TEST(SnapFilters, VssSnapshotGroups)
{
    uint32_t S = SSF_ENDED | SSF_SNAPSHOT;
    auto vss = [&](uint32_t n, const char *name, const char *snapid, uint32_t flags = 0) {
        std::vector<std::pair<const char *, const char *>> a = {PIT, {"*SnapVendor", "vss"}};
        // A null snapid leaves the attribute out altogether, as set 7 needs.
        if (snapid) a.push_back({"*snapid", snapid});
        return ss(n, name, 1, a, S | flags);
    };
    ss_lst *l = list({vss(1, "C:", "s1"), vss(2, "D:", "s2"), vss(3, "E:", "s1"), vss(4, "C:", "s1"),
                      vss(5, "F:", "s1", 0x10000), ss(6, "G:", 1, {PIT, {"*SnapVendor", "ambrisol"}}, S),
                      vss(7, "H:", nullptr), ss(8, "/conv", 1)});
    ss_lst_group *g = filter_vss_snapset(&l);
    // Every set has either moved to a group or been dropped, so freeing the groups releases all
    // that is left.
    EXPECT_EQ(l, nullptr);
    std::vector<W> groups;
    for (ss_lst_group *p = g; p != nullptr; p = p->next)
        groups.push_back(words(p->ssl));
    // s1: 1 first, then 4 (a second C:, dropped) and 3 added in front; 5 incomplete and 6 not vss are gone.
    EXPECT_EQ(groups, (std::vector<W>{{3, 1}, {2}, {7}, {8}}));
    ss_lst_group_free(g);
    // An empty list gives no groups, not one empty group.
    EXPECT_EQ(filter_vss_snapset(&l), nullptr);
}

} // namespace
