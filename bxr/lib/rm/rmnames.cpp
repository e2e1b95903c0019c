/*
** Name tables and debug prints of the resource manager's values.
*/
#include "bxr/lib/rm/rmnames.h"

#include "bxr/lib/rap/resource.h"
#include "liblocal/debug.h"
#include "liblocal/kp_string.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace
{

// Common fallback of the table lookups. Like the names in the tables it has static storage, so
// callers may keep the returned pointer but must not free it.
const char *const Unknown = "UNKNOWN";

// Turns an enum value into its name. The bound is tested before the array is read, and a null slot
// gives the same answer as a value past the end, so the result is never null. With the 14 entries
// of MmOp, 13 gives "RM_RECOVER_READY", while 14 fails 14 < 14 and gives "UNKNOWN".
const char *pick(const char *const *names, size_t n, uint32_t v, const char *dummy)
{
    // Tested before the bound, so the dummy value gets its own name instead of "UNKNOWN". A null
    // dummy switches this test off for enums that have no such name.
    if (v == RM_ENUM_DUMMY && dummy != nullptr) return dummy;
    return v < n && names[v] != nullptr ? names[v] : Unknown;
}
// The entry count comes from sizeof, so tab must be a real array visible here. A pointer would
// compile too, but the count would come out as 1 and every value above 0 would print as unknown.
#define PICK(tab, v, dummy) pick(tab, sizeof tab / sizeof tab[0], v, dummy)

// Indexed by procedure number, so the position of a name is its meaning. The null slots 4, 5 and
// 19 hold the place of numbers without a name; removing one would shift every later name. The size
// 41 is repeated as the bound in rm_type_to_str, and the two must change together.
const char *const RmTypes[41] = {"RM_NULL",
                                 "RM_DEVOP",
                                 "RM_PROGRESS",
                                 "RM_SESSION",
                                 nullptr,
                                 nullptr,
                                 "RM_EVENT",
                                 "RM_ERROR",
                                 "RM_BROKER",
                                 "RM_BROKER_UPDATE_OLD",
                                 "RM_SAVE_NEED_OLD",
                                 "RM_RECOVER_NEED_OLD",
                                 "RM_LABEL_DONE_OLD",
                                 "RM_LABEL_FAIL",
                                 "RM_INDX_SETINFO",
                                 "RM_INDX_SETPROGRESS",
                                 "RM_NEWSESSION",
                                 "RM_MONITOR_DEVICE_DONE_OLD",
                                 "RM_MONITOR_DEVICE_FAIL",
                                 nullptr,
                                 "RM_CHECK_FS_DONE",
                                 "RM_LAST_UPDATE_TIME",
                                 "RM_SAVE_NEED",
                                 "RM_RECOVER_NEED",
                                 "RM_LABEL_DONE",
                                 "RM_MONITOR_DEVICE_DONE",
                                 "RM_BROKER_UPDATE",
                                 "RM_BROKER_UPDATE_ASYNC",
                                 "RM_LABEL_DONE_ASYNC",
                                 "RM_LABEL_FAIL_ASYNC",
                                 "RM_MONITOR_DEVICE_DONE_ASYNC",
                                 "RM_MONITOR_DEVICE_FAIL_ASYNC",
                                 "RM_CHECK_FS_DONE_ASYNC",
                                 "RM_EVENT_ASYNC",
                                 "RM_DOES_MORE_ASYNC",
                                 "RM_VOLSEL_UPDATE",
                                 "RM_SESSION_2",
                                 "RM_NEWSESSION_2",
                                 "RM_SNMD_MMD_STATUS",
                                 "RM_SNMD_STATUS",
                                 "RM_SN_DEV_OP_STATUS"};
// The tables from here to MdbOpStatus take their bound from their own length through PICK, so a
// name added at the end needs no other change. One inserted in the middle renames every value
// after it.
const char *const MmOp[] = {"RM_INIT",          "RM_IDLE",         "RM_SAVE",       "RM_SAVE_WAIT",
                            "RM_RECOVER",       "RM_RECOVER_WAIT", "RM_VERIFY",     "RM_LABEL",
                            "RM_EJECT",         "RM_MONITOR",      "RM_SAVE_SETUP", "RM_SAVE_READY",
                            "RM_RECOVER_SETUP", "RM_RECOVER_READY"};
const char *const MmTypes[] = {"MM_IDLE",        "MM_READING",   "MM_WRITING", "MM_REWIND",  "MM_MOVING",
                               "MM_ERROR",       "MM_DONE",      "MM_WEOF",    "MM_FEOM",    "MM_READ_READY",
                               "MM_WRITE_READY", "MM_TAPEALERT", "MM_RESERVE", "MM_SET_CDI", "MM_SET_WORM"};
// Runs parallel to PrioDisplay: the same index means the same priority in both. The wording can
// differ, as at index 4, where this table has "P_INTERVENTION" and the other "Waiting".
const char *const Prio[] = {"P_INVAL",   "P_EMERGENCY", "P_ALERT", "P_CRITICAL", "P_INTERVENTION",
                            "P_WARNING", "P_NOTICE",    "P_INFO",  "P_DEBUG"};
// Not indexed by number here but searched in order by rm_event_name_prio_from_str, so the order
// also decides which word wins when a text holds several: "Alert" at index 2 beats "Warning" at
// index 5.
const char *const PrioDisplay[] = {"Invalid", "Emergency", "Alert", "Critical", "Waiting",
                                   "Warning", "Notice",    "Info",  "Debug"};
const char *const Action[] = {"A_POST", "A_DONE"};
const char *const MmControl[] = {"MM_UNKNOWN",  "MM_STARTING",     "MM_STARTED", "MM_READY",
                                 "MM_STOPPING", "MM_IN_DISCOVERY", "MM_STOPPED"};
// Similar to MmControl but numbered differently: 3 is "SNMD_STARTED" here and "MM_READY" there. A
// value of one enum must not be looked up in the other's table.
const char *const SnmdState[] = {"SNMD_UNKNOWN", "SNMD_STARTING", "SNMD_IN_DISCOVERY", "SNMD_STARTED",
                                 "SNMD_READY",   "SNMD_RESTART",  "SNMD_STOPPING"};
const char *const SnmdMedia[] = {"SNMD_NO_MEDIA",    "SNMD_MEDIA_UNKNOWN",   "SNAME_MEDIA_OLM",
                                 "SNMD_MEDIA_BLANK", "SNMD_MEDIA_NOT_IN_DB", "SNMD_MEDIA_IN_DB"};
// Values start at 1, so slot 0 is null and prints as "UNKNOWN". RM_ERR_UNKNOWN has no entry here;
// rm_err_type_to_str answers it before it consults the table.
const char *const ErrType[] = {nullptr,
                               "RM_ERR_MEDIA",
                               "RM_ERR_DEVICE",
                               "RM_ERR_MEDIA_STUCK_IN_DEVICE",
                               "RM_ERR_BUSY_RECOVERING",
                               "RM_ERR_BUSY_SAVING",
                               "RM_ERR_BAD_SERVER",
                               "RM_ERR_UNKNOWN_VOL",
                               "RM_ERR_DUP_LABEL",
                               "RM_ERR_WRONG_VOLNAME",
                               "RM_ERR_WRONG_VOLID",
                               "RM_ERR_VOL_SSIDS",
                               "RM_ERR_NOMEM",
                               "RM_ERR_NO_AUTH",
                               "RM_ERR_RAP",
                               "RM_ERR_MDB",
                               "RM_ERR_NO_LABEL",
                               "RM_ERR_NO_HANDLER",
                               "RM_ERR_INTERNAL",
                               "RM_ERR_NOT_SUPPORTED",
                               "RM_ERR_CANCELLED"};
const char *const MdbOpType[] = {
    "MDB_OP_NOT_SET",         "MDB_OP_DEL_VOL_INDEX",    "MDB_OP_DEL_VOL",      "MDB_OP_MARK_VOL",
    "MDB_OP_SET_VOL_FLAGS",   "MDB_OP_SET_VOL_LOCATION", "MDB_OP_DEL_SS_INDEX", "MDB_OP_DEL_SS",
    "MDB_OP_MARK_SS",         "MDB_OP_SET_SS_FLAGS",     "MDB_OP_DEL_CLONE",    "MDB_OP_MARK_CLONE",
    "MDB_OP_SET_CLONE_FLAGS", "MDB_OP_SYNC_VOLS",        "MDB_OP_NULL",         "MDB_OP_CHANGE_SS_EXP"};
// Value 0 has no name and gives the general "UNKNOWN", which differs from "MDB_OP_UNKNOWN", the
// name of value 1.
const char *const MdbOpStatus[] = {nullptr,           "MDB_OP_UNKNOWN", "MDB_OP_QUEUED",
                                   "MDB_IN_PROGRESS", "MDB_OP_DONE",    "MDB_OP_FAILED"};
// Slot 0 is null and must not be reached: both users stay within 1 to 5 by a literal bound, and
// strcasecmp on a null pointer is undefined. A new type needs both bounds raised.
const char *const ConnCheck[] = {nullptr,
                                 "SN_CONN_REPORT_ZQ",
                                 "SN_CONN_REPORT_AFTD",
                                 "SN_CONN_REPORT_CLOUD",
                                 "SN_CONN_REPORT_NDMP",
                                 "SN_CONN_REPORT_TAPE"};

// One event category. The literal is a message number or the tag ASCII_MSG_ID, then a colon and
// the same text as name.
struct event_cat {
    const char *name; /* what rm_comp carries */
    const char *mlit; /* message literal */
};
// The row index is the category number, so the "Invalid" rows keep their places to hold the
// numbers after them. The order also matters to the searches, which stop at the first matching
// row. RM_EVENT_CATS must equal the number of rows listed: a larger value would leave rows with
// null pointers, which the searches hand straight to strlen and strcasecmp.
const event_cat Cats[RM_EVENT_CATS] = {{"Invalid", "71184:Invalid"},
                                       {"Media", "2932:Media"},
                                       {"Index", "2935:Index"},
                                       {"Server", "2646:Server"},
                                       {"Invalid", "71184:Invalid"},
                                       {"Device cleaned", "2938:Device cleaned"},
                                       {"Device cleaning required", "2939:Device cleaning required"},
                                       {"Cleaning cartridge required", "2940:Cleaning cartridge required"},
                                       {"Cleaning cartridge expired", "2941:Cleaning cartridge expired"},
                                       {"Invalid", "71184:Invalid"},
                                       {"Deleted media", "2942:Deleted media"},
                                       {"Write completion", "2944:Write completion"},
                                       {"Jukebox request", "ASCII_MSG_ID:Jukebox request"},
                                       {"Waiting", "ASCII_MSG_ID:Waiting"},
                                       {"Critical", "ASCII_MSG_ID:Critical"},
                                       {"Alert", "ASCII_MSG_ID:Alert"},
                                       {"bxrjb", "ASCII_MSG_ID:bxrjb"},
                                       {"Error", "ASCII_MSG_ID:Error"},
                                       {"adv_file", "ASCII_MSG_ID:adv_file"},
                                       {"Invalid", "71184:Invalid"},
                                       {"objstr", "ASCII_MSG_ID:objstr"},
                                       {"Media capacity", "2943:Media capacity"},
                                       {"Media Database", "2945:Media Database"},
                                       {"Storage Node", "2946:Storage Node"},
                                       {"Media Request", "2933:Media Request"},
                                       {"Invalid", "71184:Invalid"},
                                       {"Bootstrap", "2949:Bootstrap"},
                                       {"Resource File", "2948:Resource File"},
                                       {"Brellix Daemons", "2950:Brellix Daemons"},
                                       {"Device Disabled", "ASCII_MSG_ID:Device Disabled"},
                                       {"Device Disabled 2", "2953:Device Disabled 2"},
                                       {"NDMP Save", "2947:NDMP Save"},
                                       {"client", "2771:client"},
                                       {"Flickhold", "2954:Flickhold"},
                                       {"Bus/Device Reset", "ASCII_MSG_ID:Bus/Device Reset"},
                                       {"Invalid", "71184:Invalid"},
                                       {"Hypervisor", "67247:Hypervisor"},
                                       {"Task Manager", "67246:Task Manager"},
                                       {"QWM Client", "71243:QWM Client"},
                                       {"General", "3109:General"},
                                       {"Recover", "2621:Recover"},
                                       {"Authentication", "77992:Authentication"},
                                       {"Access Control", "78103:Access Control"},
                                       {"Volume scan needed", "87790:Volume scan needed"},
                                       {"Tunnel", "91106:Tunnel"},
                                       {"Snapshot Management", "92136:Snapshot Management"},
                                       {"Disaster Recovery", "2595:Disaster Recovery"},
                                       {"BXRIM Cross Sync", "ASCII_MSG_ID:BXRIM Cross Sync"},
                                       {"Protection Policy", "127405:Protection Policy"},
                                       {"Protection Policy Failure", "127406:Protection Policy Failure"},
                                       {"WYT Clone", "99731:WYT Clone"},
                                       {"WYT Registration", "100119:WYT Registration"},
                                       {"Policy", "ASCII_MSG_ID:Policy"},
                                       {"VM proxy", "155334:VM proxy"}};

/* 1 when needle occurs in hay ignoring case (an empty needle occurs everywhere). */
bool contains_nocase(const char *hay, const char *needle)
{
    size_t n = strlen(needle);
    // The comparison comes before the end test so that an empty needle matches even an empty hay.
    // Near the end of hay strncasecmp stops at the terminator, so a needle longer than what
    // remains fails without reading past it.
    for (const char *p = hay;; p++) {
        if (strncasecmp(p, needle, n) == 0) return true;
        if (*p == '\0') return false;
    }
}

// Passing a null pointer for %s is undefined, so the debug prints send their optional texts
// through here.
const char *text_or_null(const char *s)
{
    return s != nullptr ? s : "<NULL>";
}

} // namespace

