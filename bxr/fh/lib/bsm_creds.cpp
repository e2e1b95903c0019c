/*
** Appliance credential look-ups in the resource database, the assembly of
** the virtual-disk credentials of a snapshot module, and the media-pool
** matching of snapshot save sets.
*/
#include "bxr/fh/lib/bsm_creds.h"

#include "bxr/fh/lib/bsm_common.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/media/mmdb_vol.h"
#include "bxr/lib/rap/rap_i18n.h"
#include "bxr/lib/rap/rapcrypt.h"
#include "bxr/lib/resdb/svcdb.h"
#include "bxr/lib/storage/devaccess.h"
#include "liblocal/fhlogger.h"
#include "bxr/lib/storage/snapsvc.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_attrtext.h"
#include "liblocal/kp_hostos.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_rapcrypt.h"

#include <ctype.h>
#include <map>
#include <mutex>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>

extern char **environ;

/* The product name in the messages of this file. */
static const char *const ZQ_PRODUCT = "Ombery Direct";

namespace
{

// One resource-database handle per server name, kept for the process: a
// later lookup naming another server must not be answered by the first one.
std::mutex g_db_lock;
std::map<std::string, resdb *> g_dbs;
errinfo *(*g_open)(const char *server, resdb **db) = bxr_resdb_net;

errinfo *server_db(const char *server, resdb **db)
{
    std::lock_guard<std::mutex> hold(g_db_lock);
    auto it = g_dbs.find(server);
    if (it != g_dbs.end()) {
        *db = it->second;
        return nullptr;
    }
    errinfo *e = g_open(server, db);
    if (e == nullptr) g_dbs[server] = *db;
    return e;
}

// Process-wide memory of the last credentials taken from supplied attributes or a host lookup.
std::mutex g_mem_lock;
std::string g_mem_host, g_mem_user, g_mem_password;
bool g_mem_set = false;

void remember(const char *host, const char *user, const char *password)
{
    std::lock_guard<std::mutex> hold(g_mem_lock);
    g_mem_host = host;
    g_mem_user = user;
    g_mem_password = password;
    g_mem_set = true;
}

bool remembered(const char *host, const char *user, const char *password)
{
    std::lock_guard<std::mutex> hold(g_mem_lock);
    return g_mem_set && g_mem_host == host && g_mem_user == user && g_mem_password == password;
}

void free_out(char **p)
{
    if (p != nullptr) {
        free(*p);
        *p = nullptr;
    }
}

char *dup_or_null(const char *s)
{
    return s != nullptr ? xstrdup(s) : nullptr;
}

void log_error(errinfo *e, const char *file, int line)
{
    if (logger != nullptr && e != nullptr) logger->log(e, file, line);
}

#define ZQ_LOG(e) log_error((e), __FILE__, __LINE__)

const char *key_name(int kind)
{
    switch (kind) {
    case ZQ_LOOKUP_DEVICE:
        return "device";
    case ZQ_LOOKUP_HOST:
        return "Dovrel host";
    default:
        return "volume";
    }
}

std::string volid_text(const volid_t *id)
{
    char buf[KPUI_STRING_SIZE + 8];
    kpui_to_long_string(id, buf, sizeof buf);
    return buf;
}

} // namespace

void bsm_set_resdb_opener(errinfo *(*open)(const char *server, resdb **db))
{
    std::lock_guard<std::mutex> hold(g_db_lock);
    g_dbs.clear();
    g_open = open != nullptr ? open : bxr_resdb_net;
}

/* ---- device look-ups ---- */

