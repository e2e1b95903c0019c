/*
** Mount-point aliases: the pair list, the mapping of walked paths back to the
** original mount point and the rewrite of loaded folder rules.
*/
#include "bxr/libasm/asmalias.h"

#include "bxr/lib/idlist.h"
#include "bxr/libasm/asmproto.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* Bytes of the folder buffer of a rewritten folder rule. */
#define ALIAS_DIR_SIZE 12288

// Keeps the calling thread's pairs of alias and original mount points and translates names between
// the two. A pair enters the list only after a scan finds neither its original nor its alias
// there, and the shared list is kept by decreasing alias length, so the first alias that matches a
// path is the longest. While files are walked, paths go from alias to original through a
// per-thread result buffer. Loaded folder rules go the other way, from original to alias, so that
// they match the names the walk meets. The pairs must be in place before either translation runs.
int asm_add_mntpair(const char *alias, const char *orig)
{
    if (alias == nullptr || orig == nullptr) return 0;
    size_t n = strlen(alias);
    for (const asm_alias *a = get_asm_t_varp()->aliases; a != nullptr; a = a->next) {
        if (strcasecmp(a->orig, orig) == 0) return 0;
        if (strlen(a->alias) == n && strcasecmp(a->alias, alias) == 0) return 0;
    }
    return asm_add_alias(alias, orig);
}

void asm_free_mntpairs(void)
{
    asm_t *t = get_asm_t_varp();
    alias_list_free(t->aliases);
    // The pairs are gone at this point; a pointer left here would send the next lookup through
    // freed memory.
    t->aliases = nullptr;
}

char *asm_orig_mnt_buf(void)
{
    return get_asm_t_varp()->orig_mnt;
}

/* Copies at most the buffer's room of src into buf; true when all of it fitted. */
static bool bounded_copy(char *buf, size_t size, const char *a, const char *b = "")
{
    size_t la = strlen(a), lb = strlen(b);
    // One byte stays reserved for the terminator. With size 8, a 5-character a and a 4-character
    // b, all of a and 2 characters of b are copied, 7 in total plus the NUL.
    if (la >= size) la = size - 1;
    memcpy(buf, a, la);
    if (lb > size - 1 - la) lb = size - 1 - la;
    memcpy(buf + la, b, lb);
    buf[la + lb] = '\0';
    // Compares the uncut lengths, so a cut is reported although buf holds a terminated string: in
    // the example above 9 < 8 is false.
    return strlen(a) + strlen(b) < size;
}

const char *asm_map_alias_path(const char *path)
{
    asm_t *t = get_asm_t_varp();
    // These results are the caller's own pointer, not the thread's buffer, so a caller may not
    // assume that it can write to the result.
    if (path == nullptr || t->aliases == nullptr || strcmp(path, "/") == 0) return path;
    char *buf = t->alias_map;
    size_t plen = strlen(path);
    for (const asm_alias *a = t->aliases; a != nullptr; a = a->next) {
        size_t alen = strlen(a->alias);
        size_t n = alen < plen ? alen : plen;
        if (strncmp(a->alias, path, n) == 0) {
            // The character after the compared part decides whether the match ends at a folder
            // boundary. With alias "/snap/data", the path "/snap/data/x" has '/' here and is
            // mapped, while "/snap/database" has 'b' and goes on to the next pair.
            char c = path[n];
            if (c == '\0') {
                bounded_copy(buf, sizeof t->alias_map, a->orig);
                return buf;
            }
            if (c == '/' || c == '\\') {
                // The rest of the path brings its own separator, so an original of "/" is replaced
                // by nothing: "/x" instead of "//x". With the original "/data", "/snap/data/x"
                // becomes "/data/x".
                bounded_copy(buf, sizeof t->alias_map, strcmp(a->orig, "/") == 0 ? "" : a->orig, path + n);
                return buf;
            }
        }
    }
    // A path under no alias is copied as well, so once the thread has pairs the result is the
    // buffer for everything but null and "/".
    bounded_copy(buf, sizeof t->alias_map, path);
    return buf;
}

/* The first pair whose original is a prefix (without case) of dir, or null. */
static const asm_alias *prefix_pair(const asm_alias *pairs, const char *dir)
{
    for (const asm_alias *a = pairs; a != nullptr; a = a->next)
        if (strncasecmp(dir, a->orig, strlen(a->orig)) == 0) return a;
    return nullptr;
}

/* The alias form of p's folder through pair a; false (reported) when it cannot be built. */
static bool remap_dir(asm_proto *p, const asm_alias *a)
{
    char buf[ALIAS_DIR_SIZE];
    size_t olen = strlen(a->orig);
    if (strlen(a->alias) >= sizeof buf) {
        msg_print(4600, 15000, MSG_DEST_STDERR, "Memory error encountered on directive processing.\n");
        return false;
    }
    // The alias replaces the leading original and the rest of the folder is kept: with original
    // "/data" and alias "/snap", "/data/x" becomes "/snap/x". A folder equal to the original has
    // no rest and becomes the alias alone.
    if (!bounded_copy(buf, sizeof buf, a->alias, strlen(p->proto_dir) > olen ? p->proto_dir + olen : "")) {
        msg_print(4601, 15000, MSG_DEST_STDERR, "Memory overwrite encountered on directive processing.\n");
        return false;
    }
    char *dir = strdup(buf);
    if (dir == nullptr) {
        msg_print(4600, 15000 + errno, MSG_DEST_STDERR,
                  "Memory error encountered on directive processing.\n");
        return false;
    }
    asm_proto_set_dir(p, dir);
    return true;
}