const char *rm_type_to_str(uint64_t type)
{
    // The full 64-bit value is compared before it is used as an index, so a huge type cannot be
    // cut down to a valid slot. There is no dummy name for this table.
    return type < 41 && RmTypes[type] != nullptr ? RmTypes[type] : Unknown;
}
const char *mm_op_to_str(uint32_t v)
{
    return PICK(MmOp, v, "mm_op_Dummy");
}
const char *mm_types_to_str(uint32_t v)
{
    return PICK(MmTypes, v, "mm_types_Dummy");
}
const char *rm_priority_to_str(uint32_t v)
{
    return PICK(Prio, v, "rm_priority_Dummy");
}
const char *rm_action_to_str(uint32_t v)
{
    return PICK(Action, v, "rm_action_Dummy");
}
const char *mm_control_to_str(uint32_t v)
{
    return PICK(MmControl, v, "mm_control_t_Dummy");
}
const char *snmd_state_to_str(uint32_t v)
{
    return PICK(SnmdState, v, "snmd_state_t_Dummy");
}
const char *snmd_monitor_media_to_str(uint32_t v)
{
    return PICK(SnmdMedia, v, "snmd_monitor_media_t_Dummy");
}
const char *rm_err_type_to_str(uint32_t v)
{
    if (v == RM_ERR_UNKNOWN) return "RM_ERR_UNKNOWN";
    // The null dummy means RM_ENUM_DUMMY gets no special name here and goes through the ordinary
    // range check.
    return PICK(ErrType, v, nullptr);
}
const char *mdb_op_type_to_str(uint32_t v)
{
    return PICK(MdbOpType, v, "mdb_op_type_t_Dummy");
}
const char *mdb_op_status_to_str(uint32_t v)
{
    return PICK(MdbOpStatus, v, "mdb_op_status_t_Dummy");
}
const char *conn_check_type_to_str(uint32_t v)
{
    // The fallback differs from the one of the other lookups. It is not in ConnCheck, so
    // conn_check_str_to_type turns it back into 0.
    return v >= 1 && v <= 5 ? ConnCheck[v] : "SN_CONN_REPORT_UNKNOWN";
}
// Inverse of conn_check_type_to_str, ignoring case. 0 stands for both a null and an unmatched
// name, which is unambiguous because real types start at 1.
uint32_t conn_check_str_to_type(const char *name)
{
    if (name == nullptr) return 0;
    for (uint32_t v = 1; v <= 5; v++)
        if (strcasecmp(name, ConnCheck[v]) == 0) return v;
    return 0;
}

