// The REST client's virtual-disk operations: devices, device groups, static
// images (lookup, details, the paged listing with its detail workers, create,
// delete, instantiate, uninstantiate), key/value metadata and retention lock.
// Every name from a caller goes into a path percent-encoded, so it can only
// ever be the one segment or filter value it stands for.
#include "ZQVDiskSDK/ZQRestapi/ZQRestApi.h"
#include "ZQVDiskSDK/ZQRestapi/ZQRestJson.h"
#include "liblocal/debug.h"
#include "liblocal/kp_structext.h"

#include <algorithm>
#include <boost/thread/thread.hpp>
#include <curl/curl.h>
#include <limits.h>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

using namespace zqrest;

static const char SOURCE[] = "ZQVDiskSDK/ZQRestapi/ZQRestVdisk";
// Every path names the appliance system "0".
static const char SYSTEM_ID[] = "0";
static const size_t MAX_PATH = 1024;
static const unsigned LISTING_WORKERS = 8;

std::string zqrest_encode_segment(const char *text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; p++) {
        // ASCII letters and digits only: isalnum would take a locale's letters above 0x7f.
        if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '-' ||
            *p == '.' || *p == '_' || *p == '~') {
            out += static_cast<char>(*p);
        } else {
            out += '%';
            out += hex[*p >> 4];
            out += hex[*p & 15];
        }
    }
    return out;
}

