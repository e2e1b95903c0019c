/*
** Module selection: building the walk Dap per level, matching names,
** merging modules into the record in force, and the work records.
*/
#include "bxr/libasm/asmselect.h"

#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmalias.h"
#include "bxr/libasm/asmdirective.h"
#include "bxr/libasm/asmexternal.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asminherit.h"
#include "bxr/libasm/asmwalk.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static asm_t *sel_t(const asm_sv *sv)
{
    return sv->ctx != nullptr && sv->ctx->asmt != nullptr ? sv->ctx->asmt : get_asm_t_varp();
}

static bool sel_debug4(void)
{
    return Debug >= 4 || (KpTrace & 8) != 0;
}

static bool sel_debug9(void)
{
    return Debug >= 9 || (KpTrace & 0x100) != 0;
}

static const char *first_id(const idlist *l)
{
    return l != nullptr && l->id_str != nullptr ? l->id_str : "";
}

/* ---- Dap lists ---- */

void dap_reset(Dap *d, asm_dirent *node)
{
    asm_dirent *n = d->entries;
    while (n != nullptr && n != node) {
        asm_dirent *next = n->next;
        n->next = nullptr;
        asm_dirent_list_free(n);
        n = next;
    }
    asm_dirent_list_free(d->worklist);
    d->worklist = nullptr;
    d->entries = d->plus = d->inherited = node;
    dap_marks(d);
}

void dap_release(asm_sv *sv)
{
    if (sel_t(sv)->AAflag) {
        sv->sv_dap = {};
        return;
    }
    dap_clear(&sv->sv_dap);
}

/* A deep copy of one node (module list and names); null when memory runs out. */
static asm_dirent *node_copy(const asm_dirent *n)
{
    asm_dirent *c = (asm_dirent *)calloc(1, sizeof *c);
    if (c == nullptr) return nullptr;
    c->ids = iddup(n->ids);
    c->patterns = iddup(n->patterns);
    if ((n->ids != nullptr && c->ids == nullptr) || (n->patterns != nullptr && c->patterns == nullptr)) {
        asm_dirent_list_free(c);
        return nullptr;
    }
    return c;
}

static void copy_failed(void)
{
    msg_print(87720, 15012, MSG_DEST_STDERR, "Unable to allocate memory for copying ASM directive in '%s'.\n",
              STX_KIND_PATH, asm_rule_state_get()->source);
}

int dap_descend(Dap *child, const Dap *parent)
{
    *child = {};
    Dap *was = asm_rule_state_get()->dap;
    asm_proto *was_proto = asm_rule_state_get()->proto;
    dap_select(child);
    int ok = 1;
    for (const asm_dirent *n = parent->plus; n != nullptr; n = n->next) {
        asm_dirent *c = node_copy(n);
        if (c == nullptr) {
            copy_failed();
            ok = 0;
            break;
        }
        dap_link('I', c);
    }
    dap_select(was);
    asm_rule_state_get()->proto = was_proto;
    return ok;
}

/* ---- prototypes ---- */

void apply_prototype(asm_sv *sv, Dap *daps, int commands)
{
    dap_select(&sv->sv_dap);
    for (Dap *d = daps; d != nullptr; d = d->next) {
        int section = 0;
        for (asm_dirent *n = d->entries; n != nullptr; n = n->next) {
            section = dap_section(d, n, section);
            if (commands) {
                const asm_directive *cmd = asm_find_directive(first_id(n->ids));
                if (cmd != nullptr) {
                    cmd->routine(n, &sv->sv_dap, 0);
                    dap_select(&sv->sv_dap); /* forget may have cut the list */
                }
                continue;
            }
            if (n->patterns == nullptr) continue;
            asm_dirent *c = node_copy(n);
            if (c == nullptr) {
                copy_failed();
                dap_select(nullptr);
                return;
            }
            dap_link(dap_section_letter(section), c);
        }
    }
    dap_select(nullptr);
}

