// The search through clone lists for a save set made through the dedup engine:
// the first listed save set the media database holds whose "*De-duplication"
// is "Yes" gives its attributes; missing records and other values are passed over.
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/libasm/oqasm.h"
#include "tests/bxr/lib/media/mmdb_standin.h"

namespace
{

using mmdbtest::mkss;
using mmdbtest::sid;

struct DedupSaveset : mmdbtest::StandinTest {
    void put(int id, const char *dedup, const char *host)
    {
        ss_t *s = mkss(id, "alpha", "/data", 100);
        if (dedup != nullptr) attrlist_set(&s->ss_al, "*De-duplication", dedup);
        attrlist_set(&s->ss_al, "*De-duplication host", host);
        add(s);
    }
};

TEST_F(DedupSaveset, FirstDedupSaveSetOfTheListGivesItsAttributes)
{
    put(2, "No", "h2");
    put(3, nullptr, "h3");
    put(4, "Yes", "h4");
    put(5, "Yes", "h5");
    // 9 is not in the database; the list is walked in its own order.
    ss_clone_del_lst n5{}, n4{}, n3{}, n9{}, n2{};
    n2.scd_ssid = sid(2);
    n9.scd_ssid = sid(9);
    n3.scd_ssid = sid(3);
    n4.scd_ssid = sid(4);
    n5.scd_ssid = sid(5);
    n2.next = &n9;
    n9.next = &n3;
    n3.next = &n4;
    n4.next = &n5;

    attrlist got = nullptr;
    ASSERT_EQ(oqasm_find_dedup_saveset(&n2, &got), 1);
    EXPECT_STREQ(attrlist_getvalue(got, "*De-duplication host"), "h4");
    attrlist_free(got);

    got = reinterpret_cast<attrlist>(&n2); // cleared even when nothing is found
    n3.next = nullptr;
    EXPECT_EQ(oqasm_find_dedup_saveset(&n2, &got), 0);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(oqasm_find_dedup_saveset(nullptr, &got), 0);
}

} // namespace
