/*
** De-duplication node commands run as child processes: their argument
** vectors, the start here or through the remote execution client, the wait,
** and the reading of their output files.
*/
#include "bxr/lib/media/dedup_cmd.h"

#include "bxr/lib/media/snooze.h"
#include "bxr/lib/rap/rapcrypt.h"
#include "bxr/lib/storage/cmdutil.h"
#include "liblocal/debug.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_hostos.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_process.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

dedup_delete_child Dedup_delete_child;

namespace
{

const int SPAWN_CMD_FLAG = 0x2; // always added to the caller's flags
const size_t KV = 1023;         // the key and value buffers of seperate_value_by_key

void (*Pause)(unsigned int) = nullptr;

typedef std::vector<std::string> args;

std::string num(long n)
{
    return std::to_string(n);
}

errinfo *argument(int msgnum, const char *text)
{
    return msg_create(msgnum, 55000, text);
}

bool here(const char *host)
{
    return host == nullptr || *host == '\0' || is_myname(host) == 1;
}

void debug_level(args &a)
{
    if (Debug > 0) a.push_back("-D " + num(Debug));
}

// A heap vector of a, null-terminated, for free_common_argv.
char **to_argv(const args &a)
{
    size_t n = a.size() < DEDUP_ARGV_MAX ? a.size() : DEDUP_ARGV_MAX - 1;
    char **v = (char **)calloc(n + 1, sizeof *v);
    if (v == nullptr) return nullptr;
    for (size_t i = 0; i < n; i++)
        if ((v[i] = strdup(a[i].c_str())) == nullptr) {
            free_common_argv(&v);
            return nullptr;
        }
    return v;
}

errinfo *run(const args &a, const char *host, int fd, int mode)
{
    char **argv = to_argv(a);
    if (argv == nullptr) return err_set(1, ENOMEM);
    errinfo *e = run_spawn_cmd(argv, host, nullptr, nullptr, 0, 0, fd, mode);
    free_common_argv(&argv);
    return e;
}

// The password as the console programs read it: the legacy attribute obfuscation.
std::string enciphered(const char *password)
{
    std::string p = password != nullptr ? password : "";
    rap_crypt_single(&p[0]);
    return p;
}

std::string chomp(const char *line)
{
    std::string s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Each line of file (at most DEDUP_LINE_MAX bytes, bare line feeds skipped) to fn until it returns false.
template <class F> errinfo *each_line(const char *file, F fn)
{
    FILE *f = file != nullptr ? fopen(file, "r") : nullptr;
    if (f == nullptr)
        return msg_create(86548, 55000, "Cannot open log file '%s': %s", STX_KIND_PATH, file ? file : "",
                          STX_KIND_ERRTEXT, strerror(file ? errno : EINVAL));
    char line[DEDUP_LINE_MAX];
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strcmp(line, "\n") == 0) continue;
        if (!fn(chomp(line))) break;
    }
    fclose(f);
    return nullptr;
}

bool split(const std::string &text, char sep, std::string &key, std::string &value)
{
    char k[KV + 1], v[KV + 1];
    if (!seperate_value_by_key(text.c_str(), k, v, sep)) return false;
    key = k;
    value = v;
    return true;
}

errinfo *event(int msgnum, const char *form, int code, const char *message, bool with_message)
{
    std::string c = num(code);
    if (with_message)
        return msg_create(msgnum, 2000, form, STX_KIND_TEXT, "bxroruvel_error", STX_KIND_INT, c.c_str(),
                          STX_KIND_TEXT, message != nullptr ? message : "");
    return msg_create(msgnum, 2000, form, STX_KIND_TEXT, "bxroruvel_error", STX_KIND_INT, c.c_str());
}

} // namespace

int check_for_dedup_child(pid_t pid, int status)
{
    if (pid <= 0 || Dedup_delete_child.pid != pid) return 0;
    Dedup_delete_child.status = status;
    Dedup_delete_child.exited = 1;
    return 1;
}

void dedup_cmd_set_pause(void (*pause)(unsigned int seconds))
{
    Pause = pause;
}

