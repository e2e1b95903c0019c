/*
** Snapshot service utilities: capability queries through the snapshot
** check program, the snapshot daemon's client and liveness, the array
** tools' locations, and the service's texts and records.
*/
#include "bxr/lib/storage/snapsvc.h"

#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/storage/snapcmd.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_process.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kpinit.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <unistd.h>

errinfo *getcapabilities_for_snaptype(const char *host, const char *snaptype, snap_caps *caps)
{
    if (caps == nullptr) return msg_create(4263, 15022, "Invalid parameter: snap_caps is NULL.\n");
    char hbuf[64];
    host = snap_host_or_local(host, hbuf);
    char *name = gen_logname(host);
    int fd = kp_mkstemp(name);
    if (fd < 0) {
        int e = errno;
        errinfo *err = msg_create(92145, 15000 + e, "Cannot create log file [%s]: %s", STX_KIND_PATH, name,
                                  STX_KIND_ERRTEXT, strerror(e));
        free(name);
        return err;
    }
    char *argv[] = {(char *)"bxrsnapck", (char *)"-q", (char *)(snaptype != nullptr ? snaptype : ""),
                    nullptr};
    int st = -1;
    errinfo *err =
        run_snapcmd(argv, host, nullptr, nullptr, Vflag, Debug, SNAPCMD_CHECK_LOG, fd, nullptr, &st);
    close(fd);
    if (err != nullptr) {
        if (KP_DEBUG_ON(2))
            debugprintf("Process %s failed to query [%s] SCM capabilities.\n", "bxrsnapck", argv[2]);
    } else if (fetch_snapcap_from_op(name, caps) != 0) {
        err = msg_create(92146, 55000, "Unable to fetch [%s] SCM capabilities from log file [%s]",
                         STX_KIND_TEXT, argv[2], STX_KIND_PATH, name);
    }
    unlink(name);
    free(name);
    return err;
}

int fetch_snapcap_from_op(const char *log_path, snap_caps *caps)
{
    if (caps == nullptr) {
        if (KP_DEBUG_ON(2)) debugprintf("Invalid parameter: snap_caps is NULL.\n");
        return 1;
    }
    FILE *f = log_path != nullptr ? kp_fopen(log_path, "r", 0) : nullptr;
    if (f == nullptr) {
        if (Debug >= 0) debugprintf("%s: Error opening logfile [%s]\n", __func__, log_path ? log_path : "");
        return 1;
    }
    char line[1024];
    while (kp_fgets(line, sizeof line, f) != nullptr) {
        if (line[0] == '\n') continue;
        char *colon = strchr(line, ':');
        if (colon == nullptr || colon == line || colon[1] != ' ') continue;
        std::string key(line, (size_t)(colon - line));
        char *end = nullptr;
        errno = 0;
        long long n = strtoll(colon + 2, &end, 10);
        if (end == colon + 2 || errno == ERANGE) continue;
        if (key.find("SCM_Tech") != std::string::npos)
            caps->tech = n == 1 ? 1 : n == 2 ? 2 : 3;
        else if (key.find("SCM_Rollback") != std::string::npos)
            caps->rollback = n != 0;
        else if (key.find("SCM_BlockRemap") != std::string::npos)
            caps->block_remap = n != 0;
        else if (key.find("SCM_EBRollback") != std::string::npos)
            caps->eb_rollback = n != 0;
        else if (key.find("SCM_SNAPPERSRC") != std::string::npos)
            caps->snaps_per_source = n;
        else if (key.find("SCM_SNAPPERSYS") != std::string::npos)
            caps->snaps_per_system = n;
        else if (key.find("SCM_2HOSTACCESS") != std::string::npos)
            caps->two_host_access = n != 0;
    }
    kp_fclose(f);
    return 0;
}

