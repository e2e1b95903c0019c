/*
** The directive parser (a hand-written scanner and line parser), the
** prototype registry and the three-section rule lists.
*/
#include "bxr/libasm/asmrules.h"

#include "bxr/lib/idlist.h"
#include "bxr/libasm/asmexternal.h"
#include "bxr/libasm/asmmodules.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_structext.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <unistd.h>

/* One source being parsed. */
typedef struct asm_parse_source {
    asm_line_reader reader;       /* gives the next line, or null at the end */
    void *handle;                 /* the reader's handle */
    // One size bounds both buffers, so a word taken from the held line always fits into token.
    int size;                     /* bytes of line and token */
    char line[ASM_RULE_BUFSIZE];  /* the held line */
    char token[ASM_RULE_BUFSIZE]; /* text of the last word or directory token */
    // Set back to null at an end of line, a continuation or a full buffer, which makes
    // next_token_raw read again.
    char *cursor;                 /* next character of line, or null when a line must be read */
} asm_parse_source;

// The cursor of the parser: the source being read, the selected Dap with its three tails, the
// current prototype and the message position. Each thread has its own, so parsers on different
// threads do not mix their lines.
static thread_local asm_rule_state Rule_state;

asm_rule_state *asm_rule_state_get(void)
{
    return &Rule_state;
}

static bool rule_debug(void)
{
    return Debug >= 9 || (KpTrace & 0x100) != 0;
}

static std::string itos(long v)
{
    return std::to_string(v);
}

/* ---- lines ---- */

char *asm_file_line_reader(char *buf, int size, void *handle)
{
    return kp_fgetmbts(buf, size, (FILE *)handle);
}

// The handle is the address of the caller's text pointer, not the text: the read position has to
// survive from one call to the next.
char *asm_text_line_reader(char *buf, int size, void *handle)
{
    return sgets(buf, (size_t)size, (const char **)handle);
}

/* ---- sections ---- */

void dap_marks(Dap *d)
{
    // A mark counts the sections that begin at a node, so adding them up along the list gives the
    // section number. A, B (first '+'), C (first inherited) get 0, 1, 1; an inherited list with no
    // '+' part starts with a 2.
    for (asm_dirent *n = d->entries; n != nullptr; n = n->next)
        n->marks = (n == d->plus) + (n == d->inherited);
}

// Frees the lists but not d, and leaves the tails of the parser state alone. A Dap that is still
// selected must be deselected, or selected anew, before more lines are linked.
void dap_clear(Dap *d)
{
    asm_dirent_list_free(d->entries);
    asm_dirent_list_free(d->worklist);
    d->entries = d->plus = d->inherited = d->worklist = nullptr;
}

// Meant to be called along the list, with the result for one node passed in for the next. The
// inherited start is tested first because plus and inherited may name the same node, which then
// belongs to section 2.
int dap_section(const Dap *d, const asm_dirent *n, int before)
{
    if (n == d->inherited) return 2;
    if (n == d->plus && before == 0) return 1;
    return before;
}

int dap_section_letter(int section)
{
    return section == 0 ? ' ' : section == 1 ? '+' : 'I';
}

/* The three section tails of d into the cursor. */
static void dap_retail(Dap *d)
{
    asm_rule_state *s = &Rule_state;
    s->tail_local = s->tail_plus = s->tail_inherited = nullptr;
    if (d == nullptr) return;
    int section = 0;
    for (asm_dirent *n = d->entries; n != nullptr; n = n->next) {
        // Each node overwrites the tail of its section, so the last one stays. A section without
        // nodes keeps its null tail, which dap_link takes as "empty".
        section = dap_section(d, n, section);
        (section == 0 ? s->tail_local : section == 1 ? s->tail_plus : s->tail_inherited) = n;
    }
}

// Makes d the target of the following lines and forgets the current prototype, so initpsp sets the
// prototype only after this call. With null, apply_asm_line drops every line until another Dap is
// selected.
void dap_select(Dap *d)
{
    asm_rule_state *s = &Rule_state;
    s->dap = d;
    s->proto = nullptr;
    s->id_tail = nullptr;
    dap_retail(d);
}

/* The inheritance marks of one node. */
static void mark(const Dap *d, asm_dirent *n)
{
    if (n != nullptr) n->marks = (n == d->plus) + (n == d->inherited);
}