errinfo *getZQDeviceAccessInfo(const char *server, int kind, const char *key, char **mtype, char **host,
                               char **user, char **password, char **devpath)
{
    FH_DEBUG(7, "ENTERING function %s", "getZQDeviceAccessInfo");
    free_out(mtype);
    free_out(host);
    free_out(user);
    free_out(password);
    free_out(devpath);
    if (server == nullptr || key == nullptr || mtype == nullptr || host == nullptr || user == nullptr ||
        password == nullptr)
        return msg_create(128214, 15002, "Invalid input to get Dovrel volume name access information");
    attrlist q = nullptr;
    attrlist_set(&q, "type", "BXR device");
    attrlist_set(&q, "media family", "disk");
    if (kind == ZQ_LOOKUP_DEVICE) {
        attrlist_set(&q, "name", key);
    } else if (kind == ZQ_LOOKUP_VOLUME) {
        attrlist_set(&q, "long volume id", key);
    } else if (kind == ZQ_LOOKUP_PROTECTION_VOLUME) {
        attrlist_set(&q, "media type", "ambrisol");
        attrlist_set(&q, "long volume id", key);
    } else {
        attrlist_set(&q, "media type", "ambrisol");
        attrlist_set(&q, "hosts", key);
    }
    attrlist wanted =
        attrlist_build("name", nullptr, "media type", nullptr, "remote user", nullptr,
                       "device access information", nullptr, "password", nullptr, "hosts", nullptr, nullptr);
    resdb *db = nullptr;
    reslist *res = nullptr;
    errinfo *e = server_db(server, &db);
    if (e == nullptr) e = resdb_query(db, q, wanted, ZQ_QUERY_MAX, &res);
    attrlist_free(q);
    attrlist_free(wanted);
    if (e != nullptr) {
        msg_print(128996, 5, MSG_DEST_STDERR, "Unable to perform RAP query err:%s\n", STX_KIND_ERRINFO, e);
        reslist_free(res);
        return e;
    }
    errinfo *result = nullptr;
    if (res == nullptr) {
        result = msg_create(133109, 15002,
                            "Unable to get Dovrel credential information using %s %s: No appropriate device "
                            "resources were found",
                            STX_KIND_TEXT, key_name(kind), STX_KIND_TEXT, key);
    } else {
        attrlist r = res->rl_attrs;
        const char *mt = bsm_value(r, "media type");
        const char *name = bsm_value(r, "name");
        if (mt == nullptr || (strcasecmp(mt, "Dovrel") != 0 && strcasecmp(mt, "ambrisol") != 0)) {
            result = msg_create(130081, 15002, "Device for %s %s is not a Dovrel device\n", STX_KIND_TEXT,
                                key_name(kind), STX_KIND_TEXT, key);
        } else {
            *mtype = xstrdup(mt);
            *host = dup_or_null(bsm_value(r, "hosts"));
            const char *dai = bsm_value(r, "device access information");
            if (dai != nullptr && devpath != nullptr) {
                dev_access_info info;
                errinfo *de = get_dev_access_info(dai, &info, 1);
                if (de != nullptr) {
                    msg_print(130082, 5, MSG_DEST_STDERR,
                              "Unable to get device access info from device %s: %s\n", STX_KIND_TEXT,
                              name != nullptr ? name : "", STX_KIND_ERRINFO, de);
                    reslist_free(res);
                    return de;
                }
                if (*host == nullptr && info.host[0] != 0) *host = xstrdup(info.host);
                *devpath = xstrdup(info.path);
            }
            *password = dup_or_null(bsm_value(r, "password"));
            *user = dup_or_null(bsm_value(r, "remote user"));
            if (*mtype == nullptr || *host == nullptr || *user == nullptr || *password == nullptr)
                result = msg_create(130083, 15002, "Incomplete Dovrel credentials in device %s",
                                    STX_KIND_TEXT, name != nullptr ? name : "");
        }
    }
    reslist_free(res);
    FH_DEBUG(7, "LEAVING function %s", "getZQDeviceAccessInfo");
    return result;
}

errinfo *getZQVolumeAccessInfo(const char *server, char **host, char **user, char **password, char **devpath,
                               const volid_t *volid)
{
    if (server == nullptr || volid == nullptr || host == nullptr || user == nullptr || password == nullptr)
        return msg_create(128214, 15002, "Invalid input to get Dovrel volume name access information");
    std::string key = volid_text(volid);
    char *mtype = nullptr;
    errinfo *e = getZQDeviceAccessInfo(server, ZQ_LOOKUP_PROTECTION_VOLUME, key.c_str(), &mtype, host, user,
                                       password, devpath);
    if (e == nullptr && (mtype == nullptr || strcasecmp(mtype, "ambrisol") != 0))
        e = msg_create(180730, 2000, "Volume ID '%s' is not associated with a %s device.", STX_KIND_VOLID,
                       key.c_str(), STX_KIND_TEXT, ZQ_PRODUCT);
    free(mtype);
    return e;
}

