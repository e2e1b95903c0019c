// The index entry of a block-based save set on the backup server's index service.
#include "agent/backup/bbcapture/BlockIndexEntry.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrindex.h"
#include "bxr/lib/rap/authgen_cred.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/storage/clientattr.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "quillet/base/errfailure.h"
#include "rpc/lib/clnt.h"
#include "rpc/lib/xdr.h"

#include <string.h>
#include <string>

namespace
{

// Set once the thread's session printed a failed store: later failures are only thrown.
thread_local bool StoreFailurePrinted = false;

// A null bxr_server becomes empty text, so the result can go straight into the %s of a message.
const char *server_name()
{
    const char *s = get_bxr_t_varp()->bxr_server;
    return s != nullptr ? s : "";
}

void step(const std::string &text)
{
    if (blocksave_host().stepTrace) blocksave_host().stepTrace(text);
}

} // namespace

bool encode_block_index_attributes(uint64_t size, int64_t startTime, std::vector<char> *out)
{
    // The structure belongs to this function until CA(free) below; each path past the null check
    // reaches that call, also when the encoding fails.
    uca *u = CA(alloc)();
    if (u == nullptr) return false;
    CA(set_catype)(u, UCA_UNIX);
    unixattr &ua = u->u.ux.ua;
    ua.type = 0;
    CA(set_is_reg)(u);
    CA(set_utf8mbt)(u, 1);
    ua.nlink = 1;
    ua.atime = ua.mtime = ua.ctime = int32_t(startTime);
    // 4294967295 is the largest size the 32-bit field holds itself. An image of 5368709120 bytes
    // gets 0xffffffff in ua.size and its real size in ext.size64, with exttype 6 instead of 0.
    if (size > 0xffffffffULL) {
        ua.size = 0xffffffffu;
        ua.ext.exttype = 6;
        ua.ext.size64 = size;
    } else {
        ua.size = uint32_t(size);
        ua.ext.exttype = 0;
    }
    // The buffer is larger than the stored limit: an encoding of 8500 bytes succeeds here and is
    // then refused by size in store_block_index_entry, while one that does not fit 9216 bytes
    // fails in XDR.
    out->assign(BLOCK_INDEX_ATTR_BUFFER, 0);
    XDR x;
    __krzm_xdrmem_create(&x, out->data(), unsigned(out->size()), XDR_ENCODE);
    bool ok = xdr_bxrattr(&x, u) != 0;
    // The position is the encoded length and has to be read before xdr_destroy. After a failure
    // *out keeps its full buffer size, so its contents count only when true is returned.
    if (ok) out->resize(xdr_getpos(&x));
    xdr_destroy(&x);
    CA(free)(u);
    return ok;
}

void store_block_index_entry(const char *name, index_handle *h, int64_t startTime)
{
    const char *shown = name != nullptr && *name != '\0' ? name : "./";
    uint64_t size = get_backup_image_size(name);
    std::vector<char> attrs;
    // A failed encoding and an oversized one are printed and end the call without a throw, while a
    // failed index_store is thrown on to the caller.
    if (!encode_block_index_attributes(size, startTime, &attrs)) {
        msg_print(0, 25001, MSG_DEST_STDERR, "Failed to XDR encode file attributes for %s.\n", STX_KIND_PATH,
                  shown);
        return;
    }
    if (attrs.size() > BLOCK_INDEX_ATTR_LIMIT) {
        msg_print(0, 55000, MSG_DEST_STDERR,
                  "Attributes for %s (%u bytes) exceeded the size limit of %u bytes.\n", STX_KIND_PATH, shown,
                  STX_KIND_UINT, std::to_string(attrs.size()).c_str(), STX_KIND_UINT,
                  std::to_string(BLOCK_INDEX_ATTR_LIMIT).c_str());
        return;
    }
    // The record takes a writable char pointer, so it points into this copy. Both copy and attrs
    // must outlive index_store, because rec only holds pointers to their memory.
    std::string copy = name != nullptr ? name : "";
    idxrec6 rec;
    memset(&rec, 0, sizeof rec);
    rec.sr_id = 0;
    rec.sr_size = size;
    rec.sr_savetime = startTime;
    rec.sr_appid = BLOCK_INDEX_APPID;
    rec.sr_filename = &copy[0];
    rec.sr_catype = BLOCK_INDEX_CATYPE;
    rec.clientattr_len = uint32_t(attrs.size());
    rec.clientattr_val = attrs.data();
    try {
        errfailure::raise(index_store(h, &rec, 1));
    } catch (const errfailure &x) {
        if (!StoreFailurePrinted) {
            StoreFailurePrinted = true;
            msg_print(95859, 55000, MSG_DEST_STDERR, "Failed to store index record '%s': %s\n", STX_KIND_PATH,
                      shown, STX_KIND_ERRTEXT, err_text_of(x.info()));
        }
        throw;
    }
}