static void print_nodes(const Dap *d)
{
    int section = 0;
    for (const asm_dirent *n = d->entries; n != nullptr; n = n->next) {
        section = dap_section(d, n, section);
        std::string line(1, (char)dap_section_letter(section));
        line += ' ';
        for (const idlist *i = n->ids; i != nullptr; i = i->next)
            line += std::string(first_id(i)) + " ";
        line += ": ";
        for (const idlist *i = n->patterns; i != nullptr; i = i->next)
            line += std::string(first_id(i)) + " ";
        fprintf(stderr, "%s\n", line.c_str());
    }
    if (d->worklist != nullptr) {
        fputs("--- work list ---\n", stderr);
        for (const asm_dirent *w = d->worklist; w != nullptr; w = w->next) {
            std::string line;
            for (const idlist *i = w->ids; i != nullptr; i = i->next)
                line += std::string(first_id(i)) + " ";
            line += ": ";
            for (const idlist *i = w->patterns; i != nullptr; i = i->next)
                line += std::string(first_id(i)) + " ";
            fprintf(stderr, "%s\n", line.c_str());
        }
        fputs("--- end work list ---\n", stderr);
    }
}

/* The path of the level as a file system path: relative level paths are below the save's start folder. */
static std::string level_file(const asm_t *t, const char *path)
{
    if (path[0] != '/' && t->cwd[0] != '\0') return std::string(t->cwd) + path;
    return path;
}

void read_level_directives(asm_sv *sv)
{
    asm_t *t = sel_t(sv);
    asm_rule_state *s = asm_rule_state_get();
    char *name = sv->sv_name;
    char *ep = sv->sv_ep;
    if (name == nullptr || ep == nullptr) return;
    char *limit =
        name >= t->pathbuf && name < t->pathbuf + ASM_PATHBUF_SIZE ? t->pathbuf + ASM_PATHBUF_SIZE : nullptr;
    if (limit != nullptr && limit - (ep + 1) < 5) return;
    asm_proto *p = nullptr;
    if (t->rule_count > 0) {
        p = asm_pslookup(name, ep);
        if (p != nullptr) {
            if (Vflag >= 2 || sel_debug4()) {
                std::string level(name, (size_t)(ep - name + 1));
                msg_print(87713, 1000, MSG_DEST_STDERR, "Found prototype directive for '%s':", STX_KIND_PATH,
                          level.c_str());
                for (const Dap *d = p->groups; d != nullptr; d = d->next)
                    print_nodes(d);
            }
            apply_prototype(sv, p->groups, s->prototypes_only ? 0 : 1);
        }
    }
    if (s->prototypes_only) return;
    std::string level(name, (size_t)(ep - name + 1));
    std::string file = level_file(t, level.c_str()) + ASM_DIRFILE_NAME;
    if (t->ignore_dirfiles) {
        if (Vflag >= 2 && access(file.c_str(), R_OK) == 0)
            msg_print(32241, 1000, MSG_DEST_STDERR, "ignoring ASM directive file %s\n", STX_KIND_PATH,
                      file.c_str());
    } else {
        FILE *f = fopen(file.c_str(), "r");
        if (f != nullptr) {
            snprintf(s->source, sizeof s->source, "%s", file.c_str());
            dap_select(&sv->sv_dap);
            int ok = parse_directory_file(f);
            fclose(f);
            if (ok) {
                const char *mapped = asm_map_alias_path(file.c_str());
                struct stat st;
                if (mapped == nullptr)
                    msg_print(0, 15000, MSG_DEST_STDERR, "Unable to get swap alias while parsing bxr.dir.\n");
                else if (stat(mapped, &st) != 0)
                    msg_print(0, 15000, MSG_DEST_STDERR,
                              "Unable to get file status: there is no bxr.dir in '%s'.\n", STX_KIND_PATH,
                              level.c_str());
                else if (st.st_size > 0)
                    msg_print(66135, 1000, MSG_DEST_STDERR, "BXR directive file (%s) parsed\n", STX_KIND_PATH,
                              mapped);
                else if (Vflag >= 2)
                    msg_print(66136, 1000, MSG_DEST_STDERR, "Zero size BXR directive file (%s) detected\n",
                              STX_KIND_PATH, mapped);
            } else {
                msg_print(87717, 12000, MSG_DEST_STDERR, "Cannot parse '%s'.\n", STX_KIND_PATH, file.c_str());
            }
            if (t->rule_count > 0 && p == nullptr) p = asm_pslookup(name, ep);
        } else if (errno != ENOENT) {
            int e = errno;
            msg_print(87716, 12000 + e, MSG_DEST_STDERR, "Cannot open '%s': %s\n", STX_KIND_PATH,
                      file.c_str(), STX_KIND_ERRTEXT, strerror(e));
        }
    }
    if (p != nullptr) apply_prototype(sv, p->groups, 0);
}

