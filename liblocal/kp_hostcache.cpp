/*
** Host-name caches: two sorted tables of name chains (hosts and backup
** clients) under one mutex, filled from the level I lookups, with growth,
** eviction and compaction of entries marked DELETED.
*/
#include "liblocal/kp_hostcache.h"

#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kpinit.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <time.h>
#include <vector>

/* One name of a table. */
typedef struct hostlist_entry {
    char *name;                  /* the name (heap) */
    kpui_t id;                   /* client identifier (clients table) */
    // Never null: new_entry and hostlist_dissolve point a lone entry at itself, so e->head can be
    // followed without a check while the mutex is held.
    struct hostlist_entry *head; /* head of its chain (itself for a head) */
    struct hostlist_entry *next; /* next member of the chain */
    int32_t status;              /* HOSTLIST_STATUS_* */
    // Lookups judge a name by the expiry of its chain's head; hostlist_add_host renews only that
    // one when it finds an existing chain.
    int64_t expiry;              /* on the cache clock */
} hostlist_entry;

/* One table: slots sorted by name, case-insensitively. */
typedef struct hostlist {
    hostlist_entry **slots; /* the array */
    // Chains with this head are spared by evict_pass. compact sets it to null when it frees the
    // entry, so it does not dangle.
    hostlist_entry *self;   /* head of this host's chain (host table) */
    int count;              /* used slots */
    // Must equal the number of DELETED slots, because evict_pass stops on it and compact returns
    // at once when it is 0. Change a status to or from DELETED through set_status.
    int deleted;            /* DELETED entries still in the array */
    int capacity;           /* slots allocated */
    int maximum;            /* limit recorded at the last growth check */
    int update_style;       /* clients table: 1 and 2 keep facts for ever */
} hostlist;

// Both tables start zeroed, with null slots; the first insert makes the array through maintain.
static hostlist dns_table;
static hostlist client_table;
static kp_mutex *cache_lock = nullptr;
static kp_once_t cache_once = KP_ONCE_INIT;
// Filled by cache_init, so anything that compares against it must have called cache_ready first.
static char local_name[HOSTCACHE_NAME_MAX + 1] = "";
static int dns_max = HOSTLIST_DNS_MAX;
static int clients_max = HOSTLIST_CLIENTS_MAX;
static int ttl_positive = HOSTCACHE_TTL_DEFAULT;
static int ttl_negative = HOSTCACHE_TTL_DEFAULT;
static time64_t (*cache_clock)(void) = nullptr;

// Default answer when no cluster methods are configured. It keeps the function pointer non-null,
// so callers invoke it without a test.
static int no_cluster(const char *)
{
    return 0;
}

static kp_cluster_methods cluster = {no_cluster};

void kp_cluster_config(const kp_cluster_methods *methods)
{
    // Starting from the default means that null methods, or a null member, bring back "not a
    // virtual host" instead of keeping an earlier setting.
    cluster = {no_cluster};
    if (methods != nullptr && methods->is_localvirthost != nullptr)
        cluster.is_localvirthost = methods->is_localvirthost;
}

void dns_cache_set_clock(time64_t (*now)(void))
{
    cache_clock = now;
}

/* Expiries run on a monotonic clock, so a long-running daemon forgets what it learned. */
static time64_t cache_now(void)
{
    // An installed clock replaces the monotonic one entirely. Expiries already stored are not
    // converted, so both clocks would have to share a scale for old entries to keep their meaning.
    if (cache_clock != nullptr) return cache_clock();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (time64_t)ts.tv_sec;
}

// Frees entries by slot, not by chain: each entry holds exactly one slot, so walking the chains as
// well would free names twice. It takes no lock itself.
static void table_free(hostlist *t)
{
    for (int i = 0; i < t->count; i++) {
        free(t->slots[i]->name);
        free(t->slots[i]);
    }
    free(t->slots);
    // Zeroing returns the table to its starting state, with null slots and no self, so the next
    // insert allocates afresh and the next host lookup learns the local host again.
    memset(t, 0, sizeof *t);
}

void free_dns_hostlist_cache(void)
{
    table_free(&dns_table);
}

void free_client_hostlist_cache(void)
{
    table_free(&client_table);
}

static void cache_cleanup(void)
{
    table_free(&dns_table);
    table_free(&client_table);
    kp_mutex_destroy(cache_lock);
    cache_lock = nullptr;
    // Re-arms the once control, so a later cache_ready builds a new mutex instead of using the
    // null one left here.
    kp_once_reset(&cache_once);
}

// least is both the default and the floor. With least 100, "50" gives 100, "500x" gives 500
// because strtol stops at the x, and "abc" or an unset variable gives 100. Values that do not fit
// a positive int also fall back to least.
static int env_max(const char *name, int least)
{
    const char *v = kp_getenv(name);
    if (v == nullptr) return least;
    char *end = nullptr;
    long n = strtol(v, &end, 10);
    return end == v || n < least || n > 0x7fffffff ? least : (int)n;
}

