/*
** Handlers of the resource server that stand on the type registry: the
** boolean, yes-no, text and message handlers with the message ring, the
** attribute-list helpers of typed resources, the localised attribute values
** and the statistics value lists.
*/
#pragma once

#include "bxr/lib/rap/restype.h"
#include "liblocal/kp_lock.h"

#include <stdint.h>
#include <time.h>

#define RAP_MSG_SLOTS 32 /* slots of the message ring */

/* One slot of the message ring. */
typedef struct rap_msg_slot {
    char *rm_text;        /* rendered text (heap), or null */
    char *rm_stx;         /* structured text in stbuf form (heap), or null */
    char *rm_source;      /* source text (heap), or null */
    long rm_msgnum;       /* message number */
    long rm_severity;     /* severity */
    time_t rm_time;       /* when it was added */
    unsigned long rm_seq; /* sequence number */
} rap_msg_slot;

/* The message ring hand_message reads; guarded by its mutex. */
typedef struct rap_msg_ring {
    kp_mutex *mr_lock;                    /* guards the slots and the counter */
    unsigned long mr_counter;             /* messages added so far */
    rap_msg_slot mr_slots[RAP_MSG_SLOTS]; /* the slots; counter modulo 32 is the next */
} rap_msg_ring;

/* Counters of svc_server_stats. */
typedef struct svc_server_counters {
    int32_t sc_first[2]; /* two signed counters, shown unsigned */
    uint64_t sc_big[2];  /* two unsigned 64-bit counters */
    int32_t sc_rest[12]; /* twelve signed counters */
} svc_server_counters;

/* A new empty ring (never null); free with rap_free_messages. */
rap_msg_ring *rap_new_messages(void);
/* Adds a message (copies of the texts, each may be null) with the next sequence number. */
void rap_add_message(rap_msg_ring *ring, const char *text, long msgnum, long severity, const char *stx,
                     const char *source);
/* rap_add_message with the given sequence number. */
void rap_add_message_sequence(rap_msg_ring *ring, const char *text, long msgnum, long severity,
                              const char *stx, const char *source, unsigned long seq);
/* Frees the texts of all slots and the ring (null ignored). */
void rap_free_messages(rap_msg_ring *ring);

/* Handlers (rap_handler_fn form); data of hand_boolean, hand_yesno, hand_text: a default text or null. */
errinfo *hand_boolean(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info);
errinfo *hand_yesno(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info);
errinfo *hand_text(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info);
/* data: the rap_msg_ring *. */
errinfo *hand_message(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info);

/* The first value of list's "type", or null. */
const char *attrlist_type(attrlist list);
/* Message 84890 for the first attribute whose name has 64 characters or more; else null. */
errinfo *attrlist_legal(attrlist list);
/*
** A new list of those attributes of first that type defines and that differ
** from second (absent there, dynamic, or other values); read-only dynamic
** attributes without values are left out. Null for an unknown type or an
** empty first list.
*/
attrlist attrlist_changed(const char *type, attrlist first, attrlist second);
/* Removes every attribute type does not define; an unknown type frees the whole list (set null). */
void attrlist_clean(const char *type, attrlist *list);

/*
** The localised text of a well-known attribute value ("Yes", "Disabled",
** ...), its first character compared exactly; any other value unchanged.
** Returns value or a thread buffer.
*/
const char *lookup_i18n_rname_val_attr(const char *value);

/* "elapsed = N", then "name = value" for entries 0..last whose name is not empty. */
vallist svc_stats(const char *const *names, const int32_t *values, int last, long elapsed);
/* "elapsed = N", the first four counters unsigned, then the other twelve. */
vallist svc_server_stats(const char *const *names, const svc_server_counters *counters, long elapsed);

/* Marks the computed choices of every type of the process stale and refreshes the type information cache. */
void refresh_choices(void);
