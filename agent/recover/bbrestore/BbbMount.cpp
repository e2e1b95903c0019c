// The mount of a block-based backup through the iSCSI target server, its
// unmount, the information file and the mount road of a request.
#include "agent/recover/bbrestore/BbbMount.h"

#include "agent/recover/bbrestore/BbbFileRecover.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/mountentry.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/browser/recoversession.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/mmd_devinfo.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_htable.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_process.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_structext.h"
#include "quillet/base/errfailure.h"

#include <dirent.h>
#include <errno.h>
#include <exception>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

htable *mountStore = nullptr; // server-independent: backup ID -> mount point
IscsiWaits mountWaits;        // what the iSCSI client waits for

#define BBB_DEBUG(level, ...)                                                                                \
    do {                                                                                                     \
        if (KP_DEBUG_ON(level)) debugprintf(__VA_ARGS__);                                                    \
    } while (0)

// The store's lines are written when the debug level exceeds 8 or trace bit 0x100 is set.
bool storeTrace()
{
    return Debug > 8 || (KpTrace & 0x100) != 0;
}

int storeHash(const void *key)
{
    return (int)(hashstr((const char *)key, 0) & INT_MAX);
}

int storeCompare(const void *a, const void *b)
{
    return strcmp((const char *)a, (const char *)b);
}

const char *text(const char *s)
{
    return s != nullptr ? s : "";
}

void pauseMs(int ms)
{
    if (ms > 0) poll(nullptr, 0, ms);
}

// The information file's name for backupId, or "" when the ID would name anything but one file there.
std::string infoFileName(const char *backupId)
{
    std::string id = text(backupId);
    size_t slash = id.find('/');
    if (slash != std::string::npos) id[slash] = '_';
    if (id.empty() || id.find('/') != std::string::npos) return "";
    return "iscsi_" + id;
}

