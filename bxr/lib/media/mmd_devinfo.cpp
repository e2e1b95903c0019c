/*
** Device and volume information from the media daemon and the
** server-independent device builder.
*/
#include "bxr/lib/media/mmd_devinfo.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmd_clnt.h"
#include "bxr/lib/media/zqlayout.h"
#include "bxr/lib/media/zqmmdb.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "liblocal/kp_structext.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using mmdbxdr::thunk;

namespace
{

// The plain guard: *done when the caller returns at once with the result.
errinfo *plain_guard(mm_handle *h, bool *done)
{
    *done = true;
    // Tested before the handle, so in server-independent mode even a null handle gives success,
    // and the caller's output stays as it was.
    if (mm_si_mode()) return nullptr;
    if (h == nullptr || h->clnt == nullptr) return mm_no_handle();
    *done = false;
    return nullptr;
}

// An attribute that is present but empty reads as missing, so the builder's null tests reject
// both; mm_dfa_zq_disabled reads its attribute directly, and there an empty text is an unknown
// value and an error.
const char *value(attrlist attrs, const char *name)
{
    const char *v = attrlist_getvalue(attrs, name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

std::string local_host()
{
    char host[65] = "";
    gethostname(host, 64);
    host[64] = '\0';
    return host;
}

// The members the builder writes, released again on an error.
struct filled {
    mm_device_info *d;
    // Holds the addresses of the members written so far, so release frees just these and leaves
    // alone the pointers that the caller's record held in other members.
    std::vector<char **> slots;
    bool set(char **slot, const std::string &text)
    {
        char *c = strdup(text.c_str());
        // A failed copy leaves the slot unwritten and unlisted, so a later release does not free a
        // pointer that was not made here.
        if (c == nullptr) return false;
        *slot = c;
        slots.push_back(slot);
        return true;
    }
    void release()
    {
        for (char **s : slots) {
            // The wipe must come before the free, and explicit_bzero is used because a plain
            // memset of memory about to be freed may be optimised away.
            explicit_bzero(*s, strlen(*s)); // the password among them
            free(*s);
            *s = nullptr;
        }
    }
};

} // namespace

errinfo *mm_dfa_zq_disabled(attrlist attrs, int absent, int *disabled)
{
    const char *v = attrlist_getvalue(attrs, "Disable DFA-ZQ");
    *disabled = 1;
    // With absent 1, as the builder passes, a missing attribute gives 1 and so the file device;
    // "no" in either letter case gives 0 and so the appliance.
    if (v == nullptr)
        *disabled = absent;
    else if (strcasecmp(v, "No") == 0 || strcasecmp(v, "False") == 0)
        *disabled = 0;
    else if (strcasecmp(v, "Yes") != 0 && strcasecmp(v, "True") != 0)
        return msg_create(0, 55000, "The value '%s' of the attribute '%s' must be '%s' or '%s'.\n",
                          STX_KIND_TEXT, v, STX_KIND_TEXT, "Disable DFA-ZQ", STX_KIND_TEXT, "True",
                          STX_KIND_TEXT, "False");
    return nullptr;
}

errinfo *mm_si_device_info(attrlist attrs, mm_device_info *out, const ssid_t *ssid)
{
    const char *devpath = value(attrs, "Server independent device path");
    filled f{out, {}};
    // A value this reader does not know must not fall through to the file
    // device, which makes its file wherever the device path points.
    int disabled = 1;
    if (errinfo *e = mm_dfa_zq_disabled(attrs, 1, &disabled)) return e;
    if (!disabled) {
        // The required attributes are checked before the first member is written, so these returns
        // leave *out untouched and have nothing to release.
        if (devpath == nullptr)
            return msg_create(
                106851, 55000,
                "The device path on the Dovrel host was not specified during a server independent "
                "backup.\n");
        const char *hosts = value(attrs, "hosts");
        if (hosts == nullptr)
            return msg_create(
                102114, 55000,
                "The name of the Dovrel host was not specified during a server independent backup.\n");
        if (value(attrs, "username") == nullptr)
            return msg_create(103065, 55000, "The Dovrel login username is invalid.\n");
        if (value(attrs, "password") == nullptr)
            return msg_create(103677, 55000, "The Dovrel login password is invalid.\n");
        const char *auth = value(attrs, "auth index");
        std::string snode = auth != nullptr ? auth : local_host();
        // Lower-cased whether it came from the attribute or from the host name; the cast keeps
        // bytes above 127 from reaching tolower as negative values, which is undefined.
        for (char &c : snode)
            c = (char)tolower((unsigned char)c);
        char path[ZQ_PATH_SIZE];
        // Runs before any member is set, so its error can go straight back without a release.
        errinfo *e = zq_mi_get_ss_path2(attrs, path, sizeof path, 0);
        if (e != nullptr) return e;
        const char *cert = value(attrs, "zq cert");
        // The password is copied in the form the attribute carries: it is deciphered only where used.
        if (!f.set(&out->snode, snode) || !f.set(&out->device, devpath) || !f.set(&out->dev_host, hosts) ||
            !f.set(&out->media_type, "Dovrel") || !f.set(&out->family, "disk") ||
            !f.set(&out->user, value(attrs, "username")) ||
            !f.set(&out->password, value(attrs, "password")) || !f.set(&out->ssfile, path) ||
            !f.set(&out->appl_host, hosts) || !f.set(&out->appl_path, devpath) ||
            (cert != nullptr && !f.set(&out->cert, cert))) {
            f.release();
            return err_set(1, ENOMEM);
        }
        // The record is not cleared here, so a missing certificate must be stored as null or the
        // caller could follow a stale pointer.
        if (cert == nullptr) out->cert = nullptr;
        out->n[0] = MMD_SI_ZQ_BLOCK;
        out->n[1] = MMD_SI_MAX_SIZE;
        out->n[4] = MMD_SI_LAST;
        return nullptr;
    }
    if (devpath == nullptr)
        return msg_create(102164, 55000,
                          "The location of the AFTD was not specified during a server independent backup.\n");
    char idtext[KPUI_STRING_SIZE];
    std::string me = local_host();
    std::string file = std::string(devpath) + "/" + kpui_to_string(ssid, idtext, 1);
    if (!f.set(&out->snode, me) || !f.set(&out->device, devpath) || !f.set(&out->dev_host, me) ||
        !f.set(&out->media_type, "adv_file") || !f.set(&out->family, "disk") || !f.set(&out->ssfile, file)) {
        f.release();
        return err_set(1, ENOMEM);
    }
    out->n[0] = MMD_SI_FILE_BLOCK;
    out->n[1] = MMD_SI_MAX_SIZE;
    out->n[4] = MMD_SI_LAST;
    // With the mask cleared the file is created with exactly 0700; a mask of 0277 would have cut
    // it to 0500. The mask belongs to the whole process, so it is put back at once.
    mode_t old = umask(0);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0700); // an existing file is left as it is
    // Saved at once so that the later calls, such as the release, cannot change the value the
    // message reports.
    int err = errno;
    umask(old);
    if (fd < 0) {
        f.release();
        // The system error rides in the code: ENOENT, which is 2 on Linux, gives 15002. The text
        // uses file, not out->ssfile, which release has just freed.
        return msg_create(102173, 15000 + err,
                          "The server independent DFA device file '%s' could not be created.\n",
                          STX_KIND_TEXT, file.c_str());
    }
    // Opened only to create the file or show that it can be written; nothing is read or written
    // through this descriptor.
    close(fd);
    return nullptr;
}

errinfo *mm_get_device_info(mm_handle *h, attrlist attrs, mm_device_info *out, ssid_t ssid)
{
    // Unlike plain_guard, the handle is required even in server-independent mode, but its client
    // is not, since the builder sends nothing.
    if (h == nullptr) return mm_no_handle();
    if (mm_si_mode()) return mm_si_device_info(attrs, out, &ssid);
    if (h->clnt == nullptr) return mm_no_handle();
    MM_GET_DEVICE_INFO_args a = {ssid, attrs};
    mm_device_info_reply r;
    // A failed stub has already released the reply, so there is nothing to free on this path.
    if (clntmm_get_device_info_5(&a, h->clnt, &r) == nullptr) return clnt_geterrinfo(h->clnt, "bxrmmd");
    if (r.status != MM_SUCCESS) {
        errinfo *e = err_dup(&r.err);
        __krzm_xdr_free(thunk<mm_device_info_reply, xdr_mm_device_info_reply>, &r);
        return e;
    }
    *out = r.info; // its strings now belong to the caller
    return nullptr;
}

errinfo *mm_get_device_info_v2(mm_handle *h, attrlist attrs, mm_device_info_v2 *out, ssid_t ssid)
{
    bool done;
    errinfo *g = plain_guard(h, &done);
    if (done) return g;
    MM_GET_DEVICE_INFO_2_args a = {ssid, attrs};
    mm_device_info_reply_v2 r;
    if (clntmm_get_device_info_2_5(&a, h->clnt, &r) == nullptr) return clnt_geterrinfo(h->clnt, "bxrmmd");
    if (r.status != MM_SUCCESS) {
        errinfo *e = err_dup(&r.err);
        __krzm_xdr_free(thunk<mm_device_info_reply_v2, xdr_mm_device_info_reply_v2>, &r);
        return e;
    }
    *out = r.info;
    // The structure copy shares the reply's pointers, so freeing r here would leave *out dangling.
    return nullptr;
}

errinfo *mm_get_device_info_v3(mm_handle *h, attrlist attrs, mm_device_info_reply_v3 *reply, ssid_lst *first)
{
    bool done;
    errinfo *g = plain_guard(h, &done);
    if (done) return g;
    if (first == nullptr) return err_set(1, EINVAL); // the list holds at least one id
    MM_GET_DEVICE_INFO_3_args a = {*first, attrs};
    if (clntmm_get_device_info_3_5(&a, h->clnt, reply) == nullptr) return clnt_geterrinfo(h->clnt, "bxrmmd");
    if (reply->status != MM_SUCCESS) {
        errinfo *e = err_dup(&reply->err);
        // The reply is the caller's record, but what it points to is freed here, so after an error
        // the caller releases nothing.
        __krzm_xdr_free(thunk<mm_device_info_reply_v3, xdr_mm_device_info_reply_v3>, reply);
        return e;
    }
    return nullptr;
}

errinfo *mm_get_device_and_host(mm_handle *h, char **s1, char **device_path, char **s3)
{
    if (mm_si_mode()) return nullptr;
    if (h == nullptr || h->clnt == nullptr) return mm_no_handle();
    mm_host_device_reply r;
    if (clntmm_get_device_and_host_5(h->clnt, &r) == nullptr) return clnt_geterrinfo(h->clnt, "bxrmmd");
    *s1 = r.s1;
    *device_path = r.device_path;
    *s3 = r.s3;
    return nullptr;
}

errinfo *mm_get_vol_info(mm_handle *h, int flag, mm_vol_info *out)
{
    bool done;
    errinfo *g = plain_guard(h, &done);
    if (done) return g;
    MM_GET_VOL_INFO_args a = {flag ? 1 : 0};
    mm_vol_info_reply r;
    if (clntmm_get_vol_info_5(&a, h->clnt, &r) == nullptr) return clnt_geterrinfo(h->clnt, "bxrmmd");
    if (r.status != MM_SUCCESS) {
        errinfo *e = err_dup(&r.err);
        __krzm_xdr_free(thunk<mm_vol_info_reply, xdr_mm_vol_info_reply>, &r);
        return e;
    }
    *out = r.info;
    return nullptr;
}

errinfo *mm_load_backup_image(mm_handle *h, volid_t volid, int32_t value)
{
    bool done;
    errinfo *g = plain_guard(h, &done);
    if (done) return g;
    MM_LOAD_BACKUP_IMAGE64_args a = {volid, value};
    mm_reply r;
    if (clntmm_load_backup_image64_5(&a, h->clnt, &r) == nullptr) return clnt_geterrinfo(h->clnt, "bxrmmd");
    // A retry-later status is a failure too: the image was not loaded.
    errinfo *e = r.status != MM_SUCCESS ? err_dup(&r.err) : nullptr;
    // Nothing of the reply is handed out, so it is freed on success and failure alike, after the
    // error is copied.
    __krzm_xdr_free(thunk<mm_reply, xdr_mm_reply>, &r);
    return e;
}
