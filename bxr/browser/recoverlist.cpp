/*
** The recover state and the recover list: the marked entries of the browse
** tree gathered per save time, sorted by save-stream offset and merged into
** the chunks the server is asked to send; the common path and destination.
*/
#include "bxr/browser/recoverlist.h"

#include "bxr/browser/indexbrowse.h"
#include "bxr/browser/recoversession.h"
#include "bxr/browser/recoverversions.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/media/mmdb_clone.h"
#include "bxr/lib/resdb/bxrtext.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unordered_map>

// Turns the marked entries of the browse tree into the list of byte ranges to request from the
// server, and keeps the state, counters and paths that a recover shares. build_recover_list drops
// the old list, clears the work flags in the tree, and lets collect_marked put each wanted entry
// in the group of its save time; each group is then sorted by offset and packed into chunks.
// Groups, their entry chains and the file-id hash change under one recursive lock, while the
// counter functions use a separate optional mutex. The entries belong to the browse tree and are
// only linked here, never freed.
recover_state Recover = {{}, "", nullptr, 0, "", 0, nullptr, nullptr, nullptr, 1, 0, 0, 0, 0};
char Dest[BROWSE_PATH_SIZE];
char *client_fname;

int recover_verifying(void)
{
    // Only the first character of the mode counts: 'r' means recovering, and anything else, an
    // empty mode included, is taken as verifying.
    return *asm_mode_ptr() != 'r';
}

/* ---- counters ---- */

static kp_mutex *Count_mutex; /* counter mutex of the stream threads, or null */

void set_recover_count_mutex(void *mutex)
{
    // Null switches the counters back to unlocked access. The pointer itself is stored without a
    // lock, so set it while no stream thread is counting.
    Count_mutex = (kp_mutex *)mutex;
}

void recover_count_add(uint64_t *counter, uint64_t amount)
{
    if (counter == nullptr) return;
    // The pointer is read once, so the lock and the unlock act on the same mutex even if the
    // setting changes in between.
    kp_mutex *m = Count_mutex;
    if (m != nullptr && kp_mutex_lock(m) == 0) {
        *counter += amount;
        kp_mutex_unlock(m);
        return;
    }
    *counter += amount;
}

void recover_count_drop(uint64_t *counter)
{
    if (counter == nullptr) return;
    kp_mutex *m = Count_mutex;
    int locked = m != nullptr && kp_mutex_lock(m) == 0;
    // A counter at 0 stays there; subtracting from the unsigned value would wrap to a huge number.
    if (*counter != 0) *counter -= 1;
    if (locked) kp_mutex_unlock(m);
}

uint64_t recover_count_get(const uint64_t *counter)
{
    if (counter == nullptr) return 0;
    kp_mutex *m = Count_mutex;
    if (m != nullptr && kp_mutex_lock(m) == 0) {
        uint64_t v = *counter;
        kp_mutex_unlock(m);
        return v;
    }
    return *counter;
}

/* ---- the recover-list lock ---- */

static kp_once_t Rhead_once = KP_ONCE_INIT;
/* Recursive: a stream thread holds it over its whole rebuild, which takes it again inside. */
static kp_mtx *Rhead_mutex;
static thread_local int Rhead_depth; /* locks this thread holds */

static void make_rhead_mutex(void)
{
    // The pointer is nulled on failure because rhead_lock and rhead_unlock test it; they then
    // print an error instead of using a mutex that does not exist.
    if (!kp_mtx_create(&Rhead_mutex)) {
        Rhead_mutex = nullptr;
        msg_print(99788, 15000, MSG_DEST_STDERR, "Rhead mutex could not be created, quitting.");
        raise(SIGTERM);
    }
}

void rhead_lock(void)
{
    kp_once(&Rhead_once, make_rhead_mutex);
    if (Rhead_mutex == nullptr || !kp_mtx_lock(Rhead_mutex)) {
        msg_print(99789, 4, MSG_DEST_STDERR, "Error locking the Rhead mutex.\n");
        return;
    }
    // The depth grows only after a successful lock. A failed rhead_lock therefore leaves nothing
    // for rhead_unlock to release, and rhead_unlock refuses at depth 0.
    Rhead_depth++;
}

