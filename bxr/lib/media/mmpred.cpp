/*
** Pool, group, device, jukebox and volume predicates over the server's
** resource database, and the name rules of mirror devices and volumes.
*/
#include "bxr/lib/media/mmpred.h"

#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/resdb/svcdb.h"
#include "bxr/lib/restype/typeinfo.h"
#include "bxr/lib/storage/readonlydev.h"
#include "bxr/lib/storage/volop.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>

namespace
{

// Compared whole and without regard to case by is_disk_mtype. Plain "file" is left out on purpose
// of this list: only is_disk_or_file_mtype accepts it, while the companion-volume and
// mirror-device rules below rest on this list alone.
const char *const Disk_types[] = {"adv_file", "Dovrel", "Nimbrel", "ZQ Cloud Tier", "objstr", "ambrisol"};

// Gives a pointer into the list itself, so the text is good only until the list is freed; callers
// copy it or finish with it before reslist_free. Null stands both for a missing attribute and for
// one without values.
const char *first(attrlist l, const char *name)
{
    attr *a = attrlist_find(l, name);
    return a != nullptr && a->values != nullptr ? a->values->text : nullptr;
}

// The query of type with name = value (value may be null: all of the type).
attrlist named(const char *type, const char *key, const char *value)
{
    // With a null key the query stays on the type alone. A key with a null value still goes into
    // the query, as an empty string.
    attrlist q = attrlist_build("type", type, nullptr, nullptr);
    if (key != nullptr) attrlist_set(&q, key, value != nullptr ? value : "");
    return q;
}

// resdb_query through db, or through server's database when db is null. Takes q and w over.
errinfo *ask(resdb *db, const char *server, attrlist q, attrlist w, uint32_t max, reslist **out)
{
    // A null db falls through to resdb_query unless a server is named, so callers that need a real
    // source test for both being null first.
    errinfo *err = db != nullptr || server == nullptr ? resdb_query(db, q, w, max, out)
                                                      : bxr_resdb_query_count(server, q, w, max, out);
    // Both lists are freed on success and on failure alike, so a caller must not touch or free
    // them after the call.
    attrlist_free(q);
    attrlist_free(w);
    return err;
}

// The first value of attribute want of the resource of type named name (limit 1), or "" when none; false on
// error or none.
bool first_of(resdb *db, const char *type, const char *name, const char *want, std::string *value)
{
    reslist *l = nullptr;
    errinfo *err = ask(db, nullptr, named(type, "name", name), attrlist_build(want, nullptr, nullptr), 1, &l);
    bool ok = err == nullptr && l != nullptr;
    if (ok) {
        // The value is copied into the string because v points into l, which is freed before the
        // return. A resource without the attribute still counts as found and yields "".
        const char *v = first(l->rl_attrs, want);
        *value = v != nullptr ? v : "";
    }
    if (err != nullptr) err_free(err);
    reslist_free(l);
    return ok;
}

// Takes q over, as ask does. A failed query is freed and reads as "no such resource", so callers
// cannot tell an error from an empty result.
bool exists_with(resdb *db, attrlist q)
{
    reslist *l = nullptr;
    errinfo *err = ask(db, nullptr, q, attrlist_build("name", nullptr, nullptr), 1, &l);
    bool ok = err == nullptr && l != nullptr;
    if (err != nullptr) err_free(err);
    reslist_free(l);
    return ok;
}

// Null means the name is good. A query error is handed back as it is; otherwise the result is
// built by disabled or none, which lets pools and groups share the loop while keeping their own
// messages.
errinfo *valid_named(resdb *db, const char *type, const char *name, int check,
                     errinfo *(*disabled)(const char *), errinfo *(*none)(const char *))
{
    reslist *l = nullptr;
    errinfo *err = ask(db, nullptr, named(type, "name", name),
                       attrlist_build("name", nullptr, "status", nullptr, "enabled", nullptr, nullptr),
                       MMPRED_NOLIMIT, &l);
    if (err != nullptr) return err;
    for (reslist *r = l; r != nullptr; r = r->next) {
        const char *n = first(r->rl_attrs, "name");
        // The name is compared again here, exactly and with case, so a record that differs only in
        // case does not count. get_named accepts such a record.
        if (n == nullptr || name == nullptr || strcmp(n, name) != 0) continue;
        const char *en = first(r->rl_attrs, "enabled");
        // Only check == 1 looks at the state, and only an explicit "No" refuses: a record without
        // "enabled" passes. At this point err is still null, so falling through returns success.
        if (check == 1 && en != nullptr && strcmp(en, "No") == 0) err = disabled(name);
        reslist_free(l);
        return err;
    }
    reslist_free(l);
    return none(name ? name : "");
}

// Looks a name up without regard to case and hands back the stored spelling: asked for "default"
// with "Default" on record, *out becomes "Default". The copy is strdup'ed for the caller to free,
// and *out is left alone when nothing matches.
errinfo *get_named(resdb *db, const char *type, const char *name, char **out, errinfo *(*none)(const char *))
{
    reslist *l = nullptr;
    errinfo *err = ask(db, nullptr, named(type, "name", name),
                       attrlist_build("name", nullptr, "status", nullptr, nullptr), MMPRED_NOLIMIT, &l);
    if (err != nullptr) return err;
    for (reslist *r = l; r != nullptr; r = r->next) {
        const char *n = first(r->rl_attrs, "name");
        if (n == nullptr || name == nullptr || strcasecmp(n, name) != 0) continue;
        if (out != nullptr) *out = strdup(n);
        reslist_free(l);
        return nullptr;
    }
    reslist_free(l);
    return none(name ? name : "");
}

errinfo *no_pool(const char *n)
{
    return msg_create(31974, 35012, "There is no pool named `%s'.", STX_KIND_TEXT, n);
}
errinfo *disabled_pool(const char *n)
{
    return msg_create(31975, 35005, "Cannot use disabled pool '%s'.", STX_KIND_TEXT, n);
}
// Same number and text as no_group_get but a different second code, 32012 against 35012, so the
// two cannot be merged without changing what callers receive.
errinfo *no_group_valid(const char *n)
{
    return msg_create(31978, 32012, "There is no group named `%s'.", STX_KIND_TEXT, n);
}
errinfo *no_group_get(const char *n)
{
    return msg_create(31978, 35012, "There is no group named `%s'.", STX_KIND_TEXT, n);
}
// The name goes unused because the text does not mention it; the parameter is there to fit the
// function pointer that valid_named takes.
errinfo *disabled_group(const char *)
{
    return msg_create(3995, 32005, "Cannot use disabled group.");
}

// Only the exact text "Yes" counts; an error, an unknown pool or a missing attribute all give
// false.
bool yes_attr(resdb *db, const char *pool, const char *want)
{
    std::string v;
    return first_of(db, "BXR pool", pool, want, &v) && v == "Yes";
}

// Device idle: no operation, no volume operation, no volume id or "0".
bool device_idle(attrlist d)
{
    attr *op = attrlist_find(d, "BXR operation");
    attr *vop = attrlist_find(d, "volume operation");
    attr *vid = attrlist_find(d, "volume id");
    // Both operation attributes must be present and empty. A record that lacks either one counts
    // as not idle, so a query feeding this function has to ask for both by name, as
    // is_instance_busy does.
    if (op == nullptr || op->values != nullptr || vop == nullptr || vop->values != nullptr) return false;
    return vid == nullptr || vid->values == nullptr || strcmp(vid->values->text, "0") == 0;
}

// These statics start at zero, meaning not yet asked. Nothing resets them, so an answer holds for
// the life of the process.
int Zq_decided, Zq_answer;
int Sf_decided, Sf_answer;

} // namespace

