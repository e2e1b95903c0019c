/*
** Snapshot save sets picked from query results and filtered out of
** save-set lists by kind, application, vendor and snapshot.
*/
#include "bxr/lib/storage/snapss.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "liblocal/debug.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>

void ss_lst_group_free(ss_lst_group *g)
{
    while (g != nullptr) {
        ss_lst_group *next = g->next;
        ss_lst_free(g->ssl);
        free(g);
        g = next;
    }
}

namespace
{

bool candidate(const ss_t *ss, const char *filter, bool strict_conventional)
{
    if (strcmp(filter, SNAP_FILTER_PIT) == 0) return is_pitss(ss) != 0;
    if (strcmp(filter, SNAP_FILTER_CONVENTIONAL) == 0)
        return is_savess(ss) && (!strict_conventional || (!is_cvrss(ss) && !is_pitss(ss)));
    if (strcmp(filter, SNAP_FILTER_COVER) == 0) return is_cvrss(ss) != 0;
    return false;
}

struct picker_msgs {
    int list_id;
    const char *list;
    int filter_id;
    const char *filter;
    int arg_id;
    const char *arg;
};

bool args_ok(const picker_msgs &m, const ssr_rslt *result, const char *filter, bool need_arg, const char *arg)
{
    if (result == nullptr) {
        msg_print(m.list_id, 85002, MSG_DEST_STDERR, m.list);
        return false;
    }
    if (filter == nullptr) {
        msg_print(m.filter_id, 85002, MSG_DEST_STDERR, m.filter);
        return false;
    }
    if (need_arg && arg == nullptr) {
        msg_print(m.arg_id, 85002, MSG_DEST_STDERR, m.arg);
        return false;
    }
    return true;
}

const picker_msgs Plain_msgs = {86581, "Unable to find backup type: the related save-set list is missing.\n",
                                86582, "Unable to find backup type: the filter type pointer is missing.\n",
                                0,     nullptr};
const picker_msgs Lcp_msgs = {
    86583, "Unable to find backup type by least common path: the related save-set list is missing.\n",
    86584, "Unable to find backup type by least common path: the filter type pointer is missing.\n",
    86585, "Unable to find backup type by least common path: the mount path pointer is missing.\n"};
const picker_msgs Name_msgs = {
    86586, "Unable to find backup type by name: the related save-set list is missing.\n",
    86587, "Unable to find backup type by name: the filter type pointer is missing.\n",
    86588, "Unable to find backup type by name: the mount path pointer is missing.\n"};

size_t name_len(const ss_t *ss)
{
    return ss->ss_name != nullptr ? strlen(ss->ss_name) : 0;
}

} // namespace

ss_t *find_copy_type(const ssr_rslt *result, const char *filter)
{
    if (!args_ok(Plain_msgs, result, filter, false, nullptr)) return nullptr;
    ss_t *best = nullptr;
    for (ss_lst *l = result->ss_list; l != nullptr; l = l->next) {
        if (l->ss == nullptr || !candidate(l->ss, filter, true)) continue;
        if (best == nullptr || l->ss->ss_time > best->ss_time) best = l->ss;
    }
    return best;
}

ss_t *find_copy_type_by_lcp(const ssr_rslt *result, const char *filter, const char *mount_path)
{
    if (!args_ok(Lcp_msgs, result, filter, true, mount_path)) return nullptr;
    size_t mlen = strlen(mount_path);
    ss_t *best = nullptr;
    for (ss_lst *l = result->ss_list; l != nullptr; l = l->next) {
        ss_t *ss = l->ss;
        if (ss == nullptr || !candidate(ss, filter, false)) continue;
        if (ss->ss_name == nullptr || strncasecmp(ss->ss_name, mount_path, mlen) != 0) continue;
        if (best == nullptr || (ss->ss_time > best->ss_time && name_len(ss) <= name_len(best))) best = ss;
    }
    return best;
}

