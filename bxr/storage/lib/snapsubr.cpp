/*
** Snapshot routines of the storage access layer: process identity, the
** technology test, the snapshot program runner and the point-in-time query.
*/
#include "bxr/storage/lib/snapsubr.h"

#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/media/snooze.h"
#include "bxr/lib/rap/rapcrypt.h"
#include "liblocal/debug.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_hostos.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_process.h"
#include "liblocal/kpinit.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

int am_i_zqmora_bxrfhd(void)
{
    char name[4096];
    if (kp_get_progname(name, sizeof name) == nullptr) return 0;
    return strcmp(name, "zqbsmd") == 0;
}

static const char *first_text(attrlist attrs, const char *name)
{
    attr *a = attrlist_find(attrs, name);
    return (a != nullptr && a->values != nullptr) ? a->values->text : nullptr;
}

static int is_rwl_tech(const char *t)
{
    return t != nullptr && (strcmp(t, "RWL_CDP") == 0 || strcmp(t, "RWL_CDPDD") == 0);
}

int isAmbrisolRWL(attrlist attrs)
{
    const char *type = first_text(attrs, "BXR_SNAP_TYPE");
    if (type == nullptr || strcasecmp(type, "ambrisol") != 0) return 0;
    const char *k = first_text(attrs, "BXR_SNAP_TECH");
    if (is_rwl_tech(k)) return 1;
    return is_rwl_tech(first_text(attrs, "*BXR_SNAP_TECH"));
}

/* ---- masking ---- */

std::string snap_masked_arg(const char *arg)
{
    if (arg == nullptr) return "";
    const char *eq = strchr(arg, '=');
    if (eq == nullptr) return arg;
    std::string name(arg, static_cast<size_t>(eq - arg)), lowered = name;
    for (char &c : lowered)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (lowered.find("password") != std::string::npos || name == "RPASSWD") return name + "=******";
    if (name == "AMBRISOLRWL_APPLIANCE_NAME") {
        std::string v = eq + 1;
        size_t at = v.find('@');
        at = at == std::string::npos ? std::string::npos : v.find('@', at + 1);
        return name + "=" +
               (at == std::string::npos ? std::string("******") : v.substr(0, at + 1) + "******");
    }
    return arg;
}

std::string snap_masked_command(char *const argv[])
{
    std::string line;
    for (int i = 0; argv != nullptr && argv[i] != nullptr; i++) {
        if (i > 0) line += ' ';
        line += snap_masked_arg(argv[i]);
    }
    return line;
}

/* ---- the snapshot program runner ---- */

// Command lines are printed masked: the vectors carry passwords.
static void print_snapcmd(const char *prefix, char *const argv[], bool)
{
    std::string line;
    for (int i = 0; argv != nullptr && argv[i] != nullptr; i++) {
        line += snap_masked_arg(argv[i]);
        line += ' ';
    }
    if (line.size() > 12288) line.resize(12288);
    msg_print(0, 0, MSG_DEST_STDERR, "%s%s\n", STX_KIND_TEXT, prefix != nullptr ? prefix : "", STX_KIND_TEXT,
              line.c_str());
}