// Looks for name inside each literal, so part of a category name is enough and the first row
// containing it wins: "device" returns "2938:Device cleaned" from row 5, although later rows
// contain the word too. An empty name matches row 0. The result points into the table and must not
// be freed.
const char *rm_event_name_to_mlit(const char *name)
{
    if (name == nullptr) return RM_INVALID_MLIT;
    for (const event_cat &c : Cats)
        if (contains_nocase(c.mlit, name)) return c.mlit;
    return RM_INVALID_MLIT;
}

// Gives the category name in lower case, for example 5 as "device cleaned"; an index outside the
// table gives "invalid". With a null buf the result is allocated and the caller frees it, or null
// when that fails; otherwise the result is buf itself.
char *rm_event_cat_to_name(int index, char *buf, size_t len)
{
    const char *name = index >= 0 && index < RM_EVENT_CATS ? Cats[index].name : "Invalid";
    char *out = buf;
    if (out == nullptr) {
        out = strdup(name);
        if (out == nullptr) return nullptr;
    } else {
        // With no room even for a terminator buf is returned untouched; going on would let the
        // lower-casing loop run over unterminated memory.
        if (len == 0) return buf;
        kp_strlcpy(out, name, len);
    }
    // Works on the copy, since the table's string literals must not be written. The cast keeps a
    // negative char from reaching tolower, where it would be undefined.
    for (char *p = out; *p; p++)
        *p = (char)tolower((unsigned char)*p);
    return out;
}