namespace
{

// An answer that cannot be read where the operation needs one; the exports answer it as unexpected.
struct Unreadable : ufailure {
    Unreadable() : ufailure(ZQV_ERR_UNEXPECTED, "Unable to load the response due to an internal error.") {}
};

// Keeps e (freed here) as the failure an operation throws once its answer is read.
void defer(std::optional<errfailure> &slot, errinfo *e)
{
    slot.emplace(e);
    err_free(e);
}

// Forms a path; false when it would reach MAX_PATH characters.
bool form(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool form(std::string &out, const char *fmt, ...)
{
    char buf[MAX_PATH];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return false;
    out = buf;
    return true;
}

void replace_all(std::string &s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// At most limit characters of text into field, always terminated within it.
void set_text(char *field, size_t size, size_t limit, const char *text)
{
    memset(field, 0, size);
    size_t n = strnlen(text, std::min(limit, size - 1));
    memcpy(field, text, n);
}
template <size_t N> void set_text(char (&field)[N], const char *text, size_t limit = 64)
{
    set_text(field, N, limit, text);
}
// A text field of a caller's record, read no further than limit characters.
template <size_t N> std::string field_text(const char (&field)[N], size_t limit)
{
    return std::string(field, strnlen(field, std::min(limit, N)));
}

const char *text_or_null(json_t *obj, const char *key)
{
    json_t *v = json_is_object(obj) ? json_object_get(obj, key) : nullptr;
    return json_is_string(v) ? json_string_value(v) : nullptr;
}

// A JSON number as an unsigned integer, the fraction dropped.
uint64_t as_unsigned(json_t *v)
{
    if (json_is_integer(v)) return static_cast<uint64_t>(json_integer_value(v));
    if (json_is_real(v)) {
        double d = json_real_value(v);
        if (d >= 0 && d < 18446744073709551615.0) return static_cast<uint64_t>(d);
    }
    return 0;
}

zqv_vdisk_kvmdata_list *new_list()
{
    auto *l = static_cast<zqv_vdisk_kvmdata_list *>(calloc(1, sizeof(zqv_vdisk_kvmdata_list)));
    if (l == nullptr) throw std::bad_alloc();
    return l;
}

void free_entries(zqv_vdisk_kvmdata_list *list)
{
    if (list->entries != nullptr) {
        for (uint32_t i = 0; i < list->count; i++) {
            free(list->entries[i].key);
            free(list->entries[i].value);
            list->entries[i].key = nullptr;
            list->entries[i].value = nullptr;
        }
        free(list->entries);
        list->entries = nullptr;
    }
}

// A "property" array into list: one entry of kind 2 per element, in order.
// An element without "key" and "value" texts keeps its entry zeroed.
void read_properties(json_t *array, zqv_vdisk_kvmdata_list *list)
{
    free_entries(list);
    list->count = 0;
    size_t n = json_array_size(array);
    if (n > UINT32_MAX) n = UINT32_MAX;
    if (n == 0) return;
    list->entries = static_cast<zqv_vdisk_kvmdata *>(calloc(n, sizeof(zqv_vdisk_kvmdata)));
    if (list->entries == nullptr) throw std::bad_alloc();
    list->count = static_cast<uint32_t>(n);
    for (size_t i = 0; i < n; i++) {
        json_t *e = json_array_get(array, i);
        const char *key = text_or_null(e, "key");
        json_t *value = json_is_object(e) ? json_object_get(e, "value") : nullptr;
        if (key == nullptr || !json_is_string(value)) {
            if (KP_DEBUG_ON(9))
                debugprintf("DEBUG : property element %zu has no key or value text, skipped.\n", i);
            continue;
        }
        zqv_vdisk_kvmdata &d = list->entries[i];
        size_t len = json_string_length(value);
        if (len > UINT32_MAX - 1) continue;
        d.key = strdup(key);
        d.value = static_cast<char *>(calloc(len + 1, 1));
        if (d.key == nullptr || d.value == nullptr) throw std::bad_alloc();
        memcpy(d.value, json_string_value(value), len);
        d.value_len = static_cast<uint32_t>(len);
        d.kind = 2;
    }
}

// Reads "geometry" into the three fields named alike; true when it was an object.
template <typename Rec> bool read_geometry(json_t *geometry, Rec *r)
{
    if (!json_is_object(geometry)) return false;
    const char *key;
    json_t *v;
    json_object_foreach(geometry, key, v)
    {
        if (v == nullptr) break;
        if (strcasecmp(key, "num_heads") == 0)
            r->num_heads = static_cast<uint32_t>(as_unsigned(v));
        else if (strcasecmp(key, "num_cylinders") == 0)
            r->num_cylinders = as_unsigned(v);
        else if (strcasecmp(key, "sectors_per_track") == 0)
            r->sectors_per_track = static_cast<uint32_t>(as_unsigned(v));
    }
    return true;
}

const char *state_name(uint32_t state)
{
    switch (state) {
    case 0:
        return "not-ready";
    case 1:
        return "read-only";
    case 2:
        return "read-write";
    default:
        return "";
    }
}

void get(ZQRestSession &session, const char *ca, const std::string &path, ZQRestResponse &r)
{
    return zqrest_send_request(session, CURL_GET, path.c_str(), ca, nullptr, r);
}

// Walks a static image's detail answer into info, with st carrying "details" and "code".
void read_detail(json_t *obj, zqv_static_image_info *info, Status &st, bool list_entry)
{
    walk(obj, st, [&](const char *key, json_t *value) {
        const char *text = json_is_string(value) ? json_string_value(value) : nullptr;
        if (strcasecmp(key, "wwnn") == 0 || strcasecmp(key, "guid") == 0) {
            if (text) set_text(info->guid, text, 80);
        } else if (strcasecmp(key, "name") == 0) {
            if (text) set_text(info->name, text);
        } else if (strcasecmp(key, "pool_name") == 0) {
            if (text) set_text(info->pool_name, text);
        } else if (strcasecmp(key, "devgrp_name") == 0) {
            if (text) set_text(info->devgrp_name, text);
        } else if (strcasecmp(key, "device_name") == 0) {
            if (text) set_text(info->device_name, text);
        } else if (strcasecmp(key, "geometry") == 0) {
            if (read_geometry(value, info))
                info->size =
                    static_cast<uint64_t>(info->sectors_per_track) * info->num_heads * info->num_cylinders;
        } else if (strcasecmp(key, "property") == 0) {
            if (info->properties == nullptr) {
                if (!list_entry) return true;
                info->properties = new_list();
            }
            if (json_is_array(value)) read_properties(value, info->properties);
        }
        return true;
    });
}

void too_long_vdisk()
{
    return errfailure::raise(
        msg_create(189841, 13000, "Unable to create a vdisk url because the url has too many characters.\n"));
}

// The set body of the metadata calls; empty when an entry is not UTF-8 text.
std::string kvm_set_body(const zqv_vdisk_kvmdata_list *list, bool lock_handle)
{
    Json body(json_object());
    json_t *request = json_object();
    json_t *props = json_array();
    if (!body || request == nullptr || props == nullptr) throw std::bad_alloc();
    json_object_set_new(body.get(), "operation", json_string("kvm-set-clear"));
    json_object_set_new(body.get(), "kvm_set_clear_request", request);
    if (lock_handle) json_object_set_new(request, "lock_handle", json_integer(0));
    json_object_set_new(request, "property", props);
    for (uint32_t i = 0; i < list->count; i++) {
        const zqv_vdisk_kvmdata &d = list->entries[i];
        json_t *key = json_string(d.key != nullptr ? d.key : "");
        json_t *value = d.value != nullptr ? json_stringn(d.value, d.value_len) : json_string("");
        json_t *item = json_object();
        if (key == nullptr || value == nullptr || item == nullptr) {
            json_decref(key);
            json_decref(value);
            json_decref(item);
            return std::string();
        }
        json_object_set_new(item, "key", key);
        json_object_set_new(item, "value", value);
        json_array_append_new(props, item);
    }
    char *text = json_dumps(body.get(), JSON_COMPACT | JSON_PRESERVE_ORDER);
    if (text == nullptr) throw std::bad_alloc();
    std::string out = text;
    free(text);
    return out;
}

std::shared_mutex &listing_lock()
{
    static std::shared_mutex *lock = new std::shared_mutex;
    return *lock;
}
// The claim of one listing's worker phase; only used under the listing lock.
std::unique_ptr<std::mutex> claim_mutex;
long claim_index = -1;

} // namespace

// ---- key/value metadata lists ----

void zqrest_free_kvmdata_list(zqv_vdisk_kvmdata_list *list)
{
    if (list == nullptr) return;
    free_entries(list);
    free(list);
}

zqv_vdisk_kvmdata_list *copy_zqv_kvmdata_list(const zqv_vdisk_kvmdata_list *src)
{
    if (src == nullptr) return nullptr;
    auto *l = static_cast<zqv_vdisk_kvmdata_list *>(calloc(1, sizeof(zqv_vdisk_kvmdata_list)));
    if (l == nullptr) return nullptr;
    l->count = src->count;
    if (src->count == 0) return l;
    l->entries = static_cast<zqv_vdisk_kvmdata *>(calloc(src->count, sizeof(zqv_vdisk_kvmdata)));
    if (l->entries == nullptr) {
        l->count = 0;
        return l;
    }
    if (src->entries == nullptr) return l;
    for (uint32_t i = 0; i < src->count; i++) {
        const zqv_vdisk_kvmdata &s = src->entries[i];
        zqv_vdisk_kvmdata &d = l->entries[i];
        if (s.value_len == 0 || s.value == nullptr) break;
        d.value = static_cast<char *>(calloc(static_cast<size_t>(s.value_len) + 1, 1));
        if (d.value == nullptr) break;
        d.kind = s.kind;
        d.key = s.key != nullptr ? strdup(s.key) : nullptr;
        d.value_len = s.value_len;
        memcpy(d.value, s.value, s.value_len);
    }
    return l;
}

void ZQRestApi::zqv_cleanup_static_image_info(zqv_static_image_info *info)
{
    if (info == nullptr || info->properties == nullptr) return;
    zqrest_free_kvmdata_list(info->properties);
    info->properties = nullptr;
}

void ZQRestApi::zqv_cleanup_static_image_list(zqv_static_image_list *list)
{
    if (list == nullptr || list->entries == nullptr) return;
    for (uint32_t i = 0; i < list->count; i++)
        zqv_cleanup_static_image_info(&list->entries[i]);
    free(list->entries);
    list->entries = nullptr;
}

void ZQRestApi::zqv_cleanup_device_info(zqv_device_info *info)
{
    if (info == nullptr || info->properties == nullptr) return;
    zqrest_free_kvmdata_list(info->properties);
    info->properties = nullptr;
}

// ---- devices ----

void zqrest_read_vdisk_info(const std::string &body, const char *wwn, zqv_device_info *info, uint32_t *state)
{
    Json obj = load_object(body);
    if (!obj) return unloadable();
    if (info->properties == nullptr) info->properties = new_list();
    Status st(-1);
    walk(obj.get(), st, [&](const char *key, json_t *value) {
        const char *text = json_is_string(value) ? json_string_value(value) : nullptr;
        if (strcasecmp(key, "wwnn") == 0) {
            if (text) set_text(info->wwnn, text);
        } else if (strcasecmp(key, "name") == 0) {
            if (text) set_text(info->name, text);
        } else if (strcasecmp(key, "guid") == 0) {
            if (text) set_text(info->guid, text, 80);
        } else if (strcasecmp(key, "pool_name") == 0) {
            if (text) set_text(info->pool_name, text);
        } else if (strcasecmp(key, "devgrp_name") == 0) {
            if (text) set_text(info->devgrp_name, text);
        } else if (strcasecmp(key, "state") == 0) {
            if (text && state) {
                if (strcmp(text, "read-write") == 0)
                    *state = 2;
                else if (strcmp(text, "not-ready") == 0)
                    *state = 0;
                else if (strcmp(text, "read-only") == 0)
                    *state = 1;
            }
        } else if (strcasecmp(key, "geometry") == 0) {
            if (read_geometry(value, info))
                info->size =
                    static_cast<uint64_t>(info->num_heads * info->sectors_per_track) * info->num_cylinders;
        } else if (strcasecmp(key, "property") == 0) {
            if (json_is_array(value)) read_properties(value, info->properties);
        }
        return true;
    });
    if (st.has_code)
        return errfailure::raise(msg_create(189842, 13000,
                                            "Unable to retrieve vdisk info of WWN %s , error - %s\n",
                                            STX_KIND_TEXT, wwn, STX_KIND_TEXT, st.details.c_str()));
}

void ZQRestApi::zqrest_get_vdisk_info(const char *ca, const char *wwn, ZQRestSession *session,
                                      zqv_device_info *info, uint32_t *state)
{
    if (info != nullptr) info->properties = new_list();
    if (wwn == nullptr || session == nullptr || info == nullptr)
        return errfailure::raise(msg_create(189840, 13000, "WWN  or session can not be NULL.\n"));
    std::string path;
    if (!form(path, "rest/v2.0/zq-systems/%s/protocols/vdisk/devices/%s", SYSTEM_ID,
              zqrest_encode_segment(wwn).c_str()))
        return too_long_vdisk();
    ZQRestResponse r;
    get(*session, ca, path, r);
    return zqrest_read_vdisk_info(r.body, wwn, info, state);
}

void ZQRestApi::zqrest_vdisk_set_state(const char *ca, ZQRestSession *session,
                                       const zqv_device_obj_id_t *device, uint32_t state)
{
    if (device == nullptr || session == nullptr)
        return errfailure::raise(msg_create(189840, 13000, "device_obj_id  or session can not be NULL.\n"));
    std::string path;
    if (!form(path, "rest/v2.0/zq-systems/%s/protocols/vdisk/devices/%s", SYSTEM_ID,
              zqrest_encode_segment(field_text(device->wwn, 64).c_str()).c_str()))
        return errfailure::raise(msg_create(
            189841, 13000, "Unable to create a vdisk device url because the url has too many characters.\n"));
    char body[2048];
    int n = snprintf(body, sizeof body,
                     "{\"vdisk_device_modify_2_0\":{\"operation\":\"rw-state-set\",\"rw_state_request\":"
                     "{\"new_state\":\"%s\"}}}",
                     state_name(state));
    if (n < 0 || static_cast<size_t>(n) >= sizeof body)
        return errfailure::raise(
            msg_create(189745, 13000,
                       "Unable to create device set state request payload because payload has too many "
                       "characters.\n"));
    ZQRestResponse r;
    zqrest_send_request(*session, CURL_PUT, path.c_str(), ca, body, r);
    Json obj = load_object(r.body);
    if (!obj) return unloadable();
    Status st(0);
    walk(obj.get(), st);
    if (st.members > 0 && st.code != 0)
        return errfailure::raise(msg_create(189739, 13000, "Unable to set device state for %s.\n",
                                            STX_KIND_TEXT, st.details.c_str()));
}

void ZQRestApi::zqrest_device_get_list(const char *ca, ZQRestSession *session, const zqv_pool_obj_id_t *pool,
                                       const zqv_device_group_obj_id_t *group, zqv_device_list *list)
{
    if (pool == nullptr || session == nullptr || group == nullptr)
        return errfailure::raise(
            msg_create(189840, 13000, "pool_obj_id or session or device_group_obj_id can not be NULL.\n"));
    if (list == nullptr)
        return errfailure::raise(msg_create(189840, 13000, "device list can not be NULL.\n"));
    std::string path;
    if (!form(path, "rest/v2.0/zq-systems/%s/protocols/vdisk/devices?filter=devgrp_name=%s and pool_name=%s",
              SYSTEM_ID, zqrest_encode_segment(field_text(group->name, 64).c_str()).c_str(),
              zqrest_encode_segment(field_text(pool->name, 64).c_str()).c_str()))
        return errfailure::raise(
            msg_create(189841, 13000,
                       "Unable to create a vdisk devices url because the url has too many characters.\n"));
    replace_all(path, " ", "%20");
    replace_all(path, "devgrp_name=", "devgrp_name%3D");
    replace_all(path, "pool_name=", "pool_name%3D");
    ZQRestResponse r;
    get(*session, ca, path, r);
    Json obj = load_object(r.body);
    if (!obj) return unloadable();
    Status st(0);
    bool done = false, read = false;
    walk(obj.get(), st, [&](const char *key, json_t *value) {
        if (done || strcasecmp(key, "device") != 0) return !done;
        // names match with case ignored: the member met again in another case is not read over the first
        if (read || !json_is_array(value)) return true;
        read = true;
        size_t n = std::min<size_t>(json_array_size(value), UINT32_MAX);
        list->count = static_cast<uint32_t>(n);
        if (n == 0) {
            done = true;
            return false;
        }
        list->entries = static_cast<zqv_device_info *>(calloc(n, sizeof(zqv_device_info)));
        if (list->entries == nullptr) errfailure::raise(msg_create(3, 13000, "Failed to allocate memory.\n"));
        for (size_t i = 0; i < n; i++) {
            json_t *e = json_array_get(value, i);
            const char *id = text_or_null(e, "id");
            const char *name = text_or_null(e, "name");
            if (id == nullptr || name == nullptr || *id == '\0' || *name == '\0') {
                if (KP_DEBUG_ON(9))
                    debugprintf("DEBUG : device element %zu has no id or name text, skipped.\n", i);
                continue;
            }
            zqv_device_info tmp;
            memset(&tmp, 0, sizeof tmp);
            try {
                zqrest_get_vdisk_info(ca, id, session, &tmp, nullptr);
            } catch (const errfailure &) {
                zqrest_free_kvmdata_list(tmp.properties);
                throw;
            }
            zqv_device_info &d = list->entries[i];
            memcpy(d.wwnn, tmp.wwnn, sizeof d.wwnn);
            memcpy(d.name, tmp.name, sizeof d.name);
            memcpy(d.guid, tmp.guid, sizeof d.guid);
            memcpy(d.pool_name, tmp.pool_name, sizeof d.pool_name);
            memcpy(d.devgrp_name, tmp.devgrp_name, sizeof d.devgrp_name);
            d.size = tmp.size;
            d.sectors_per_track = tmp.sectors_per_track;
            d.num_heads = tmp.num_heads;
            d.num_cylinders = tmp.num_cylinders;
            d.properties = copy_zqv_kvmdata_list(tmp.properties);
            zqrest_free_kvmdata_list(tmp.properties);
        }
        return true;
    });
    if (done) return;
    if (st.code != 0)
        return errfailure::raise(msg_create(189739, 13000, "Unable to get device list for %s.\n",
                                            STX_KIND_TEXT, st.details.c_str()));
}

// ---- device groups ----

void ZQRestApi::zqrest_device_group_get_info(const char *ca, ZQRestSession *session,
                                             const zqv_device_group_obj_id_t *group,
                                             zqv_device_group_info *info)
{
    if (group == nullptr || session == nullptr || info == nullptr)
        return errfailure::raise(
            msg_create(191181, 13000, "device_group_obj_id or session can not be NULL.\n"));
    std::string path;
    if (!form(path, "rest/v2.0/zq-systems/%s/protocols/vdisk/device-groups?filter=name=%s and pool_name=%s",
              SYSTEM_ID, zqrest_encode_segment(field_text(group->name, 64).c_str()).c_str(),
              zqrest_encode_segment(field_text(group->pool_name, 64).c_str()).c_str()))
        return errfailure::raise(
            msg_create(191182, 13000, "Unable to create a vdisk url because MAX_URL_SIZE reached. URL : %s\n",
                       STX_KIND_TEXT, "rest/v2.0/zq-systems/0/protocols/vdisk/device-groups"));
    replace_all(path, " ", "%20");
    replace_all(path, "name=", "name%3D");
    replace_all(path, "pool_name=", "pool_name%3D");
    ZQRestResponse r;
    get(*session, ca, path, r);
    Json obj = load_object(r.body);
    if (!obj) return unloadable();
    Status st(0);
    std::string guid;
    walk(obj.get(), st, [&](const char *key, json_t *value) {
        if (strcasecmp(key, "device_group") == 0 && json_array_size(value) > 0) {
            const char *g = text_or_null(json_array_get(value, 0), "guid");
            if (g != nullptr) guid = g;
        }
        return true;
    });
    if (st.code != 0)
        return errfailure::raise(msg_create(189842, 13000, "Unable to get device group info - %s\n",
                                            STX_KIND_TEXT, st.details.c_str()));
    return zqrest_device_group_get_info(ca, session, guid.c_str(), info);
}

void ZQRestApi::zqrest_device_group_get_info(const char *ca, ZQRestSession *session, const char *guid,
                                             zqv_device_group_info *info)
{
    if (info != nullptr) info->properties = new_list();
    if (guid == nullptr || session == nullptr || info == nullptr)
        return errfailure::raise(msg_create(189840, 13000, "id  or session can not be NULL.\n"));
    std::string path;
    if (!form(path, "rest/v1.0/zq-systems/%s/protocols/vdisk/device-groups/%s", SYSTEM_ID,
              zqrest_encode_segment(guid).c_str()))
        return too_long_vdisk();
    ZQRestResponse r;
    get(*session, ca, path, r);
    Json obj = load_object(r.body);
    if (!obj) return unloadable();
    Status st(-1);
    walk(obj.get(), st, [&](const char *key, json_t *value) {
        const char *text = json_is_string(value) ? json_string_value(value) : nullptr;
        if (strcasecmp(key, "guid") == 0) {
            if (text) set_text(info->guid, text, 80);
        } else if (strcasecmp(key, "name") == 0) {
            if (text) set_text(info->name, text);
        } else if (strcasecmp(key, "pool_name") == 0) {
            if (text) set_text(info->pool_name, text);
        } else if (strcasecmp(key, "property") == 0) {
            if (json_is_array(value)) read_properties(value, info->properties);
        }
        return true;
    });
    if (st.has_code)
        return errfailure::raise(msg_create(189842, 13000,
                                            "Unable to retrieve device group info of WWN %s , error - %s\n",
                                            STX_KIND_TEXT, guid, STX_KIND_TEXT, st.details.c_str()));
}

void ZQRestApi::zqrest_device_group_get_list(const char *ca, ZQRestSession *session,
                                             const zqv_pool_obj_id_t *pool, zqv_device_group_list *list)
{
    if (pool == nullptr || session == nullptr)
        return errfailure::raise(msg_create(189840, 13000, "pool_obj_id  or session can not be NULL.\n"));
    if (list == nullptr)
        return errfailure::raise(msg_create(189840, 13000, "device group list can not be NULL.\n"));
    std::string path;
    if (!form(path, "rest/v2.0/zq-systems/%s/protocols/vdisk/device-groups?filter=pool_name=%s", SYSTEM_ID,
              zqrest_encode_segment(field_text(pool->name, 64).c_str()).c_str()))
        return too_long_vdisk();
    replace_all(path, "pool_name=", "pool_name%3D");
    ZQRestResponse r;
    get(*session, ca, path, r);
    Json obj = load_object(r.body);
    if (!obj) return unloadable();
    Status st(0);
    bool read = false;
    walk(obj.get(), st, [&](const char *key, json_t *value) {
        // names match with case ignored: the member met again in another case is not read over the first
        if (read || strcasecmp(key, "device_group") != 0 || !json_is_array(value)) return true;
        read = true;
        size_t n = std::min<size_t>(json_array_size(value), UINT32_MAX);
        list->count = static_cast<uint32_t>(n);
        if (n == 0) return false;
        list->entries = static_cast<zqv_device_group_info *>(calloc(n, sizeof(zqv_device_group_info)));
        if (list->entries == nullptr) errfailure::raise(msg_create(3, 13000, "Failed to allocate memory.\n"));
        for (size_t i = 0; i < n; i++) {
            json_t *e = json_array_get(value, i);
            const char *guid = text_or_null(e, "guid");
            const char *name = text_or_null(e, "name");
            if (guid == nullptr || name == nullptr || *guid == '\0' || *name == '\0') {
                if (KP_DEBUG_ON(9))
                    debugprintf("DEBUG : device group element %zu has no guid or name text, skipped.\n", i);
                continue;
            }
            zqv_device_group_info tmp;
            memset(&tmp, 0, sizeof tmp);
            try {
                zqrest_device_group_get_info(ca, session, guid, &tmp);
            } catch (const errfailure &) {
                zqrest_free_kvmdata_list(tmp.properties);
                throw;
            }
            zqv_device_group_info &d = list->entries[i];
            memcpy(d.pool_name, tmp.pool_name, sizeof d.pool_name);
            memcpy(d.name, tmp.name, sizeof d.name);
            memcpy(d.guid, tmp.guid, sizeof d.guid);
            d.properties = copy_zqv_kvmdata_list(tmp.properties);
            zqrest_free_kvmdata_list(tmp.properties);
        }
        return true;
    });
}

// ---- static images ----

void zqrest_read_static_image_detail(const std::string &body, zqv_static_image_info *info, bool list_entry)
{
    Json obj = load_object(body);
    if (!obj) return unloadable();
    Status st(-1);
    read_detail(obj.get(), info, st, list_entry);
    if (st.has_code)
        return errfailure::raise(msg_create(189842, 13000, "Unable to get static image info, error - %s\n",
                                            STX_KIND_TEXT, st.details.c_str()));
}

void ZQRestApi::zqrest_static_image_get_info(const char *ca, ZQRestSession &session,
                                             const zqv_stimg_obj_id_t *image, zqv_static_image_info *info)
{
    if (image == nullptr || info == nullptr)
        return errfailure::raise(
            msg_create(189840, 13000, "stimg_obj_id or static image info can not be NULL.\n"));
    info->properties = new_list();
    std::string guid = field_text(image->guid, 80);
    std::string name = field_text(image->name, 64);
    std::string path;
    bool fits;
    if (!guid.empty()) {
        if (KP_DEBUG_ON(9)) debugprintf("DEBUG : GUID is not Null, Getting static image by GUID.\n");
        fits = form(path, "rest/v2.0/zq-systems/%s/protocols/vdisk/static-images/%s", SYSTEM_ID,
                    zqrest_encode_segment(guid.c_str()).c_str());
    } else {
        fits = form(path, "rest/v2.0/zq-systems/%s/protocols/vdisk/static-images?filter=name=%s", SYSTEM_ID,
                    zqrest_encode_segment(name.c_str()).c_str());
    }
    if (!fits) return too_long_vdisk();
    replace_all(path, "name=", "name%3D");
    ZQRestResponse r;
    get(session, ca, path, r);
    Json obj = load_object(r.body);
    if (!obj) return unloadable();
    Status st(-1);
    std::string candGuid, candName;
    walk(obj.get(), st, [&](const char *key, json_t *value) {
        if (strcasecmp(key, "static_image") == 0) {
            size_t i;
            json_t *e;
            json_array_foreach(value, i, e)
            {
                const char *g = text_or_null(e, "guid");
                const char *n = text_or_null(e, "name");
                if (g == nullptr || n == nullptr) {
                    if (KP_DEBUG_ON(9))
                        debugprintf("DEBUG : static image element %zu has no guid or name text, skipped.\n",
                                    i);
                    continue;
                }
                candGuid = g;
                candName = n;
                if (candName == name) break;
            }
        } else if (strcasecmp(key, "id") == 0) {
            const char *g = text_or_null(obj.get(), "guid");
            const char *n = text_or_null(obj.get(), "name");
            if (g == nullptr || n == nullptr) {
                if (KP_DEBUG_ON(9))
                    debugprintf("DEBUG : static image answer has no guid or name text, skipped.\n");
                return true;
            }
            candGuid = g;
            candName = n;
            if (candName == name) return false;
        }
        return true;
    });
    if (candName.empty()) return errfailure::raise(msg_create(3, 13000, "Static image not found.\n"));
    if (!form(path, "rest/v3.0/zq-systems/%s/protocols/vdisk/static-images/%s", SYSTEM_ID,
              zqrest_encode_segment(candGuid.c_str()).c_str()))
        return too_long_vdisk();
    ZQRestResponse d;
    get(session, ca, path, d);
    Json detail = load_object(d.body);
    if (!detail) return unloadable();
    read_detail(detail.get(), info, st, false);
    if (st.has_code)
        return errfailure::raise(msg_create(189842, 13000, "Unable to get static image info, error - %s\n",
                                            STX_KIND_TEXT, st.details.c_str()));
}

void ZQRestApi::zqrest_static_image_details(const char *ca, ZQRestSession &session, int index,
                                            const char *guid, zqv_static_image_list *list)
{
    if (guid == nullptr || list == nullptr || list->entries == nullptr || index < 0 ||
        static_cast<uint32_t>(index) >= list->count)
        return errfailure::raise(msg_create(189840, 13000, "guid or list entry can not be NULL.\n"));
    std::string path;
    if (!form(path, "rest/v3.0/zq-systems/%s/protocols/vdisk/static-images/%s", SYSTEM_ID,
              zqrest_encode_segment(guid).c_str()))
        return too_long_vdisk();
    ZQRestResponse r;
    zqrest_set_worker_marker(true);
    try {
        get(session, ca, path, r);
    } catch (...) { // the thread leaves the worker's road whatever the request threw
        zqrest_set_worker_marker(false);
        throw;
    }
    zqrest_set_worker_marker(false);
    zqrest_read_static_image_detail(r.body, &list->entries[index], true);
}

void ZQRestApi::zqrest_static_image_workOrder(const char *ca, ZQRestSession session,
                                              std::vector<std::string> guids, zqv_static_image_list *list)
{
    for (;;) {
        long index;
        {
            std::lock_guard<std::mutex> hold(*claim_mutex);
            index = ++claim_index;
        }
        size_t limit = std::min<size_t>(guids.size(), list->count);
        if (index < 0 || static_cast<size_t>(index) >= limit) return;
        try {
            zqrest_static_image_details(ca, session, static_cast<int>(index), guids[index].c_str(), list);
        } catch (...) { // a worker thread's body: nothing may leave it; a failed entry stops the others
            zqrest_set_worker_marker(false);
            threads.interrupt_all();
            return;
        }
    }
}

void ZQRestApi::zqrest_static_image_get_list(const char *ca, ZQRestSession &session,
                                             zqv_static_image_list *list)
{
    if (list == nullptr)
        return errfailure::raise(msg_create(189840, 13000, "static image list can not be NULL.\n"));
    int page = 0;
    json_int_t sum = 0, total = 0;
    std::vector<std::string> guids;
    // A page that names a code ends the paging; its failure is thrown once the workers have read what came.
    bool refused = false;
    std::string refusal;
    for (;;) {
        std::string path;
        if (!form(path, "rest/v2.0/zq-systems/%s/protocols/vdisk/static-images?page=%d&size=200", SYSTEM_ID,
                  page))
            return too_long_vdisk();
        ZQRestResponse r;
        get(session, ca, path, r);
        Json obj = load_object(r.body);
        if (!obj) return unloadable();
        json_int_t pageEntries = 0;
        if (json_object_size(obj.get()) > 0) {
            Status st(-1);
            walk(obj.get(), st, [&](const char *key, json_t *value) {
                if (strcasecmp(key, "static_image") == 0) {
                    size_t i;
                    json_t *e;
                    json_array_foreach(value, i, e)
                    {
                        const char *g = text_or_null(e, "guid");
                        if (g == nullptr) {
                            if (KP_DEBUG_ON(9))
                                debugprintf(
                                    "DEBUG : static image element %zu of page %d has no guid, skipped.\n", i,
                                    page);
                            continue;
                        }
                        guids.push_back(g);
                    }
                } else if (strcasecmp(key, "paging_info") == 0 && json_is_object(value)) {
                    const char *k;
                    json_t *v;
                    json_object_foreach(value, k, v)
                    {
                        if (!json_is_integer(v)) continue;
                        if (strcasecmp(k, "total_entries") == 0) {
                            total = json_integer_value(v);
                        } else if (strcasecmp(k, "page_entries") == 0 && json_integer_value(v) > 0) {
                            pageEntries += json_integer_value(v);
                            sum += json_integer_value(v);
                        }
                    }
                }
                return true;
            });
            if (st.has_code) {
                refused = true;
                refusal = st.details;
                break;
            }
        }
        // A page that adds nothing would ask for the same total forever.
        if (total > sum && pageEntries > 0 && page < INT_MAX) {
            page++;
            continue;
        }
        break;
    }
    if (total > 0) {
        void *entries =
            total <= UINT32_MAX ? calloc(static_cast<size_t>(total), sizeof(zqv_static_image_info)) : nullptr;
        if (entries == nullptr)
            return errfailure::raise(msg_create(3, 13000, "Failed to allocate memory.\n"));
        list->count = static_cast<uint32_t>(total);
        list->entries = static_cast<zqv_static_image_info *>(entries);
    }

    CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
    if (rc != CURLE_OK)
        return errfailure::raise(msg_create(
            189726, 13000, "%s(%d): Unable to set up the curl global environment: %s.\n", STX_KIND_TEXT,
            SOURCE, STX_KIND_INT, std::to_string(__LINE__).c_str(), STX_KIND_TEXT, curl_easy_strerror(rc)));
    bool startFailed = false;
    {
        std::unique_lock<std::shared_mutex> hold(listing_lock());
        claim_mutex = std::make_unique<std::mutex>();
        claim_index = -1;
        std::vector<boost::thread *> started;
        for (unsigned i = 0; i < LISTING_WORKERS; i++) {
            try {
                started.push_back(threads.create_thread([this, ca, session, guids, list] {
                    zqrest_static_image_workOrder(ca, session, guids, list);
                }));
            } catch (...) { // the failure is carried: startFailed
                startFailed = true;
                break;
            }
        }
        // The group would otherwise keep eight ended threads per listing for the life of the process.
        for (boost::thread *t : started) {
            t->join();
            threads.remove_thread(t);
            delete t;
        }
        claim_mutex.reset();
    }
    curl_global_cleanup();
    if (startFailed)
        return errfailure::raise(
            msg_create(3, 5000, "Unable to start a worker thread of the static image listing.\n"));
    if (refused)
        errfailure::raise(msg_create(189842, 13000, "Unable to get static image list, error - %s\n",
                                     STX_KIND_TEXT, refusal.c_str()));
}

// ---- static image lifecycle ----

void ZQRestApi::zqrest_create_static_image(const char *ca, const char *src_wwn, zqv_stimg_obj_id_t *image,
                                           ZQRestSession &session)
{
    if (src_wwn == nullptr || image == nullptr)
        return errfailure::raise(
            msg_create(189840, 13000, "src_device_wwnn or stimg_obj_id can not be NULL.\n"));
    std::string body;
    {
        Json obj(json_object());
        json_t *arr = json_array();
        json_t *item = json_object();
        json_t *wwn = json_string(src_wwn);
        if (!obj || arr == nullptr || item == nullptr || wwn == nullptr) {
            json_decref(arr);
            json_decref(item);
            json_decref(wwn);
            return errfailure::raise(msg_create(189840, 13000, "src_device_wwnn is not valid text.\n"));
        }
        json_object_set_new(item, "src_device_wwnn", wwn);
        json_array_append_new(arr, item);
        json_object_set_new(obj.get(), "stimg_create", arr);
        char *text = json_dumps(obj.get(), JSON_COMPACT | JSON_PRESERVE_ORDER);
        if (text == nullptr) throw std::bad_alloc();
        body = text;
        free(text);
    }
    std::string path;
    form(path, "rest/v1.0/zq-systems/%s/protocols/vdisk/static-images", SYSTEM_ID);
    ZQRestResponse r;
    // A failed request or lookup does not end the creation: the answer's body still decides.
    std::optional<errfailure> result;
    try {
        zqrest_send_request(session, CURL_POST, path.c_str(), ca, body.c_str(), r);
    } catch (const errfailure &) {
        defer(result, msg_create(3, 5, "Error creating static image for ZQ WWN %s. ([%d] ).\n", STX_KIND_TEXT,
                                 src_wwn, STX_KIND_INT, "0"));
    }
    Json obj = load_object(r.body);
    if (!obj) throw Unreadable();
    Status st(0);
    bool named = false;
    walk(obj.get(), st, [&](const char *key, json_t *value) {
        if (strcasecmp(key, "static_image") != 0) return true;
        size_t i;
        json_t *e;
        json_array_foreach(value, i, e)
        {
            const char *g = text_or_null(e, "guid");
            const char *n = text_or_null(e, "name");
            if (g == nullptr || n == nullptr) {
                if (KP_DEBUG_ON(9))
                    debugprintf("DEBUG : static image element %zu has no guid or name text, skipped.\n", i);
                continue;
            }
            set_text(image->guid, g, 80);
            set_text(image->name, n);
            named = true;
        }
        return true;
    });
    if (named) {
        zqv_static_image_info scratch;
        memset(&scratch, 0, sizeof scratch);
        try {
            zqrest_static_image_get_info(ca, session, image, &scratch);
            set_text(image->pool_name, field_text(scratch.pool_name, 64).c_str());
            set_text(image->devgrp_name, field_text(scratch.devgrp_name, 64).c_str());
            set_text(image->device_name, field_text(scratch.device_name, 64).c_str());
        } catch (const errfailure &) {
            defer(result, msg_create(3, 5, "Error getting static image information for Static Image %s.\n",
                                     STX_KIND_TEXT, field_text(image->name, 64).c_str()));
        }
        zqv_cleanup_static_image_info(&scratch);
    }
    if (st.code != 0)
        return errfailure::raise(
            msg_create(3, 13000, "Unable to create static image:%s.\n", STX_KIND_TEXT, st.details.c_str()));
    if (result) throw *result;
}

void ZQRestApi::zqrest_delete_static_image(const char *ca, ZQRestSession &session, const char *guid)
{
    if (guid == nullptr)
        return errfailure::raise(msg_create(189744, 13000, "Static image id can not be NULL.\n"));
    std::string path;
    if (!form(path, "rest/v1.0/zq-systems/%s/protocols/vdisk/static-images/%s", SYSTEM_ID,
              zqrest_encode_segment(guid).c_str()))
        return errfailure::raise(msg_create(
            189745, 13000, "Unable to create a static image url because the url has too many characters.\n"));
    ZQRestResponse r;
    zqrest_send_request(session, CURL_DELETE, path.c_str(), ca, nullptr, r);
    Json obj = load_object(r.body);
    if (!obj) return unloadable();
    Status st(0);
    walk(obj.get(), st);
    if (st.code != 0)
        return errfailure::raise(
            msg_create(3, 13000, "Unable to delete static image %s.\n", STX_KIND_TEXT, guid));
}

namespace
{
// PUT body to a device path and judge "code" (0 when absent) with failure's text.
void device_put(const char *ca, ZQRestSession &session, const zqv_device_obj_id_t *device,
                const std::string &body, const char *failure)
{
    std::string path;
    if (!form(path, "rest/v2.0/zq-systems/%s/protocols/vdisk/devices/%s", SYSTEM_ID,
              zqrest_encode_segment(field_text(device->wwn, 64).c_str()).c_str()))
        return errfailure::raise(msg_create(
            189841, 13000, "Unable to create a vdisk device url because the url has too many characters.\n"));
    ZQRestResponse r;
    zqrest_send_request(session, CURL_PUT, path.c_str(), ca, body.c_str(), r);
    Json obj = load_object(r.body);
    if (!obj) return unloadable();
    Status st(0);
    walk(obj.get(), st);
    if (st.code != 0)
        return errfailure::raise(msg_create(189739, 13000, failure, STX_KIND_TEXT, st.details.c_str()));
}

std::string compact(json_t *obj)
{
    char *text = json_dumps(obj, JSON_COMPACT | JSON_PRESERVE_ORDER);
    if (text == nullptr) throw std::bad_alloc();
    std::string out = text;
    free(text);
    return out;
}
} // namespace

void ZQRestApi::zqrest_vdisk_instantiate_static_image(const char *ca, ZQRestSession *session,
                                                      const zqv_stimg_obj_id_t *image,
                                                      const zqv_device_obj_id_t *device)
{
    if (image == nullptr || session == nullptr || device == nullptr)
        return errfailure::raise(
            msg_create(189840, 13000, "stimg_obj_id  or session or device_obj_id can not be NULL.\n"));
    zqv_static_image_info scratch;
    memset(&scratch, 0, sizeof scratch);
    try {
        zqrest_static_image_get_info(ca, *session, image, &scratch);
    } catch (const errfailure &) {
        zqv_cleanup_static_image_info(&scratch);
        throw;
    } catch (...) { // whatever else the details reader threw becomes the library's own failure
        zqv_cleanup_static_image_info(&scratch);
        errfailure::raise(msg_create(189736, 13000, "Unknown exception occurred.\n"));
    }
    Json body(json_object());
    json_t *inner = json_object();
    json_t *req = json_object();
    json_t *guid = json_string(field_text(scratch.guid, 80).c_str());
    zqv_cleanup_static_image_info(&scratch);
    if (!body || inner == nullptr || req == nullptr || guid == nullptr) {
        json_decref(inner);
        json_decref(req);
        json_decref(guid);
        return errfailure::raise(msg_create(3, 13000, "Unable to create the instantiate request payload.\n"));
    }
    json_object_set_new(body.get(), "vdisk_device_modify_2_0", inner);
    json_object_set_new(inner, "operation", json_string("instantiate"));
    json_object_set_new(inner, "inst_request", req);
    json_object_set_new(req, "lock_handle", json_integer(1));
    json_object_set_new(req, "static_image_guid", guid);
    return device_put(ca, *session, device, compact(body.get()),
                      "Unable to instantiate static image for %s.\n");
}

void ZQRestApi::zqrest_vdisk_uninstantiate_static_image(const char *ca, ZQRestSession *session,
                                                        const zqv_device_obj_id_t *device)
{
    if (device == nullptr || session == nullptr)
        return errfailure::raise(msg_create(189840, 13000, "device_obj_id  or session can not be NULL.\n"));
    return device_put(ca, *session, device,
                      "{\"vdisk_device_modify_2_0\":{\"operation\":\"uninstantiate\",\"uninst_request\":"
                      "{\"lock_handle\":0}}}",
                      "Unable to uninstantiate static image for %s.\n");
}

// ---- key/value metadata ----

namespace
{
void kvm_set(const char *ca, ZQRestSession &session, const char *form_text, const char *id,
             const zqv_vdisk_kvmdata_list *list, bool lock_handle)
{
    if (id == nullptr) return errfailure::raise(msg_create(189840, 13000, "ID cannot be NULL.\n"));
    if (list == nullptr || (list->count > 0 && list->entries == nullptr))
        return errfailure::raise(msg_create(189840, 13000, "kvm data list cannot be NULL.\n"));
    std::string path;
    if (!form(path, form_text, SYSTEM_ID, zqrest_encode_segment(id).c_str())) return too_long_vdisk();
    std::string body = kvm_set_body(list, lock_handle);
    if (body.empty())
        return errfailure::raise(
            msg_create(189840, 13000, "kvm data list holds a key or value that is not UTF-8 text.\n"));
    ZQRestResponse r;
    // A failed request is thrown only when the answer's body names no code of its own.
    std::optional<errfailure> result;
    try {
        zqrest_send_request(session, CURL_PUT, path.c_str(), ca, body.c_str(), r);
    } catch (const errfailure &) {
        defer(result, msg_create(3, 5, "Error setting device kvm data.\n"));
    }
    Json obj = load_object(r.body);
    if (!obj) throw Unreadable();
    Status st(-1);
    walk(obj.get(), st);
    if (st.has_code)
        return errfailure::raise(msg_create(189842, 13000, "Unable to set kvmdata error - %s\n",
                                            STX_KIND_TEXT, st.details.c_str()));
    if (result) throw *result;
}
} // namespace

void ZQRestApi::zqrest_static_image_kvmdata_set(const char *ca, ZQRestSession &session, const char *guid,
                                                const zqv_vdisk_kvmdata_list *list)
{
    return kvm_set(ca, session, "rest/v2.0/zq-systems/%s/protocols/vdisk/static-images/%s", guid, list,
                   false);
}

void ZQRestApi::zqrest_device_group_kvmdata_set(const char *ca, ZQRestSession &session, const char *guid,
                                                const zqv_vdisk_kvmdata_list *list)
{
    return kvm_set(ca, session, "rest/v2.0/zq-systems/%s/protocols/vdisk/device-groups/%s", guid, list,
                   false);
}

void ZQRestApi::zqrest_device_kvmdata_set(const char *ca, ZQRestSession &session, const char *wwn,
                                          const zqv_vdisk_kvmdata_list *list)
{
    return kvm_set(ca, session, "rest/v2.0/zq-systems/%s/protocols/vdisk/devices/%s", wwn, list, true);
}

void ZQRestApi::zqrest_vdisk_kvmdata_remove(const char *ca, ZQRestSession *session,
                                            const zqv_device_obj_id_t *device,
                                            const zqv_vdisk_kvmdata_list *list)
{
    if (device == nullptr || session == nullptr || list == nullptr ||
        (list->count > 0 && list->entries == nullptr))
        return errfailure::raise(
            msg_create(189840, 13000, "device_obj_id or session or kvmdata_list can not be NULL.\n"));
    std::string path;
    if (!form(path, "rest/v2.0/zq-systems/%s/protocols/vdisk/devices/%s", SYSTEM_ID,
              zqrest_encode_segment(field_text(device->wwn, 64).c_str()).c_str()))
        return errfailure::raise(msg_create(
            189841, 13000, "Unable to create a vdisk device url because the url has too many characters.\n"));
    static const char head[] = "{\"vdisk_device_modify_2_0\": {\"operation\": \"kvm-set-clear\", "
                               "\"kvm_set_clear_request\" : {\"property\": [";
    static const char tail[] = "]}}}";
    std::string text = head;
    for (uint32_t i = 0; i < list->count; i++) {
        json_t *k = json_string(list->entries[i].key != nullptr ? list->entries[i].key : "");
        char *quoted = k != nullptr ? json_dumps(k, JSON_ENCODE_ANY) : nullptr;
        json_decref(k);
        if (quoted == nullptr)
            return errfailure::raise(
                msg_create(189840, 13000, "kvm data list holds a key that is not UTF-8 text.\n"));
        if (i > 0) text += ",";
        text += "{ \"key\" : ";
        text += quoted;
        text += "}";
        free(quoted);
        if (text.size() >= 2048) break;
    }
    text += tail;
    if (text.size() >= 2048)
        return errfailure::raise(
            msg_create(189745, 13000,
                       "Unable to create a kvm set clear request payload because payload has too many "
                       "characters.\n"));
    ZQRestResponse r;
    zqrest_send_request(*session, CURL_PUT, path.c_str(), ca, text.c_str(), r);
    Json obj = load_object(r.body);
    if (!obj) return unloadable();
    Status st(0);
    walk(obj.get(), st);
    if (st.code != 0)
        return errfailure::raise(msg_create(189739, 13000, "Unable to delete kvm data for %s.\n",
                                            STX_KIND_TEXT, st.details.c_str()));
}

// ---- retention lock ----

void ZQRestApi::zqrest_get_ztree_retention_lock_info(const char *ca, const char *ztree,
                                                     ZQRestSession &session,
                                                     ZQRestZtreeRetentionLockInfo &info)
{
    if (ztree == nullptr)
        return errfailure::raise(msg_create(189740, 13000, "Ztree name can not be NULL.\n"));
    std::string encoded = zqrest_encode_segment((std::string("/data/pool1/") + ztree).c_str());
    if (encoded.empty()) return errfailure::raise(msg_create(189741, 13000, "Unable to encode ztree url.\n"));
    std::string path;
    if (!form(path, "rest/v2.0/zq-systems/%s/ztrees/%s", SYSTEM_ID, encoded.c_str()))
        return errfailure::raise(msg_create(
            189742, 13000, "Unable to create a ztree url because the ztree has too many characters.\n"));
    ZQRestResponse r;
    get(session, ca, path, r);
    Json obj = load_object(r.body);
    if (!obj) return unloadable();
    Status st(-1);
    bool detail = false;
    walk(obj.get(), st, [&](const char *key, json_t *value) {
        if (strcasecmp(key, "ztree_rl_detail") != 0 || !json_is_object(value)) return true;
        detail = true;
        info.ztree = ztree;
        const char *k;
        json_t *v;
        json_object_foreach(value, k, v)
        {
            const char *text = json_is_string(v) ? json_string_value(v) : nullptr;
            if (strcasecmp(k, "rl_status") == 0 && text) {
                if (strcasecmp(text, "never-enabled") == 0)
                    info.rl_status = 0;
                else if (strcasecmp(text, "enabled") == 0)
                    info.rl_status = 1;
                else if (strcasecmp(text, "disabled") == 0)
                    info.rl_status = 2;
            } else if (strcasecmp(k, "rl_mode") == 0 && text) {
                if (strcasecmp(text, "no-mode") == 0)
                    info.rl_mode = 0;
                else if (strcasecmp(text, "governance") == 0)
                    info.rl_mode = 1;
                else if (strcasecmp(text, "compliance") == 0)
                    info.rl_mode = 2;
            } else if (strcasecmp(k, "rl_min_period") == 0 && json_is_integer(v)) {
                info.rl_min_period = json_integer_value(v);
            } else if (strcasecmp(k, "rl_max_period") == 0 && json_is_integer(v)) {
                info.rl_max_period = json_integer_value(v);
            } else if (strcasecmp(k, "rl_uuid") == 0 && text) {
                info.rl_uuid = text;
            }
        }
        return true;
    });
    if (detail) return;
    return errfailure::raise(msg_create(189743, 13000, "Unable to get ztree retention details %d:%s.\n",
                                        STX_KIND_INT, std::to_string(st.code).c_str(), STX_KIND_TEXT,
                                        st.details.c_str()));
}

namespace
{
void stimg_lock_put(const char *ca, ZQRestSession &session, const char *guid, const std::string &body,
                    int msgnum, const char *failure)
{
    if (guid == nullptr)
        return errfailure::raise(msg_create(189744, 13000, "Static image id can not be NULL.\n"));
    std::string path;
    if (!form(path, "rest/v2.0/zq-systems/%s/protocols/vdisk/static-images/%s", SYSTEM_ID,
              zqrest_encode_segment(guid).c_str()))
        return errfailure::raise(msg_create(
            189745, 13000, "Unable to create a static image url because the url has too many characters.\n"));
    ZQRestResponse r;
    zqrest_send_request(session, CURL_PUT, path.c_str(), ca, body.c_str(), r);
    Json obj = load_object(r.body);
    if (!obj) return unloadable();
    Status st(-1);
    walk(obj.get(), st);
    if (st.has_code)
        return errfailure::raise(msg_create(msgnum, 13000, failure, STX_KIND_TEXT, guid, STX_KIND_INT,
                                            std::to_string(st.code).c_str(), STX_KIND_TEXT,
                                            st.details.c_str()));
}
} // namespace

void ZQRestApi::zqrest_enable_retention_lock_on_static_image(const char *ca, ZQRestSession &session,
                                                             const char *guid, uint64_t retention_time)
{
    char body[256];
    snprintf(body, sizeof body,
             "{\"operation\": \"set-retention-time\",\"set_retention_time_request\": "
             "{\"use_absolute_time\":false,\"retention_time\":%llu}}",
             static_cast<unsigned long long>(retention_time));
    return stimg_lock_put(ca, session, guid, body, 189746,
                          "Unable to apply retention lock on static image %s for %d:%s.\n");
}

void ZQRestApi::zqrest_disable_retention_lock_on_static_image(const char *ca, ZQRestSession &session,
                                                              const char *guid)
{
    return stimg_lock_put(ca, session, guid,
                          "{\"vdisk_stimg_modify_2_0\":{\"operation\":\"revert-locked-image\"}}", 189747,
                          "Unable to revert retention lock on static image %s for %d:%s.\n");
}

void ZQRestApi::zqrest_get_retention_lock_status_on_static_image(const char *ca, ZQRestSession &session,
                                                                 const char *guid,
                                                                 ZQRestStaticImageRetentionLockStatus &status)
{
    if (guid == nullptr) return errfailure::raise(msg_create(3, 13000, "Static image id can not be NULL.\n"));
    std::string path;
    if (!form(path, "rest/v2.0/zq-systems/%s/protocols/vdisk/static-images/%s", SYSTEM_ID,
              zqrest_encode_segment(guid).c_str()))
        return errfailure::raise(msg_create(
            3, 13000, "Unable to create a static image url because the url has too many characters.\n"));
    ZQRestResponse r;
    get(session, ca, path, r);
    Json obj = load_object(r.body);
    if (!obj) return unloadable();
    Status st(-1);
    bool found = false;
    std::string state;
    walk(obj.get(), st, [&](const char *key, json_t *value) {
        if (strcasecmp(key, "retention_info") != 0 || !json_is_object(value)) return true;
        found = true;
        const char *s = text_or_null(value, "state");
        if (s != nullptr) {
            state = s;
            if (strcasecmp(s, "locked") == 0) status.locked = 1;
        }
        return true;
    });
    if (found) return;
    return errfailure::raise(msg_create(3, 13000,
                                        "Unable to get static image retention lock details %d:%s.\n",
                                        STX_KIND_INT, "-1", STX_KIND_TEXT, state.c_str()));
}