int is_disk_mtype(const char *mtype)
{
    if (mtype == nullptr) return 0;
    for (const char *t : Disk_types)
        if (strcasecmp(mtype, t) == 0) return 1;
    return 0;
}

int is_disk_or_file_mtype(const char *mtype)
{
    return is_disk_mtype(mtype) || (mtype != nullptr && strcasecmp(mtype, "file") == 0);
}

// Tests whether b begins with a, ignoring case, so the order of arguments matters: islike("adv",
// "adv_file") is 1 and the reverse is 0. An empty a matches any non-null b.
int islike(const char *a, const char *b)
{
    return a != nullptr && b != nullptr && strncasecmp(a, b, strlen(a)) == 0;
}

int is_mirror_device(const char *path)
{
    if (path == nullptr) return 0;
    // strip_readonly_suffix takes a writable path, so it gets a copy and the caller's const string
    // is never at risk of being changed.
    std::string copy = path;
    return strip_readonly_suffix(&copy[0], 1) != nullptr;
}

char *strip_mirrordevice_suffix(char *path)
{
    return strip_readonly_suffix(path, 0);
}

// Looks at the text after the last dot only, and with case: "vol1.RO" is a mirror, "vol1.RO.2" and
// "vol1.ro" are not.
int is_mirror_volume(const char *name)
{
    const char *dot = name != nullptr ? strrchr(name, '.') : nullptr;
    return dot != nullptr && strcmp(dot + 1, "RO") == 0;
}

