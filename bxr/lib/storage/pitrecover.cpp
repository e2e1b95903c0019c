/*
** Point-in-time save-set removal and recovery commands: deletion with its
** option-list form and virtual-disk environment, the purges that start
** deletions per client, restore and rollback, and a volume's snapshot
** save sets.
*/
#include "bxr/lib/storage/pitrecover.h"

#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/media/mmdb_vol.h"
#include "bxr/lib/rap/rap_i18n.h"
#include "bxr/lib/resdb/clientname.h"
#include "bxr/lib/storage/snapcmd.h"
#include "bxr/lib/storage/snapss.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_attrtext.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

#define ZQVDISK_ENTRY_MAX 63   /* characters of a virtual-disk environment entry */
#define ZQVDISK_SECRET_MAX 127 /* characters of the password entry */

struct argv_guard {
    char **v = snap_argv_new();
    ~argv_guard() { free_str_vector(&v); }
    void add(const char *a) { snap_argv_add(v, a); }
    void add(const std::string &a) { snap_argv_add(v, a.c_str()); }
    void pair(const char *flag, const std::string &a)
    {
        add(flag);
        add(a);
    }
};

std::string ssid_text(const ssid_t *id)
{
    char b[KPUI_STRING_SIZE] = "";
    if (id != nullptr) kpui_to_string(id, b, 2);
    return b;
}

const char *first_value(attrlist l, const char *name)
{
    attr *a = attrlist_find(l, name);
    return a != nullptr && a->values != nullptr ? a->values->text : nullptr;
}

bool has_value(attrlist l, const char *name)
{
    const char *v = first_value(l, name);
    return v != nullptr && *v != '\0';
}

void add_attrs(argv_guard &a, attrlist attributes)
{
    for (attr *at = attributes; at != nullptr; at = at->next)
        if (at->values != nullptr) a.pair("-A", std::string(at->name) + "=" + at->values->text);
}

bool nas_saveset(const ss_t *ss)
{
    attr *a = attrlist_find(ss->ss_al, "NAS device");
    return a != nullptr && a->values != nullptr && attr_to_bool(a, 1);
}

std::string entry(const char *name, const char *value, size_t max)
{
    std::string e = std::string(name) + "=" + value;
    if (e.size() > max) e.resize(max);
    return e;
}

// Prints e as the rollback reports every error, and returns it.
errinfo *printed(errinfo *e)
{
    if (e != nullptr) printerr("%s", e->text != nullptr ? e->text : "");
    return e;
}

} // namespace

int setup_zqvdisk_envvars(attrlist options, char ***env)
{
    *env = nullptr;
    if (!has_value(options, "zq vdisk host") || !has_value(options, "zq vdisk username") ||
        !has_value(options, "zq vdisk password"))
        return 0;
    bool port = has_value(options, "zq vdisk port");
    int n = port ? 4 : 3;
    char **e = (char **)xcalloc((size_t)n + 1, sizeof(char *));
    e[0] =
        xstrdup(entry("ZQVDISK_HOSTNAME", first_value(options, "zq vdisk host"), ZQVDISK_ENTRY_MAX).c_str());
    e[1] = xstrdup(
        entry("ZQVDISK_USERNAME", first_value(options, "zq vdisk username"), ZQVDISK_ENTRY_MAX).c_str());
    std::string pw = entry("ZQVDISK_PASSWORD", first_value(options, "zq vdisk password"), ZQVDISK_SECRET_MAX);
    e[2] = xstrdup(pw.c_str());
    std::fill(pw.begin(), pw.end(), '\0');
    if (port)
        e[3] =
            xstrdup(entry("ZQVDISK_PORT", first_value(options, "zq vdisk port"), ZQVDISK_ENTRY_MAX).c_str());
    if (Debug >= 2)
        msg_print(
            0, 0, MSG_DEST_STDOUT | MSG_DEST_STDERR | MSG_DEST_LOG,
            "[snap_subr:setup_zqvdisk_envvars] envvars %d, [0] \"%s\", [1] \"%s\", [2] \"%s\", [3] \"%s\"",
            STX_KIND_INT, inttostr(n), STX_KIND_TEXT, e[0], STX_KIND_TEXT, e[1], STX_KIND_TEXT,
            "ZQVDISK_PASSWORD=******", STX_KIND_TEXT, port ? e[3] : "<null>");
    *env = e;
    return n;
}

namespace
{

void free_secret_env(char ***env)
{
    if (*env == nullptr) return;
    for (char **e = *env; *e != nullptr; e++)
        memset(*e, 0, strlen(*e));
    free_str_vector(env);
}

} // namespace

