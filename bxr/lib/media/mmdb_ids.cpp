/*
** Media-database ids, short forms, time offsets and list orderings. The id
** generator is shared by the process's threads under one lock.
*/
#include "bxr/lib/media/mmdb_ids.h"

#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_thread.h"
#include "liblocal/kpinit.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace
{

kp_once_t id_once = KP_ONCE_INIT;
kp_mutex *id_lock = nullptr;
time64_t id_last_time = 0;
uint16_t id_seq = 0;
uint16_t id_counter = 0;

void id_gen_create()
{
    id_lock = kp_mutex_new();
    if (id_lock != nullptr) kp_atexit(id_gen_fini);
}

int collate(const char *a, const char *b)
{
    return strcoll(a ? a : "", b ? b : "");
}

int cmp_time(time64_t a, time64_t b)
{
    return a < b ? -1 : a > b;
}

} // namespace

void id_gen_init(void)
{
    kp_once(&id_once, id_gen_create);
}

void id_gen_fini(void)
{
    if (id_lock != nullptr) kp_mutex_destroy(id_lock);
    id_lock = nullptr;
    kp_once_reset(&id_once);
}

errinfo *make_id_private(uint32_t *out)
{
    id_gen_init();
    if (id_lock == nullptr)
        return msg_create(110660, 85002, "Unable to create mutex for object ID generation.");
    unsigned int rc = kp_mutex_lock(id_lock);
    if (rc != 0) {
        char text[1025];
        kp_strlcpy(text, strerror((int)rc), sizeof text);
        return msg_create(110661, (int)rc + 15000, "Unable to create mutex for object ID generation: %s",
                          STX_KIND_ERRTEXT, text);
    }
    time64_t now = kp_time(nullptr);
    if (id_seq > 255) {
        while (now == id_last_time) {
            kp_thread_sleep(1000);
            now = kp_time(nullptr);
        }
        id_last_time = now;
        id_seq = 1;
    } else if (now == id_last_time) {
        id_seq++;
    } else {
        id_last_time = now;
        id_seq = 1;
    }
    *out = ((uint32_t)now & 0xFFFFFFu) | (uint32_t)(id_counter & 0xFF) << 24;
    id_counter--;
    kp_mutex_unlock(id_lock);
    return nullptr;
}

errinfo *ssid_create(ssid_t *out)
{
    uint32_t p = 0;
    errinfo *e = make_id_private(&p);
    if (e == nullptr) kpui_create(out, KPUI_TYPE_SAVESET, p);
    return e;
}

errinfo *volid_create(volid_t *out)
{
    uint32_t p = 0;
    errinfo *e = make_id_private(&p);
    if (e == nullptr) kpui_create(out, KPUI_TYPE_VOLUME, p);
    return e;
}

uint32_t ssid_to_sessionid(const ssid_t *id)
{
    return kpui_get_private(id);
}
uint32_t volid_to_sessionid(const volid_t *id)
{
    return kpui_get_private(id);
}
uint32_t ssid_to_ssid5(const ssid_t *id)
{
    return kpui_get_private(id);
}
uint32_t volid_to_volid5(const volid_t *id)
{
    return kpui_get_private(id);
}

void ssid5_to_ssid(ssid_t *out, uint32_t s)
{
    if (s == 0)
        *out = Zero_kpui;
    else if (s == 0xFFFFFFFFu)
        *out = Not_kpui;
    else
        kpui_create(out, KPUI_TYPE_NUMBER, s);
}

void volid5_to_volid(volid_t *out, uint32_t s)
{
    ssid5_to_ssid(out, s);
}

volid_t *vol5info_to_volid(volid_t *out, const volid_t *id, uint32_t value, const char *name)
{
    kpui_create_old(out, KPUI_TYPE_OLD_VOLUME, kpui_get_private(id), hashstr(name ? name : "", 0), value);
    return out;
}

ssid_t *ss5info_to_ssid(ssid_t *out, const ssid_t *id, uint32_t value, const char *text1, const char *text2)
{
    uint32_t h = hashstr(text2 ? text2 : "", hashstr(text1 ? text1 : "", 0));
    kpui_create_old(out, KPUI_TYPE_OLD_SAVESET, kpui_get_private(id), h, value);
    return out;
}

time64_t sstime_offset_to_absolute(uint32_t offset, time64_t base)
{
    return offset == 0 ? 0 : kp_timeoffset_to_64((int32_t)offset, base);
}

uint32_t sstime_absolute_to_offset(time64_t t, time64_t base)
{
    return t == 0 ? 0 : (uint32_t)kp_time64_to_offset(t, base);
}

char *prntime(char *buf, size_t size, time64_t t)
{
    if (buf == nullptr || size == 0) return buf;
    if (t <= 0) {
        kp_strlcpy(buf, "undef", size);
        return buf;
    }
    return size < 600 ? i18n_short_time(t, buf, size) : i18n_long_time(t, buf, size);
}

char *format_contfilename(char *buf, time64_t savetime, const ssid_t *ssid)
{
    sprintf(buf, "<continued save file from ssid %9ld, savetime %9ld>", (long)kpui_get_private(ssid),
            (long)savetime);
    return buf;
}

