/*
** Handlers of the resource server on the type registry: boolean, yes-no,
** text and message handlers, the message ring, typed attribute-list helpers,
** localised values and statistics lists.
*/
#include "bxr/lib/resdb/reshand.h"

#include "bxr/lib/rap/rap_state.h"
#include "bxr/lib/restype/attrhand.h"
#include "bxr/lib/restype/typeinfo.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>

namespace
{

void slot_clear(rap_msg_slot *s)
{
    free(s->rm_text);
    free(s->rm_stx);
    free(s->rm_source);
    memset(s, 0, sizeof *s);
}

void describe_choice(resinfo *info, const char *help, const char *yes, const char *no, int with_default,
                     int may_default)
{
    if (info->ri_help == nullptr) info->ri_help = xstrdup(help);
    vallist_free(info->ri_choices);
    info->ri_choices = vallist_build(yes, no, nullptr);
    if (info->ri_defaults == nullptr && may_default) vallist_add(&info->ri_defaults, with_default ? yes : no);
    info->ri_flags |= ATTRF_SINGLE;
    info->ri_flags &= ~(uint32_t)ATTRF_NULLOK;
    free(info->ri_type);
    info->ri_type = xstrdup("choice");
}

void set_type(resinfo *info, const char *type)
{
    free(info->ri_type);
    info->ri_type = xstrdup(type);
}

const struct {
    const char *value;
    int msgid;
} I18n_values[] = {
    {"Disabled", 2401},
    {"Enabled", 2400},
    {"False", 2382},
    {"No", 2393},
    {"Not used", 2402},
    {"NearLine Priority", 2408},
    {"Restart now", 2416},
    {"SCSI commands", 2403},
    {"Start now", 2413},
    {"Service", 2399},
    {"Start later", 2414},
    {"True", 2383},
    {"Yes", 2392},
    {"save set selection", 3076},
    {"start now", 3083},
    {"archive clone pool", 3048},
    {"archive pool", 3047},
    {"at startup", 2411},
    {"browse policy", 3025},
    {"clone pool", 2900},
    {"destination pool", 3077},
    {"directive", 2956},
    {"never", 2412},
    {"now", 2410},
    {"none", 2317},
    {"period", 2955},
    {"remove", 2415},
    {"retention policy", 3026},
    {"schedule", 2906},
};

} // namespace

rap_msg_ring *rap_new_messages(void)
{
    rap_msg_ring *ring = (rap_msg_ring *)xcalloc(1, sizeof *ring);
    while ((ring->mr_lock = kp_mutex_new()) == nullptr) {
    }
    return ring;
}

void rap_add_message_sequence(rap_msg_ring *ring, const char *text, long msgnum, long severity,
                              const char *stx, const char *source, unsigned long seq)
{
    if (ring == nullptr) return;
    kp_mutex_lock(ring->mr_lock);
    rap_msg_slot *s = &ring->mr_slots[ring->mr_counter % RAP_MSG_SLOTS];
    slot_clear(s);
    s->rm_text = xstrdup(text);
    s->rm_stx = xstrdup(stx);
    s->rm_source = xstrdup(source);
    s->rm_msgnum = msgnum;
    s->rm_severity = severity;
    s->rm_time = time(nullptr);
    s->rm_seq = seq;
    ring->mr_counter++;
    kp_mutex_unlock(ring->mr_lock);
}

void rap_add_message(rap_msg_ring *ring, const char *text, long msgnum, long severity, const char *stx,
                     const char *source)
{
    if (ring == nullptr) return;
    // The sequence number is the counter before it grows, read under the same lock.
    kp_mutex_lock(ring->mr_lock);
    unsigned long seq = ring->mr_counter;
    kp_mutex_unlock(ring->mr_lock);
    rap_add_message_sequence(ring, text, msgnum, severity, stx, source, seq);
}

void rap_free_messages(rap_msg_ring *ring)
{
    if (ring == nullptr) return;
    for (rap_msg_slot &s : ring->mr_slots)
        slot_clear(&s);
    kp_mutex_destroy(ring->mr_lock);
    free(ring);
}