int is_cloud_backup(const char *mtype)
{
    return mtype != nullptr && strcmp(mtype, "Velmora COS") == 0;
}

// Accepts a tilde, a positive decimal number and a closing tilde: "~12~" gives 12. Text after the
// second tilde is not looked at. *number is set to 0 first, so it is defined on every refusal.
int is_temporary_volume(const char *name, int64_t *number)
{
    if (number != nullptr) *number = 0;
    // The digit test comes before strtoll because strtoll would also take blanks and a sign,
    // letting through names such as "~+5~".
    if (name == nullptr || name[0] != '~' || !isdigit((unsigned char)name[1])) return 0;
    errno = 0;
    char *end = nullptr;
    long long n = strtoll(name + 1, &end, 10);
    // errno was cleared beforehand so that a nonzero value here means strtoll overflowed. Zero is
    // refused as well, which keeps *number == 0 free to mean "not temporary".
    if (errno != 0 || n <= 0 || end == nullptr || *end != '~') return 0;
    if (number != nullptr) *number = n;
    return 1;
}

int is_nfs_path(const char *path)
{
    const char *colon = path != nullptr ? strchr(path, ':') : nullptr;
    if (colon == nullptr) return 0;
    const char *slash = strchr(path, '/');
    return slash == colon + 1 && slash[1] != '/';
}

errinfo *valid_zq_disk_path(const char *path)
{
    // A leading blank is refused along with null and empty; blanks further on are accepted.
    if (path == nullptr || *path == '\0' || *path == ' ')
        return msg_create(74940, 15022, "`%s' is not a valid path", STX_KIND_PATH, path ? path : "<NULL>");
    if (strchr(path, '\\') != nullptr)
        return msg_create(74941, 15022, "Character `%s' is invalid in %s path `%s'", STX_KIND_TEXT, "\\",
                          STX_KIND_TEXT, "Dovrel", STX_KIND_PATH, path);
    return nullptr;
}