// Needs the whole name, ignoring case, unlike the substring search of rm_event_name_to_mlit, so
// the lower-case names from rm_event_cat_to_name are found again. The "Invalid" rows do not
// survive the round trip: 4 becomes "invalid", which comes back as 0, the same value as for a null
// or unmatched name.
int rm_event_name_to_cat(const char *name)
{
    if (name == nullptr) return 0;
    for (int i = 0; i < RM_EVENT_CATS; i++)
        if (strcasecmp(Cats[i].name, name) == 0) return i;
    return 0;
}

// Searches the text for known names, the reverse of rm_event_name_to_mlit. An output is written
// only on a match, so the caller must set both beforehand to recognise a miss; either may be null
// if not wanted. Table order decides, not the position in the text: "Server notice: index full"
// gives category "Index" (row 2, before "Server" in row 3) and priority "Notice".
void rm_event_name_prio_from_str(const char *text, const char **category, const char **priority)
{
    if (text == nullptr) return;
    for (const event_cat &c : Cats)
        if (contains_nocase(text, c.name)) {
            if (category != nullptr) *category = c.name;
            break;
        }
    // Independent of the category search, so one word can serve both: "Alert" is a category as
    // well as a priority.
    for (const char *p : PrioDisplay)
        if (contains_nocase(text, p)) {
            if (priority != nullptr) *priority = p;
            break;
        }
}