/* ---- initda ---- */

int initda(asm_sv *sv)
{
    asm_t *t = sel_t(sv);
    asm_rule_state *s = asm_rule_state_get();
    if (!t->AAflag) dap_clear(&sv->sv_dap);
    sv->sv_dap = {};
    if (s->directives_off || sv->sv_name == nullptr) return 0;
    char *name = sv->sv_name;
    char *cp = name;
    /* a module program's walker starts below the folder its parent handed down */
    size_t start = strlen(t->cwd);
    if (asminherit_load(sv) && start > 0 && strncmp(name, t->cwd, start) == 0) {
        if (!s->no_chdir && asm_chdir(t->cwd) != 0) {
            int e = errno;
            msg_print(87711, 15000 + e, MSG_DEST_STDERR,
                      "Cannot change the current directory to starting directory '%s': %s\n", STX_KIND_PATH,
                      t->cwd, STX_KIND_ERRTEXT, strerror(e));
            errno = e;
            return -1;
        }
        cp = name + start;
    }
    if (sel_debug4()) debugprintf("%s: asm_t_varp->Name=%s, cp=%s\n", __func__, name, cp);
    char *saved_ep = sv->sv_ep;
    for (char *sep = strchr(cp, '/'); sep != nullptr; sep = strchr(sep + 1, '/')) {
        char keep = sep[1];
        sep[1] = '\0';
        if (!s->no_chdir && asm_chdir(name) != 0) {
            int e = errno;
            msg_print(87712, 15000 + e, MSG_DEST_STDERR,
                      "Cannot change the current directory to '%s', %s: %s\n", STX_KIND_PATH, name,
                      STX_KIND_PATH, name, STX_KIND_ERRTEXT, strerror(e));
            /* The caller decides about the walk; the path is left as it came. */
            sep[1] = keep;
            sv->sv_ep = saved_ep;
            errno = e;
            return -1;
        }
        dap_reset(&sv->sv_dap, sv->sv_dap.plus);
        sv->sv_ep = sep;
        read_level_directives(sv);
        sep[1] = keep;
    }
    sv->sv_ep = saved_ep;
    return 0;
}

int initda_prototypes_only(asm_sv *sv)
{
    asm_rule_state *s = asm_rule_state_get();
    int nc = s->no_chdir, po = s->prototypes_only;
    s->no_chdir = 1;
    s->prototypes_only = 1;
    int rc = initda(sv);
    s->no_chdir = nc;
    s->prototypes_only = po;
    return rc;
}

/* ---- matching ---- */