void free_oruvel_ssl(oruvel_ssl *r)
{
    if (r == nullptr) return;
    for (int i = 0; r->entries != nullptr && i < r->nentries; i++) {
        free(r->entries[i].ssid);
        free(r->entries[i].msg);
    }
    free(r->entries);
    free(r->msg);
    free(r);
}

// ---- readers ----

errinfo *parse_bxroruvel_log_for_err(const char *file)
{
    std::string found;
    bool have = false;
    errinfo *e = each_line(file, [&](const std::string &l) {
        if (l.find("bxroruvel_error") == std::string::npos) return true;
        std::string key;
        have = split(l, ' ', key, found);
        return false;
    });
    if (e != nullptr) return e;
    if (have) return msg_create(6211, 51000, "%s", STX_KIND_TEXT, found.c_str());
    return msg_create(80678, 55000,
                      "Either the host is an invalid de-duplication node, the Brellix client service is not "
                      "currently running under the host, or there is a Brellix security setting issue.\n");
}

errinfo *parse_quillet_log_for_err(const char *file)
{
    std::string error_line, exit_text;
    bool exit_seen = false;
    errinfo *e = each_line(file, [&](const std::string &l) {
        if (l.find("quillet Error") != std::string::npos) error_line = l;
        size_t at = l.find("exit code");
        if (at == std::string::npos) return true;
        exit_seen = true;
        exit_text = at + 10 <= l.size() ? l.substr(at + 10) : "";
        return false;
    });
    if (e != nullptr) return e;
    if (exit_seen) {
        std::string code, message;
        if (!split(exit_text, ':', code, message)) {
            code = exit_text;
            message.clear();
        }
        // "(exit code N: text)": the closing parenthesis goes with the message's end.
        if (!message.empty() && message.back() == ')')
            message.pop_back();
        else if (message.size() >= 2 && message[message.size() - 2] == ')')
            message.resize(message.size() - 2);
        int c = atoi(code.c_str());
        if (c == 10027) return nullptr;
        std::string cs = num(c);
        if (!error_line.empty())
            return msg_create(
                69533, 55000,
                "%s: De-duplication node receive an error code %d from quillet with error message "
                "%s. ----- %s \n",
                STX_KIND_TEXT, "bxroruvel_error", STX_KIND_INT, cs.c_str(), STX_KIND_TEXT, message.c_str(),
                STX_KIND_TEXT, error_line.c_str());
        return msg_create(
            69532, 55000,
            "%s: De-duplication node receive an error code %d from quillet with error message %s. \n",
            STX_KIND_TEXT, "bxroruvel_error", STX_KIND_INT, cs.c_str(), STX_KIND_TEXT, message.c_str());
    }
    if (!error_line.empty())
        return msg_create(74281, 55000, "%s: De-duplication node internal error. ----- %s \n", STX_KIND_TEXT,
                          "bxroruvel_error", STX_KIND_TEXT, error_line.c_str());
    return msg_create(60840, 55000, "%s: De-duplication node internal error.\n", STX_KIND_TEXT,
                      "bxroruvel_error");
}

