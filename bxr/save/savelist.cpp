/*
** Save lists read from a list file and the path arguments, the backup name
** derived from them, the per-path states and the per-thread save state.
*/
#include "bxr/save/savelist.h"

#include "agentbase/cluster/clu.h"
#include "agentbase/records/alertrecord.h"
#include "bxr/lib/resdb/bxrtext.h"
#include "bxr/lib/resdb/serverhost.h"
#include "bxr/libasm/asmfops.h"
#include "liblocal/debug.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_getdate.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_thread.h"

#include <errno.h>
#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

int Pseudo_saveset_dropped;
savepath_state *Savepath_states;

static save_path_check_fn path_check;

void save_list_set_path_check(save_path_check_fn check)
{
    path_check = check;
}

static errinfo *no_memory(void)
{
    int e = errno != 0 ? errno : ENOMEM;
    return msg_create(89951, 15000 + e, "Unable to allocate memory for save list buffer: %s",
                      STX_KIND_ERRTEXT, strerror(e));
}

/* Grows both arrays of node to capacity slots plus the terminators. */
static int grow(savelist_node *node, uint32_t capacity)
{
    char **items = (char **)realloc(node->items, (capacity + 1) * sizeof(char *));
    if (items == nullptr) return 0;
    node->items = items;
    char **ids = (char **)realloc(node->task_ids, (capacity + 1) * sizeof(char *));
    if (ids == nullptr) return 0;
    node->task_ids = ids;
    for (uint32_t i = node->count; i <= capacity; i++)
        node->items[i] = node->task_ids[i] = nullptr;
    node->capacity = capacity;
    return 1;
}

errinfo *save_list_add(savelist_node **headp, const char *path, int64_t asof, int growth)
{
    if (headp == nullptr)
        return msg_create(69785, 55000, "Invalid parameter 'headp' when adding to linked list");
    if (growth < 1) growth = 1024;
    savelist_node **at = headp;
    while (*at != nullptr && (*at)->asof != asof)
        at = &(*at)->next;
    savelist_node *node = *at;
    if (node == nullptr) {
        node = (savelist_node *)calloc(1, sizeof *node);
        if (node == nullptr) return no_memory();
        node->asof = asof;
        *at = node;
    }
    if (node->count >= node->capacity && !grow(node, node->capacity + (uint32_t)growth)) return no_memory();
    char *item = strdup(path != nullptr ? path : "");
    char *id = strdup("");
    if (item == nullptr || id == nullptr) {
        free(item);
        free(id);
        return no_memory();
    }
    node->items[node->count] = item;
    node->task_ids[node->count] = id;
    node->count++;
    return nullptr;
}

void save_list_replace_item(savelist_node *node, uint32_t index, const char *text)
{
    if (node == nullptr || text == nullptr || index >= node->count) return;
    char *copy = strdup(text);
    if (copy == nullptr) return;
    free(node->items[index]);
    node->items[index] = copy;
}

void free_save_list(savelist_node *first)
{
    while (first != nullptr) {
        savelist_node *next = first->next;
        for (uint32_t i = 0; i < first->count; i++) {
            free(first->items[i]);
            free(first->task_ids[i]);
        }
        free(first->items);
        free(first->task_ids);
        free(first);
        first = next;
    }
}

int64_t parse_time_spec(const char *text)
{
    if (text == nullptr) return -1;
    int64_t t = bxr_getdate(text);
    if (t == -1)
        msg_print(6666, 55000, MSG_DEST_STDERR, "invalid time value: \"%s\"\n", STX_KIND_TEXT, text);
    return t;
}

namespace
{

/* The list being read, with the asof in force and whether it failed. */
struct reader {
    savelist_node *list = nullptr;
    int64_t asof = 0;
    int strict = 0;
    bool failed = false;