errinfo *delete_pit_ss(const char *server, const char *client, const ssid_t *ssid, int verbose,
                       int debug_level, int flags, attrlist options, int log_fd, int *estat_or_pid)
{
    if (estat_or_pid == nullptr) return snap_null_status("delete_pit_ss", 4244, "delete_pit_ss");
    *estat_or_pid = 0;
    char sbuf[64], cbuf[64], lbuf[64];
    server = snap_host_or_local(server, sbuf);
    client = snap_host_or_local(client, cbuf);
    bool nas = is_client_nas(server, client) != 0;
    bool here = nas || is_client_ndmp(server, client);
    const char *program = nas ? "bxrnassnapck" : "bxrsnapck";
    std::string id = ssid_text(ssid);
    argv_guard a;
    attr *count = attrlist_find(options, "options count");
    attr *opts = attrlist_find(options, "options");
    if (count != nullptr && count->values != nullptr && opts != nullptr && opts->values != nullptr) {
        // The count includes the program; never more than the values given.
        long n = strtol(count->values->text, nullptr, 10);
        a.add(program);
        long i = 1;
        for (val *v = opts->values; v != nullptr && i < n && i < SNAPCMD_ARGV_MAX - 1; v = v->next, i++)
            a.add(v->text);
    } else {
        a.add(program);
        if (verbose) a.add("-v");
        for (const char *x : {"-s", server, "-c", client, "-y", "-d", "-S", id.c_str()})
            a.add(x);
    }
    char **env = nullptr;
    if (!nas) setup_zqvdisk_envvars(options, &env);
    int failed = 0;
    errinfo *err = snap_pit_run(a.v, here ? snap_host_or_local(nullptr, lbuf) : client, !is_myname(client),
                                client, verbose, debug_level, flags, log_fd, env, estat_or_pid, here ? 0 : 1,
                                !here, "Process bxrsnapck failed to delete snap-set(s)\n", &failed);
    free_secret_env(&env);
    if (err == nullptr && failed)
        err = msg_create(86998, 55000, "\"%s\" on \"%s\" failed to delete snap-set [%s]", STX_KIND_PROGRAM,
                         "bxrsnapck", STX_KIND_HOST, client, STX_KIND_TEXT, id.c_str());
    return err;
}

namespace
{

// Sets "options count" and "options" of l to opts.
void set_options(attrlist *l, const std::vector<std::string> &opts)
{
    attrlist_set(l, "options count", std::to_string(opts.size() + 1).c_str());
    attrlist_setlist(l, "options", nullptr);
    for (const std::string &o : opts)
        attrlist_add(l, "options", o.c_str());
}

} // namespace

int private_purge_flickhold_ss(const char *server, const char *client, vallist ssids, int backup_flag,
                               attrlist attributes)
{
    if (ssids == nullptr) {
        msg_print(4268, 12022, MSG_DEST_STDERR, "No save-sets to purge..\n");
        return -1;
    }
    if (KP_DEBUG_ON(2)) debugprintf("Inside private_purge_flickhold_ss...\n");
    char sbuf[64], cbuf[64];
    server = snap_host_or_local(server, sbuf);
    client = snap_host_or_local(client, cbuf);
    attrlist l = attributes != nullptr ? attrlist_dup(attributes) : nullptr;
    std::vector<std::string> opts = {"-s", server, "-c", client, "-y", "-d"};
    if (backup_flag) opts.push_back("-b");
    if (Vflag) opts.push_back("-v");
    for (val *v = ssids; v != nullptr; v = v->next) {
        opts.push_back("-S");
        opts.push_back(v->text);
    }
    set_options(&l, opts);
    if (Vflag) attrlist_print(stderr, l);
    int st = 0;
    errinfo *err = delete_pit_ss(server, client, nullptr, Vflag, Debug, SNAPCMD_NOWAIT | 8, l, -1, &st);
    attrlist_free(l);
    if (err != nullptr) {
        msg_print(87007, err->code, MSG_DEST_STDERR, "Unable to delete save-sets on host [%s].\n",
                  STX_KIND_HOST, client);
        err_free(err);
        return -1;
    }
    return 0;
}

int purge_flickhold_ss(const char *server, const char *client, vallist ssids)
{
    return private_purge_flickhold_ss(server, client, ssids, 0, nullptr);
}

int purge_flickhold_vol(const char *server, const char *client, vallist ssids, attrlist attributes)
{
    return private_purge_flickhold_ss(server, client, ssids, 1, attributes);
}