void rm_devop_print(const rm_devop *d)
{
    // The prints share this guard: a negative Debug level or a null record ends them before any
    // member is read.
    if (Debug < 0 || d == nullptr) return;
    debugprintf("\trm_volname: %s\n", text_or_null(d->rm_volname));
    debugprintf("\trm_device: %s\n", text_or_null(d->rm_device));
    debugprintf("\trm_state: %s\n", mm_op_to_str(d->rm_state));
    debugprintf("\tmm_action: %s\n", mm_types_to_str(d->mm_action.mm_type));
}

void rm_event_print(const rm_event *e)
{
    if (Debug < 0 || e == nullptr) return;
    // Formatted only after the guard, so no text is built when nothing will be printed. The buffer
    // belongs to this function and is freed below; free accepts the null that is printed as
    // "NULL".
    char *msg = msg_structext_to_stbuf(&e->rm_msg);
    debugprintf("\trm_tag: %lu\n", e->rm_tag);
    debugprintf("\trm_comp: %s\n", text_or_null(e->rm_comp));
    debugprintf("\trm_prio: %s\n", rm_priority_to_str(e->rm_prio));
    debugprintf("\trm_msg: %s\n", msg != nullptr ? msg : "NULL");
    free(msg);
}

void snmd_info_print(const snmd_info_t *s)
{
    if (Debug < 0 || s == nullptr) return;
    debugprintf("\tsnmd_shortid: %u, snmd_dnum: %u\n", s->snmd_shortid, s->snmd_dnum);
    debugprintf("\tsnmd_pid: %u\n", s->snmd_pid);
    debugprintf("\tsnmd_state: %s, snmd_flags: %d\n", snmd_state_to_str(s->snmd_state), s->snmd_flags);
    debugprintf("\tsnmd_master_host: %s\n", text_or_null(s->snmd_master_host));
    // The length and the pointer are both tested, so a record with a count but no array prints no
    // nodes instead of reading through null.
    for (uint32_t i = 0; i < s->snmd_nodes.snmd_nodes_len && s->snmd_nodes.snmd_nodes_val != nullptr; i++) {
        const snode_info_t *n = &s->snmd_nodes.snmd_nodes_val[i];
        debugprintf("\tsn_id: %s\n", resid_string(&n->sn_id));
        debugprintf("\tsn_ready: %s\n", n->sn_ready ? "TRUE" : "FALSE");
        debugprintf("\tsn_mmd_info_len: %u\n", n->sn_mmd_info.sn_mmd_info_len);
        // The length has already been printed, so a count without an array still shows in the
        // output; only the entries are skipped and the loop goes on with the next node.
        if (n->sn_mmd_info.sn_mmd_info_val == nullptr) continue;
        for (uint32_t j = 0; j < n->sn_mmd_info.sn_mmd_info_len; j++) {
            const mmd_info_t *m = &n->sn_mmd_info.sn_mmd_info_val[j];
            debugprintf("\tsn_mmd_info_val[%u] {\n", j);
            debugprintf("\t\tmmd_num: %d\n", m->mmd_num);
            debugprintf("\t\tmmd_pid: %u\n", m->mmd_pid);
            debugprintf("\t\tmmd_status: %s\n", mm_control_to_str(m->mmd_status));
            debugprintf("\t\tmmd_ndmp: %s\n", m->mmd_ndmp ? "TRUE" : "FALSE");
            // The host is printed only for entries with mmd_ndmp set; for the others the line is
            // left out altogether.
            if (m->mmd_ndmp) debugprintf("\t\tmmd_host: %s\n", text_or_null(m->mmd_host));
            debugprintf("\t}\n");
        }
    }
}

void snmd_stage_info_t_print(const snmd_stage_info_t *s)
{
    if (Debug < 0 || s == nullptr) return;
    debugprintf("\tssid_vl {\n");
    // Follows next until null, so an empty list prints just the pair of braces. A node without
    // text still gets its line, as "<NULL>".
    for (const val *v = s->ssid_vl; v != nullptr; v = v->next)
        debugprintf("\t\t%s\n", text_or_null(v->text));
    debugprintf("\t}\n");
    debugprintf("\tdest_pool: %s\n", text_or_null(s->dest_pool));
}