static void cache_init(void)
{
    cache_lock = kp_mutex_new();
    // Every table access depends on this mutex, so failing to make it raises SIGTERM; cache_ready
    // has no way to report an error to its callers.
    if (cache_lock == nullptr) raise(SIGTERM);
    kp_getlocalhost(local_name, sizeof local_name);
    dns_max = env_max("MAX_DNS_CACHE_SIZE", HOSTLIST_DNS_MAX);
    clients_max = env_max("MAX_CLIENTS_CACHE_SIZE", HOSTLIST_CLIENTS_MAX);
    kp_atexit(cache_cleanup);
}

// Each public function that locks must call this first, since the mutex, local_name and the limits
// exist only after cache_init has run.
static void cache_ready(void)
{
    kp_once(&cache_once, cache_init);
}

/* ---- table primitives (mutex held) ---- */

/* Slot of name, or of where it would go; *found says whether it is there. */
static int hostlist_find(const hostlist *t, const char *name, int *found)
{
    int lo = 0, hi = t->count;
    *found = 0;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        int c = strcasecmp(t->slots[mid]->name, name);
        if (c == 0) {
            *found = 1;
            return mid;
        }
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

static hostlist_entry *find_entry(const hostlist *t, const char *name)
{
    int found;
    int slot = hostlist_find(t, name, &found);
    return found ? t->slots[slot] : nullptr;
}

// Adjusts the deleted counter only when the entry crosses into or out of DELETED, so marking the
// same entry twice does not count it twice.
static void set_status(hostlist *t, hostlist_entry *e, int32_t status)
{
    if (e->status == HOSTLIST_STATUS_DELETED && status != HOSTLIST_STATUS_DELETED) t->deleted--;
    if (e->status != HOSTLIST_STATUS_DELETED && status == HOSTLIST_STATUS_DELETED) t->deleted++;
    e->status = status;
}

// Splits a chain into single DELETED entries. Nothing is freed and no slot moves, so evict_pass
// can call it while walking the array, and an entry can be revived later. It must be given the
// head, since members before the one passed would be missed.
static void hostlist_dissolve(hostlist *t, hostlist_entry *head)
{
    for (hostlist_entry *e = head; e != nullptr;) {
        // Saved first because the next line cuts the link.
        hostlist_entry *next = e->next;
        e->next = nullptr;
        e->head = e;
        set_status(t, e, HOSTLIST_STATUS_DELETED);
        e = next;
    }
}

static void compact(hostlist *t)
{
    if (t->deleted == 0) return;
    int out = 0, freed = 0;
    for (int i = 0; i < t->count; i++) {
        hostlist_entry *e = t->slots[i];
        // After hostlist_dissolve an entry is its own head, so this reads its own status and not
        // that of a head that was freed earlier in the loop.
        if (e->status == HOSTLIST_STATUS_DELETED && e->head->status != HOSTLIST_STATUS_BUSY) {
            if (t->self == e) t->self = nullptr;
            free(e->name);
            free(e);
            freed++;
            continue;
        }
        // Survivors slide down in their old order, which keeps the array sorted for hostlist_find.
        t->slots[out++] = e;
    }
    for (int i = out; i < t->count; i++)
        t->slots[i] = nullptr;
    t->count -= freed;
    t->deleted -= freed;
}

static int free_slots(const hostlist *t)
{
    return t->capacity - t->count;
}

/* One eviction pass: dissolves chains until enough entries are DELETED. */
static void evict_pass(hostlist *t, int test_expiry, time64_t now)
{
    // The number of names that must go to leave HOSTLIST_ROOM slots free. If the room were 10 and
    // 3 slots were free, the pass would stop once 7 entries are DELETED, or a few more, because a
    // chain goes as a whole.
    int target = HOSTLIST_ROOM - free_slots(t);
    for (int i = 0; i < t->count && t->deleted < target; i++) {
        hostlist_entry *e = t->slots[i];
        // Passed over are entries already dissolved, the local host's chain, and the chain that
        // hostlist_insert has marked BUSY while it is being extended.
        if (e->status == HOSTLIST_STATUS_DELETED || e->head == t->self ||
            e->head->status == HOSTLIST_STATUS_BUSY)
            continue;
        if (test_expiry && e->expiry > now) continue;
        hostlist_dissolve(t, e->head);
    }
}

// Frees room in rising order of cost: first entries already DELETED, then expired chains, and only
// then chains that are still valid. The last pass follows the slot order, so it takes names early
// in the alphabet, not the oldest ones. Entry pointers held by a caller may be freed here.
static void evict(hostlist *t)
{
    time64_t now = cache_now();
    compact(t);
    if (free_slots(t) >= HOSTLIST_ROOM) return;
    evict_pass(t, 1, now);
    compact(t);
    if (free_slots(t) >= HOSTLIST_ROOM) return;
    evict_pass(t, 0, now);
    compact(t);
}

static int maintain(hostlist *t)
{
    if (t->count > 0 && t->deleted > 0) compact(t);
    // A table without an array has no room at all and goes on to the allocation below.
    if (t->slots != nullptr && free_slots(t) >= HOSTLIST_ROOM) return 0;
    t->maximum = t == &client_table ? clients_max : dns_max;
    // The limit is tested before growing, so the last step can pass it: with a limit of 1000 and
    // steps of 300, the capacity goes 300, 600, 900, 1200 and then stays. From there on room comes
    // from eviction. The 0 returned does not promise a free slot; hostlist_insert checks again.
    if (t->capacity >= t->maximum) {
        if (t->count > 0) evict(t);
        return 0;
    }
    // The result goes to a separate variable because a failed realloc leaves the old array valid,
    // and t->slots must go on pointing to it.
    hostlist_entry **grown = (hostlist_entry **)realloc(
        t->slots, sizeof(hostlist_entry *) * (size_t)(t->capacity + HOSTLIST_GROWTH));
    if (grown == nullptr) return -1;
    memset(grown + t->capacity, 0, sizeof(hostlist_entry *) * HOSTLIST_GROWTH);
    t->slots = grown;
    t->capacity += HOSTLIST_GROWTH;
    return 0;
}

// Puts e at its sorted place. Callers have already checked that the name is absent, so the found
// flag is not consulted; a second entry of the same name would make lookups ambiguous. A return of
// -1 can come before or after e went into the array, which insert_new sorts out.
static int hostlist_insert(hostlist *t, hostlist_entry *e)
{
    if ((t->slots == nullptr || t->count >= t->capacity) && maintain(t) != 0) return -1;
    if (t->count >= t->capacity) {
        errno = ENOMEM;
        return -1;
    }
    int found;
    int slot = hostlist_find(t, e->name, &found);
    // Opens the gap by moving the entries from slot to the end up by one: with 3 used and slot 1,
    // two pointers move. The capacity check above guarantees the extra place.
    memmove(t->slots + slot + 1, t->slots + slot, sizeof(hostlist_entry *) * (size_t)(t->count - slot));
    t->slots[slot] = e;
    t->count++;
    // Room is made ahead of need, as soon as two or fewer slots are left.
    if (free_slots(t) > 2) return 0;
    /* The new chain must survive the eviction it may trigger. */
    hostlist_entry *head = e->head;
    // Saved and put back directly, without set_status, since BUSY is a passing mark and does not
    // touch the deleted counter. The new entry is not yet linked through next, but evict_pass
    // looks at e->head, so the mark covers it too.
    int32_t status = head->status;
    head->status = HOSTLIST_STATUS_BUSY;
    int rc = maintain(t);
    head->status = status;
    return rc;
}

// The name is copied, so the entry owns its text. A null head makes the entry the head of a new
// chain, and calloc leaves next null and the identifier zero.
static hostlist_entry *new_entry(const char *name, hostlist_entry *head, int32_t status, int64_t expiry)
{
    hostlist_entry *e = (hostlist_entry *)calloc(1, sizeof *e);
    if (e == nullptr) return nullptr;
    e->name = strdup(name);
    if (e->name == nullptr) {
        free(e);
        return nullptr;
    }
    e->head = head != nullptr ? head : e;
    e->status = status;
    e->expiry = expiry;
    return e;
}

/* Makes and inserts an entry; null when that fails (an entry the table did not take is freed). */
static hostlist_entry *insert_new(hostlist *t, const char *name, hostlist_entry *head, int32_t status,
                                  int64_t expiry)
{
    hostlist_entry *e = new_entry(name, head, status, expiry);
    if (e == nullptr) return nullptr;
    if (hostlist_insert(t, e) != 0) {
        // hostlist_insert can fail after storing e, when the growth that follows runs out of
        // memory. Freeing e then would leave a slot pointing at released memory, so it stays in
        // the table and only the call fails.
        if (find_entry(t, name) != e) {
            free(e->name);
            free(e);
        }
        return nullptr;
    }
    return e;
}

static void insert_failed(void)
{
    if (KP_DEBUG_ON(1))
        debugprintf("Failed to insert DNS cache entry: %s\n", strerror(errno != 0 ? errno : ENOMEM));
}

// Gives name to h's chain, creating the entry or taking it over. The caller links it, as next is
// not set here.
static hostlist_entry *hostlist_take_alias(hostlist *t, hostlist_entry *h, const char *name)
{
    hostlist_entry *e = find_entry(t, name);
    if (e == nullptr) {
        e = insert_new(t, name, h, HOSTLIST_STATUS_OK, h->expiry);
        if (e == nullptr) insert_failed();
        return e;
    }
    // Losing one name dissolves the whole chain it came from: if "b" of the chain a, b, c is
    // taken, all three become DELETED and only "b" is revived below. An entry that was already
    // DELETED is its own head, so the call just marks it again.
    if (e->head != h) hostlist_dissolve(t, e->head);
    set_status(t, e, h->status);
    e->head = h;
    e->expiry = h->expiry;
    return e;
}

static int chain_has(const hostlist_entry *h, const char *name)
{
    for (const hostlist_entry *e = h; e != nullptr; e = e->next)
        if (strcasecmp(e->name, name) == 0) return 1;
    return 0;
}

static int add_one_alias(hostlist *t, hostlist_entry *h, const char *name)
{
    // Names that are null, empty or already in the chain count as success. Without the chain test
    // a repeated name would be linked twice and close the chain into a loop.
    if (name == nullptr || name[0] == '\0' || chain_has(h, name)) return 0;
    hostlist_entry *tail = h;
    while (tail->next != nullptr)
        tail = tail->next;
    hostlist_entry *e = hostlist_take_alias(t, h, name);
    if (e == nullptr) {
        kp_error_set_last(ENOMEM, KP_ERROR_KIND_ERRNO);
        return -1;
    }
    e->next = nullptr;
    tail->next = e;
    return 0;
}

// Adds name and then the null-terminated list; either may be null. It stops at the first failure,
// and names added before that stay in the chain.
static int hostlist_add_aliases(hostlist *t, hostlist_entry *h, const char *name, char **list)
{
    if (add_one_alias(t, h, name) != 0) return -1;
    for (char **a = list; a != nullptr && *a != nullptr; a++)
        if (add_one_alias(t, h, *a) != 0) return -1;
    return 0;
}

static void add_failed(void)
{
    if (KP_DEBUG_ON(1)) {
        char text[256];
        debugprintf("Failed to insert DNS cache entry: %s\n", kp_error_get_message(text, sizeof text));
    }
}

// Finds or makes the chain for a host, then adds the names. A usable entry for key decides first,
// then one for primary; otherwise primary becomes the head of a chain with the given status. When
// an existing OK chain is used its status stays and only the expiry is renewed.
static hostlist_entry *hostlist_add_host(hostlist *t, const char *key, const char *primary, char **list,
                                         int32_t status, int64_t expiry)
{
    hostlist_entry *h = nullptr;
    const char *p = primary;
    hostlist_entry *k = key != nullptr ? find_entry(t, key) : nullptr;
    if (k != nullptr && k->status == HOSTLIST_STATUS_OK) {
        h = k->head;
        // With the chain found by key, primary is not added here; dns_learn_host adds the
        // canonical name itself for that reason.
        p = nullptr;
    } else {
        hostlist_entry *pe = find_entry(t, primary);
        if (pe == nullptr) {
            h = insert_new(t, primary, nullptr, status, expiry);
            if (h == nullptr) {
                add_failed();
                return nullptr;
            }
            // A new head already carries its status and expiry, so only the list is left to do;
            // key is not added on this path.
            goto alias_list;
        }
        if (pe->status == HOSTLIST_STATUS_OK) {
            h = pe->head;
            p = nullptr;
        } else {
            // The entry is DELETED or UNKNOWN_HOST: its old chain is dissolved and the same entry
            // is reused as the head, so no second slot for the name arises.
            hostlist_dissolve(t, pe->head);
            set_status(t, pe, status);
            h = pe;
        }
    }
    h->expiry = expiry;
    if (hostlist_add_aliases(t, h, p, nullptr) != 0 || hostlist_add_aliases(t, h, key, nullptr) != 0) {
        add_failed();
        return nullptr;
    }
alias_list:
    if (hostlist_add_aliases(t, h, nullptr, list) != 0) {
        add_failed();
        // A partly built chain is withdrawn, so that later lookups do not take it for a complete
        // answer.
        hostlist_dissolve(t, h);
        return nullptr;
    }
    return h;
}

/* ---- learning hosts ---- */

/* Forward and reverse lookups of a host (mutex not needed). */
typedef struct resolved {
    struct addrinfo *addrs;         /* the addresses, or null when the lookup failed */
    std::vector<std::string> names; /* one reverse name per address ("" when none) */
} resolved;

// Uses local_name for a null name. A failed lookup is told only by addrs being null. It touches no
// table, which lets dns_lookup_host and client_primary_name call it with the mutex released.
static void dns_resolve_host(const char *name, resolved *r)
{
    r->addrs = nullptr;
    r->names.clear();
    const char *host = name != nullptr ? name : local_name;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // getaddrinfo gives the canonical name in the first result only, which is why the callers read
    // it from the head of the list.
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    if (kp_getaddrinfo(host, nullptr, &hints, &r->addrs) != 0) {
        r->addrs = nullptr;
        if (KP_DEBUG_ON(1)) {
            char text[256];
            debugprintf("DNS lookup failed for %s: %s\n", host, kp_error_get_message(text, sizeof text));
        }
        return;
    }
    for (struct addrinfo *a = r->addrs; a != nullptr; a = a->ai_next) {
        char rev[KP_INET_HOST_SIZE] = "";
        // NI_NAMEREQD makes an address without a name fail; otherwise its numeric text would come
        // back and pass for a reverse name.
        if (kp_getnameinfo(a->ai_addr, a->ai_addrlen, rev, sizeof rev, nullptr, 0, NI_NAMEREQD) != 0) {
            rev[0] = '\0';
            if (KP_DEBUG_ON(2)) {
                char num[64] = "", text[256];
                kp_inet_ntop((const kp_inet_addr *)a->ai_addr, num, sizeof num);
                debugprintf("Reverse DNS lookup failed for %s: %s\n", num,
                            kp_error_get_message(text, sizeof text));
            }
        }
        // Pushed for failures too, as an empty string, so that names[k] always belongs to the k-th
        // address.
        r->names.push_back(rev);
    }
}

static void resolved_free(resolved *r)
{
    kp_freeaddrinfo(r->addrs);
    r->addrs = nullptr;
}

static std::string addr_text(const struct addrinfo *a)
{
    char num[64] = "";
    kp_inet_ntop((const kp_inet_addr *)a->ai_addr, num, sizeof num);
    return num;
}

// Turns lookup results into a chain and returns its head, or null when the chain could not be
// built. A null or empty name means the local host. Without addresses, or when no address has a
// reverse name, the name is recorded as UNKNOWN_HOST for ttl_negative seconds. The mutex must be
// held.
static hostlist_entry *dns_learn_host(const char *name, const resolved *r, time64_t now)
{
    hostlist *t = &dns_table;
    int local = name == nullptr || name[0] == '\0';
    const char *asked = local ? local_name : name;
    int any_reverse = 0;
    if (r != nullptr && r->addrs != nullptr)
        for (const std::string &n : r->names)
            any_reverse |= !n.empty();
    if (r != nullptr && r->addrs != nullptr && !any_reverse) {
        char text[256];
        msg_print(82666, 12000, MSG_DEST_STDERR, "Reverse DNS lookup failed for %s: %s", STX_KIND_HOST, asked,
                  STX_KIND_ERRTEXT, kp_error_get_message(text, sizeof text));
    }
    if (r == nullptr || r->addrs == nullptr || !any_reverse)
        return hostlist_add_host(t, nullptr, asked, nullptr, HOSTLIST_STATUS_UNKNOWN_HOST,
                                 now + ttl_negative);

    const struct addrinfo *first = r->addrs;
    std::string canon = first->ai_canonname != nullptr ? first->ai_canonname : asked;
    hostlist_entry *h = hostlist_add_host(t, addr_text(first).c_str(), canon.c_str(), nullptr,
                                          HOSTLIST_STATUS_OK, now + ttl_positive);
    if (h == nullptr) return nullptr;
    int failed = 0;
    if (local) {
        // Set before the aliases are added, because those inserts may evict and evict_pass spares
        // only the chain of self. If building fails, the chain is dissolved below and
        // dns_find_host sees the DELETED status and learns it again.
        t->self = h;
        size_t dot = canon.find('.');
        // The part before the first dot becomes an alias, so "web.lab" also answers to "web".
        if (dot != std::string::npos)
            failed |= hostlist_add_aliases(t, h, canon.substr(0, dot).c_str(), nullptr);
        kp_ifaddress *list = nullptr;
        if (kp_get_ifaddresses(&list) != 0) {
            if (KP_DEBUG_ON(1)) {
                char text[256];
                debugprintf("Failed to find any NIC addresses on the local host: %s",
                            kp_error_get_message(text, sizeof text));
            }
        }
        for (kp_ifaddress *i = list; i != nullptr; i = i->next) {
            // The wildcard address stands for no particular interface and would give no useful
            // name.
            if (kp_inet_isanyaddr(&i->addr)) continue;
            char rev[KP_INET_HOST_SIZE], num[64] = "";
            kp_inet_ntop(&i->addr, num, sizeof num);
            if (kp_getnameinfo(&i->addr.sa, kp_inet_getlen(&i->addr), rev, sizeof rev, nullptr, 0,
                               NI_NAMEREQD) != 0) {
                if (KP_DEBUG_ON(1)) debugprintf("Reverse DNS lookup failed for address %s\n", num);
                continue;
            }
            // A virtual host's name can move to another cluster node, so it must not become a name
            // of this machine.
            if (cluster.is_localvirthost(rev)) continue;
            if (hostlist_add_aliases(t, h, rev, nullptr) != 0 ||
                hostlist_add_aliases(t, h, num, nullptr) != 0) {
                if (KP_DEBUG_ON(1)) {
                    char text[256];
                    debugprintf("Failed to find any NIC addresses on the local host: %s",
                                kp_error_get_message(text, sizeof text));
                }
                break;
            }
        }
        kp_free_ifaddresses(list);
        if (!cluster.is_localvirthost(canon.c_str()))
            failed |= hostlist_add_aliases(t, h, canon.c_str(), nullptr);
    } else {
        // Needed when hostlist_add_host found the chain by address and left the canonical name
        // out. Names already in the chain are passed over.
        failed |= hostlist_add_aliases(t, h, canon.c_str(), nullptr);
        failed |= hostlist_add_aliases(t, h, asked, nullptr);
    }
    int last = 0;
    size_t k = 0;
    for (const struct addrinfo *a = r->addrs; a != nullptr; a = a->ai_next, k++) {
        std::string num = addr_text(a);
        if (r->names[k].empty() || cluster.is_localvirthost(num.c_str())) continue;
        last = hostlist_add_aliases(t, h, r->names[k].c_str(), nullptr) != 0 ||
               hostlist_add_aliases(t, h, num.c_str(), nullptr) != 0;
    }
    (void)failed;
    if (!last) {
        if (local) {
            if (hostlist_add_aliases(t, h, "localhost", nullptr) == 0) {
                t->self = h;
                return h;
            }
        } else if (hostlist_add_aliases(t, h, asked, nullptr) == 0) {
            return h;
        }
    }
    if (KP_DEBUG_ON(1)) {
        char text[256];
        debugprintf("Failed to add %s entry to DNS cache: %s", canon.c_str(),
                    kp_error_get_message(text, sizeof text));
    }
    hostlist_dissolve(t, h);
    return nullptr;
}

// Status and expiry are read from the head, so all names of a chain live and die together. A
// DELETED entry is its own head and fails the status test.
static int is_live(const hostlist_entry *e, time64_t now)
{
    return e != nullptr && e->head->status == HOSTLIST_STATUS_OK && now < e->head->expiry;
}

// Answers from the table only, except that it learns the local host first when self is missing,
// expired or dissolved. That lookup runs with the mutex held. The result may be null, an expired
// head or an UNKNOWN_HOST head, so callers must test it.
static hostlist_entry *dns_find_host(const char *name, time64_t now)
{
    hostlist *t = &dns_table;
    if (t->self == nullptr || t->self->expiry < now || t->self->status == HOSTLIST_STATUS_DELETED) {
        resolved r;
        dns_resolve_host(nullptr, &r);
        if (r.addrs != nullptr) dns_learn_host(nullptr, &r, now);
        resolved_free(&r);
    }
    if (name == nullptr || kp_straicmp(name, local_name) == 0 || kp_inet_isloopback_name(name))
        return t->self;
    hostlist_entry *e = find_entry(t, name);
    /* A dissolved chain is forgotten, not an answer. */
    if (e == nullptr || e->status == HOSTLIST_STATUS_DELETED) return nullptr;
    return e->head;
}

// Called and left with the mutex held, but it releases the mutex during the name lookup, so entry
// pointers obtained before the call must not be used after it. The result is valid only until the
// mutex is released.
static hostlist_entry *dns_lookup_host(const char *name, time64_t now)
{
    hostlist_entry *e = dns_find_host(name, now);
    // An unexpired UNKNOWN_HOST head is returned as well, which keeps a failing name from being
    // looked up again until its negative lifetime ends. Callers tell the two apart with is_live.
    if (e != nullptr && e->expiry >= now) return e;
    std::string copy = name != nullptr ? name : "";
    kp_mutex_unlock(cache_lock);
    resolved r;
    dns_resolve_host(name != nullptr ? copy.c_str() : nullptr, &r);
    kp_mutex_lock(cache_lock);
    if (r.addrs == nullptr) return dns_learn_host(name != nullptr ? copy.c_str() : nullptr, nullptr, now);
    // Another thread may have learned the host, or freed entries, while the mutex was released, so
    // the table is searched again before anything is added.
    e = dns_find_host(name != nullptr ? copy.c_str() : nullptr, now);
    if (e == nullptr || e->expiry < now)
        e = dns_learn_host(name != nullptr ? copy.c_str() : nullptr, &r, now);
    resolved_free(&r);
    return e;
}

/* ---- host questions ---- */

static std::string primary_host_name(const char *name, int *found)
{
    // Must come before the lock, since it takes the same mutex itself.
    dns_check_dbg_op();
    kp_mutex_lock(cache_lock);
    time64_t now = cache_now();
    hostlist_entry *e = dns_lookup_host(name, now);
    std::string out;
    *found = is_live(e, now);
    // Copied while the mutex is held; the entry may be freed once it is released.
    if (*found) out = std::string(e->head->name).substr(0, HOSTCACHE_NAME_MAX);
    kp_mutex_unlock(cache_lock);
    return out;
}

// Recognizes the local host from the text alone, without lookups or the mutex. A null name counts
// as local.
static int is_local_text(const char *name)
{
    return name == nullptr || kp_straicmp(name, local_name) == 0 || kp_straicmp(name, "127.0.0.1") == 0 ||
           kp_straicmp(name, "::1") == 0 || kp_inet_isloopback_name(name);
}

int is_myname(const char *name)
{
    cache_ready();
    dns_check_dbg_op();
    if (is_local_text(name)) return 1;
    kp_mutex_lock(cache_lock);
    time64_t now = cache_now();
    hostlist_entry *e = dns_lookup_host(name, now);
    // self is compared after the lookup because the lookup may itself have replaced it.
    int mine = is_live(e, now) && e->head == dns_table.self;
    kp_mutex_unlock(cache_lock);
    if (mine) return 1;
    return cluster.is_localvirthost(name);
}

int samehost(const char *a, const char *b)
{
    cache_ready();
    // Covers two null names, both of which mean the local host; a single null is resolved to it
    // below.
    if (a == b) return 1;
    if (a != nullptr && b != nullptr && kp_straicmp(a, b) == 0) return 1;
    int fa = 0, fb = 0;
    std::string pa = primary_host_name(a, &fa), pb = primary_host_name(b, &fb);
    return fa && fb && kp_straicmp(pa.c_str(), pb.c_str()) == 0;
}

int is_validhostname(const char *name)
{
    cache_ready();
    if (is_local_text(name)) return 1;
    int found = 0;
    primary_host_name(name, &found);
    return found;
}

char *get_primaryhostname(const char *name)
{
    cache_ready();
    int found = 0;
    std::string p = primary_host_name(name, &found);
    return found ? xstrdup(p.c_str()) : nullptr;
}

/* ---- clients ---- */

static int64_t client_expiry(time64_t now)
{
    // Styles 1 and 2 give HOSTCACHE_FOREVER. Otherwise, with now at 1000 and a positive lifetime
    // of 600, the entry expires at 1600. Changing the style affects only expiries computed
    // afterwards.
    int style = client_table.update_style;
    return style == 1 || style == 2 ? HOSTCACHE_FOREVER : now + ttl_positive;
}

// Finds the head name of a client's chain. A name not in the table is resolved, but it is accepted
// only if its canonical name belongs to a known, unexpired client; an unknown host is not made a
// client here. On success the asked name, the canonical name and the addresses join that chain, so
// the next call needs no lookup.
static std::string client_primary_name(const char *name, int *found)
{
    *found = 0;
    hostlist *t = &client_table;
    kp_mutex_lock(cache_lock);
    time64_t now = cache_now();
    hostlist_entry *e = find_entry(t, name);
    if (is_live(e, now)) {
        std::string out = e->head->name;
        kp_mutex_unlock(cache_lock);
        *found = 1;
        return out;
    }
    int64_t expiry = client_expiry(now);
    std::string copy = name;
    // Released for the name lookup; the entry found above is not used again and the table is
    // searched anew after relocking.
    kp_mutex_unlock(cache_lock);
    resolved r;
    dns_resolve_host(copy.c_str(), &r);
    kp_mutex_lock(cache_lock);
    std::string out;
    if (r.addrs != nullptr) {
        e = find_entry(t, copy.c_str());
        if (is_live(e, now)) {
            out = e->head->name;
            *found = 1;
        } else {
            const char *canon = r.addrs->ai_canonname != nullptr ? r.addrs->ai_canonname : copy.c_str();
            hostlist_entry *c = find_entry(t, canon);
            if (c != nullptr && c->head->status == HOSTLIST_STATUS_OK && c->head->expiry >= now) {
                // A copy, because hostlist_add_host may evict and free entries while it still
                // reads the name passed to it.
                std::string chead = c->head->name;
                char *aliases[3] = {(char *)copy.c_str(), nullptr, nullptr};
                if (strcmp(canon, copy.c_str()) != 0) aliases[1] = (char *)canon;
                hostlist_entry *h =
                    hostlist_add_host(t, nullptr, chead.c_str(), aliases, HOSTLIST_STATUS_OK, expiry);
                const std::string &rev0 = r.names.empty() ? std::string() : r.names[0];
                if (!cluster.is_localvirthost(rev0.c_str())) {
                    for (const struct addrinfo *a = r.addrs; a != nullptr && h != nullptr; a = a->ai_next) {
                        char *alias[2] = {(char *)rev0.c_str(), nullptr};
                        std::string head_name = h->name;
                        // The address is the key: if it already has a usable chain, that chain is
                        // taken and h moves to its head; otherwise the address joins the chain of
                        // the current head name.
                        hostlist_entry *next =
                            hostlist_add_host(t, addr_text(a).c_str(), head_name.c_str(),
                                              rev0.empty() ? nullptr : alias, HOSTLIST_STATUS_OK, expiry);
                        if (next != nullptr) h = next;
                    }
                }
                if (h != nullptr) {
                    out = h->name;
                    *found = 1;
                }
            }
        }
    }
    resolved_free(&r);
    kp_mutex_unlock(cache_lock);
    return out;
}

int sameclient(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr) return 0;
    cache_ready();
    if (strcasecmp(a, b) == 0) return 1;
    int fa = 0, fb = 0;
    std::string pa = client_primary_name(a, &fa), pb = client_primary_name(b, &fb);
    if (!fa && !fb) return 0;
    return fa && fb && pa == pb;
}

