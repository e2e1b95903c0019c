/*
** Point-in-time save-set backup commands: each builds the snapshot
** program's arguments, runs it on the client, or on this host when the
** client is an NDMP client (a validation: on the host it is given, else
** the client), and reads its log for the completion words.
*/
#include "bxr/lib/storage/pitbackup.h"

#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/resdb/clientname.h"
#include "bxr/lib/storage/snapcmd.h"
#include "liblocal/debug.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"

#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

#define ATTR_ARG_MAX 8191 /* characters of one "name=value" argument */

// Owns an argument vector for the length of one command.
struct argv_guard {
    char **v = snap_argv_new();
    ~argv_guard() { free_str_vector(&v); }
    void add(const char *a) { snap_argv_add(v, a); }
    void add(const std::string &a) { snap_argv_add(v, a.c_str()); }
    void attr(const char *name, const char *value)
    {
        std::string a = std::string(name) + "=" + value;
        if (a.size() > ATTR_ARG_MAX) a.resize(ATTR_ARG_MAX);
        add("-A");
        add(a);
    }
};

std::string ssid_text(const ssid_t *id)
{
    char b[KPUI_STRING_SIZE] = "";
    if (id != nullptr) kpui_to_string(id, b, 2);
    return b;
}

// The ctime text of t without its newline: one argument, one line.
std::string ctime_arg(time64_t t)
{
    const char *c = kp_ctime(t);
    std::string s = c != nullptr ? c : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

const char *first_value(attr *a)
{
    return a != nullptr && a->values != nullptr ? a->values->text : nullptr;
}

} // namespace

errinfo *expire_pit_ss(const char *server, const char *client, const ssid_t *ssid, int verbose,
                       int debug_level, int flags, const char *time, int log_fd, int *estat_or_pid)
{
    if (estat_or_pid == nullptr) return snap_null_status("expire_pit_ss", 4241, "expire_pit_ss");
    char sbuf[64], cbuf[64];
    server = snap_host_or_local(server, sbuf);
    client = snap_host_or_local(client, cbuf);
    if (time == nullptr) time = "";
    char lbuf[64];
    const char *run_host = is_client_ndmp(server, client) ? snap_host_or_local(nullptr, lbuf) : client;
    std::string id = ssid_text(ssid);
    argv_guard a;
    a.add("bxrmm");
    if (verbose) a.add("-v");
    for (int i = 0; i < debug_level; i++)
        a.add("-D");
    for (const char *x : {"-y", "-s", server, "-S", id.c_str(), "-w", time, "-e", time})
        a.add(x);
    if (KP_DEBUG_ON(1)) {
        debugprintf("browse time = %s\n", time);
        debugprintf("expiration time = %s\n", time);
    }
    snap_log log;
    errinfo *err = snap_log_open(&log, 1, client, log_fd);
    if (err != nullptr) return err;
    err = run_snapcmd(a.v, run_host, nullptr, nullptr, verbose, debug_level, flags, log.fd, nullptr,
                      estat_or_pid);
    int s = *estat_or_pid;
    if (err != nullptr && s != 1) {
        if (KP_DEBUG_ON(2)) debugprintf("Process %s failed to change expiration time of snap-set", "bxrmm");
    } else if ((is_myname(client) || s >= 1) && (flags & SNAPCMD_CHECK_LOG)) {
        // bxrmm ends with 1 for a change it only warns about; its output tells.
        err_free(err);
        err = nullptr;
        if (parse_output_for_error(log.fd, 2) != 0) {
            *estat_or_pid = 1;
            err = msg_create(86995, 55000,
                             "\"%s\" on \"%s\" failed to change expiration time to \"%s\" for snap-set [%s]",
                             STX_KIND_PROGRAM, "bxrmm", STX_KIND_HOST, run_host, STX_KIND_TIME, time,
                             STX_KIND_TEXT, id.c_str());
        } else {
            *estat_or_pid = 0;
        }
    }
    snap_log_close(&log, log_fd, 1);
    return err;
}

