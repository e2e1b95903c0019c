/*
** Module rules passed to an external module's own walker.
*/
#include "bxr/libasm/asminherit.h"

#include "bxr/lib/idlist.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmdirective.h"
#include "bxr/libasm/asmrules.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

// Writes a walk's module rules as one text entry for a child program's environment and parses such
// text back into a Dap. Building goes through a size-limited builder: the walk's own nodes come
// first, then a D line for each matching prototype directory with that directory's nodes behind
// it. Loading depends on this order, because a D line changes the current Dap and later nodes are
// linked into it. node_line and read_words share one format, a blank after each word, so a change
// to one needs the same change in the other.
static const char Var[] = "ASMINHERIT";

namespace
{
/* The entry being built; full once a line would not fit. */
struct builder {
    char *buf;
    size_t len;
    bool full;

    // The extra 1 keeps a byte for the closing null: at len 8000 a line of 191 bytes fits and one
    // of 192 does not. After the first refusal full turns away shorter lines too, so the text ends
    // at a whole line and the message appears once.
    bool add_line(const std::string &line)
    {
        if (full) return false;
        if (len + line.size() + 1 > ASMINHERIT_MAX) {
            char text[512];
            snprintf(text, sizeof text, "%s: ASMINHERIT value too long%s%s\n", program_invocation_short_name,
                     "", "");
            err_accrue(text);
            fputs(text, stderr);
            full = true;
            return false;
        }
        memcpy(buf + len, line.data(), line.size());
        len += line.size();
        return true;
    }
};
} // namespace

static std::string node_line(char letter, const asm_dirent *e)
{
    // Module word uasm with name core under the plus letter gives "+ uasm : core " and a newline.
    std::string line(1, letter);
    line += ' ';
    for (const idlist *w = e->ids; w != nullptr; w = w->next) {
        line += w->id_str != nullptr ? w->id_str : "";
        line += ' ';
    }
    line += ": ";
    for (const idlist *w = e->patterns; w != nullptr; w = w->next) {
        line += w->id_str != nullptr ? w->id_str : "";
        line += ' ';
    }
    line += '\n';
    return line;
}

static void add_dap(builder &b, const Dap *d)
{
    char letter = ' ';
    for (const asm_dirent *e = d->entries; e != nullptr; e = e->next) {
        // The entries form one chain with two marks in it. Nodes before plus keep the blank
        // letter, those from plus on get '+', those from inherited on get 'I', which a later plus
        // cannot turn back.
        if (e == d->plus && letter == ' ') letter = '+';
        if (e == d->inherited) letter = 'I';
        if (!b.add_line(node_line(letter, e))) return;
    }
}

char *asminherit_build(asm_sv *sv)
{
    char *buf = (char *)calloc(1, ASMINHERIT_MAX);
    if (buf == nullptr) {
        int e = errno;
        msg_print(87512, 15000 + e, MSG_DEST_STDERR,
                  "Unable to allocate %d bytes memory for environment variable 'ASMINHERIT': %s\n",
                  STX_KIND_INT, std::to_string(ASMINHERIT_MAX).c_str(), STX_KIND_ERRTEXT, strerror(e));
        return nullptr;
    }
    builder b = {buf, 0, false};
    // The value opens with a newline, which load_rules needs to find its first rule line.
    b.add_line(std::string(Var) + "=\n");
    add_dap(b, &sv->sv_dap);
    asm_t *t = get_asm_t_varp();
    const char *cur = t->Name != nullptr ? t->Name : (sv->sv_name != nullptr ? sv->sv_name : "");
    bool protos = t->rule_count > 0;
    for (int i = 0; protos && i < 16 && !b.full; i++) {
        for (const asm_proto *p = t->proto_hash[i]; p != nullptr && !b.full; p = p->next) {
            if (p->proto_dir == nullptr || strncmp(p->proto_dir, cur, strlen(cur)) != 0) {
                if (Vflag > 2)
                    msg_print(87513, 1000, MSG_DEST_STDOUT, "%s: skipping prototype directory '%s'.\n",
                              STX_KIND_PROGRAM, program_invocation_short_name, STX_KIND_PATH,
                              p->proto_dir != nullptr ? p->proto_dir : "");
                continue;
            }
            // One D line stands ahead of the nodes of all the prototype's groups, as the reader
            // files nodes under the last directory it met.
            if (!b.add_line(std::string("D ") + p->proto_dir + " \n")) break;
            for (const Dap *d = p->groups; d != nullptr && !b.full; d = d->next)
                add_dap(b, d);
        }
    }
    buf[b.len] = '\0';
    return buf;
}