// Maps a disk volume to its partner in either direction. "vol1" gives "vol1.RO" with *mirror = 0,
// and "vol1.RO" gives "vol1" with *mirror = 1, so *mirror tells about the volume passed in, not
// the name returned. buf and *mirror mean something only when the result is 1.
int get_companion_volname(const vol_t *vol, const ssclone_t *clone, char *buf, size_t size, int *mirror)
{
    if (vol == nullptr || buf == nullptr || size == 0 || !is_disk_mtype(vol->v_mtype) ||
        vol->v_name == nullptr || vol->v_name[0] == '\0')
        return 0;
    const char *name = vol->v_name;
    bool mirror_clone = clone != nullptr && (clone->ssc_flag & SSI_MIRROR) != 0;
    // A clone flagged SSI_MIRROR never gets a second suffix: it goes on to the branch below, which
    // returns 0 if the volume name does not end in ".RO".
    if (!mirror_clone && !is_mirror_volume(name)) {
        int n = snprintf(buf, size, "%s.RO", name);
        if (mirror != nullptr) *mirror = 0;
        // snprintf returns the length it needed, so equality with size already means the name was
        // cut. "vol1.RO" is 7 characters and needs a size of at least 8.
        return n >= 0 && (size_t)n < size;
    }
    if (!is_mirror_volume(name)) return 0;
    size_t len = strrchr(name, '.') - name;
    if (len >= size) return 0;
    memcpy(buf, name, len);
    buf[len] = '\0';
    if (mirror != nullptr) *mirror = 1;
    return 1;
}

int is_bbb_saveset(attrlist al, int *vhdx)
{
    if (al == nullptr) return 0;
    // "*WIN_BMR" set to "Yes" overrules the block based attribute, so such a save set is refused
    // even when both are set.
    if (attrlist_hasattr(al, "*WIN_BMR", "Yes") || !attrlist_hasattr(al, "*BlockBasedBackup", "Yes")) {
        if (Debug > 0) debugprintf("This save set is not block based backup.\n");
        return 0;
    }
    // *vhdx is written only when one of the path attributes has a value, and the VHDX path wins
    // over the VHD one. With neither, the caller's own initial value remains.
    if (vhdx != nullptr) {
        const char *x = first(al, "*VHDX_PATH");
        const char *v = first(al, "*VHD_PATH");
        if (x != nullptr) {
            *vhdx = 1;
        } else if (v != nullptr) {
            *vhdx = 0;
            if (Debug > 0) debugprintf("This block based save sets has VHD format.\n");
        }
    }
    return 1;
}

// "devices" and "loaded volumes" are parallel lists: the nth volume belongs to the nth device, and
// an empty text marks an empty slot. With devices d1, d2 and volumes "", "v2", asking for d1 gives
// 0 and for d2 gives 1. A null device asks for the first loaded slot, here "v2". *volname points
// into jb and must not outlive it.
int is_device_loaded(attrlist jb, const char *device, const char **volname)
{
    attr *devs = attrlist_find(jb, "devices");
    attr *loaded = attrlist_find(jb, "loaded volumes");
    if (devs == nullptr) return 0;
    const val *d = devs->values;
    const val *v = loaded != nullptr ? loaded->values : nullptr;
    for (; d != nullptr && v != nullptr; d = d->next, v = v->next) {
        if (device != nullptr && strcmp(d->text, device) != 0) continue;
        bool full = v->text[0] != '\0';
        if (full && volname != nullptr) *volname = v->text;
        // A named device is settled by its own slot, full or not; only the search with a null
        // device moves on past empty slots.
        if (device != nullptr || full) return full;
    }
    return 0;
}

// The marker file is looked for until a first answer has been stored; after that, creating or
// removing the file has no effect in this process.
int is_synthetic_full_disabled(void)
{
    if (__atomic_load_n(&Sf_decided, __ATOMIC_ACQUIRE)) return Sf_answer;
    const char *dir = find_bxrdebugdir();
    char path[12288];
    snprintf(path, sizeof path, "%s/%s", dir != nullptr ? dir : "", ".disable_synthetic_full");
    struct stat st;
    int answer = stat(path, &st) == 0;
    if (answer)
        msg_print(99103, 52000, MSG_DEST_STDERR,
                  "Synthetic full feature is disabled. To enable the feature remove the file %s and restart "
                  "Brellix server.\n",
                  STX_KIND_PATH, path);
    // The answer must be stored before the flag. The release store pairs with the acquire load at
    // the top, so a thread that sees the flag set also sees the answer.
    Sf_answer = answer;
    __atomic_store_n(&Sf_decided, 1, __ATOMIC_RELEASE);
    return answer;
}

