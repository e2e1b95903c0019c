/*
** Immediate-mode and direct-file requests to the media daemon, and the
** server-independent direct-file substitutes that derive the file names from
** the session's attributes.
*/
#include "bxr/lib/media/mmd_xfer.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/mmd_clnt.h"
#include "bxr/lib/media/objrec.h"
#include "bxr/lib/media/zqlayout.h"
#include "bxr/lib/media/zqmmdb.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "bxr/lib/storage/dfinfo.h"
#include "liblocal/debug.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/xdr_untyped.h"

#include <errno.h>
#include <inttypes.h>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

using mmdbxdr::thunk;

// Starts at 1, and nothing in this file sets it back once check_noimmediate has cleared it.
// mm_iclone_setup reads it; mm_ichunk_setup does not, so clearing it turns off immediate clones
// but not immediate saves.
int Clone_immediate = 1;

namespace
{

// The do/while makes the macro a single statement, so it can stand in an unbraced if. The
// arguments are evaluated only when debug level n is on, so they must not have side effects the
// code relies on.
#define XFER_DEBUG(n, ...)                                                                                   \
    do {                                                                                                     \
        if (KP_DEBUG_ON(n)) debugprintf(__VA_ARGS__);                                                        \
    } while (0)

// Sent along in the set-up, save and retrieve requests; the server-independent substitutes do not
// use it.
const char SEP = '/';

// Callers must pass a real record: df is read without a null check, and the cast holds only while
// the id stays the first member of dfile_info_t.
ssid_t ssid_of(const struct dfile_info_t *df)
{
    // The record's first member is its save set's id.
    return *reinterpret_cast<const ssid_t *>(df);
}

// Folds a missing attribute and an empty value into null, so that callers have one case to test.
const char *nonempty(attrlist attrs, const char *name)
{
    const char *v = attrlist_getvalue(attrs, name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

// The XDR free pass releases what the reply points to, not the reply itself, which belongs to the
// caller. Clearing it afterwards keeps stale pointers from being read or freed a second time.
void free_setup_reply(dfa_setup_reply *r)
{
    __krzm_xdr_free(thunk<dfa_setup_reply, xdr_dfa_setup_reply>, r);
    memset(r, 0, sizeof *r);
}

// Stands in for the daemon's set-up reply: both file names are derived from the attributes, with
// variant 0 as the main name and variants 0 and 1, in that order, in the names list.
errinfo *si_direct_file_setup(attrlist attrs, dfa_setup_reply *reply)
{
    if (nonempty(attrs, "Server independent device path") == nullptr)
        return msg_create(106852, 55000,
                          "The device path on the Dovrel host was not specified during a server independent "
                          "operation.\n");
    char path[ZQ_PATH_SIZE], path1[ZQ_PATH_SIZE];
    errinfo *e = zq_mi_get_ss_path2(attrs, path, sizeof path, 0);
    if (e != nullptr) return e;
    e = zq_mi_get_ss_path2(attrs, path1, sizeof path1, 1);
    if (e != nullptr) return e;
    // Cleared only after both paths are known, so the error returns above leave the caller's reply
    // untouched. The zeroed fields also let the failure branch below free a half-built reply.
    memset(reply, 0, sizeof *reply);
    reply->name = strdup(path);
    if (reply->name == nullptr || vallist_add(&reply->names, path) == nullptr ||
        vallist_add(&reply->names, path1) == nullptr) {
        free_setup_reply(reply);
        return err_set(1, ENOMEM);
    }
    return nullptr;
}

// Builds the answer from what the recover session rsid has stored, without a call to the daemon.
// The result is a separate copy, so the caller can release it just like a decoded reply.
errinfo *si_direct_file_retrieve(uint32_t rsid, dirct_file_rlist_t *out)
{
    attrlist attrs = dfa_get_rs_attrs(rsid);
    if (nonempty(attrs, "Server independent device path") == nullptr)
        return msg_create(102164, 55000,
                          "The location of the AFTD was not specified during a server independent backup.\n");
    rlist_t *stored = dfa_get_rs_rlist(rsid);
    if (stored == nullptr) return msg_create(103066, 55000, "The recover stream information is missing.");
    // Stays an empty string unless the application id is 1. In that case the function still
    // succeeds with out->name set to "", whereas the daemon's road in mm_direct_file_retrieve
    // turns an empty name into an error.
    char path[ZQ_PATH_SIZE] = "";
    if (get_bxr_t_varp()->appid == 1) {
        errinfo *e = zq_mi_get_ss_path2(attrs, path, sizeof path, 0);
        if (e != nullptr) return e;
    }
    memset(out, 0, sizeof *out);
    out->rsid = rsid;
    out->ssid = stored->ssid;
    out->name = strdup(path);
    // Zeroed memory matters here: only first, ssid and chunks are filled in below, and a null
    // chunks pointer means there is no chunk record to free.
    out->rlist = (rlist_t *)calloc(1, sizeof *out->rlist);
    bool ok = out->name != nullptr && out->rlist != nullptr;
    if (ok) {
        out->rlist->first = stored->first;
        out->rlist->ssid = stored->ssid;
        // A session without chunks is valid and leaves the pointer null. Otherwise the record is
        // duplicated, because sharing the session's pointer would let the caller's release free it
        // under the session.
        if (stored->chunks != nullptr) {
            out->rlist->chunks =
                (rchnk_t *)__krzm_xdr_dup(thunk<rchnk_t, xdr_rchnk_t>, stored->chunks, sizeof(rchnk_t));
            ok = out->rlist->chunks != nullptr;
        }
    }
    if (!ok) {
        // Works on a partly built result, since each pointer is either null or owned by out at
        // this point.
        __krzm_xdr_free(thunk<dirct_file_rlist_t, xdr_dirct_file_rlist_t>, out);
        memset(out, 0, sizeof *out);
        return err_set(1, ENOMEM);
    }
    return nullptr;
}

// The marker file is looked for once per process; once seen, clones stay off.
void check_noimmediate()
{
    // Without a debug folder there is no place for a marker, and Clone_immediate keeps its value.
    const char *dir = find_bxrdebugdir();
    if (dir == nullptr) return;
    std::string marker = std::string(dir) + "/" + MMD_NOIMMEDIATE_FILE;
    // F_OK tests for existence only, so an empty or unreadable marker file counts as well.
    if (access(marker.c_str(), F_OK) == 0) Clone_immediate = 0;
}

} // namespace

/* ---- immediate mode ---- */

errinfo *mm_ichunk_setup(mm_handle *h, ssid_t ssid, ichunk_setup_results *res)
{
    // Success is returned here without touching res, so in server-independent mode a null error
    // does not mean that shared buffers were set up.
    if (mm_si_mode()) return nullptr;
    if (mm_no_client(h)) return mm_no_handle();
    MM_ICHUNK_SETUP64_args a = {ssid, MMD_IMMEDIATE_VERSION};
    if (clntmm_ichunk_setup64_5(&a, h->clnt, res) == nullptr) return mm_handle_error(h);
    // A completed call is not yet an acceptance: the results are usable only with both a buffer
    // name and a size. Anything else is released and cleared below, so on refusal the caller has
    // nothing to free.
    if (res->shm_name != nullptr && *res->shm_name != '\0' && res->size != 0) return nullptr;
    XFER_DEBUG(3, "immediate save (vers number 0x%x) set up failed\n", (unsigned)MMD_IMMEDIATE_VERSION);
    __krzm_xdr_free(thunk<ichunk_setup_results, xdr_ichunk_setup_results>, res);
    memset(res, 0, sizeof *res);
    return err_set(2, 10);
}

// A refusal and a failed call both give 0 with no error to handle, so the caller can simply go on
// without immediate mode.
int mm_iclone_setup(mm_handle *h, ichunk_setup_results *res)
{
    if (mm_si_mode() || h == nullptr) return 0;
    // call_once makes threads arriving at the same time wait until the marker check has finished,
    // so none of them reads Clone_immediate too early. Calls that returned above do not use up the
    // one check.
    static std::once_flag once;
    std::call_once(once, check_noimmediate);
    int answer = 0;
    // The daemon is asked only when it is on this host. A handle without a host name is taken as
    // local.
    if (Clone_immediate == 0) {
        XFER_DEBUG(3, "skipping attempt to use immediate clones\n");
    } else if (h->clnt != nullptr && (h->host == nullptr || is_myname(h->host))) {
        int yes = 0;
        if (clntmm_iclone_setup_5(res, h->clnt, &yes) != nullptr) answer = yes ? 1 : 0;
    }
    // Runs for a skipped or refused attempt too, so a no-delay setting left by an earlier accepted
    // clone is switched off again.
    if (h->clnt != nullptr) CLNT_CONTROL(h->clnt, CLSET_NODELAY, answer ? (void *)1 : nullptr);
    return answer;
}

// Success means that the request was sent; a later problem in the daemon does not show here. The
// chunk array is only pointed to by the arguments, so it must stay valid until the call returns.
errinfo *mm_ichunk(mm_handle *h, ssid_t ssid, uint32_t count, ichunk_t *chunks)
{
    if (mm_si_mode()) return nullptr;
    if (mm_no_client(h)) return mm_no_handle();
    MM_ICHUNK64_args a = {ssid, {count, chunks}};
    if (mm_send_oneway(h->clnt, MM_ICHUNK64_PROC, thunk<MM_ICHUNK64_args, xdr_MM_ICHUNK64_args>, &a) ==
        RPC_SUCCESS)
        return nullptr;
    return mm_handle_error(h);
}

errinfo *mm_one_ichunk(mm_handle *h, ssid_t ssid, ichunk_t *chunk)
{
    if (mm_si_mode()) return nullptr;
    if (mm_no_client(h)) return mm_no_handle();
    MM_ONE_ICHUNK64_args a = {ssid, *chunk};
    enum clnt_stat st = mm_send_batched(h->clnt, MM_ONE_ICHUNK64_PROC,
                                        thunk<MM_ONE_ICHUNK64_args, xdr_MM_ONE_ICHUNK64_args>, &a);
    // A batched call does not wait for a reply, so a time-out is the normal result and counts as
    // queued.
    if (st == RPC_SUCCESS || st == RPC_TIMEDOUT) return nullptr;
    return mm_handle_error(h);
}

errinfo *mm_bufferdone(mm_handle *h)
{
    if (mm_si_mode()) return nullptr;
    if (mm_no_client(h)) return mm_no_handle();
    // The request carries no arguments, hence the null filter and null data.
    if (mm_send_oneway(h->clnt, MM_BUFFERDONE_PROC, nullptr, nullptr) == RPC_SUCCESS) return nullptr;
    return mm_handle_error(h);
}

/* ---- direct file access ---- */

errinfo *mm_direct_file_setup(mm_handle *h, dfa_setup_info *info, attrlist attrs, dfa_setup_reply *reply)
{
    // The handle is checked before the mode, so even a server-independent caller must pass one,
    // although its RPC client may then be null.
    if (h == nullptr) return mm_no_handle();
    if (mm_si_mode()) return si_direct_file_setup(attrs, reply);
    if (h->clnt == nullptr) return mm_no_handle();
    MM_DIRECT_FILE_SETUP_args a = {info, SEP, attrs};
    if (clntmm_direct_file_setup_5(&a, h->clnt, reply) == nullptr) return mm_handle_error(h);
    // The daemon refuses by sending an empty or missing name in a reply that otherwise succeeded,
    // so the name decides the outcome.
    if (reply->name != nullptr && *reply->name != '\0') return nullptr;
    free_setup_reply(reply);
    XFER_DEBUG(3, "mm_direct_file_setup failed - no direct file\n");
    return msg_create(86916, 54000, "Direct file setup failed, no direct file.");
}

errinfo *mm_direct_file_setup_save(mm_handle *h, const struct dfile_info_t *df, attrlist attrs,
                                   dfa_setup_reply *reply)
{
    // The recover session number is 0 because a save is identified by its save set id;
    // mm_direct_file_setup_recover does the reverse, with a zeroed id and the real rsid.
    dfa_setup_info info = {DF_SAVE, ssid_of(df), 0};
    return mm_direct_file_setup(h, &info, attrs, reply);
}

errinfo *mm_direct_file_setup_recover(mm_handle *h, uint32_t rsid, attrlist attrs, dfa_setup_reply *reply)
{
    dfa_setup_info info = {DF_RECOVER, {}, rsid};
    return mm_direct_file_setup(h, &info, attrs, reply);
}

// Unlike set-up and retrieve, this request has no server-independent substitute and is refused in
// that mode before the handle is looked at.
errinfo *mm_direct_file_save(mm_handle *h, const struct dfile_info_t *df, char **name)
{
    if (mm_si_mode())
        return msg_create(102172, 55000,
                          "Direct file save is not supported during server independent operations.");
    if (mm_no_client(h)) return mm_no_handle();
    MM_DIRECT_FILE_SAVE_args a = {ssid_of(df), SEP};
    if (clntmm_direct_file_save_5(&a, h->clnt, name) == nullptr) return mm_handle_error(h);
    if (*name != nullptr && **name != '\0') return nullptr;
    // An empty name can still be a heap string, so it is freed, and the pointer is cleared to keep
    // the caller from freeing it again.
    free(*name);
    *name = nullptr;
    XFER_DEBUG(3, "mm_direct_file_save failed - no direct file\n");
    return msg_create(86917, 54000, "Direct file save failed, no direct file.");
}

// In server-independent mode the byte count is checked here against the session's own save set
// size; otherwise the daemon decides.
int mm_direct_file_precommit(mm_handle *h, const struct dfile_info_t *df, uint64_t nbytes, int progress)
{
    bxr_t *t = get_bxr_t_varp();
    if (t->si_mode) {
        if (progress) return 1;
        // The stream ends with the "no more files" boolean unless a proxy ends it.
        uint64_t expected = t->bxr_sc.ss_size + (t->end_by_proxy ? 0 : 4);
        // The match must be exact. With ss_size 1000 and no proxy ending the stream, the 4 bytes
        // of the encoded boolean make 1004 expected, so 1000 or 1008 written bytes both fail.
        if (expected == nbytes) return 1;
        // 24 characters hold the 20 digits of the largest 64-bit value and the terminator.
        char want[24], got[24];
        snprintf(want, sizeof want, "%" PRIu64, expected);
        snprintf(got, sizeof got, "%" PRIu64, nbytes);
        msg_print(
            182706, 55000, MSG_DEST_STDERR,
            "The backup written to the Dovrel host is not complete. Expected %s bytes of data but saved "
            "%s bytes.\n",
            STX_KIND_TEXT, want, STX_KIND_TEXT, got);
        return 0;
    }
    if (mm_no_client(h)) return 0;
    MM_DIRECT_FILE_PRECOMMIT_args a = {ssid_of(df), nbytes, progress ? 1 : 0};
    if (progress) {
        // Sent without waiting: the runtime reports a time-out, which callers take as "sent".
        const struct timeval none = {0, 0};
        xdrproc_t args = thunk<MM_DIRECT_FILE_PRECOMMIT_args, xdr_MM_DIRECT_FILE_PRECOMMIT_args>;
        return CLNT_CALL(h->clnt, MM_DIRECT_FILE_PRECOMMIT_PROC, args, &a, __krzm_xdr_void, nullptr, none) ==
               RPC_SUCCESS;
    }
    int yes = 0;
    // A failed call and a refusal both come back as 0, so the caller cannot tell them apart from
    // the answer.
    if (clntmm_direct_file_precommit_5(&a, h->clnt, &yes) == nullptr) return 0;
    return yes ? 1 : 0;
}

int mm_direct_file_more_room(mm_handle *h, const struct dfile_info_t *df, uint64_t nbytes)
{
    // Server-independent mode has no one to grant space, so the answer is the same as a refusal.
    if (mm_si_mode() || mm_no_client(h)) return 0;
    MM_DIRECT_FILE_MORE_ROOM_args a = {ssid_of(df), nbytes};
    int yes = 0;
    if (clntmm_direct_file_more_room_5(&a, h->clnt, &yes) == nullptr) return 0;
    return yes ? 1 : 0;
}

int mm_direct_file_save_error(mm_handle *h, const struct dfile_info_t *df, const char *text)
{
    // With no daemon to inform, the report counts as delivered.
    if (mm_si_mode()) return 1;
    if (mm_no_client(h)) return 0;
    // XDR cannot encode a null string, so null becomes "". The cast only satisfies the argument
    // type, as encoding does not write to the text.
    MM_DIRECT_FILE_SAVE_ERROR_args a = {ssid_of(df), (char *)(text != nullptr ? text : "")};
    int yes = 0;
    if (clntmm_direct_file_save_error_5(&a, h->clnt, &yes) == nullptr) return 0;
    return yes;
}

errinfo *mm_direct_file_retrieve(mm_handle *h, uint32_t rsid, dirct_file_rlist_t *out)
{
    if (h == nullptr) return mm_no_handle();
    if (mm_si_mode()) return si_direct_file_retrieve(rsid, out);
    if (h->clnt == nullptr) return mm_no_handle();
    MM_DIRECT_FILE_RETRIEVE_args a = {rsid, SEP};
    if (clntmm_direct_file_retrieve_5(&a, h->clnt, out) == nullptr) return mm_handle_error(h);
    // As in set-up, an empty name in a successful reply is the refusal; the decoded parts are
    // released before the error is returned.
    if (out->name != nullptr && *out->name != '\0') return nullptr;
    __krzm_xdr_free(thunk<dirct_file_rlist_t, xdr_dirct_file_rlist_t>, out);
    memset(out, 0, sizeof *out);
    XFER_DEBUG(3, "mm_direct_file_retrieve failed - no direct file\n");
    return msg_create(86918, 54000, "Direct file retrieve failed, no direct file.");
}

void mm_direct_file_retrieve_bcnt(mm_handle *h, uint32_t rsid, uint64_t nbytes)
{
    if (mm_si_mode() || mm_no_client(h)) return;
    MM_DIRECT_FILE_RETRIEVE_BCNT_args a = {rsid, nbytes};
    (void)mm_send_oneway(h->clnt, MM_DIRECT_FILE_RETRIEVE_BCNT_PROC,
                         thunk<MM_DIRECT_FILE_RETRIEVE_BCNT_args, xdr_MM_DIRECT_FILE_RETRIEVE_BCNT_args>, &a);
}

// Hashes the decimal text of the id's private part and takes the two lowest pairs of decimal
// digits. A hash of 123456 gives first 56 and second 34, since 123456 / 100 is 1234. Existing
// image files are found through these numbers, so changing the text or the arithmetic would point
// to other folders.
void mm_direct_file_compute_hashes(ssid_t ssid, uint32_t *first, uint32_t *second)
{
    char text[16];
    snprintf(text, sizeof text, "%u", (unsigned)kpui_get_private(&ssid));
    uint32_t h = hashstr(text, 0);
    *first = h % 100;
    *second = (h / 100) % 100;
}