int mdb_cmp_sl_time(const ss_lst *a, const ss_lst *b)
{
    return cmp_time(a->ss->ss_time, b->ss->ss_time);
}

int mdb_cmp_sl_time_name(const ss_lst *a, const ss_lst *b)
{
    int c = mdb_cmp_sl_time(a, b);
    return c != 0 ? c : collate(a->ss->ss_name, b->ss->ss_name);
}

int mdb_cmp_sl_series(const ss_lst *a, const ss_lst *b)
{
    int c = kpui_cmp(&a->ss->ss_clientid, &b->ss->ss_clientid);
    if (c == 0) c = collate(a->ss->ss_name, b->ss->ss_name);
    return c != 0 ? c : mdb_cmp_sl_time(a, b);
}

int mdb_cmp_sl_ssid(const ss_lst *a, const ss_lst *b)
{
    return kpui_cmp(&a->ss->ss_ssid, &b->ss->ss_ssid);
}

int mdb_cmp_sl_time_asc(const ss_lst *a, const ss_lst *b)
{
    if (a->ss == nullptr || b->ss == nullptr) return (a->ss != nullptr) - (b->ss != nullptr);
    return mdb_cmp_sl_time(a, b);
}

int mdb_cmp_sl_time_desc(const ss_lst *a, const ss_lst *b)
{
    if (a->ss == nullptr || b->ss == nullptr) return (a->ss == nullptr) - (b->ss == nullptr);
    return -mdb_cmp_sl_time(a, b);
}

int ss_cmp_time(const void *a, const void *b)
{
    const ss_t *x = *(const ss_t *const *)a, *y = *(const ss_t *const *)b;
    return cmp_time(x->ss_time, y->ss_time);
}

int ss_cmp_host(const void *a, const void *b)
{
    const ss_t *x = *(const ss_t *const *)a, *y = *(const ss_t *const *)b;
    return strcasecmp(x->ss_host ? x->ss_host : "", y->ss_host ? y->ss_host : "");
}

int sslist_to_sorted_array(const ss_lst *list, ss_t ***out, int (*cmp)(const void *, const void *))
{
    *out = nullptr;
    int n = 0;
    for (const ss_lst *l = list; l != nullptr; l = l->next)
        if (l->ss != nullptr) n++;
    if (n == 0) return 0;
    ss_t **arr = (ss_t **)malloc(sizeof(ss_t *) * (size_t)n);
    if (arr == nullptr) {
        if (Vflag)
            msg_print(86906, 0, MSG_DEST_STDERR, "Unable to allocate memory for sorting save-sets: %s\n",
                      STX_KIND_ERRTEXT, strerror(errno));
        return 0;
    }
    int i = 0;
    for (const ss_lst *l = list; l != nullptr; l = l->next)
        if (l->ss != nullptr) arr[i++] = l->ss;
    qsort(arr, (size_t)n, sizeof(ss_t *), cmp);
    *out = arr;
    return n;
}

int ss_sortbydate(const ss_lst *list, ss_t ***out)
{
    return sslist_to_sorted_array(list, out, ss_cmp_time);
}

int ss_sortbyhostname(const ss_lst *list, ss_t ***out)
{
    return sslist_to_sorted_array(list, out, ss_cmp_host);
}

int mdb_cmp_vol_name(const vol_lst *a, const vol_lst *b)
{
    if (a == nullptr || b == nullptr || a->vol == nullptr || b->vol == nullptr) return 0;
    return collate(a->vol->v_name, b->vol->v_name);
}

int mdb_cmp_vol_location(const vol_lst *a, const vol_lst *b)
{
    if (a == nullptr || b == nullptr || a->vol == nullptr || b->vol == nullptr) return 0;
    return strcasecmp(a->vol->v_location ? a->vol->v_location : "",
                      b->vol->v_location ? b->vol->v_location : "");
}

int mdb_cmp_vol_cmedia(const vol_lst *a, const vol_lst *b)
{
    if (a == nullptr || b == nullptr || a->vol == nullptr || b->vol == nullptr) return 0;
    return a->vol->v_time4 >= b->vol->v_time4;
}

ss_lst *filteroddities(ss_lst **place, int mask)
{
    ss_lst *rejected = nullptr;
    while (place != nullptr && *place != nullptr) {
        ss_lst *n = *place;
        const ss_t *s = n->ss;
        bool out = false;
        if (s != nullptr) {
            uint32_t f = s->ss_flags;
            out = ((mask & MDB_ODD_CONTINUATION) && !kpui_is_zeroid(&s->ss_prevssid)) ||
                  ((mask & MDB_ODD_LEVEL_M2) && s->ss_level == -2) ||
                  ((mask & MDB_ODD_FOREVER) && kp_is_forever_timeoffset((int32_t)s->ss_retent)) ||
                  ((mask & MDB_ODD_ABORTED) && (f & SSF_INCOMPLETE) && (f & SSF_ENDED)) ||
                  ((mask & MDB_ODD_COVERSET) && (f & SSF_COVERSET)) ||
                  ((mask & MDB_ODD_INPROGRESS) && (f & SSF_INCOMPLETE) && !(f & SSF_ENDED));
        }
        if (out) {
            *place = n->next;
            n->next = rejected;
            rejected = n;
        } else {
            place = &n->next;
        }
    }
    return rejected;
}
