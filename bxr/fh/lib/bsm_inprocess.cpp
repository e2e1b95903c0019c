/*
** Deletion of snapshot save sets in the calling process: one snapshot
** instance per physical snapshot, the group of save sets that share it, the
** physical delete with the last of them, and their index entries.
*/
#include "bxr/fh/lib/bsm_common.h"
#include "bxr/fh/lib/bsm_snap.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/rap/rap_i18n.h"
#include "bxr/lib/rap/rap_xdr.h"
#include "liblocal/fhlogger.h"
#include "bxr/lib/storage/pitbackup.h"
#include "bxr/storage/ssm/client/ssprovider.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kpinit.h"
#include "rpc/lib/clnt.h"
#include "rpc/lib/xdr.h"

#include <algorithm>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

const int DEST_TERMINAL_LOG = MSG_DEST_LOG | MSG_DEST_STDERR; /* 10 */

void post(errinfo *e, int dest)
{
    msg_post(dest, e);
    err_free(e);
}

// The save set's index entry of its save time, in an index session of its own.
errinfo *delete_index_entry(const char *client, int ns, attrlist attrs, const ss_t *ss)
{
    krzmsvc_parms parms;
    memset(&parms, 0, sizeof parms);
    parms.ksp_attrs = attrlist_dup(attrs);
    const char *sub = bsm_value(ss->ss_al, "index subspace");
    if (sub != nullptr) attrlist_set(&parms.ksp_attrs, "index subspace", sub);
    CLIENT *clnt = nullptr;
    errinfo *e = index_pconn(&parms, nullptr, &clnt);
    if (e == nullptr) {
        e = index_delete_savetime(clnt, client, static_cast<uint32_t>(ns), 2, ss->ss_time);
        errinfo *saved = e != nullptr ? err_save(e) : nullptr;
        clnt_destroy_with_auth(&clnt);
        e = saved != nullptr ? err_restore(saved) : nullptr;
    }
    attrlist_free(parms.ksp_attrs);
    return e;
}

errinfo *connect_mmdb(const char *client, int ns, attrlist attrs)
{
    mmdb_server(client);
    mmdb_control(1);
    mmdb_set_server_independent(1, attrs);
    set_client_namespace(ns);
    get_bxr_t_varp()->client_namespace = static_cast<uint32_t>(ns);
    return mmdb_pconn(attrs);
}

ss_t *fetch_ss(const ssid_t *id)
{
    return fetchss_id(id, 0);
}

const bsm_inprocess_methods default_methods = {connect_mmdb, fetch_ss, query_pit_ssl, delete_index_entry};
bsm_inprocess_methods methods = default_methods;

bool in_group(const std::vector<std::string> &g, const std::string &id)
{
    return std::find(g.begin(), g.end(), id) != g.end();
}

} // namespace

void bsm_inprocess_config(const bsm_inprocess_methods *m)
{
    methods = default_methods;
    if (m == nullptr) return;
    if (m->connect != nullptr) methods.connect = m->connect;
    if (m->fetch != nullptr) methods.fetch = m->fetch;
    if (m->group != nullptr) methods.group = m->group;
    if (m->delete_index != nullptr) methods.delete_index = m->delete_index;
}

