/*
** kp_list and kp_table: locked keyed containers whose entries carry an expiry
** and a use count, the iterators that walk both, and the per-thread registry
** block that holds each thread's thread object and last-error record.
*/
#include "liblocal/kp_list.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include "liblocal/kp_time.h"
#include "liblocal/kpinit.h"

#define KIND_LIST 0
#define KIND_TABLE 2
#define FLAGS_LIVE 0x3u  /* valid bit and live-container bit, set at creation */

/* Where an iterator stands after its entry was removed under it. */
#define MOVED_NONE 0
#define MOVED_FORWARD 1   /* onto the entry that followed the removed one */
#define MOVED_BACKWARD 2  /* onto the entry that preceded it */

#define DIR_FORWARD 1
#define DIR_BACKWARD 2

typedef struct container container;

/* One iterator step: moves it and returns an errno value (0 when it stands on an entry). */
typedef int (*step_fn)(kp_iterator *it);

/* Header shared by lists and tables, so that one iterator serves both. */
struct container {
    kp_object_header hdr;        /* registry header; flags as KP_CONTAINER_* */
    int kind;                    /* KIND_LIST or KIND_TABLE */
    int option;                  /* KP_CONTAINER_OWNS_VALUES or not */
    uint32_t count;              /* entries */
    kp_iterator *iterators;      /* iterators open on the container */
    kp_mutex *mutex;             /* guards everything here */
    kp_release_fn value_release; /* releases a value */
    kp_copy_fn value_copy;       /* copies a value for the get forms */
    kp_compare_fn key_compare;   /* 0 when keys are equal */
    kp_release_fn key_release;   /* releases a key */
    step_fn start;               /* iterator step to the first entry */
    step_fn next;                /* iterator step forward */
    step_fn previous;            /* iterator step backward; null for tables */
    step_fn end;                 /* iterator step to the last entry; null for tables */
};

struct kp_list {
    container c;                 /* common header */
    kp_node *head;               /* first entry */
    kp_node *tail;               /* last entry */
};

struct kp_table {
    container c;                 /* common header */
    kp_node **buckets;           /* chains, newest entry first */
    uint32_t bucket_count;       /* number of buckets */
    kp_hash_fn hash;             /* key hash */
};

struct kp_iterator {
    kp_object_header hdr;        /* registry header */
    container *owner;            /* the container walked */
    kp_node *current;            /* entry it stands on, or null */
    uint32_t bucket;             /* bucket of current (tables) */
    int moved;                   /* MOVED_*: current replaced a removed entry */
    int direction;               /* DIR_* of the last step */
    kp_iterator *next_open;      /* next iterator open on the same container */
};

/* ---- entries and time ---- */

kp_node *kp_node_new(void *value, void *key)
{
    kp_node *n = (kp_node *)calloc(1, sizeof *n);
    if (n == nullptr) return nullptr;
    n->value = value;
    n->key = key;
    n->expiry = KP_TTL_NEVER;
    return n;
}

void kp_node_destroy(kp_node *node)
{
    free(node);
}

/* Expiry of an entry given ttl seconds from now; never when that would pass the largest value. */
static int64_t expiry_after(int64_t ttl)
{
    if (ttl == KP_TTL_NEVER) return KP_TTL_NEVER;
    int64_t now = (int64_t)kp_time(nullptr);
    if (ttl > 0 && now > KP_TTL_NEVER - ttl) return KP_TTL_NEVER;
    return now + ttl;
}

static int expired(const kp_node *n)
{
    return n->expiry != KP_TTL_NEVER && n->expiry < (int64_t)kp_time(nullptr);
}

/* ---- locking and results ---- */

static int c_lock(container *c)
{
    if (c->hdr.flags & KP_CONTAINER_NOLOCK) return 0;
    unsigned int code = kp_mutex_lock(c->mutex);
    return code == 0 ? 0 : kp_error_to_errno(code) != 0 ? kp_error_to_errno(code) : EINVAL;
}

static void c_unlock(container *c)
{
    if (!(c->hdr.flags & KP_CONTAINER_NOLOCK)) kp_mutex_unlock(c->mutex);
}

/*
** Errors are recorded only after the container's lock is given back: the
** first recording in a thread makes that thread's registry block, and that
** may reach other containers.
*/
static unsigned int report(int e)
{
    if (e == 0) return 0;
    unsigned int code = kp_error_set_last(e, KP_ERROR_KIND_ERRNO);
    /* A null container or missing argument answers 2, as every null handle does. */
    return e == EINVAL ? KP_ERROR_REFUSED : code;
}

static unsigned int finish(container *c, int e)
{
    c_unlock(c);
    return report(e);
}

static int keys_equal(container *c, const kp_node *n, const void *key)
{
    return n->key != nullptr && c->key_compare(n->key, key) == 0;
}

static int iterator_on(container *c, const kp_node *n)
{
    for (kp_iterator *it = c->iterators; it != nullptr; it = it->next_open)
        if (it->current == n) return 1;
    return 0;
}