errinfo *is_valid_pool(resdb *db, const char *pool, int check)
{
    return valid_named(db, "BXR pool", pool, check, disabled_pool, no_pool);
}

errinfo *get_valid_pool(resdb *db, const char *pool, char **name)
{
    return get_named(db, "BXR pool", pool, name, no_pool);
}

errinfo *is_valid_group(resdb *db, const char *group, int check)
{
    return valid_named(db, "BXR group", group, check, disabled_group, no_group_valid);
}

errinfo *get_valid_group(resdb *db, const char *group, char **name)
{
    return get_named(db, "BXR group", group, name, no_group_get);
}

int is_pool_auto_verify(resdb *db, const char *pool)
{
    reslist *l = nullptr;
    errinfo *err = ask(db, nullptr, named("BXR pool", "name", pool),
                       attrlist_build("name", nullptr, "auto media verify", nullptr, nullptr), 1, &l);
    int yes = err == nullptr && l != nullptr && attrlist_hasattr(l->rl_attrs, "auto media verify", "Yes");
    if (err != nullptr) err_free(err);
    reslist_free(l);
    return yes;
}

int is_recycle_to_other_pools(resdb *db, const char *pool)
{
    return yes_attr(db, pool, "Recycle to other pools");
}

int is_recycle_from_other_pools(resdb *db, const char *pool)
{
    return yes_attr(db, pool, "Recycle from other pools");
}

// A restriction applies only when the pool is found and lists devices. A failed query, an unknown
// pool, an empty list or a null device all return 0, meaning allowed.
int is_not_allowed(resdb *db, const char *device, const char *pool)
{
    reslist *l = nullptr;
    errinfo *err =
        ask(db, nullptr, named("BXR pool", "name", pool), attrlist_build("devices", nullptr, nullptr), 1, &l);
    if (err != nullptr || l == nullptr) {
        if (err != nullptr) err_free(err);
        return 0;
    }
    attr *devs = attrlist_find(l->rl_attrs, "devices");
    int result = 1;
    if (devs == nullptr || devs->values == nullptr || device == nullptr || attr_hasval(devs, device)) {
        result = 0;
    } else if (is_mirror_device(device)) {
        std::string stripped = device;
        strip_mirrordevice_suffix(&stripped[0]);
        // The suffix is cut inside the string's buffer, which the string's own length does not
        // follow, so the length is set again from the terminator.
        stripped.resize(strlen(stripped.c_str()));
        std::string mtype;
        if (first_of(db, "BXR device", stripped.c_str(), "media type", &mtype) &&
            is_disk_mtype(mtype.c_str()) && attr_hasval(devs, stripped.c_str()))
            result = 0;
    }
    reslist_free(l);
    return result;
}

int is_zq_pool(resdb *db, const char *pool, const char *server)
{
    if (__atomic_load_n(&Zq_decided, __ATOMIC_ACQUIRE)) return Zq_answer;
    // Returning before the flag is set leaves the question open, so a later call that has a
    // database or a server can still decide it.
    if (db == nullptr && server == nullptr) return 0;
    __atomic_store_n(&Zq_decided, 1, __ATOMIC_RELEASE);
    reslist *l = nullptr;
    errinfo *err = ask(db, server, named("BXR pool", "name", pool),
                       attrlist_build("media type required", nullptr, nullptr), 1, &l);
    const char *mt = err == nullptr && l != nullptr ? first(l->rl_attrs, "media type required") : nullptr;
    Zq_answer = mt != nullptr && strcasecmp(mt, "Dovrel") == 0;
    if (err != nullptr) err_free(err);
    reslist_free(l);
    return Zq_answer;
}