errinfo *check_pondcli_event_code(int mode, int code, const char *message)
{
    struct rule {
        int mode, code; // code -1: any other
        int msgnum;     // 0: success
        const char *form;
        bool with_message;
    };
    static const rule rules[] = {
        {2, 22552, 0, nullptr, false},
        {2, 23001, 60841,
         "%s: Insufficient information to delete a backup from the de-duplication node, pondcli event code "
         "%d.\n",
         false},
        {2, 22236, 60842,
         "%s: Could not find client information from the de-duplication node, pondcli event code %d.\n",
         false},
        {2, -1, 60843,
         "%s: The de-duplication node failed to delete a backup, pondcli event code %d, message: %s.\n",
         true},
        {3, 22238, 0, nullptr, false},
        {3, 22263, 60844,
         "%s: Failed to register a de-duplication client to the de-duplication node, pondcli event code "
         "%d.\n",
         false},
        {3, -1, 60845,
         "%s: The de-duplication node failed to add a client, pondcli event code %d, message: %s.\n", true},
        {4, 22542, 60849, "%s: Invalid authenticator under the de-duplication node, pondcli event code %d.\n",
         false},
        {4, 22547, 60846, "%s: Username does not exist on the de-duplication node, pondcli event code %d.\n",
         false},
        {4, 22601, 60847, "%s: The de-duplication node is not active, pondcli event code %d.\n", false},
        {4, 22801, 60850, "%s: Login failure under the de-duplication node, pondcli event code %d.\n", false},
        {4, 23001, 60841,
         "%s: Insufficient information to delete a backup from the de-duplication node, pondcli event code "
         "%d.\n",
         false},
        {4, 23996, 60848,
         "%s: Failed to connect to the de-duplication administration server, pondcli event code %d.\n",
         false},
        {4, -1, 60851,
         "%s: The de-duplication node failed to verify user name and password, pondcli event code %d, "
         "message: "
         "%s.\n",
         true},
        {6, 22541, 0, nullptr, false},
        {6, 22526, 60852, "%s: Failed to add a domain to the de-duplication node, pondcli event code %d.\n",
         false},
        {6, 22540, 60853,
         "%s: Failed to add a domain to the de-duplication node, invalid name character, pondcli event code "
         "%d.\n",
         false},
        {6, 22601, 60854,
         "%s: Failed to add a domain to the de-duplication node, server inactive, pondcli event code %d.\n",
         false},
        {6, 23001, 60855,
         "%s: Failed to add a domain to the de-duplication node, missing required arguments, pondcli event "
         "code "
         "%d.\n",
         false},
        {6, -1, 60856,
         "%s: The de-duplication node failed to add a domain, pondcli event code %d, message: %s.\n", true},
    };
    for (const rule &r : rules) {
        if (r.mode != mode || (r.code != -1 && r.code != code)) continue;
        if (r.msgnum == 0) return nullptr;
        return event(r.msgnum, r.form, code, message, r.with_message);
    }
    std::string c = num(code);
    return msg_create(86559, 55000,
                      "%s: De-duplication node received an error code %d from pondcli with error message %s.",
                      STX_KIND_TEXT, "bxroruvel_error", STX_KIND_INT, c.c_str(), STX_KIND_TEXT,
                      message != nullptr ? message : "");
}

errinfo *parse_pondcli_log_for_err(const char *file, int mode)
{
    bool seen = false;
    std::string code, message;
    errinfo *e = each_line(file, [&](const std::string &l) {
        std::string first, rest;
        if (!split(l, ',', first, rest) || atoi(first.c_str()) != 1 ||
            first.find_first_not_of(" 0123456789") != std::string::npos)
            return true;
        if (!split(rest, ',', code, message)) return true;
        seen = true;
        return false;
    });
    if (e != nullptr) return e;
    if (!seen)
        return msg_create(60840, 55000, "%s: De-duplication node internal error.\n", STX_KIND_TEXT,
                          "bxroruvel_error");
    if (KP_DEBUG_ON(1)) debugprintf("event_code is %s and messaage is %s \n", code.c_str(), message.c_str());
    return check_pondcli_event_code(mode, atoi(code.c_str()), message.c_str());
}

errinfo *parse_pondcli_server_call_result(const char *file, int mode, char *node)
{
    if (node != nullptr) node[0] = '\0';
    if (mode != DEDUP_PARSE_QUERY || node == nullptr)
        return msg_create(60832, 55000,
                          "Could not get replication node information from the de-duplication node");
    std::string found;
    errinfo *e = each_line(file, [&](const std::string &l) {
        bool dest_addr = l.find("Destination Address") != std::string::npos;
        bool dest = !dest_addr && l.find("Destination:") != std::string::npos;
        if (!dest_addr && !dest) return true;
        std::string copy = l;
        int n = 0;
        char **tokens = nullptr;
        errinfo *te = tokenize(&copy[0], &n, &tokens, " ", 0);
        if (te != nullptr) {
            err_free(te);
            return true;
        }
        if (dest_addr && n == 3) found = tokens[2];
        if (dest && n == 2) found = tokens[1];
        free(tokens);
        return found.empty();
    });
    if (e != nullptr) return e;
    if (found.empty())
        return msg_create(60832, 55000,
                          "Could not get replication node information from the de-duplication node");
    snprintf(node, 64, "%s", found.c_str());
    if (KP_DEBUG_ON(1)) debugprintf("replication node is %s\n", node);
    return nullptr;
}