errinfo *getZQHostAccessInfo(const char *server, const char *zqhost, char **user, char **password,
                             char **devpath)
{
    if (server == nullptr || zqhost == nullptr || user == nullptr || password == nullptr)
        return msg_create(128214, 15002, "Invalid input to get Dovrel volume name access information");
    char *mtype = nullptr, *host = nullptr;
    errinfo *e =
        getZQDeviceAccessInfo(server, ZQ_LOOKUP_HOST, zqhost, &mtype, &host, user, password, devpath);
    if (e == nullptr && (mtype == nullptr || strcasecmp(mtype, "ambrisol") != 0))
        e = msg_create(180728, 2000, "Found device is not a %s device.", STX_KIND_TEXT, ZQ_PRODUCT);
    free(mtype);
    free(host);
    return e;
}

errinfo *getZQVDiskDeviceAccessInfo(const char *server, char **mtype, char **host, char **user,
                                    char **password, char **devpath, const volid_t *volid)
{
    if (server == nullptr || volid == nullptr || mtype == nullptr || host == nullptr || user == nullptr ||
        password == nullptr || devpath == nullptr)
        return msg_create(140175, 15002, "Invalid input to get Dovrel VDisk device access information");
    std::string key = volid_text(volid);
    return getZQDeviceAccessInfo(server, ZQ_LOOKUP_VOLUME, key.c_str(), mtype, host, user, password, devpath);
}

errinfo *get_AMBRISOL_volid_from_mediapool(const char *server, const char *pool, volid_t *volid)
{
    if (server == nullptr || pool == nullptr || volid == nullptr)
        return msg_create(140173, 15002, "Invalid input to get_AMBRISOL_volid_from_mediapool");
    attrlist q = nullptr;
    attrlist_set(&q, "type", "BXR device");
    attrlist_set(&q, "volume pool", pool);
    attrlist_set(&q, "media type", "ambrisol");
    attrlist wanted = attrlist_build("long volume id", nullptr, nullptr);
    resdb *db = nullptr;
    reslist *res = nullptr;
    errinfo *e = server_db(server, &db);
    if (e == nullptr) e = resdb_query(db, q, wanted, ZQ_QUERY_MAX, &res);
    attrlist_free(q);
    attrlist_free(wanted);
    if (e == nullptr) {
        const char *v = res != nullptr ? bsm_value(res->rl_attrs, "long volume id") : nullptr;
        if (res == nullptr)
            e = msg_create(180726, 15002,
                           "Unable to find %s devices in media pool '%s' on Brellix server '%s'.\n",
                           STX_KIND_TEXT, ZQ_PRODUCT, STX_KIND_TEXT, pool, STX_KIND_HOST, server);
        else if (v == nullptr || string_to_kpui(v, volid, nullptr) < 0)
            e = msg_create(137846, 15002, "No available devices for pool [%s]\n", STX_KIND_TEXT, pool);
    }
    reslist_free(res);
    return e;
}

/* ---- save sets ---- */