/*
** Last step of every removal: hands the value out or releases it, releases
** the key when the kind says so, and frees the entry.
*/
static void dispose(container *c, kp_node *n, void **value)
{
    if (c->option == KP_CONTAINER_OWNS_VALUES && c->value_release != nullptr) {
        if (n->value != nullptr) c->value_release(n->value);
        if (value != nullptr) *value = nullptr;
    } else if (value != nullptr) {
        *value = n->value;
    }
    int release_key = c->kind == KIND_LIST || c->option == KP_CONTAINER_OWNS_VALUES;
    if (release_key && c->key_release != nullptr && n->key != nullptr) c->key_release(n->key);
    kp_node_destroy(n);
    c->count--;
}

/* Releases value and key of an entry with the callbacks whatever the option (destroy, remove_all). */
static void release_all(container *c, kp_node *n)
{
    if (c->value_release != nullptr && n->value != nullptr) c->value_release(n->value);
    if (c->key_release != nullptr && n->key != nullptr) c->key_release(n->key);
    kp_node_destroy(n);
}

/* ---- list internals ---- */

static kp_list *as_list(container *c)
{
    return (kp_list *)c;
}

static kp_table *as_table(container *c)
{
    return (kp_table *)c;
}

static int list_remove(kp_list *l, kp_node *n, int try_only, void **value)
{
    container *c = &l->c;
    if (try_only && (n->count > 0 || iterator_on(c, n))) return EBUSY;
    for (kp_iterator *it = c->iterators; it != nullptr; it = it->next_open) {
        if (it->current != n) continue;
        kp_node *ahead = it->direction == DIR_BACKWARD ? n->prev : n->next;
        kp_node *behind = it->direction == DIR_BACKWARD ? n->next : n->prev;
        int forward = it->direction != DIR_BACKWARD;
        /*
        ** Standing on the entry behind the removed one, the next step in the
        ** walk's direction must move on from it rather than give it again.
        */
        if (ahead != nullptr) {
            it->current = ahead;
            it->moved = forward ? MOVED_FORWARD : MOVED_BACKWARD;
        } else {
            it->current = behind;
            it->moved = forward ? MOVED_BACKWARD : MOVED_FORWARD;
        }
    }
    if (n->prev != nullptr)
        n->prev->next = n->next;
    else
        l->head = n->next;
    if (n->next != nullptr)
        n->next->prev = n->prev;
    else
        l->tail = n->prev;
    dispose(c, n, value);
    return 0;
}

static kp_node *list_find(kp_list *l, const void *key)
{
    for (kp_node *n = l->head; n != nullptr; n = n->next)
        if (keys_equal(&l->c, n, key)) return n;
    return nullptr;
}

static kp_node *list_at(kp_list *l, uint32_t position)
{
    if (position == 0 || position > l->c.count) return nullptr;
    kp_node *n = l->head;
    for (uint32_t i = 1; i < position; i++) n = n->next;
    return n;
}

static void list_link_before(kp_list *l, kp_node *n, kp_node *before)
{
    if (before == nullptr) {
        n->prev = l->tail;
        n->next = nullptr;
        if (l->tail != nullptr)
            l->tail->next = n;
        else
            l->head = n;
        l->tail = n;
    } else {
        n->next = before;
        n->prev = before->prev;
        if (before->prev != nullptr)
            before->prev->next = n;
        else
            l->head = n;
        before->prev = n;
    }
    l->c.count++;
}

/* ---- table internals ---- */

static uint32_t bucket_of(kp_table *t, const void *key)
{
    return (uint32_t)t->hash(key) % t->bucket_count;
}

/* First entry at or after bucket b; sets *where to its bucket. */
static kp_node *table_first_from(kp_table *t, uint32_t b, uint32_t *where)
{
    for (; b < t->bucket_count; b++) {
        if (t->buckets[b] != nullptr) {
            *where = b;
            return t->buckets[b];
        }
    }
    return nullptr;
}

static int table_remove(kp_table *t, uint32_t b, kp_node *n, int try_only, void **value)
{
    container *c = &t->c;
    if (try_only && (n->count > 0 || iterator_on(c, n))) return EBUSY;
    for (kp_iterator *it = c->iterators; it != nullptr; it = it->next_open) {
        if (it->current != n) continue;
        uint32_t where = b;
        kp_node *to = n->next != nullptr ? n->next : table_first_from(t, b + 1, &where);
        it->current = to;
        it->bucket = where;
        it->moved = MOVED_FORWARD;
    }
    kp_node **link = &t->buckets[b];
    while (*link != n) link = &(*link)->next;
    *link = n->next;
    dispose(c, n, value);
    return 0;
}

static kp_node *table_find(kp_table *t, uint32_t b, const void *key)
{
    for (kp_node *n = t->buckets[b]; n != nullptr; n = n->next)
        if (keys_equal(&t->c, n, key)) return n;
    return nullptr;
}

/* ---- creation and destruction ---- */

static unsigned int list_destroy_fn(void *object)
{
    return kp_list_destroy((kp_list *)object);
}

static unsigned int table_destroy_fn(void *object)
{
    return kp_table_destroy((kp_table *)object);
}

static int list_start(kp_iterator *it);
static int list_next(kp_iterator *it);
static int list_previous(kp_iterator *it);
static int list_end(kp_iterator *it);
static int table_start(kp_iterator *it);
static int table_next(kp_iterator *it);

