/*
** The index connection of a direct session and NDMP dump indexing.
*/
#include "bxr/lib/bxrsvr/bxrindex.h"

#include "bxr/lib/bxrsvr/bxrdirect.h"
#include "bxr/lib/bxrsvr/savefile.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/media/index_sd.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kpinit.h"
#include "rpc/lib/clnt.h"
#include "rpc/lib/clnt_tcp.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

int progress_trampoline(struct timeval *, void *userdata)
{
    bxr_callout *c = static_cast<bxr_callout *>(userdata);
    if (c->fn) c->fn(c->arg);
    return 0;
}

void install_callout(CLIENT *clnt, bxr_callout *c)
{
    if (clnt == nullptr || c->fn == nullptr) return;
    struct clnttcp_progress p = {(long)c->interval_sec, (long)c->interval_usec, progress_trampoline, c};
    CLNT_CONTROL(clnt, CLSET_PROGRESS, (char *)&p);
}

bool trace_on()
{
    return KP_DEBUG_ON(7) || (KpTrace & 0x40) != 0;
}

const char *or_question(const char *s)
{
    return s != nullptr && s[0] != '\0' ? s : "?";
}

int last3(int code)
{
    int c = code < 0 ? -code : code;
    return c % 1000;
}

} // namespace

int bxr_index_retryable(int c)
{
    int s = (c / 1000) % 10;
    if (s < 0) s = -s;
    if (s == 3 || c == -13) return 1;
    return c >= 20000 && c <= 29999 && (last3(c) == 8 || s == 4) ? 1 : 0;
}

void index_destroy(void)
{
    bxr_t *t = get_bxr_t_varp();
    bxr_sc *sc = &t->bxr_sc;
    if (sc->index_handle != nullptr) {
        index_free_handle(sc->index_handle);
        sc->index_handle = nullptr;
    }
    if (t->si_mode) {
        // The appliance-kept index is no RPC handle of ours.
        sc->index_clnt = nullptr;
        return;
    }
    if (sc->index_clnt != nullptr) clnt_destroy_with_auth(&sc->index_clnt);
    sc->index_clnt = nullptr;
}

errinfo *krzm_index_auth(bxr_t *t, attrlist attrs, int mode)
{
    bxr_sc *sc = &t->bxr_sc;
    attrlist copy = attrlist_dup(attrs);
    attrlist_set(&copy, "auth index preferred version", index_vers_str());
    kp_authgen_cred *creds = nullptr;
    krzmsvc_parms *svc = nullptr;
    errinfo *e = acquire_mm_binding(t->bxr_server, t->bxr_clnt, INDEX_SD_SERVICE, copy, &creds, &svc);
    attrlist_free(copy);
    if (e != nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("save index auth failed: %s\n", e->text != nullptr ? e->text : "");
        return e;
    }
    if (sc->index_clnt != nullptr || sc->index_handle != nullptr) index_destroy();
    e = index_pconn(svc, creds, &sc->index_clnt);
    free_kp_authgen_cred_list(creds);
    if (e != nullptr) {
        if (KP_DEBUG_ON(1))
            debugprintf("index_pconn to program %u version %u on %s failed: %s\n", svc->ksp_prog,
                        svc->ksp_vers, or_question(svc->ksp_host), e->text != nullptr ? e->text : "");
        free_krzmsvc_parms(svc);
        // a failed device-path check hands its connection back: it is ours to end
        if (sc->index_clnt != nullptr) CLNT_DESTROY(sc->index_clnt);
        sc->index_clnt = nullptr;
        return e;
    }
    free_krzmsvc_parms(svc);
    if (!t->si_mode) install_callout(sc->index_clnt, &t->callout);
    e = index_start(sc->index_clnt, sc->bxr_idxname, (uint32_t)sc->index_namespace, mode, 0,
                    &sc->index_handle);
    if (e != nullptr) {
        sc->index_handle = nullptr;
        if (t->si_mode)
            sc->index_clnt = nullptr;
        else
            clnt_destroy_with_auth(&sc->index_clnt);
        if (e->text != nullptr && e->text[0] != '\0')
            msg_print(86494, 75000 + last3(e->code), MSG_DEST_STDERR,
                      "Unable to start the index connection: %s\n", STX_KIND_ERRTEXT, e->text);
        return e;
    }
    if (!attrlist_hasattr(attrs, "Checkpoint enabled", "Enabled")) return nullptr;
    attrlist one = attrlist_build("Checkpoint enabled", "Enabled", nullptr);
    e = index_set(sc->index_handle, one);
    attrlist_free(one);
    if (e != nullptr && e->code >= 70000 && e->code <= 79999 && last3(e->code) == 8) {
        err_free(e);
        e = msg_create(101345, 52000, "The server '%s' does not support checkpoint restart functionality.",
                       STX_KIND_HOST, or_question(t->bxr_server));
    }
    return e;
}