/* ---- reading it back ---- */

static bool is_stop(char c)
{
    return c == ' ' || c == ':' || c == '\n' || c == '\t' || c == '\0';
}

/*
** Reads words from *p up to the stop character (':' or '\n') into *list.
** Each word must be followed by a blank. 1 good, 0 malformed, -1 no memory.
*/
static int read_words(const char **p, char stop, idlist **list)
{
    // Meeting stop at once is good and adds no word. On failure *p stays where it was, and words
    // already read remain in *list for the caller to free.
    idlist **tail = list;
    const char *s = *p;
    for (;;) {
        if (*s == stop) {
            *p = s + 1;
            return 1;
        }
        const char *w = s;
        while (!is_stop(*s))
            s++;
        // Refuses an empty word (two blanks in a row, or the end of the text) and one that ends at
        // a tab, colon or newline, so no word can contain these.
        if (s == w || *s != ' ') return 0;
        idlist *n = idalloc(std::string(w, (size_t)(s - w)).c_str());
        if (n == nullptr) return -1;
        *tail = n;
        tail = &n->next;
        s++; /* the blank */
    }
}

// rest points into the whole value, so the message shows the bad line and everything after it.
static int bad_rule(const char *rest)
{
    std::string text = std::string(program_invocation_short_name) + ": bad ASM directive: " + rest;
    msg_print(4835, 55000, MSG_DEST_STDERR, "%s: bad ASM directive: %s%s", STX_KIND_PROGRAM,
              program_invocation_short_name, STX_KIND_TEXT, rest, STX_KIND_TEXT, "");
    err_accrue(text.c_str());
    return 0;
}

static int no_memory(void)
{
    msg_print(87514, 15000 + ENOMEM, MSG_DEST_STDERR,
              "Unable to allocate memory while getting ASMINHERIT state: %s\n", STX_KIND_ERRTEXT,
              strerror(ENOMEM));
    return 0;
}

static int load_rules(asm_sv *sv, const char *value)
{
    dap_select(&sv->sv_dap);
    const char *p = strchr(value, '\n');
    if (p == nullptr) return *value == '\0' ? 1 : bad_rule(value);
    p++;
    while (*p != '\0') {
        const char *line = p;
        char letter = p[0];
        // p[0] is not the closing null here, so reading p[1] stays inside the text.
        if (p[1] != ' ') return bad_rule(line);
        p += 2;
        if (letter == 'D') {
            idlist *words = nullptr;
            int r = read_words(&p, '\n', &words);
            if (r <= 0 || words == nullptr) {
                idlistfree(words);
                return r < 0 ? no_memory() : bad_rule(line);
            }
            initpsp(words->id_str);
            idlistfree(words);
            if (asm_rule_state_get()->dap == nullptr) return 0; /* initpsp reported it */
            continue;
        }
        /* only the three sections exist; any other letter is a malformed line */
        if (letter != ' ' && letter != '+' && letter != 'I') return bad_rule(line);
        asm_dirent *node = (asm_dirent *)calloc(1, sizeof *node);
        if (node == nullptr) return no_memory();
        int r = read_words(&p, ':', &node->ids);
        if (r > 0) {
            if (*p != ' ') {
                r = 0;
            } else {
                p++;
                r = read_words(&p, '\n', &node->patterns);
            }
        }
        // Module words are required, names may be absent. Until dap_link the node belongs to this
        // loop; nodes linked from earlier lines stay in place when a later line fails.
        if (r <= 0 || node->ids == nullptr) {
            asm_dirent_list_free(node);
            return r < 0 ? no_memory() : bad_rule(line);
        }
        dap_link(letter, node);
    }
    return 1;
}

int asminherit_load_text(asm_sv *sv, const char *value)
{
    int r = load_rules(sv, value);
    /* as after every parse, no Dap stays current: sv may be gone before the thread's next walk */
    dap_select(nullptr);
    return r;
}

int asminherit_load(asm_sv *sv)
{
    // An unset variable leaves the Dap alone and gives 0, while one set to an empty value counts
    // as read and gives 1.
    const char *v = getenv(Var);
    if (v == nullptr) return 0;
    return asminherit_load_text(sv, v);
}
