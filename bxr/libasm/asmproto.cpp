/*
** The ASM folder-rule table: printing, freeing, and module records from
** argument vectors.
*/
#include "bxr/libasm/asmproto.h"

#include "bxr/lib/idlist.h"
#include "bxr/lib/sfhead.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <string>

// Frees and prints the folder-rule table of the calling thread's state and turns argument vectors
// into identifier lists. Rules hang in the hash lists and the wildcard list; a rule owns its
// groups, a group its entries and work list, and an entry its two id lists. Freeing walks down
// that ownership and fetches each next pointer before the node holding it goes. Printing walks the
// same shape and changes nothing.
static void dirent_list_free(asm_dirent *e)
{
    while (e != nullptr) {
        asm_dirent *next = e->next;
        idlistfree(e->ids);
        idlistfree(e->patterns);
        free(e);
        e = next;
    }
}

void asm_proto_list_free(asm_proto *list)
{
    while (list != nullptr) {
        asm_proto *next = list->next;
        for (asm_dirgroup *g = list->groups; g != nullptr;) {
            asm_dirgroup *gn = g->next;
            dirent_list_free(g->entries);
            dirent_list_free(g->worklist);
            free(g);
            g = gn;
        }
        free(list->proto_dir);
        free(list);
        list = next;
    }
}

// dir_last points into proto_dir, so the two are replaced together; for "usr/" it points at the
// slash. The old name is freed first, so dir must not be the string p already holds.
void asm_proto_set_dir(asm_proto *p, char *dir)
{
    free(p->proto_dir);
    p->proto_dir = dir;
    p->dir_last = dir != nullptr && dir[0] != '\0' ? dir + strlen(dir) - 1 : nullptr;
}

void asm_t_free_protos(asm_t *t)
{
    if (t == nullptr) return;
    // Each head is cleared after its list is freed, so a second call or a later print finds an
    // empty table instead of freed rules.
    for (int i = 0; i < ASM_PROTO_HASH; i++) {
        asm_proto_list_free(t->proto_hash[i]);
        t->proto_hash[i] = nullptr;
    }
    asm_proto_list_free(t->proto_wildcards);
    t->proto_wildcards = nullptr;
    t->rule_count = 0;
}

void asm_t_free_current(void)
{
    asm_t_free_protos(get_asm_t_varp());
}

/* Each text of list followed by a blank. */
static void append_ids(std::string &line, const idlist *list)
{
    for (; list != nullptr; list = list->next) {
        line += list->id_str != nullptr ? list->id_str : "";
        line += ' ';
    }
}

static void print_line(const std::string &line)
{
    // The line is passed as an argument, so a percent sign in a pattern is not taken for a format.
    msg_print(0, 1000, MSG_DEST_STDERR, "%s", STX_KIND_TEXT, line.c_str());
}

static void print_group(const asm_dirgroup *g)
{
    static const char marker[] = {' ', '+', 'I'};
    // Level is the running sum of the marks and picks the section sign. Entries with marks 0, 1,
    // 0, 1 print with a blank, '+', '+' and 'I'.
    int level = 0;
    for (const asm_dirent *e = g->entries; e != nullptr; e = e->next) {
        level += e->marks;
        // This has to come before marker is indexed, as the array has just three signs, for levels
        // 0 to 2.
        if (e->marks < 0 || level > 2) {
            msg_print(87355, 55000, MSG_DEST_STDERR,
                      "Incorrect inheritance list for printing all the ASM for the dirasm.\n");
            abort();
        }
        std::string line(1, marker[level]);
        line += ' ';
        append_ids(line, e->ids);
        line += ": ";
        append_ids(line, e->patterns);
        line += '\n';
        print_line(line);
    }
    if (g->worklist != nullptr) {
        msg_print(4598, 1000, MSG_DEST_STDERR, "--- work list ---\n");
        for (const asm_dirent *e = g->worklist; e != nullptr; e = e->next) {
            std::string line;
            append_ids(line, e->ids);
            line += ": ";
            append_ids(line, e->patterns);
            line += '\n';
            print_line(line);
        }
        msg_print(4599, 1000, MSG_DEST_STDERR, "--- end work list ---\n");
    }
}

static void print_list(const asm_proto *p)
{
    for (; p != nullptr; p = p->next) {
        msg_print(0, 1000, MSG_DEST_STDERR, "<< %s >>\n", STX_KIND_PATH,
                  p->proto_dir != nullptr ? p->proto_dir : "");
        for (const asm_dirgroup *g = p->groups; g != nullptr; g = g->next)
            print_group(g);
    }
}

void printproto(void)
{
    if (KP_DEBUG_ON(9)) debugprintf("%s(): ENTER >>>\n", __func__);
    const asm_t *t = get_asm_t_varp();
    msg_print(4595, 1000, MSG_DEST_STDERR, "current prototype asm directives:\n");
    for (int i = 0; i < ASM_PROTO_HASH; i++)
        print_list(t->proto_hash[i]);
    msg_print(170216, 1000, MSG_DEST_STDERR, "current prototype asm wildcard directives:\n");
    print_list(t->proto_wildcards);
    if (KP_DEBUG_ON(9)) debugprintf("<<< printproto(): EXIT\n");
}

asmrec *asm_idlist_from_argv(asmrec *rec, char **argv, asmrec *next)
{
    if (rec == nullptr || argv == nullptr || argv[0] == nullptr) return nullptr;
    // tail holds the address of the link to fill next, so the first identifier needs no special
    // case and the order of argv is kept.
    idlist *head = nullptr, **tail = &head;
    for (char **a = argv; *a != nullptr; a++) {
        const char *s = *a;
        while (isspace((unsigned char)*s))
            s++;
        size_t n = 0;
        while (s[n] != '\0' && !isspace((unsigned char)s[n]))
            n++;
        // Only the first word counts: " -L 5" as one element gives "-L".
        std::string word(s, n);
        idlist *id = idalloc(word.c_str());
        if (id == nullptr) {
            idlistfree(head);
            return nullptr;
        }
        *tail = id;
        tail = &id->next;
    }
    // rec is touched only once the whole list exists, which is what leaves it unchanged on the
    // failure return above.
    rec->ar_info = head;
    rec->next = next;
    return rec;
}
