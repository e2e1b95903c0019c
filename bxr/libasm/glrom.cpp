/*
** The GLR offset map file writer: one file entry per saved file, its section
** records flushed in batches, the whole written piece by piece as the plain
** XDR of the offset-map records, then committed to the save set's attributes.
*/
#include "bxr/libasm/glrom.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/media/mmdb_ssupd.h"
#include "bxr/libasm/asmcrypt.h"
#include "liblocal/debug.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/xdr_fr.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void report(const char *text, const char *arg = nullptr)
{
    if (arg != nullptr)
        msg_print(0, 4, MSG_DEST_STDERR, text, STX_KIND_TEXT, arg);
    else
        msg_print(0, 4, MSG_DEST_STDERR, text);
}

static void trace0(const char *text)
{
    if (Debug >= 0) debugprintf("%s", text);
}

void glr_om_init(glr_om_state *s)
{
    memset(s, 0, sizeof *s);
    s->good = 1;
    s->fd = -1;
    s->ssid = Not_kpui;
}

/* 1 when the descriptor and the encoder are there; else the missing one is traced. */
static int can_write(const glr_om_state *s, const char *what)
{
    if (s->fd < 0) {
        if (Debug >= 0)
            debugprintf("Offset map file descriptor is NULL. Can't write %s record to file.\n", what);
        return 0;
    }
    if (s->xdrs == nullptr) {
        if (Debug >= 0) debugprintf("Offset map XDR handle is NULL. Can't write %s record to file.\n", what);
        return 0;
    }
    return 1;
}

/* A flag word, put through the encoder directly. */
static int put_flag(glr_om_state *s, int32_t v)
{
    return xdr_putint32(s->xdrs, &v);
}

static int flush(glr_om_state *s)
{
    return s->xdrs->x_ops->x_control(s->xdrs, XDR_CTL_FLUSH, nullptr);
}

/* The sink of the map's encoder: each full piece goes to the file through the writer's hook. */
static char *om_sink(XDR *xdrs, char *chunk, unsigned int *countp, const char *, unsigned int)
{
    glr_om_writer *w = (glr_om_writer *)xdrs->x_public;
    if (chunk != nullptr && *countp > 0) {
        uint32_t n = *countp;
        if (glr_om_write_hook(w, chunk, &n) == nullptr || n != *countp) return nullptr;
    }
    uint32_t cap = 0;
    char *area = glr_om_write_hook(w, nullptr, &cap);
    *countp = cap;
    return area;
}

static void close_encoder(glr_om_state *s)
{
    if (s->xdrs != nullptr) {
        void *w = s->xdrs->x_public;
        if (s->xdrs->x_ops != nullptr) xdr_destroy(s->xdrs);
        free(w);
        free(s->xdrs);
        s->xdrs = nullptr;
    }
    if (s->fd >= 0) close(s->fd);
    s->fd = -1;
}

static void free_records(asdf_offset_map_v1 *r)
{
    while (r != nullptr) {
        asdf_offset_map_v1 *next = r->next;
        free(r);
        r = next;
    }
}

static void free_entries(glr_om_state *s)
{
    for (savefile_offset_map_v1 *f = s->first; f != nullptr;) {
        savefile_offset_map_v1 *next = f->next;
        if (f->section != nullptr) {
            if (f->section->map != nullptr) free_records(f->section->map->recs);
            free(f->section->map);
            free(f->section);
        }
        free(f->name);
        free(f);
        f = next;
    }
    s->first = s->last = nullptr;
    s->pend_tail = nullptr;
    free(s->top);
    s->top = nullptr;
}

/* Removes the last entry of the null-terminated list when it is name (the copy create added). */
static void unlist(char ***list, const char *name)
{
    if (list == nullptr || *list == nullptr || name == nullptr) return;
    char **l = *list;
    size_t n = 0;
    while (l[n] != nullptr)
        n++;
    if (n > 0 && strcmp(l[n - 1], name) == 0) glr_om_free_names(nullptr, &l[n - 1]);
}

