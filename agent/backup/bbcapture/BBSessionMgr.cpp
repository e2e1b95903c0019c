// The backup information record and the backup-session manager.
#include "agent/backup/bbcapture/BBSessionMgr.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmd_devinfo.h"
#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_vol.h"
#include "bxr/libbqp/bqp_util.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_getdate.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "quillet/base/errfailure.h"
#include "rpc/lib/xdr_untyped.h"

#include <errno.h>
#include <exception>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

// Keeps null apart from an empty text, so a field that was not given can still be recognised
// later.
char *copy(const char *text)
{
    return text != nullptr ? xstrdup(text) : nullptr;
}

// Throws the plug-in library's failure (when err is not null) as error 6211; the library's record is freed.
void raise_plugin_error(bqp_errinfo *err)
{
    if (err == nullptr) return;
    // The text belongs to the library's record, so it is copied before that record is freed and
    // the error raised.
    std::string text = err->text != nullptr ? err->text : "";
    if (err->pfn_free != nullptr) err->pfn_free(err);
    // The text is passed as an argument to "%s", so a percent sign in it is not read as a format.
    errfailure::raise(msg_create(6211, 5000, "%s", STX_KIND_TEXT, text.c_str()));
}

} // namespace

block_backup_info *new_block_backup_info(const char *text1, const char *text2, const char *text3,
                                         const char *text4, int32_t level, const char *text5,
                                         const char *text6, const char *text7, const char *text8,
                                         attrlist attrs)
{
    // Checked before anything is allocated, so this refusal has nothing to release. The other
    // texts may be null and are stored as null.
    if (text1 == nullptr || text2 == nullptr || text3 == nullptr) {
        msg_print(155183, 55000, 2, "Unable to construct the backup information from the given inputs");
        return nullptr;
    }
    block_backup_info *b = (block_backup_info *)calloc(1, sizeof(block_backup_info));
    if (b == nullptr) return nullptr;
    b->inner.texts[0] = copy(text1);
    b->inner.texts[1] = copy(text2);
    b->inner.texts[2] = copy(text3);
    b->inner.attrs = attrlist_dup(attrs);
    const int32_t values[6] = {2, 1, 0, 2, 0, 1};
    memcpy(b->inner.values, values, sizeof values);
    // The indexes are shifted against the parameter names: text4 lands in entry 0, which
    // PrepareSession reads as the policy, and text7 in entry 3, which it reads as the pool.
    b->optional[0] = copy(text4);
    b->optional[1] = copy(text5);
    b->optional[2] = copy(text6);
    b->optional[3] = copy(text7);
    b->further = copy(text8);
    b->cookie = BLOCK_BACKUP_INFO_COOKIE;
    b->level = level;
    b->one = 1;
    return b;
}

// Entries that were not given are null, which free ignores, so no test for each text is needed.
void free_block_backup_info(block_backup_info *b)
{
    if (b == nullptr) return;
    for (char *t : b->inner.texts)
        free(t);
    attrlist_free(b->inner.attrs);
    for (char *t : b->optional)
        free(t);
    free(b->further);
    free(b);
}

// Only the pointers are kept. The request is built in PrepareSession, so changes made to info
// before that call still count.
CBQBackupSessionMgr::CBQBackupSessionMgr(block_backup_info *info_, const char *name_)
    : info(info_), name(name_)
{
}

// Releases memory only; ending a started session is the job of CloseSession. The texts in record
// point into copies and are not freed here.
CBQBackupSessionMgr::~CBQBackupSessionMgr()
{
    attrlist_free(attrs);
    bqp_attr_list_free(record.params);
    if (out != nullptr && out->pfn_free != nullptr) out->pfn_free(out);
}

int CBQBackupSessionMgr::PrepareSession()
{
    // Must come before the reset in the next statement, which would lose the only pointer to the
    // list of an earlier call.
    bqp_attr_list_free(record.params);
    record = {};
    for (int i = 0; i < 3; i++)
        copies[i] = info->inner.texts[i] != nullptr ? info->inner.texts[i] : "";
    // The request holds bare pointers into the copies, so each copy is assigned before its pointer
    // is taken and must not change while the request is in use. This is also why a manager cannot
    // be copied.
    record.server = copies[0].c_str();
    record.client = copies[1].c_str();
    record.preferred_volume_id = copies[2].c_str();
    record.level = uint32_t(info->level);
    record.type = 1;
    record.params = bqp_attrs_from_attrlist(info->inner.attrs, bqp_attr_list_new(), 0);
    copies[5] = name != nullptr ? name : "";
    record.ssname = copies[5].c_str();
    const char *policy = info->optional[0];
    // An empty policy counts as none. Entry 3 of copies can serve for the policy or the pool
    // because only one of the two branches runs.
    if (policy != nullptr && *policy != 0) {
        record.use_policy = 1;
        copies[3] = policy;
        copies[4] = info->further != nullptr ? info->further : "";
        record.policy = copies[3].c_str();
        record.jobid = copies[4].c_str();
    } else {
        record.use_policy = 0;
        // No pool is no pool: the library refuses the start instead of using an empty name.
        if (info->optional[3] != nullptr) {
            copies[3] = info->optional[3];
            record.pool = copies[3].c_str();
        }
        // Without a policy both times come from the fixed text "1 year". With a policy they stay
        // at zero from the reset above.
        record.retention_time = bxr_getdate("1 year");
        record.browse_time = record.retention_time;
    }
    // From here on Record returns the request instead of null, and StartSession uses it without
    // building it again.
    prepared = true;
    return 0;
}