// ---- starting and waiting ----

errinfo *spawn_cmd(char **argv, const char *host, const char *user, const char *password, int verbose,
                   int flags, int fd, int mode, pid_t *pid, char **outfile, int *remote)
{
    static std::string default_user = "root";
    if (pid != nullptr) *pid = -1;
    if (outfile != nullptr) *outfile = nullptr;
    if (remote != nullptr) *remote = 1;
    if (argv == nullptr || argv[0] == nullptr || pid == nullptr)
        return argument(86554, "Unable to execute a command: cannot form the argument string.");
    bool defaulted = user == nullptr;
    if (defaulted) user = default_user.c_str();
    const char *where = host != nullptr && *host != '\0' ? host : "localhost";

    int out = fd;
    char *name = nullptr;
    if (mode != DEDUP_PARSE_PLAIN && mode != DEDUP_PARSE_PLAIN_P && fd < 0) {
        if (KP_DEBUG_ON(2)) debugprintf("Parse the log file. \n");
        name = gen_filename(where, argv[0]);
        out = kp_mkstemp(name);
        if (out < 0) {
            int err = errno;
            errinfo *e = msg_create(86545, 55000, "Cannot create log file '%s': %s", STX_KIND_PATH, name,
                                    STX_KIND_ERRTEXT, strerror(err));
            free(name);
            return e;
        }
    } else if (KP_DEBUG_ON(2)) {
        debugprintf("Do not Parse the log file \n");
    }
    char *line = command_string(argv, 1, nullptr, 0);
    if (line == nullptr) {
        if (name != nullptr) {
            close(out);
            unlink(name);
            free(name);
        }
        return argument(86554, "Unable to execute a command: cannot form the argument string.");
    }
    if (Debug > 1 || (KpTrace & 0x2) != 0) {
        // Only a copy whose passwords could all be masked is traced.
        std::string shown = line;
        if (mask_cmdline_passwords(&shown[0]))
            debugprintf("Running on host '%s' as user '%s': %s\n", where, user, shown.c_str());
    }

    bool through_exec = !defaulted || !here(host);
    std::vector<std::string> env;
    args a;
    if (through_exec) {
        env.push_back(std::string("RCMD=") + line);
        env.push_back(std::string("RUSER=") + user);
        if (password != nullptr) env.push_back("RPASSWD=" + enciphered(password));
        a.push_back("bxrexec");
        if (verbose) a.push_back("-v");
        if (mode != DEDUP_PARSE_PLAIN_P && Debug > 0) a.push_back("-D" + num(Debug));
        a.push_back("-c");
        a.push_back(where);
    } else {
        for (char **p = argv; *p != nullptr; p++)
            a.push_back(*p);
        if (strcmp(argv[0], "bxrpondcli") == 0) env.push_back("HOME=/root");
        if (remote != nullptr) *remote = 0;
    }
    free(line);
    std::vector<char *> cargv, cenv;
    for (auto &s : a)
        cargv.push_back(&s[0]);
    cargv.push_back(nullptr);
    for (auto &s : env)
        cenv.push_back(&s[0]);
    cenv.push_back(nullptr);
    int stdfds[3] = {-1, out, out};
    pid_t child = spawn((flags & ~SPAWN_WAIT) | SPAWN_CMD_FLAG, cargv.data(), nullptr, 0, stdfds,
                        env.empty() ? nullptr : cenv.data());
    int err = errno;
    // Each command line holds the password in the clear: overwrite our copies.
    for (auto &s : env)
        memset(&s[0], 0, s.size());
    if (name != nullptr) close(out);
    if (child < 0) {
        if (name != nullptr) {
            unlink(name);
            free(name);
        }
        return msg_create(86555, 55000, "Cannot start [%s] on server '%s': %s", STX_KIND_PROGRAM, cargv[0],
                          STX_KIND_HOST, where, STX_KIND_ERRTEXT, strerror(err));
    }
    *pid = child;
    if (outfile != nullptr)
        *outfile = name;
    else
        free(name);
    return nullptr;
}