// Adds node at the end of its section in the one list that holds local, '+' and inherited nodes in
// this order. Two rules must survive each insertion: plus and inherited point to the first node of
// their section, and when the '+' section is empty plus equals inherited. A Dap must be selected,
// and its tails must be current.
void dap_link(int letter, asm_dirent *node)
{
    asm_rule_state *s = &Rule_state;
    Dap *d = s->dap;
    asm_dirent *old_plus = d->plus, *old_inherited = d->inherited;
    switch (letter) {
    case ' ':
        if (s->tail_local != nullptr)
            s->tail_local->next = node;
        else
            d->entries = node;
        // plus is the first node after the local section, whichever section that node belongs to,
        // so the rest of the list stays attached.
        node->next = d->plus;
        s->tail_local = node;
        break;
    case '+':
        if (s->tail_plus != nullptr) {
            s->tail_plus->next = node;
        } else {
            if (s->tail_local != nullptr)
                s->tail_local->next = node;
            else
                d->entries = node;
            // The section was empty, so plus was null or pointed to the inherited start; it now
            // gets a node of its own.
            d->plus = node;
        }
        node->next = d->inherited;
        s->tail_plus = node;
        break;
    case 'I':
        if (s->tail_inherited != nullptr) {
            s->tail_inherited->next = node;
        } else {
            if (s->tail_plus != nullptr) {
                s->tail_plus->next = node;
            } else if (s->tail_local != nullptr) {
                s->tail_local->next = node;
                // With no '+' nodes plus has to name the inherited start as well, or a later local
                // node would be linked to null and cut the inherited section off.
                d->plus = node;
            } else {
                d->entries = node;
                d->plus = node;
            }
            d->inherited = node;
        }
        node->next = nullptr;
        s->tail_inherited = node;
        break;
    default: {
        char c[2] = {(char)letter, '\0'};
        msg_print(100689, 55000, MSG_DEST_STDERR,
                  "Bad inherit value of '%c' for linking in the given ASM directive to the current Dap "
                  "structure.\n",
                  STX_KIND_CHAR, c);
        // An unknown letter can only come from a calling error, and going on would leave the node
        // in no section.
        abort();
    }
    }
    /* only the section starts can have moved */
    mark(d, node);
    // The former starts are marked again because they may have lost a role: an inherited start
    // with mark 2 drops to 1 when the first '+' node is put before it.
    mark(d, old_plus);
    mark(d, old_inherited);
}

/* ---- messages ---- */

void directive_error(const char *text)
{
    // The text goes two ways, collected by err_accrue and printed at once. A longer text is cut to
    // the buffer.
    char buf[ASM_PATHBUF_SIZE + 256];
    snprintf(buf, sizeof buf, "%s line %d: %s\n", Rule_state.source, Rule_state.line, text);
    err_accrue(buf);
    msg_print(70329, 55000, MSG_DEST_STDERR, "%s line %d: %s\n", STX_KIND_PATH, Rule_state.source,
              STX_KIND_INT, itos(Rule_state.line).c_str(), STX_KIND_TEXT, text);
}

static void lex_message(int num, const char *form)
{
    msg_print(num, 55000, MSG_DEST_STDERR, form, STX_KIND_INT, itos(Rule_state.line).c_str(), STX_KIND_PATH,
              Rule_state.source);
}

/* ---- scanner ---- */

enum token_kind { T_EOF, T_EOL, T_WORD, T_QWORD, T_PLUS, T_COLON, T_DIR, T_TRACE, T_ILLEGAL };

// Bytes with the high bit set belong to words, so multibyte names stay whole. '+', '#' and quotes
// do not end a word, they matter only where a token starts: "a+b#c" is one word.
static bool ends_word(unsigned char c)
{
    return c == ' ' || c == '\t' || c == ':' || c == '\r' || c == '\n' || c == '\0' ||
           !(isprint(c) || (c & 0x80) != 0);
}

/* Copies an unquoted word from *pp into out (stopping also at '>' when stop_gt). */
static void scan_word(char **pp, char *out, int size, bool stop_gt)
{
    // A backslash takes the next character literally, so "a\:b" gives the word "a:b". On return
    // *pp stands on the character that ended the word, which the next token starts from.
    char *p = *pp;
    int n = 0;
    for (;;) {
        unsigned char c = (unsigned char)*p;
        if (ends_word(c) || (stop_gt && c == '>')) break;
        if (c == '\\') {
            // A lone backslash at the end of the text is dropped; there is nothing to escape, and
            // stepping further would pass the terminator.
            if (p[1] == '\0') {
                p++;
                break;
            }
            p++;
            c = (unsigned char)*p;
            // Characters beyond the buffer are skipped, not written, while the scan goes on to the
            // end of the word.
            if (n < size - 1) out[n++] = (char)c;
            p++;
            if (c == '\n') {
                *p = '\0'; /* the line ends after an escaped newline */
                break;
            }
            continue;
        }
        if (n < size - 1) out[n++] = (char)c;
        p++;
    }
    out[n] = '\0';
    *pp = p;
}

