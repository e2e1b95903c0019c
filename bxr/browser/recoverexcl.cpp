/*
** Exclusion lists of a recover: the process-wide exclusion state, the reader
** of exclusion files, the pattern tree applied to the browse tree's marks and
** the pattern list matched against the names of arriving save records.
*/
#include "bxr/browser/recoverexcl.h"

#include "liblocal/debug.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <string.h>

/* One component of the pattern tree. */
typedef struct excl_node {
    char *en_pattern;           /* component pattern (owned) */
    int en_terminal;            /* 1 when a pattern ends at this component */
    struct excl_node *en_child; /* first component of the next level */
    struct excl_node *en_next;  /* next sibling, in strcmp order */
} excl_node;

/* One whole-path pattern of list mode. */
typedef struct excl_pat {
    char *ep_pattern;         /* pattern with '\' turned into '/' (owned) */
    struct excl_pat *ep_next; /* next pattern, in file order */
} excl_pat;

/* The exclusion state; exists from enable_exclusion to reset_exclude. */
typedef struct excl_state {
    uint32_t es_file_count; /* exclusion files named */
    uint32_t es_excluded;   /* entries or records excluded since the last reset */
    char **es_files;        /* file names in the order given, null-ended (owned) */
    excl_node *es_tree;     /* tree mode: pattern tree root "/", or null */
    excl_pat *es_list;      /* list mode: patterns in file order */
    excl_pat **es_tail;     /* where the next list pattern is linked */
} excl_state;

static excl_state *State;
static int Enabled;
static int List_mode;

static void out_of_memory(void)
{
    msg_print(0, 2, MSG_DEST_STDERR, "%s\n", STX_KIND_TEXT, kp_strerror(ENOMEM));
}

/* ---- the files and the mode ---- */

void enable_exclusion(void)
{
    Enabled = 1;
    if (State != nullptr) return;
    State = (excl_state *)calloc(1, sizeof(excl_state));
    if (State == nullptr) {
        out_of_memory();
        return;
    }
    State->es_tail = &State->es_list;
}

void add_exclude_file(const char *name)
{
    if (State == nullptr || name == nullptr) return;
    char **files = (char **)realloc(State->es_files, (State->es_file_count + 2) * sizeof(char *));
    char *copy = strdup(name);
    if (files == nullptr || copy == nullptr) {
        if (files != nullptr) State->es_files = files;
        free(copy);
        out_of_memory();
        return;
    }
    State->es_files = files;
    files[State->es_file_count++] = copy;
    files[State->es_file_count] = nullptr;
    if (KP_DEBUG_ON(4)) debugprintf("Added exclude file `%s'\n", name);
}

int exclusion_enabled(void)
{
    return Enabled;
}

uint32_t exclude_file_count(void)
{
    return State != nullptr ? State->es_file_count : 0;
}

char **exclude_files(void)
{
    return State != nullptr ? State->es_files : nullptr;
}

int has_relative_exclude_file(void)
{
    for (uint32_t i = 0; i < exclude_file_count(); i++)
        if (State->es_files[i][0] == '.') return 1;
    return 0;
}

void set_exclude_list_mode(void)
{
    List_mode = 1;
}

void clear_exclude_list_mode(void)
{
    List_mode = 0;
}

int exclude_list_mode(void)
{
    return List_mode;
}

/* ---- the pattern tree ---- */

static void free_nodes(excl_node *np)
{
    while (np != nullptr) {
        excl_node *next = np->en_next;
        free_nodes(np->en_child);
        free(np->en_pattern);
        free(np);
        np = next;
    }
}

static excl_node *new_node(const char *pattern, size_t len, int terminal)
{
    excl_node *np = (excl_node *)calloc(1, sizeof(excl_node));
    if (np == nullptr) return nullptr;
    np->en_pattern = strndup(pattern, len);
    if (np->en_pattern == nullptr) {
        free(np);
        return nullptr;
    }
    np->en_terminal = terminal;
    return np;
}

/*
** Adds a component to the level *level and returns its node (null when
** memory is short). A level holding ** takes nothing more; ** and a terminal
** * stand alone on their level, as they cover every entry of it.
*/
static excl_node *level_add(excl_node **level, const char *comp, size_t len, int terminal)
{
    if (*level != nullptr && strcmp((*level)->en_pattern, "**") == 0) {
        (*level)->en_terminal |= terminal;
        return *level;
    }
    int is_all = len == 2 && strncmp(comp, "**", 2) == 0;
    int is_star = len == 1 && comp[0] == '*';
    if (is_all || (terminal && is_star)) {
        excl_node *np = new_node(comp, len, terminal);
        if (np == nullptr) return nullptr;
        free_nodes(*level);
        *level = np;
        return np;
    }
    excl_node **link = level;
    for (; *link != nullptr; link = &(*link)->en_next) {
        int c = strncmp((*link)->en_pattern, comp, len);
        if (c == 0 && (*link)->en_pattern[len] == '\0') {
            (*link)->en_terminal |= terminal;
            return *link;
        }
        if (c > 0 || (c == 0 && (*link)->en_pattern[len] != '\0')) break;
    }
    excl_node *np = new_node(comp, len, terminal);
    if (np == nullptr) return nullptr;
    np->en_next = *link;
    *link = np;
    return np;
}