/* The arguments of a folder rule of "/" that name an original mount point become its alias. */
static void remap_args(asm_proto *p, const asm_alias *pairs)
{
    for (asm_dirgroup *g = p->groups; g != nullptr; g = g->next)
        for (asm_dirent *e = g->entries; e != nullptr; e = e->next)
            for (idlist *id = e->patterns; id != nullptr; id = id->next) {
                const asm_alias *a = id->id_str != nullptr ? prefix_pair(pairs, id->id_str) : nullptr;
                if (a == nullptr) continue;
                // The copy is made before the old string is freed, so an argument whose copy fails
                // keeps its former value. The whole argument is replaced by the alias, not just
                // its leading part.
                char *s = strdup(a->alias);
                if (s == nullptr) continue;
                free(id->id_str);
                id->id_str = s;
            }
}

static int chain_of(const char *dir)
{
    size_t n = strlen(dir);
    // The chain follows from the folder's length alone, which is why a rewritten rule has to
    // change chains. Length 0 is handled apart because n - 1 would wrap around; "/" gives chain 0.
    return (int)((n == 0 ? 0 : n - 1) % ASM_PROTO_HASH);
}

void set_alias_protospec(const asm_alias *pairs)
{
    asm_t *t = get_asm_t_varp();
    if (Debug > 8) {
        debugprintf("%s(): ENTER\n", __func__);
        printproto();
    }
    // Rewritten rules wait here until every chain has been scanned. Put back at once, a rule could
    // land in a chain still to be scanned and be rewritten a second time.
    asm_proto *moved = nullptr;
    bool failed = false;
    for (int i = 0; i < ASM_PROTO_HASH && !failed; i++) {
        asm_proto **link = &t->proto_hash[i];
        while (*link != nullptr) {
            asm_proto *p = *link;
            const asm_alias *a = p->proto_dir != nullptr ? prefix_pair(pairs, p->proto_dir) : nullptr;
            if (a == nullptr) {
                link = &p->next;
                continue;
            }
            // The rule is unlinked only after its rewrite succeeded, so on failure it is still in
            // its chain with its old folder.
            if (!remap_dir(p, a)) {
                failed = true;
                break;
            }
            *link = p->next;
            p->next = moved;
            moved = p;
            // With p unlinked, *link is already the rule that followed it, so link advances only
            // when that rule is finished here too.
            if (*link != nullptr && (*link)->proto_dir != nullptr && strcmp((*link)->proto_dir, "/") == 0) {
                remap_args(*link, pairs);
                link = &(*link)->next;
            }
        }
    }
    // This also runs after a failure, otherwise the rules already taken out would be lost. Popping
    // the newest first and pushing at the head keeps moved rules of one chain in the order they
    // were met, ahead of the rules that stayed.
    while (moved != nullptr) {
        asm_proto *p = moved;
        moved = p->next;
        int c = chain_of(p->proto_dir);
        p->next = t->proto_hash[c];
        t->proto_hash[c] = p;
    }
    // Wildcard rules sit in one list that does not depend on length, so they are rewritten in
    // place.
    for (asm_proto *p = t->proto_wildcards; p != nullptr && !failed; p = p->next) {
        if (Debug > 8 || (KpTrace & 0x100) != 0)
            debugprintf("%s(): Ps_wc psp->ps_dir=%s ...\n", __func__,
                        p->proto_dir != nullptr ? p->proto_dir : "");
        const asm_alias *a = p->proto_dir != nullptr ? prefix_pair(pairs, p->proto_dir) : nullptr;
        if (a == nullptr) continue;
        if (Debug > 8 || (KpTrace & 0x100) != 0)
            debugprintf("%s() prefix match: mntpairs->orig_mnt=%s mntpairs->alias_mnt=%s\n", __func__,
                        a->orig, a->alias);
        if (!remap_dir(p, a)) break;
        if (Debug > 8 || (KpTrace & 0x100) != 0)
            debugprintf("%s() remapped psp->ps_dir=%s\n", __func__, p->proto_dir);
    }
    if (Debug > 8) {
        printproto();
        debugprintf("%s(): EXIT\n", __func__);
    }
}

char **asm_alias_mnt_array(int *count)
{
    int n = 0;
    for (const asm_alias *a = get_asm_t_varp()->aliases; a != nullptr; a = a->next)
        n++;
    // The extra zeroed element ends the array, so a thread without aliases gets an array holding
    // just the null, and null itself means that memory ran out.
    char **out = (char **)calloc((size_t)n + 1, sizeof *out);
    if (out == nullptr) {
        if (count != nullptr) *count = 0;
        return nullptr;
    }
    int i = 0;
    for (const asm_alias *a = get_asm_t_varp()->aliases; a != nullptr; a = a->next) {
        out[i] = strdup(a->alias);
        // A failed copy shortens the result: the remaining elements are still null, and *count
        // gets the copies made.
        if (out[i] == nullptr) break;
        i++;
    }
    if (count != nullptr) *count = i;
    return out;
}