/* Fills the common header, makes the mutex and registers; 0 or an errno value (already recorded). */
static int container_init(container *c, int kind, kp_release_fn value_release, kp_copy_fn value_copy,
                          kp_compare_fn key_compare, kp_release_fn key_release, int option,
                          kp_object_destroy_fn destroy)
{
    c->kind = kind;
    c->option = option;
    c->value_release = value_release;
    c->value_copy = value_copy;
    c->key_compare = key_compare;
    c->key_release = key_release;
    if (kind == KIND_LIST) {
        c->start = list_start;
        c->next = list_next;
        c->previous = list_previous;
        c->end = list_end;
    } else {
        c->start = table_start;
        c->next = table_next;
    }
    c->mutex = kp_mutex_new();
    if (c->mutex == nullptr) return ENOMEM;
    int index = _kp_object_reference(c, destroy);
    if (index < 0) {
        kp_mutex_destroy(c->mutex);
        return ENOMEM;
    }
    c->hdr.index = index;
    kp_object_set_attribute(c, FLAGS_LIVE);
    return 0;
}

kp_list *kp_list_new(kp_release_fn value_release, kp_copy_fn value_copy, kp_compare_fn key_compare,
                     kp_release_fn key_release, int option)
{
    kp_list *l = (kp_list *)calloc(1, sizeof *l);
    if (l == nullptr) {
        report(ENOMEM);
        return nullptr;
    }
    if (container_init(&l->c, KIND_LIST, value_release, value_copy, key_compare, key_release, option,
                       list_destroy_fn) != 0) {
        free(l);
        return nullptr;
    }
    return l;
}

kp_table *kp_table_new(kp_release_fn value_release, kp_copy_fn value_copy, kp_compare_fn key_compare,
                       kp_release_fn key_release, kp_hash_fn key_hash, uint32_t bucket_count, int option)
{
    if (key_hash == nullptr || bucket_count == 0) {
        report(EINVAL);
        return nullptr;
    }
    kp_table *t = (kp_table *)calloc(1, sizeof *t);
    if (t == nullptr) {
        report(ENOMEM);
        return nullptr;
    }
    t->buckets = (kp_node **)calloc(bucket_count, sizeof *t->buckets);
    if (t->buckets == nullptr) {
        free(t);
        report(ENOMEM);
        return nullptr;
    }
    t->bucket_count = bucket_count;
    t->hash = key_hash;
    if (container_init(&t->c, KIND_TABLE, value_release, value_copy, key_compare, key_release, option,
                       table_destroy_fn) != 0) {
        free(t->buckets);
        free(t);
        return nullptr;
    }
    return t;
}

/* Common first half of both destroy calls: 1 when the caller frees the container now. */
static int container_release(container *c, unsigned int *code)
{
    *code = 0;
    int e = c_lock(c);
    if (e != 0) {
        *code = report(e);
        return 0;
    }
    if (c->iterators != nullptr) {
        *code = finish(c, EBUSY);
        return 0;
    }
    c_unlock(c);
    return _kp_object_unreference(c) == 0;
}

unsigned int kp_list_destroy(kp_list *list)
{
    if (list == nullptr) return report(EINVAL);
    unsigned int code;
    if (!container_release(&list->c, &code)) return code;
    kp_node *n = list->head;
    while (n != nullptr) {
        kp_node *next = n->next;
        release_all(&list->c, n);
        n = next;
    }
    kp_mutex_destroy(list->c.mutex);
    free(list);
    return 0;
}

unsigned int kp_table_destroy(kp_table *table)
{
    if (table == nullptr) return report(EINVAL);
    unsigned int code;
    if (!container_release(&table->c, &code)) return code;
    for (uint32_t b = 0; b < table->bucket_count; b++) {
        kp_node *n = table->buckets[b];
        while (n != nullptr) {
            kp_node *next = n->next;
            release_all(&table->c, n);
            n = next;
        }
    }
    kp_mutex_destroy(table->c.mutex);
    free(table->buckets);
    free(table);
    return 0;
}

/* ---- look-ups shared by lists and tables ---- */

enum lookup_kind { LOOK_FIND, LOOK_GET, LOOK_REFERENCE, LOOK_UNREFERENCE };

/* Hands out the value of a live entry as the look-up asks; errno value. */
static int take(container *c, kp_node *n, enum lookup_kind how, void **value)
{
    if (how == LOOK_GET) {
        void *copy = c->value_copy(n->value);
        if (copy == nullptr) return ENOMEM;
        *value = copy;
        return 0;
    }
    if (value != nullptr) *value = n->value;
    if (how == LOOK_REFERENCE) n->count++;
    if (how == LOOK_UNREFERENCE && n->count > 0) n->count--;
    return 0;
}

/* Argument checks of every look-up; errno value. */
static int lookup_args(container *c, const void *key, enum lookup_kind how, void **value)
{
    if (value != nullptr) *value = nullptr;
    if (key == nullptr || c->key_compare == nullptr) return EINVAL;
    if (how == LOOK_GET && (value == nullptr || c->value_copy == nullptr)) return EINVAL;
    return 0;
}