ss_t *find_copy_type_by_name(const ssr_rslt *result, const char *filter, const char *name)
{
    if (!args_ok(Name_msgs, result, filter, true, name)) return nullptr;
    for (ss_lst *l = result->ss_list; l != nullptr; l = l->next) {
        ss_t *ss = l->ss;
        if (ss == nullptr || !candidate(ss, filter, false)) continue;
        if (ss->ss_name != nullptr && strcmp(ss->ss_name, name) == 0) return ss;
    }
    return nullptr;
}

namespace
{

bool ieq(const char *a, const char *b)
{
    return a != nullptr && strcasecmp(a, b) == 0;
}

bool rwl(const char *v)
{
    return ieq(v, "RWL_CDP") || ieq(v, "RWL_CDPDD");
}

} // namespace

int isAmbrisolRWL(attrlist attributes)
{
    if (!ieq(attrlist_getvalue(attributes, "BXR_SNAP_TYPE"), "ambrisol")) return 0;
    const char *k = attrlist_getvalue(attributes, "BXR_SNAP_TECH");
    if (rwl(k)) return 1;
    return rwl(attrlist_getvalue(attributes, "*BXR_SNAP_TECH")) ? 1 : 0;
}

int isAmbrisolV3(attrlist attributes)
{
    if (!ieq(attrlist_getvalue(attributes, "BXR_SNAP_TYPE"), "ambrisol")) return 0;
    const char *k = attrlist_getvalue(attributes, "BXR_SNAP_TECH");
    const char *s = attrlist_getvalue(attributes, "*BXR_SNAP_TECH");
    if (k == nullptr && s == nullptr) return 1;
    return ieq(k, "MORLIX") || ieq(s, "MORLIX") ? 1 : 0;
}

int isAmbrisolAny(attrlist attributes)
{
    return isAmbrisolV3(attributes) || isAmbrisolRWL(attributes);
}

errinfo *extract_snaptype_for_ss(const ss_t *ss)
{
    char id[KPUI_STRING_SIZE] = "";
    if (ss != nullptr) kpui_to_string(&ss->ss_ssid, id, 2);
    if (ss == nullptr || !is_pitss(ss))
        return msg_create(87004, 15022, "Unable to extract snaptype: save-set [%s] passed is not a snap-set.",
                          STX_KIND_TEXT, id);
    const char *v = attrlist_getvalue(ss->ss_al, "*SnapVendor");
    if (v != nullptr) {
        if (KP_DEBUG_ON(14)) debugprintf("Value=%s\n", v);
        return nullptr;
    }
    return msg_create(4261, 15022, "Snap-set [%s] does not have snaptype information.\n", STX_KIND_TEXT, id);
}

ss_lst *split_ss_list(ss_lst **list, int (*test)(const ss_t *ss))
{
    ss_lst *out = nullptr;
    for (ss_lst **pp = list; *pp != nullptr;) {
        ss_lst *n = *pp;
        if (test(n->ss)) {
            *pp = n->next;
            n->next = out;
            out = n;
        } else {
            pp = &n->next;
        }
    }
    return out;
}