// True when folder is a directory of this user that no one else may write to.
bool privateFolder(const char *folder)
{
    struct stat st;
    return folder != nullptr && lstat(folder, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

void bbb_set_iscsi_waits(const IscsiWaits &waits)
{
    mountWaits = waits;
}

void bbb_mount_point_store_create()
{
    if (mountStore == nullptr)
        mountStore = htable_new(storeHash, free, free, storeCompare, 0, HTABLE_MIN_BUCKETS);
}

void bbb_mount_point_store_destroy()
{
    if (mountStore != nullptr) htable_destroy(mountStore);
    mountStore = nullptr;
}

const char *bbb_client_name()
{
    static char host[256];
    if (recover_client != nullptr && *recover_client != '\0') return recover_client;
    host[0] = '\0';
    kp_getlocalhost(host, sizeof host);
    return host[0] != '\0' ? host : nullptr;
}

char *bbb_get_mount_point(const char *backupId)
{
    if (backupId == nullptr || *backupId == '\0') {
        BBB_DEBUG(1, "The backup ID or clone ID is an empty string\n");
        return nullptr;
    }
    const char *tmp = find_bxrtmpdir();
    if (tmp == nullptr) {
        msg_print(187893, 55000, MSG_DEST_STDERR, "Could not locate Veltrane Data Manager tmp direc path.\n");
        return nullptr;
    }
    const char *client = bbb_client_name();
    if (client == nullptr) {
        msg_print(
            179006, 215000, MSG_DEST_STDERR,
            "Unable to obtain the client name for constructing the mount point for the save set ID '%s'.\n",
            STX_KIND_SAVESET, backupId);
        return nullptr;
    }
    // A client name is one path component; anything else would move the mount point.
    if (strchr(client, '/') != nullptr || strcmp(client, ".") == 0 || strcmp(client, "..") == 0) {
        msg_print(
            179006, 215000, MSG_DEST_STDERR,
            "Unable to obtain the client name for constructing the mount point for the save set ID '%s'.\n",
            STX_KIND_SAVESET, backupId);
        return nullptr;
    }
    if (get_bxr_t_varp()->si_mode && mountStore != nullptr) {
        const char *stored = (const char *)htable_search(mountStore, backupId);
        if (stored != nullptr) {
            if (storeTrace())
                debugprintf("Found stored mount point: backup ID '%s', mountpoint '%s'\n", backupId, stored);
            return xstrdup(stored);
        }
    }
    kpui_t id;
    unsigned long clone = 0;
    if (!string_to_kpui_cloneid(backupId, &id, &clone)) {
        msg_print(189191, 3, MSG_DEST_STDERR, "Failed to parse backup ID '%s'.\n", STX_KIND_SAVESET,
                  backupId);
        return nullptr;
    }
    char idText[KPUI_STRING_SIZE];
    kpui_to_string(&id, idText, get_bxr_t_varp()->si_mode ? 0 : 1);
    char path[BBB_PATH_SIZE];
    int n;
    if (strchr(backupId, '/') != nullptr)
        n = snprintf(path, sizeof path, "%s%c%s%c%s%c%s-%lu", tmp, '/', "BBB", '/', client, '/', idText,
                     clone);
    else
        n = snprintf(path, sizeof path, "%s%c%s%c%s%c%s", tmp, '/', "BBB", '/', client, '/', idText);
    if (n < 0 || (size_t)n >= sizeof path) return nullptr;
    BBB_DEBUG(1, "Mount path is '%s'.\n", path);
    return xstrdup(path);
}

bool parse_iscsi_info_line(const char *line, size_t length, IscsiInfo &out)
{
    std::string s(line, length);
    size_t end = s.find_first_of("\r\n");
    if (end != std::string::npos) s.resize(end);
    // Three numbers, then the executable, which may itself hold '_'.
    unsigned long long n[3];
    size_t at = 0;
    for (int i = 0; i < 3; i++) {
        size_t sep = s.find('_', at);
        if (sep == std::string::npos || sep == at || sep - at > 20) return false;
        unsigned long long v = 0;
        for (size_t k = at; k < sep; k++) {
            if (s[k] < '0' || s[k] > '9') return false;
            if (v > (ULLONG_MAX - (unsigned)(s[k] - '0')) / 10) return false;
            v = v * 10 + (unsigned)(s[k] - '0');
        }
        n[i] = v;
        at = sep + 1;
    }
    std::string exe = s.substr(at);
    if (n[0] < 1 || n[0] > 65535 || n[1] < 2 || n[1] > (unsigned long long)INT_MAX || exe.empty() ||
        exe[0] != '/' || exe.find('\0') != std::string::npos)
        return false;
    out.port = (int)n[0];
    out.pid = (pid_t)n[1];
    out.startTime = n[2];
    out.executable = exe;
    return true;
}

int read_iscsi_info_file(const char *backupId, int *outPort, pid_t *outPid, IscsiInfo *outInfo)
{
    const char *tmp = find_bxrtmpdir();
    if (tmp == nullptr || access(tmp, F_OK) != 0) {
        msg_print(149924, 53000, MSG_DEST_STDERR, "Unable to access filepath '%s'.\n", STX_KIND_PATH,
                  text(tmp));
        return 0;
    }
    std::string name = infoFileName(backupId);
    std::string path = std::string(tmp) + "/" + name;
    int fd = -1;
    struct stat st;
    // Only a file this user made in a folder no one else can write to says which process to stop.
    if (name.empty() || !privateFolder(tmp) ||
        (fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)) < 0 ||
        fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        if (fd >= 0) close(fd);
        msg_print(149096, 53000, MSG_DEST_STDERR, "Unable to open the temporary file: '%s'\n", STX_KIND_PATH,
                  path.c_str());
        return 0;
    }
    char line[1535];
    ssize_t got = read(fd, line, sizeof line - 1);
    close(fd);
    IscsiInfo info;
    if (got <= 0 || !parse_iscsi_info_line(line, (size_t)got, info)) {
        msg_print(149096, 53000, MSG_DEST_STDERR, "Unable to open the temporary file: '%s'\n", STX_KIND_PATH,
                  path.c_str());
        return 0;
    }
    unlink(path.c_str());
    if (outPort != nullptr) *outPort = info.port;
    if (outPid != nullptr) *outPid = info.pid;
    if (outInfo != nullptr) *outInfo = info;
    return 1;
}

bool is_iscsi_server_process(const IscsiInfo &info)
{
    unsigned long long start = 0;
    std::string exe;
    if (info.pid < 2 || !iscsi_process_identity(info.pid, &start, &exe)) return false;
    if (start != info.startTime || exe != info.executable) return false;
    const char *root = find_bxrdir();
    if (root == nullptr) return false;
    std::string program = std::string(root) + "/bin/bxriscsi";
    char resolved[PATH_MAX];
    return realpath(program.c_str(), resolved) != nullptr && exe == resolved;
}

namespace
{

// What /proc shows of the server info names, when it shows the server has ended.
enum class ServerEnd {
    NotEnded,   // a process runs under the pid (the server or another one)
    OursToReap, // the server ended as a child of this process and waits to be reaped
    Gone        // the server ended as another process's child, or no process has the pid
};

ServerEnd serverEnd(const IscsiInfo &info)
{
    if (info.pid < 2) return ServerEnd::NotEnded;
    int fd = open(("/proc/" + std::to_string((long)info.pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ServerEnd::Gone : ServerEnd::NotEnded;
    char stat[2048];
    ssize_t got = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (got <= 0) return ServerEnd::NotEnded;
    stat[got] = '\0';
    // The command name may hold blanks and parentheses: the fields start after the last ')'.
    const char *p = strrchr(stat, ')');
    if (p == nullptr) return ServerEnd::NotEnded;
    std::vector<std::string> fields;
    for (char *save = nullptr, *f = strtok_r(const_cast<char *>(p + 1), " ", &save); f != nullptr;
         f = strtok_r(nullptr, " ", &save))
        fields.push_back(f);
    // An ended process no longer shows its program, but still its state, parent and (20th) start time.
    if (fields.size() < 20 || fields[0] != "Z" || fields[19] != std::to_string(info.startTime))
        return ServerEnd::NotEnded;
    return fields[1] == std::to_string((long)getpid()) ? ServerEnd::OursToReap : ServerEnd::Gone;
}

// stop_child_process with what the caller needs to know: signalled, and reaped with its status.
bool stopServer(const IscsiInfo &info, bool &reaped, int &status)
{
    reaped = false;
    status = 0;
    // The logout of the server's session ends it by itself: a server that has ended is no other
    // process to warn of, and is reaped when it is ours.
    ServerEnd end = serverEnd(info);
    int ended = 0;
    if (end == ServerEnd::OursToReap && waitchild(info.pid, &ended, WNOHANG) == info.pid) {
        reaped = true;
        status = ended;
        return true;
    }
    if (end == ServerEnd::Gone) return false;
    if (!is_iscsi_server_process(info)) {
        msg_print(
            202182, 53000, MSG_DEST_STDERR,
            "The process %d named for the iSCSI server is no longer that server; it is not signalled.\n",
            STX_KIND_INT, std::to_string((int)info.pid).c_str());
        // A server of ours that already ended is still reaped.
        int st = 0;
        if (waitchild(info.pid, &st, WNOHANG) == info.pid) {
            reaped = true;
            status = st;
        }
        return false;
    }
    status = stop_child_process(info.pid, &reaped);
    return true;
}

} // namespace

int stop_child_process(pid_t pid, bool *reaped)
{
    if (reaped != nullptr) *reaped = false;
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 3; i++) {
        int st = 0;
        pid_t r = waitchild(pid, &st, WNOHANG);
        if (r == pid) {
            if (reaped != nullptr) *reaped = true;
            status = st;
            break;
        }
        if (r < 0) break;
        pauseMs(500);
    }
    return status;
}

int stop_child_process(pid_t pid, const IscsiInfo &info)
{
    IscsiInfo named = info;
    named.pid = pid;
    bool reaped = false;
    int status = 0;
    if (!stopServer(named, reaped, status)) return -1;
    return status;
}

int bbb_iscsi_mount(char *const serverArgs[], const char *backupId, const char *devicePassword,
                    int portPipe[2], attrlist attrs, const IscsiWaits &waits)
{
    // The environment entry "g_pwdenctd=<password>" is at most 259 characters.
    std::string password = text(devicePassword);
    if (password.size() > 259 - strlen("g_pwdenctd=")) password.resize(259 - strlen("g_pwdenctd="));
    pid_t pid = start_iscsi_target(serverArgs, portPipe, password.c_str());
    std::fill(password.begin(), password.end(), '\0');
    if (pid == -1) {
        msg_print(188714, 5000, MSG_DEST_STDERR, "Unable to spawn iSCSI server for the backup '%s'.\n",
                  STX_KIND_SAVESET, text(backupId));
        return 0;
    }
    int port = receive_iscsi_port(portPipe[0], waits.portTimeoutMs);
    if (portPipe[0] >= 0) close(portPipe[0]);
    portPipe[0] = -1;
    if (port < 1) {
        // No port, no information file: no later unmount could find this server, so it is stopped here.
        kill(pid, SIGTERM);
        int st = 0;
        waitchild(pid, &st, 0);
        msg_print(188714, 5000, MSG_DEST_STDERR, "Unable to spawn iSCSI server for the backup '%s'.\n",
                  STX_KIND_SAVESET, text(backupId));
        return 0;
    }
    msg_print(188708, 50000, MSG_DEST_STDOUT, "Successfully started iSCSI server for the backup '%s'.\n",
              STX_KIND_SAVESET, text(backupId));
    if (!write_iscsi_info_file(port, pid, backupId)) {
        msg_print(202180, 53000, MSG_DEST_STDERR,
                  "Unable to obtain the iSCSI discovery information for the backup '%s'.\n", STX_KIND_SAVESET,
                  text(backupId));
        // Nothing records this server either.
        kill(pid, SIGTERM);
        int st = 0;
        waitchild(pid, &st, 0);
        return 0;
    }
    pid_t loginPid = -1;
    if (!connect_iscsi_target(port, pid, backupId, &loginPid)) {
        msg_print(188709, 53000, MSG_DEST_STDERR, "Unable to connect to iSCSI server for the backup '%s'.\n",
                  STX_KIND_SAVESET, text(backupId));
        return 0;
    }
    std::string device = get_iscsi_disk(pid, backupId, waits);
    if (loginPid > 0) {
        int st = 0;
        waitchild(loginPid, &st, 0);
    }
    if (device.empty()) {
        msg_print(202181, 53000, MSG_DEST_STDERR,
                  "Unable to obtain the iSCSI disk number for the backup '%s'.\n", STX_KIND_SAVESET,
                  text(backupId));
        return 0;
    }
    char *mountPoint = bbb_get_mount_point(backupId);
    if (mountPoint == nullptr) {
        msg_print(188712, 53000, MSG_DEST_STDERR, "Unable to get iSCSI mount point for the backup '%s'.\n",
                  STX_KIND_SAVESET, text(backupId));
        return 0;
    }
    if (get_bxr_t_varp()->si_mode && mountStore != nullptr) {
        int rc = 5;
        if (htable_search(mountStore, backupId) == nullptr) {
            char *key = xstrdup(backupId), *value = xstrdup(mountPoint);
            rc = htable_add(mountStore, key, value);
            if (rc != 0) {
                free(key);
                free(value);
            }
        }
        if (storeTrace())
            debugprintf(
                "Mount point hash store entry addition: backup ID '%s', mountpoint '%s', result '%d'\n",
                backupId, mountPoint, rc);
    }
    int result = 0;
    if (mount_iscsi_disk(device.c_str(), mountPoint, attrs, waits)) {
        msg_print(188713, 50000, MSG_DEST_STDOUT,
                  "Disk is mounted at mount point '%s' for the backup ID '%s'.\n", STX_KIND_PATH, mountPoint,
                  STX_KIND_SAVESET, text(backupId));
        result = 1;
    } else {
        msg_print(149117, 53000, MSG_DEST_STDERR, "Unable to mount the disk.\n");
    }
    free(mountPoint);
    return result;
}

int bbb_iscsi_unmount(const char *backupId)
{
    char *mountPoint = bbb_get_mount_point(backupId);
    if (get_bxr_t_varp()->si_mode && mountStore != nullptr && backupId != nullptr) {
        int rc =
            htable_search(mountStore, backupId) != nullptr ? htable_remove(mountStore, backupId, nullptr) : 1;
        if (storeTrace())
            debugprintf("Mount point hash store entry removal: backup ID '%s', result '%d'.\n", backupId, rc);
    }
    if (mountPoint == nullptr) {
        msg_print(189173, 53000, MSG_DEST_STDERR, "Unable to get mount point for backup ID '%s'.\n",
                  STX_KIND_SAVESET, text(backupId));
        return 0;
    }
    int port = -1;
    pid_t pid = -1;
    IscsiInfo info;
    if (!read_iscsi_info_file(backupId, &port, &pid, &info)) {
        msg_print(202179, 53000, MSG_DEST_STDERR, "File is not found. The unmount operation failed.\n");
        free(mountPoint);
        return 0;
    }
    bool interrupted = Quit != 0;
    auto interruptedMessages = [] {
        msg_print(189174, 52000, MSG_DEST_STDERR, "User interrupted recover.\n");
        msg_print(130133, 52000, MSG_DEST_STDERR, "Sending SIGTERM signal to bbmount.\n");
    };
    if (interrupted)
        interruptedMessages();
    else
        BBB_DEBUG(1, "Sending sigterm signal bbmount(pid=%d) process to unmount.\n", (int)pid);
    if (access(mountPoint, F_OK) == 0) {
        if (unmount_iscsi_disk(mountPoint) != 0) {
            int error = errno;
            if (interrupted)
                msg_print(189175, 53000, MSG_DEST_STDERR, "Unable to delete the mount point '%s': '%s'.\n",
                          STX_KIND_PATH, mountPoint, STX_KIND_ERRTEXT, strerror(error));
            else
                msg_print(187008, 53000, MSG_DEST_STDERR, "Unable to delete the mount point '%s': %s.\n",
                          STX_KIND_PATH, mountPoint, STX_KIND_ERRTEXT, strerror(error));
        } else {
            msg_print(188707, 50000, MSG_DEST_STDOUT, "Deleted the mount point of backup ID '%s' at '%s'.\n",
                      STX_KIND_SAVESET, text(backupId), STX_KIND_PATH, mountPoint);
        }
    }
    free(mountPoint);
    bool reaped = false;
    int status = 0;
    if (!logout_iscsi_target(port, pid, backupId)) {
        msg_print(149928, 53000, MSG_DEST_STDERR, "Unable to logged out from iSCSI server.\n");
        stopServer(info, reaped, status);
        return 0;
    }
    bool waitFailed = false;
    if (stopServer(info, reaped, status) && !reaped) {
        if (interrupted) pauseMs(10);
        for (;;) {
            int st = 0;
            pid_t r = waitchild(pid, &st, WNOHANG);
            if (r == pid) {
                reaped = true;
                status = st;
                break;
            }
            if (r < 0) {
                waitFailed = true;
                break;
            }
            if (Quit != 0 && !interrupted) {
                interrupted = true;
                interruptedMessages();
            }
            pauseMs(10);
        }
    }
    if (reaped && WIFEXITED(status) && WEXITSTATUS(status) != 0)
        BBB_DEBUG(1, "iSCSI: The '%s' process (pid '%d') \t\t\t\texited with status code: '%d'.\n",
                  "bxriscsi", (int)pid, WEXITSTATUS(status));
    if (waitFailed) BBB_DEBUG(1, "iSCSI: Invalid pid '%d' during \t\t\trequested operation.\n", (int)pid);
    return 1;
}

int bbb_is_mounted(bbb_recover_ctx *ctx)
{
    const char *ssName = text(ctx->ssName), *backupId = text(ctx->backupId);
    const char *client = bbb_client_name();
    if (client == nullptr) {
        msg_print(
            178902, 215000, MSG_DEST_STDERR,
            "Unable to obtain the client name information for the save set '%s' for constructing the mount "
            "point.\n",
            STX_KIND_SAVESET, ssName);
        return 0;
    }
    std::string who = client;
    msg_print(
        178903, 210000, MSG_DEST_STDOUT,
        "Fetching the mount point path at which the block based backup with the save set ID '%s' will be "
        "mounted for the client '%s'.\n",
        STX_KIND_SAVESET, backupId, STX_KIND_HOST, who.c_str());
    char *mountPoint = bbb_get_mount_point(ctx->backupId);
    if (mountPoint == nullptr) {
        msg_print(
            178904, 215000, MSG_DEST_STDERR,
            "Unable to fetch the mount point path at which the block based backup with the save set ID '%s' "
            "will be mounted for the client '%s'.\n",
            STX_KIND_SAVESET, backupId, STX_KIND_HOST, who.c_str());
        set_error_alert_code("ARF0001", &ctx->alert);
        fill_error_alert_arguments(&ctx->alert);
        set_error_alert_argument("backupTime", backupId, &ctx->alert);
        const char *volume = ctx->target != nullptr && *ctx->target != '\0' ? ctx->target
                             : ctx->relocation[0] != '\0'                   ? ctx->relocation
                                                                            : nullptr;
        if (volume != nullptr) set_error_alert_argument("volumeName", volume, &ctx->alert);
        std::string error =
            std::string("Unable to fetch the mount point path at which the block based backup "
                        "with the save set ID ") +
            backupId + "will be mounted for the client " + who + ".";
        set_error_alert_argument("errString", error.c_str(), &ctx->alert);
        return 0;
    }
    msg_print(
        178905, 210000, MSG_DEST_STDOUT,
        "The mount point path is '%s', at which the block based backup with the save set ID '%s' will be "
        "mounted for the client '%s'.\n",
        STX_KIND_PATH, mountPoint, STX_KIND_SAVESET, backupId, STX_KIND_HOST, who.c_str());
    msg_print(
        178906, 210000, MSG_DEST_STDOUT,
        "Querying the device name entry for the mount point path '%s' in the mount table for the recovery "
        "of the save set '%s' for the client '%s'.\n",
        STX_KIND_PATH, mountPoint, STX_KIND_SAVESET, ssName, STX_KIND_HOST, who.c_str());
    char *device = nullptr, *entryPoint = nullptr;
    find_mount_entry(mountPoint, &device, &entryPoint);
    if (device == nullptr || entryPoint == nullptr) {
        BBB_DEBUG(1,
                  "Unable to find the device entry for the mount point path '%s' in the mount table for the "
                  "recovery of the save set '%s' for the client '%s'.\n",
                  mountPoint, ssName, who.c_str());
        free(device);
        free(entryPoint);
        free(mountPoint);
        return 0;
    }
    msg_print(
        178908, 210000, MSG_DEST_STDOUT,
        "The device entry for the mount point path '%s' in the mount table for the recovery of the save set "
        "'%s' for the client '%s' is successfully retrieved as '%s'.\n",
        STX_KIND_PATH, mountPoint, STX_KIND_SAVESET, ssName, STX_KIND_HOST, who.c_str(), STX_KIND_PATH,
        entryPoint);
    BBB_DEBUG(1, "Mounted path found in mount table and device is '%s'.\n", device);
    msg_print(
        178909, 210000, MSG_DEST_STDOUT,
        "Opening a directory stream for the mount point path '%s' for the recovery of the save set '%s' for "
        "the client '%s'.\n",
        STX_KIND_PATH, mountPoint, STX_KIND_SAVESET, ssName, STX_KIND_HOST, who.c_str());
    free(device);
    free(entryPoint);
    DIR *d = opendir(mountPoint);
    if (d == nullptr) {
        int error = errno;
        BBB_DEBUG(1, "Mounted volume path open error: %s\n", strerror(error));
        msg_print(136436, 15000 + error, MSG_DEST_STDERR, "Unable to open mounted volume path %s.\n",
                  STX_KIND_PATH, mountPoint);
        set_error_alert_code("ARF0026", &ctx->alert);
        fill_error_alert_arguments(&ctx->alert);
        set_error_alert_argument("backupTime", backupId, &ctx->alert);
        set_error_alert_argument("pathName", mountPoint, &ctx->alert);
        free(mountPoint);
        return 0;
    }
    bool empty = true;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    closedir(d);
    if (empty)
        msg_print(136437, 10000, MSG_DEST_STDOUT, "Mounted volume %s is empty.\n", STX_KIND_PATH, mountPoint);
    else
        msg_print(140417, 10000, MSG_DEST_STDOUT, "Volume is mounted in the path %s.\n", STX_KIND_PATH,
                  mountPoint);
    free(mountPoint);
    return 1;
}

void bbb_mount_params_clear(bbb_mount_params *params)
{
    if (params == nullptr) return;
    free(params->host);
    free(params->user);
    memset(params, 0, sizeof *params);
}

void set_bbb_mount_params(bbb_mount_params *params, const drfile_info_t *record)
{
    memset(params, 0, sizeof *params);
    if (record == nullptr) return;
    const aftdinfo *fd = record->aftd;
    params->localFile = fd != nullptr && fd->access_mode == 1;
    params->nfsFile = fd != nullptr && fd->access_mode == 2;
    params->appliance = record->use_zq != 0;
    params->cloud = record->use_nm != 0;
    const char *host = nullptr, *user = nullptr;
    if (params->appliance && record->zq != nullptr) {
        host = record->zq->host;
        user = record->zq->user;
    } else if (params->cloud && record->nm != nullptr) {
        host = record->nm->host;
        user = record->nm->user;
    } else if (fd != nullptr) {
        user = fd->access_mode == 2 && fd->nfs_cred != nullptr ? fd->nfs_cred : fd->user;
    }
    params->host = host != nullptr ? xstrdup(host) : nullptr;
    params->user = user != nullptr ? xstrdup(user) : nullptr;
}

char *bbb_get_device_password(mm_handle *mediaHandle, const ssid_t *ssid)
{
    attrlist attrs = nullptr;
    if (get_bxr_t_varp()->si_mode) attrs = attrlist_dup(get_recover_attrs());
    attrlist_set(&attrs, "NFS capable", "Yes");
    attrlist_set(&attrs, "Windows path needed", "Yes");
    mm_device_info info;
    memset(&info, 0, sizeof info);
    bool found = true;
    try {
        errfailure::raise(mm_get_device_info(mediaHandle, attrs, &info, *ssid));
    } catch (const errfailure &) {
        found = false;
    }
    attrlist_free(attrs);
    char *password = nullptr;
    if (!found) {
        msg_print(102224, 55000, MSG_DEST_STDERR, "\n mm_get_device_info failed");
    } else if (info.device == nullptr || *info.device == '\0') {
        msg_print(102225, 55000, MSG_DEST_STDERR, "\n mm_get_device_info returned no device info");
    } else if (info.password != nullptr && *info.password != '\0') {
        password = xstrdup(info.password);
    }
    if (info.password != nullptr) memset(info.password, 0, strlen(info.password));
    __krzm_xdr_free(mmdbxdr::thunk<mm_device_info, xdr_mm_device_info>, &info);
    return password;
}

namespace
{

// The texts of one mount road's messages.
struct RoadTexts {
    const char *ssName;
    const char *backupId;
    const char *client;
    std::string mountPoint;
};

// The interactive session: the user copies files in another terminal until
// "quit", a pending quit or the end of standard input.
void interactiveSession()
{
    msg_print(178980, 210000, MSG_DEST_STDOUT,
              "Open the new terminal, and copy the required files. Exit when the copy is complete.\n");
    msg_print(141132, 50000, MSG_DEST_STDOUT, "Type quit at prompt below to exit from the session.\n");
    setvbuf(stderr, nullptr, _IONBF, 0);
    for (;;) {
        fflush(stdout);
        fputs("BBrecover>", stderr);
        char line[100];
        if (Quit != 0 || fgets(line, sizeof line, stdin) == nullptr) break;
        bool whole = strchr(line, '\n') != nullptr;
        bool quit = strncasecmp(line, "quit", 4) == 0;
        // The rest of a longer line is not a line of its own.
        if (!whole) {
            int c;
            while ((c = getchar()) != EOF && c != '\n') {
            }
        }
        if (quit || Quit != 0) break;
    }
}

// The unmount after a failed mount; the error of the road, or the unmount's.
std::exception_ptr undoMount(const RoadTexts &t, std::exception_ptr error)
{
    if (!bbb_iscsi_unmount(t.backupId)) {
        msg_print(
            178971, 215000, MSG_DEST_STDERR,
            "Unable to delete the mount point path '%s' for the recovery of the save set '%s' with the save "
            "set ID '%s' for the client '%s'.\n",
            STX_KIND_PATH, t.mountPoint.c_str(), STX_KIND_SAVESET, t.ssName, STX_KIND_SAVESET, t.backupId,
            STX_KIND_HOST, t.client);
        return std::make_exception_ptr(errfailure::of(
            msg_create(149123, 55000, "Problem encountered during browsable recovery unmount.\n")));
    }
    return error;
}

} // namespace
namespace
{

// What the steps of one mount road share.
struct MountRoad {
    bbb_recover_ctx *ctx;
    const drfile_info_t *record;
    bxr_sc *saveContext;
    const ss_t *ss;
    bbb_mount_params params;
    int kind;
    RoadTexts t;
    char *args[ISCSI_SERVER_ARGS_MAX];
    int mode;     // the request's, as the road began
    bool hasList; // a file list was given
    char *password = nullptr;
    std::exception_ptr failure = nullptr; // the road's error, thrown when it has ended
};

// The iSCSI device kind of the record's device, or -1 when the mount cannot serve it.
int deviceKind(const bbb_mount_params &params)
{
    return params.appliance   ? ISCSI_DEV_APPLIANCE
           : params.cloud     ? ISCSI_DEV_CLOUD_GATEWAY
           : params.nfsFile   ? ISCSI_DEV_NFS
           : params.localFile ? ISCSI_DEV_FILE
                              : -1;
}

// The common part of modes 0, 2 and 3: 1 mounted now, 0 already mounted, -1 failed (failure set).
int mountBackup(MountRoad &r, int constructingId, const char *constructing, int startingId,
                const char *starting)
{
    const RoadTexts &t = r.t;
    msg_print(178966, 210000, MSG_DEST_STDOUT,
              "Validating if the save set '%s' with the save set ID '%s' for the client '%s' is already "
              "mounted or not.\n",
              STX_KIND_SAVESET, t.ssName, STX_KIND_SAVESET, t.backupId, STX_KIND_HOST, t.client);
    if (bbb_is_mounted(r.ctx)) return 0;
    ssid_t ssid;
    memset(&ssid, 0, sizeof ssid);
    if (r.ss != nullptr) ssid = r.ss->ss_ssid;
    r.password =
        bbb_get_device_password(r.saveContext != nullptr ? r.saveContext->bxr_mm_handle : nullptr, &ssid);
    if (r.kind == ISCSI_DEV_FILE || r.kind == ISCSI_DEV_NFS) {
        free(r.params.host);
        r.params.host =
            r.record != nullptr && r.record->aftd != nullptr && r.record->aftd->nfs_server != nullptr
                ? xstrdup(r.record->aftd->nfs_server)
                : nullptr;
    }
    msg_print(constructingId, 210000, MSG_DEST_STDOUT, constructing, STX_KIND_SAVESET, t.ssName,
              STX_KIND_SAVESET, t.backupId, STX_KIND_HOST, t.client);
    IscsiDevice device = {r.params.user, r.params.host};
    int portPipe[2] = {-1, -1};
    try {
        build_iscsi_server_args(r.args, &device, &ssid, portPipe, r.kind);
    } catch (const errfailure &) {
        r.failure = std::current_exception();
    }
    if (r.failure) {
        msg_print(178968, 215000, MSG_DEST_STDERR,
                  "Unable to mount the save set '%s' with the save set ID '%s' for the client '%s' to the "
                  "path '%s' due to problem during the arguments construction for iSCSI.\n",
                  STX_KIND_SAVESET, t.ssName, STX_KIND_SAVESET, t.backupId, STX_KIND_HOST, t.client,
                  STX_KIND_PATH, t.mountPoint.c_str());
        return -1;
    }
    msg_print(startingId, 210000, MSG_DEST_STDOUT, starting, STX_KIND_SAVESET, t.ssName, STX_KIND_SAVESET,
              t.backupId, STX_KIND_HOST, t.client);
    int mounted = bbb_iscsi_mount(r.args, r.ctx->backupId, r.password, portPipe,
                                  r.ss != nullptr ? r.ss->ss_al : nullptr, mountWaits);
    for (int fd : portPipe)
        if (fd >= 0) close(fd);
    if (mounted) return 1;
    std::exception_ptr failed = std::make_exception_ptr(
        errfailure::of(msg_create(149122, 55000, "Problem encountered during browsable recovery mount.\n")));
    const bool mountMode = r.mode == BBB_MODE_MOUNT;
    msg_print(
        178970, mountMode ? 210000 : 215000, mountMode ? MSG_DEST_STDOUT : MSG_DEST_STDERR,
        "Unable to mount the save set '%s' with the save set ID '%s' for the client '%s' using the iSCSI "
        "server to the mount point path '%s'. Deleting the mount point path.\n",
        STX_KIND_SAVESET, t.ssName, STX_KIND_SAVESET, t.backupId, STX_KIND_HOST, t.client, STX_KIND_PATH,
        t.mountPoint.c_str());
    r.failure = undoMount(t, failed);
    return -1;
}

// The mount step is done and the cleanup step starts.
void stepsAfterMount(bbb_recover_ctx *ctx)
{
    bbb_publish_job_step(ctx, "STEP_COMPLETED", true);
    bbb_set_restore_step("Performing cleanup operation");
    bbb_publish_job_step(ctx, "STEP_STARTED", true);
}

// Mode 0: the backup mounted for the user, who unmounts it later.
void mountRoad(MountRoad &r)
{
    int m = mountBackup(
        r, 178967,
        "Constructing the arguments for iSCSI for the recovery of the save set '%s' with save set ID "
        "'%s' for the client '%s'.\n",
        178969,
        "Starting the iSCSI server and the mounting process for the recovery of the save set '%s' "
        "with save set ID '%s' for the client '%s'.\n");
    if (m == 0)
        msg_print(178972, 215000, MSG_DEST_STDERR, "Required save set '%s' is already mounted.\n",
                  STX_KIND_SAVESET, r.t.ssName);
    if (m >= 0) stepsAfterMount(r.ctx);
}

// Mode 1: the unmount of a mounted backup.
void unmountRoad(MountRoad &r)
{
    const RoadTexts &t = r.t;
    msg_print(178973, 210000, MSG_DEST_STDOUT,
              "Unmount has been requested. Umounting the save set '%s' with the save set ID '%s' for the "
              "client '%s' from mount point path '%s'.\n",
              STX_KIND_SAVESET, t.ssName, STX_KIND_SAVESET, t.backupId, STX_KIND_HOST, t.client,
              STX_KIND_PATH, t.mountPoint.c_str());
    if (!bbb_iscsi_unmount(r.ctx->backupId))
        r.failure = std::make_exception_ptr(errfailure::of(
            msg_create(149123, 55000, "Problem encountered during browsable recovery unmount.\n")));
    else
        bbb_publish_job_step(r.ctx, "STEP_COMPLETED", true);
}

void printDeleting(const RoadTexts &t)
{
    msg_print(178979, 210000, MSG_DEST_STDOUT,
              "Deleting the mount point path '%s' used for the recovery of the save set '%s' with the save "
              "set ID '%s' for the client '%s'.\n",
              STX_KIND_PATH, t.mountPoint.c_str(), STX_KIND_SAVESET, t.ssName, STX_KIND_SAVESET, t.backupId,
              STX_KIND_HOST, t.client);
}

// The unmount at the end of a listed-file or interactive road; false when it failed (failure set).
bool unmountAfterUse(MountRoad &r)
{
    const RoadTexts &t = r.t;
    printDeleting(t);
    if (bbb_iscsi_unmount(r.ctx->backupId)) return true;
    msg_print(178971, 215000, MSG_DEST_STDERR,
              "Unable to delete the mount point path '%s' for the recovery of the save set '%s' with "
              "the save set ID '%s' for the client '%s'.\n",
              STX_KIND_PATH, t.mountPoint.c_str(), STX_KIND_SAVESET, t.ssName, STX_KIND_SAVESET, t.backupId,
              STX_KIND_HOST, t.client);
    r.failure = std::make_exception_ptr(errfailure::of(
        msg_create(149123, 55000, "Problem encountered during browsable recovery unmount.\n")));
    return false;
}

// The overwrite choice of the save module's answer, or -1 for an answer that is none.
int overwriteChoice()
{
    asm_t *module = asm_t_current();
    char answer = module != nullptr && module->overwrite_answer != 0 ? module->overwrite_answer : 'n';
    return answer == 'R' || answer == 'r'   ? BBB_OVERWRITE_RENAME
           : answer == 'N' || answer == 'n' ? BBB_OVERWRITE_SKIP
           : answer == 'Y' || answer == 'y' ? BBB_OVERWRITE_REPLACE
                                            : -1;
}

// The listed files copied from the mounted backup, then its unmount.
void recoverListedFiles(MountRoad &r)
{
    bbb_recover_ctx *ctx = r.ctx;
    const RoadTexts &t = r.t;
    int overwrite = overwriteChoice();
    if (overwrite < 0) {
        std::exception_ptr invalid = std::make_exception_ptr(
            errfailure::of(msg_create(178976, 215000,
                                      "Invalid recovery options have been specified for the "
                                      "file level recovery of the block based backup.\n")));
        msg_print(178977, 210000, MSG_DEST_STDOUT,
                  "Invalid overwrite recovery options have been specified for the recovery of the save set "
                  "'%s' with the save set ID '%s' for the client '%s'. Deleting the mount point path "
                  "'%s'.\n",
                  STX_KIND_SAVESET, t.ssName, STX_KIND_SAVESET, t.backupId, STX_KIND_HOST, t.client,
                  STX_KIND_PATH, t.mountPoint.c_str());
        r.failure = undoMount(t, invalid);
        return;
    }
    ctx->overwrite = overwrite;
    bbb_publish_job_step(ctx, "STEP_COMPLETED", false);
    std::string step = std::string("Moving the data of asset ") + t.ssName +
                       " from protection storage to the file system " +
                       (ctx->relocation[0] != '\0' ? ctx->relocation : t.ssName);
    bbb_set_restore_step(step.c_str());
    bbb_publish_job_step(ctx, "STEP_STARTED", false);
    bool copied = bbb_recover_file_list(ctx, ctx->backupId) == 1;
    if (copied)
        bbb_publish_job_step(ctx, "STEP_COMPLETED", true);
    else
        r.failure = std::make_exception_ptr(
            errfailure::of(msg_create(178978, 215000, "Problem encountered during file recovery.\n")));
    bbb_set_restore_step((std::string("Unmounting the ") + t.ssName + " backup copy").c_str());
    bbb_publish_job_step(ctx, "STEP_STARTED", true);
    if (unmountAfterUse(r) && copied) {
        bbb_publish_job_step(ctx, "STEP_COMPLETED", true);
        bbb_set_restore_step("Performing cleanup operation");
        bbb_publish_job_step(ctx, "STEP_COMPLETED", true);
    }
}

// Mode 2 with a file list, or mode 3: the backup mounted, used and unmounted again.
void listOrInteractiveRoad(MountRoad &r)
{
    const char *constructing =
        "Constructing the arguments for iSCSI for the recovery of the save set '%s' with "
        "the save set ID '%s' for the client '%s'.\n";
    const char *starting =
        "Starting the iSCSI server and the mounting process for the recovery of the save set "
        "'%s' with the save set ID '%s' for the client '%s'.\n";
    int m = mountBackup(r, 178974, constructing, 178975, starting);
    if (m >= 0 && r.hasList) {
        recoverListedFiles(r);
    } else if (m == 0) {
        msg_print(189184, 55000, MSG_DEST_STDERR, "Required backup '%s' is already mounted.\n",
                  STX_KIND_SAVESET, r.t.backupId);
    } else if (m == 1) {
        interactiveSession();
        unmountAfterUse(r);
    }
}

// What the road held: the server's arguments, the device's texts and the password, wiped.
void releaseMountRoad(MountRoad &r)
{
    free_iscsi_server_args(r.args);
    bbb_mount_params_clear(&r.params);
    if (r.password != nullptr) {
        memset(r.password, 0, strlen(r.password));
        free(r.password);
    }
}

} // namespace

void bbb_mount_and_recover(bbb_recover_ctx *ctx, const drfile_info_t *record, bxr_sc *saveContext,
                           const ss_t *ss)
{
    MountRoad r{ctx, record, saveContext, ss, {}, -1, {}, {}, ctx->mode, false};
    memset(&r.params, 0, sizeof r.params);
    if (record != nullptr) set_bbb_mount_params(&r.params, record);
    r.kind = deviceKind(r.params);
    if (r.kind < 0) {
        bbb_mount_params_clear(&r.params);
        errfailure::raise(msg_create(163873, 55000, "BBB does not support recover for this device."));
    }
    const char *clientName = bbb_client_name();
    std::string client = text(clientName);
    char *mp = bbb_get_mount_point(ctx->backupId);
    r.t = {text(ctx->ssName), text(ctx->backupId), client.c_str(), text(mp)};
    free(mp);
    memset(r.args, 0, sizeof r.args);
    r.hasList = ctx->listInput != nullptr && *ctx->listInput != '\0';
    if (r.mode == BBB_MODE_MOUNT)
        mountRoad(r);
    else if (r.mode == BBB_MODE_UNMOUNT)
        unmountRoad(r);
    else if (r.hasList || r.mode == BBB_MODE_INTERACTIVE)
        listOrInteractiveRoad(r);
    releaseMountRoad(r);
    if (r.failure) std::rethrow_exception(r.failure);
}