static unsigned int list_lookup(kp_list *l, const void *key, enum lookup_kind how, void **value)
{
    if (l == nullptr) {
        if (value != nullptr) *value = nullptr;
        return report(EINVAL);
    }
    container *c = &l->c;
    int e = lookup_args(c, key, how, value);
    if (e != 0) return report(e);
    if ((e = c_lock(c)) != 0) return report(e);
    kp_node *n = list_find(l, key);
    if (n == nullptr) {
        e = ENOENT;
    } else if (expired(n)) {
        /* A value the list does not release itself goes back to the caller. */
        list_remove(l, n, 0, value);
        e = ETIME;
    } else {
        e = take(c, n, how, value);
    }
    return finish(c, e);
}

unsigned int kp_list_find(kp_list *list, const void *key, void **value)
{
    return list_lookup(list, key, LOOK_FIND, value);
}

unsigned int kp_list_get(kp_list *list, const void *key, void **value)
{
    return list_lookup(list, key, LOOK_GET, value);
}

unsigned int kp_list_reference(kp_list *list, const void *key, void **value)
{
    return list_lookup(list, key, LOOK_REFERENCE, value);
}

unsigned int kp_list_unreference(kp_list *list, const void *key)
{
    return list_lookup(list, key, LOOK_UNREFERENCE, nullptr);
}

static unsigned int table_lookup(kp_table *t, const void *key, enum lookup_kind how, void **value, int64_t ttl,
                                 int try_only)
{
    if (t == nullptr) {
        if (value != nullptr) *value = nullptr;
        return report(EINVAL);
    }
    container *c = &t->c;
    int e = lookup_args(c, key, how, value);
    if (e != 0) return report(e);
    if ((e = c_lock(c)) != 0) return report(e);
    uint32_t b = bucket_of(t, key);
    kp_node *n = table_find(t, b, key);
    if (n == nullptr) {
        e = ENOENT;
    } else if (expired(n)) {
        table_remove(t, b, n, try_only, value);
        e = ETIME;
    } else {
        e = take(c, n, how, value);
        if (e == 0 && ttl != KP_TTL_NEVER) n->expiry = expiry_after(ttl);
    }
    return finish(c, e);
}

unsigned int kp_table_find(kp_table *table, const void *key, void **value)
{
    return table_lookup(table, key, LOOK_FIND, value, KP_TTL_NEVER, 0);
}

unsigned int kp_table_find_with_ttl(kp_table *table, const void *key, void **value, int64_t ttl, int try_only)
{
    return table_lookup(table, key, LOOK_FIND, value, ttl, try_only);
}

unsigned int kp_table_get(kp_table *table, const void *key, void **value)
{
    return table_lookup(table, key, LOOK_GET, value, KP_TTL_NEVER, 0);
}

unsigned int kp_table_get_with_ttl(kp_table *table, const void *key, void **value, int64_t ttl, int try_only)
{
    return table_lookup(table, key, LOOK_GET, value, ttl, try_only);
}

unsigned int kp_table_reference(kp_table *table, const void *key, void **value)
{
    return table_lookup(table, key, LOOK_REFERENCE, value, KP_TTL_NEVER, 0);
}

unsigned int kp_table_reference_with_ttl(kp_table *table, const void *key, void **value, int64_t ttl,
                                         int try_only)
{
    return table_lookup(table, key, LOOK_REFERENCE, value, ttl, try_only);
}

unsigned int kp_table_unreference(kp_table *table, const void *key, void **value)
{
    return table_lookup(table, key, LOOK_UNREFERENCE, value, KP_TTL_NEVER, 0);
}

unsigned int kp_table_unreference_with_ttl(kp_table *table, const void *key, void **value, int64_t ttl,
                                           int try_only)
{
    return table_lookup(table, key, LOOK_UNREFERENCE, value, ttl, try_only);
}

/* ---- list additions ---- */

/*
** With a finite ttl and a key: a live entry with an equal key refuses the
** addition (EEXIST); expired ones are removed first. Lock held.
*/
static int list_make_room(kp_list *l, const void *key, int64_t ttl)
{
    container *c = &l->c;
    if (ttl == KP_TTL_NEVER || key == nullptr || c->key_compare == nullptr) return 0;
    for (kp_node *n = l->head; n != nullptr; n = n->next)
        if (keys_equal(c, n, key) && !expired(n)) return EEXIST;
    kp_node *n = l->head;
    while (n != nullptr) {
        kp_node *next = n->next;
        if (keys_equal(c, n, key)) list_remove(l, n, 0, nullptr);
        n = next;
    }
    return 0;
}

/* Adds an entry in front of position (0: at the tail). */
static unsigned int list_add(kp_list *l, void *key, void *value, int64_t ttl, uint32_t position, int at_tail)
{
    if (l == nullptr || value == nullptr) return report(EINVAL);
    container *c = &l->c;
    int e = c_lock(c);
    if (e != 0) return report(e);
    e = list_make_room(l, key, ttl);
    if (e != 0) return finish(c, e);
    kp_node *n = kp_node_new(value, key);
    if (n == nullptr) return finish(c, ENOMEM);
    n->expiry = expiry_after(ttl);
    kp_node *before = at_tail ? nullptr : position <= 1 ? l->head : list_at(l, position);
    list_link_before(l, n, before);
    return finish(c, 0);
}