/* Copies a quoted text after its opening quote; false when the closing quote is not on the line. */
static bool scan_quoted(char **pp, char *out, int size)
{
    char *p = *pp;
    char q = *p++;
    int n = 0;
    while (*p != q) {
        // The scan position is left at the end of the line, so the following token is the end of
        // line and no part of the broken string is read as words.
        if (*p == '\n' || *p == '\0') {
            *pp = p;
            return false;
        }
        if (n < size - 1) out[n++] = *p;
        p++;
    }
    out[n] = '\0';
    *pp = p + 1;
    return true;
}

static void skip_blanks(char **pp)
{
    while (**pp == ' ' || **pp == '\t' || **pp == '\r')
        (*pp)++;
}

// Returns the next token and leaves its text in src->token for words and directories. It reads
// lines as they are needed, so continued lines and lines longer than the buffer look like one line
// to the parser. The line number moves on when an end of line or a continuation is taken.
static int next_token_raw(void)
{
    asm_parse_source *src = Rule_state.src;
    for (;;) {
        if (src->cursor == nullptr) {
            if (src->reader(src->line, src->size, src->handle) == nullptr) return T_EOF;
            src->cursor = src->line;
        }
        skip_blanks(&src->cursor);
        char *p = src->cursor;
        unsigned char c = (unsigned char)*p;
        if (c == '\0') {
            // The terminator in the last place of the buffer means that the read was cut short.
            // Any earlier one is the end of a line that came without a newline, so a last line
            // lacking it still ends with T_EOL and is applied.
            bool full = p - src->line >= src->size - 1;
            src->cursor = nullptr;
            if (full) continue; /* longer than the buffer: the next read continues it */
            Rule_state.line++;
            return T_EOL;
        }
        if (c == '\n' || c == '#') {
            Rule_state.line++;
            src->cursor = nullptr;
            return T_EOL;
        }
        if (c == '"' || c == '\'') {
            if (!scan_quoted(&src->cursor, src->token, src->size)) {
                lex_message(87304, "Incorrectly quoted string on line %d of '%s'.\n");
                return T_ILLEGAL;
            }
            return T_QWORD;
        }
        // ':' is a token wherever it stands unescaped and unquoted, '+' only at the start of a
        // token.
        if (c == '+' || c == ':') {
            src->cursor++;
            return c == '+' ? T_PLUS : T_COLON;
        }
        if (c == '\\') {
            // The second test keeps a backslash that merely sits at the end of a full buffer from
            // being taken for a continuation.
            if (p[1] == '\n' || (p[1] == '\0' && p + 1 - src->line < src->size - 1)) {
                Rule_state.line++;
                src->cursor = nullptr; /* continuation: the next line goes on */
                continue;
            }
            p++;
            if (ends_word((unsigned char)*p)) {
                src->cursor = p;
                src->token[0] = '\0';
                return T_WORD;
            }
            src->cursor = p;
            c = (unsigned char)*p;
            // The backslash is dropped and the character after it loses its special meaning, so
            // "\#x" is the word "#x" and "\+a" the word "+a". Before "<<" it has no such effect:
            // the directory branch below still takes the text.
            if (c != '<' || p[1] != '<') {
                scan_word(&src->cursor, src->token, src->size, false);
                return strcasecmp(src->token, "__trace__") == 0 ? T_TRACE : T_WORD;
            }
        }
        if (c == '<' && p[1] == '<') {
            src->cursor = p + 2;
            skip_blanks(&src->cursor);
            if (*src->cursor == '"' || *src->cursor == '\'') {
                if (!scan_quoted(&src->cursor, src->token, src->size)) {
                    lex_message(87305, "Incorrectly quoted directory on line %d of '%s'.\n");
                    return T_ILLEGAL;
                }
            } else {
                // Stops at '>' so that "<</home>>" yields "/home"; a '>' within the name has to be
                // escaped or quoted.
                scan_word(&src->cursor, src->token, src->size, true);
            }
            skip_blanks(&src->cursor);
            if (src->cursor[0] != '>' || src->cursor[1] != '>') {
                lex_message(87306, "Incorrect directory directive on line %d of '%s'.\n");
                return T_ILLEGAL;
            }
            src->cursor += 2;
            return T_DIR;
        }
        if (isprint(c) || (c & 0x80) != 0) {
            scan_word(&src->cursor, src->token, src->size, false);
            return strcasecmp(src->token, "__trace__") == 0 ? T_TRACE : T_WORD;
        }
        lex_message(87307, "Non printable character on line %d of '%s'.\n");
        // Steps over the character, otherwise the next call would report the same one forever.
        src->cursor++;
        return T_ILLEGAL;
    }
}