const ss_t **divide_ss_by_hostname(const ss_lst *list, char *const *hosts, int nhosts)
{
    const ss_t **first = (const ss_t **)calloc((size_t)(nhosts > 0 ? nhosts : 1), sizeof(ss_t *));
    if (first == nullptr) return nullptr;
    for (const ss_lst *l = list; l != nullptr; l = l->next) {
        if (l->ss == nullptr) continue;
        const char *h = l->ss->ss_host != nullptr ? l->ss->ss_host : "";
        int i = 0;
        while (i < nhosts && strcmp(hosts[i], h) != 0)
            i++;
        if (i == nhosts) {
            if (KP_DEBUG_ON(2))
                debugprintf("%s: This should not happen. Clients are pre-calculated for "
                            "save-sets of this volume. Earlier calculation is faulty.",
                            __func__);
            msg_print(87006, 85002, MSG_DEST_STDERR,
                      "Internal error while separating out save-sets per client.\n");
            free(first);
            return nullptr;
        }
        if (first[i] == nullptr) first[i] = l->ss;
    }
    return first;
}

int purge_snap_ss(const char *server, const ss_lst *list)
{
    if (list == nullptr) {
        msg_print(4268, 12022, MSG_DEST_STDERR, "No save-sets to purge..\n");
        return -1;
    }
    char sbuf[64];
    server = snap_host_or_local(server, sbuf);
    std::vector<std::string> names;
    for (const ss_lst *l = list; l != nullptr; l = l->next) {
        if (l->ss == nullptr) continue;
        std::string h = l->ss->ss_host != nullptr ? l->ss->ss_host : "";
        bool seen = false;
        for (const std::string &n : names)
            seen = seen || n == h;
        if (!seen) names.push_back(h);
    }
    std::vector<char *> hosts;
    for (std::string &n : names)
        hosts.push_back(&n[0]);
    const ss_t **first = divide_ss_by_hostname(list, hosts.data(), (int)hosts.size());
    if (first == nullptr) return -1;
    int result = 0;
    for (size_t i = 0; i < hosts.size(); i++) {
        const ss_t *ss = first[i];
        if (ss == nullptr) continue;
        const char *cs = first_value(ss->ss_al, "*container set");
        const char *cc = first_value(ss->ss_al, "*coverset child");
        if ((cs != nullptr && strcmp(cs, "Yes") == 0) || (cc != nullptr && strcmp(cc, "Yes") == 0)) continue;
        std::vector<std::string> opts = {"-s", server};
        const char *vendor = first_value(ss->ss_al, "*SnapVendor");
        if (vendor != nullptr && strcmp(vendor, "nas") == 0) {
            opts.push_back("-c");
            opts.push_back(hosts[i]);
        }
        if (Vflag) opts.push_back("-v");
        opts.push_back("-y");
        attrlist l = nullptr;
        set_options(&l, opts);
        if (Vflag) attrlist_print(stderr, l);
        int st = 0;
        errinfo *err =
            delete_pit_ss(server, hosts[i], nullptr, Vflag, Debug, SNAPCMD_NOWAIT | 8 | 16, l, 0, &st);
        attrlist_free(l);
        if (err != nullptr) {
            printerr("%s", err->text != nullptr ? err->text : "");
            msg_print(87007, err->code, MSG_DEST_STDERR, "Unable to delete save-sets on host [%s].\n",
                      STX_KIND_HOST, hosts[i]);
            err_free(err);
            result = -1;
        }
    }
    free(first);
    return result;
}

ss_lst *snap_ss_on_vollist(vol_lst *volumes)
{
    ss_lst *l = nullptr;
    if (volumes != nullptr && volumes->vol != nullptr && volumes->vol->v_ssids.ssids_t_len > 0)
        l = fetchcvr_ids(volumes->vol->v_ssids.ssids_t_len, volumes->vol->v_ssids.ssids_t_val, 1);
    vol_lst_free(volumes);
    ss_lst_free(filter_conventional_ss(&l));
    return l;
}

ss_lst *snap_ss_on_volume(const char *server, const char *volume)
{
    if (volume == nullptr) return nullptr;
    mmdb_control(1);
    mmdb_server(server);
    if (mmdb_getstatus() < 0) {
        msg_print(4266, 85002, MSG_DEST_STDERR, "media database not responding on server [%s].\n",
                  STX_KIND_HOST, server != nullptr ? server : "");
        return nullptr;
    }
    vol_lst *v = fetchvol_name(volume, 1);
    if (v == nullptr) {
        msg_print(4267, 85005, MSG_DEST_STDERR, "No volume with name [%s] found in media database.\n",
                  STX_KIND_VOLUME, volume);
        return nullptr;
    }
    return snap_ss_on_vollist(v);
}