unsigned int kp_list_append(kp_list *list, void *key, void *value)
{
    return list_add(list, key, value, KP_TTL_NEVER, 0, 1);
}

unsigned int kp_list_append_with_ttl(kp_list *list, void *key, void *value, int64_t ttl)
{
    return list_add(list, key, value, ttl, 0, 1);
}

unsigned int kp_list_prepend(kp_list *list, void *key, void *value)
{
    return list_add(list, key, value, KP_TTL_NEVER, 1, 0);
}

unsigned int kp_list_push(kp_list *list, void *value)
{
    return list_add(list, nullptr, value, KP_TTL_NEVER, 1, 0);
}

unsigned int kp_list_insert(kp_list *list, void *key, void *value, uint32_t position)
{
    /* A position past the end (list_at gives null) goes to the tail. */
    return list_add(list, key, value, KP_TTL_NEVER, position, 0);
}

/* ---- list queries and removals ---- */

uint32_t kp_list_index(kp_list *list, const void *key)
{
    if (list == nullptr || key == nullptr || list->c.key_compare == nullptr) {
        report(EINVAL);
        return 0;
    }
    container *c = &list->c;
    int e = c_lock(c);
    if (e != 0) {
        report(e);
        return 0;
    }
    uint32_t position = 1;
    for (kp_node *n = list->head; n != nullptr; n = n->next, position++) {
        if (keys_equal(c, n, key)) {
            c_unlock(c);
            return position;
        }
    }
    finish(c, ENOENT);
    return 0;
}

unsigned int kp_list_nth(kp_list *list, uint32_t position, void **value)
{
    if (value != nullptr) *value = nullptr;
    if (list == nullptr) return report(EINVAL);
    container *c = &list->c;
    int e = c_lock(c);
    if (e != 0) return report(e);
    kp_node *n = list_at(list, position);
    if (n == nullptr) return finish(c, ENOENT);
    if (value != nullptr) *value = n->value;
    return finish(c, 0);
}

uint32_t kp_list_size(kp_list *list)
{
    if (list == nullptr) {
        report(EINVAL);
        return 0;
    }
    if (c_lock(&list->c) != 0) return 0;
    uint32_t count = list->c.count;
    c_unlock(&list->c);
    return count;
}

static unsigned int list_remove_key(kp_list *list, const void *key, void **value, int try_only)
{
    if (value != nullptr) *value = nullptr;
    if (list == nullptr || key == nullptr || list->c.key_compare == nullptr) return report(EINVAL);
    container *c = &list->c;
    int e = c_lock(c);
    if (e != 0) return report(e);
    kp_node *n = list_find(list, key);
    return finish(c, n == nullptr ? ENOENT : list_remove(list, n, try_only, value));
}

unsigned int kp_list_remove_node(kp_list *list, const void *key, void **value)
{
    return list_remove_key(list, key, value, 0);
}

unsigned int kp_list_try_remove_node(kp_list *list, const void *key, void **value)
{
    return list_remove_key(list, key, value, 1);
}

static unsigned int list_remove_position(kp_list *list, uint32_t position, void **value, int try_only)
{
    if (value != nullptr) *value = nullptr;
    if (list == nullptr) return report(EINVAL);
    container *c = &list->c;
    int e = c_lock(c);
    if (e != 0) return report(e);
    kp_node *n = list_at(list, position);
    return finish(c, n == nullptr ? ENOENT : list_remove(list, n, try_only, value));
}

unsigned int kp_list_remove_index(kp_list *list, uint32_t position, void **value)
{
    return list_remove_position(list, position, value, 0);
}

unsigned int kp_list_try_remove_index(kp_list *list, uint32_t position, void **value)
{
    return list_remove_position(list, position, value, 1);
}

unsigned int kp_list_pop(kp_list *list, void **value)
{
    return list_remove_position(list, 1, value, 0);
}

unsigned int kp_list_remove_all(kp_list *list)
{
    if (list == nullptr) return report(EINVAL);
    container *c = &list->c;
    int e = c_lock(c);
    if (e != 0) return report(e);
    while (list->head != nullptr) list_remove(list, list->head, 0, nullptr);
    return finish(c, 0);
}

/*
** Puts key and value into n, handing the old ones out or releasing them. An
** old key or value that is also the new one stays: releasing it would leave
** the entry holding freed memory.
*/
static void replace_in(container *c, kp_node *n, void *key, void **old_key, void *value, void **old_value)
{
    if (old_value != nullptr)
        *old_value = n->value;
    else if (n->value != value && n->value != nullptr && c->value_release != nullptr)
        c->value_release(n->value);
    if (old_key != nullptr)
        *old_key = n->key;
    else if (n->key != key && n->key != nullptr && c->key_release != nullptr)
        c->key_release(n->key);
    n->key = key;
    n->value = value;
}