char *get_primaryclientname(const char *name)
{
    if (name == nullptr) return nullptr;
    cache_ready();
    int found = 0;
    std::string p = client_primary_name(name, &found);
    return found ? xstrdup(p.substr(0, HOSTCACHE_NAME_MAX).c_str()) : nullptr;
}

int client_list_add_client(const char *name, char **aliases)
{
    if (name == nullptr) return 0;
    cache_ready();
    kp_mutex_lock(cache_lock);
    hostlist *t = &client_table;
    int64_t expiry = client_expiry(cache_now());
    hostlist_entry *e = find_entry(t, name);
    // Dissolving first makes the new alias list replace the old one instead of adding to it. Names
    // not listed again stay DELETED until they are compacted away.
    if (e != nullptr) hostlist_dissolve(t, e->head);
    hostlist_entry *h = hostlist_add_host(t, nullptr, name, aliases, HOSTLIST_STATUS_OK, expiry);
    kp_mutex_unlock(cache_lock);
    return h != nullptr;
}

void client_list_remove_byname(const char *name)
{
    if (name == nullptr) return;
    cache_ready();
    kp_mutex_lock(cache_lock);
    hostlist_entry *e = find_entry(&client_table, name);
    if (e != nullptr) hostlist_dissolve(&client_table, e->head);
    kp_mutex_unlock(cache_lock);
}