// Wraps the scanner so that tracing sees each token once. A "__trace__" line toggles the output,
// and parse_directives does not reset it, so it carries over to the next source.
static int next_token(void)
{
    int t = next_token_raw();
    if (Rule_state.trace) {
        const char *tok = Rule_state.src->token;
        switch (t) {
        case T_EOL:
            fputs("\n", stderr);
            break;
        case T_COLON:
            fputs(": ", stderr);
            break;
        case T_PLUS:
            fputs("+ ", stderr);
            break;
        case T_DIR:
            fprintf(stderr, "<< %s >> ", tok);
            break;
        case T_QWORD:
        case T_TRACE:
            fprintf(stderr, "id(%s) ", tok);
            break;
        case T_WORD:
            fprintf(stderr, "(%s) ", tok);
            break;
        default:
            break;
        }
    }
    return t;
}

/* ---- prototypes ---- */

static int bucket_of(size_t len)
{
    // Chosen by length alone, so a lookup can pick its bucket without reading the name: "/a/" has
    // length 3 and goes to 2 % ASM_PROTO_HASH. Length 0 is sent to bucket 0, since subtracting 1
    // would wrap around.
    return (int)((len == 0 ? 0 : len - 1) % ASM_PROTO_HASH);
}

// Finds the prototype of a directory, exact names first and wildcards only when none fits. In both
// lists the record registered last is met first, because initpsp adds at the head.
asm_proto *asm_pslookup(const char *dir, const char *last)
{
    if (dir == nullptr) return nullptr;
    // last points to the final character that counts, so a leading part of a longer path can be
    // looked up without copying it.
    size_t len = last != nullptr ? (size_t)(last - dir + 1) : strlen(dir);
    asm_t *t = get_asm_t_varp();
    /* once per directory level of every walked name: lengths and the
       second-to-last characters settle most records before a whole compare */
    for (asm_proto *p = t->proto_hash[bucket_of(len)]; p != nullptr; p = p->next) {
        if (p->dir_last == nullptr) continue;
        if ((size_t)(p->dir_last - p->proto_dir + 1) != len) continue;
        if (len >= 2 && p->dir_last[-1] != dir[len - 2]) continue;
        if (memcmp(p->proto_dir, dir, len) == 0) return p;
    }
    if (t->proto_wildcards == nullptr) return nullptr;
    std::string d(dir, len);
    for (asm_proto *p = t->proto_wildcards; p != nullptr; p = p->next) {
        if (p->proto_dir == nullptr) continue;
        bool hit = Rule_state.proto_source
                       ? d.size() > 1 && d[0] == '*' && d.compare(1, std::string::npos, p->proto_dir) == 0
                       : fmatch(p->proto_dir, d.c_str()) == 1;
        if (hit) {
            if (rule_debug())
                debugprintf("%s(): wildcard %s matches %s\n", __func__, p->proto_dir, d.c_str());
            return p;
        }
    }
    return nullptr;
}

static void initpsp_nomem(const char *dir)
{
    msg_print(87302, 5000 + ENOMEM, MSG_DEST_STDERR,
              "Unable to allocate memory for initializing prototype directory ASM directive for '%s': %s\n",
              STX_KIND_PATH, dir, STX_KIND_ERRTEXT, strerror(ENOMEM));
    // With nothing selected the lines of the failed block are dropped instead of landing in the
    // block before it.
    dap_select(nullptr);
}

