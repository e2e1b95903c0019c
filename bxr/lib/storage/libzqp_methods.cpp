/*
** The one loader of the appliance client library: a zqp_methods table filled
** by group from the entries the program links, or from the library opened by
** name with one dlsym per entry.
*/
#include "bxr/lib/storage/libzqp_methods.h"

#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/storage/libzqp_internal.h"
#include "liblocal/kp_dlone.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <string>

namespace
{

/* One row of the list: the entry's name, where its slot is in the table, its group. */
struct method_row {
    const char *name; /* the library's symbol */
    size_t offset;    /* of its slot in zqp_methods */
    int group;        /* ZQP_G_* or a version */
};

#define ZQP_METHOD_ROW(n, g) {#n, offsetof(zqp_methods, n), g},
const method_row Rows[] = {ZQP_METHODS(ZQP_METHOD_ROW)};
#undef ZQP_METHOD_ROW

/* The linked entries of the program, or null (zqp_methods_set_linked). */
const zqp_methods *Linked;

void **slot_of(zqp_methods *m, const method_row &r)
{
    return (void **)((char *)m + r.offset);
}

errinfo *missing(const char *name, int err, const char *why)
{
    char num[16];
    snprintf(num, sizeof num, "%d", err);
    return msg_create(79242, 10002, "Retrieving the address of %s failed ([%d] %s)", STX_KIND_TEXT, name,
                      STX_KIND_INT, num, STX_KIND_ERRTEXT, why);
}

// The entry r of src, or null.
void *entry_of(const zqp_source *src, const method_row &r)
{
    if (src->linked != nullptr) return *slot_of(const_cast<zqp_methods *>(src->linked), r);
    if (src->handle == nullptr) return nullptr;
    dlerror();
    return dlsym(src->handle, r.name);
}

errinfo *take(const zqp_source *src, const method_row &r, zqp_methods *m)
{
    if (zqcl_dbg(8, 0x80)) debugprintf("Getting function address for %s...\n", r.name);
    void *p = entry_of(src, r);
    if (p == nullptr && src->linked != nullptr) return missing(r.name, 0, "not among the linked entries");
    if (p == nullptr) {
        const char *why = dlerror();
        return missing(r.name, errno, why != nullptr ? why : "symbol not found");
    }
    *slot_of(m, r) = p;
    return nullptr;
}

// The object variant cannot rename, set times or change permissions: answer
// "not supported" so that callers take their clone-and-remove road.
int zqp_dummy_rename_api(int, const zqp_path_t *, const zqp_path_t *)
{
    if (zqcl_dbg(5, 0x10)) debugprintf("%s: THIS API NOT IMPLEMENTED\n", __func__);
    return ZQCL_ERR_INVALID;
}

int zqp_dummy_utime_api(int, const zqp_path_t *, const zqp_utimes_t *)
{
    if (zqcl_dbg(5, 0x10)) debugprintf("%s: THIS API NOT IMPLEMENTED\n", __func__);
    return ZQCL_ERR_INVALID;
}

int zqp_dummy_fchmod_api(int, uint32_t)
{
    if (zqcl_dbg(5, 0x10)) debugprintf("%s: THIS API NOT IMPLEMENTED\n", __func__);
    return ZQCL_ERR_INVALID;
}

// Where lib was looked for, for a message: its folder; for a bare name the system's library
// folders, and the installation's library folder when it holds none.
std::string library_folder(const char *lib)
{
    const char *slash = strrchr(lib, '/');
    if (slash == lib) return "'/'";
    if (slash != nullptr) return "'" + std::string(lib, (size_t)(slash - lib)) + "'";
    std::string text = "the system's library folders";
    const char *own = find_zq_process_libs();
    if (own != nullptr && *own != '\0') {
        std::string there = std::string(own) + "/" + lib;
        kpstat st;
        if (kp_stat(there.c_str(), &st) != 0)
            text += ", and the installation's library folder '" + std::string(own) + "' holds none";
    }
    return text;
}

} // namespace

void zqp_methods_set_linked(const zqp_methods *linked)
{
    Linked = linked;
}

const zqp_methods *zqp_methods_linked(void)
{
    return Linked;
}

errinfo *zqp_methods_group(const zqp_source *src, int group, zqp_methods *m)
{
    for (const method_row &r : Rows) {
        if (r.group != group) continue;
        errinfo *e = take(src, r, m);
        if (e != nullptr) return e;
    }
    return nullptr;
}

errinfo *zqp_methods_entry(const zqp_source *src, const char *name, zqp_methods *m)
{
    for (const method_row &r : Rows)
        if (strcmp(r.name, name) == 0) return take(src, r, m);
    return missing(name, 0, "no such entry");
}

void zqp_methods_rest(const zqp_source *src, zqp_methods *m)
{
    for (const method_row &r : Rows)
        if (*slot_of(m, r) == nullptr) *slot_of(m, r) = entry_of(src, r);
}

void zqp_methods_close(zqp_source *src)
{
    if (src->handle != nullptr) dlclose(src->handle);
    memset(src, 0, sizeof *src);
}

void *zqp_methods_find(const zqp_methods *m, const char *name)
{
    for (const method_row &r : Rows)
        if (strcmp(r.name, name) == 0) return *slot_of(const_cast<zqp_methods *>(m), r);
    return nullptr;
}

errinfo *zqp_methods_open(const char *lib, int object, zqp_source *src, zqp_methods *m)
{
    memset(m, 0, sizeof *m);
    memset(src, 0, sizeof *src);
    // A library the program already has mapped from another file would be a second instance
    // whose connections the other users never see.
    errinfo *e = kp_dl_check_one(lib);
    if (e != nullptr) return e;
    zqp_source s = {nullptr, object ? nullptr : Linked};
    if (s.linked == nullptr) {
        // Kept mapped after dlclose: threads and exit handlers a library leaves behind must never
        // run in unmapped code.
        s.handle = dlopen(lib, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
        if (s.handle == nullptr) {
            const char *why = dlerror();
            char num[16];
            snprintf(num, sizeof num, "%d", errno);
            return msg_create(103062, 10002,
                              "Loading the library '%s' failed ([%d] %s). It was looked for in %s: put it "
                              "there or correct the installation.",
                              STX_KIND_PATH, lib, STX_KIND_INT, num, STX_KIND_ERRTEXT, why != nullptr ? why : "",
                              STX_KIND_TEXT, library_folder(lib).c_str());
        }
    }
    e = zqp_methods_group(&s, ZQP_G_ALL, m);
    if (e == nullptr && !object) e = zqp_methods_group(&s, ZQP_G_FULL, m);
    if (e != nullptr) {
        zqp_methods_close(&s);
        memset(m, 0, sizeof *m);
        return e;
    }
    if (object) {
        m->zqp_rename = zqp_dummy_rename_api;
        m->zqp_utime = zqp_dummy_utime_api;
        m->zqp_fchmod = zqp_dummy_fchmod_api;
    }
    *src = s;
    return nullptr;
}