errinfo *dedup_waitchild_handle(pid_t pid, int status, const char *outfile, int mode, int remote)
{
    std::string p = num(pid);
    if (WIFSTOPPED(status))
        return msg_create(86557, 55000, "Internal problem: process [%d] is stopped.", STX_KIND_INT,
                          p.c_str());
    if (WIFSIGNALED(status)) {
        std::string s = num(WTERMSIG(status));
        return msg_create(86558, 55000, "Internal problem: process [%d] was terminated by a signal [%d].",
                          STX_KIND_INT, p.c_str(), STX_KIND_INT, s.c_str());
    }
    int code = WEXITSTATUS(status);
    if (KP_DEBUG_ON(1)) debugprintf("Process [%d] exited with return code [%d].\n", (int)pid, code);
    if (code == 0) return nullptr;
    if (mode == DEDUP_PARSE_PLAIN || mode == DEDUP_PARSE_PLAIN_P) {
        std::string c = num(code);
        return msg_create(4238, 55000, "Process [%d] exited with return code [%d].\n", STX_KIND_INT,
                          p.c_str(), STX_KIND_INT, c.c_str());
    }
    if (remote) return parse_bxroruvel_log_for_err(outfile);
    if (mode == DEDUP_PARSE_REPLICA) return parse_quillet_log_for_err(outfile);
    return parse_pondcli_log_for_err(outfile, mode);
}

errinfo *dedup_waitchild(pid_t pid, const char *outfile, int mode, int remote)
{
    int status = 0;
    if (waitchild(pid, &status, 0) < 0) {
        std::string p = num(pid);
        return msg_create(86556, 55000, "waitchild failed for process [%d]: %s", STX_KIND_INT, p.c_str(),
                          STX_KIND_ERRTEXT, strerror(errno));
    }
    return dedup_waitchild_handle(pid, status, outfile, mode, remote);
}

errinfo *dedup_waitchild_for_delete(pid_t pid, const char *outfile, int mode, int remote)
{
    int status = 0;
    pid_t r = waitchild(pid, &status, 0);
    errinfo *e = nullptr;
    if (r < 0) {
        // Reaped elsewhere: the reaper hook has the status.
        if (Dedup_delete_child.exited)
            status = Dedup_delete_child.status;
        else
            e = msg_create(86556, 55000, "waitchild failed for process [%d]: %s", STX_KIND_INT,
                           num(pid).c_str(), STX_KIND_ERRTEXT, strerror(errno));
    } else if (r == 0) {
        while (!Dedup_delete_child.exited)
            (Pause != nullptr ? Pause : snooze)(2);
        status = Dedup_delete_child.status;
    }
    Dedup_delete_child.pid = 0;
    Dedup_delete_child.status = 0;
    Dedup_delete_child.exited = 0;
    if (e != nullptr) return e;
    return dedup_waitchild_handle(pid, status, outfile, mode, remote);
}

errinfo *run_spawn_cmd(char **argv, const char *host, const char *user, const char *password, int verbose,
                       int flags, int fd, int mode)
{
    pid_t pid = -1;
    char *outfile = nullptr;
    int remote = 1;
    errinfo *e = spawn_cmd(argv, host, user, password, verbose, flags, fd, mode, &pid, &outfile, &remote);
    if (e == nullptr) e = dedup_waitchild(pid, outfile, mode, remote);
    if (outfile != nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("delete log file %s.\n", outfile);
        unlink(outfile);
        free(outfile);
    }
    return e;
}

// ---- commands ----

