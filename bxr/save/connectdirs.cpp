/*
** The direntry cache of the connecting directories and the climbing order of
** the saved paths' folders.
*/
#include "bxr/save/connectdirs.h"

#include "liblocal/debug.h"
#include "liblocal/kp_path.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

namespace
{

/* Length of name without its trailing separators; a separator at position 0 stays. */
size_t stem_len(const char *name)
{
    size_t n = strlen(name);
    while (n > 1 && name[n - 1] == '/')
        n--;
    return n;
}

/*
** The buckets' own order: by the name without its trailing separators, then
** by how many there are. Exact equality is strcmp's, and it sorts every
** spelling of one name together, so the separator-blind look-up of a child
** cannot stop short at a name such as "a.b" that strcmp puts before "a/".
*/
int key_cmp(const void *a, const void *b)
{
    int rc = direl_cache_name_cmp(a, b);
    if (rc != 0) return rc;
    size_t la = strlen((const char *)a), lb = strlen((const char *)b);
    return la < lb ? -1 : la > lb;
}

htable *cache_new()
{
    return htable_new(direl_cache_hash, nullptr, free, key_cmp, 0, DIREL_CACHE_BUCKETS);
}

/* The last entry of sv's list, or null when it is empty. */
ndirentry *last_entry(asm_sv *sv)
{
    if (sv->entries == nullptr || sv->entries_tail == nullptr || sv->entries_tail == &sv->entries)
        return nullptr;
    return (ndirentry *)((char *)sv->entries_tail - offsetof(ndirentry, next));
}

} // namespace

int direl_cache_hash(const void *key)
{
    const unsigned char *p = (const unsigned char *)key;
    uint64_t h = 5381;
    for (size_t i = 0, n = stem_len((const char *)key); i < n; i++)
        h = h * 33 + p[i];
    return (int)(h % DIREL_CACHE_BUCKETS);
}

int direl_cache_name_cmp(const void *a, const void *b)
{
    const char *x = (const char *)a, *y = (const char *)b;
    size_t lx = stem_len(x), ly = stem_len(y);
    int rc = memcmp(x, y, lx < ly ? lx : ly);
    if (rc != 0) return rc;
    return lx < ly ? -1 : lx > ly;
}

int direl_cache_add(htable *cache, ndirentry *entry)
{
    if (cache == nullptr || entry == nullptr || entry->name == nullptr) return 31;
    char *key = strdup(entry->name);
    if (key == nullptr) return 53;
    int rc = htable_add(cache, key, entry);
    if (rc == 5) {
        free(key);
        rc = 0;
    }
    return rc;
}

int direl_cache_remove(htable *cache, ndirentry *entry)
{
    if (cache == nullptr) return 49;
    if (entry == nullptr || entry->name == nullptr) return 31;
    return htable_remove(cache, entry->name, entry);
}

void direl_cache_remove_list(htable *cache, ndirentry *list)
{
    while (list != nullptr) {
        ndirentry *next = list->next;
        direl_cache_remove(cache, list);
        free(list->name);
        free(list);
        list = next;
    }
}

void discard_direl_cache(htable **cache)
{
    if (cache == nullptr || *cache == nullptr) return;
    htable_destroy(*cache);
    *cache = nullptr;
    if (KP_DEBUG_ON(1)) debugprintf("discard_direl_cache: The directory entry cache has been discarded.\n");
}

void add_direntry_list_to_cache(htable **cache, ndirentry *list)
{
    if (cache == nullptr || *cache == nullptr) return;
    for (; list != nullptr; list = list->next) {
        int rc = direl_cache_add(*cache, list);
        if (rc != 0) {
            if (KP_DEBUG_ON(1))
                debugprintf("add_direntry_list_to_cache: Discarding direntry cache. (rc=%d)\n", rc);
            discard_direl_cache(cache);
            return;
        }
    }
}

void add_direntry(asm_sv *sv)
{
    if (sv->sv_direl_cache == nullptr) return;
    int rc = direl_cache_add(sv->sv_direl_cache, last_entry(sv));
    if (rc != 0) {
        if (KP_DEBUG_ON(1)) debugprintf("add_direntry: Discarding direntry cache. (rc=%d)\n", rc);
        discard_direl_cache(&sv->sv_direl_cache);
    }
}

void direl_cache_rebuild(asm_sv *sv)
{
    discard_direl_cache(&sv->sv_direl_cache);
    sv->sv_direl_cache = cache_new();
    add_direntry_list_to_cache(&sv->sv_direl_cache, sv->entries);
}

int pathdepth_cmp(const void *a, const void *b)
{
    const char *x = *(const char *const *)a, *y = *(const char *const *)b;
    int dx = getpathdepth(x), dy = getpathdepth(y);
    if (dx != dy) return dx > dy ? -1 : 1;
    return strcmp(x, y);
}