CLIENT *connect_to_bxrfhd(const char *label)
{
    if (label == nullptr) label = "<unknown>";
    bool server1 = bxr_backup_server_type_get() == 1;
    uint32_t prog = server1 ? BXRFHD_PROG_SERVER : BXRFHD_PROG;
    char host[64];
    kp_getlocalhost(host, sizeof host);
    bool started = false;
    for (;;) {
        if (KP_DEBUG_ON(5)) debugprintf("%s%s: attempting\n", __func__, label);
        CLIENT *c = clnt_create_with_auth(host, prog, BXRFHD_VERS, "tcp", 27);
        if (c != nullptr) {
            if (KP_DEBUG_ON(5)) debugprintf("%s%s: succeeded\n", __func__, label);
            return c;
        }
        if (KP_DEBUG_ON(5)) debugprintf("%s%s: failed\n", __func__, label);
        if (server1 || started) break;
        started = true;
        if (KP_DEBUG_ON(5))
            debugprintf("%s: starting up bxrfhd with \"%s\": %s\n", __func__, label, BXRFHD_INIT);
        // A fixed command line: nothing of the caller's reaches the shell.
        char *argv[] = {(char *)BXRFHD_INIT, (char *)"start", nullptr};
        spawn(SPAWN_WAIT | SPAWN_SHELL | SPAWN_NULLSTDFDS, argv, nullptr, 0, nullptr, nullptr);
        sleep(10);
    }
    if (KP_DEBUG_ON(1)) debugprintf("%s%s: failed totally\n", __func__, label);
    return nullptr;
}

int check_bxrfhd_running(const char *host, const char *program, const char *version)
{
    if (host == nullptr || program == nullptr || version == nullptr) {
        msg_print(47362, 1000, MSG_DEST_STDERR, "check_bxrfhd_running(): Invalid input arguments.\n");
        return 0;
    }
    uint32_t p = (uint32_t)strtoul(program, nullptr, 10), v = (uint32_t)strtoul(version, nullptr, 10);
    if (__krzm_tcpping_svc(host, p, v)) {
        msg_print(47363, 1000, MSG_DEST_STDERR, "bxrfhd service is running on %s.\n", STX_KIND_HOST, host);
        return 1;
    }
    msg_print(47364, 52000, MSG_DEST_STDERR, "bxrfhd service is not running on %s.\n", STX_KIND_HOST, host);
    return 0;
}

int isFlickholdSupported(void)
{
    return kp_access(BXRFHD_INIT, X_OK) == 0;
}

int am_i_zqmora_bxrfhd(void)
{
    static int answer = -1;
    if (answer < 0) {
        char prog[256];
        const char *p = kp_get_progname(prog, sizeof prog);
        answer = p != nullptr && strcmp(p, "zqbsmd") == 0;
    }
    return answer;
}

char *find_in_path(const char *list, const char *name)
{
    if (list == nullptr || name == nullptr) return nullptr;
    for (const char *p = list;;) {
        const char *colon = strchr(p, ':');
        std::string dir = colon ? std::string(p, (size_t)(colon - p)) : std::string(p);
        if (!dir.empty()) {
            std::string c = dir + "/" + name;
            if (c.size() <= SNAP_TOOL_PATH_MAX && kp_access(c.c_str(), X_OK) == 0) return xstrdup(c.c_str());
        }
        if (colon == nullptr) return nullptr;
        p = colon + 1;
    }
}

namespace
{

// The usual folders of the array tools, after PATH.
const char *const Tool_dirs =
    "/etc:/sbin:/opt/arraymgmt/bin:/opt/multipath/bin:/usr/arraysnap:/usr/sbin:/usr/bin";

const char *locate(const char *name, bool *done, char **slot)
{
    if (!*done) {
        *slot = find_in_path(getenv("PATH"), name);
        if (*slot == nullptr) *slot = find_in_path(Tool_dirs, name);
        *done = true;
    }
    return *slot;
}

} // namespace

const char *qlxcli_cmd(void)
{
    static bool done;
    static char *path;
    return locate("qlxcli", &done, &path);
}

const char *solvcli_cmd(void)
{
    static bool done;
    static char *path;
    return locate("solvcli", &done, &path);
}

const char *plink_cmd(void)
{
    static char found[SNAP_TOOL_PATH_MAX + 1];
    if (found[0] != '\0') return found;
    for (const char *p : {"/bin/ssh", "/usr/bin/ssh", "/usr/local/bin/ssh"}) {
        kpstat st;
        if (kp_stat(p, &st) == 0) {
            snprintf(found, sizeof found, "%s", p);
            return found;
        }
    }
    return "";
}

