// The exported zqv_* functions: the process-wide error table, the wrapper
// every working export follows around its REST operation, and the exports
// that do nothing. The REST layer throws its failures; the exports answer C
// callers (the storage layer's ping) by code and stored text, so each catches
// the failure and turns it into an errinfo once, in reported().
#include "ZQVDiskSDK/libzqvdisk.h"

#include "ZQVDiskSDK/ZQRestapi/ZQRestApi.h"
#include "ZQVDiskSDK/zqvlog.h"
#include "liblocal/kp_structext.h"
#include "quillet/base/errfailure.h"

#include <boost/thread/thread.hpp>
#include <initializer_list>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

ZQV_EXPORT std::map<int32_t, std::string> error_Table;
ZQV_EXPORT boost::thread_group threads;

static const char SOURCE[] = "ZQVDiskSDK/libzqvdisk";
// The listing's worker threads may fail at the same time as their caller.
static std::mutex table_lock;

static void store(int32_t code, const std::string &text)
{
    std::lock_guard<std::mutex> hold(table_lock);
    error_Table[code] = text;
}

const char *zqv_errstr(int32_t code)
{
    std::lock_guard<std::mutex> hold(table_lock);
    auto it = error_Table.find(code);
    return it == error_Table.end() ? "Error not set" : it->second.c_str();
}