void connect_block_index(const char *client, index_handle **h, CLIENT **clnt, attrlist saveSetAttrs)
{
    *h = nullptr;
    *clnt = nullptr;
    bxr_t *t = get_bxr_t_varp();
    // The browse attributes are set on a duplicate, not on the caller's save set list. Each exit
    // below, thrown or normal, frees the duplicate.
    attrlist copy = attrlist_dup(saveSetAttrs);
    attrlist_set(&copy, "auth mode", "browse");
    attrlist_set(&copy, "auth index", client);
    attrlist_set(&copy, "auth index preferred version", index_vers_str());
    try {
        errfailure::raise(krzm_index_auth(t, copy, BXR_INDEX_SAVE));
    } catch (const errfailure &) {
        msg_print(86935, 55000, MSG_DEST_STDERR, "Cannot connect to index service on '%s'.\n", STX_KIND_HOST,
                  server_name());
        attrlist_free(copy);
        throw;
    }
    kp_authgen_cred *creds = nullptr;
    krzmsvc_parms *svc = nullptr;
    try {
        errfailure::raise(acquire_kp_authgen_cred(t->bxr_server, t->bxr_clnt, "bxrindexd", copy, -1, nullptr,
                                                  nullptr, 31, &creds, &svc));
    } catch (const errfailure &x) {
        msg_print(187835, 55000, MSG_DEST_STDERR,
                  "Unable to attach to Veltrane Data Manager server '%s': %s. Error code: %d.\n",
                  STX_KIND_HOST, server_name(), STX_KIND_ERRTEXT, err_text_of(x.info()), STX_KIND_INT,
                  std::to_string(x.info()->code).c_str());
        free_kp_authgen_cred_list(creds);
        free_krzmsvc_parms(svc);
        attrlist_free(copy);
        throw;
    }
    try {
        errfailure::raise(index_pconn(svc, creds, clnt));
    } catch (const errfailure &x) {
        free_kp_authgen_cred_list(creds);
        free_krzmsvc_parms(svc);
        msg_print(95858, 55000, MSG_DEST_STDERR, "Could not attach to Client Index on %s: %s\n",
                  STX_KIND_HOST, server_name(), STX_KIND_ERRTEXT, err_text_of(x.info()));
        *clnt = nullptr;
        attrlist_free(copy);
        throw;
    }
    // The credentials and service parameters serve only to open the connection. They are released
    // before the session starts, so the failure path below need not free them.
    free_kp_authgen_cred_list(creds);
    free_krzmsvc_parms(svc);
    try {
        // If the session cannot be opened, *h is null but *clnt still holds the connection. The
        // caller has to pass both to end_block_index_session, which then skips index_end and drops
        // the connection.
        errfailure::raise(index_start(*clnt, client, BLOCK_INDEX_APPID, 1, 1, h));
    } catch (const errfailure &) {
        msg_print(86936, 55000, MSG_DEST_STDERR,
                  "Cannot open session for client '%s' to index service on '%s'.\n", STX_KIND_TEXT, client,
                  STX_KIND_HOST, server_name());
        *h = nullptr;
        attrlist_free(copy);
        throw;
    }
    attrlist_free(copy);
}

void end_block_index_session(index_handle *h, CLIENT **clnt)
{
    // Shared by both ways out, so the connection is dropped and *clnt nulled whether or not
    // index_end fails. It runs after index_end, while the handle's connection still exists.
    auto destroy = [clnt]() {
        if (*clnt != nullptr) clnt_destroy_with_auth(clnt);
        *clnt = nullptr;
    };
    try {
        if (h != nullptr) errfailure::raise(index_end(h, 0));
    } catch (const errfailure &) {
        destroy();
        throw;
    }
    destroy();
}

void add_block_index_entry(blocksavedata *record, attrlist saveSetAttrs, int64_t startTime)
{
    step("Connecting to the index database to add         the index entry for the backup '" + record->name +
         "'.\n");
    index_handle *h = nullptr;
    CLIENT *clnt = nullptr;
    try {
        // h and clnt start null and are filled only as far as the connecting gets, so the outer
        // handler can clean up whatever stage failed.
        connect_block_index(record->clientName.c_str(), &h, &clnt, saveSetAttrs);
        try {
            store_block_index_entry(record->name.c_str(), h, startTime);
        } catch (const errfailure &x) {
            // A ring copy (msg_post takes no const errinfo); its slot is taken again later.
            msg_post(MSG_DEST_STDERR, err_dup(x.info()));
            throw;
        }
    } catch (const errfailure &) {
        // The session ends either way; the first failure is the save's.
        try {
            end_block_index_session(h, &clnt);
        } catch (const errfailure &) {
        }
        throw;
    }
    // On the success path a failure to end the session is thrown to the caller, unlike in the
    // handler above.
    end_block_index_session(h, &clnt);
}