// Registers a block and selects a new Dap for its lines. Both allocations are made before the
// registry is touched, so a failure leaves it as it was.
void initpsp(const char *dir)
{
    asm_rule_state *s = &Rule_state;
    asm_t *t = get_asm_t_varp();
    asm_proto *p = asm_pslookup(dir, nullptr);
    // The same directory twice in a row continues the selected Dap. If another block came in
    // between, a further Dap is added to the existing prototype.
    if (p != nullptr && p == s->proto) {
        if (Vflag >= 2)
            msg_print(70341, 1000, MSG_DEST_STDERR, "%s: duplicate directory spec for %s%s\n",
                      STX_KIND_PROGRAM, program_invocation_short_name, STX_KIND_PATH, dir, STX_KIND_TEXT, "");
        return;
    }
    bool made = false;
    if (p == nullptr) {
        bool wild = dir[0] == '*';
        p = (asm_proto *)calloc(1, sizeof *p);
        char *copy = p != nullptr ? strdup(wild ? dir + 1 : dir) : nullptr;
        if (copy == nullptr) {
            free(p);
            initpsp_nomem(dir);
            return;
        }
        asm_proto_set_dir(p, copy);
        made = true;
    }
    Dap *d = (Dap *)calloc(1, sizeof *d);
    if (d == nullptr) {
        // Only a record made by this call is freed; one that was found is already in the registry.
        if (made) {
            free(p->proto_dir);
            free(p);
        }
        initpsp_nomem(dir);
        return;
    }
    if (made) {
        bool wild = dir[0] == '*';
        asm_proto **head = wild ? &t->proto_wildcards : &t->proto_hash[bucket_of(strlen(p->proto_dir))];
        p->next = *head;
        *head = p;
        t->rule_count++;
        if (rule_debug())
            debugprintf("%s(): Adding %s to %s\n", __func__, p->proto_dir,
                        wild ? "proto_wildcards" : "proto_hash");
    }
    // The newest group goes to the head of the list.
    d->next = p->groups;
    p->groups = d;
    dap_select(d);
    // Has to follow dap_select, which clears the current prototype.
    s->proto = p;
    if (Vflag >= 2)
        msg_print(70342, 1000, MSG_DEST_STDERR, "%s: got prototype for %s%s\n", STX_KIND_PROGRAM,
                  program_invocation_short_name, STX_KIND_PATH, dir, STX_KIND_TEXT, "");
}

static const char *fetch_pwd(void)
{
    // The working directory is asked for once per parse: dir_normalize clears the flag at its
    // start, so a later parse in another directory does not see the old one.
    if (!Rule_state.pwd_fetched) {
        asm_getpwd(Rule_state.pwd);
        Rule_state.pwd_fetched = 1;
    }
    return Rule_state.pwd;
}

/* The directory of a block into d (ASM_CWD_SIZE + 2 bytes); false when the block is ignored. */
static bool block_directory(const char *text, char *d)
{
    if (text[0] == '*') {
        const char *rest = text + 1;
        // After the star the name must hold a real wildcard, and it must not exist literally;
        // otherwise the block is ignored.
        if (strpbrk(rest, "*?[") == nullptr) {
            if (rule_debug()) debugprintf("dir_normalize(): %s has no wildcard, ignored\n", text);
            return false;
        }
        if (access(rest, F_OK) == 0) {
            if (rule_debug()) debugprintf("dir_normalize(): %s names an existing path, ignored\n", text);
            return false;
        }
        if (strlen(text) >= ASM_CWD_SIZE) {
            if (rule_debug()) debugprintf("dir_normalize(): %s is too long, ignored\n", text);
            return false;
        }
        snprintf(d, ASM_CWD_SIZE + 2, "%s", text);
    } else if (Rule_state.canonical) {
        // At most ASM_CWD_SIZE - 1 characters pass, which leaves room in d for an added separator
        // and the terminator.
        if (strlen(text) >= ASM_CWD_SIZE) {
            if (rule_debug()) debugprintf("dir_normalize(): %s is too long, ignored\n", text);
            return false;
        }
        // Canonical names only get their separators unified; they are not made absolute, so the
        // working directory plays no part.
        canon_dirsep(text, d, '/');
    } else {
        const char *full = fullpath(text);
        if (full == nullptr || strlen(full) >= ASM_CWD_SIZE) {
            if (rule_debug()) debugprintf("dir_normalize(): cannot make %s absolute, ignored\n", text);
            return false;
        }
        snprintf(d, ASM_CWD_SIZE + 2, "%s", full);
    }
    // Registered names end with a separator, so "/a" and "/a/" become the same block.
    if (d[0] == '\0' || d[strlen(d) - 1] != '/') adddirsep(d, '/');
    if (!Rule_state.proto_source) {
        const char *pwd = fetch_pwd();
        // A directory file may speak only for its own directory and what lies below it. Wildcard
        // blocks are refused there as well, since they could reach anywhere.
        if (d[0] == '*' || strncmp(d, pwd, strlen(pwd)) != 0) {
            msg_print(
                87301, 52000, MSG_DEST_STDERR,
                "Ignoring directory directive for '%s' in\n'%s' - not contained within directory '%s'.\n",
                STX_KIND_PATH, d, STX_KIND_PATH, Rule_state.source, STX_KIND_PATH, pwd);
            if (rule_debug()) debugprintf("dir_normalize(): %s is outside %s, ignored\n", d, pwd);
            return false;
        }
    }
    if (rule_debug()) debugprintf("dir_normalize(): directory block %s\n", d);
    return true;
}