std::string bsm_snapbuffer_host(const char *buffer, const char *tech)
{
    std::string b = buffer != nullptr ? buffer : "";
    bool talviq = tech != nullptr && strcasecmp(tech, "TALVIQ") == 0;
    const std::string mark = talviq ? "<TargetArrayDev>" : "<tgtZQ ip=\"";
    size_t at = b.find(mark);
    if (at == std::string::npos) return "";
    at += mark.size();
    size_t end = b.find(talviq ? ':' : '"', at);
    return b.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

errinfo *setupVDiskCredsFromSaveset(const char *server, const ss_t *ss, char **host, char **user,
                                    char **password, char **devpath)
{
    FH_DEBUG(7, "ENTERING function %s", "setupVDiskCredsFromSaveset");
    if (ss == nullptr || server == nullptr || host == nullptr || user == nullptr || password == nullptr)
        return msg_create(128214, 15002, "Invalid input to get Dovrel volume name access information");
    errinfo *e = nullptr;
    const ssclone_t *withVolume = nullptr;
    vol_t *vol = nullptr;
    for (uint32_t i = 0; i < ss->ss_clones.ss_clones_len && vol == nullptr; i++) {
        const ssclone_t *c = &ss->ss_clones.ss_clones_val[i];
        if (c->ssc_frag.ssc_frag_len == 0) continue;
        vol = fetchvol_id(&c->ssc_frag.ssc_frag_val[0].ssf_volid, 0);
        if (vol != nullptr) withVolume = c;
    }
    const char *zqhost = bsm_value(ss->ss_al, "*zq vdisk host");
    const char *buffer = bsm_value(ss->ss_al, "*BXR_SNAPBUFFER");
    if (withVolume != nullptr) {
        e = getZQVolumeAccessInfo(server, host, user, password, devpath, &vol->v_volid);
    } else if (zqhost != nullptr) {
        e = getZQHostAccessInfo(server, zqhost, user, password, devpath);
        if (e == nullptr) {
            free(*host);
            *host = xstrdup(zqhost);
        }
    } else if (buffer != nullptr) {
        std::string h = bsm_snapbuffer_host(buffer, bsm_value(ss->ss_al, "*BXR_SNAP_TECH"));
        e = getZQHostAccessInfo(server, h.c_str(), user, password, devpath);
        if (e == nullptr) {
            free(*host);
            *host = xstrdup(h.c_str());
        }
    } else {
        char id[KPUI_STRING_SIZE];
        kpui_to_string(&ss->ss_ssid, id, 0);
        e = msg_create(
            180729, 2000,
            "Save set '%s' does not have the information required to obtain the Dovrel credentials "
            "for %s.",
            STX_KIND_TEXT, id, STX_KIND_TEXT, ZQ_PRODUCT);
    }
    if (vol != nullptr) vol_free(vol);
    FH_DEBUG(7, "LEAVING function %s", "setupVDiskCredsFromSaveset");
    return e;
}

namespace
{

void set_creds(attrlist *a, const char *host, const char *user, const char *password)
{
    attrlist_set(a, "zq vdisk host", host);
    attrlist_set(a, "zq vdisk username", user);
    attrlist_set(a, "zq vdisk password", password);
}

// Clears and frees a text that held a password.
void free_secret(char *p)
{
    if (p != nullptr) {
        memset(p, 0, strlen(p));
        free(p);
    }
}

bool name_holds(const char *name, const char *what)
{
    std::string n = name;
    for (char &c : n)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return n.find(what) != std::string::npos;
}

void print_attrs_masked(attrlist a)
{
    attrlist shown = attrlist_dup(a);
    for (attr *x = shown; x != nullptr; x = x->next)
        if ((name_holds(x->name, "password") || strcmp(x->name, "AMBRISOLRWL_APPLIANCE_NAME") == 0) &&
            x->values != nullptr)
            attrlist_set(&shown, x->name, "******");
    attrlist_print(stdout, shown);
    attrlist_free(shown);
}

bool try_supplied(attrlist *a)
{
    const char *hn = "zq vdisk host", *un = "zq vdisk username", *pn = "zq vdisk password";
    const char *h = bsm_value(*a, hn), *u = bsm_value(*a, un), *p = bsm_value(*a, pn);
    if (h == nullptr) h = bsm_value(*a, hn = "BXR_DFA_SI_ZQ_HOST");
    if (u == nullptr) u = bsm_value(*a, un = "BXR_DFA_SI_ZQ_VDISK_USER");
    if (p == nullptr) p = bsm_value(*a, pn = "BXR_DFA_SI_ZQ_VDISK_PASSWORD");
    if (h == nullptr || u == nullptr || p == nullptr) return false;
    if (remembered(h, u, p)) {
        FH_DEBUG(5, "ZQVDisk credentials previously obtained from supplied attributes");
        return true;
    }
    std::string host = h, user = u;
    char *plain = xstrdup(p);
    setrapcryptkey(rap_default_key());
    rap_crypt_single(plain);
    if (strcmp(hn, "zq vdisk host") != 0) attrlist_set(a, "zq vdisk host", host.c_str());
    if (strcmp(un, "zq vdisk username") != 0) attrlist_set(a, "zq vdisk username", user.c_str());
    // The clear text replaces the value it came from, as the module reads it.
    attrlist_set(a, pn, plain);
    if (strcmp(pn, "zq vdisk password") != 0) attrlist_set(a, "zq vdisk password", plain);
    remember(host.c_str(), user.c_str(), plain);
    free_secret(plain);
    FH_DEBUG(5, "ZQVDisk credentials obtained from supplied attributes");
    return true;
}

} // namespace

bool setupZQVDiskCredentials(SSAttrListHolder *holder, const ss_t *ss)
{
    FH_DEBUG(7, "ENTERING function %s", "setupZQVDiskCredentials");
    if (holder == nullptr) return false;
    attrlist *a = &holder->m_list;
    const char *type = bsm_value(*a, "BXR_SNAP_TYPE");
    if (type == nullptr) type = bsm_value(*a, "*SnapVendor");
    const char *vendor = ss != nullptr ? bsm_value(ss->ss_al, "*SnapVendor") : nullptr;
    if (!((type != nullptr && strcasecmp(type, "ambrisol") == 0) ||
          (vendor != nullptr && strcasecmp(vendor, "ambrisol") == 0))) {
        FH_DEBUG(5, "This is not a Ambrisol operation, ignoring AMBRISOL & ZQVDisk credentials setup");
        return false;
    }
    attr *meta = attrlist_find(*a, "BXR_SNAP_METADATA");
    if (meta != nullptr && meta->values != nullptr) {
        attrlist_setlist(a, "AMBRISOL_DEVICE_GROUP_METADATA", meta->values);
        meta = attrlist_find(*a, "BXR_SNAP_METADATA");
        attrlist_setlist(a, "AMBRISOL_STATIC_IMAGE_METADATA", meta->values);
        char *vm = nullptr;
        errinfo *e = get_client_os_vm_string(&vm);
        if (e != nullptr) {
            ZQ_LOG(e);
            err_free(e);
        } else if (vm != nullptr) {
            std::string v = std::string("__HYPERVISOR__=") + vm;
            attrlist_add(a, "AMBRISOL_STATIC_IMAGE_METADATA", v.c_str());
        }
        free(vm);
    }
    if (ss != nullptr) {
        const char *tech = bsm_value(ss->ss_al, "*BXR_SNAP_TECH");
        if (tech != nullptr) attrlist_set(a, "BXR_SNAP_TECH", tech);
    }
    if (!attr_to_bool(attrlist_find(*a, "BXR_FH_DO_PIT_VALIDATION"), 0))
        attrlist_set(a, "BXR_FH_DO_PIT_VALIDATION", "False");
    if (logger != nullptr && logger->m_moduleLevels[0] >= 7) print_attrs_masked(*a);
    bool done = false;
    if (am_i_zqmora_bxrfhd()) {
        attr_delete(a, "BXR_DATA_MOVER");
        done = true;
    }
    std::string server = bsm_value(*a, "BXR_SERVER") != nullptr ? bsm_value(*a, "BXR_SERVER") : "";
    bool haveServer = !server.empty();
    char *mtype = nullptr, *host = nullptr, *user = nullptr, *pw = nullptr, *dev = nullptr;

    // 5. the device
    if (!done) {
        const char *device = bsm_value(*a, "ambrisol device");
        if (device == nullptr) device = bsm_value(*a, "BXR_AMBRISOL_DEVICE");
        if (device != nullptr && haveServer) {
            std::string d = device;
            FH_DEBUG(5, "Checking for ZQVDISK credentials from Ambrisol device [%s]", d.c_str());
            errinfo *e = getZQDeviceAccessInfo(server.c_str(), ZQ_LOOKUP_DEVICE, d.c_str(), &mtype, &host,
                                               &user, &pw, &dev);
            if (e == nullptr && strcasecmp(mtype, "ambrisol") == 0) {
                set_creds(a, host, user, pw);
                FH_DEBUG(5, "ZQVDisk credentials obtained from Ambrisol device");
                done = true;
            } else {
                if (e == nullptr)
                    e = msg_create(180727, 2000, "Device '%s' is not a %s device.", STX_KIND_TEXT, d.c_str(),
                                   STX_KIND_TEXT, ZQ_PRODUCT);
                FH_DEBUG(5, "Could not get ZQVDISK credentials from Ambrisol device: %s",
                         e->text ? e->text : "");
                ZQ_LOG(e);
                err_free(e);
            }
        } else if (device != nullptr) {
            FH_DEBUG(5, "Cannot use supplied Ambrisol device [%s] since the %s attribute was not supplied",
                     device, "BXR_SERVER");
        } else {
            FH_DEBUG(5,
                     "Cannot lookup ZQVDisk credentials since a Ambrisol device attribute was not supplied");
        }
    }
    // 6. the pool
    if (!done) {
        const char *poolName = nullptr, *pool = nullptr;
        for (const char *n :
             {"pit_backup_pool", "BXR_RECOVER_POOL", "BXR_DATA_VOLUME_POOL", "volume pool", "Pool"})
            if ((pool = bsm_value(*a, n)) != nullptr) {
                poolName = n;
                break;
            }
        if (pool != nullptr && haveServer) {
            std::string p = pool;
            FH_DEBUG(5, "Checking for ZQVDISK credentials from [%s=%s]", poolName, p.c_str());
            volid_t volid;
            errinfo *e = get_AMBRISOL_volid_from_mediapool(server.c_str(), p.c_str(), &volid);
            if (e != nullptr) {
                FH_DEBUG(5, "Could not get volume from media pool: %s", e->text ? e->text : "");
                ZQ_LOG(e);
                err_free(e);
            } else {
                free_out(&host);
                free_out(&user);
                free_secret(pw);
                pw = nullptr;
                free_out(&dev);
                e = getZQVolumeAccessInfo(server.c_str(), &host, &user, &pw, &dev, &volid);
                if (e == nullptr) {
                    set_creds(a, host, user, pw);
                    FH_DEBUG(5, "ZQVDisk credentials obtained from media pool");
                    done = true;
                } else {
                    FH_DEBUG(5, "Could not get ZQVDISK credentials from the volume of media pool [%s]: %s",
                             p.c_str(), e->text ? e->text : "");
                    ZQ_LOG(e);
                    err_free(e);
                }
            }
        } else if (pool != nullptr) {
            FH_DEBUG(5, "Cannot use [%s=%s] since the %s attribute was not supplied", poolName, pool,
                     "BXR_SERVER");
        } else {
            FH_DEBUG(5, "Cannot lookup ZQVDisk credentials since a Ambrisol pool attribute was not supplied");
        }
    }
    // 7. the appliance host
    if (!done) {
        const char *hostName = "zq vdisk host";
        const char *zq = bsm_value(*a, hostName);
        if (zq == nullptr) zq = bsm_value(*a, hostName = "*zq vdisk host");
        if (zq != nullptr) {
            std::string zqhost = zq;
            if (bsm_value(*a, "zq vdisk username") != nullptr ||
                bsm_value(*a, "zq vdisk password") != nullptr) {
                FH_DEBUG(5,
                         "Cannot lookup ZQVDisk credentials by attribute [%s] since [%s] and [%s] were also "
                         "supplied",
                         hostName, "zq vdisk username", "zq vdisk password");
            } else if (haveServer) {
                FH_DEBUG(5, "Trying to get ZQVDisk credentials from Ambrisol device using ZQ host [%s]",
                         zqhost.c_str());
                free_out(&user);
                free_secret(pw);
                pw = nullptr;
                free_out(&dev);
                errinfo *e = getZQHostAccessInfo(server.c_str(), zqhost.c_str(), &user, &pw, &dev);
                if (e == nullptr) {
                    set_creds(a, zqhost.c_str(), user, pw);
                    remember(zqhost.c_str(), user, pw);
                    FH_DEBUG(5, "ZQVDisk credentials obtained from Ambrisol device using ZQ host");
                    done = true;
                } else {
                    FH_DEBUG(5, "Unable to get ZQVDISK credentials from Ambrisol host [%s]: %s",
                             zqhost.c_str(), e->text ? e->text : "");
                    ZQ_LOG(e);
                    err_free(e);
                }
            } else {
                FH_DEBUG(5, "Cannot use [%s=%s] since the %s attribute was not supplied", hostName,
                         zqhost.c_str(), "BXR_SERVER");
            }
        } else {
            FH_DEBUG(5, "Cannot lookup ZQVDisk credentials since attribute [%s] was not supplied",
                     "zq vdisk host");
        }
    }
    // 8. the save set
    if (!done) {
        if (ss != nullptr && haveServer) {
            free_out(&host);
            free_out(&user);
            free_secret(pw);
            pw = nullptr;
            free_out(&dev);
            errinfo *e = setupVDiskCredsFromSaveset(server.c_str(), ss, &host, &user, &pw, &dev);
            if (e == nullptr) {
                set_creds(a, host, user, pw);
                for (const char *n : {"zq vdisk restore pool", "zq vdisk restore devgrp"}) {
                    std::string starred = std::string("*") + n;
                    attr *x = attrlist_find(*a, starred.c_str());
                    if (x != nullptr) {
                        attrlist_setlist(a, n, x->values);
                        attr_delete(a, starred.c_str());
                    }
                }
                FH_DEBUG(5, "ZQVDisk credentials obtained from Ambrisol saveset");
                done = true;
            } else {
                FH_DEBUG(5, "setupVDiskCredsFromSaveset: %s", e->text ? e->text : "");
                err_free(e);
            }
        } else if (ss != nullptr) {
            FH_DEBUG(5,
                     "Cannot lookup ZQVDisk credentials by saveset since the %s attribute was not provided",
                     "BXR_SERVER");
        } else {
            FH_DEBUG(5, "Cannot lookup ZQVDisk credentials by saveset since a saveset was not provided");
        }
    }
    // 9. supplied attributes, then the environment
    if (!done) done = try_supplied(a);
    if (!done) {
        FH_DEBUG(5, "Specific ZQVDisk credentials were not provided in the supplied attributes");
        if (logger != nullptr && logger->m_moduleLevels[0] >= 9) {
            FH_DEBUG(9, "##### environment variables - START");
            for (int i = 0; environ != nullptr && environ[i] != nullptr; i++) {
                const char *eq = strchr(environ[i], '=');
                std::string name = eq != nullptr
                                       ? std::string(environ[i], static_cast<size_t>(eq - environ[i]))
                                       : std::string(environ[i]);
                std::string shown =
                    name.find("PASSWORD") != std::string::npos ? name + "=******" : environ[i];
                FH_DEBUG(9, "environ[%d] \"%s\"\n", i, shown.c_str());
            }
            FH_DEBUG(9, "##### environment variables - STOP");
        }
        const char *eh = getenv("ZQVDISK_HOSTNAME"), *eu = getenv("ZQVDISK_USERNAME"),
                   *ep = getenv("ZQVDISK_PASSWORD"), *eport = getenv("ZQVDISK_PORT");
        if (eh != nullptr && eu != nullptr && ep != nullptr) {
            set_creds(a, eh, eu, ep);
            if (eport != nullptr) attrlist_set(a, "zq vdisk port", eport);
            FH_DEBUG(5, "ZQVDisk credentials obtained from the environment variables");
            done = true;
        } else {
            FH_DEBUG(5, "Specific ZQVDisk credentials were not provided in the environment variables");
            errinfo *e = msg_create(129006, 2000, "Unable to determine required Dovrel VDisk credentials");
            ZQ_LOG(e);
            err_free(e);
        }
    }
    // 10. always
    for (const char *from : {"BXR_ZQ_VDISK_RESTORE_POOLNAME", "BXR_ZQ_VDISK_RESTORE_DEVGRPNAME"}) {
        attr *x = attrlist_find(*a, from);
        if (x == nullptr || x->values == nullptr) continue;
        const char *to = strcmp(from, "BXR_ZQ_VDISK_RESTORE_POOLNAME") == 0 ? "zq vdisk restore pool"
                                                                            : "zq vdisk restore devgrp";
        attrlist_setlist(a, to, x->values);
        attr_delete(a, from);
    }
    free(mtype);
    free(host);
    free(user);
    free_secret(pw);
    free(dev);
    FH_DEBUG(7, "LEAVING function %s", "setupZQVDiskCredentials");
    return done;
}

/* ---- pool matching ---- */

bool doesSSbelongtoThePool(const ss_t *ss, const char *pool, int hint)
{
    static const char *const fn = "doesSSbelongtoThePool";
    if (ss == nullptr || pool == nullptr) {
        FH_DEBUG(5, "LEAVING function %s; Invalid input", fn);
        return false;
    }
    char id[KPUI_STRING_SIZE];
    kpui_to_string(&ss->ss_ssid, id, 0);
    bool pit = (ss->ss_flags & ZQ_SSF_PIT) != 0;
    if (hint == ZQ_HINT_PIT && !pit) {
        FH_DEBUG(7, "LEAVING function %s; The query type PIT SS and save set [%s] type SS doesn't match", fn,
                 id);
        return false;
    }
    if (hint == ZQ_HINT_CONVENTIONAL && pit) {
        FH_DEBUG(7, "LEAVING function %s; The query type SS and save set [%s] type PIT doesn't match", fn,
                 id);
        return false;
    }
    bool found = false;
    for (uint32_t i = 0; i < ss->ss_clones.ss_clones_len && !found; i++) {
        const ssclone_t *c = &ss->ss_clones.ss_clones_val[i];
        if (c->ssc_frag.ssc_frag_len == 0 || c->ssc_frag.ssc_frag_val == nullptr) {
            FH_DEBUG(3, "Save set [%s] is missing fragment data, continuing to look for other clone copies",
                     id);
            continue;
        }
        vol_t *v = fetchvol_id(&c->ssc_frag.ssc_frag_val[0].ssf_volid, 0);
        if (v == nullptr) {
            FH_DEBUG(5, "Cannot get volume data of the saveset[%s]", id);
            continue;
        }
        if (v->v_pool != nullptr && strcasecmp(v->v_pool, pool) == 0) {
            FH_DEBUG(7, "SS [%s]'s clone copy #%d belongs to the specified pool", id,
                     static_cast<int>(i + 1));
            found = true;
        } else {
            FH_DEBUG(
                7, "Save set [%s] belongs to different pool [%s], continuing to look for other clone copies",
                id, v->v_pool != nullptr ? v->v_pool : "");
        }
        vol_free(v);
    }
    FH_DEBUG(7, "LEAVING %s; SS [%s] does%s belong to the specified pool", fn, id, found ? "" : " not");
    return found;
}

errinfo *FetchSSmatchingThePool(ss_t **ssp, const char *pool, int hint)
{
    if (ssp == nullptr || *ssp == nullptr || pool == nullptr)
        return msg_create(140489, 5000, "Invalid input for fetching save set for given pool name");
    FH_DEBUG(9, "Pool to filter is [%s] for given restore hint [%d]", pool, hint);
    ss_t *ss = *ssp;
    ss_t *cover = nullptr;
    if (!attr_to_bool(attrlist_find(ss->ss_al, "*coverset"), 0)) {
        if (doesSSbelongtoThePool(ss, pool, hint)) return nullptr;
        const char *cid = bsm_value(ss->ss_al, "*coverid");
        char id[KPUI_STRING_SIZE];
        kpui_to_string(&ss->ss_ssid, id, 0);
        if (cid == nullptr) {
            errinfo *e =
                msg_create(141430, 5000, "Saveset [%s] does not point to its coverset", STX_KIND_TEXT, id);
            ss_free(ss);
            *ssp = nullptr;
            return e;
        }
        std::string cidText = cid;
        FH_DEBUG(9, "Reading savesets of coverset [%s]", cidText.c_str());
        ss_free(ss);
        *ssp = nullptr;
        ssid_t coverId;
        if (string_to_kpui64(cidText.c_str(), &coverId, nullptr) >= 0) cover = fetchcvr_id(&coverId, 0);
        if (cover == nullptr)
            return msg_create(140491, 5000, "Cannot read cover saveset [%s]", STX_KIND_TEXT, cidText.c_str());
    } else {
        cover = ss;
        *ssp = nullptr;
    }
    char cid[KPUI_STRING_SIZE];
    kpui_to_string(&cover->ss_ssid, cid, 0);
    attr *members = attrlist_find(cover->ss_al, "*connected savesets");
    vallist list = members != nullptr ? vallist_dup(members->values) : nullptr;
    ss_free(cover);
    if (list == nullptr)
        return msg_create(141431, 5000, "Cannot read cover saveset [%s]'s child save set[s]", STX_KIND_TEXT,
                          cid);
    errinfo *e = nullptr;
    for (val *v = list; v != nullptr; v = v->next) {
        ssid_t mid;
        if (string_to_kpui64(v->text, &mid, nullptr) < 0) continue;
        ss_t *m = fetchss_id(&mid, 0);
        if (m == nullptr) continue;
        FH_DEBUG(9, "Checking if SS %s belongs to recover pool %s", v->text, pool);
        if (doesSSbelongtoThePool(m, pool, hint)) {
            *ssp = m;
            vallist_free(list);
            return nullptr;
        }
        ss_free(m);
    }
    vallist_free(list);
    e = msg_create(141432, 5000, "There is no matching save set to restore from requested media pool \"%s\"",
                   STX_KIND_TEXT, pool);
    return e;
}