errinfo *get_pool_type(resdb *db, const char *pool, const char *server, char **type)
{
    if (pool == nullptr || (db == nullptr && server == nullptr))
        return msg_create(130113, 35012, "Invalid input parameters.");
    reslist *l = nullptr;
    errinfo *err = ask(db, server, named("BXR pool", "name", pool),
                       attrlist_build("pool type", nullptr, nullptr), 1, &l);
    if (err != nullptr) {
        // The error is printed and also returned, so the caller still owns it and need not print
        // it again.
        err_print(err);
        return err;
    }
    if (l == nullptr) return msg_create(130114, 35012, "volume pool %s not found.\n", STX_KIND_TEXT, pool);
    const char *t = first(l->rl_attrs, "pool type");
    // *type is written only when the pool has a type, and the caller frees it. Success therefore
    // does not promise a value, and callers should set *type to null first.
    if (t != nullptr && type != nullptr) *type = strdup(t);
    reslist_free(l);
    return nullptr;
}

errinfo *is_valid_pool_for_ambrisol_ops(resdb *db, const char *server, const char *pool)
{
    if (db == nullptr && server == nullptr)
        return msg_create(137143, 5, "Invalid parameters to %s", STX_KIND_TEXT,
                          "is_valid_pool_for_ambrisol_ops");
    // Pool and media type are both part of the query, so an empty result means that the pool has
    // no device of this type.
    attrlist q = named("BXR device", "volume pool", pool);
    attrlist_set(&q, "media type", "ambrisol");
    reslist *l = nullptr;
    errinfo *err = ask(db, server, q, attrlist_build("volume name", nullptr, nullptr), MMPRED_NOLIMIT, &l);
    if (err != nullptr) return err;
    const char *p = pool != nullptr ? pool : "";
    if (l == nullptr)
        return msg_create(137146, 5, "No Ambrisol devices were found in media pool \"%s\"", STX_KIND_TEXT, p);
    attr *vn = attrlist_find(l->rl_attrs, "volume name");
    const val *v = vn != nullptr ? vn->values : nullptr;
    if (v != nullptr && v->next != nullptr)
        err = msg_create(
            137144, 2,
            "Media pool \"%s\" is not valid for Ambrisol operations, it has more than one Ambrisol device",
            STX_KIND_TEXT, p);
    else if (v == nullptr || v->text[0] == '\0')
        err = msg_create(137145, 2,
                         "Media pool \"%s\" is not valid for Ambrisol operations, it has no Ambrisol device",
                         STX_KIND_TEXT, p);
    reslist_free(l);
    return err;
}

// Asks the database of the local host rather than one passed in, and compares volume names
// exactly. A failed query gives 0, the same as not mounted.
int is_mounted(const char *volname)
{
    if (volname == nullptr) return 0;
    char host[256];
    kp_getlocalhost(host, sizeof host);
    reslist *l = nullptr;
    errinfo *err = bxr_resdb_query_count(host, named("BXR device", nullptr, nullptr),
                                         attrlist_build("volume name", nullptr, nullptr), MMPRED_NOLIMIT, &l);
    int found = 0;
    for (reslist *r = err == nullptr ? l : nullptr; r != nullptr && !found; r = r->next) {
        const char *v = first(r->rl_attrs, "volume name");
        found = v != nullptr && strcmp(v, volname) == 0;
    }
    if (err != nullptr) err_free(err);
    reslist_free(l);
    return found;
}

// Returns 1 for enabled, 0 for "No" and 2 for any other value. An unknown device, a missing
// attribute and a failed query all count as enabled; only the failed query prints a message.
int get_device_enabled(resdb *db, const char *device)
{
    reslist *l = nullptr;
    errinfo *err = ask(db, nullptr, named("BXR device", "name", device),
                       attrlist_build("enabled", nullptr, nullptr), 1, &l);
    if (err != nullptr) {
        msg_print(86793, 35006, MSG_DEST_STDERR, "Cannot find attribute '%s' for %s resource '%s'.\n",
                  STX_KIND_LITERAL, "2844:enabled", STX_KIND_TEXT, "BXR device", STX_KIND_TEXT,
                  device ? device : "");
        err_free(err);
        return 1;
    }
    const char *v = l != nullptr ? first(l->rl_attrs, "enabled") : nullptr;
    int state = v == nullptr ? 1 : strcmp(v, "Yes") == 0 ? 1 : strcmp(v, "No") == 0 ? 0 : 2;
    reslist_free(l);
    return state;
}