static int is_sep(char c)
{
    return c == ':' || c == '/' || c == '\\';
}

/* Tree mode: 1 when added (or nothing to add), 0 when memory ran short. */
static int add_tree_pattern(const char *text)
{
    const char *p = strpbrk(text, "/:");
    if (p == nullptr) return 1;
    if (State->es_tree == nullptr && (State->es_tree = new_node("/", 1, 0)) == nullptr) return 0;
    const char *first = "/";
    size_t firstlen = 1;
    const char *rest = p + 1;
    if (*p == ':') {
        first = text;
        firstlen = strcspn(text, ":/\\");
        rest = text + firstlen;
    }
    /* One trailing separator does not make a component. */
    const char *end = text + strlen(text);
    if (end > rest && (end[-1] == '/' || end[-1] == '\\')) end--;
    if (end < rest) end = rest;

    const char *comp = first;
    size_t len = firstlen;
    excl_node **level = &State->es_tree;
    for (;;) {
        while (rest < end && is_sep(*rest))
            rest++;
        int last = rest >= end;
        excl_node *np = level_add(level, comp, len, last);
        if (np == nullptr) return 0;
        if (last) return 1;
        comp = rest;
        while (rest < end && !is_sep(*rest))
            rest++;
        len = (size_t)(rest - comp);
        level = &np->en_child;
    }
}

/* Clears E_MARKED of ep alone; counted when it was set. */
static void clear_mark(entry *ep)
{
    if ((ep->e_flags & E_MARKED) == 0) return;
    ep->e_flags &= ~(uint32_t)E_MARKED;
    count_excluded();
}

static void clear_subtree(entry *ep)
{
    clear_mark(ep);
    for (entry *c = ep->e_child; c != nullptr; c = c->e_next)
        clear_subtree(c);
}

/* Applies the pattern level pats to the entry level first (children of parent, which may be null). */
static void apply_level(entry *first, entry *parent, const excl_node *pats)
{
    for (const excl_node *pp = pats; pp != nullptr; pp = pp->en_next) {
        if (strcmp(pp->en_pattern, "**") == 0) {
            for (entry *ep = first; ep != nullptr; ep = ep->e_next)
                clear_subtree(ep);
            if (parent != nullptr) clear_mark(parent);
            continue;
        }
        if (pp->en_terminal && strcmp(pp->en_pattern, "*") == 0) {
            for (entry *ep = first; ep != nullptr; ep = ep->e_next)
                clear_subtree(ep);
            continue;
        }
        for (entry *ep = first; ep != nullptr; ep = ep->e_next) {
            if (ep->e_name == nullptr || fnmatch(pp->en_pattern, ep->e_name, FNM_PATHNAME) != 0) continue;
            if (pp->en_terminal) clear_mark(ep);
            if (pp->en_child != nullptr && ep->e_child != nullptr) apply_level(ep->e_child, ep, pp->en_child);
        }
    }
}

void apply_exclusions_to_tree(entry *root)
{
    if (State == nullptr || State->es_tree == nullptr || root == nullptr) return;
    apply_level(root, nullptr, State->es_tree);
}

/* ---- the pattern list ---- */

static char *slashed(const char *text)
{
    char *copy = strdup(text);
    if (copy == nullptr) return nullptr;
    for (char *c = copy; *c != '\0'; c++)
        if (*c == '\\') *c = '/';
    return copy;
}

/* List mode: 1 when added, 0 when memory ran short. */
static int add_list_pattern(const char *text)
{
    excl_pat *pp = (excl_pat *)calloc(1, sizeof(excl_pat));
    if (pp == nullptr) return 0;
    pp->ep_pattern = slashed(text);
    if (pp->ep_pattern == nullptr) {
        free(pp);
        return 0;
    }
    *State->es_tail = pp;
    State->es_tail = &pp->ep_next;
    return 1;
}

static int add_pattern(const char *text)
{
    if (State == nullptr || text == nullptr) return 1;
    return List_mode ? add_list_pattern(text) : add_tree_pattern(text);
}

void add_exclude_pattern(const char *text)
{
    if (!add_pattern(text)) out_of_memory();
}

int excluded_by_pattern(const char *path, int kind)
{
    (void)kind;
    if (State == nullptr || State->es_list == nullptr || path == nullptr) return 0;
    char *p = slashed(path);
    if (p == nullptr) return 0;
    int hit = 0;
    for (const excl_pat *pp = State->es_list; pp != nullptr && !hit; pp = pp->ep_next)
        hit = fnmatch(pp->ep_pattern, p, FNM_PATHNAME) == 0;
    free(p);
    return hit;
}