errinfo *run_snapcmd(char *const argv[], const char *host, const char *user, const char *password,
                     int verbose, int debug_level, int flags, int log_fd, char *const extra_env[],
                     int *estat_or_pid)
{
    *estat_or_pid = 0;
    int stdfds[3] = {-1, log_fd, log_fd};
    bool defaulted = user == nullptr;
    if (defaulted) user = "root";
    if (host == nullptr) host = "localhost";
    char *cmdline = command_string(argv, 1, nullptr, 0);
    if (cmdline == nullptr) return err_set(ERR_TYPE_SYSTEM, 12);
    int spawnFlags = flags & ~1;
    pid_t pid;
    std::vector<std::string> env;
    std::vector<char *> envp, bxargs;
    std::string started = argv[0];
    if (defaulted && is_myname(host)) {
        pid = spawn(spawnFlags & ~SNAPCMD_NOWAIT, argv, nullptr, 0, log_fd >= 0 ? stdfds : nullptr, nullptr);
    } else {
        if (verbose && KP_DEBUG_ON(1))
            debugprintf("rcmd %s, user %s: `%s'\n", host, user, snap_masked_command(argv).c_str());
        env.push_back(std::string("RCMD=") + cmdline);
        env.push_back(std::string("RUSER=") + std::string(user).substr(0, 63));
        if (password != nullptr) {
            vallist one = vallist_build(password, nullptr);
            rap_crypt(one);
            env.push_back(std::string("RPASSWD=") +
                          std::string(one != nullptr ? one->text : "").substr(0, 127));
            vallist_free(one);
        }
        for (int i = 0; extra_env != nullptr && extra_env[i] != nullptr; i++)
            env.push_back(extra_env[i]);
        for (auto &e : env)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        if (Debug >= 2)
            for (size_t i = 0; i + 1 < envp.size(); i++) {
                std::string shown = strncmp(envp[i], "RCMD=", 5) == 0 ? "RCMD=" + snap_masked_command(argv)
                                                                      : snap_masked_arg(envp[i]);
                msg_print(0, 0, 11, "[snap_subr:run_snapcmd] Passing to spawn() envvar[%d]: %s\n",
                          STX_KIND_INT, std::to_string(static_cast<int>(i)).c_str(), STX_KIND_TEXT,
                          shown.c_str());
            }
        std::string dl = "-D" + std::to_string(debug_level);
        bxargs.push_back(const_cast<char *>("bxrexec"));
        if (verbose) {
            bxargs.push_back(const_cast<char *>("-v"));
            print_snapcmd(nullptr, envp.data(), true);
        }
        if (debug_level >= 1) bxargs.push_back(const_cast<char *>(dl.c_str()));
        bxargs.push_back(const_cast<char *>("-c"));
        bxargs.push_back(const_cast<char *>(host));
        bxargs.push_back(nullptr);
        started = "bxrexec";
        pid = spawn(spawnFlags & ~SNAPCMD_NOWAIT, bxargs.data(), nullptr, 0, log_fd >= 0 ? stdfds : nullptr,
                    envp.data());
    }
    errinfo *result = nullptr;
    if (pid < 0) {
        int err = errno;
        result = msg_create(86990, 15000 + err, "Cannot start [%s] on server \"%s\": %s", STX_KIND_PROGRAM,
                            started.c_str(), STX_KIND_HOST, host, STX_KIND_ERRTEXT, strerror(err));
        print_snapcmd("Command failed to start: ", argv, false);
    } else if (flags & SNAPCMD_NOWAIT) {
        *estat_or_pid = pid;
    } else {
        for (unsigned polls = 0;; polls++) {
            int status = 0;
            pid_t r = waitchild(pid, &status, WNOHANG | WUNTRACED);
            if (r < 0) {
                result = msg_create(86991, 15000 + errno, "waitchild failed for pid [%d]: %s", STX_KIND_INT,
                                    std::to_string(static_cast<int>(pid)).c_str(), STX_KIND_ERRTEXT,
                                    strerror(errno));
                break;
            }
            if (r == 0) {
                if (polls % 100 == 0 && KP_DEBUG_ON(1)) debugprintf("Process [%d] is still running..\n", pid);
                // A short first wait keeps quick programs quick; then the runner's own pace.
                if (polls < 50)
                    usleep(20000);
                else
                    snooze(5);
                continue;
            }
            if (WIFSTOPPED(status)) {
                debugprintf("command pid [%d] stopped...\n", pid);
                continue;
            }
            if (WIFSIGNALED(status)) {
                result = msg_create(4237, 15000, "Process [%d] is terminated by a signal [%d].\n",
                                    STX_KIND_INT, std::to_string(static_cast<int>(pid)).c_str(), STX_KIND_INT,
                                    std::to_string(WTERMSIG(status)).c_str());
                print_snapcmd("Command core dumped: ", argv, false);
                break;
            }
            int code = WEXITSTATUS(status);
            if (code != 0) {
                result = msg_create(4238, 14000, "Process [%d] exited with return code [%d].\n", STX_KIND_INT,
                                    std::to_string(static_cast<int>(pid)).c_str(), STX_KIND_INT,
                                    std::to_string(code).c_str());
                print_snapcmd("Command failed: ", argv, false);
            } else if (KP_DEBUG_ON(1)) {
                debugprintf("Process [%d] exited with return code [%d].\n", pid, 0);
            }
            *estat_or_pid = code;
            break;
        }
    }
    free(cmdline);
    return result;
}

ssr_rslt *query_pit_ssl(const char *client, const char *name, attrlist query, mmdb_range *range, int level,
                        attrlist attrs2, const kpui_t *start, int flag)
{
    attrlist q = attrlist_dup(query);
    attrlist_set(&q, "*snapset", "Yes");
    if (range != nullptr && static_cast<int32_t>(range->mr_count) < 0) range->mr_count = 0;
    ssr_rslt *r = old_fetchss_range(client, name, q, range, level, attrs2, start, flag);
    attrlist_free(q);
    return r;
}