errinfo *hand_boolean(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info)
{
    if (op == HANDOP_TYPEATTR && info != nullptr) {
        describe_choice(info, get_localized_form(2450, nullptr, "A boolean value of 'true' or 'false'."),
                        "True", "False", data != nullptr, 1);
        return hand_attr(nullptr, stored, object, op, db, info);
    }
    return hand_choice(nullptr, stored, object, op, db, info);
}

errinfo *hand_yesno(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info)
{
    if (op == HANDOP_TYPEATTR && info != nullptr) {
        int fixed = (info->ri_flags & (ATTRF_RO | ATTRF_NOCREATE)) == (ATTRF_RO | ATTRF_NOCREATE);
        describe_choice(info, get_localized_form(2451, nullptr, "A boolean value of 'Yes' or 'No'."), "Yes",
                        "No", data != nullptr, !fixed);
        return hand_attr(nullptr, stored, object, op, db, info);
    }
    attr *a = (attr *)object;
    if (a != nullptr && a->values != nullptr) {
        if (strcasecmp(a->values->text, "yes") == 0)
            val_update(&a->values, "Yes");
        else if (strcasecmp(a->values->text, "no") == 0)
            val_update(&a->values, "No");
    }
    return hand_choice(nullptr, stored, object, op, db, info);
}

errinfo *hand_text(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info)
{
    if (op == HANDOP_TYPEATTR && info != nullptr) {
        set_type(info, "text");
        if (data != nullptr) vallist_insert(&info->ri_defaults, (const char *)data);
    }
    return hand_attr(nullptr, stored, object, op, db, info);
}

errinfo *hand_message(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info)
{
    rap_msg_ring *ring = (rap_msg_ring *)data;
    attr *a = (attr *)object;
    if (op == HANDOP_TYPEATTR && info != nullptr) set_type(info, "message");
    if (op == HANDOP_RETREVATTR && a != nullptr && ring != nullptr) {
        bool structured = strcasecmp(a->name, "message list_I18N") == 0;
        vallist out = nullptr;
        kp_mutex_lock(ring->mr_lock);
        for (unsigned long i = 0; i < RAP_MSG_SLOTS; i++) {
            const rap_msg_slot *s = &ring->mr_slots[(ring->mr_counter + i) % RAP_MSG_SLOTS];
            if (s->rm_text == nullptr && s->rm_stx == nullptr) continue;
            char day[128];
            i18n_day_hm(s->rm_time, day, sizeof day);
            std::string seq = std::to_string(s->rm_seq);
            if (structured) {
                if (s->rm_stx == nullptr || strcmp(s->rm_stx, "0 0") == 0 || strcmp(s->rm_stx, "0 0 ") == 0)
                    continue;
                char *sb = msg_stbuf_create(38760, "%10.10lu %s %s\n", STX_KIND_LONG, seq.c_str(),
                                            STX_KIND_TEXT, day, STX_KIND_NESTED, s->rm_stx);
                if (sb != nullptr) vallist_add(&out, sb);
                free(sb);
            } else {
                char line[4096];
                snprintf(line, sizeof line, "%10.10lu %s %s\n", s->rm_seq, day, s->rm_text ? s->rm_text : "");
                vallist_add(&out, line);
            }
        }
        kp_mutex_unlock(ring->mr_lock);
        vallist_free(a->values);
        a->values = out;
    }
    return hand_attr(nullptr, stored, object, op, db, info);
}

const char *attrlist_type(attrlist list)
{
    attr *t = attrlist_find(list, "type");
    return t != nullptr && t->values != nullptr ? t->values->text : nullptr;
}

errinfo *attrlist_legal(attrlist list)
{
    for (const attr *a = list; a != nullptr; a = a->next)
        if (strlen(a->name) >= 64)
            return msg_create(
                84890, 35021,
                "Attribute '%s' has a name that is longer than the maximum size [%d characters] allowed",
                STX_KIND_TEXT, a->name, STX_KIND_INT, "64");
    return nullptr;
}