errinfo *bxr_direct_index_setup(bxr_t *t, int mode)
{
    attrlist attrs = nullptr;
    attrlist_set(&attrs, "auth mode", mode == BXR_INDEX_SAVE ? "save" : "recover");
    attrlist_set(&attrs, "auth server", t->bxr_server);
    attrlist_set(&attrs, "auth index", t->bxr_sc.bxr_idxname);
    errinfo *e = krzm_index_auth(t, attrs, mode);
    attrlist_free(attrs);
    return e;
}

errinfo *bxr_index_connect_setup(const char *server, const char *client, int mode)
{
    if (trace_on()) debugprintf("%s(): ENTER\n", __func__);
    bxr_t *t = get_bxr_t_varp();
    bxr_sc *sc = &t->bxr_sc;
    if (sc->bxr_idxname[0] == '\0' && client != nullptr && client[0] != '\0') {
        strncpy(sc->bxr_idxname, client, BXR_NAME_SIZE - 1);
        sc->bxr_idxname[BXR_NAME_SIZE - 1] = '\0';
    }
    if ((t->bxr_server == nullptr || t->bxr_server[0] == '\0') && server != nullptr && server[0] != '\0') {
        char *copy = strdup(server);
        if (copy == nullptr) return err_set(1, 12);
        free(t->bxr_server);
        t->bxr_server = copy;
    }
    t->session_open = 1;
    errinfo *e = nullptr;
    for (int attempt = 1;; attempt++) {
        e = bxr_direct_index_setup(t, mode);
        if (e == nullptr) break;
        if (bxr_index_retryable(e->code) && attempt < BXR_INDEX_SETUP_TRIES) {
            msg_print(100274, 2, MSG_DEST_STDERR, "Brellix server %s: %s\n", STX_KIND_HOST,
                      or_question(t->bxr_server), STX_KIND_ERRTEXT, e->text != nullptr ? e->text : "");
            std::string w = std::to_string(BXR_INDEX_SETUP_WAIT);
            msg_print(100275, 2, MSG_DEST_STDERR, "Waiting %u seconds, then retrying the operation\n",
                      STX_KIND_UINT, w.c_str());
            err_free(e);
            bxr_index_connect_close();
            index_sd_pause(BXR_INDEX_SETUP_WAIT);
            continue;
        }
        err_print(e);
        char prog[256];
        kp_get_progname(prog, sizeof prog);
        msg_print(5777, 2, MSG_DEST_STDERR, "Cannot open %s session with %s\n", STX_KIND_PROGRAM, prog,
                  STX_KIND_HOST, or_question(t->bxr_server));
        break;
    }
    if (trace_on()) debugprintf("%s(): EXIT err=%s\n", __func__, e == nullptr ? "NULL" : "!NULL i.e. ERROR");
    return e;
}