int work_record_add(Dap *d, const char *name, const idlist *modules)
{
    asm_dirent **link = &d->worklist;
    asm_dirent *rec = nullptr;
    for (; *link != nullptr; link = &(*link)->next) {
        if ((*link)->patterns != nullptr && first_id((*link)->patterns)[0] == '/') break; /* fix-ups follow */
        if (ideq((*link)->ids, modules)) {
            rec = *link;
            break;
        }
    }
    if (rec == nullptr) {
        rec = (asm_dirent *)calloc(1, sizeof *rec);
        if (rec != nullptr) rec->ids = iddup(modules);
        if (rec == nullptr || (modules != nullptr && rec->ids == nullptr)) {
            free(rec);
            msg_print(87718, 15000 + ENOMEM, MSG_DEST_STDERR,
                      "Unable to allocate memory for a new work ASM record: %s\n", STX_KIND_ERRTEXT,
                      strerror(ENOMEM));
            return 0;
        }
        rec->next = *link;
        *link = rec;
    }
    idlist *n = idalloc(name);
    if (n == nullptr) return 0;
    n->next = rec->patterns;
    rec->patterns = n;
    return 1;
}

int isnewasm(asm_sv *sv, const char *name, const asmproto **module, const idlist **ids)
{
    *module = nullptr;
    *ids = nullptr;
    const char *n = name == nullptr || *name == '\0' ? "." : name;
    asm_dirent *hit = nullptr;
    for (asm_dirent *e = sv->sv_dap.entries; e != nullptr && hit == nullptr; e = e->next)
        for (const idlist *p = e->patterns; p != nullptr; p = p->next) {
            int m = fmatch(first_id(p), n);
            if (m < 0)
                msg_print(5186, 15000, MSG_DEST_STDERR, "illegal pattern %s\n", STX_KIND_TEXT, first_id(p));
            if (m != 0) {
                hit = e;
                break;
            }
        }
    if (hit == nullptr) return 0;
    if (hit->ids == nullptr || hit->ids->id_str == nullptr || hit->ids->id_str[0] == '\0') {
        if (sel_debug9())
            debugprintf("Entry matched against fname '%s' has NULL fields: a_name=%p, a_name->id_str=%p\n", n,
                        (void *)hit->ids, hit->ids != nullptr ? (void *)hit->ids->id_str : nullptr);
        return 0;
    }
    const idlist *current = sv->ctx != nullptr ? (const idlist *)sv->ctx->ids : nullptr;
    if (current != nullptr && strcmp(first_id(current), hit->ids->id_str) == 0) return 0;
    std::string full = sv->sv_name != nullptr && sv->sv_fname != nullptr && sv->sv_fname >= sv->sv_name
                           ? std::string(sv->sv_name, (size_t)(sv->sv_fname - sv->sv_name))
                           : std::string();
    if (strcmp(n, ".") != 0) full += n;
    const asmproto *m = asm_find_proto(hit->ids->id_str);
    if (m != nullptr) {
        struct stat st;
        if (strcmp(m->name, "mntasm") == 0) {
            std::string path = level_file(sel_t(sv), full.c_str());
            if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return 0;
        }
        if (sel_debug9())
            debugprintf("%s(): matched internal `%s' on `%s' for `%s'\n", __func__, m->name, n, full.c_str());
        if (Vflag >= 2)
            msg_print(32246, 1000, MSG_DEST_STDOUT, "matched internal `%s' on `%s' for `%s'\n", STX_KIND_TEXT,
                      m->name, STX_KIND_TEXT, n, STX_KIND_PATH, full.c_str());
        *module = m;
        *ids = hit->ids;
        return 1;
    }
    if (Vflag >= 2)
        msg_print(32245, 1000, MSG_DEST_STDOUT, "matched external `%s' on `%s' for `%s'\n", STX_KIND_TEXT,
                  hit->ids->id_str, STX_KIND_TEXT, n, STX_KIND_PATH, full.c_str());
    return work_record_add(&sv->sv_dap, n, hit->ids);
}

/* ---- work records ---- */