/* A directory token: the block is registered (or continued), or ignored with no Dap current. */
static void directory_block(const char *text)
{
    char d[ASM_CWD_SIZE + 2];
    if (block_directory(text, d))
        initpsp(d);
    else
        dap_select(nullptr);
}

/* ---- lines ---- */

static void alloc_failed(const char *name)
{
    msg_print(87300, 15000 + ENOMEM, MSG_DEST_STDERR,
              "Unable to allocate memory for remembering ASM information for %s: %s\n", STX_KIND_TEXT, name,
              STX_KIND_ERRTEXT, strerror(ENOMEM));
}

static void link_node(int letter, idlist *modules, idlist *names)
{
    asm_dirent *n = (asm_dirent *)calloc(1, sizeof *n);
    if (n == nullptr) {
        // Reported before the lists are freed, as the name belongs to modules.
        alloc_failed(modules->id_str);
        idlistfree(modules);
        idlistfree(names);
        return;
    }
    n->ids = modules;
    n->patterns = names;
    dap_link(letter, n);
}

// Takes over both lists: every path either links them into a node or frees them, so the caller
// must not touch them again. The name is tried as a built-in module, then as a directive, then as
// an external one.
void apply_asm_line(int inherit, idlist *modules, idlist *names)
{
    asm_rule_state *s = &Rule_state;
    if (s->dap == nullptr || modules == nullptr) {
        idlistfree(modules);
        idlistfree(names);
        return;
    }
    const char *name = modules->id_str;
    if (asm_find_proto(name) != nullptr) {
        // A built-in module without file names has nothing to apply to, so the line has no effect.
        if (names == nullptr) {
            idlistfree(modules);
            return;
        }
        link_node(inherit ? '+' : ' ', modules, names);
        return;
    }
    const asm_directive *cmd = asm_find_directive(name);
    if (cmd != nullptr) {
        if (names != nullptr) {
            msg_print(87296, 52000, MSG_DEST_STDERR, "Ignoring file list for '%s' in '%s'.\n", STX_KIND_TEXT,
                      name, STX_KIND_PATH, s->source);
            idlistfree(names);
        }
        if (inherit)
            msg_print(87297, 52000, MSG_DEST_STDERR, "Ignoring '+' inheritance for '%s' in '%s'.\n",
                      STX_KIND_TEXT, name, STX_KIND_PATH, s->source);
        // A directive runs at once when no prototype block is current or when the block is for the
        // working directory. For another directory it is only remembered in the node linked below.
        if (s->proto == nullptr || strcmp(s->proto->proto_dir, fetch_pwd()) == 0) {
            if (Vflag >= 2 && s->proto != nullptr)
                msg_print(87295, 1000, MSG_DEST_STDERR,
                          "Handling '%s' for prototype directory ASM directive of the current directory "
                          "'%s'.\n",
                          STX_KIND_TEXT, name, STX_KIND_PATH, s->pwd);
            // The temporary entry borrows the module list, which is still linked or freed after
            // the call.
            asm_dirent e = {modules, nullptr, 0, nullptr};
            cmd->routine(&e, s->dap, 0);
            dap_retail(s->dap); /* forget may have cut the list */
        }
        // Under a prototype the directive is kept as well, always as a local node, even if the
        // line had a '+'. Without one its effect is already done and the list can go.
        if (s->proto != nullptr)
            link_node(' ', modules, nullptr);
        else
            idlistfree(modules);
        return;
    }
    // Only names ending in "asm" are searched for as external modules. Unlike built-in ones they
    // are linked even without file names.
    if (fmatch("*asm", name) == 1) {
        char buf[ASM_CWD_SIZE];
        const char *path = nullptr;
        if (asm_find_external(name, buf, sizeof buf, &path)) {
            link_node(inherit ? '+' : ' ', modules, names);
            return;
        }
        msg_print(87299, 52000, MSG_DEST_STDERR, "Ignoring ASM directive for '%s' in '%s'.\n", STX_KIND_TEXT,
                  name, STX_KIND_PATH, s->source);
    } else {
        msg_print(87298, 52000, MSG_DEST_STDERR, "Ignoring illegal external ASM name '%s' in '%s'.\n",
                  STX_KIND_TEXT, name, STX_KIND_PATH, s->source);
    }
    idlistfree(modules);
    idlistfree(names);
}