errinfo *validate_pit_ss(const char *server, const char *client, const char *run_host, const char *snapset,
                         int flags, int unused, int log_fd, int *estat_or_pid)
{
    (void)unused;
    if (estat_or_pid == nullptr) return snap_null_status("validate_pit_ss", 47356, "validate_pit_ss");
    char sbuf[64], cbuf[64];
    server = snap_host_or_local(server, sbuf);
    client = snap_host_or_local(client, cbuf);
    if (run_host == nullptr || *run_host == '\0') run_host = client;
    argv_guard a;
    for (const char *x :
         {"bxrsnapck", "-s", server, "-c", client, "-y", "-V", snapset != nullptr ? snapset : ""})
        a.add(x);
    int failed = 0;
    errinfo *err = snap_pit_run(a.v, run_host, !is_myname(run_host), client, 0, 0, flags, log_fd, nullptr,
                                estat_or_pid, 1, 1, "Process %s failed to validate snap-set(s)\n", &failed);
    if (err == nullptr && failed)
        err = msg_create(86996, 55000, "\"%s\" on \"%s\" failed to validate the snap-set.", STX_KIND_PROGRAM,
                         "bxrsnapck", STX_KIND_HOST, run_host);
    return err;
}

errinfo *backup_pit_ss(const char *server, const char *client, const char *storage_node, const ssid_t *ssid,
                       int unused, int verbose, int debug_level, int flags, int log_fd, int *estat_or_pid)
{
    (void)unused;
    if (estat_or_pid == nullptr) return snap_null_status("backup_pit_ss", 4246, "backup_pit_ss");
    char sbuf[64], cbuf[64], nbuf[64], lbuf[64];
    server = snap_host_or_local(server, sbuf);
    client = snap_host_or_local(client, cbuf);
    storage_node = snap_host_or_local(storage_node, nbuf);
    std::string id = ssid_text(ssid);
    ss_t *ss = ssid != nullptr ? fetchss_id(ssid, 1) : nullptr;
    if (ss == nullptr)
        return msg_create(4247, 54000, "Unable to backup: failed to fetch ssid %s from mmdb\n", STX_KIND_TEXT,
                          id.c_str());
    bool ndmp = is_client_ndmp(server, client) != 0;
    bool remote = !is_myname(client);
    argv_guard a;
    a.add("bxrsnap_save");
    if (verbose) a.add("-v");
    for (const char *x : {"-s", server, "-M", storage_node, "-LL"})
        a.add(x);
    if (debug_level >= 1) {
        a.add("-D");
        a.add(std::to_string(debug_level));
    }
    a.add("-c");
    a.add(client);
    a.add("-R");
    a.add(ctime_arg(ss->ss_time));
    a.add(ss->ss_name != nullptr ? ss->ss_name : "");
    ss_free(ss);
    int failed = 0;
    errinfo *err = snap_pit_run(a.v, ndmp ? snap_host_or_local(nullptr, lbuf) : client, remote, client,
                                verbose, debug_level, flags, log_fd, nullptr, estat_or_pid, ndmp ? 0 : 3,
                                !ndmp, "Process %s failed to backup snap-set.\n", &failed);
    if (err == nullptr && failed)
        err = msg_create(86997, 55000, "\"%s\" on \"%s\" failed to backup snap-set [%s]", STX_KIND_PROGRAM,
                         "bxrsnap_save", STX_KIND_HOST, client, STX_KIND_TEXT, id.c_str());
    return err;
}

errinfo *block_backup_pit_ss(const char *server, const char *client, const char *storage_node,
                             vallist crnames, vallist session_ids, attrlist attributes, int verbose,
                             int debug_level, int flags, int log_fd, int *estat_or_pid)
{
    if (estat_or_pid == nullptr) return snap_null_status("backup_pit_ss", 4246, "backup_pit_ss");
    char sbuf[64], cbuf[64], nbuf[64];
    server = snap_host_or_local(server, sbuf);
    client = snap_host_or_local(client, cbuf);
    storage_node = snap_host_or_local(storage_node, nbuf);
    argv_guard a;
    a.add("bxrsnap_save");
    if (verbose) a.add("-v");
    a.add("-A");
    a.add("optype=rollover");
    for (val *v = crnames; v != nullptr; v = v->next)
        a.attr("*crname", v->text);
    for (val *v = session_ids; v != nullptr; v = v->next)
        a.attr("*snap_sessionid", v->text);
    for (const char *x : {"-c", client, "-M", storage_node, "-s", server, "-LL"})
        a.add(x);
    if (debug_level >= 1) {
        a.add("-D");
        a.add(std::to_string(debug_level));
    }
    for (attr *at = attributes; at != nullptr; at = at->next) {
        const char *v = first_value(at);
        if (v == nullptr) continue;
        if (strcmp(at->name, "BXR_SAVESET_RETENTION") == 0) {
            a.add("-y");
            a.add(v);
        } else {
            a.attr(at->name, v);
        }
    }
    int failed = 0;
    errinfo *err =
        snap_pit_run(a.v, client, !is_myname(client), client, verbose, debug_level, flags, log_fd, nullptr,
                     estat_or_pid, 3, 1, "Process %s failed to backup snap-set.\n", &failed);
    if (err == nullptr && failed)
        err = msg_create(86999, 55000, "\"%s\" on \"%s\" failed to backup the snap-set", STX_KIND_PROGRAM,
                         "bxrsnap_save", STX_KIND_HOST, client);
    return err;
}