int get_client_cache_update_style(void)
{
    cache_ready();
    kp_mutex_lock(cache_lock);
    int style = client_table.update_style;
    kp_mutex_unlock(cache_lock);
    return style;
}

void set_client_cache_update_style(int style)
{
    cache_ready();
    kp_mutex_lock(cache_lock);
    client_table.update_style = style;
    kp_mutex_unlock(cache_lock);
}

int get_cached_client_id(const char *name, kpui_t *id)
{
    if (name == nullptr || id == nullptr) return 0;
    *id = Zero_kpui;
    cache_ready();
    kp_mutex_lock(cache_lock);
    hostlist_entry *e = find_entry(&client_table, name);
    int rc = 0;
    // The identifier is kept on the head, so any alias of the client finds it. A zero identifier
    // means none was stored and counts as not found.
    if (e != nullptr && e->head->status == HOSTLIST_STATUS_OK && e->head->expiry >= cache_now() &&
        !kpui_is_zeroid(&e->head->id)) {
        *id = e->head->id;
        rc = 1;
    }
    kp_mutex_unlock(cache_lock);
    return rc;
}

int cache_client_id(const char *name, const kpui_t *id)
{
    if (name == nullptr || id == nullptr) return 0;
    cache_ready();
    kp_mutex_lock(cache_lock);
    hostlist_entry *e = find_entry(&client_table, name);
    int rc = 0;
    // Stores only for a client already in the table and not expired; otherwise it returns 0 and
    // the caller's identifier is not kept.
    if (e != nullptr && e->head->status == HOSTLIST_STATUS_OK && e->head->expiry >= cache_now()) {
        e->head->id = *id;
        rc = 1;
    }
    kp_mutex_unlock(cache_lock);
    return rc;
}