errinfo *run_oruvel_pondcli(const char *host, const char *command, int fd, int mode)
{
    if (command == nullptr || *command == '\0')
        return argument(86529, "Unable to start a pondcli command: the command is missing.");
    if (strchr(command, ';') != nullptr)
        return msg_create(
            86530, 55000,
            "Unable to start a pondcli command: command '%s' is not correct. Remove ';' from the "
            "command.",
            STX_KIND_TEXT, command);
    if (mode < 0 || mode > 9)
        return msg_create(86531, 55000,
                          "Unable to start a pondcli command: the given parse mode [%d] is not correct.\n",
                          STX_KIND_INT, num(mode).c_str());
    args a;
    if (here(host)) {
        a.push_back("bxrpondcli");
        std::string w;
        for (const char *p = command;; p++) {
            if (*p == ' ' || *p == '\0') {
                if (!w.empty()) a.push_back(w);
                w.clear();
                if (*p == '\0') break;
            } else {
                w += *p;
            }
        }
    } else {
        a = {"bxroruvel", "-A", command};
        if (mode != DEDUP_PARSE_PLAIN_P) debug_level(a);
        if (mode == DEDUP_PARSE_PLAIN || mode == DEDUP_PARSE_PLAIN_P) a.push_back("-P");
    }
    return run(a, host, fd, mode);
}

errinfo *delete_oruvel_ss(const char *client, const char *host, const char *snaptime, const char *label,
                          const char *domain, const char *user, const char *password)
{
    static const char *const what = "Unable to delete a snapup from Oruvel server: ";
    if (client == nullptr || *client == '\0')
        return argument(86532,
                        (std::string(what) + "the De-duplication backup client's name is missing.").c_str());
    if (snaptime == nullptr || *snaptime == '\0')
        return argument(86533,
                        (std::string(what) + "the De-duplication backup's snapup time is missing.").c_str());
    if (label == nullptr || *label == '\0')
        return argument(86534,
                        (std::string(what) + "the De-duplication backup's session ID is missing.").c_str());
    if (domain == nullptr || *domain == '\0')
        return argument(86535,
                        (std::string(what) + "the De-duplication backup's domain name is missing.").c_str());
    if (strlen(domain) <= 10)
        return argument(
            86536, (std::string(what) + "the De-duplication backup's domain name is incorrect.").c_str());
    bool replica = strncasecmp(domain, "/REPLICATE/", 11) == 0;
    args a;
    if (!here(host)) {
        a = {"bxroruvel", "-d", "-c", client, "-t", snaptime, "-i", label, "-O", domain};
        debug_level(a);
        return run(a, host, -1, replica ? DEDUP_PARSE_REPLICA : DEDUP_PARSE_DELETE);
    }
    if (!replica) {
        a = {"bxrpondcli",
             "snapup",
             "delete",
             std::string("--name=") + client,
             std::string("--created=") + snaptime,
             std::string("--labelNum=") + label,
             std::string("--domain=") + domain};
        return run(a, host, -1, DEDUP_PARSE_DELETE);
    }
    if (user == nullptr || *user == '\0')
        return argument(107920,
                        (std::string(what) + "the Replication backup's user name is missing.").c_str());
    if (password == nullptr || *password == '\0')
        return argument(107898,
                        (std::string(what) + "the Replication backup's password is missing.").c_str());
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    char after[64] = "";
    const char *end = strptime(snaptime, "%F", &tm);
    if (end != nullptr) {
        tm.tm_isdst = -1;
        time_t t = mktime(&tm) - DEDUP_REPLICA_BACK;
        struct tm back;
        if (localtime_r(&t, &back) != nullptr) strftime(after, sizeof after, "%F", &back);
    }
    if (KP_DEBUG_ON(1)) debugprintf("Sending snapup time = '%s' for deletion request to Oruvel\n", after);
    char me[256] = "";
    kp_getlocalhost(me, sizeof me);
    std::string pw = enciphered(password);
    a = {"bxrquillet_local",
         "--delete",
         "--force",
         std::string("--server=") + me,
         std::string("--id=") + user,
         std::string("--after=") + after,
         "--password=" + pw,
         std::string("--label=") + label,
         std::string("--path=") + domain + "/" + client};
    memset(&pw[0], 0, pw.size());
    errinfo *e = run(a, host, -1, DEDUP_PARSE_REPLICA);
    for (auto &s : a)
        memset(&s[0], 0, s.size());
    return e;
}