errinfo *restore_pit_ss(const char *server, const char *client, const char *storage_node,
                        const char *directed_host, const ss_t *ss, const char *extra, const char *destination,
                        int verbose, int debug_level, int flags, int log_fd, int *estat_or_pid,
                        attrlist attributes)
{
    if (estat_or_pid == nullptr || ss == nullptr)
        return snap_null_status("restore_pit_ss", 4254, "restore_pit_ss");
    *estat_or_pid = 0;
    bool nas = nas_saveset(ss);
    const char *program = nas ? "bxrnassnap_recover" : "bxrsnap_recover";
    char sbuf[64], cbuf[64], nbuf[64];
    server = snap_host_or_local(server, sbuf);
    client = snap_host_or_local(client, cbuf);
    storage_node = snap_host_or_local(storage_node, nbuf);
    const char *run_host = nas ? storage_node : client;
    std::string id = ssid_text(&ss->ss_ssid);
    argv_guard a;
    for (const char *x : {program, "-s", server, "-c", client, "-M", storage_node})
        a.add(x);
    if (directed_host != nullptr && *directed_host != '\0')
        a.pair("-A", std::string("BXR_DIRECTED_RECOVER_HOST=") + directed_host);
    add_attrs(a, attributes);
    if (debug_level >= 1) a.pair("-D", std::to_string(debug_level));
    a.pair("-S", id);
    if (destination != nullptr && *destination != '\0') a.pair("-d", destination);
    if (extra != nullptr && *extra != '\0') a.add(extra);
    int failed = 0;
    errinfo *err = snap_pit_run(a.v, run_host, !is_myname(run_host), client, verbose, debug_level, flags,
                                log_fd, nullptr, estat_or_pid, 4, 1,
                                "Process bxrsnap_recover failed to perform Instant restore.\n", &failed);
    if (err == nullptr && failed)
        err = msg_create(87002, 55000, "\"%s\" on \"%s\" failed to recover from snap-set [%s]",
                         STX_KIND_PROGRAM, "bxrsnap_recover", STX_KIND_HOST, run_host, STX_KIND_TEXT,
                         id.c_str());
    return err;
}

errinfo *rollback_pit_ss(const char *server, const char *client, const char *storage_node,
                         const char *run_host, const ssid_t *ssid, const char *extra, int mode, int verbose,
                         int debug_level, int flags, int log_fd, int *estat_or_pid, attrlist attributes)
{
    if (estat_or_pid == nullptr) return printed(snap_null_status("rollback_pit_ss", 4256, "rollback_pit_ss"));
    *estat_or_pid = 0;
    char sbuf[64], cbuf[64];
    server = snap_host_or_local(server, sbuf);
    client = snap_host_or_local(client, cbuf);
    std::string id = ssid_text(ssid);
    ss_t *ss = ssid != nullptr ? fetchss_id(ssid, 1) : nullptr;
    if (ss == nullptr)
        return printed(msg_create(3884, 55000, "No save-set found in media database for [%s].\n",
                                  STX_KIND_TEXT, id.c_str()));
    if (nas_saveset(ss)) {
        ss_free(ss);
        return printed(msg_create(102595, 55000, "Rollback not supported for saveset [%s].\n", STX_KIND_TEXT,
                                  id.c_str()));
    }
    attr *vendor = attrlist_find(ss->ss_al, "*SnapVendor");
    if (vendor == nullptr) {
        ss_free(ss);
        return printed(msg_create(47358, 55000, "No %s found in media database for saveset [%s].\n",
                                  STX_KIND_TEXT, "*SnapVendor", STX_KIND_TEXT, id.c_str()));
    }
    bool vss = attr_hasval(vendor, "vss") != 0;
    ss_free(ss);
    if (run_host == nullptr || *run_host == '\0') run_host = client;
    bool ndmp = is_client_ndmp(server, client) != 0;
    const char *program = vss ? "bxrsnap_vss_recover" : "bxrsnap_recover";
    argv_guard a;
    for (const char *x : {program, "-s", server, "-c", client})
        a.add(x);
    if (storage_node != nullptr && *storage_node != '\0') a.pair("-M", storage_node);
    if (debug_level >= 1) a.pair("-D", std::to_string(debug_level));
    a.pair("-S", id);
    a.pair("-A", std::string("RESTORE_TYPE_ORDER=") + (mode == 1 ? "force_rollback" : "rollback"));
    add_attrs(a, attributes);
    if (extra != nullptr && *extra != '\0') a.add(extra);
    int failed = 0;
    errinfo *err = snap_pit_run(a.v, run_host, !is_myname(run_host) && !vss, client, verbose, debug_level,
                                flags, log_fd, nullptr, estat_or_pid, ndmp ? 0 : 4, !ndmp,
                                "Process bxrsnap_recover failed to perform rollback.\n", &failed);
    if (err == nullptr && failed)
        err =
            msg_create(87003, 55000, "\"%s\" on \"%s\" failed to rollback from snap-set [%s]",
                       STX_KIND_PROGRAM, "bxrsnap_recover", STX_KIND_HOST, client, STX_KIND_TEXT, id.c_str());
    return printed(err);
}