void dns_cache_set_ttls(int positive, int negative)
{
    // A negative argument leaves that lifetime as it is. Entries already in the tables keep their
    // expiry.
    if (positive >= 0) ttl_positive = positive;
    if (negative >= 0) ttl_negative = negative;
}

/* ---- debug requests ---- */

static const char *status_text(int32_t status)
{
    switch (status) {
    case HOSTLIST_STATUS_OK:
        return "STATUS_OK";
    case HOSTLIST_STATUS_BUSY:
        return "STATUS_BUSY";
    case HOSTLIST_STATUS_DELETED:
        return "STATUS_DELETED";
    case HOSTLIST_STATUS_UNKNOWN_HOST:
        return "STATUS_UNKNOWN_HOST";
    default:
        return "unknown";
    }
}

static void print_table(const hostlist *t, time64_t now)
{
    for (int i = 0; i < t->count; i++) {
        const hostlist_entry *e = t->slots[i];
        int ttl = e->expiry > now ? (int)(e->expiry - now) : 0;
        msg_print(0, 50000, MSG_DEST_STDOUT, "hostname: %s, status: %s, head: %s, TTL: %d secs\n",
                  STX_KIND_HOST, e->name[0] != '\0' ? e->name : "null", STX_KIND_TEXT, status_text(e->status),
                  STX_KIND_HOST, e->head->name[0] != '\0' ? e->head->name : "null", STX_KIND_INT,
                  inttostr(ttl));
    }
}