void rhead_unlock(void)
{
    kp_once(&Rhead_once, make_rhead_mutex);
    if (Rhead_mutex == nullptr || Rhead_depth == 0 || !kp_mtx_unlock(Rhead_mutex)) {
        msg_print(99790, 4, MSG_DEST_STDERR, "Error unlocking the Rhead mutex.\n");
        return;
    }
    Rhead_depth--;
}

int rhead_held(void)
{
    // Answers for the calling thread alone, as the depth is thread-local; another thread may hold
    // the lock while this gives 0.
    return Rhead_depth > 0;
}

/* ---- the list ---- */

/* The entry chain of each group while the list is built (rlist_t has no field for it). */
static std::unordered_map<rlist_t *, entry *> Chains;

/* Entries of a group not yet placed in chunks, kept in the first word of its save-set id. */
static uint32_t pending(const rlist_t *g)
{
    uint32_t n;
    // Copying the bytes avoids reading the id through a pointer of another type. The id field
    // serves as a counter only while the list is being built.
    memcpy(&n, g->ssid.bytes, sizeof n);
    return n;
}

static void set_pending(rlist_t *g, uint32_t n)
{
    memcpy(g->ssid.bytes, &n, sizeof n);
}

// Frees the groups with their blocks and chunk arrays. The entries that were placed in them belong
// to the browse tree and stay.
static void free_groups(rlist_t *list)
{
    while (list != nullptr) {
        rlist_t *next = list->next;
        for (rchnk_t *b = list->chunks; b != nullptr;) {
            rchnk_t *bn = b->next;
            free(b->chunks_val);
            free(b);
            b = bn;
        }
        free(list);
        list = next;
    }
}

static void free_fileid_hash(void)
{
    // Only the bucket array is freed. The e_hashnext links inside the entries stay as they are
    // until clear_recover_marks nulls them.
    free(Recover.fileid_hash);
    Recover.fileid_hash = nullptr;
}

void free_recover_list(void)
{
    rhead_lock();
    free_groups(Recover.recover_list);
    Recover.recover_list = nullptr;
    Chains.clear();
    /* stream threads take from the hash under the same lock */
    free_fileid_hash();
    rhead_unlock();
}

uint32_t rlist_block_count(const rlist_t *group)
{
    // Counts blocks, not the chunks inside them; a null group gives 0.
    uint32_t n = 0;
    for (const rchnk_t *b = group != nullptr ? group->chunks : nullptr; b != nullptr; b = b->next)
        n++;
    return n;
}

void clear_recover_marks(entry *ep)
{
    // Walks the siblings in a loop and recurses only into children, so the stack grows with the
    // depth of the tree and not with the width of a folder.
    for (; ep != nullptr; ep = ep->e_next) {
        ep->e_flags &= ~(uint32_t)(E_RECEIVED | 0x400 | E_REQUESTED);
        ep->e_hlnext = nullptr;
        ep->e_hashnext = nullptr;
        ep->e_listnext = nullptr;
        if (ep->e_child != nullptr) clear_recover_marks(ep->e_child);
    }
}

static int fileid_bucket(uint64_t device, uint64_t inode, int64_t savetime)
{
    // The mask gives an even spread over the buckets only when FILEID_BUCKETS is a power of two.
    // Just the low 32 bits of the save time enter, matching the comparison in fileid_hash_find.
    // Device 5, inode 3 and save time 1 give 5 ^ 3 ^ 1 = 7 before the mask.
    return (int)((device ^ inode ^ (uint32_t)savetime) & (FILEID_BUCKETS - 1));
}

entry *fileid_hash_find(uint64_t device, uint64_t inode, int64_t savetime)
{
    // A found entry is unlinked from its bucket, so a second search for the same file gives null
    // unless another entry with the same key was added. The function changes the chain without
    // locking, so the caller must hold the recover-list lock.
    if (Recover.fileid_hash == nullptr) return nullptr;
    entry **l = &Recover.fileid_hash[fileid_bucket(device, inode, savetime)];
    for (; *l != nullptr; l = &(*l)->e_hashnext) {
        entry *ep = *l;
        if (entry_get_fsid(ep) == device && entry_get_fileid(ep) == inode &&
            (uint32_t)ep->e_savetime == (uint32_t)savetime) {
            *l = ep->e_hashnext;
            ep->e_hashnext = nullptr;
            return ep;
        }
    }
    return nullptr;
}