    /* Checks and adds one path; false ends the reading. */
    bool add(const char *given)
    {
        char path[SAVE_PATH_SIZE];
        snprintf(path, sizeof path, "%s", given);
        if (path_check != nullptr && !path_check(path)) {
            Pseudo_saveset_dropped = 1;
            if (strict) return fail();
            return true;
        }
        if (errinfo *e = save_list_add(&list, path, asof, 1024)) {
            msg_post(MSG_DEST_STDERR, e);
            err_free(e);
            return fail();
        }
        return true;
    }
    /* Takes text as the new asof; false when it is not a time. */
    bool take_time(const char *text)
    {
        int64_t t = parse_time_spec(text);
        if (t == -1) return fail();
        asof = t;
        return true;
    }
    bool fail()
    {
        failed = true;
        return false;
    }
};

/* The text after "-t" on a line or argument, or null when the text is not one. */
const char *time_rest(const char *text)
{
    return strncmp(text, "-t", 2) == 0 ? text + 2 : nullptr;
}

bool read_file(reader &r, const char *infile, int allow_times)
{
    FILE *f = kp_fopen(infile, "r", KP_OPEN_BOM_CHECK);
    if (f == nullptr) {
        int e = errno;
        msg_print(89952, 15000 + e, MSG_DEST_STDERR, "Cannot open file '%s': %s\n", STX_KIND_PATH, infile,
                  STX_KIND_ERRTEXT, strerror(e));
        return r.fail();
    }
    char line[BXR_LINE_MAX];
    bool ok = true;
    while (ok && nextline(f, infile, line, sizeof line, 1) != nullptr) {
        const char *rest = allow_times ? time_rest(line) : nullptr;
        if (rest == nullptr) {
            ok = r.add(line);
            continue;
        }
        while (*rest == ' ' || *rest == '\t')
            rest++;
        if (*rest != '\0') {
            ok = r.take_time(rest);
        } else {
            char next[BXR_LINE_MAX];
            if (nextline(f, infile, next, sizeof next, 1) == nullptr) break;
            ok = r.take_time(next);
        }
    }
    fclose(f);
    return ok;
}

bool read_args(reader &r, char *const *paths, int allow_times)
{
    for (char *const *p = paths; *p != nullptr; p++) {
        const char *rest = allow_times ? time_rest(*p) : nullptr;
        if (rest == nullptr) {
            if (!r.add(*p)) return false;
        } else if (*rest != '\0') {
            if (!r.take_time(rest)) return false;
        } else {
            if (p[1] == nullptr) break;
            if (!r.take_time(*++p)) return false;
        }
    }
    return true;
}

} // namespace

savelist_node *read_save_list_file(const char *infile, char *const *paths, int64_t asof, int allow_times,
                                   int strict)
{
    Pseudo_saveset_dropped = 0;
    reader r;
    r.asof = asof;
    r.strict = strict;
    bool ok = (infile == nullptr || read_file(r, infile, allow_times)) &&
              (paths == nullptr || read_args(r, paths, allow_times));
    if (!ok || r.failed) {
        free_save_list(r.list);
        return nullptr;
    }
    if (infile == nullptr && (paths == nullptr || paths[0] == nullptr)) {
        if (errinfo *e = save_list_add(&r.list, ".", r.asof, 1)) {
            msg_post(MSG_DEST_STDERR, e);
            err_free(e);
            free_save_list(r.list);
            return nullptr;
        }
    }
    return r.list;
}

char *derive_backup_name(const savelist_node *first)
{
    if (first == nullptr || first->count == 0) return nullptr;
    char *name = strdup(first->items[0]);
    if (name == nullptr) {
        int e = errno;
        msg_print(188791, 15000 + e, MSG_DEST_STDERR, "Unable to allocate memory for backup name: %s\n",
                  STX_KIND_ERRTEXT, strerror(e));
        return nullptr;
    }
    bool skip_first = true;
    for (const savelist_node *n = first; n != nullptr; n = n->next) {
        for (uint32_t i = 0; i < n->count; i++) {
            if (skip_first) {
                skip_first = false;
                continue;
            }
            const char *item = n->items[i];
            if (item[0] != name[0]) {
                name[0] = '/';
                name[1] = '\0';
                continue;
            }
            size_t cut = 0;
            for (size_t k = 0; name[k] != '\0' && name[k] == item[k]; k++)
                if (name[k] == '/') cut = k + 1;
            if (cut != 0 && name[cut] != '\0') name[cut] = '\0';
        }
    }
    return name;
}

split_host *copy_host_list(const split_host *list)
{
    split_host *head = nullptr, **tail = &head;
    for (; list != nullptr; list = list->next) {
        split_host *h = (split_host *)calloc(1, sizeof *h);
        if (h == nullptr || (list->host != nullptr && (h->host = strdup(list->host)) == nullptr) ||
            (list->text != nullptr && (h->text = strdup(list->text)) == nullptr)) {
            if (h != nullptr) free(h->host);
            free(h);
            free_host_list(head);
            return nullptr;
        }
        h->value = list->value;
        *tail = h;
        tail = &h->next;
    }
    return head;
}

void free_host_list(split_host *list)
{
    while (list != nullptr) {
        split_host *next = list->next;
        free(list->host);
        free(list->text);
        free_save_list(list->savelist);
        free(list);
        list = next;
    }
}

static bool split_traced(void)
{
    return Debug > 6 || (KpTrace & 0x40) != 0;
}

/* The entry of host in *list, appended when there is none; null without memory. */
static split_host *host_entry(split_host **list, const char *host)
{
    split_host **tail = list;
    for (; *tail != nullptr; tail = &(*tail)->next)
        if (strcmp((*tail)->host, host) == 0) return *tail;
    split_host *h = (split_host *)calloc(1, sizeof *h);
    if (h == nullptr || (h->host = strdup(host)) == nullptr) {
        free(h);
        return nullptr;
    }
    *tail = h;
    return h;
}