errinfo *verify_oruvel_user(const char *host, const char *user, const char *password, const char *domain)
{
    if (user == nullptr || *user == '\0' || password == nullptr || *password == '\0')
        return argument(86539, "Unable to verify user name and password on Oruvel server: the De-duplication "
                               "username and/or password is missing.");
    args a;
    if (here(host)) {
        a = {"bxrpondcli",
             "user",
             "authenticate",
             std::string("--name=") + user,
             "--password=" + enciphered(password),
             std::string("--client-domain=") + (domain != nullptr && *domain ? domain : "/")};
    } else {
        a = {"bxroruvel", "-U", "-u", user, "-p", password};
        if (domain != nullptr && *domain != '\0') a.insert(a.end(), {"-O", domain});
        debug_level(a);
    }
    errinfo *e = run(a, host, -1, DEDUP_PARSE_USER);
    for (auto &s : a)
        memset(&s[0], 0, s.size());
    return e;
}

errinfo *create_oruvel_client(const char *client, const char *host, const char *domain)
{
    if (client == nullptr || *client == '\0')
        return argument(86540,
                        "Unable to create a new Oruvel client: the De-duplication client name is missing.");
    if (domain == nullptr || *domain == '\0')
        return argument(
            86541, "Unable to create a new Oruvel client: the De-duplication client domain name is missing.");
    args a;
    if (here(host)) {
        a = {"bxrpondcli", "client", "add", std::string("--name=") + client,
             std::string("--domain=") + domain};
    } else {
        a = {"bxroruvel", "-a", "-c", client, "-O", domain};
        debug_level(a);
    }
    return run(a, host, -1, DEDUP_PARSE_CLIENT);
}

errinfo *create_oruvel_domain(const char *host, const char *domain)
{
    if (domain == nullptr || *domain == '\0')
        return argument(
            86542, "Unable to create a new Oruvel domain: the De-duplication client domain name is missing.");
    args a;
    if (here(host)) {
        a = {"bxrpondcli", "domain", "add", std::string("--name=") + domain};
    } else {
        a = {"bxroruvel", "-o", "-O", domain};
        debug_level(a);
    }
    return run(a, host, -1, DEDUP_PARSE_DOMAIN);
}

errinfo *create_oruvel_node(const char *host, const char *user, const char *password, const char *domain)
{
    if (user == nullptr || *user == '\0' || password == nullptr || *password == '\0')
        return argument(86549,
                        "Unable to create a de-duplication node: the username and/or password is missing.");
    if (domain == nullptr || *domain == '\0')
        return argument(86550, "Unable to create a de-duplication node: the client domain name is missing.");
    if (host == nullptr || *host == '\0')
        return argument(86551, "Unable to create a de-duplication node: the node name is missing.");
    // The node tool takes the password only on its command line.
    args a = {"bxroruvel", "-C", "-u", user, "-p", password, "-O", domain};
    debug_level(a);
    errinfo *e = run(a, host, -1, DEDUP_PARSE_USER);
    for (auto &s : a)
        memset(&s[0], 0, s.size());
    return e;
}

errinfo *update_oruvel_node(const char *host, const char *user, const char *password, const char *domain)
{
    if (user == nullptr || *user == '\0' || password == nullptr || *password == '\0')
        return argument(86552, "Update a de-duplication node: the username and/or password is missing.");
    if (host == nullptr || *host == '\0')
        return argument(86553, "Update a de-duplication node: the node name is missing.");
    args a = {"bxroruvel", "-M", "-u", user, "-p", password};
    if (domain != nullptr && *domain != '\0') a.insert(a.end(), {"-O", domain});
    debug_level(a);
    errinfo *e = run(a, host, -1, DEDUP_PARSE_USER);
    for (auto &s : a)
        memset(&s[0], 0, s.size());
    return e;
}

