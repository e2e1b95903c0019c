// The in-process deletion's input checks, answered before the logger, the
// media database or any module is touched.
#include "bxr/fh/lib/bsm_snap.h"
#include "bxr/storage/lib/fhlogger.h"

#include <gtest/gtest.h>

TEST(DeleteInProcess, InputErrorsAreAnsweredInTheirOrder)
{
    vallist ids = vallist_build("101", nullptr);
    attrlist si = nullptr, notsi = nullptr;
    attrlist_set(&si, "Server independent client direct", "Yes");
    attrlist_set(&notsi, "Server independent client direct", "No");
    struct {
        const char *client;
        attrlist attrs;
        vallist ids;
        int msgnum;
    } rows[] = {
        {nullptr, nullptr, nullptr, 127790}, {nullptr, si, ids, 127791},     {"c1", nullptr, ids, 127792},
        {"c1", notsi, ids, 127793},          {"c1", notsi, nullptr, 127790},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.msgnum);
        vallist failed = nullptr;
        errinfo *e = BSM_DeleteSnapshotInProcess_SI(r.client, r.attrs, 1, r.ids, &failed);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->stx.msgnum, r.msgnum);
        EXPECT_EQ(e->code, 49999);
        err_free(e);
        EXPECT_EQ(failed, nullptr);
    }
    EXPECT_EQ(logger, nullptr);
    attrlist_free(si);
    attrlist_free(notsi);
    vallist_free(ids);
}