void dns_check_dbg_op(void)
{
    // Tested before taking the mutex, so ordinary lookups pay only two comparisons. The flags are
    // tested again under it, since another thread may have served the request meanwhile.
    if (FlushDnsCache <= 0 && PrintDnsCache <= 0) return;
    cache_ready();
    kp_mutex_lock(cache_lock);
    if (FlushDnsCache > 0) {
        // Cleared so that one request is carried out once. The flush comes before the print, so
        // when both are requested the listing shows the emptied tables.
        FlushDnsCache = 0;
        kp_inet_cache_flush();
        table_free(&dns_table);
        table_free(&client_table);
    }
    if (PrintDnsCache > 0) {
        PrintDnsCache = 0;
        time64_t now = cache_now();
        msg_print(0, 50000, MSG_DEST_STDERR, "DNS (level I) cache:\n");
        kp_inet_cache_dump();
        msg_print(0, 50000, MSG_DEST_STDERR, "DNS (level II) cache:\n");
        msg_print(0, 50000, MSG_DEST_STDERR, "Size: %d hosts:\n", STX_KIND_INT, inttostr(dns_table.count));
        print_table(&dns_table, now);
        msg_print(0, 50000, MSG_DEST_STDERR, "Clients cache:\n");
        msg_print(0, 50000, MSG_DEST_STDERR, "Size: %d clients:\n", STX_KIND_INT,
                  inttostr(client_table.count));
        print_table(&client_table, now);
    }
    kp_mutex_unlock(cache_lock);
}

void hostlist_cache_info(int clients, int *used, int *capacity, int *maximum)
{
    cache_ready();
    kp_mutex_lock(cache_lock);
    const hostlist *t = clients ? &client_table : &dns_table;
    if (used != nullptr) *used = t->count;
    if (capacity != nullptr) *capacity = t->capacity;
    // Reports the configured limit, because t->maximum is filled in by maintain and would read 0
    // for a table that has never grown.
    if (maximum != nullptr) *maximum = clients ? clients_max : dns_max;
    kp_mutex_unlock(cache_lock);
}