split_host *cluc_splitsaves(savelist_node *list, const char *server, struct resdb *db, const char *client)
{
    if (split_traced()) debugprintf("\ncluc_splitsaves(): ENTRY ...\n");
    if (client == nullptr) {
        if (split_traced()) debugprintf("\nNo -c <client_name> is specified.\n");
        clu_pathl_create(server, db);
    }
    int growth = 1;
    for (const savelist_node *n = list; n != nullptr; n = n->next)
        if ((int)n->count + 1 > growth) growth = (int)n->count + 1;

    split_host *hosts = nullptr;
    errinfo *e = nullptr;
    for (const savelist_node *n = list; n != nullptr && e == nullptr; n = n->next) {
        for (uint32_t i = 0; i < n->count && e == nullptr; i++) {
            if (split_traced()) debugprintf("\naddss(): ENTRY ...\n");
            char host[65] = "";
            if (client != nullptr)
                snprintf(host, sizeof host, "%s", client);
            else if ((e = determine_host_by_path(n->items[i], host, sizeof host)) != nullptr)
                break;
            split_host *h = host_entry(&hosts, host);
            if (h == nullptr)
                e = no_memory();
            else
                e = save_list_add(&h->savelist, n->items[i], n->asof, growth);
        }
    }
    if (e != nullptr) {
        msg_post(MSG_DEST_STDERR, e);
        err_free(e);
        free_host_list(hosts);
        hosts = nullptr;
    }
    if (client == nullptr) clu_pathl_free();
    return hosts;
}

savepath_state *make_savepath_states(int optind, int argc, char *const argv[])
{
    savepath_state *list = nullptr;
    for (int i = optind; i < argc; i++) {
        savepath_state *s = (savepath_state *)calloc(1, sizeof *s);
        if (s == nullptr || (s->name = strdup(argv[i])) == nullptr) {
            free(s);
            free_savepath_states(list);
            return nullptr;
        }
        s->next = list;
        list = s;
    }
    return list;
}

savepath_state *find_savepath_state_entry(const char *path)
{
    if (path == nullptr) return nullptr;
    /* path may be the file-operation table's own buffer, which every asm_fullpath below reuses */
    std::string wanted = path;
    for (savepath_state *s = Savepath_states; s != nullptr; s = s->next) {
        const char *full = s->name != nullptr ? asm_fullpath(s->name) : nullptr;
        if (full != nullptr && wanted == full) return s;
    }
    return nullptr;
}

void *find_savepath_state(const char *path)
{
    savepath_state *s = find_savepath_state_entry(path);
    return s != nullptr ? &s->stats : nullptr;
}

ErrorAlert *savepath_state_alert(savepath_state *state)
{
    if (state == nullptr) return nullptr;
    if (state->alert == nullptr) state->alert = new (std::nothrow) ErrorAlert();
    return state->alert;
}

void free_savepath_states(savepath_state *list)
{
    while (list != nullptr) {
        savepath_state *next = list->next;
        free(list->name);
        free(list->task_id);
        free(list->natural_id);
        delete list->alert;
        free(list);
        list = next;
    }
}

static kp_threadstorage *save_key;
static kp_once_t save_key_once = KP_ONCE_INIT;

static save_t *latest_save_t = nullptr;

save_t *save_t_init(void)
{
    save_t *s = (save_t *)calloc(1, sizeof *s);
    if (s != nullptr) latest_save_t = s;
    return s;
}

save_t *save_t_latest(void)
{
    return latest_save_t;
}

void save_t_free(save_t *s)
{
    if (s == nullptr) return;
    if (latest_save_t == s) latest_save_t = nullptr;
    free_save_list(s->savelist);
    free(s->directive_file);
    free(s->server);
    free(s->backup_name);
    free(s);
}

static void free_save_t(void *value)
{
    save_t_free((save_t *)value);
}

static void save_key_exit(void)
{
    save_t *s = (save_t *)kp_threadstorage_get(save_key);
    if (s != nullptr) {
        kp_threadstorage_set(save_key, nullptr);
        save_t_free(s);
    }
    kp_threadstorage_destroy(save_key);
    save_key = nullptr;
}

static void create_thread_key_save(void)
{
    save_key = kp_threadstorage_new(free_save_t);
    if (save_key == nullptr) {
        fputs("create_thread_key_save: unable to create thread-local storage key.", stderr);
        exit(1);
    }
    atexit(save_key_exit);
}

save_t *get_save_t_varp(void)
{
    kp_once(&save_key_once, create_thread_key_save);
    save_t *s = (save_t *)kp_threadstorage_get(save_key);
    if (s == nullptr) {
        s = save_t_init();
        if (s == nullptr) return nullptr;
        kp_threadstorage_set(save_key, s);
    }
    return s;
}