/* ---- parser ---- */

/* Appends a copy of text at *tail; false when memory runs out. */
static bool append_id(idlist ***tail, const char *text)
{
    idlist *id = idalloc(text);
    if (id == nullptr) return false;
    **tail = id;
    *tail = &id->next;
    return true;
}

static bool is_word(int t)
{
    return t == T_WORD || t == T_QWORD;
}

/* Discards tokens through the next end of line; false at the end of the input. */
static bool discard_line(int t)
{
    // Looks at the token in hand before reading on, so an error found at the end of a line does
    // not swallow the next line as well.
    while (t != T_EOL) {
        if (t == T_EOF) return false;
        t = next_token();
    }
    return true;
}

// Reads the source line by line and acts on each at once, so lines before an error stay in effect.
// Returns 0 at the end of the input, 1 when the input ends inside a faulty line and 2 without
// memory. A syntax error that is followed by an end of line is reported and does not change the
// result.
int dir_normalize(void)
{
    asm_rule_state *s = &Rule_state;
    s->pwd_fetched = 0;
    asm_parse_source *src = s->src;
    for (;;) {
        int t = next_token();
        if (t == T_EOF) return 0;
        if (t == T_EOL) continue;
        if (t == T_DIR) {
            directory_block(src->token);
            continue;
        }
        // The line is not discarded here: scanning goes on where the bad token left the cursor.
        if (t == T_ILLEGAL) {
            directive_error("illegal token");
            continue;
        }
        if (t == T_TRACE) {
            // Toggles only when alone on its line; with anything behind it, it is a syntax error.
            t = next_token();
            if (t == T_EOL) {
                s->trace = !s->trace;
                continue;
            }
        } else {
            int inherit = 0;
            if (t == T_PLUS) {
                inherit = 1;
                t = next_token();
            }
            if (is_word(t)) {
                idlist *modules = nullptr, **mt = &modules;
                idlist *names = nullptr, **nt = &names;
                bool nomem = !append_id(&mt, src->token);
                const char *source = s->source;
                // Arguments must start with '-'; others are reported and left out, but the line
                // still counts. "xasm -9 foo: a b" keeps the modules "xasm" and "-9" and the names
                // "a" and "b".
                while (!nomem && is_word(t = next_token())) {
                    if (src->token[0] == '-')
                        nomem = !append_id(&mt, src->token);
                    else
                        msg_print(87293, 52000, MSG_DEST_STDERR,
                                  "Ignored incorrect ASM argument '%s' in file '%s'.\n", STX_KIND_TEXT,
                                  src->token, STX_KIND_PATH, source);
                }
                bool colon = !nomem && t == T_COLON;
                if (colon) {
                    while (!nomem && is_word(t = next_token())) {
                        // A name applies within the directory, so anything with a separator and
                        // ".." are left out with a message.
                        if (strchr(src->token, '/') != nullptr || strcmp(src->token, "..") == 0)
                            msg_print(87294, 12022, MSG_DEST_STDERR,
                                      "Ignored incorrect file name '%s' in '%s'.\n", STX_KIND_TEXT,
                                      src->token, STX_KIND_PATH, source);
                        else
                            nomem = !append_id(&nt, src->token);
                    }
                }
                if (nomem) {
                    idlistfree(modules);
                    idlistfree(names);
                    directive_error("memory exhausted");
                    return 2;
                }
                // Only a complete line is applied. Any other token here, such as the '+' in "xasm:
                // a +b", drops both lists and ends in a syntax error.
                if (t == T_EOL) {
                    /* "skip :" with no names keeps an empty name list, as "skip" alone */
                    apply_asm_line(inherit, modules, names);
                    continue;
                }
                idlistfree(modules);
                idlistfree(names);
            }
        }
        directive_error("syntax error");
        if (!discard_line(t)) return 1;
    }
}

