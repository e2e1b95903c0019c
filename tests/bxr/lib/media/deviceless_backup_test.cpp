// Deviceless session state: neutral answers before a deviceless start, the
// operation type kept to backup or recover, the save set bound and read
// back, and the requests refused without a session or outside a backup
// before anything is sent.
#include "bxr/lib/media/deviceless_backup.h"

#include <gtest/gtest.h>
#include <string.h>

namespace
{

bool says(errinfo *e, const char *text)
{
    return e != nullptr && e->text != nullptr && strstr(e->text, text) != nullptr;
}

struct MmdDeviceless : ::testing::Test {
    void SetUp() override { destroy_deviceless_backup(); }
    void TearDown() override { destroy_deviceless_backup(); }
};

TEST_F(MmdDeviceless, StateBeforeAndAfterTheStart)
{
    EXPECT_EQ(is_deviceless_backup(), 0);
    EXPECT_EQ(get_deviceless_operation_type(), 0x80000000u);
    EXPECT_TRUE(says(set_deviceless_operation_type(0), "Deviceless operation is not properly initiated"));
    kpui_t id;
    memset(&id, 0x33, sizeof id);
    EXPECT_TRUE(says(set_deviceless_saveset(1, &id), "Deviceless operation is not properly initiated"));
    kpui_t out;
    memset(&out, 0x77, sizeof out);
    EXPECT_EQ(get_deviceless_saveset(&out), 0);
    EXPECT_TRUE(kpui_is_zeroid(&out));
    EXPECT_EQ(is_deviceless_session_created(), 0);
    set_deviceless_backup(0); // only 1 creates the state
    EXPECT_EQ(is_deviceless_backup(), 0);

    set_deviceless_backup(1);
    EXPECT_EQ(is_deviceless_backup(), 1);
    EXPECT_EQ(get_deviceless_operation_type(), 0x80000000u);
    EXPECT_EQ(set_deviceless_operation_type(1), nullptr);
    EXPECT_TRUE(says(set_deviceless_operation_type(2), "supports backup or recover mode only"));
    EXPECT_EQ(get_deviceless_operation_type(), 1u); // unchanged
    set_deviceless_backup(0);                       // does not reset
    EXPECT_EQ(is_deviceless_backup(), 1);

    EXPECT_EQ(is_deviceless_saveset_created(), 0);
    EXPECT_EQ(set_deviceless_saveset(1, &id), nullptr);
    EXPECT_EQ(get_deviceless_saveset(&out), 1);
    EXPECT_EQ(memcmp(&out, &id, sizeof id), 0);
    set_deviceless_session_created(1);
    EXPECT_EQ(is_deviceless_session_created(), 1);
}

TEST_F(MmdDeviceless, RequestsRefusedBeforeAnythingIsSent)
{
    EXPECT_TRUE(says(update_deviceless_backup_progress(1, 2, 3, 4, nullptr, 0), "has not been created"));
    EXPECT_TRUE(says(abort_deviceless_backup_session(), "has not been created"));
    EXPECT_TRUE(says(update_deviceless_backup_saveset_attr(nullptr), "No attribute has been specified"));
    set_deviceless_backup(1);
    ASSERT_EQ(set_deviceless_operation_type(1), nullptr);
    attrlist attrs = nullptr;
    attrlist_add(&attrs, "a", "b");
    EXPECT_TRUE(says(update_deviceless_backup_saveset_attr(attrs), "only during backup process"));
    // A created session without a server session: refused, the missing handle never used.
    set_deviceless_session_created(1);
    bxr_t *t = get_bxr_t_varp();
    CLIENT *saved = t->bxr_clnt;
    t->bxr_clnt = nullptr;
    EXPECT_NE(update_deviceless_backup_progress(1, 2, 3, 4, attrs, 1), nullptr);
    EXPECT_NE(abort_deviceless_backup_session(), nullptr);
    t->bxr_clnt = saved;
    attrlist_free(attrs);

    ss_t ss = {};
    EXPECT_EQ(is_deviceless_backup_ss(nullptr), 0);
    EXPECT_EQ(is_deviceless_backup_ss(&ss), 0);
    attrlist_add(&ss.ss_al, "Deviceless backup", "Yes");
    EXPECT_EQ(is_deviceless_backup_ss(&ss), 1);
    attrlist_free(ss.ss_al);
}

} // namespace