oruvel_ssl *delete_oruvel_ssl(const char *host, const char *user, const char *password, vallist labels)
{
    oruvel_ssl *r = (oruvel_ssl *)calloc(1, sizeof *r);
    if (r == nullptr) return nullptr;
    errinfo *e = nullptr;
    if (host == nullptr || *host == '\0')
        e = argument(86543, "Unable to delete Oruvel save-sets: the De-duplication node name is missing.");
    else if (labels == nullptr)
        e = argument(86544, "Unable to delete Oruvel save-sets: the De-duplication backup list is missing.");
    char *name = nullptr;
    int fd = -1;
    if (e == nullptr) {
        char me[256] = "";
        kp_getlocalhost(me, sizeof me);
        name = gen_filename(me, "bxroruvel");
        fd = kp_mkstemp(name);
        if (fd < 0)
            e = msg_create(86545, 55000, "Cannot create log file '%s': %s", STX_KIND_PATH, name,
                           STX_KIND_ERRTEXT, strerror(errno));
    }
    for (val *v = e == nullptr ? labels : nullptr; v != nullptr;) {
        args a = {"bxroruvel"};
        debug_level(a);
        if (user != nullptr && password != nullptr) a.insert(a.end(), {"-u", user, "-p", password});
        for (int n = 0; v != nullptr && n < DEDUP_DELETE_RUN; n++, v = v->next) {
            a.push_back("-N");
            a.push_back(v->text);
            r->nsubmitted++;
        }
        char **argv = to_argv(a);
        for (auto &s : a)
            memset(&s[0], 0, s.size());
        pid_t pid = -1;
        errinfo *re = argv != nullptr ? spawn_cmd(argv, host, nullptr, nullptr, 0, 0, fd, DEDUP_PARSE_PLAIN,
                                                  &pid, nullptr, nullptr)
                                      : err_set(1, ENOMEM);
        free_common_argv(&argv);
        if (re == nullptr) {
            Dedup_delete_child.pid = pid;
            re = dedup_waitchild_for_delete(pid, nullptr, DEDUP_PARSE_PLAIN, 1);
        }
        if (re != nullptr) {
            r->failed = 1;
            if (KP_DEBUG_ON(1)) debugprintf("got a error message %s \n", re->text ? re->text : "");
            err_free(re);
        }
    }
    if (fd >= 0) close(fd);
    if (e == nullptr) {
        r->entries = (oruvel_ss_entry *)calloc((size_t)r->nsubmitted + 1, sizeof *r->entries);
        if (r->entries == nullptr) {
            e = msg_create(86546, 15000 + ENOMEM,
                           "Unable to allocate memory for deleting Oruvel save-sets: %s", STX_KIND_ERRTEXT,
                           strerror(ENOMEM));
        } else {
            FILE *f = fopen(name, "r");
            if (f == nullptr) {
                e = msg_create(86547, 55000, "Unable to open log file '%s': %s", STX_KIND_PATH, name,
                               STX_KIND_ERRTEXT, strerror(errno));
            } else {
                char line[DEDUP_LINE_MAX];
                while (fgets(line, sizeof line, f) != nullptr && r->nentries < r->nsubmitted) {
                    std::string l = chomp(line);
                    if (l.find("bxroruvel_ss_deletion") == std::string::npos) continue;
                    std::string head, rest, id, rest2, status, msg;
                    if (!split(l, ' ', head, rest) || !split(rest, ',', id, rest2)) continue;
                    if (!split(rest2, ',', status, msg)) {
                        status = rest2;
                        msg.clear();
                    }
                    oruvel_ss_entry *en = &r->entries[r->nentries++];
                    en->ssid = strdup(id.c_str());
                    en->status = (int32_t)strtol(status.c_str(), nullptr, 10);
                    en->msg = msg.empty() ? nullptr : strdup(msg.c_str());
                }
                fclose(f);
            }
        }
        if (e == nullptr && r->nentries != r->nsubmitted) {
            r->failed = 1;
            e = msg_create(60831, 52000,
                           "Could not get the full saveset list. Received %d, but expected %d.\n",
                           STX_KIND_INT, num(r->nentries).c_str(), STX_KIND_INT, num(r->nsubmitted).c_str());
        }
    }
    if (name != nullptr) {
        unlink(name);
        free(name);
    }
    if (e != nullptr) {
        r->msg = strdup(e->text != nullptr ? e->text : "");
        err_free(e);
    } else if (r->failed) {
        r->msg =
            strdup("De-duplication node failed to delete all backup successfully, status of each saveset "
                   "must be checked.\n");
    }
    return r;
}