unsigned int kp_list_replace(kp_list *list, void *key, void **old_key, void *value, void **old_value)
{
    if (old_key != nullptr) *old_key = nullptr;
    if (old_value != nullptr) *old_value = nullptr;
    if (list == nullptr || key == nullptr || value == nullptr || list->c.key_compare == nullptr)
        return report(EINVAL);
    container *c = &list->c;
    int e = c_lock(c);
    if (e != 0) return report(e);
    kp_node *n = list_find(list, key);
    if (n != nullptr) {
        if (n->count > 0) return finish(c, EBUSY);
        replace_in(c, n, key, old_key, value, old_value);
        return finish(c, 0);
    }
    n = kp_node_new(value, key);
    if (n == nullptr) return finish(c, ENOMEM);
    list_link_before(list, n, nullptr);
    return finish(c, 0);
}

unsigned int kp_list_foreach(kp_list *list, kp_foreach_fn fn, void *data)
{
    if (list == nullptr || fn == nullptr) return report(EINVAL);
    container *c = &list->c;
    int e = c_lock(c);
    if (e != 0) return report(e);
    for (kp_node *n = list->head; n != nullptr; n = n->next) fn(n->value, data);
    return finish(c, 0);
}

/* ---- table operations ---- */

unsigned int kp_table_add(kp_table *table, void *key, void *value)
{
    return kp_table_add_with_ttl(table, key, value, KP_TTL_NEVER, 0);
}

unsigned int kp_table_add_with_ttl(kp_table *table, void *key, void *value, int64_t ttl, int try_only)
{
    if (table == nullptr) return report(EINVAL);
    container *c = &table->c;
    int e = c_lock(c);
    if (e != 0) return report(e);
    uint32_t b = bucket_of(table, key);
    if (ttl != KP_TTL_NEVER && key != nullptr && c->key_compare != nullptr) {
        for (kp_node *n = table->buckets[b]; n != nullptr; n = n->next)
            if (keys_equal(c, n, key) && !expired(n)) return finish(c, EEXIST);
        kp_node *n = table->buckets[b];
        while (n != nullptr) {
            kp_node *next = n->next;
            /* In try mode an expired entry still in use stays behind the new one. */
            if (keys_equal(c, n, key)) table_remove(table, b, n, try_only, nullptr);
            n = next;
        }
    }
    kp_node *n = kp_node_new(value, key);
    if (n == nullptr) return finish(c, ENOMEM);
    n->expiry = expiry_after(ttl);
    n->next = table->buckets[b];
    table->buckets[b] = n;
    c->count++;
    return finish(c, 0);
}

unsigned int kp_table_replace(kp_table *table, void *key, void **old_key, void *value, void **old_value)
{
    if (old_key != nullptr) *old_key = nullptr;
    if (old_value != nullptr) *old_value = nullptr;
    if (table == nullptr || key == nullptr || value == nullptr || table->c.key_compare == nullptr)
        return report(EINVAL);
    container *c = &table->c;
    int e = c_lock(c);
    if (e != 0) return report(e);
    uint32_t b = bucket_of(table, key);
    kp_node *n = table_find(table, b, key);
    if (n != nullptr) {
        replace_in(c, n, key, old_key, value, old_value);
        return finish(c, 0);
    }
    n = kp_node_new(value, key);
    if (n == nullptr) return finish(c, ENOMEM);
    n->next = table->buckets[b];
    table->buckets[b] = n;
    c->count++;
    return finish(c, 0);
}

uint32_t kp_table_size(kp_table *table)
{
    if (table == nullptr) {
        report(EINVAL);
        return 0;
    }
    if (c_lock(&table->c) != 0) return 0;
    uint32_t count = table->c.count;
    c_unlock(&table->c);
    return count;
}

static unsigned int table_remove_key(kp_table *table, const void *key, void **value, int try_only)
{
    if (value != nullptr) *value = nullptr;
    if (table == nullptr || key == nullptr || table->c.key_compare == nullptr) return report(EINVAL);
    container *c = &table->c;
    int e = c_lock(c);
    if (e != 0) return report(e);
    uint32_t b = bucket_of(table, key);
    kp_node *n = table_find(table, b, key);
    return finish(c, n == nullptr ? ENOENT : table_remove(table, b, n, try_only, value));
}

unsigned int kp_table_remove(kp_table *table, const void *key, void **value)
{
    return table_remove_key(table, key, value, 0);
}

unsigned int kp_table_try_remove(kp_table *table, const void *key, void **value)
{
    return table_remove_key(table, key, value, 1);
}

unsigned int kp_table_remove_all(kp_table *table)
{
    if (table == nullptr) return report(EINVAL);
    container *c = &table->c;
    int e = c_lock(c);
    if (e != 0) return report(e);
    /* Open iterators are left standing nowhere rather than on freed entries. */
    for (kp_iterator *it = c->iterators; it != nullptr; it = it->next_open) {
        it->current = nullptr;
        it->moved = MOVED_NONE;
    }
    for (uint32_t b = 0; b < table->bucket_count; b++) {
        kp_node *n = table->buckets[b];
        while (n != nullptr) {
            kp_node *next = n->next;
            release_all(c, n);
            n = next;
        }
        table->buckets[b] = nullptr;
    }
    c->count = 0;
    return finish(c, 0);
}