static void no_memory(entry *ep)
{
    if (recover_verifying())
        err_free(printerr("No memory to verify `%s'\n", entry_path(ep)));
    else
        err_free(printerr("No memory to recover `%s'\n", entry_path(ep)));
}

static int is_windows_ns(uint32_t ns)
{
    return ns == 2 || ns == 5 || ns == 6 || ns == 7 || ns == 8 || ns == 10 || ns == 11;
}

/* The group of savetime, made in its ascending place when missing; null when memory is short. */
static rlist_t *group_of(int64_t savetime)
{
    // Walking the links instead of the nodes lets a new group go in at the head, in the middle or
    // at the end with the same code. With groups 10 and 30, save time 20 stops at the link to 30
    // and is put before it. The caller holds the recover-list lock.
    rlist_t **l = &Recover.recover_list;
    while (*l != nullptr && (*l)->first < savetime)
        l = &(*l)->next;
    if (*l != nullptr && (*l)->first == savetime) return *l;
    rlist_t *g = (rlist_t *)calloc(1, sizeof *g);
    if (g == nullptr) return nullptr;
    g->first = savetime;
    g->next = *l;
    *l = g;
    return g;
}

/* Set while the list is rebuilt for the files a running recover still waits for: they are counted already. */
static int Rebuilding;

static void count_file(void)
{
    // Stays still during a rebuild, so files already in the total are not added a second time.
    if (!Rebuilding) Recover.n.total_files++;
}

void collect_marked(entry *ep, char *path)
{
    // Children come first and are visited even when ep is not marked, as a marked file may lie
    // under an unmarked folder. The buffer path is shared by the whole recursion and must hold
    // BROWSE_PATH_SIZE bytes.
    if (ep == nullptr) return;
    for (entry *c = ep->e_child; c != nullptr; c = c->e_next)
        collect_marked(c, path);
    if (!(ep->e_flags & E_MARKED)) return;
    if (ep->e_savetime == 0) {
        // An entry without a save time has nothing to request, so it is counted as unexpanded. The
        // root entries of Windows name spaces are left out of that count.
        if (!(is_windows_ns(ep->e_namespace) && (ep->e_flags & E_NTROOT))) Recover.n.unexpanded++;
        return;
    }
    // A folder adds its parent's path to the common path, not its own, so that the folder itself
    // still lies below the common path.
    entry *pathof = entry_isdir(ep) && ep->e_parent != nullptr ? ep->e_parent : ep;
    entry_path_at(pathof, path, 0);
    if (!update_common_path(path)) {
        no_memory(ep);
        return;
    }
    // Such NDMP entries join only the totals: they enter no group and get no chunks. The block
    // estimate rounds up generously: 1000 bytes give 1000 / 512 + 1 = 2 blocks.
    if ((ep->e_flags & E_NDMP) && !(ep->e_flags & E_FULLPATH)) {
        count_file();
        Recover.n.est_blocks += ep->e_size / 512 + 1;
        Recover.n.ndmp_bytes += ep->e_size;
        if (KP_DEBUG_ON(1)) debugprintf("The ep size is : %s\n", std::to_string(ep->e_size).c_str());
        return;
    }
    entry *holder = ep;
    // For a hard link the data may sit under another entry. From here on the holder is grouped and
    // requested, while ep supplies only the name for messages.
    if (ep->e_link != nullptr && E_FTYPE(ep) != ET_LNK) {
        holder = link_hardlink(ep);
        if (holder == nullptr) return; /* counted as unexpanded there */
        if ((holder->e_flags & E_REQUESTED) && !(holder->e_flags & E_FULLPATH)) {
            count_file();
            return;
        }
    }
    if (holder->e_flags & E_REQUESTED) {
        /* a holder already requested through one of its links: its own name is one more file, not one more
           range to read */
        if (!(holder->e_flags & E_FULLPATH)) count_file();
        return;
    }
    rhead_lock();
    // The hash is made on first need and filled under the lock, because stream threads take
    // entries out of it while a recover runs.
    if (holder->e_flags & E_FILEID) {
        if (Recover.fileid_hash == nullptr) {
            Recover.fileid_hash = (entry **)calloc(FILEID_BUCKETS, sizeof(entry *));
            if (Recover.fileid_hash == nullptr) {
                rhead_unlock();
                no_memory(ep);
                return;
            }
        }
        entry **b = &Recover.fileid_hash[fileid_bucket(entry_get_fsid(holder), entry_get_fileid(holder),
                                                       holder->e_savetime)];
        holder->e_hashnext = *b;
        *b = holder;
    }
    rlist_t *g = group_of(holder->e_savetime);
    if (g == nullptr) {
        rhead_unlock();
        no_memory(ep);
        return;
    }
    Recover.n.space_needed += holder->e_length;
    // Pushing at the head costs the same for any chain length but leaves the newest entry first;
    // build_recover_list reverses the chain before sorting.
    holder->e_listnext = Chains[g];
    Chains[g] = holder;
    set_pending(g, pending(g) + 1);
    rhead_unlock();
    // This flag keeps a holder from being linked twice. A second push would overwrite its
    // e_listnext and could make the chain run in a circle.
    holder->e_flags |= E_REQUESTED;
    // A holder with E_FULLPATH is requested like the others but adds nothing to the file, byte and
    // block totals.
    if (holder->e_flags & E_FULLPATH) return;
    count_file();
    if (!Rebuilding) Recover.n.recovered_bytes += holder->e_size;
    Recover.n.est_blocks +=
        holder->e_namespace == NS_UNIX ? entry_get_blocks(holder) : holder->e_size / 512 + 1;
}