/* Walks each name of rec inside the current folder with the ordinary walker; the worst status. */
static int walk_names(asm_sv *sv, const idlist *names)
{
    char *base = sv->sv_fname;
    if (base == nullptr || (base != sv->sv_name && base[-1] != '/')) {
        msg_print(87719, 15022, MSG_DEST_STDERR, "Invalid directory path.\n");
        abort();
    }
    int worst = 1;
    char *scratch = (char *)malloc(ASM_WALK_SCRATCH);
    struct dirent *entbuf = (struct dirent *)malloc(sizeof(struct dirent) + 256);
    for (const idlist *n = names; n != nullptr && scratch != nullptr && entbuf != nullptr; n = n->next) {
        std::string nm = strcmp(first_id(n), ".") == 0 ? std::string() : first_id(n);
        if (!nm.empty() && nm.back() != '/') nm += '/';
        asm_t *t = sel_t(sv);
        if ((size_t)(base - t->pathbuf) + nm.size() >= ASM_PATH_BUILD_MAX) continue;
        memcpy(base, nm.c_str(), nm.size() + 1);
        sv->sv_ep = nm.empty() ? base - 1 : base + nm.size() - 1;
        int r = walk_priv(sv, 0, entbuf, -1, scratch);
        if (r > worst) worst = r;
        *base = '\0';
    }
    free(scratch);
    free(entbuf);
    if (base != nullptr && base != sv->sv_name) sv->sv_ep = base - 1;
    return worst;
}

int run_work_records(asm_sv *sv)
{
    int worst = 1;
    Dap *d = &sv->sv_dap;
    while (d->worklist != nullptr) {
        asm_dirent *rec = d->worklist;
        d->worklist = rec->next;
        rec->next = nullptr;
        const char *mod = first_id(rec->ids);
        const asm_directive *cmd = asm_find_directive(mod);
        int r = 1;
        if (cmd != nullptr) {
            asm_dirent e = {rec->ids, nullptr, 0, nullptr};
            cmd->routine(&e, d, 1);
        } else if (*mod != '\0') {
            r = asm_ext_save(sv, rec, sv->vec.filter);
        } else {
            r = walk_names(sv, rec->patterns);
        }
        if (r > worst) worst = r;
        asm_dirent_list_free(rec);
    }
    if (!sel_t(sv)->AAflag) dap_reset(d, d->inherited);
    return worst;
}

/* ---- the record in force ---- */

void apply_module_attributes(asm_sv *sv, const asmproto *m)
{
    asm_in_force *f = &sv->vec;
    if (m->query != nullptr) f->sv_queryfunc = m->query;
    if (m->count != nullptr) f->size_routine = m->count;
    if (m->save != nullptr) f->save_routine = m->save;
    if (m->data != nullptr) f->data_routine = m->data;
    if (m->read != nullptr) f->read_routine = m->read;
    if (m->filter != nullptr) {
        f->filter = m->filter;
        f->filter_pct = m->filter_param;
    }
    if (m->wrapper != nullptr) {
        bool have = false;
        for (const asm_wrapper *w = f->wrappers; w != nullptr && !have; w = w->next) {
            const asdf_wrapper_desc *d = asm_find_wrapper(w->name);
            have = d == m->wrapper || (d != nullptr && d->wrap != nullptr && d->wrap == m->wrapper->wrap);
        }
        asm_wrapper *w = have ? nullptr : (asm_wrapper *)calloc(1, sizeof *w);
        if (w != nullptr) {
            w->name = m->wrapper->name;
            w->next = f->wrappers;
            f->wrappers = w;
        }
    }
    f->transparent = m->w[0];
    f->asdf = m->w[1];
    if (f->session_when == 0) f->session_when = f->sv_when;
    if (m->w[2] == 1)
        f->sv_when = 0;
    else if (m->w[2] == -1)
        f->sv_when = f->session_when;
    if (m->w[3] == 1)
        f->hole_level++;
    else if (m->w[3] == -1)
        f->hole_level = 0;
    int *flags[] = {&f->growing, &f->times_reset, &f->skip, &f->nodata, nullptr, &f->mtime, &f->archive_bit};
    for (int i = 0; i < 7; i++) {
        if (flags[i] == nullptr) continue; /* deferred is read from the module by the walker */
        if (m->w[4 + i] == 1)
            *flags[i] = 1;
        else if (m->w[4 + i] == -1)
            *flags[i] = 0;
    }
}