namespace
{
// Entry trace of one export, and its exit trace once it has called the REST layer.
struct Traced {
    const char *name;
    int line;
    bool called = false;
    Traced(const char *name, int line) : name(name), line(line)
    {
        zqvlog::debug(SOURCE, line, 7, "Entering %s", name);
    }
    ~Traced()
    {
        if (called) zqvlog::debug(SOURCE, line, 7, "Leaving %s", name);
    }
};

const char *text_of(const errinfo *e)
{
    return e->text != nullptr ? e->text : "";
}

// Stores e's text under its code and returns the code.
int32_t stored(const errinfo *e)
{
    store(e->code, text_of(e));
    return e->code;
}

// The C callers take a code and a text, not an exception: the REST layer's
// failure as the errinfo it was made from (release with err_free).
errinfo *reported(const errfailure &x)
{
    return errfailure::to_errinfo(x, ZQV_ERR_UNEXPECTED);
}

// Stores the REST layer's failure x under its code and returns the code.
int32_t stored(const errfailure &x)
{
    errinfo *e = reported(x);
    int32_t code = stored(e);
    err_free(e);
    return code;
}

int32_t missing(int line, const char *record, const char *text, bool as_error)
{
    if (as_error)
        zqvlog::error(SOURCE, line, record);
    else
        zqvlog::record(SOURCE, line, record);
    store(ZQV_ERR_INVALID_ARG, text);
    return ZQV_ERR_INVALID_ARG;
}

// An argument a call needs, and the name its refusal gives it.
struct needed {
    const void *value;
    const char *name;
};

// The first null argument refused as "Invalid argument: <name>" (recorded at
// line); ZQV_OK when none is null.
int32_t require(int line, std::initializer_list<needed> args)
{
    for (const needed &a : args) {
        if (a.value != nullptr) continue;
        std::string text = std::string("Invalid argument: ") + a.name;
        return missing(line, text.c_str(), text.c_str(), false);
    }
    return ZQV_OK;
}

// The login body is JSON, which carries UTF-8 only.
bool is_utf8(const char *s)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    while (*p != 0) {
        int n;
        unsigned cp;
        if (*p < 0x80) {
            p++;
            continue;
        } else if ((*p & 0xE0) == 0xC0) {
            n = 1;
            cp = *p & 0x1F;
        } else if ((*p & 0xF0) == 0xE0) {
            n = 2;
            cp = *p & 0x0F;
        } else if ((*p & 0xF8) == 0xF0) {
            n = 3;
            cp = *p & 0x07;
        } else {
            return false;
        }
        p++;
        for (int i = 0; i < n; i++, p++) {
            if ((*p & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (*p & 0x3F);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
    }
    return true;
}
} // namespace

int zqv_connect_with_user_pwd(zqv_instance_t, const char *host, uint32_t port, const char *user,
                              const char *password, zqv_session_t *session)
{
    Traced t(__func__, __LINE__);
    if (session == nullptr)
        return missing(__LINE__, "Invalid session handle.", "Invalid argument: Invalid session handle.",
                       true);
    if (host == nullptr)
        return missing(__LINE__, "Invalid hostname.", "Invalid argument: Invalid hostname.", true);
    if (user == nullptr)
        return missing(__LINE__, "Invalid username.", "Invalid argument: Invalid username.", true);
    if (password == nullptr)
        return missing(__LINE__, "Invalid password.", "Invalid argument: Invalid password.", true);
    if (!is_utf8(user))
        return missing(__LINE__, "Invalid username.", "Invalid argument: the username is not valid UTF-8.",
                       true);
    if (!is_utf8(password))
        return missing(__LINE__, "Invalid password.", "Invalid argument: the password is not valid UTF-8.",
                       true);
    try {
        char portText[16];
        snprintf(portText, sizeof portText, "%u", port);
        auto s = std::make_unique<ZQRestSession>();
        ZQRestApi api;
        t.called = true;
        api.zqrest_create_session(host, user, password, portText, nullptr, *s);
        *session = s.release();
        store(ZQV_OK, "No error.");
        return ZQV_OK;
    } catch (const errfailure &x) { // the session made for the login is already released
        errinfo *e = reported(x);
        int32_t code = stored(e);
        zqvlog::error(SOURCE, __LINE__, e);
        err_free(e);
        return code;
    } catch (...) { // the library's entry points answer C callers by code: nothing may unwind into them
        std::string text = std::string("Exception, unable to connect to Dovrel server: ") + host;
        store(ZQV_ERR_UNEXPECTED, text);
        zqvlog::error(SOURCE, __LINE__, text.c_str());
        return ZQV_ERR_UNEXPECTED;
    }
}

int zqv_disconnect(zqv_session_t session)
{
    Traced t(__func__, __LINE__);
    if (session == nullptr) {
        store(ZQV_ERR_NULL_SESSION, "invalid session id");
        zqvlog::error(SOURCE, __LINE__, "Unable to close ZQ session due to invalid session id");
        return ZQV_ERR_NULL_SESSION;
    }
    try {
        ZQRestSession *s = static_cast<ZQRestSession *>(session);
        ZQRestApi api;
        t.called = true;
        api.zqrest_delete_session(nullptr, *s);
        delete s;
        return ZQV_OK;
    } catch (const errfailure &x) { // the session stays valid for another try
        int32_t code = stored(x);
        zqvlog::record(SOURCE, __LINE__, "Unable to close ZQ session due to invalid session id");
        return code;
    } catch (...) { // a C entry point, as zqv_connect_with_user_pwd
        store(ZQV_ERR_UNEXPECTED, "Exception, unable to close ZQ session");
        zqvlog::error(SOURCE, __LINE__, "Exception, unable to close ZQ session");
        return ZQV_ERR_UNEXPECTED;
    }
}

int zqv_get_system_info(zqv_session_t session, const char *, uint32_t, zqv_system_info *info)
{
    Traced t(__func__, __LINE__);
    if (info == nullptr) return missing(__LINE__, "Invalid argument", "Invalid argument: sys_info", false);
    if (session == nullptr) {
        store(ZQV_ERR_NULL_SESSION, "invalid session id");
        zqvlog::error(SOURCE, __LINE__, "Unable to get ZQ system info due to invalid session id");
        return ZQV_ERR_NULL_SESSION;
    }
    try {
        ZQRestApi api;
        t.called = true;
        api.zqrest_get_system_info(nullptr, *static_cast<ZQRestSession *>(session), info);
        return ZQV_OK;
    } catch (const errfailure &x) {
        int32_t code = stored(x);
        zqvlog::record(SOURCE, __LINE__, "Unable to get ZQ system info ");
        return code;
    } catch (...) { // ZQV_ERR_UNEXPECTED: a C caller cannot take a throw
        store(ZQV_ERR_UNEXPECTED, "Exception, unable to get ZQ system info ");
        zqvlog::error(SOURCE, __LINE__, "Exception, unable to get ZQ system info ");
        return ZQV_ERR_UNEXPECTED;
    }
}

int zqv_get_stream_counts(zqv_session_t session, zqv_stream_counts *counts)
{
    Traced t(__func__, __LINE__);
    if (session == nullptr) {
        zqvlog::error(SOURCE, __LINE__, "invalid session id");
        store(ZQV_ERR_NULL_SESSION, "Invalid argument: invalid session id");
        return ZQV_ERR_NULL_SESSION;
    }
    if (counts == nullptr)
        return missing(__LINE__, "invalid stream count object specified",
                       "Invalid argument: invalid stream count object specified", true);
    try {
        ZQRestApi api;
        t.called = true;
        api.zqrest_zqv_get_stream_counts(nullptr, *static_cast<ZQRestSession *>(session), counts);
        return ZQV_OK;
    } catch (const errfailure &x) {
        int32_t code = stored(x);
        zqvlog::record(SOURCE, __LINE__, "Unable to get stream count");
        return code;
    } catch (...) { // as above: the C caller takes a code
        store(ZQV_ERR_UNEXPECTED, "Exception, unable  to get stream count");
        zqvlog::error(SOURCE, __LINE__, "Exception, unable  to get stream count");
        return ZQV_ERR_UNEXPECTED;
    }
}

namespace
{
ZQRestSession *session_of(zqv_session_t s)
{
    return static_cast<ZQRestSession *>(s);
}

int32_t null_session(int line, const char *record)
{
    store(ZQV_ERR_NULL_SESSION, "invalid session id");
    zqvlog::error(SOURCE, line, record);
    return ZQV_ERR_NULL_SESSION;
}

// A REST failure: its text under its code, then the export's record (or the object itself).
int32_t failed(int line, errinfo *e, const char *record)
{
    int32_t code = stored(e);
    if (record != nullptr)
        zqvlog::record(SOURCE, line, record);
    else
        zqvlog::record(SOURCE, line, e);
    err_free(e);
    return code;
}

int32_t exception(int line, const char *text)
{
    store(ZQV_ERR_UNEXPECTED, text);
    zqvlog::error(SOURCE, line, text);
    return ZQV_ERR_UNEXPECTED;
}

// The text of an id's field, at most max characters of it, as the REST calls take it.
template <size_t N> struct idtext {
    char text[N];
};
template <size_t N> idtext<N> bounded(const char (&field)[N], int max)
{
    idtext<N> t;
    snprintf(t.text, N, "%.*s", max, field);
    return t;
}

// Cleans every entry of list with clean, then frees the entries.
template <class List, class Entry> void cleanup_entries(List *list, void (*clean)(Entry *))
{
    if (list == nullptr || list->entries == nullptr) return;
    for (uint32_t i = 0; i < list->count; i++)
        clean(&list->entries[i]);
    free(list->entries);
    list->entries = nullptr;
}

// The frame of an export around its REST call: the call's failure under record
// (null: the failure itself), anything thrown as text.
template <class Call> int32_t rest_call(Traced &t, int line, const char *record, const char *text, Call call)
{
    try {
        ZQRestApi api;
        t.called = true;
        call(api);
        return ZQV_OK;
    } catch (const errfailure &x) {
        return failed(line, reported(x), record);
    } catch (...) { // the guard of every entry point that calls through rest_call: a C caller takes a code
        return exception(line, text);
    }
}

// The usual frame of an export: the arguments it needs, the session, then the REST call.
template <class Call>
int32_t checked_call(Traced &t, int line, zqv_session_t session, std::initializer_list<needed> args,
                     const char *record, const char *text, Call call)
{
    if (int32_t rc = require(line, args); rc != ZQV_OK) return rc;
    if (session == nullptr) return null_session(line, "invalid session id");
    return rest_call(t, line, record, text, call);
}

} // namespace

int zqv_device_get_info(zqv_session_t session, const zqv_device_obj_id_t *device, zqv_device_info *info)
{
    Traced t(__func__, __LINE__);
    return checked_call(t, __LINE__, session, {{device, "device_obj_id"}, {info, "disk_device_info"}},
                        "Unable to get vdisk info due to invalid session id",
                        "Exception, unable to get vdisk info", [&](ZQRestApi &api) {
                            uint32_t state = 0;
                            return api.zqrest_get_vdisk_info(nullptr, bounded(device->wwn, 64).text,
                                                             session_of(session), info, &state);
                        });
}

int zqv_device_get_state(zqv_session_t session, const zqv_device_obj_id_t *device, uint32_t *state)
{
    Traced t(__func__, __LINE__);
    if (int32_t rc = require(__LINE__, {{device, "device_obj_id"}, {state, "state"}}); rc != ZQV_OK)
        return rc;
    if (session == nullptr) return null_session(__LINE__, "invalid session id");
    zqv_device_info scratch;
    memset(&scratch, 0, sizeof scratch);
    ZQRestApi api;
    try {
        t.called = true;
        api.zqrest_get_vdisk_info(nullptr, bounded(device->wwn, 64).text, session_of(session), &scratch,
                                  state);
        api.zqv_cleanup_device_info(&scratch);
        return ZQV_OK;
    } catch (const errfailure &x) {
        api.zqv_cleanup_device_info(&scratch);
        return failed(__LINE__, reported(x), nullptr);
    } catch (...) { // the scratch record is freed and a code returned: a C caller takes no throw
        api.zqv_cleanup_device_info(&scratch);
        return exception(__LINE__, "Exception, unable to get vdisk info");
    }
}

int zqv_device_set_state(zqv_session_t session, const zqv_device_obj_id_t *device, uint32_t state)
{
    Traced t(__func__, __LINE__);
    return checked_call(t, __LINE__, session, {{device, "device_obj_id"}}, "Unable to set device state",
                        "Exception, unable to set device state", [&](ZQRestApi &api) {
                            return api.zqrest_vdisk_set_state(nullptr, session_of(session), device, state);
                        });
}

int zqv_device_get_list(zqv_session_t session, const zqv_pool_obj_id_t *pool,
                        const zqv_device_group_obj_id_t *group, const void *, zqv_device_list *list)
{
    Traced t(__func__, __LINE__);
    return checked_call(
        t, __LINE__, session,
        {{group, "device_group_obj_id"}, {pool, "pool_obj_id"}, {list, "disk_device_list"}},
        "Unable to get device list", "Exception, unable to get device list", [&](ZQRestApi &api) {
            return api.zqrest_device_get_list(nullptr, session_of(session), pool, group, list);
        });
}

void zqv_cleanup_device_info(zqv_device_info *info)
{
    ZQRestApi().zqv_cleanup_device_info(info);
}

void zqv_cleanup_device_list(zqv_device_list *list)
{
    cleanup_entries(list, zqv_cleanup_device_info);
}

int zqv_device_group_get_info(zqv_session_t session, const zqv_device_group_obj_id_t *group,
                              zqv_device_group_info *info)
{
    Traced t(__func__, __LINE__);
    return checked_call(
        t, __LINE__, session, {{group, "device_group_obj_id"}, {info, "disk_device_group_info"}},
        "Unable to get vdisk info due to invalid session id", "Exception, unable to get device group info",
        [&](ZQRestApi &api) {
            return api.zqrest_device_group_get_info(nullptr, session_of(session), group, info);
        });
}

int zqv_device_group_get_list(zqv_session_t session, const zqv_pool_obj_id_t *pool, const void *,
                              zqv_device_group_list *list)
{
    Traced t(__func__, __LINE__);
    return checked_call(t, __LINE__, session, {{pool, "pool_obj_id"}, {list, "disk_device_group_list"}},
                        "Unable to get device group list", "Exception, unable to get device group list",
                        [&](ZQRestApi &api) {
                            return api.zqrest_device_group_get_list(nullptr, session_of(session), pool, list);
                        });
}

void zqv_cleanup_device_group_info(zqv_device_group_info *info)
{
    if (info == nullptr || info->properties == nullptr) return;
    zqrest_free_kvmdata_list(info->properties);
    info->properties = nullptr;
}

void zqv_cleanup_device_group_list(zqv_device_group_list *list)
{
    cleanup_entries(list, zqv_cleanup_device_group_info);
}

int zqv_static_image_get_info(zqv_session_t session, const zqv_stimg_obj_id_t *image,
                              zqv_static_image_info *info)
{
    Traced t(__func__, __LINE__);
    return checked_call(
        t, __LINE__, session, {{image, "static_image_obj_guid_id"}, {info, "disk_static_info_info"}}, nullptr,
        "Exception, unable to get vdisk info", [&](ZQRestApi &api) {
            return api.zqrest_static_image_get_info(nullptr, *session_of(session), image, info);
        });
}

int zqv_static_image_get_list(zqv_session_t session, const void *, const void *, const void *, const void *,
                              const void *, const void *, zqv_static_image_list *list)
{
    Traced t(__func__, __LINE__);
    if (session == nullptr) return null_session(__LINE__, "invalid session id");
    if (int32_t rc = require(__LINE__, {{list, "static_image_list"}}); rc != ZQV_OK) return rc;
    try {
        ZQRestApi api;
        t.called = true;
        api.zqrest_static_image_get_list(nullptr, *session_of(session), list);
        return ZQV_OK;
    } catch (const errfailure &x) {
        return stored(x);
    } catch (...) { // a C entry point: a code, never a throw
        return exception(__LINE__, "Exception, unable to get static image list");
    }
}

int zqv_static_image_create(zqv_session_t session, const zqv_device_obj_id_t *src_device, const void *,
                            const void *, zqv_stimg_obj_id_t *image)
{
    Traced t(__func__, __LINE__);
    if (session == nullptr) return null_session(__LINE__, "invalid session id");
    if (src_device == nullptr)
        return missing(__LINE__, "invalid source object id specified", "Invalid argument: src_device_obj_id",
                       true);
    if (image == nullptr)
        return missing(__LINE__, "invalid static image object", "Invalid argument: stimg_obj_id", true);
    return rest_call(t, __LINE__, "Unable to create static image due to invalid session id",
                     "Exception, unable to create static image", [&](ZQRestApi &api) {
                         return api.zqrest_create_static_image(nullptr, bounded(src_device->wwn, 64).text,
                                                               image, *session_of(session));
                     });
}

int zqv_static_image_destroy(zqv_session_t session, const zqv_stimg_obj_id_t *image)
{
    Traced t(__func__, __LINE__);
    if (image == nullptr)
        return missing(__LINE__, "Invalid argument", "Invalid argument: stimg_obj_guid_id", false);
    if (session == nullptr) return null_session(__LINE__, "invalid session id");
    return rest_call(t, __LINE__, "Unable to delete static image", "Exception, unable to delete static image",
                     [&](ZQRestApi &api) {
                         return api.zqrest_delete_static_image(nullptr, *session_of(session),
                                                               bounded(image->guid, 80).text);
                     });
}

int zqv_static_image_instantiate(zqv_session_t session, const zqv_stimg_obj_id_t *image,
                                 const zqv_device_obj_id_t *dst_device)
{
    Traced t(__func__, __LINE__);
    return checked_call(
        t, __LINE__, session, {{dst_device, "dst_device_obj_id"}, {image, "stimg_obj_guid_id"}},
        "Unable to instantiate static image", "Exception, unable to instantiate static image",
        [&](ZQRestApi &api) {
            return api.zqrest_vdisk_instantiate_static_image(nullptr, session_of(session), image, dst_device);
        });
}

int zqv_static_image_uninstantiate(zqv_session_t session, const zqv_device_obj_id_t *device)
{
    Traced t(__func__, __LINE__);
    return checked_call(
        t, __LINE__, session, {{device, "device_obj_id"}}, "Unable to uninstantiate static image",
        "Exception, unable to uninstantiate static image", [&](ZQRestApi &api) {
            return api.zqrest_vdisk_uninstantiate_static_image(nullptr, session_of(session), device);
        });
}

int zqv_static_image_kvmdata_set(zqv_session_t session, const zqv_stimg_obj_id_t *image,
                                 const zqv_vdisk_kvmdata_list *list)
{
    Traced t(__func__, __LINE__);
    return checked_call(t, __LINE__, session,
                        {{image, "static_image_obj_id"}, {list, "static_image_kvmdata_list"}},
                        "Unable to set static image kvm data due to invalid session id",
                        "Exception, unable to set static image kvm data", [&](ZQRestApi &api) {
                            return api.zqrest_static_image_kvmdata_set(nullptr, *session_of(session),
                                                                       bounded(image->guid, 80).text, list);
                        });
}

int zqv_device_group_kvmdata_set(zqv_session_t session, const zqv_device_group_obj_id_t *group,
                                 const zqv_vdisk_kvmdata_list *list)
{
    Traced t(__func__, __LINE__);
    return checked_call(t, __LINE__, session,
                        {{group, "device_group_obj_id"}, {list, "device_group_kvmdata_list"}},
                        "Unable to set static image kvm data due to invalid session id",
                        "Exception, unable to set static image kvm data", [&](ZQRestApi &api) {
                            return api.zqrest_device_group_kvmdata_set(nullptr, *session_of(session),
                                                                       bounded(group->guid, 80).text, list);
                        });
}

int zqv_device_kvmdata_set(zqv_session_t session, const zqv_device_obj_id_t *device,
                           const zqv_vdisk_kvmdata_list *list)
{
    Traced t(__func__, __LINE__);
    return checked_call(t, __LINE__, session, {{device, "device_obj_id"}, {list, "device_kvmdata_list"}},
                        "Unable to set device kvm data due to invalid session id",
                        "Exception, unable to set device kvm data", [&](ZQRestApi &api) {
                            return api.zqrest_device_kvmdata_set(nullptr, *session_of(session),
                                                                 bounded(device->wwn, 64).text, list);
                        });
}

int zqv_device_kvmdata_remove(zqv_session_t session, const zqv_device_obj_id_t *device,
                              const zqv_vdisk_kvmdata_list *list)
{
    Traced t(__func__, __LINE__);
    return checked_call(t, __LINE__, session, {{device, "device_obj_id"}, {list, "device_kvmdata_list"}},
                        "Unable to remove device kvm data", "Exception, unable to remove device kvm data",
                        [&](ZQRestApi &api) {
                            return api.zqrest_vdisk_kvmdata_remove(nullptr, session_of(session), device,
                                                                   list);
                        });
}

void zqv_cleanup_static_image_info(zqv_static_image_info *info)
{
    ZQRestApi().zqv_cleanup_static_image_info(info);
}

void zqv_cleanup_static_image_list(zqv_static_image_list *list)
{
    ZQRestApi().zqv_cleanup_static_image_list(list);
}

// The exports that do nothing, one definition each from the header's table.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define ZQV_DEFINE_NOOP(name, params)                                                                        \
    int name params                                                                                          \
    {                                                                                                        \
        return 0;                                                                                            \
    }
#define ZQV_DEFINE_VOID_NOOP(name, params)                                                                   \
    void name params {}
ZQV_NOOP_EXPORTS(ZQV_DEFINE_NOOP)
ZQV_VOID_NOOP_EXPORTS(ZQV_DEFINE_VOID_NOOP)
#undef ZQV_DEFINE_NOOP
#undef ZQV_DEFINE_VOID_NOOP
#pragma GCC diagnostic pop

int zqv_zqos_compatible(zqv_session_t, const char *, const char *, const void *, unsigned char *compatible)
{
    if (compatible != nullptr) *compatible = 1;
    return 0;
}