attrlist attrlist_changed(const char *type, attrlist first, attrlist second)
{
    const type_desc *t = type_find(type);
    if (t == nullptr || first == nullptr) return nullptr;
    attrlist out = nullptr;
    for (const attr *a = first; a != nullptr; a = a->next) {
        const attrhand *h = attrhand_find(t, a->name);
        if (h == nullptr) continue;
        uint32_t f = h->ah_info != nullptr ? h->ah_info->ri_flags : 0;
        if ((f & (ATTRF_RO | ATTRF_DYNAMIC)) == (ATTRF_RO | ATTRF_DYNAMIC) && a->values == nullptr) continue;
        const attr *o = attrlist_find(second, a->name);
        if (o == nullptr || (f & ATTRF_DYNAMIC) || vallist_cmp_exact(a->values, o->values) != 0)
            attrlist_setlist(&out, a->name, a->values);
    }
    return out;
}

void attrlist_clean(const char *type, attrlist *list)
{
    if (list == nullptr) return;
    const type_desc *t = type_find(type);
    if (t == nullptr) {
        attrlist_free(*list);
        *list = nullptr;
        return;
    }
    for (attr **link = list; *link != nullptr;) {
        if (attrhand_find(t, (*link)->name) != nullptr) {
            link = &(*link)->next;
            continue;
        }
        attr *gone = *link;
        *link = gone->next;
        attr_elem_free(gone);
    }
}

const char *lookup_i18n_rname_val_attr(const char *value)
{
    if (value == nullptr || *value == '\0') return value;
    static thread_local char buf[3072];
    for (const auto &row : I18n_values) {
        if (row.value[0] != value[0] || strcasecmp(row.value + 1, value + 1) != 0) continue;
        std::string literal = std::to_string(row.msgid) + ":" + value;
        return render_literal_id(nullptr, literal.c_str(), buf);
    }
    return value;
}

vallist svc_stats(const char *const *names, const int32_t *values, int last, long elapsed)
{
    vallist out = nullptr;
    char line[512];
    snprintf(line, sizeof line, "%s = %ld", "elapsed", elapsed);
    vallist_add(&out, line);
    for (int i = 0; names != nullptr && values != nullptr && i <= last; i++) {
        if (names[i] == nullptr || names[i][0] == '\0') continue;
        snprintf(line, sizeof line, "%s = %ld", names[i], (long)values[i]);
        vallist_add(&out, line);
    }
    return out;
}

vallist svc_server_stats(const char *const *names, const svc_server_counters *c, long elapsed)
{
    vallist out = nullptr;
    char line[512];
    snprintf(line, sizeof line, "%s = %ld", "elapsed", elapsed);
    vallist_add(&out, line);
    if (names == nullptr || c == nullptr) return out;
    unsigned long long first[4] = {(uint32_t)c->sc_first[0], (uint32_t)c->sc_first[1], c->sc_big[0],
                                   c->sc_big[1]};
    for (int i = 0; i < 4; i++) {
        snprintf(line, sizeof line, "%s = %s", names[i] ? names[i] : "", std::to_string(first[i]).c_str());
        vallist_add(&out, line);
    }
    for (int i = 0; i < 12; i++) {
        snprintf(line, sizeof line, "%s = %ld", names[4 + i] ? names[4 + i] : "", (long)c->sc_rest[i]);
        vallist_add(&out, line);
    }
    return out;
}

void refresh_choices(void)
{
    for (type_desc *t = get_rap_p_varp()->rp_types; t != nullptr; t = t->next) {
        t->td_flags &= ~(uint32_t)TYPEF_REFCURRENT;
        for (attrhand *h = t->td_hands; h != nullptr; h = h->next)
            for (resinfo *i = h->ah_info; i != nullptr; i = i->next)
                i->ri_flags &= ~(uint32_t)ATTRF_REFCURRENT;
    }
    refresh_type_info_cache();
}