errinfo *NAS_backup_pit_ss_using_NDMP(const ndmp_pit_request *request, attrlist attributes, int verbose,
                                      int debug_level, int flags, int log_fd, int *estat_or_pid)
{
    if (estat_or_pid == nullptr)
        return snap_null_status("backup_pit_ss", 102605, "NAS_backup_pit_ss_using_NDMP");
    if (request == nullptr || request->names == nullptr) return nullptr;
    char sbuf[64], cbuf[64], lbuf[64];
    const char *server = snap_host_or_local(request->server, sbuf);
    const char *client = snap_host_or_local(request->client, cbuf);
    const char *here = snap_host_or_local(nullptr, lbuf);
    val *times = request->times, *groups = request->groups, *paths = request->paths,
        *direct = request->direct, *hist = request->history, *tbb = request->tbb, *upd = request->update;
    auto text = [](val *v) -> const char * { return v != nullptr && v->text[0] != '\0' ? v->text : nullptr; };
    errinfo *err = nullptr;
    bool first = true;
    for (val *n = request->names; n != nullptr; n = n->next) {
        argv_guard a;
        const char *name = n->text;
        for (const char *x : {"bxrndmp_save", "-c", client, "-s", server, "-i", name, "-N", name})
            a.add(x);
        if (text(groups)) {
            a.add("-g");
            a.add(text(groups));
        }
        if (request->pool != nullptr && *request->pool != '\0') {
            a.add("-b");
            a.add(request->pool);
        }
        a.add("-q");
        if (text(times)) {
            a.add("-T");
            a.add(text(times));
        }
        a.add("-LL");
        if (debug_level >= 1) {
            a.add("-D");
            a.add(std::to_string(debug_level));
        }
        a.add("-l");
        a.add("full");
        if (text(direct)) a.attr("DIRECT", text(direct));
        if (text(hist)) a.attr("HIST", text(hist));
        if (text(tbb)) a.attr("USE_TBB_IF_AVAILABLE", text(tbb));
        if (text(upd)) a.attr("UPDATE", text(upd));
        if (first)
            for (attr *at = attributes; at != nullptr; at = at->next)
                if (first_value(at) != nullptr) a.attr(at->name, first_value(at));
        // A save without its path is not started: it would back up something else.
        if (paths == nullptr) {
            err_free(err);
            err = msg_create(102605, 15022,
                             "Invalid parameter passed to NAS_backup_pit_ss_using_NDMP() API.\n");
        } else {
            a.add(paths->text);
            err_free(err);
            int failed = 0;
            err = snap_pit_run(a.v, here, 0, client, verbose, debug_level, flags, log_fd, nullptr,
                               estat_or_pid, 0, 0, "Process %s failed to backup snap-set.\n", &failed);
        }
        first = false;
        for (val **l : {&times, &groups, &paths, &direct, &hist, &tbb, &upd})
            if (*l != nullptr) *l = (*l)->next;
    }
    return err;
}

ssr_rslt *query_pit_ssl(const char *client, const char *name, attrlist query, const mmdb_range *range,
                        int level, attrlist attrs2, const ssid_t *start, int flag)
{
    attrlist q = query != nullptr ? attrlist_dup(query) : nullptr;
    attrlist_set(&q, "*snapset", "Yes");
    mmdb_range r = {};
    if (range != nullptr) r = *range;
    if ((int32_t)r.mr_count < 0) r.mr_count = 0;
    ssr_rslt *res = old_fetchss_range(client, name, q, &r, level, attrs2,
                                      start != nullptr ? start : &Zero_kpui, (bool_t)flag);
    attrlist_free(q);
    return res;
}