int exclude_save_record(const char *name, int kind)
{
    if (!Enabled || !List_mode || !excluded_by_pattern(name, kind)) return 0;
    if (KP_DEBUG_ON(4)) debugprintf("Excluding file `%s' from recovery\n", name);
    count_excluded();
    return 1;
}

/* ---- reading the files ---- */

/* Reads the pattern lines of one opened file: 1 at its end, 0 on a read error, -1 when memory ran short. */
static int read_patterns(FILE *fp, const char *name)
{
    char *line = (char *)malloc(EXCLUDE_LINE_SIZE);
    if (line == nullptr) return -1;
    int ok = 1;
    for (;;) {
        /* A buffer filled to its last byte shows a line that may go on. */
        line[EXCLUDE_LINE_SIZE - 1] = 'x';
        if (kp_fgets(line, EXCLUDE_LINE_SIZE, fp) == nullptr) break;
        size_t cut = strcspn(line, "\r\n");
        int more = line[EXCLUDE_LINE_SIZE - 1] == '\0' && line[EXCLUDE_LINE_SIZE - 2] != '\n';
        if (more) {
            int c = getc(fp);
            more = c != EOF && c != '\n';
            /* The rest of a long line never becomes a pattern of its own. */
            while (c != EOF && c != '\n')
                c = getc(fp);
        }
        if (more && cut == EXCLUDE_LINE_SIZE - 1) {
            if (KP_DEBUG_ON(4))
                debugprintf("exclusion file %s: line longer than %d bytes skipped\n", name,
                            EXCLUDE_LINE_SIZE - 1);
            continue;
        }
        line[cut] = '\0';
        const char *lead = line + strspn(line, " \t");
        if (*lead == '#') continue;
        if (!add_pattern(line)) {
            ok = -1;
            break;
        }
    }
    if (ok == 1 && ferror(fp)) ok = 0;
    free(line);
    return ok;
}

int exclude_file_open(void)
{
    if (!Enabled || State == nullptr) return 1;
    if (!List_mode) {
        free_nodes(State->es_tree);
        State->es_tree = new_node("/", 1, 0);
        if (State->es_tree == nullptr) {
            out_of_memory();
            return 0;
        }
    }
    char *abs = (char *)malloc(BROWSE_PATH_SIZE);
    if (abs == nullptr) {
        out_of_memory();
        return 0;
    }
    int result = 1;
    for (uint32_t i = 0; i < State->es_file_count && result; i++) {
        const char *name = State->es_files[i];
        if (name[0] == '.' && fullpath2(name, abs, BROWSE_PATH_SIZE, 0) != nullptr) name = abs;
        FILE *fp = kp_fopen(name, "r", 0);
        if (fp == nullptr) {
            msg_print(64081, 3, MSG_DEST_STDOUT, "Error opening exclusion file `%s'\n", STX_KIND_TEXT, name);
            if (KP_DEBUG_ON(4)) debugprintf("kp_fopen() failed for exclusion file %s\n", name);
            result = 0;
            break;
        }
        if (KP_DEBUG_ON(4)) debugprintf("%s() opened exclusion file %s\n", __func__, name);
        int got = read_patterns(fp, name);
        if (got != 1) {
            /* A file that cannot be read whole (a folder, a failing disk) must not pass as read. */
            if (got < 0)
                out_of_memory();
            else
                msg_print(64081, 3, MSG_DEST_STDOUT, "Error opening exclusion file `%s'\n", STX_KIND_TEXT,
                          name);
            if (KP_DEBUG_ON(4)) debugprintf("kp_fgets() failed for exclusion file %s\n", name);
            result = 0;
        }
        kp_fclose(fp);
    }
    free(abs);
    return result;
}

/* ---- the count and the end ---- */

uint32_t excluded_count(void)
{
    return State != nullptr ? __atomic_load_n(&State->es_excluded, __ATOMIC_RELAXED) : 0;
}

void reset_excluded_count(void)
{
    if (State != nullptr) __atomic_store_n(&State->es_excluded, 0, __ATOMIC_RELAXED);
}

void count_excluded(void)
{
    if (State != nullptr) __atomic_fetch_add(&State->es_excluded, 1, __ATOMIC_RELAXED);
}

void reset_exclude(void)
{
    if (KP_DEBUG_ON(6)) debugprintf("%s() called to free exclusion resources\n", __func__);
    if (State != nullptr) {
        for (uint32_t i = 0; i < State->es_file_count; i++)
            free(State->es_files[i]);
        free(State->es_files);
        free_nodes(State->es_tree);
        for (excl_pat *pp = State->es_list; pp != nullptr;) {
            excl_pat *next = pp->ep_next;
            free(pp->ep_pattern);
            free(pp);
            pp = next;
        }
        free(State);
        State = nullptr;
    }
    Enabled = 0;
    List_mode = 0;
}