errinfo *BSM_DeleteSnapshotInProcess_SI(const char *client, attrlist attrs, int ns, vallist ssids,
                                        vallist *failed)
{
    if (KP_DEBUG_ON(5)) debugprintf("Entering BSM_DeleteSnapshot_SI\n");
    errinfo *input = nullptr;
    if (ssids == nullptr)
        input = msg_create(127790, 49999, "Invalid input passed to BSM_DeleteSnapshot_SI: null ssidList");
    else if (client == nullptr)
        input = msg_create(127791, 49999, "Invalid input passed to BSM_DeleteSnapshot_SI: null client");
    else if (attrs == nullptr)
        input = msg_create(127792, 49999, "Invalid input passed to BSM_DeleteSnapshot_SI: null SI_attrs");
    else if (!attr_to_bool(attrlist_find(attrs, "Server independent client direct"), 0))
        input =
            msg_create(127793, 49999,
                       "Invalid input passed to BSM_DeleteSnapshot_SI: BXRATTR_DFA_SI is missing or false");
    if (input != nullptr) return input;

    attrlist req = attrlist_dup(attrs);
    if (attrlist_find(req, "auth index") == nullptr) attrlist_set(&req, "auth index", client);
    attrlist_set(&req, "BXR_FH_SUPPRESS_TESSMARINIT_ERRORS", "1");
    kp_putenv2("SKIP_RWL_DISCOVERWWNMAPPINGS=1");
    bsm_create_logger(req, false);
    msg_print(166780, 0, MSG_DEST_LOG,
              "BSM_DeleteSnapshot(): Deleting snapshot id(s) starting with ssid %s\n", STX_KIND_TEXT,
              ssids->text);
    bsm_set_appliance_name(&req);
    bool verifyOnly = attr_to_bool(attrlist_find(req, "BSM_DeleteSnapshot_SI_verifyOnly"), 0) != 0;

    errinfo *conn = methods.connect(client, ns, req);
    if (conn != nullptr) {
        // Every id then fails its fetch below; the reason is shown once.
        msg_post(MSG_DEST_LOG, conn);
        err_free(conn);
    }

    std::string handle;
    std::vector<std::string> group;
    attrlist work = nullptr;
    SSServiceInstance *inst = nullptr;
    for (val *v = ssids; v != nullptr; v = v->next) {
        std::string id = v->text;
        bool failure = false;
        kpui_t ssid;
        kpui_create64(&ssid, KPUI_TYPE_64, strtoull(id.c_str(), nullptr, 10));
        ss_t *ss = methods.fetch(&ssid);
        if (ss == nullptr) {
            msg_print(127166, 2, MSG_DEST_LOG,
                      "Invalid save set id [%s] is provided for delete snapshot operation\n", STX_KIND_TEXT,
                      id.c_str());
            if (failed != nullptr) vallist_add(failed, id.c_str());
            continue;
        }
        if (!is_snapset(ss)) {
            msg_print(127167, 2, MSG_DEST_LOG,
                      "Non-snapshot save set id [%s] is provided for delete snapshot operation\n",
                      STX_KIND_TEXT, id.c_str());
            if (failed != nullptr) vallist_add(failed, id.c_str());
            ss_free(ss);
            continue;
        }
        if (!in_group(group, id)) {
            // A new physical snapshot.
            handle.clear();
            group.clear();
            attrlist_free(work);
            work = nullptr;
            const char *h = bsm_value(ss->ss_al, "*snapid");
            handle = h != nullptr ? h : "unknown";
            const char *vendor = bsm_value(ss->ss_al, "*SnapVendor");
            const char *buffer = bsm_value(ss->ss_al, "*BXR_SNAPBUFFER");
            const char *tech = bsm_value(ss->ss_al, "*BXR_SNAP_TECH");
            const char *subtype = bsm_value(ss->ss_al, "*SNAP_SUBTYPE");
            attrlist_free(work);
            work = attrlist_dup(ss->ss_al);
            if (vendor != nullptr) {
                msg_print(166781, 0, MSG_DEST_LOG, "ssid %s has snap type [%s]\n", STX_KIND_TEXT, id.c_str(),
                          STX_KIND_TEXT, vendor);
                attrlist_set(&work, "BXR_SNAP_TYPE", vendor);
            }
            if (buffer != nullptr)
                msg_print(166782, 0, MSG_DEST_LOG, "ssid %s has snap buffer [%s]\n", STX_KIND_TEXT,
                          id.c_str(), STX_KIND_TEXT, buffer);
            if (tech != nullptr) {
                attrlist_set(&work, "BXR_SNAP_TECH", tech);
                msg_print(166783, 0, MSG_DEST_LOG, "ssid %s has snap tech [%s]\n", STX_KIND_TEXT, id.c_str(),
                          STX_KIND_TEXT, tech);
            }
            if (subtype != nullptr)
                msg_print(166784, 0, MSG_DEST_LOG, "ssid %s has snap subtype [%s]\n", STX_KIND_TEXT,
                          id.c_str(), STX_KIND_TEXT, subtype);
            if (vendor == nullptr || buffer == nullptr) {
                msg_print(
                    101100, 5, DEST_TERMINAL_LOG,
                    "Warning: ssid %s from host \"%s\": missing %s, physical snapshot cannot be deleted\n",
                    STX_KIND_TEXT, id.c_str(), STX_KIND_HOST, ss->ss_host != nullptr ? ss->ss_host : "",
                    STX_KIND_TEXT, vendor == nullptr ? "*SnapVendor" : "*BXR_SNAPBUFFER");
                msg_print(166785, 2, MSG_DEST_LOG,
                          "Required attributes are missing in the save set record %sfor snapshot delete "
                          "operation\n",
                          STX_KIND_TEXT, id.c_str());
                failure = true;
            }
            std::string svendor = vendor != nullptr ? vendor : "", sbuffer = buffer != nullptr ? buffer : "",
                        ssub = subtype != nullptr ? subtype : "";
            if (!failure) {
                // The request's attributes over the save set's.
                for (attr *a = req; a != nullptr; a = a->next)
                    attrlist_setlist(&work, a->name, a->values);
                delete inst;
                inst = nullptr;
                SSServiceProvider *provider = nullptr;
                GenError *g = getSSServiceProvider(&provider);
                if (g == nullptr) {
                    provider->init(work, nullptr, nullptr);
                    g = provider->getSnapshotInstance(svendor.c_str(), ssub.c_str(), &inst, 0);
                }
                if (g != nullptr || inst == nullptr) {
                    post(msg_create(127176, 2000, "Failed to initialize SCM for %s: %s\n", STX_KIND_TEXT,
                                    svendor.c_str(), STX_KIND_ERRTEXT, g != nullptr ? g->getText() : "NULL"),
                         DEST_TERMINAL_LOG);
                    delete g;
                    failure = true;
                } else {
                    SCInitStruct init;
                    init.m_handle = std::make_shared<SCSnapshotHandle>(handle.c_str(), sbuffer.c_str());
                    init.m_attrs = std::make_shared<SSAttrListHolder>(attrlist_dup(work), true);
                    SSError *me = inst->initialize(&init);
                    if (me != nullptr) {
                        post(msg_create(165021, 2000, "Init of SC module failed for %s, %s:\n", STX_KIND_TEXT,
                                        svendor.c_str(), STX_KIND_ERRINFO, me->record()),
                             DEST_TERMINAL_LOG);
                        delete me;
                        failure = true;
                    }
                }
            }
            if (!failure) {
                SSError *me = inst->validate("deleting");
                if (me != nullptr && me->code() == 21) {
                    msg_print(165017, 2, DEST_TERMINAL_LOG,
                              "The snapshot with snap handle %s [ssid:%s; vendor:%s] is not valid; %s",
                              STX_KIND_TEXT, handle.c_str(), STX_KIND_TEXT, id.c_str(), STX_KIND_TEXT,
                              svendor.c_str(), STX_KIND_ERRINFO, me->record());
                } else if (me != nullptr) {
                    msg_print(165018, 2, DEST_TERMINAL_LOG,
                              "Failed to validate the snapshot [ssid:%s; vendor:%s]; %s", STX_KIND_TEXT,
                              id.c_str(), STX_KIND_TEXT, svendor.c_str(), STX_KIND_ERRINFO, me->record());
                    failure = true;
                }
                delete me;
            }
            if (!failure) {
                attrlist match = nullptr;
                attrlist_set(&match, "*snapid", handle.c_str());
                mmdb_range range = {ss->ss_time - BSM_GROUP_WINDOW, ss->ss_time + BSM_GROUP_WINDOW, 0};
                ssr_rslt *r = methods.group(client, nullptr, match, &range, 0, nullptr, nullptr, 0);
                attrlist_free(match);
                if (r == nullptr || r->status != MMDB_STATUS_OK) {
                    msg_print(165019, 2, MSG_DEST_LOG,
                              "No entries found in media database for given snap handle [%s]; %s\n",
                              STX_KIND_TEXT, handle.c_str(), STX_KIND_ERRINFO,
                              r != nullptr ? &r->err : nullptr);
                    failure = true;
                } else if (r->ss_list == nullptr || r->ss_list->ss == nullptr ||
                           (r->ss_list->ss->ss_flags & 0x04000000u) == 0) {
                    msg_print(127172, 2, MSG_DEST_LOG,
                              "No entries found in media database for given snap handle [%s]\n",
                              STX_KIND_TEXT, handle.c_str());
                    failure = true;
                } else {
                    msg_print(166786, 0, MSG_DEST_LOG, "SS RECORDs found in the list:\n");
                    for (ss_lst *n = r->ss_list; n != nullptr; n = n->next) {
                        if (n->ss == nullptr) continue;
                        msg_print(1092, 0, MSG_DEST_LOG, "%ld\n", STX_KIND_LONG,
                                  std::to_string(n->ss->ss_time).c_str());
                        group.push_back(std::to_string(kpui_get_private64(&n->ss->ss_ssid)));
                    }
                }
                if (r != nullptr) __krzm_xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_ssr_rslt), r);
            }
        }
        if (!failure) {
            // e. the deletion
            if (verifyOnly) {
                group.erase(std::remove(group.begin(), group.end(), id), group.end());
            } else {
                if (group.size() == 1) {
                    msg_print(166787, 0, MSG_DEST_LOG,
                              "Attempting to delete physical snapshot for the ssid [%s]\n", STX_KIND_TEXT,
                              id.c_str());
                    SSError *me = inst->deletePhysicalSnapshot();
                    if (me != nullptr) {
                        msg_print(
                            165020, 5, DEST_TERMINAL_LOG,
                            "Unable to delete physical snapshot with handle %s [ssid %s, vendor %s], %s\n",
                            STX_KIND_TEXT, handle.c_str(), STX_KIND_TEXT, id.c_str(), STX_KIND_TEXT,
                            bsm_value(work, "BXR_SNAP_TYPE") != nullptr ? bsm_value(work, "BXR_SNAP_TYPE")
                                                                        : "",
                            STX_KIND_ERRINFO, me->record());
                        delete me;
                    } else {
                        msg_print(166788, 0, MSG_DEST_LOG, "Deleted physical snapshot for the ssid [%s]\n",
                                  STX_KIND_TEXT, id.c_str());
                    }
                    inst->release();
                }
                errinfo *e = methods.delete_index(client, ns, req, ss);
                if (e == nullptr) {
                    group.erase(std::remove(group.begin(), group.end(), id), group.end());
                } else {
                    std::string etext = e->text != nullptr ? e->text : "";
                    msg_print(127174, 2, MSG_DEST_LOG,
                              "Delete of save set record [%s] failed with error [%s]\n", STX_KIND_TEXT,
                              id.c_str(), STX_KIND_ERRTEXT, etext.c_str());
                    err_free(e);
                    std::string text =
                        id + ": Failed to delete mmdb record for ssid [" + id + "] [" + etext + "],\n";
                    std::replace(text.begin(), text.end(), '\n', ' ');
                    std::replace(text.begin(), text.end(), '\r', ' ');
                    text += "\n";
                    if (failed != nullptr) vallist_add(failed, text.c_str());
                }
            }
        } else if (failed != nullptr) {
            vallist_add(failed, id.c_str());
        }
        ss_free(ss);
    }
    attrlist_free(work);
    delete inst;
    attrlist_free(req);
    msg_print(166789, 0, MSG_DEST_LOG, "BSM_DeleteSnapshot(): Exiting\n");
    if (KP_DEBUG_ON(5)) debugprintf("Leaving BSM_DeleteSnapshot_SI\n");
    return nullptr;
}