const char *pb_type2ascii(int type)
{
    static const char *const t[] = {"PB_TYPE_PREPARE",  "PB_TYPE_SNAPSHOT", "PB_TYPE_SAVE",
                                    "PB_TYPE_METADATA", "PB_TYPE_RESTORE",  "PB_TYPE_POSTPARE"};
    return type >= 1 && type <= 6 ? t[type - 1] : "___UNKNOWN___";
}

const char *pb_status2ascii(int status)
{
    static const char *const t[] = {"NOT_STARTED", "IN_PROGRESS", "DONE", "ABORTED", "ERROR"};
    return status >= 1 && status <= 5 ? t[status - 1] : "___UNKNOWN___";
}

const char *pb_rc2text(int code)
{
    static const char *const t[] = {"function succeeded",
                                    "one or more arguments are invalid",
                                    "incorrect calling sequence",
                                    "internal error",
                                    "the array of service descriptions is too small",
                                    "the requested service is invalid",
                                    "the command is not supported by the service",
                                    "specified application info is invalid",
                                    "no object specified for the session",
                                    "invalid or insufficient environment",
                                    "the application is not authorized to use the service",
                                    "device error",
                                    "previous non-blocking function call is not done",
                                    "internal failure",
                                    "an operation exceeded the timeout value",
                                    "File is on unsupported filesystem",
                                    "Invalid version"};
    return code >= 0 && code <= 16 ? t[code] : "Unknown PB error code";
}

int pb_setup_msg(pb_msg *msg)
{
    if (msg == nullptr) return 1;
    msg->kind = 0;
    msg->flags = 0;
    return 0;
}

void pb_reset_error(pb_session *session, const char *text)
{
    if (session == nullptr || text == nullptr) return;
    free(session->error_text);
    session->error_text = xstrdup(text);
}

void pb_reset_error_info(pb_session *session, const errinfo *error)
{
    if (session == nullptr || error == nullptr) return;
    err_free(session->error);
    session->error = err_dup(error);
}

void pb_refresh_env(pb_session *session, const pb_attr *attributes)
{
    if (session == nullptr || attributes == nullptr) return;
    pb_attrlist_free(session->env);
    session->env = pb_attrlist_dup(attributes);
}

pb_attr *pb_attrlist_dup(const pb_attr *list)
{
    pb_attr *head = nullptr, **tail = &head;
    for (const pb_attr *a = list; a != nullptr; a = a->next) {
        pb_attr *c = (pb_attr *)calloc(1, sizeof *c);
        if (c == nullptr) {
            pb_attrlist_free(head);
            return nullptr;
        }
        *tail = c;
        tail = &c->next;
        c->name = a->name != nullptr ? strdup(a->name) : nullptr;
        c->len = a->len;
        if (a->data != nullptr && a->len > 0) {
            c->data = malloc((size_t)a->len);
            if (c->data == nullptr || (a->name != nullptr && c->name == nullptr)) {
                pb_attrlist_free(head);
                return nullptr;
            }
            memcpy(c->data, a->data, (size_t)a->len);
        }
    }
    return head;
}

void pb_attrlist_free(pb_attr *list)
{
    while (list != nullptr) {
        pb_attr *n = list->next;
        free(list->name);
        free(list->data);
        free(list);
        list = n;
    }
}

pb_attr *pb_attrlist_find(pb_attr *list, const char *name)
{
    if (name == nullptr) return nullptr;
    for (pb_attr *a = list; a != nullptr; a = a->next)
        if (a->name != nullptr && strcasecmp(a->name, name) == 0) return a;
    return nullptr;
}

void append_saveopts_to_list(saveopt **list, const char *text)
{
    if (list == nullptr || text == nullptr) return;
    saveopt **tail = list;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    saveopt *n = (saveopt *)xcalloc(1, sizeof *n);
    n->text = xstrdup(text);
    *tail = n;
}

void free_saveopts_list(saveopt **list)
{
    if (list == nullptr) return;
    while (*list != nullptr) {
        saveopt *n = *list;
        *list = n->next;
        free(n->text);
        free(n);
    }
}