void bxr_index_connect_close(void)
{
    if (trace_on()) debugprintf("%s(): ENTER\n", __func__);
    bxr_t *t = get_bxr_t_varp();
    bxr_sc *sc = &t->bxr_sc;
    if (sc->index_clnt != nullptr && sc->index_handle != nullptr) {
        errinfo *e = index_end(sc->index_handle, 1);
        if (e != nullptr) err_free(e);
        sc->index_handle = nullptr;
        if (t->si_mode) sc->index_clnt = nullptr;
    }
    if (trace_on()) debugprintf("%s(): EXIT\n", __func__);
}

errinfo *bxr_index_end(void)
{
    bxr_sc *sc = &get_bxr_t_varp()->bxr_sc;
    errinfo *e = index_end(sc->index_handle, 0);
    sc->index_handle = nullptr;
    return e;
}

errinfo *bxrdmpix_index_setup(const char *server, const char *client, int64_t savetime, bxr_sc **scp)
{
    bxr_t *t = get_bxr_t_varp();
    bxr_sc *sc = &t->bxr_sc;
    t->session_open = 1;
    sc->savetime = savetime;
    t->bxr_cid = BXR_CID_NONE;
    sc->no_marks = 1;
    t->no_ss_cutoff = 1;
    sc->index_error = 0;
    sc->sf_header_fn = sf_start;
    sc->sf_end_fn = dmpix_record_store;
    errinfo *e = index_connect(server, &sc->index_clnt, 3);
    if (e != nullptr) {
        sc->index_clnt = nullptr;
        msg_print(86935, e->code, MSG_DEST_STDERR, "Cannot connect to index service on '%s'.\n",
                  STX_KIND_HOST, or_question(server));
        return e;
    }
    e = index_start(sc->index_clnt, client, 1, 1, 1, &sc->index_handle);
    if (e != nullptr) {
        sc->index_handle = nullptr;
        index_destroy();
        msg_print(86936, e->code, MSG_DEST_STDERR,
                  "Cannot open session for client '%s' to index service on '%s'.\n", STX_KIND_HOST,
                  or_question(client), STX_KIND_HOST, or_question(server));
        return e;
    }
    xdrcount_create(&sc->sc_xdrs, &sc->ss_size);
    if (scp != nullptr) *scp = sc;
    return nullptr;
}

void bxrdmpix_set_tape_position(uint64_t offset, uint64_t length)
{
    bxr_t *t = get_bxr_t_varp();
    t->dmpix_position[0] = offset;
    t->dmpix_position[1] = length;
}

int dmpix_record_store(void)
{
    bxr_t *t = get_bxr_t_varp();
    bxr_sc *sc = &t->bxr_sc;
    idxrec6 *r = &sc->sfhead.sf_saverec;
    r->sr_id = t->dmpix_position[0];
    r->sr_size = t->dmpix_position[1];
    if (KP_DEBUG_ON(2)) {
        std::string o = std::to_string(r->sr_id), l = std::to_string(r->sr_size),
                    n = std::to_string(sc->ss_files);
        debugprintf("off %s len %s file #%s %s\n", o.c_str(), l.c_str(), n.c_str(),
                    r->sr_filename != nullptr ? r->sr_filename : "");
    }
    errinfo *e = index_store(sc->index_handle, r, 0);
    if (e != nullptr) {
        if (sc->index_error == 0) err_print(e);
        sc->index_error++;
        err_free(e);
    }
    // A failed store must not stop the dump; bxrdmpix_index_end reports it.
    return 1;
}

errinfo *bxrdmpix_index_end(void)
{
    bxr_t *t = get_bxr_t_varp();
    bxr_sc *sc = &t->bxr_sc;
    uint32_t lost = sc->index_error;
    if (sc->index_clnt == nullptr && sc->index_handle == nullptr) {
        index_destroy();
        return nullptr;
    }
    errinfo *e = index_end(sc->index_handle, 1);
    sc->index_handle = nullptr;
    index_destroy();
    if (e == nullptr && lost != 0) {
        std::string n = std::to_string(lost);
        e = msg_create(0, 55000, "%s index records of the NDMP dump could not be stored.\n", STX_KIND_UINT,
                       n.c_str());
    }
    return e;
}