void CBQBackupSessionMgr::StartSession()
{
    // A request built earlier is used as it stands; later changes to info reach it only through
    // another call of PrepareSession.
    if (!prepared) PrepareSession();
    bqp_backup_out_st *answer = nullptr;
    // The answer goes into a local first. If the start fails, the throw leaves out, started and
    // session as they were.
    raise_plugin_error(bqp_backup_start(&record, &answer));
    // An answer left from an earlier start is released here, because CloseSession does not free
    // it.
    if (out != nullptr && out->pfn_free != nullptr) out->pfn_free(out);
    out = answer;
    msg_print(155184, 0, 2, "Successfully started the backup session\n");
    started = true;
    // This is the state of the calling thread, so it has to be fetched on the thread that started
    // the session.
    session = get_bxr_t_varp();
}

void CBQBackupSessionMgr::CloseSession()
{
    bqp_attr_list *end = bqp_attr_list_new();
    try {
        // A failure leaves through the catch, which frees the list and passes the error on;
        // started and session then keep their values, so the manager still counts as started.
        raise_plugin_error(bqp_backup_end(end, 0, 0, nullptr));
    } catch (const errfailure &) {
        bqp_attr_list_free(end);
        throw;
    }
    bqp_attr_list_free(end);
    msg_print(155185, 0, 2, "Successfully closed the backup session\n");
    started = false;
    session = nullptr;
}

void lookup_current_volume_id(bxr_t *session, char *out, size_t length)
{
    // Emptied before any step that can fail, so every way out leaves a terminated text, and an
    // empty one unless a volume was found.
    if (out != nullptr && length > 0) out[0] = '\0';
    mmdb_server(session->bxr_server);
    mm_device_info *device = (mm_device_info *)calloc(1, sizeof *device);
    if (device == nullptr) {
        int err = errno;
        // Raised and caught on the spot so that the same error can be posted to stderr and then
        // carried on to the caller.
        try {
            errfailure::raise(msg_create(86703, err + 15000,
                                         "Unable to allocate memory for creating device information: %s\n",
                                         STX_KIND_ERRTEXT, strerror(err)));
        } catch (const errfailure &x) {
            // A ring copy (msg_post takes no const errinfo); its slot is taken again later.
            msg_post(MSG_DEST_STDERR, err_dup(x.info()));
            throw;
        }
    }
    vol_lst *volumes = nullptr;
    std::exception_ptr failure; // thrown once the device information is released
    try {
        errfailure::raise(
            mm_get_device_info(session->bxr_sc.bxr_mm_handle, nullptr, device, session->bxr_sc.bxr_ssid));
        // The name searched for was filled in by the device query above. If that query fails, its
        // throw skips this lookup.
        errfailure::raise(get_volumes_byname(device->volname, &volumes, 1, 1200));
        // Only the first volume of the list is used. An empty result is not an error: it is
        // reported and the function returns normally.
        if (volumes != nullptr && volumes->vol != nullptr) {
            char id[KPUI_STRING_SIZE] = {};
            kpui_to_string(&volumes->vol->v_volid, id, 0);
            // An identifier that does not fit is cut: with length 9, at most 8 characters and the
            // terminator are stored.
            if (out != nullptr && length > 0) snprintf(out, length, "%s", id);
        } else {
            msg_print(10048, 82005, MSG_DEST_STDERR, "Cannot lookup volume %s\n", STX_KIND_VOLUME,
                      device->volname != nullptr ? device->volname : "");
        }
    } catch (const errfailure &x) {
        // A ring copy (msg_post takes no const errinfo); its slot is taken again later.
        msg_post(MSG_DEST_STDERR, err_dup(x.info()));
        failure = std::current_exception();
    }
    // Success and caught failures both pass through here, so the cleanup is written only once.
    vol_lst_free(volumes);
    // The device password is enciphered; its buffer is still cleared before it goes.
    if (device->password != nullptr) explicit_bzero(device->password, strlen(device->password));
    // Frees what the device record points to, not the record itself, which came from calloc and is
    // freed next.
    __krzm_xdr_free(xdr_untyped<mm_device_info, xdr_mm_device_info>, device);
    free(device);
    if (failure) std::rethrow_exception(failure);
}