int glr_om_create(glr_om_state *s, char **name, char ***list)
{
    if (list != nullptr && (*list == nullptr || (*list)[0] == nullptr)) {
        if (KP_DEBUG_ON(1)) debugprintf("Save file list is empty. Will not store GLR OM file in list.\n");
        return 0;
    }
    kpui_t ssid;
    bxr_get_ssid(&ssid);
    kpui_t unique;
    kpui_create(&unique, KPUI_TYPE_NAME, (uint32_t)getpid());
    char sstext[KPUI_STRING_SIZE], utext[KPUI_STRING_SIZE];
    kpui_to_string(&ssid, sstext, 0);
    kpui_to_string(&unique, utext, 0);
    const char *tmp = kp_get_tmpdir();
    char path[OFFSETMAP_NAME_MAX];
    if (tmp == nullptr ||
        snprintf(path, sizeof path, "%s/%s_%.8s_om.bin", tmp, sstext, utext) >= (int)sizeof path) {
        trace0("GLR offset file name is NULL.\n");
        report("Failed to create offset map file %s.\n", "");
        return 0;
    }
    if (list != nullptr) {
        size_t n = 0;
        while ((*list)[n] != nullptr)
            n++;
        char *copy = strdup(path);
        char **grown = copy != nullptr ? (char **)realloc(*list, (n + 2) * sizeof *grown) : nullptr;
        if (grown == nullptr) {
            free(copy);
            report("Error adding GLR offset map file to backup list.\n");
            return 0;
        }
        grown[n] = copy;
        grown[n + 1] = nullptr;
        *list = grown;
    }
    s->name = strdup(path);
    s->ssid = ssid;
    if (s->name == nullptr) {
        trace0("GLR offset file name is NULL.\n");
        report("Failed to create offset map file %s.\n", path);
        unlist(list, path);
        return 0;
    }
    /* the temporary folder is shared: a planted file or link there is never written through */
    s->fd = open(s->name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const char *fail = nullptr;
    if (s->fd < 0) {
        if (KP_DEBUG_ON(1)) debugprintf("Failed to create GLR offset map file %s.\n", s->name);
        report("Failed to create offset map file %s.\n", s->name);
        fail = "open";
    }
    if (fail == nullptr) {
        s->xdrs = (XDR *)calloc(1, sizeof *s->xdrs);
        if (s->xdrs == nullptr) {
            report("Failed to allocate memory for GLR XDR structure.\n");
            fail = "xdr";
        }
    }
    glr_om_writer *w = nullptr;
    if (fail == nullptr) {
        w = (glr_om_writer *)calloc(1, sizeof *w);
        if (w == nullptr) {
            report("Failed to allocate memory for GLR XDR om_public_args.\n");
            fail = "args";
        }
    }
    if (fail == nullptr && !xdrfr_create(s->xdrs, nullptr, om_sink, 0)) {
        report("Failed to creat XDR handle to offset map file %s.\n", s->name);
        fail = "create";
    }
    if (fail != nullptr) {
        free(w);
        free(s->xdrs);
        s->xdrs = nullptr;
        if (s->fd >= 0) {
            close(s->fd);
            unlink(s->name);
        }
        s->fd = -1;
        unlist(list, s->name);
        glr_om_free_names(&s->name, nullptr);
        return 0;
    }
    w->fd = s->fd;
    s->xdrs->x_public = w;
    if (name != nullptr) *name = s->name;
    return 1;
}

int glr_om_write_top(glr_om_state *s)
{
    if (!can_write(s, "savefile_offset_map")) return 0;
    s->top = (savefile_offset_map *)calloc(1, sizeof *s->top);
    if (s->top == nullptr) {
        report("Failed to allocate memory for GLR savefile offset map list.\n");
        return 0;
    }
    s->top->version = GLR_OM_VERSION;
    if (!put_flag(s, 1) || !xdr_ss_om_version(s->xdrs, &s->top->version)) {
        report("Failed to write top record for GLR offset map file.\n");
        return 0;
    }
    return 1;
}

int glr_om_add_file(const char *path, glr_om_state *s, int encrypted)
{
    if (!can_write(s, "savefile_offset_map_v1")) return 0;
    if (s->top == nullptr) {
        trace0("savefile_offset_map pointer is NULL. Nothing to write.\n");
        return 0;
    }
    savefile_offset_map_v1 *f = (savefile_offset_map_v1 *)calloc(1, sizeof *f);
    asdf_section *sec = (asdf_section *)calloc(1, sizeof *sec);
    asdf_offset_map *map = (asdf_offset_map *)calloc(1, sizeof *map);
    const char *shown = path != nullptr && *path != '\0' ? path : "./";
    if (f != nullptr) f->name = strdup(shown);
    if (f == nullptr || sec == nullptr || map == nullptr || f->name == nullptr) {
        report("Failed to allocate memory for GLR savefile offset map record.\n");
        if (f != nullptr) free(f->name);
        free(f);
        free(sec);
        free(map);
        return 0;
    }
    f->encrypted = encrypted ? 1 : 0;
    sec->type = encrypted ? GLR_OM_SECTION_AES : GLR_OM_SECTION_PLAIN;
    map->version = GLR_OM_VERSION;
    sec->map = map;
    f->section = sec;
    if (s->last != nullptr)
        s->last->next = f;
    else
        s->first = s->top->files = f;
    s->last = f;
    s->pend_tail = nullptr;
    if (!put_flag(s, 1)) {
        report("Failed to write 'more' record to offset map file ahead of new savefile_offset_map_v1 "
               "record.\n");
        return 0;
    }
    if (!__krzm_xdr_string(s->xdrs, &f->name, OFFSETMAP_NAME_MAX) ||
        !__krzm_xdr_bool(s->xdrs, &f->encrypted)) {
        report("XDR save of savefile_offset_map_v1 record failed.\n");
        return 0;
    }
    s->batch_written = 0;
    s->batch_count = 0;
    if (!put_flag(s, 1) || !xdr_asdf_section_type(s->xdrs, &sec->type)) {
        report("XDR save of asdf_section record failed.\n");
        return 0;
    }
    if (!put_flag(s, 1) || !xdr_asdf_version(s->xdrs, &map->version)) {
        report(encrypted ? "XDR save of aes_asdf_offset_map record failed.\n"
                         : "XDR save of asdf_offset_map record failed.\n");
        return 0;
    }
    return 1;
}

int glr_om_pending(glr_om_state *s, asdf_offset_map_v1 ***head, asdf_offset_map_v1 ***tail)
{
    if (s == nullptr || s->last == nullptr || s->last->section == nullptr || s->last->section->map == nullptr)
        return 0;
    *head = &s->last->section->map->recs;
    *tail = &s->pend_tail;
    return 1;
}

/* Labels of the two record kinds in the writer's messages. */
struct om_kind {
    const char *rec;   /* record type name */
    const char *list;  /* list name */
    const char *fn;    /* writing routine */
    const char *batch; /* batch failure */
    int aes;           /* records carry the 16 bytes */
};
static const om_kind Plain = {"asdf_offset_map_v1", "asdf section list", "write_asdf_section_list",
                              "Failed to write batch of asdf section records to offset map file.\n", 0};
static const om_kind Aes = {"aes_asdf_offset_map_v1", "aes asdf section list", "write_aes_asdf_section_list",
                            "Failed to write batch of aes asdf section records to offset map file.\n", 1};

static int put_record(glr_om_state *s, asdf_offset_map_v1 *r, int aes)
{
    XDR *x = s->xdrs;
    if (!__krzm_xdr_uint64_t(x, &r->save_stream_offset) || !__krzm_xdr_uint32_t(x, &r->w)) return 0;
    for (int i = 0; i < 3; i++)
        if (!__krzm_xdr_uint64_t(x, &r->v[i])) return 0;
    /* each byte travels as a sign-extended word */
    for (int i = 0; aes && i < AES_OM_BYTES; i++)
        if (!__krzm_xdr_char(x, &r->aes[i])) return 0;
    return 1;
}

static int write_list(glr_om_state *s, asdf_offset_map_v1 *list, const om_kind &k)
{
    if (!can_write(s, k.rec)) {
        free_records(list);
        return 0;
    }
    if (list == nullptr) {
        if (Debug >= 0) debugprintf("%s pointer is NULL. Nothing to write.\n", k.rec);
        return 0;
    }
    int ok = 1;
    char text[160];
    if (!put_flag(s, 1)) {
        snprintf(text, sizeof text, "XDR save of 'more' record failed at start of %s list write.\n", k.rec);
        report(text);
        ok = 0;
    }
    for (asdf_offset_map_v1 *r = list; ok && r != nullptr; r = r->next) {
        if (!put_record(s, r, k.aes)) {
            snprintf(text, sizeof text, "Failed to write save_stream_offset for %s record.\n", k.rec);
            report(text);
            ok = 0;
        } else if (r->next != nullptr && !put_flag(s, 1)) {
            snprintf(text, sizeof text, "XDR save of 'more' record failed during %s write.\n", k.list);
            report(text);
            ok = 0;
        }
    }
    if (ok && !flush(s)) {
        snprintf(text, sizeof text, "XDR flush failed in %s.\n", k.fn);
        report(text);
        ok = 0;
    }
    free_records(list);
    return ok;
}

int write_asdf_section_list(glr_om_state *s, asdf_offset_map_v1 *list)
{
    return write_list(s, list, Plain);
}

int write_aes_asdf_section_list(glr_om_state *s, aes_asdf_offset_map_v1 *list)
{
    return write_list(s, list, Aes);
}

static asdf_offset_map_v1 *new_section(glr_om_state *s, asdf_offset_map_v1 **head, asdf_offset_map_v1 **tail,
                                       const om_kind &k)
{
    if (s == nullptr || head == nullptr || tail == nullptr) return nullptr;
    if (s->batch_count >= GLR_OM_BATCH) {
        asdf_offset_map_v1 *batch = *head;
        *head = *tail = nullptr;
        s->batch_count = 0;
        if (!write_list(s, batch, k)) {
            report(k.batch);
            return nullptr;
        }
        s->batch_written = 1;
    }
    asdf_offset_map_v1 *r = (asdf_offset_map_v1 *)calloc(1, sizeof *r);
    if (r == nullptr) {
        report("Failed to allocate memory for GLR ASDF offset map record.\n");
        return nullptr;
    }
    if (*tail != nullptr)
        (*tail)->next = r;
    else
        *head = r;
    *tail = r;
    s->batch_count++;
    return r;
}

asdf_offset_map_v1 *glr_om_new_section(glr_om_state *s, asdf_offset_map_v1 **head, asdf_offset_map_v1 **tail)
{
    return new_section(s, head, tail, Plain);
}

aes_asdf_offset_map_v1 *glr_om_new_aes_section(glr_om_state *s, aes_asdf_offset_map_v1 **head,
                                               aes_asdf_offset_map_v1 **tail)
{
    return new_section(s, head, tail, Aes);
}

int glr_om_end_file(glr_om_state *s)
{
    if (!can_write(s, "asdf_offset_map_v1")) return 0;
    if (s->last == nullptr || s->last->section == nullptr || s->last->section->map == nullptr) {
        trace0("savefile_offset_map_v1 pointer is NULL. Nothing to write.\n");
        return 0;
    }
    asdf_offset_map *map = s->last->section->map;
    int aes = s->last->encrypted;
    if (map->recs != nullptr) {
        asdf_offset_map_v1 *list = map->recs;
        map->recs = nullptr;
        s->pend_tail = nullptr;
        s->batch_count = 0;
        if (!write_list(s, list, aes ? Aes : Plain)) {
            report(aes ? Aes.batch : Plain.batch);
            return 0;
        }
    }
    /*
     * A file without any record still ends its (empty) list, so that the map
     * decodes with its own record types.
     */
    if (!put_flag(s, 0)) {
        report("Failed to write 'more' record to offset map file following last asdf section write.\n");
        return 0;
    }
    return 1;
}

int finalize_glr_om_file(glr_om_state *s)
{
    if (s->first == nullptr) {
        report("GLR offset map file contains no record - file create failed.\n");
        /* the top record reaches the file, the list stays open */
        if (s->xdrs != nullptr) (void)flush(s);
        close_encoder(s);
        free_entries(s);
        return 0;
    }
    if (!can_write(s, "savefile_offset_map")) return 0;
    int ok = 1;
    if (!put_flag(s, 0)) {
        report("XDR save of savefile_offset_map record failed.\n");
        ok = 0;
    } else if (!flush(s)) {
        report("XDR flush failed in finalize_glr_om_file.\n");
        ok = 0;
    }
    close_encoder(s);
    free_entries(s);
    return ok;
}

void glr_om_abandon(glr_om_state *s)
{
    if (s->fd < 0 && s->xdrs == nullptr) return;
    close_encoder(s);
    free_entries(s);
    /* a half-written map is useless to a restore: it does not stay behind */
    if (s->name != nullptr) unlink(s->name);
    s->good = 0;
}

/* The save set of s from the media database, or null (the error is traced). */
static ss_t *fetch(const glr_om_state *s)
{
    ss_t *ss = nullptr;
    errinfo *e = get_ss(&s->ssid, &ss, 1, 3);
    if (e != nullptr) {
        if (KP_DEBUG_ON(1))
            debugprintf("GLR: cannot fetch save set: %s\n", e->text != nullptr ? e->text : "");
        err_free(e);
        return nullptr;
    }
    return ss;
}

int glr_om_commit(glr_om_state *s)
{
    int ok = 1;
    char sstext[KPUI_STRING_SIZE];
    kpui_to_string(&s->ssid, sstext, 0);
    if (s->requested && s->good) {
        ss_t *ss = fetch(s);
        int done = 0;
        if (ss != nullptr) {
            attrlist_merge(&s->attrs, &ss->ss_al);
            attrlist_set(&ss->ss_al, "*GLR_OFFSET_MAP_FILENAME", s->name != nullptr ? s->name : "");
            errinfo *e = update_ss(ss);
            done = e == nullptr;
            err_free(e);
            ss_free(ss);
        }
        if (done) {
            msg_print(100888, 1000, MSG_DEST_STDERR,
                      "Offset map creation succeeded for SSID %s. Offset map file %s saved.\n", STX_KIND_TEXT,
                      sstext, STX_KIND_PATH, s->name != nullptr ? s->name : "");
        } else {
            msg_print(
                100889, 53000, MSG_DEST_STDERR,
                "Unable to add offset file name to mmdb GLR attrs for save set %s. This will prevent GLR "
                "restores.\n",
                STX_KIND_TEXT, sstext);
            s->good = 0;
            ok = 0;
        }
    } else if (s->requested) {
        ss_t *ss = fetch(s);
        int done = 0;
        if (ss != nullptr) {
            if (attrlist_find(ss->ss_al, "*GLR_OFFSET_MAP") != nullptr) {
                attrlist_set(&ss->ss_al, "*GLR_OFFSET_MAP", "failed");
                attr_delete(&ss->ss_al, "*GLR_HINT");
                attr_delete(&ss->ss_al, "*GLR_OFFSET_MAP_FILENAME");
                errinfo *e = update_ss(ss);
                done = e == nullptr;
                err_free(e);
            } else {
                done = 1;
            }
            ss_free(ss);
        }
        if (done)
            msg_print(100890, 3, MSG_DEST_STDERR,
                      "Offset map generation or save for SSID %s did not complete successfully.\n",
                      STX_KIND_TEXT, sstext);
        else
            msg_print(
                100891, 3, MSG_DEST_STDERR,
                "Offset map generation or save for SSID %s did not complete successfully. Was unable to "
                "remove mmdb GLR attrs for save set .\n",
                STX_KIND_TEXT, sstext);
        ok = 0;
    }
    attrlist_free(s->attrs);
    s->attrs = nullptr;
    return ok;
}

int glr_om_stream_offset(uint64_t *offset)
{
    bxr_sc *sc = bxr_getsc();
    if (sc == nullptr || kpui_is_notid(&sc->bxr_ssid)) return 0;
    *offset = sc->ss_size;
    return 1;
}

void glr_om_free_names(char **name, char **entry)
{
    if (entry != nullptr) {
        if (*entry == nullptr || **entry == '\0') {
            if (KP_DEBUG_ON(1)) debugprintf("Save file list is empty. Offset map file not present.\n");
        } else if (name == nullptr || *name == nullptr || strcmp(*entry, *name) == 0) {
            free(*entry);
            *entry = nullptr;
        }
    }
    if (name != nullptr) {
        free(*name);
        *name = nullptr;
    }
}