/* Merge sort of a chain through e_listnext by offset; equal offsets keep their order. */
entry *sort_by_offset(entry *chain)
{
    if (chain == nullptr || chain->e_listnext == nullptr) return chain;
    // fast starts one entry ahead so that a chain of two splits into one and one. Starting both at
    // the same entry would leave the second half empty and the recursion would never end.
    entry *slow = chain, *fast = chain->e_listnext;
    while (fast != nullptr && fast->e_listnext != nullptr) {
        slow = slow->e_listnext;
        fast = fast->e_listnext->e_listnext;
    }
    entry *second = slow->e_listnext;
    slow->e_listnext = nullptr;
    entry *a = sort_by_offset(chain), *b = sort_by_offset(second);
    entry *head = nullptr, **tail = &head;
    while (a != nullptr && b != nullptr) {
        // b is taken only when its offset is strictly smaller. On a tie the entry from the first
        // half goes first, which keeps the sort stable.
        entry **take = b->e_offset < a->e_offset ? &b : &a;
        *tail = *take;
        tail = &(*take)->e_listnext;
        *take = (*take)->e_listnext;
    }
    *tail = a != nullptr ? a : b;
    return head;
}

/* Reverses a chain through e_listnext (groups are pushed, newest first). */
static entry *reverse_chain(entry *c)
{
    // Puts the entries back in the order they were collected. As the sort is stable, entries with
    // equal offsets then keep that order too.
    entry *r = nullptr;
    while (c != nullptr) {
        entry *n = c->e_listnext;
        c->e_listnext = r;
        r = c;
        c = n;
    }
    return r;
}

static std::string u64(uint64_t v)
{
    return std::to_string(v);
}