namespace
{

const char *first_value(const ss_t *ss, const char *name)
{
    return ss != nullptr ? attrlist_getvalue(ss->ss_al, name) : nullptr;
}

int foreign_snapset(const ss_t *ss)
{
    if (ss == nullptr || !is_snapset(ss) || ss->ss_al == nullptr) return 0;
    const char *a = attrlist_getvalue(ss->ss_al, "*appid");
    if (a == nullptr) return 0;
    uint32_t n = (uint32_t)strtoul(a, nullptr, 10);
    uint32_t wanted = (uint32_t)get_bxr_t_varp()->appid;
    bool same = n == wanted || (wanted == 1 && n == 73);
    const char *vendor = first_value(ss, "*SnapVendor");
    return !same || (vendor != nullptr && strcmp(vendor, "vss") == 0);
}

int incomplete(const ss_t *ss)
{
    return ss != nullptr && (ss->ss_flags & (0x10000u | 0x20000u)) != 0;
}

int other_vendor_snapset(const ss_t *ss)
{
    return ss != nullptr && is_snapset(ss) && ss->ss_al != nullptr &&
           !attr_hasval(attrlist_find(ss->ss_al, "*SnapVendor"), "vss");
}

// The "*snapid" of the group being gathered (one filter run at a time).
std::string Group_snapid;
bool Group_has_snapid = false;

int same_snapshot(const ss_t *ss)
{
    return Group_has_snapid && ss != nullptr && is_snapset(ss) &&
           attr_hasval(attrlist_find(ss->ss_al, "*snapid"), Group_snapid.c_str());
}

int not_special(const ss_t *ss)
{
    return ss != nullptr && !is_snapset(ss) && !is_coverset(ss) && !is_rollover_saveset(ss);
}

int not_snapset(const ss_t *ss)
{
    return ss != nullptr && !is_snapset(ss);
}

int pit(const ss_t *ss)
{
    return ss != nullptr && is_pitss(ss);
}

int ossr(const ss_t *ss)
{
    if (ss == nullptr) {
        msg_print(3897, 15022, MSG_DEST_STDERR, "ss passed is NULL.\n");
        return 0;
    }
    const char *t = first_value(ss, "*BXR_VSS_SAVESET_TYPE");
    return t != nullptr && (strncasecmp(t, "BXR_VSS_SAVESET_OSSR_CRITICAL", 29) == 0 ||
                            strncasecmp(t, "BXR_VSS_SAVESET_OSSR_METADATA", 29) == 0);
}

bool name_in(const ss_lst *group, const ss_t *ss)
{
    for (const ss_lst *g = group; g != nullptr; g = g->next)
        if (g->ss != nullptr && g->ss->ss_name != nullptr && ss->ss_name != nullptr &&
            strcmp(g->ss->ss_name, ss->ss_name) == 0)
            return true;
    return false;
}

} // namespace

ss_lst *filter_qvb_ss(ss_lst **list, int appid)
{
    bxr_t *t = get_bxr_t_varp();
    int32_t old = t->appid;
    t->appid = appid;
    if (KP_DEBUG_ON(5)) debugprintf("filtering snapsets with appid=%d from ss\n", appid);
    ss_lst_free(split_ss_list(list, foreign_snapset));
    t->appid = old;
    return *list;
}

ss_lst_group *filter_vss_snapset(ss_lst **list)
{
    ss_lst_free(split_ss_list(list, incomplete));
    ss_lst_free(split_ss_list(list, other_vendor_snapset));
    ss_lst_group *result = nullptr, **tail = &result;
    while (*list != nullptr) {
        ss_lst *f = *list;
        *list = f->next;
        f->next = nullptr;
        const char *sid = first_value(f->ss, "*snapid");
        Group_has_snapid = sid != nullptr;
        Group_snapid = sid != nullptr ? sid : "";
        ss_lst *taken = split_ss_list(list, same_snapshot);
        Group_has_snapid = false;
        ss_lst *group = f;
        while (taken != nullptr) {
            ss_lst *n = taken;
            taken = n->next;
            n->next = nullptr;
            if (n->ss == nullptr || name_in(group, n->ss)) {
                ss_lst_free(n);
                continue;
            }
            n->next = group;
            group = n;
        }
        ss_lst_group *g = (ss_lst_group *)calloc(1, sizeof *g);
        if (g == nullptr) {
            ss_lst_free(group);
            continue;
        }
        g->ssl = group;
        *tail = g;
        tail = &g->next;
    }
    return result;
}

ss_lst *filter_conventional_ss(ss_lst **list)
{
    return split_ss_list(list, not_special);
}

ss_lst *filter_conventional_ss_2(ss_lst **list)
{
    return split_ss_list(list, not_snapset);
}

ss_lst *filter_nonpitss_from_ssl(ss_lst **list)
{
    ss_lst *pits = split_ss_list(list, pit);
    ss_lst_free(*list);
    *list = pits;
    return pits;
}

ss_lst *filter_pitss_from_ssl(ss_lst **list)
{
    ss_lst_free(split_ss_list(list, pit));
    return *list;
}

ss_lst *filter_ossrss_from_ssl(ss_lst **list)
{
    ss_lst_free(split_ss_list(list, ossr));
    return *list;
}
