/*
** Save-set attributes set before a session starts and the completion
** attributes reported after it.
*/
#include "bxr/save/savesession.h"

#include "bxr/lib/bxr_varp.h"
#include "liblocal/debug.h"

#include <stdio.h>

// Builds the attributes that frame a save session, with numbers written as decimal text.
// setup_saveset_attrs runs before the session starts and needs state->savetime set by then. The
// two completion routines fill a caller's list afterwards, since they read the completed save
// times and the highest severity the session left behind.
static void decimal(char *buf, size_t size, int64_t value)
{
    snprintf(buf, size, "%lld", (long long)value);
}

void setup_saveset_attrs(saveset_state *state, const savelist_node *list)
{
    if (KP_DEBUG_ON(1))
        debugprintf("Enter setup_saveset_attrs: Save Paths: [%s]\n",
                    list != nullptr && list->count > 0 ? list->items[0] : "");
    char when[32];
    attrlist add = nullptr;
    const char *start = attrlist_getvalue(state->attrs, "*backup start time");
    if (start == nullptr || *start == '\0' || get_bxr_t_varp()->si_mode) {
        decimal(when, sizeof when, state->savetime);
        attrlist_set(&add, "*backup start time", when);
    }
    if (list != nullptr && list->asof > 0) {
        decimal(when, sizeof when, list->asof);
        attrlist_set(&add, "*anchor save set time", when);
    }
    attrlist_set(&add, "saveset features", "CLIENT_SAVETIME");
    // The new values are collected in a list of their own and merged in one go, so the start time
    // is still read from the untouched attributes.
    attrlist_merge(&add, &state->attrs);
    attrlist_free(add);
}

void add_completed_savetime_attrs(attrlist *attrs, const saveset_state *state)
{
    if (attrs == nullptr || state == nullptr) return;
    char when[32];
    // A null array means a single save time. An array with a count of 0 adds no value at all.
    if (state->completed_times == nullptr) {
        decimal(when, sizeof when, state->savetime);
        attrlist_add(attrs, "completed savetime", when);
        return;
    }
    for (uint32_t i = 0; i < state->completed_count; i++) {
        decimal(when, sizeof when, state->completed_times[i]);
        attrlist_add(attrs, "completed savetime", when);
    }
}

void add_completion_status(attrlist *attrs, int result, const save_flags *flags)
{
    int severity = get_bxr_t_varp()->max_severity;
    char text[16];
    if (result != 0 || severity >= 50) {
        // Result -1 with severity 0 gives "50"; severity 70 gives "70" even when the result is 0.
        snprintf(text, sizeof text, "%d", severity > 50 ? severity : 50);
        attrlist_set(attrs, "completion status", "failed");
    } else {
        snprintf(text, sizeof text, "%d", flags != nullptr && flags->status == 4 ? 30 : 10);
        attrlist_set(attrs, "completion status", "succeeded");
    }
    attrlist_set(attrs, "completion severity", text);
}