/* Places the sorted chain of g into chunk blocks; 0 when memory is short. */
static int place_chunks(rlist_t *g, entry *chain)
{
    rchnk_t **blockp = &g->chunks;
    rchnk_t *block = nullptr;
    uint32_t cap = 0;
    clist_t *cur = nullptr;
    for (entry *ep = chain; ep != nullptr; ep = ep->e_listnext) {
        Recover.n.space_asked += ep->e_length;
        // Despite its name, end holds the chunk's length, so start + end is the first offset after
        // it. Entries (0, 100), (100, 50) and (200, 10) give two chunks: (0, 150) and (200, 10).
        if (cur != nullptr && ep->e_offset == cur->start + cur->end) {
            cur->end += ep->e_length;
            set_pending(g, pending(g) - 1);
            continue;
        }
        if (block == nullptr || block->chunks_len == cap) {
            // The pending count is an upper limit for the chunks still to come, since merging can
            // only lower their number. A small group thus gets a small array, and a large one
            // continues in further blocks.
            uint32_t left = pending(g);
            cap = left < RLIST_BLOCK_CHUNKS ? left : RLIST_BLOCK_CHUNKS;
            if (cap == 0) cap = 1;
            rchnk_t *nb = (rchnk_t *)calloc(1, sizeof *nb);
            if (nb == nullptr) return 0;
            nb->chunks_val = (clist_t *)calloc(cap, sizeof(clist_t));
            // The block is linked to the group only after both allocations have succeeded, so
            // free_groups never meets a block without its array.
            if (nb->chunks_val == nullptr) {
                free(nb);
                return 0;
            }
            *blockp = nb;
            blockp = &nb->next;
            block = nb;
            Recover.n.chunk_bytes += RLIST_CHUNK_BYTES;
        }
        /* a chunk is (offset, length, 0) of the save set's save stream */
        cur = &block->chunks_val[block->chunks_len++];
        cur->start = ep->e_offset;
        cur->end = ep->e_length;
        cur->l = 0;
        Recover.n.chunk_count++;
        Recover.n.chunk_bytes += RLIST_CHUNK_BYTES;
        set_pending(g, pending(g) - 1);
    }
    // The group came zeroed from calloc, so clearing the counter leaves the save-set id all zero
    // again.
    set_pending(g, 0);
    return 1;
}

static void print_stats(void)
{
    const int w = 30;
    const char *names[] = {
        "Chunks space allocated:",   "Number of chunks:", "Number of backups:", "Number of files:",
        "Space needed for recover:", "Space asked for:",  "Extra space:"};
    uint64_t vals[] = {Recover.n.chunk_bytes,
                       Recover.n.chunk_count,
                       Recover.n.backup_count,
                       Recover.n.total_files,
                       Recover.n.space_needed,
                       Recover.n.space_asked,
                       Recover.n.space_asked - Recover.n.space_needed};
    for (int i = 0; i < 7; i++)
        debugprintf("%-*s%s\n", w, names[i], u64(vals[i]).c_str());
    uint64_t need = Recover.n.space_needed, asked = Recover.n.space_asked;
    // Dividing both sums by 10 nearly keeps their ratio and holds need * 100 far below the 64-bit
    // limit.
    while (need > 10240000) {
        need /= 10;
        asked /= 10;
    }
    if (asked == 0) return;
    uint64_t pct = need * 100 / asked;
    uint64_t n2 = Recover.n.space_needed, a2 = Recover.n.space_asked;
    while (n2 > 102400) {
        n2 /= 10;
        a2 /= 10;
    }
    // Gives the two digits after the point. For 1 needed and 3 asked, pct is 100 / 3 = 33 and frac
    // is 10000 / 3 = 3333, modulo 100 = 33, printed as 33.33%.
    uint64_t frac = a2 != 0 ? (n2 * 10000 / a2) % 100 : 0;
    char t[64];
    snprintf(t, sizeof t, "%s.%02u%%", u64(pct).c_str(), (unsigned)frac);
    debugprintf("%-*s%s\n", w, "Recover request efficiency:", t);
}