// Runs the parser over one reader and returns 1 on success and 0 on failure, the reverse of
// dir_normalize. The Dap to fill, the source name and the proto_source flag must be set
// beforehand.
int parse_directives(asm_line_reader reader, void *handle)
{
    asm_parse_source *src = (asm_parse_source *)malloc(sizeof *src);
    if (src == nullptr) return 0;
    src->reader = reader;
    src->handle = handle;
    src->size = ASM_RULE_BUFSIZE;
    src->line[0] = src->token[0] = '\0';
    src->cursor = nullptr;
    // The outer source is put back afterwards, so a parse started during another one does not
    // leave it with a freed buffer.
    asm_parse_source *was = Rule_state.src;
    Rule_state.src = src;
    Rule_state.line = 1;
    int r = dir_normalize();
    Rule_state.src = was;
    free(src);
    return r == 0 ? 1 : 0;
}

int parse_prototype_source(asm_line_reader reader, void *handle, const char *source)
{
    asm_rule_state *s = &Rule_state;
    snprintf(s->source, sizeof s->source, "%s", source != nullptr ? source : "");
    // Catches the lines that stand before the first directory block: they are parsed and then
    // thrown away with it.
    Dap scratch = {};
    dap_select(&scratch);
    s->proto_source = 1;
    int ok = parse_directives(reader, handle);
    s->proto_source = 0;
    // Deselected before it is cleared, so the thread's state keeps no pointer to freed nodes or to
    // this local variable.
    dap_select(nullptr);
    dap_clear(&scratch);
    if (!ok) msg_print(87309, 55000, MSG_DEST_STDERR, "Cannot parse '%s'.\n", STX_KIND_PATH, s->source);
    return ok;
}

int parse_directory_file(FILE *stream)
{
    asm_rule_state *s = &Rule_state;
    // The caller selects the Dap of the directory first. It is remembered here because a directory
    // block in the file selects another one.
    Dap *d = s->dap;
    s->proto_source = 0;
    int ok = parse_directives(asm_file_line_reader, stream);
    // Marks the whole list anew, since a directive run during the parse may have cut it.
    if (d != nullptr) dap_marks(d);
    dap_select(nullptr);
    return ok;
}

int parse_prototype_text(const char *text, const char *source)
{
    // A null text is parsed as an empty one and succeeds. The local pointer is the read position
    // that the reader works on.
    const char *cursor = text != nullptr ? text : "";
    return parse_prototype_source(asm_text_line_reader, &cursor, source);
}

int parse_prototype_text_canonical(const char *text, const char *source)
{
    // The former value is restored, not cleared, so a call made within canonical mode does not end
    // that mode.
    int was = Rule_state.canonical;
    Rule_state.canonical = 1;
    int r = parse_prototype_text(text, source);
    Rule_state.canonical = was;
    return r;
}

int open_directive_file(const char *name)
{
    // No file given counts as success, not as an error.
    if (name == nullptr) return 1;
    if (strcmp(name, "-") == 0) {
        if (getenv("BXR_MAST") != nullptr)
            utf8_fp(stdin);
        else
            user_fp(stdin);
        int ok = parse_prototype_source(asm_file_line_reader, stdin, "stdin directives");
        // Standard input is used up, so it is pointed at an empty source and later reads find the
        // end at once.
        if (freopen("/dev/null", "r", stdin) == nullptr) clearerr(stdin);
        return ok;
    }
    FILE *f = fopen(name, "r");
    if (f == nullptr) {
        // Saved first, because printing the message may change errno before its text is taken.
        int e = errno;
        msg_print(87308, 15000 + e, MSG_DEST_STDERR, "Cannot open bxr directive prototype file '%s': %s\n",
                  STX_KIND_PATH, name, STX_KIND_ERRTEXT, strerror(e));
        return 0;
    }
    if (getenv("BXR_UTF8_DIRECTIVES") != nullptr) utf8_fp(f);
    int ok = parse_prototype_source(asm_file_line_reader, f, name);
    fclose(f);
    return ok;
}

int open_directive_file_canonical(const char *name)
{
    int was = Rule_state.canonical;
    Rule_state.canonical = 1;
    int r = open_directive_file(name);
    Rule_state.canonical = was;
    return r;
}