const char *device_enabled_to_str(int state)
{
    // The enabled state yields a single blank, not an empty string or null; every state other than
    // 0 and 1 reads as service mode.
    if (state == 1) return " ";
    return state == 0 ? msg_lit_create(3989, "disabled") : msg_lit_create(3990, "service mode");
}

int is_anydev_readonly(resdb *db, vallist devices)
{
    attrlist q = named("BXR device", "read only", "Yes");
    attrlist_setlist(&q, "name", devices);
    return exists_with(db, q);
}

int is_device_readonly(resdb *db, const char *device)
{
    attrlist q = named("BXR device", "name", device);
    attrlist_set(&q, "read only", "Yes");
    return exists_with(db, q);
}

// mtype, when given, must have room for MMPRED_MTYPE_MAX bytes. It becomes "" for a device without
// a media type and is left untouched when the device is not found.
int is_device_defined(resdb *db, const char *device, char *mtype)
{
    reslist *l = nullptr;
    errinfo *err = ask(db, nullptr, named("BXR device", "name", device),
                       attrlist_build("name", nullptr, "media type", nullptr, nullptr), 1, &l);
    int found = err == nullptr && l != nullptr;
    if (found && mtype != nullptr) {
        const char *t = first(l->rl_attrs, "media type");
        kp_strlcpy(mtype, t != nullptr ? t : "", MMPRED_MTYPE_MAX);
    }
    if (err != nullptr) err_free(err);
    reslist_free(l);
    return found;
}

int is_cloud_device(resdb *db, const char *device)
{
    std::string f;
    return first_of(db, "BXR device", device, "media family", &f) && strcasecmp(f.c_str(), "cloud") == 0;
}

// Only the existence of a jukebox listing the device matters, so ids are fetched instead of
// records. This bypasses ask, which is why the query is freed here.
int is_jb_device(resdb *db, const char *device)
{
    if (db == nullptr || db->ops == nullptr || db->ops->getids == nullptr) return 0;
    attrlist q = named("BXR jukebox", "devices", device);
    residlist *ids = nullptr;
    errinfo *err = db->ops->getids(db, q, 1, &ids);
    attrlist_free(q);
    int found = err == nullptr && ids != nullptr;
    if (err != nullptr) err_free(err);
    residlist_free(ids);
    return found;
}