static unsigned int table_flush(kp_table *table, uint32_t *count, int try_only)
{
    if (count != nullptr) *count = 0;
    if (table == nullptr) return report(EINVAL);
    container *c = &table->c;
    int e = c_lock(c);
    if (e != 0) return report(e);
    uint32_t removed = 0;
    int first_failure = 0;
    for (uint32_t b = 0; b < table->bucket_count; b++) {
        kp_node *n = table->buckets[b];
        while (n != nullptr) {
            kp_node *next = n->next;
            if (expired(n)) {
                int r = table_remove(table, b, n, try_only, nullptr);
                if (r == 0)
                    removed++;
                else if (first_failure == 0)
                    first_failure = r;
            }
            n = next;
        }
    }
    if (count != nullptr) *count = removed;
    return finish(c, first_failure);
}

unsigned int kp_table_ttl_flush(kp_table *table, uint32_t *count)
{
    return table_flush(table, count, 0);
}

unsigned int kp_table_try_ttl_flush(kp_table *table, uint32_t *count)
{
    return table_flush(table, count, 1);
}

unsigned int kp_table_foreach(kp_table *table, kp_foreach_fn fn, void *data)
{
    if (table == nullptr || fn == nullptr) return report(EINVAL);
    container *c = &table->c;
    int e = c_lock(c);
    if (e != 0) return report(e);
    for (uint32_t b = 0; b < table->bucket_count; b++)
        for (kp_node *n = table->buckets[b]; n != nullptr; n = n->next) fn(n->value, data);
    return finish(c, 0);
}

/* ---- iterators ---- */

static int list_start(kp_iterator *it)
{
    it->current = as_list(it->owner)->head;
    it->moved = MOVED_NONE;
    it->direction = DIR_FORWARD;
    return it->current != nullptr ? 0 : ENOENT;
}

static int list_end(kp_iterator *it)
{
    it->current = as_list(it->owner)->tail;
    it->moved = MOVED_NONE;
    it->direction = DIR_BACKWARD;
    return it->current != nullptr ? 0 : ENOENT;
}

/* One step of a list walk; forward says which way. */
static int list_step(kp_iterator *it, int forward)
{
    int moved = it->moved;
    it->moved = MOVED_NONE;
    it->direction = forward ? DIR_FORWARD : DIR_BACKWARD;
    if (it->current == nullptr) return ENOENT;
    /* The entry that took a removed one's place in this direction has not been seen yet. */
    if (moved == (forward ? MOVED_FORWARD : MOVED_BACKWARD)) return 0;
    kp_node *to = forward ? it->current->next : it->current->prev;
    if (to == nullptr) return ENOENT;
    it->current = to;
    return 0;
}

static int list_next(kp_iterator *it)
{
    return list_step(it, 1);
}

static int list_previous(kp_iterator *it)
{
    return list_step(it, 0);
}

static int table_start(kp_iterator *it)
{
    it->moved = MOVED_NONE;
    it->direction = DIR_FORWARD;
    it->current = table_first_from(as_table(it->owner), 0, &it->bucket);
    return it->current != nullptr ? 0 : ENOENT;
}

static int table_next(kp_iterator *it)
{
    int moved = it->moved;
    it->moved = MOVED_NONE;
    it->direction = DIR_FORWARD;
    if (it->current == nullptr) return ENOENT;
    if (moved != MOVED_NONE) return 0;
    uint32_t where = it->bucket;
    kp_node *to = it->current->next != nullptr ? it->current->next
                                               : table_first_from(as_table(it->owner), it->bucket + 1, &where);
    if (to == nullptr) return ENOENT;
    it->current = to;
    it->bucket = where;
    return 0;
}

static unsigned int iterator_destroy_fn(void *object)
{
    return kp_iterator_destroy((kp_iterator *)object);
}

kp_iterator *kp_iterator_new(void *container_object)
{
    container *c = (container *)container_object;
    if (c == nullptr || (c->hdr.flags & FLAGS_LIVE) != FLAGS_LIVE || (c->kind != KIND_LIST && c->kind != KIND_TABLE)) {
        report(EINVAL);
        return nullptr;
    }
    kp_iterator *it = (kp_iterator *)calloc(1, sizeof *it);
    if (it == nullptr) {
        report(ENOMEM);
        return nullptr;
    }
    it->owner = c;
    int index = _kp_object_reference(it, iterator_destroy_fn);
    if (index < 0) {
        free(it);
        return nullptr;
    }
    it->hdr.index = index;
    int e = c_lock(c);
    if (e != 0) {
        _kp_object_unreference(it);
        free(it);
        report(e);
        return nullptr;
    }
    kp_iterator **link = &c->iterators;
    while (*link != nullptr) link = &(*link)->next_open;
    *link = it;
    c_unlock(c);
    kp_object_set_attribute(it, KP_OBJECT_VALID);
    return it;
}