void asm_in_force_release(asm_in_force *now, const asm_in_force *parent)
{
    while (now->wrappers != nullptr && now->wrappers != parent->wrappers) {
        asm_wrapper *w = now->wrappers;
        now->wrappers = w->next;
        free(w);
    }
}

/* ---- emitter cache ---- */

typedef struct dap_cache_entry {
    struct dap_cache_entry *next; /* towards the root */
    size_t len;                   /* length of path */
    char *path;                   /* the folder (heap) */
    Dap dap;                      /* the walk Dap built for it */
} dap_cache_entry;

static thread_local dap_cache_entry *Dap_cache;

void dap_cache_pop(void)
{
    dap_cache_entry *e = Dap_cache;
    if (e == nullptr) return;
    Dap_cache = e->next;
    dap_clear(&e->dap);
    free(e->path);
    free(e);
}

void dap_cache_free(void)
{
    while (Dap_cache != nullptr)
        dap_cache_pop();
}

int dap_for_directory(asm_sv *sv, char sep)
{
    if (!sel_t(sv)->AAflag || sv->sv_name == nullptr) return initda(sv);
    const char *last = strrchr(sv->sv_name, sep);
    size_t len = last != nullptr ? (size_t)(last - sv->sv_name + 1) : 0;
    while (Dap_cache != nullptr && Dap_cache->len >= len) {
        if (Dap_cache->len == len && memcmp(Dap_cache->path, sv->sv_name, len) == 0) {
            sv->sv_dap = Dap_cache->dap;
            return 0;
        }
        dap_cache_pop();
    }
    dap_cache_entry *e = (dap_cache_entry *)calloc(1, sizeof *e);
    if (e == nullptr || (e->path = strndup(sv->sv_name, len)) == nullptr) {
        free(e);
        sv->sv_dap = {};
        return 0;
    }
    e->len = len;
    e->next = Dap_cache;
    Dap_cache = e;
    int rc = initda(sv);
    e->dap = sv->sv_dap;
    return rc;
}

/* ---- verbosity and the archive list ---- */

bool raise_verbosity_from_args(const idlist *args)
{
    bool raised = false;
    for (const idlist *a = args; a != nullptr; a = a->next) {
        const char *s = first_id(a);
        if (s[0] != '-' || s[1] != 'v') continue;
        raised = true;
        for (const char *c = s + 1; *c == 'v'; c++)
            Vflag++;
    }
    return raised;
}

typedef struct asm_archive_link {
    uint64_t ino;                  /* file number */
    uint64_t left;                 /* links still to meet */
    struct asm_archive_link *next; /* following record, or null */
} asm_archive_link;

static thread_local asm_archive_list Archive_list;

asm_archive_list *asm_archive_list_get(void)
{
    return &Archive_list;
}

void asm_archive_list_free(void)
{
    while (Archive_list.links != nullptr) {
        asm_archive_link *l = Archive_list.links;
        Archive_list.links = l->next;
        free(l);
    }
}

void archive_list_note(asm_sv *sv, void *st)
{
    asm_archive_list *a = &Archive_list;
    if (a->list == nullptr || a->flag != 1 || a->suppress != 0 || st == nullptr) return;
    if (strstr(program_invocation_short_name, "archive") == nullptr) return;
    uint64_t nlink = asm_stat_get_nlink(st);
    if (nlink >= 2 && !asm_stat_is_dir(st)) {
        uint64_t ino = asm_stat_get_ino(st);
        for (asm_archive_link *l = a->links; l != nullptr; l = l->next)
            if (l->ino == ino) return; /* noted once */
        asm_archive_link *l = (asm_archive_link *)calloc(1, sizeof *l);
        if (l != nullptr) {
            l->ino = ino;
            l->left = nlink - 1;
            l->next = a->links;
            a->links = l;
        }
    }
    fprintf(a->list, "%lu %s\n", (unsigned long)asm_stat_get_ctime(st),
            sv->sv_name != nullptr ? sv->sv_name : "");
}