// One piece of hardware can be defined as several devices, so every device with the same hardware
// id is checked, not just the one named. When the state cannot be established (null device, failed
// query, nothing found) the answer is 1, busy.
int is_instance_busy(resdb *db, const char *device, const char *hwid)
{
    if (device == nullptr) return 1;
    std::string key_attr = "name", key = device;
    // A null hwid means the caller does not know it and it is looked up; an empty one means there
    // is none and the search stays on the device name; any other text is used without a lookup.
    if (hwid != nullptr) {
        if (*hwid != '\0') {
            key_attr = "hardware id";
            key = hwid;
        }
    } else {
        reslist *l = nullptr;
        errinfo *err = ask(db, nullptr, named("BXR device", "name", device),
                           attrlist_build("hardware id", nullptr, nullptr), 1, &l);
        if (err != nullptr || l == nullptr) {
            if (err != nullptr) err_free(err);
            return 1;
        }
        const char *h = first(l->rl_attrs, "hardware id");
        if (h != nullptr && *h != '\0') {
            key_attr = "hardware id";
            key = h;
        }
        reslist_free(l);
    }
    reslist *devs = nullptr;
    errinfo *err = ask(db, nullptr, named("BXR device", key_attr.c_str(), key.c_str()),
                       attrlist_build("name", nullptr, "BXR operation", nullptr, "volume operation", nullptr,
                                      "volume id", nullptr, "jukebox device", nullptr, nullptr),
                       MMPRED_NOLIMIT, &devs);
    if (err != nullptr || devs == nullptr) {
        if (err != nullptr) err_free(err);
        return 1;
    }
    reslist *jb = nullptr;
    const char *jd = first(devs->rl_attrs, "jukebox device");
    // The jukebox record is needed for its slot list. It is fetched once, before the loop, on the
    // strength of the first device found.
    if (jd != nullptr && strcmp(jd, "Yes") == 0) {
        err = ask(db, nullptr, named("BXR jukebox", "devices", device), nullptr, 1, &jb);
        if (err != nullptr || jb == nullptr) {
            if (err != nullptr) err_free(err);
            reslist_free(devs);
            return 1;
        }
    }
    int busy = 0;
    for (reslist *d = devs; d != nullptr && !busy; d = d->next) {
        if (!device_idle(d->rl_attrs)) busy = 1;
        const char *n = first(d->rl_attrs, "name");
        // An idle sibling still blocks the hardware if its jukebox slot holds a volume: with d1
        // and d2 on one hardware id and "v2" in d2's slot, d1 is busy. The device's own slot is
        // passed over, so a volume loaded there does not count by this test. When the search was
        // by name there are no siblings to look at.
        if (!busy && key_attr != "name" && jb != nullptr && n != nullptr && strcmp(n, device) != 0 &&
            is_device_loaded(jb->rl_attrs, n, nullptr))
            busy = 1;
    }
    reslist_free(jb);
    reslist_free(devs);
    return busy;
}

errinfo *is_bq_tape(resdb *db, const char *device, char **label)
{
    reslist *l = nullptr;
    errinfo *err = rap_volume_operation(db, "Verify label", device, &l, 0, "yes");
    if (err != nullptr) {
        int c = err->code;
        int tail = c % 1000;
        // Only codes from 50000 to 59999 whose last three digits are 120, 130 or 140 reach the
        // caller: 52130 is returned, 52131 is freed and ignored. After an ignored error the result
        // list alone decides what happens.
        if (c >= 50000 && c <= 59999 && (tail == 120 || tail == 130 || tail == 140)) {
            reslist_free(l);
            return err;
        }
        err_free(err);
    }
    if (l == nullptr)
        return msg_create(32002, 35012, "no device named %s", STX_KIND_TEXT, device ? device : "");
    const char *v = first(l->rl_attrs, "volume label");
    // *label is a copy the caller frees. It is left untouched when the volume has no label,
    // although the call still succeeds.
    if (v != nullptr && label != nullptr) *label = strdup(v);
    reslist_free(l);
    return nullptr;
}

// The permitted types are not fixed here: they are the choices the database's own description of
// the device resource gives for "media type". A null mtype is refused like an unknown one.
errinfo *is_valid_media_type(resdb *db, const char *mtype)
{
    attrlist res = attrlist_build("type", "BXR device", nullptr, nullptr);
    resinfo *info = info_get(db, res);
    attrlist_free(res);
    if (info == nullptr)
        return msg_create(86794, 0, "Cannot get information for %s resource.", STX_KIND_TEXT, "BXR device");
    resinfo *mt = resinfo_find(info, "media type");
    errinfo *err = nullptr;
    if (mt == nullptr)
        err = msg_create(86795, 0, "Cannot get information for attribute '%s' of %s resource.",
                         STX_KIND_LITERAL, "2830:media type", STX_KIND_TEXT, "BXR device");
    else if (mtype == nullptr || vallist_find(mt->ri_choices, mtype) == nullptr)
        err = msg_create(86796, 32012, "'%s' is an incorrect '%s'.", STX_KIND_TEXT, mtype ? mtype : "",
                         STX_KIND_LITERAL, "2830:media type");
    resinfo_free(info);
    return err;
}