/* Runs one step under the container's lock and hands out what the iterator stands on. */
static unsigned int iterator_step(kp_iterator *it, step_fn (*pick)(container *), void **key, void **value)
{
    if (key != nullptr) *key = nullptr;
    if (value != nullptr) *value = nullptr;
    if (it == nullptr) return report(EINVAL);
    container *c = it->owner;
    step_fn step = pick(c);
    if (step == nullptr) return report(ENOTSUP);
    int e = c_lock(c);
    if (e != 0) return report(e);
    e = step(it);
    if (e == 0) {
        if (key != nullptr) *key = it->current->key;
        if (value != nullptr) *value = it->current->value;
    }
    return finish(c, e);
}

static step_fn pick_start(container *c)
{
    return c->start;
}

static step_fn pick_next(container *c)
{
    return c->next;
}

static step_fn pick_previous(container *c)
{
    return c->previous;
}

static step_fn pick_end(container *c)
{
    return c->end;
}

unsigned int kp_iterator_start(kp_iterator *it, void **value)
{
    return iterator_step(it, pick_start, nullptr, value);
}

unsigned int kp_iterator_next(kp_iterator *it, void **value)
{
    return iterator_step(it, pick_next, nullptr, value);
}

unsigned int kp_iterator_previous(kp_iterator *it, void **value)
{
    return iterator_step(it, pick_previous, nullptr, value);
}

unsigned int kp_iterator_end(kp_iterator *it, void **value)
{
    return iterator_step(it, pick_end, nullptr, value);
}

unsigned int kp_iterator_start_key_data(kp_iterator *it, void **key, void **value)
{
    return iterator_step(it, pick_start, key, value);
}

unsigned int kp_iterator_next_key_data(kp_iterator *it, void **key, void **value)
{
    return iterator_step(it, pick_next, key, value);
}

unsigned int kp_iterator_previous_key_data(kp_iterator *it, void **key, void **value)
{
    return iterator_step(it, pick_previous, key, value);
}

unsigned int kp_iterator_current(kp_iterator *it, void **value)
{
    if (value != nullptr) *value = nullptr;
    if (it == nullptr) return report(EINVAL);
    container *c = it->owner;
    int e = c_lock(c);
    if (e != 0) return report(e);
    if (it->current == nullptr) return finish(c, ENOENT);
    if (value != nullptr) *value = it->current->value;
    return finish(c, 0);
}

unsigned int kp_iterator_destroy(kp_iterator *it)
{
    if (it == nullptr) return report(EINVAL);
    if (_kp_object_unreference(it) != 0) return 0;
    container *c = it->owner;
    int e = c_lock(c);
    kp_iterator **link = &c->iterators;
    while (*link != nullptr && *link != it) link = &(*link)->next_open;
    if (*link == it) *link = it->next_open;
    if (e == 0) c_unlock(c);
    free(it);
    return report(e);
}

/* ---- per-thread registry block ---- */

static kp_threadstorage *_KP_tavrin_storage = nullptr;
static kp_once_t tavrin_once = KP_ONCE_INIT;
static int tavrin_atexit_pending = 0;  /* 1 once the key exists and its exit handler is still to register */

/*
** Set while this thread makes the key or its block: anything recorded meanwhile
** would come back here and wait on its own run-once control.
*/
static thread_local int tavrin_making = 0;

/* Thread-exit cleanup of a block. */
static void tavrin_free(void *data)
{
    kp_tavrin *block = (kp_tavrin *)data;
    _kp_thread_release_current(block->thread);
    _kp_error_record_free(block->error);
    free(block);
}

/* At process exit the exiting (main) thread's block goes too; no thread-exit cleanup runs for it. */
static void tavrin_atexit(void)
{
    kp_tavrin *block = (kp_tavrin *)kp_threadstorage_get(_KP_tavrin_storage);
    if (block == nullptr) return;
    kp_threadstorage_set(_KP_tavrin_storage, nullptr);
    tavrin_free(block);
}

static void tavrin_init(void)
{
    tavrin_making = 1;
    _KP_tavrin_storage = kp_threadstorage_new(tavrin_free);
    tavrin_making = 0;
    if (_KP_tavrin_storage == nullptr) {
        raise(SIGTERM);
        return;
    }
    __atomic_store_n(&tavrin_atexit_pending, 1, __ATOMIC_RELEASE);
}

kp_tavrin *_kp_tavrin_get(void)
{
    if (tavrin_making) return nullptr;
    kp_once(&tavrin_once, tavrin_init);
    if (_KP_tavrin_storage == nullptr) return nullptr;
    /* Registered outside the run-once control: kp_atexit reaches containers that may record errors. */
    if (__atomic_load_n(&tavrin_atexit_pending, __ATOMIC_ACQUIRE) &&
        __atomic_exchange_n(&tavrin_atexit_pending, 0, __ATOMIC_ACQ_REL))
        kp_atexit(tavrin_atexit);

    kp_tavrin *block = (kp_tavrin *)kp_threadstorage_get(_KP_tavrin_storage);
    if (block != nullptr) return block;
    tavrin_making = 1;
    block = (kp_tavrin *)calloc(1, sizeof *block);
    if (block == nullptr || kp_threadstorage_set(_KP_tavrin_storage, block) != 0) {
        tavrin_making = 0;
        free(block);
        raise(SIGTERM);
        return nullptr;
    }
    tavrin_making = 0;
    return block;
}
