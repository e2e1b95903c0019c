// Names of the resource manager's values, the event-category table and its
// look-ups, and the debug prints of four records.
#include "bxr/lib/rm/rmnames.h"
#include "liblocal/debug.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>

namespace
{

TEST(RmNames, EnumerationNames)
{
    struct row {
        const char *got, *want;
    } rows[] = {
        {rm_type_to_str(0), "RM_NULL"},
        {rm_type_to_str(40), "RM_SN_DEV_OP_STATUS"},
        {rm_type_to_str(19), "UNKNOWN"},
        {rm_type_to_str(4), "UNKNOWN"},
        {rm_type_to_str(41), "UNKNOWN"},
        {rm_type_to_str(0x100000000ull), "UNKNOWN"},
        {mm_op_to_str(13), "RM_RECOVER_READY"},
        {mm_op_to_str(14), "UNKNOWN"},
        {mm_op_to_str(0x80000000u), "mm_op_Dummy"},
        {mm_types_to_str(14), "MM_SET_WORM"},
        {mm_types_to_str(0x80000000u), "mm_types_Dummy"},
        {rm_priority_to_str(4), "P_INTERVENTION"},
        {rm_priority_to_str(0x80000000u), "rm_priority_Dummy"},
        {rm_priority_to_str(9), "UNKNOWN"},
        {rm_action_to_str(1), "A_DONE"},
        {rm_action_to_str(0x80000000u), "rm_action_Dummy"},
        {mm_control_to_str(6), "MM_STOPPED"},
        {snmd_state_to_str(2), "SNMD_IN_DISCOVERY"},
        {snmd_monitor_media_to_str(2), "SNAME_MEDIA_OLM"},
        {rm_err_type_to_str(20), "RM_ERR_CANCELLED"},
        {rm_err_type_to_str(999), "RM_ERR_UNKNOWN"},
        {rm_err_type_to_str(0), "UNKNOWN"},
        {rm_err_type_to_str(0x80000000u), "UNKNOWN"},
        {mdb_op_type_to_str(15), "MDB_OP_CHANGE_SS_EXP"},
        {mdb_op_status_to_str(0), "UNKNOWN"},
        {mdb_op_status_to_str(5), "MDB_OP_FAILED"},
        {conn_check_type_to_str(5), "SN_CONN_REPORT_TAPE"},
        {conn_check_type_to_str(0), "SN_CONN_REPORT_UNKNOWN"},
        {conn_check_type_to_str(0x80000000u), "SN_CONN_REPORT_UNKNOWN"},
    };
    for (const row &r : rows)
        EXPECT_STREQ(r.got, r.want);
    EXPECT_EQ(conn_check_str_to_type("sn_conn_report_tape"), 5u);
    EXPECT_EQ(conn_check_str_to_type("SN_CONN_REPORT_ZQ"), 1u);
    EXPECT_EQ(conn_check_str_to_type("SN_CONN_REPORT"), 0u);
    EXPECT_EQ(conn_check_str_to_type(nullptr), 0u);
}

TEST(RmNames, EventCategories)
{
    EXPECT_EQ(rm_event_name_to_cat("MEDIA"), 1);
    EXPECT_EQ(rm_event_name_to_cat("Invalid"), 0);
    EXPECT_EQ(rm_event_name_to_cat("vm proxy"), 53);
    EXPECT_EQ(rm_event_name_to_cat("nothing"), 0);
    EXPECT_EQ(rm_event_name_to_cat(nullptr), 0);

    char buf[64];
    EXPECT_STREQ(rm_event_cat_to_name(-1, buf, sizeof buf), "invalid");
    EXPECT_STREQ(rm_event_cat_to_name(54, buf, sizeof buf), "invalid");
    EXPECT_STREQ(rm_event_cat_to_name(38, buf, sizeof buf), "qwm client");
    char small[4];
    EXPECT_STREQ(rm_event_cat_to_name(22, small, sizeof small), "med");
    char *heap = rm_event_cat_to_name(22, nullptr, 0);
    EXPECT_STREQ(heap, "media database");
    free(heap);

    EXPECT_STREQ(rm_event_name_to_mlit("media capacity"), "2943:Media capacity");
    EXPECT_STREQ(rm_event_name_to_mlit("Media"), "2932:Media"); // the first literal that contains it
    EXPECT_STREQ(rm_event_name_to_mlit("Jukebox"), "ASCII_MSG_ID:Jukebox request");
    EXPECT_STREQ(rm_event_name_to_mlit("zzz"), "71184:Invalid");
    EXPECT_STREQ(rm_event_name_to_mlit(nullptr), "71184:Invalid");

    const char *cat = "untouched", *prio = "untouched";
    rm_event_name_prio_from_str("Critical: Media capacity reached", &cat, &prio);
    EXPECT_STREQ(cat, "Media");
    EXPECT_STREQ(prio, "Critical");
    cat = prio = "untouched";
    rm_event_name_prio_from_str("an INVALID thing", &cat, &prio);
    EXPECT_STREQ(cat, "Invalid");
    EXPECT_STREQ(prio, "Invalid");
    cat = prio = "untouched";
    rm_event_name_prio_from_str("nothing known", &cat, nullptr);
    EXPECT_STREQ(cat, "untouched");
    rm_event_name_prio_from_str(nullptr, &cat, &prio);
    EXPECT_STREQ(prio, "untouched");
}

TEST(RmNames, DebugPrintsNameTheirValues)
{
    int saved = Debug;
    Debug = 1;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    rm_devop d{};
    d.rm_state = RM_LABEL;
    d.mm_action.mm_type = MM_REWIND;
    rm_devop_print(&d);
    rm_event e{};
    e.rm_tag = 42;
    e.rm_prio = P_ALERT;
    rm_event_print(&e);
    mmd_info_t m{};
    m.mmd_ndmp = 1;
    m.mmd_host = (char *)"ndmp-host";
    m.mmd_status = MM_READY;
    snode_info_t n{};
    n.sn_mmd_info = {1, &m};
    snmd_info_t s{};
    s.snmd_state = SNMD_READY;
    s.snmd_nodes = {1, &n};
    snmd_info_print(&s);
    snmd_stage_info_t st{};
    vallist_add(&st.ssid_vl, "ssid-1");
    snmd_stage_info_t_print(&st);
    std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    Debug = saved;
    vallist_free(st.ssid_vl);
    for (const char *want : {"rm_volname: <NULL>", "rm_state: RM_LABEL", "mm_action: MM_REWIND", "rm_tag: 42",
                             "rm_prio: P_ALERT", "snmd_state: SNMD_READY, snmd_flags: 0", "sn_ready: FALSE",
                             "sn_mmd_info_val[0] {", "mmd_status: MM_READY", "mmd_ndmp: TRUE",
                             "mmd_host: ndmp-host", "\t\tssid-1", "dest_pool: <NULL>"})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
}

} // namespace