void build_recover_list(const char *pool)
{
    free_recover_list();
    Recover.n.est_blocks = Recover.n.space_needed = Recover.n.space_asked = 0;
    Recover.n.chunk_count = Recover.n.chunk_bytes = Recover.n.unexpanded = 0;
    if (Root == nullptr) return;
    // Must come before collect_marked: an E_REQUESTED flag left from an earlier build would make
    // it pass over the entry, which would then be missing from the new list.
    clear_recover_marks(Root);
    char *path = (char *)malloc(BROWSE_PATH_SIZE);
    if (path == nullptr) {
        msg_print(0, 2, MSG_DEST_STDERR, "Cannot build recover list: %s", STX_KIND_ERRTEXT, strerror(ENOMEM));
        return;
    }
    collect_marked(Root, path);
    Recover.n.backup_count = 0;
    // The lock is held until the groups are complete, the pool lookups included, so other threads
    // that take it wait and do not see a half-built list.
    rhead_lock();
    int ok = 1;
    for (rlist_t *g = Recover.recover_list; g != nullptr && ok; g = g->next) {
        Recover.n.backup_count++;
        entry *chain = sort_by_offset(reverse_chain(Chains[g]));
        // The sort may have moved another entry to the front, so the map must get the new head;
        // the old one could now stand in the middle of the chain.
        Chains[g] = chain;
        if (KP_DEBUG_ON(3)) {
            debugprintf("\nRemaining entries requiring %lu chunks for save time %s",
                        (unsigned long)pending(g), kp_ctime(g->first));
            // The second number is the last byte, not the one after it: offset 100 with length 50
            // prints 100 and 149. An empty entry prints its offset twice, which avoids wrapping
            // below 0.
            for (entry *ep = chain; ep != nullptr; ep = ep->e_listnext)
                debugprintf("%8s %8s \t%s\n", u64(ep->e_offset).c_str(),
                            u64(ep->e_offset + ep->e_length - (ep->e_length != 0)).c_str(), entry_path(ep));
        }
        ok = place_chunks(g, chain);
    }
    if (!ok) {
        msg_print(0, 2, MSG_DEST_STDERR, "Cannot build recover list: %s", STX_KIND_ERRTEXT, strerror(ENOMEM));
        free_groups(Recover.recover_list);
        Recover.recover_list = nullptr;
        Chains.clear();
        rhead_unlock();
        free(path);
        return;
    }
    if (Root->e_flags & E_FULLPATH)
        for (rlist_t *g = Recover.recover_list; g != nullptr; g = g->next)
            for (entry *c = Root->e_child; c != nullptr; c = c->e_next)
                if (c->e_savetime == g->first) {
                    // Under a root with E_FULLPATH, last comes from the e_gid of the first child
                    // with the group's save time. A group without such a child keeps 0 from
                    // calloc.
                    g->last = (int64_t)c->e_gid;
                    break;
                }
    if (pool != nullptr)
        for (rlist_t *g = Recover.recover_list; g != nullptr; g = g->next) {
            int64_t clone = 0;
            errinfo *e =
                get_pool_cloneid(recover_client, RecoverServer, g->first, pool, nullptr, nullptr, &clone);
            if (e == nullptr) {
                // Replaces a value set from the tree above. When the lookup fails, last keeps what
                // it had and the build goes on.
                g->last = clone;
            } else {
                if (KP_DEBUG_ON(3))
                    debugprintf("%s\nThe server will search for an appropriate recover pool.\n",
                                e->text != nullptr ? e->text : "");
                err_free(e);
            }
        }
    rhead_unlock();
    free(path);
    if (KP_DEBUG_ON(2)) print_stats();
}

void rebuild_recover_list(void)
{
    Rebuilding = 1;
    // No pool is passed, so a rebuild makes no clone lookups.
    build_recover_list(nullptr);
    Rebuilding = 0;
}

/* ---- common path and destination ---- */

int update_common_path(const char *path)
{
    if (path == nullptr || path[0] == '\0') path = "/";
    if (Recover.common_path_fixed) return 1;
    if (Recover.common_path == nullptr) {
        Recover.common_path = strdup(path);
        if (Recover.common_path == nullptr) return 0;
    }
    char *c = Recover.common_path;
    // cut is the length up to and including the last '/' both paths share. "/a/b/c" against
    // "/a/bd" agrees up to the b, but the last common '/' ends at 3, leaving "/a/". The first path
    // is compared with its own copy, so "/a/b" becomes "/a/" at once.
    size_t cut = 0;
    for (size_t i = 0; c[i] != '\0' && c[i] == path[i]; i++)
        if (c[i] == '/') cut = i + 1;
    /* browse paths are absolute: at least "/" stays */
    if (cut == 0) cut = 1;
    c[cut] = '\0';
    return 1;
}

int set_common_path(const char *path)
{
    char b[BROWSE_PATH_SIZE];
    native_to_browse(path != nullptr ? path : "/", b);
    // The copy is made before the old path is freed, so a failure keeps the old one. Once set
    // here, the path is no longer shortened by update_common_path.
    char *copy = strdup(b);
    if (copy == nullptr) return 0;
    free(Recover.common_path);
    Recover.common_path = copy;
    Recover.common_path_fixed = 1;
    return 1;
}

const char *get_common_path(void)
{
    return Recover.common_path != nullptr ? Recover.common_path : "/";
}

int get_destination(char *buf, int native)
{
    // The result is 1 when Dest is empty and buf holds the common path, 0 when buf holds Dest. buf
    // must have room for BROWSE_PATH_SIZE bytes.
    int original = Dest[0] == '\0';
    const char *d = original ? get_common_path() : Dest;
    if (native)
        to_index_path(d, buf);
    else
        kp_strlcpy(buf, d, BROWSE_PATH_SIZE);
    return original;
}

/* ---- questions ---- */

char *ask_question(const char *text, char *answer, size_t size, const char *question, const char *def)
{
    (void)question;
    (void)def;
    // The text is printed and the answer is filled in as yes without reading input; size limits
    // the copy.
    msg_print(4690, 2, MSG_DEST_STDERR | MSG_DEST_NOPREFIX, "%s", STX_KIND_TEXT, text);
    kp_strlcpy(answer, "yes", size);
    return answer;
}

int confirm_space(void)
{
    if (Vflag == 0) return 1;
    // Blocks of 512 bytes are halved to get kilobytes: 4096 blocks give 2048. With an estimate of
    // 0 or 1 block the byte total is used instead.
    uint64_t kb = Recover.n.est_blocks > 1 ? Recover.n.est_blocks / 2 : Recover.n.recovered_bytes / 1024;
    if (Recover.n.recovered_bytes < 1024) return 1;
    char amount[64];
    bxr_amount(kb, amount);
    char text[512];
    errinfo *e =
        msg_create(16290, 0, "Total estimated disk space needed for recover is %s.", STX_KIND_TEXT, amount);
    // The text belongs to the message, so it is copied before err_free; without a message the text
    // is empty.
    kp_strlcpy(text, e != nullptr && e->text != nullptr ? e->text : "", sizeof text);
    err_free(e);
    char answer[64] = "";
    ask_question(text, answer, sizeof answer, "Proceed with recover command at this time?", "n");
    return answer[0] == 'y' || answer[0] == 'Y';
}

/* ---- small settings ---- */

void set_recover_catch_signals(int on)
{
    Recover.catch_signals = on;
}

void skip_create_test(void)
{
    Recover.skip_create_test = 1;
}

void suppress_time_lines(void)
{
    Recover.no_time_lines = 1;
}

void set_server_independent(int on)
{
    Recover.server_independent = on;
}

void set_browse_time(time64_t when)
{
    // Only stores the time; a recover list already built is not changed.
    Browsetime = when;
}

time64_t get_browse_time(void)
{
    return Browsetime;
}

void set_recover_client(const char *client)
{
    if (client == nullptr) {
        errno = EINVAL;
        return;
    }
    if (recover_client != nullptr && strcmp(recover_client, client) == 0) return;
    // The old name is freed only once the copy exists, so when memory is short the previous client
    // stays set.
    char *copy = strdup(client);
    if (copy == nullptr) return;
    free(recover_client);
    recover_client = copy;
}

const char *get_recover_client(void)
{
    return recover_client;
}

int get_recover_itype(void)
{
    return Recover_index_type;
}

int client_file_name(void)
{
    if (recover_client == nullptr) return -1;
    if (client_fname != nullptr) return 0;
    client_fname = strdup(recover_client);
    if (client_fname == nullptr) return -1;
    // Characters that Windows does not allow in file names become '-', so "a:b/c" gives "a-b-c".
    for (char *p = client_fname; *p != '\0'; p++)
        if (strchr("\"*/:<>?\\|", *p) != nullptr) *p = '-';
    return 0;
}

void recover_hash_free_key(void *key)
{
    // Keys must come from malloc or strdup, or be null.
    free(key);
}

void recover_hash_free_value(void *value)
{
    free(value);
}

int recover_hash_compare(const void *a, const void *b)
{
    // Both keys must be null-ended strings, and neither may be null.
    return strcmp((const char *)a, (const char *)b);
}
