// The iSCSI client: the target's start and port, the initiator's discovery,
// login, disk search and logout, and the read-only mount of the disk.
#include "agent/backup/vhdx/IscsiClient.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "agent/backup/vhdx/Guid.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/mmd_devinfo.h"
#include "bxr/lib/media/mmd_xfer.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/media/zqmmdb.h"
#include "liblocal/debug.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_process.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_user.h"
#include "quillet/base/errfailure.h"
#include "rpc/lib/xdr_fr.h"

#include <algorithm>
#include <errno.h>
#include <exception>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{

// A capture file made afresh (never an existing name or link), removed when done.
class CaptureFile
{
  public:
    // Leaves fd at -1 when the name does not fit, the temporary folder cannot be made or mkstemp
    // fails, so callers must ask ok() before run or lines. The number only shapes the name:
    // IscsiDisk and 42 give "IscsiDisk_42.XXXXXX", whose X's mkstemp replaces with a unique
    // ending.
    CaptureFile(const char *prefix, long number)
    {
        char name[256];
        snprintf(name, sizeof name, "%s_%ld.XXXXXX", prefix, number);
        char path[4096];
        if (!make_temp_file_name(name, path, sizeof path) || !makeFolder()) return;
        fd = mkstemp(path);
        if (fd >= 0) this->path = path;
    }
    // path is set only together with fd, so an object whose file could not be made closes and
    // removes nothing.
    ~CaptureFile()
    {
        if (fd >= 0) {
            close(fd);
            unlink(path.c_str());
        }
    }
    // Two copies would share one descriptor and one name, and the second destructor would close a
    // number that may by then belong to another file.
    CaptureFile(const CaptureFile &) = delete;
    CaptureFile &operator=(const CaptureFile &) = delete;

    bool ok() const { return fd >= 0; }
    // Runs argv with standard output and error into the file and waits: true when it ended with 0.
    bool run(const char *const *argv)
    {
        // Emptying and rewinding let one capture serve several commands: after a long first
        // output, a shorter second one would otherwise be followed by the rest of the first.
        if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) return false;
        int std[3] = {-1, fd, fd};
        return spawn(SPAWN_WAIT, const_cast<char *const *>(argv), nullptr, 0, std, nullptr) != -1;
    }
    // The lines written, read through the descriptor that made the file.
    bool lines(std::vector<std::string> &out)
    {
        out.clear();
        // The command wrote through an inherited descriptor that shares this one's file offset, so
        // the offset stands behind the output until it is set back.
        if (lseek(fd, 0, SEEK_SET) != 0) return false;
        std::string text;
        char b[4096];
        ssize_t n;
        while ((n = read(fd, b, sizeof b)) > 0)
            text.append(b, (size_t)n);
        // A failed read leaves out empty instead of filled with part of the output.
        if (n < 0) return false;
        out = iscsi_output_lines(text);
        return true;
    }

    static bool makeFolder()
    {
        const char *tmp = find_bxrtmpdir();
        return tmp != nullptr && makeFolders(tmp);
    }
    // Makes the missing folders of path, each 0700.
    static bool makeFolders(const std::string &path)
    {
        // Starts at 1 so that the leading slash is not taken for a folder: "/a/b" makes "/a" at
        // index 2 and "/a/b" at index 4, the end of the text.
        for (size_t at = 1; at <= path.size(); at++) {
            if (at != path.size() && path[at] != '/') continue;
            std::string part = path.substr(0, at);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
        struct stat st;
        // mkdir reports EEXIST for a plain file as well, so only this check finds out that the
        // path ends in something other than a folder. An empty path also fails here, as the loop
        // does not run for it.
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    std::string path; // the file's name, empty when it could not be made
    int fd = -1;      // its descriptor
};

// Discovery, login and logout all take the portal from here, because iscsiadm knows a node by its
// target name and portal together.
std::string portal(int port)
{
    char b[32];
    snprintf(b, sizeof b, "127.0.0.1:%d", port);
    return b;
}

// Tokens of line split at any of the separators, empty ones dropped.
std::vector<std::string> tokens(const std::string &line, const char *separators)
{
    std::vector<std::string> out;
    size_t at = 0;
    // Each round skips separators and then takes the run up to the next one: "tcp: [3] x" split at
    // blanks and brackets gives "tcp:", "3" and "x".
    while ((at = line.find_first_not_of(separators, at)) != std::string::npos) {
        size_t end = line.find_first_of(separators, at);
        if (end == std::string::npos) end = line.size();
        out.push_back(line.substr(at, end - at));
        at = end;
    }
    return out;
}

void pause(int ms)
{
    // poll without descriptors is a sleep in milliseconds. A signal may end it early, which only
    // shortens one wait of the callers' retry loops.
    if (ms > 0) poll(nullptr, 0, ms);
}

bool validTarget(int port, pid_t pid)
{
    // Turns away the -1 that a failed spawn or receive_iscsi_port returns, before a target name or
    // portal is made from it.
    if (pid < 0 || port < 1) {
        msg_print(149110, 53000, MSG_DEST_STDERR, "Unable to get proper pid = %d or port = %d\n",
                  STX_KIND_INT, std::to_string((int)pid).c_str(), STX_KIND_INT, std::to_string(port).c_str());
        return false;
    }
    return true;
}

} // namespace

std::vector<std::string> iscsi_output_lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t at = 0;
    // Empty lines are kept and a last line needs no newline: "a\n\nb" gives "a", "" and "b". A
    // newline at the very end adds no further line.
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::string iscsi_session_id(const std::vector<std::string> &lines, const std::string &target)
{
    for (const std::string &l : lines)
        if (l.find(target) != std::string::npos) {
            // A session line looks like "tcp: [3] portal,1 target". Splitting at blanks and
            // brackets makes the id the second token, here "3"; a line with fewer tokens counts as
            // no session.
            std::vector<std::string> t = tokens(l, " []");
            return t.size() > 1 ? t[1] : "";
        }
    return "";
}

// Takes the first disk that is already running. One in another state is passed over, so the result
// may be empty although a disk is listed, and get_iscsi_disk then tries again.
std::string iscsi_attached_disk(const std::vector<std::string> &lines)
{
    for (const std::string &l : lines)
        if (l.find("Attached scsi disk") != std::string::npos &&
            l.find("State: running") != std::string::npos) {
            // In "Attached scsi disk sdb State: running" the words 0 to 2 are the label, so the
            // disk's name is word 3, "sdb".
            std::vector<std::string> t = tokens(l, " \t");
            return t.size() > 3 ? t[3] : "";
        }
    return "";
}

// The pid stands between two dots, so searching a line for the name of pid 42 does not match the
// targets of pid 420 or 142. Discovery, login, session search and logout all depend on this one
// spelling.
std::string iscsi_target_name(pid_t pid)
{
    return "iqn." + std::to_string((long)pid) + "." + ISCSI_NAMING_AUTHORITY + ":BBB";
}

bool make_temp_file_name(const char *name, char *buffer, size_t size)
{
    const char *tmp = find_bxrtmpdir();
    if (tmp == nullptr) return false;
    // snprintf returns the length the whole text needs. A value equal to size already means a cut
    // name, because the terminator takes one place.
    int n = snprintf(buffer, size, "%s/%s", tmp, name);
    return n >= 0 && (size_t)n < size;
}

// Writes a list file with one line, the image's path. In si_mode the path comes from
// zq_mi_get_ss_path2, otherwise it is put together from the device path, two hash folders and the
// image's name. On success the caller owns both the returned text and the file, which
// free_iscsi_server_args later releases; on failure an errfailure is thrown and *outPath stays
// null.
void get_prev_backup_path(char **outPath, const ssid_t *ssid)
{
    *outPath = nullptr;
    Guid guid;
    char guidText[GUID_TEXT_SIZE] = "";
    CreateGuid(&guid);
    GuidToString(&guid, guidText);
    char tail[192], name[256], path[4096];
    snprintf(tail, sizeof tail, "%s_%s_%d", "tmp", guidText, (int)getpid());
    snprintf(name, sizeof name, "%d_%d_%s", (int)time(nullptr), kp_ts_rand() % 2147483647, tail);
    if (!make_temp_file_name(name, path, sizeof path) || !CaptureFile::makeFolder()) {
        int error = errno;
        msg_print(149922, 53000, MSG_DEST_STDERR,
                  "Unable to create temp file of VHDx/VHD paths for save set.\n");
        errfailure::raise(
            msg_create(140425, 5000, "Unable to create tmpfile %s.", STX_KIND_ERRTEXT, strerror(error)));
    }
    // A new file only: a name planted beforehand (a link to elsewhere) is refused, never written through.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) errfailure::raise(msg_create(140427, 5000, "Unable to open handle for the temp file.\n"));

    char idText[KPUI_STRING_SIZE];
    kpui_to_string(ssid, idText, 1);
    std::string imagePath;
    ss_t *ss = fetchss_id(ssid, 0);
    // The failure of the lookups, thrown once the list file is closed and removed.
    std::exception_ptr failure;
    try {
        if (ss == nullptr)
            errfailure::raise(msg_create(3895, 5000, "No BQ save-set found in media database for [%s].\n",
                                         STX_KIND_SAVESET, idText));
        if (get_bxr_t_varp()->si_mode) {
            char siPath[4096];
            try {
                // raise comes back when the call reported no error and throws otherwise. The inner
                // catch puts the cause into a message that tells which lookup failed, and the
                // outer catch stores that one.
                errfailure::raise(
                    zq_mi_get_ss_path2(get_bxr_t_varp()->dfa_si_attrs, siPath, sizeof siPath, 0));
            } catch (const errfailure &x) {
                BB_TRACE(1, "%s: zq_mi_get_ss_path2 failed.\n", __func__);
                errfailure::raise(msg_create(184079, 55000,
                                             "Unable to get device path information, error = %s\n",
                                             STX_KIND_ERRINFO, x.info()));
            }
            imagePath = siPath;
        } else {
            char *s1 = nullptr, *devicePath = nullptr, *s3 = nullptr;
            // free accepts null, so this fits each way out, whether or not the call filled the
            // three texts.
            auto release = [&]() {
                free(s1);
                free(devicePath);
                free(s3);
            };
            try {
                errfailure::raise(
                    mm_get_device_and_host(get_bxr_t_varp()->bxr_sc.bxr_mm_handle, &s1, &devicePath, &s3));
            } catch (const errfailure &x) {
                release();
                BB_TRACE(1, "%s: mm_get_device_and_host failed.\n", __func__);
                errfailure::raise(msg_create(102557, 55000,
                                             "Unable to get media location information, error = %s\n",
                                             STX_KIND_ERRINFO, x.info()));
            }
            const char *relative = attrlist_getvalue(ss->ss_al, "*VHDX_PATH");
            // The VHDX attribute wins when the save set carries both; the VHD one is only the
            // fallback.
            if (relative == nullptr) relative = attrlist_getvalue(ss->ss_al, "*VHD_PATH");
            // "..\..\NN\NN\" and then the image's name, the save-set id's text.
            ssid_t imageId;
            // The four leading parts take 3 characters each, 12 together, so a text of 12 or fewer
            // holds no image name. The length is tested before relative + 12 is used, which keeps
            // that pointer inside the text.
            if (relative == nullptr || strlen(relative) <= 12 || devicePath == nullptr ||
                !string_to_kpui(relative + 12, &imageId, nullptr)) {
                release();
                errfailure::raise(
                    msg_create(115888, 55000, "Unable to construct previous backup file path from media.\n"));
            }
            uint32_t first = 0, second = 0;
            mm_direct_file_compute_hashes(imageId, &first, &second);
            char b[4096];
            // The folder numbers are computed from the image's id and not taken from the stored
            // path. With device path "/d" and hashes 5 and 12 the result is "/d/05/12/" followed
            // by the name.
            snprintf(b, sizeof b, "%s/%02u/%02u/%s", devicePath, first, second, relative + 12);
            imagePath = b;
            release();
        }
    } catch (const errfailure &) {
        // Kept instead of passed on at once, because the descriptor, the save-set record and the
        // list file still have to be released below.
        failure = std::current_exception();
        msg_print(149923, errno + 53000, MSG_DEST_STDERR,
                  "Unable to populate fileList vector variable with all VHDx/VHD paths for save set.\n");
    }
    // Raises and catches on the spot to turn the message into an exception_ptr, so that a failed
    // write or close takes the same way out as a failed lookup.
    auto unwritten = [&failure]() {
        try {
            errfailure::raise(msg_create(
                149923, errno + 53000,
                "Unable to populate fileList vector variable with all VHDx/VHD paths for save set.\n"));
        } catch (const errfailure &) {
            failure = std::current_exception();
        }
    };
    if (!failure) {
        std::string line = imagePath + "\n";
        // A short write counts as a failure too, since a cut path would name another image or
        // none.
        if (write(fd, line.data(), line.size()) != (ssize_t)line.size()) unwritten();
    }
    // Freed only now because relative points into the record's attributes while the path is put
    // together. ss is null when the record was not found.
    if (ss != nullptr) ss_free(ss);
    // close can be the first call to report a write error, for instance on a network file system.
    // An earlier failure is kept in preference to this one.
    if (close(fd) != 0 && !failure) unwritten();
    if (failure) {
        // The target must never read a list that names no image or a wrong one.
        unlink(path);
        std::rethrow_exception(failure);
    }
    *outPath = strdup(path);
}

// Fills args in an order free_iscsi_server_args relies on: the program, three option pairs, the
// lone -F or -M at index 7, then pairs only, so from index 8 each option stands at an even index.
// At most 28 entries and the closing null are written. Texts from device and the attributes are
// borrowed and must outlive args; the strdup copies and the list belong to it.
void build_iscsi_server_args(char *args[], const IscsiDevice *device, const ssid_t *ssid, int portPipe[2],
                             int deviceType)
{
    // Done before anything can throw: after a failed build args[0] is null, which makes
    // free_iscsi_server_args return at once, and -1 in portPipe says that no pipe is open.
    memset(args, 0, ISCSI_SERVER_ARGS_MAX * sizeof *args);
    portPipe[0] = portPipe[1] = -1;
    bxr_t *t = get_bxr_t_varp();
    attrlist dt = t->dfa_si_attrs;
    const char *cloud = attrlist_getvalue(dt, "DFA_SI_USE_CLOUD");
    // The comparison is exact, so "true" or "1" does not select the cloud. The result decides the
    // appliance's type number and whether -f is added below.
    bool useCloud = cloud != nullptr && strcmp(cloud, "True") == 0;
    const char *type, *user, *host;
    switch (deviceType) {
    case ISCSI_DEV_APPLIANCE:
        type = useCloud ? "7" : "0";
        break;
    case ISCSI_DEV_FILE:
        type = "1";
        break;
    case ISCSI_DEV_NFS:
        type = "2";
        break;
    case ISCSI_DEV_CLOUD_GATEWAY:
        type = "3";
        break;
    default:
        // Thrown before the pipe and the list file exist, so there is nothing to release yet.
        errfailure::raise(msg_create(163873, 55000, "BBB does not support recover for this device."));
        return;
    }
    if (deviceType == ISCSI_DEV_FILE) {
        user = "None";
        host = "cifs";
    } else {
        user = device != nullptr && device->user != nullptr ? device->user : "";
        host = device != nullptr && device->host != nullptr ? device->host : "";
    }
    if (pipe_for_select(portPipe) != 0) {
        int error = errno;
        portPipe[0] = portPipe[1] = -1;
        errfailure::raise(msg_create(146761, error + 55000, "Could not create us to emitter pipe \n"));
    }
    char *list = nullptr;
    try {
        get_prev_backup_path(&list, ssid);
    } catch (const errfailure &) {
        // The pipe is open by now and no target will use it. Closing both ends and setting them to
        // -1 keeps the caller from holding or closing stale descriptors.
        close(portPipe[0]);
        close(portPipe[1]);
        portPipe[0] = portPipe[1] = -1;
        errfailure::raise(msg_create(139555, 5000, "Unable to populate Iscsi Command.\n"));
    }

    const char *root = find_bxrdir();
    std::string program = std::string(root != nullptr ? root : "") + "/bin/bxriscsi";
    const char *devicePath = attrlist_getvalue(dt, "BXR_DFA_SI_DEVICE_PATH");
    const char *cert = attrlist_getvalue(dt, "BXR_DFA_SI_ZQ_CERT_LOC");
    int n = 0;
    auto put = [&](const char *v) { args[n++] = const_cast<char *>(v); };
    put(strdup(program.c_str()));
    put("-h");
    put("127.0.0.1");
    put("-u");
    put(user);
    put("-p");
    put("******");
    put(t->si_mode ? "-F" : "-M");
    put("-t");
    put(type);
    put("-m");
    put(t->compressed_restore ? "2" : "1");
    put("-P");
    // The target learns the write end by its number, so the descriptor must stay open under this
    // number until start_iscsi_target has spawned the program.
    put(strdup(std::to_string(portPipe[1]).c_str()));
    put("-d");
    put(host);
    put("-L");
    put(list);
    put("-s");
    put(devicePath != nullptr ? devicePath : "");
    if (cert != nullptr) {
        put("-c");
        put(cert);
    }
    if (useCloud) {
        const char *job = attrlist_getvalue(dt, "JOB_ID");
        const char *tmp = find_bxrtmpdir();
        put("-f");
        // Job 17 gives "recovery_17.json" in the temporary folder. The temporary string ends with
        // this statement, so strdup has to copy it.
        put(strdup(
            (std::string(tmp != nullptr ? tmp : "") + "/recovery_" + (job != nullptr ? job : "") + ".json")
                .c_str()));
    }
    if (Debug != 0) {
        put("-D");
        put(strdup(std::to_string(Debug).c_str()));
    }
    if (t->traceid != nullptr && *t->traceid != '\0') {
        put("-A");
        // Copied because free_iscsi_server_args frees the value of -A; the trace id itself stays
        // with the bxr_t record.
        put(strdup(t->traceid));
    }
    args[n] = nullptr;
}

// Decides by option name what to free, because the array mixes owned copies with literals and
// borrowed texts. An option that gets an owned value in build_iscsi_server_args must be added to
// the list here, and one with a borrowed value must stay out of it.
void free_iscsi_server_args(char *args[])
{
    if (args == nullptr || args[0] == nullptr) return;
    // Index 12 holds -P, the first option with an owned value, and options follow at each second
    // index from there. The walk ends at the closing null.
    for (int i = 12; i + 1 < ISCSI_SERVER_ARGS_MAX && args[i] != nullptr && args[i + 1] != nullptr; i += 2) {
        const char *o = args[i];
        // Removes the list file by its name, so it has to come before the name is freed. The
        // target must have opened the list by the time this function is called.
        if (strcmp(o, "-L") == 0) unlink(args[i + 1]);
        if (strcmp(o, "-P") == 0 || strcmp(o, "-D") == 0 || strcmp(o, "-A") == 0 || strcmp(o, "-l") == 0 ||
            strcmp(o, "-L") == 0 || strcmp(o, "-f") == 0) {
            free(args[i + 1]);
            args[i + 1] = nullptr;
        }
    }
    // The program's path is a copy as well. The memset then makes args[0] null, so a second call
    // does nothing.
    free(args[0]);
    memset(args, 0, ISCSI_SERVER_ARGS_MAX * sizeof *args);
}

namespace
{

// The CHAP name and secret of each target this process started, by its pid.
std::map<pid_t, std::pair<std::string, std::string>> g_chap;

} // namespace

// Knows only the targets that this process started and handed a secret to. For any other pid the
// outputs stay as they were, and login_iscsi_target goes on without setting CHAP values.
bool iscsi_chap_credentials(pid_t pid, std::string *name, std::string *secret)
{
    auto it = g_chap.find(pid);
    if (it == g_chap.end()) return false;
    *name = it->second.first;
    *secret = it->second.second;
    return true;
}

// Starts the target without waiting and returns its pid, or -1. The CHAP option is added to a copy
// of args, so the caller's array keeps the layout that free_iscsi_server_args expects. The write
// end of portPipe is closed here in each case; the read end stays with the caller for
// receive_iscsi_port.
pid_t start_iscsi_target(char *const args[], int portPipe[2], const char *encryptedPassword)
{
    std::string entry = std::string("g_pwdenctd=") + (encryptedPassword ? encryptedPassword : "");
    // env points into entry, so entry must stay unchanged until the spawn. A null password gives
    // an entry with nothing after the equals sign.
    char *env[] = {entry.data(), nullptr};
    // A one-time CHAP secret on a pipe of its own: any other local process could otherwise log
    // in to the exposed backup. It is never on a command line, in the environment or in a file.
    uint8_t random[16];
    int key[2] = {-1, -1};
    std::string secret;
    // The read end alone is inherited; the child closes every descriptor it does not keep.
    if (getrandom(random, sizeof random, 0) == ssize_t(sizeof random) && pipe2(key, O_CLOEXEC) == 0 &&
        fcntl(key[0], F_SETFD, 0) == 0) {
        static const char digits[] = "0123456789abcdef";
        for (uint8_t b : random) {
            // The high half comes first: byte 0x3f adds "3f", so the 16 random bytes become 32
            // characters.
            secret += digits[b >> 4];
            secret += digits[b & 15];
        }
    }
    memset(random, 0, sizeof random);
    std::vector<char *> argv;
    for (size_t i = 0; args[i] != nullptr; i++)
        argv.push_back(args[i]);
    std::string keyArg = std::to_string(key[0]);
    if (!secret.empty()) {
        argv.push_back(const_cast<char *>("-K"));
        // The vector holds a pointer into keyArg, which therefore has to live, unchanged, until
        // the spawn.
        argv.push_back(keyArg.data());
    }
    argv.push_back(nullptr);
    int64_t keep[3] = {portPipe[0], portPipe[1], key[0]};
    // key[0] stands last in keep, so a count of 2 leaves it out when there is no secret to hand
    // over.
    pid_t pid = spawn(0, argv.data(), keep, secret.empty() ? 2 : 3, nullptr, env);
    // Only the target may hold a write end: then a target that ends without writing ends the read.
    if (portPipe[1] >= 0) close(portPipe[1]);
    portPipe[1] = -1;
    // The child has its own copy of the read end by now, and this process only writes to the pipe.
    if (key[0] >= 0) close(key[0]);
    if (key[1] >= 0) {
        const std::string text = std::string(ISCSI_CHAP_NAME) + "\n" + secret + "\n";
        // The text is written after the spawn, when the pid is known. Only a pair written in full
        // is remembered, since login would otherwise offer a secret that the target never got.
        bool written = pid != -1 && write(key[1], text.data(), text.size()) == ssize_t(text.size());
        close(key[1]);
        if (written) g_chap[pid] = {ISCSI_CHAP_NAME, secret};
    }
    std::fill(secret.begin(), secret.end(), '\0');
    return pid;
}

// Waits for the port that the target writes into the pipe and returns it, or -1. It relies on
// start_iscsi_target having closed this process's write end: otherwise a target that dies early
// would be noticed only when the time runs out.
int receive_iscsi_port(int readFd, int timeoutMs)
{
    struct pollfd p = {readFd, POLLIN, 0};
    int r;
    // A signal interrupts poll with EINTR, which says nothing about the target, so the wait is
    // taken up again.
    while ((r = poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    // 0 means that the time ran out. When the target ends without writing, poll returns for the
    // hang-up instead, and the decoding below fails and gives -1.
    if (r <= 0) return -1;
    XDR xdrs;
    if (!xdrfd_create(&xdrs, readFd, XDR_DECODE)) {
        msg_print(146763, errno + 55000, MSG_DEST_STDERR, "Unable to receive iSCSI server port\n");
        return -1;
    }
    int port = -1;
    // An XDR int is four bytes, most significant first, whatever the host's order: 3260 is 00 00
    // 0c bc. A failed decoding may have touched port, so it is set to -1 again.
    if (!__krzm_xdr_int(&xdrs, &port)) port = -1;
    xdr_destroy(&xdrs);
    if (port != -1) BB_TRACE(3, "Received iSCSI port %d\n", port);
    return port;
}

// The counterpart of receive_iscsi_port. Both sides must keep to a single XDR int, because the
// reader takes exactly one value from the pipe.
bool send_iscsi_port(int port, int writeFd)
{
    XDR xdrs;
    if (!xdrfd_create(&xdrs, writeFd, XDR_ENCODE)) {
        msg_print(146762, errno + 55000, MSG_DEST_STDERR, "Unable to send iSCSI server port\n");
        return false;
    }
    bool ok = __krzm_xdr_int(&xdrs, &port) != 0;
    xdr_destroy(&xdrs); // flushes
    if (!ok) {
        msg_print(146762, errno + 55000, MSG_DEST_STDERR, "Unable to send iSCSI server port\n");
        return false;
    }
    BB_TRACE(3, "Sent iSCSI port %d\n", port);
    return true;
}

// A pid can be reused, but pid and start time together name one process, and the executable's path
// tells what it runs. The outputs are written only after the last check, so a false return leaves
// them unchanged.
bool iscsi_process_identity(pid_t pid, unsigned long long *startTime, std::string *executable)
{
    if (pid < 1) return false;
    std::string proc = "/proc/" + std::to_string((long)pid);
    char exe[4096];
    // readlink adds no terminator, hence the byte held back for it. The call also fails for a
    // process that has ended or whose link this user may not read.
    ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) return false;
    exe[n] = '\0';
    int fd = open((proc + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char stat[2048];
    ssize_t got = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (got <= 0) return false;
    stat[got] = '\0';
    // The command name may hold blanks and parentheses: the fields start after the last ')'.
    const char *p = strrchr(stat, ')');
    if (p == nullptr) return false;
    // The first token after the name is field 3, the state, so fields[19] is field 22, the start
    // time in clock ticks since the system started.
    std::vector<std::string> fields = tokens(p + 1, " ");
    // Field 22 of the line is the 20th after the name.
    if (fields.size() < 20) return false;
    char *end = nullptr;
    // strtoull reports an overflow through errno, which therefore has to be cleared first. The two
    // tests of end refuse a text without digits and one with other characters behind them.
    errno = 0;
    unsigned long long start = strtoull(fields[19].c_str(), &end, 10);
    if (errno != 0 || end == fields[19].c_str() || *end != '\0') return false;
    *startTime = start;
    *executable = exe;
    return true;
}

// Leaves one line with port, pid, start time and executable, such as "3260_42_98765_/opt/x", so
// that a later run can compare the process before it signals the pid. The path stands last because
// it may hold underscores itself. The target must still be running, since its identity is read
// here.
bool write_iscsi_info_file(int port, pid_t pid, const char *backupId)
{
    const char *tmp = find_bxrtmpdir();
    struct stat folder;
    // A later run signals the process this file names: no one else may place or change it.
    if (tmp == nullptr || !CaptureFile::makeFolders(tmp) || lstat(tmp, &folder) != 0 ||
        !S_ISDIR(folder.st_mode)) {
        msg_print(94787, 53000, MSG_DEST_STDERR, "Unable to create the mount point at path='%s'\n",
                  STX_KIND_PATH, tmp ? tmp : "");
        return false;
    }
    // Owner and mode are both needed: a folder's owner can swap its files whatever the mode says.
    // A shared folder with mode 1777 is refused too, as its sticky bit does not clear the write
    // bit for others.
    if (folder.st_uid != geteuid() || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        msg_print(
            202183, 53000, MSG_DEST_STDERR,
            "Other users may write to the temporary folder '%s'; the iSCSI information file is not written "
            "there.\n",
            STX_KIND_PATH, tmp);
        return false;
    }
    std::string id = backupId ? backupId : "";
    size_t slash = id.find('/');
    if (slash != std::string::npos) id[slash] = '_';
    char path[4096];
    // Only the first slash was replaced: "a/b" gives "iscsi_a_b", while "a/b/c" still holds one
    // and is refused, because it would lead into another folder. An empty id is refused as well.
    if (id.empty() || id.find('/') != std::string::npos ||
        !make_temp_file_name(("iscsi_" + id).c_str(), path, sizeof path))
        return false;
    unsigned long long start = 0;
    std::string exe;
    if (!iscsi_process_identity(pid, &start, &exe)) {
        msg_print(149110, 53000, MSG_DEST_STDERR, "Unable to get proper pid = %d or port = %d\n",
                  STX_KIND_INT, std::to_string((int)pid).c_str(), STX_KIND_INT, std::to_string(port).c_str());
        return false;
    }
    // Written beside its name and renamed over it: a link planted at the name is replaced, never followed.
    std::string fresh = std::string(path) + ".XXXXXX";
    int fd = mkstemp(fresh.data());
    if (fd < 0) {
        msg_print(149096, 53000, MSG_DEST_STDERR, "Unable to open the temporary file: '%s'\n", STX_KIND_PATH,
                  path);
        return false;
    }
    std::string text =
        std::to_string(port) + "_" + std::to_string((int)pid) + "_" + std::to_string(start) + "_" + exe;
    bool ok = fchmod(fd, 0600) == 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
    // close stands before the && so that it runs even when the write has failed.
    ok = close(fd) == 0 && ok;
    // rename swaps the file in one step, so a reader finds either the old text or the whole new
    // one. This needs both names on one file system, which is why the fresh file is made in the
    // same folder.
    if (!ok || rename(fresh.c_str(), path) != 0) {
        unlink(fresh.c_str());
        msg_print(149096, 53000, MSG_DEST_STDERR, "Unable to open the temporary file: '%s'\n", STX_KIND_PATH,
                  path);
        return false;
    }
    return true;
}

// Answers no only for a line that holds both "nis_enabled" and "off", or when the output cannot be
// captured. A getsebool that fails is reported but does not end the check, so a system without
// that command still gets true.
bool check_nis_enabled(int port)
{
    CaptureFile capture("Check_linux", port);
    if (!capture.ok()) {
        msg_print(140427, 53000, MSG_DEST_STDERR, "Unable to open handle for the temp file.\n");
        return false;
    }
    const char *argv[] = {"getsebool", "nis_enabled", nullptr};
    if (!capture.run(argv))
        msg_print(151847, 50000, MSG_DEST_STDERR, "Spawning of 'getsebool' command is unsuccessful.\n");
    std::vector<std::string> lines;
    if (!capture.lines(lines)) {
        msg_print(149096, 53000, MSG_DEST_STDERR, "Unable to open the temporary file: '%s'\n", STX_KIND_PATH,
                  capture.path.c_str());
        return false;
    }
    for (const std::string &l : lines)
        if (l.find("nis_enabled") != std::string::npos && l.find("off") != std::string::npos) {
            msg_print(151848, 53000, MSG_DEST_STDERR,
                      "Check if SELinux is ON in your system, Please to continue recovery, run command "
                      "'setsebool -P nis_enabled 1' on terminal.\n");
            return false;
        }
    return true;
}

// Besides listing the portal's targets, sendtargets makes iscsiadm record them as nodes.
// login_iscsi_target updates and uses such a node, so discovery has to come first.
bool discover_iscsi_target(int port, pid_t pid)
{
    CaptureFile capture("DiscoverIscsiTarget", port);
    if (!capture.ok()) {
        msg_print(140427, 53000, MSG_DEST_STDERR, "Unable to open handle for the temp file.\n");
        return false;
    }
    if (port <= 0) {
        msg_print(149109, 53000, MSG_DEST_STDERR, "Unable to get proper port = %d\n", STX_KIND_INT,
                  std::to_string(port).c_str());
        msg_print(149097, 53000, MSG_DEST_STDERR,
                  "iSCSI server discovery command is not populated properly.\n");
        return false;
    }
    std::string p = portal(port);
    const char *argv[] = {"iscsiadm", "-m", "discovery", "-t", "sendtargets", "-p", p.c_str(), nullptr};
    if (!capture.run(argv)) {
        msg_print(151846, 53000, MSG_DEST_STDERR,
                  "Spawning of iSCSI discovery command is unsuccessful. Check if 'iscsiadm' package is "
                  "installed in this system. \n");
        return false;
    }
    std::vector<std::string> lines;
    if (!capture.lines(lines)) {
        msg_print(149096, 53000, MSG_DEST_STDERR, "Unable to open the temporary file: '%s'\n", STX_KIND_PATH,
                  capture.path.c_str());
        return false;
    }
    // The pid in the name ties the answer to this very target; a portal that offers only other
    // names counts as not discovered.
    std::string name = iscsi_target_name(pid);
    for (const std::string &l : lines)
        if (l.find(name) != std::string::npos) return true;
    return false;
}

// Starts the login without waiting for it and hands the child's pid to the caller through
// loginPid. True therefore means that the command was started; whether a session and a disk come
// up is found out by get_iscsi_disk.
bool login_iscsi_target(int port, pid_t pid, const char *backupId, pid_t *loginPid)
{
    // Set before the first check, so each early return leaves -1 and not an old pid.
    if (loginPid != nullptr) *loginPid = -1;
    if (!validTarget(port, pid)) {
        msg_print(188701, 53000, MSG_DEST_STDERR,
                  "iSCSI Client command is not populated properly for the backup ID '%s'.\n",
                  STX_KIND_SAVESET, backupId);
        return false;
    }
    // The node's set-up and its login stay together: whatever the node needs before the login goes here.
    std::string name = iscsi_target_name(pid), p = portal(port);
    std::string chapName, chapSecret;
    if (iscsi_chap_credentials(pid, &chapName, &chapSecret)) {
        // iscsiadm stores these values in the node's record and the login reads them from there,
        // so they must be in place before --login starts.
        const std::pair<const char *, std::string> settings[] = {{"node.session.auth.authmethod", "CHAP"},
                                                                 {"node.session.auth.username", chapName},
                                                                 {"node.session.auth.password", chapSecret}};
        bool set = true;
        for (const auto &setting : settings) {
            const char *update[] = {
                "iscsiadm", "-m", "node",        "-T", name.c_str(),           "-p",   p.c_str(), "-o",
                "update",   "-n", setting.first, "-v", setting.second.c_str(), nullptr};
            // After the first failed update the others are skipped, and the login is not tried
            // with half of the settings.
            if (set &&
                spawn(SPAWN_WAIT, const_cast<char *const *>(update), nullptr, 0, nullptr, nullptr) == -1)
                set = false;
        }
        std::fill(chapSecret.begin(), chapSecret.end(), '\0');
        if (!set) {
            msg_print(188702, 53000, MSG_DEST_STDERR,
                      "Unable to set the iSCSI authentication of the node for the backup ID '%s'.\n",
                      STX_KIND_SAVESET, backupId);
            return false;
        }
    }
    const char *argv[] = {"iscsiadm", "--mode",  "node",    "--target", name.c_str(),
                          "--portal", p.c_str(), "--login", nullptr};
    pid_t child = spawn(0, const_cast<char *const *>(argv), nullptr, 0, nullptr, nullptr);
    if (child == -1) {
        msg_print(188700, 53000, MSG_DEST_STDERR,
                  "Unable to Spawn the iSCSI client process for the backup ID '%s'.\n", STX_KIND_SAVESET,
                  backupId);
        return false;
    }
    if (loginPid != nullptr) *loginPid = child;
    msg_print(188699, 50000, MSG_DEST_STDOUT,
              "iSCSI client is Successfully connected to the iSCSI server for the backup ID '%s'.\n",
              STX_KIND_SAVESET, backupId);
    return true;
}

// Runs the steps in the order in which they depend on each other: the SELinux setting, the
// discovery that creates the node, then the login to it. The login may still be running when this
// returns true.
bool connect_iscsi_target(int port, pid_t pid, const char *backupId, pid_t *loginPid)
{
    if (loginPid != nullptr) *loginPid = -1;
    if (!check_nis_enabled(port)) {
        msg_print(202178, 53000, MSG_DEST_STDERR,
                  "Unable to connect to iSCSI server because nis_enabled is disabled when SELinux status is "
                  "enforcing or permissive.\n");
        return false;
    }
    // The || stops at a failed discovery, so no login is tried for a node that may not exist. The
    // message below covers both cases; login_iscsi_target has already printed its own.
    if (!discover_iscsi_target(port, pid) || !login_iscsi_target(port, pid, backupId, loginPid)) {
        msg_print(155662, 53000, MSG_DEST_STDERR, "Discovery of iSCSI server failed for the save set '%s'.\n",
                  STX_KIND_SAVESET, backupId);
        return false;
    }
    BB_TRACE(1, "Successfully discovered iSCSI server .\n");
    return true;
}

// Asks the initiator again and again until this target's session shows a running disk, because the
// login runs in the background and the kernel attaches the disk some time after it. The result is
// the device of the disk's first partition: "sdb" gives "/dev/sdb1". It is empty when the attempts
// are used up or the output cannot be captured.
std::string get_iscsi_disk(pid_t pid, const char *backupId, const IscsiWaits &waits)
{
    std::string name = iscsi_target_name(pid);
    // Tells the two failures apart at the end: no session was ever seen, or there was one but no
    // running disk.
    bool sessionSeen = false;
    for (int attempt = 1; attempt <= waits.diskAttempts; attempt++) {
        CaptureFile capture("IscsiDisk", pid);
        if (!capture.ok()) {
            msg_print(155665, 53000, MSG_DEST_STDERR,
                      "Unable to open handle for the temp file for the save set '%s'.\n", STX_KIND_SAVESET,
                      backupId);
            return "";
        }
        const char *query[] = {"iscsiadm", "-m", "session", nullptr};
        // iscsiadm also ends with an error while there is no session at all, so this is reported
        // without giving up, and the output without a match leads to the next attempt.
        if (!capture.run(query))
            msg_print(188704, 50000, MSG_DEST_STDERR,
                      "The iSCSI information command is incorrect for the backup '%s'.\n", STX_KIND_SAVESET,
                      backupId);
        std::vector<std::string> lines;
        if (!capture.lines(lines)) {
            msg_print(155667, 53000, MSG_DEST_STDERR,
                      "Unable to open the temporary file: '%s' for the save set '%s'\n", STX_KIND_PATH,
                      capture.path.c_str(), STX_KIND_SAVESET, backupId);
            return "";
        }
        std::string session = iscsi_session_id(lines, name);
        if (!session.empty()) {
            sessionSeen = true;
            // Detail level 3 is the one that lists the attached disks, and -r limits the output to
            // this session, so a disk of another target cannot be picked.
            const char *detail[] = {"iscsiadm", "-m", "session", "-P3", "-r", session.c_str(), nullptr};
            // run empties the capture file, so the session list must have been read and searched
            // before this call.
            if (!capture.run(detail))
                msg_print(188705, 50000, MSG_DEST_STDERR,
                          "The iSCSI disk command is incorrect for the backup '%s'.\n", STX_KIND_SAVESET,
                          backupId);
            std::string disk = capture.lines(lines) ? iscsi_attached_disk(lines) : "";
            if (!disk.empty()) return "/dev/" + disk + "1";
        }
        // No pause follows the last attempt: 5 attempts mean 4 pauses.
        if (attempt == waits.diskAttempts) break;
        pause(waits.intervalMs);
        BB_TRACE(3, "Retrying '%d' time to get disk from iSCSI server.\n", attempt);
    }
    msg_print(
        155669, 53000, MSG_DEST_STDERR,
        "Retry exceeds max time limit to get the iSCSI disk for the save set '%s'. If iscsiadm is not able "
        "to "
        "login to iSCSI server. Please check if SELinux is enabled on this system. If yes, disable it by "
        "running command on terminal 'setenforce 0' then run recovery again.\n",
        STX_KIND_SAVESET, backupId);
    if (!sessionSeen)
        msg_print(155670, 53000, MSG_DEST_STDERR,
                  "Unable to obtain iqdn info in session command for the save set '%s' .\n", STX_KIND_SAVESET,
                  backupId);
    return "";
}

// Checks or makes the folder, waits for the device and then mounts it read-only. True means that
// the mount command itself succeeded, since the spawn waits for it.
bool mount_iscsi_disk(const char *device, const char *mountPoint, attrlist attrs, const IscsiWaits &waits)
{
    struct stat st;
    // lstat looks at the name itself, so a link is seen as a link and fails the folder test below.
    // Only a missing name leads to making the folder, and the second lstat fills st for the new
    // one.
    if (lstat(mountPoint, &st) != 0) {
        if (errno != ENOENT || !CaptureFile::makeFolders(mountPoint) || lstat(mountPoint, &st) != 0) {
            msg_print(94787, 53000, MSG_DEST_STDERR, "Unable to create the mount point at path='%s'\n",
                      STX_KIND_PATH, mountPoint);
            return false;
        }
    }
    // Root mounts there: a link or a folder another user owns could steer the mount elsewhere.
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0) {
        msg_print(94787, 53000, MSG_DEST_STDERR, "Unable to create the mount point at path='%s'\n",
                  STX_KIND_PATH, mountPoint);
        return false;
    }
    int wait = 0;
    while (access(device, F_OK) != 0) {
        // The device's node may appear later than the disk's entry in the session. With
        // deviceWaits at 3 the device is tested four times with three pauses between, and the
        // fourth miss gives up.
        if (++wait > waits.deviceWaits) {
            msg_print(149106, 53000, MSG_DEST_STDERR,
                      "Unable to access disk name '%s'. Retry exceeds max time limit.\n", STX_KIND_PATH,
                      device);
            return false;
        }
        BB_TRACE(3, "Retrying '%d' time to access disk '%s'\n", wait, device);
        pause(waits.intervalMs);
    }
    // Read-only must also mean no journal replayed onto the backup, and nothing on it runnable as set up.
    std::string options = "ro,nosuid,nodev,noexec";
    attr *fs = attrs != nullptr ? attrlist_find(attrs, "*BBB_FS_TYPE") : nullptr;
    // A missing list, attribute or value gives an empty type, which matches none of the names
    // below, so only the general options are used.
    const char *type = fs != nullptr && fs->values != nullptr ? fs->values->text : "";
    // nouuid lets XFS mount a file system whose UUID is already mounted, as happens when the
    // backup's source volume is in use on this host.
    if (strcasecmp(type, "xfs") == 0)
        options += ",norecovery,nouuid";
    else if (strcasecmp(type, "ext3") == 0 || strcasecmp(type, "ext4") == 0)
        options += ",noload";
    const char *argv[] = {"/bin/mount", device, mountPoint, "-o", options.c_str(), nullptr};
    if (spawn(SPAWN_WAIT, const_cast<char *const *>(argv), nullptr, 0, nullptr, nullptr) == -1) {
        msg_print(149139, 53000, MSG_DEST_STDERR,
                  "Unable to spawn command '%s', check if mount system binary is in correct path.\n",
                  STX_KIND_PROGRAM, "/bin/mount");
        return false;
    }
    return true;
}

// Belongs before logout_iscsi_target, which takes away the disk under the mount. Returns 0 only
// when the folder has been removed too.
int unmount_iscsi_disk(const char *mountPoint)
{
    if (access(mountPoint, F_OK) == 0) {
        // -l detaches the mount at once even while files on it are open, so that the rmdir below
        // meets the plain folder.
        const char *argv[] = {"/bin/umount", "-l", mountPoint, nullptr};
        if (spawn(SPAWN_WAIT, const_cast<char *const *>(argv), nullptr, 0, nullptr, nullptr) == -1) {
            msg_print(149104, 53000, MSG_DEST_STDERR,
                      "Spawning of command '%s' failed, check if umount binary is in correct path.\n",
                      STX_KIND_PROGRAM, "/bin/umount");
            return -1;
        }
    } else {
        // Only reported here: for a missing folder the rmdir below fails as well, and that gives
        // the -1.
        msg_print(149105, 53000, MSG_DEST_STDERR, "Unable to access '%s' path.\n", STX_KIND_PATH, mountPoint);
    }
    // rmdir removes nothing but an empty folder, so it fails without touching the backup's files
    // if the mount is still in place.
    if (rmdir(mountPoint) != 0) {
        msg_print(164796, 215000, MSG_DEST_STDERR, "Unable to delete the mount point '%s'\n", STX_KIND_PATH,
                  mountPoint);
        return -1;
    }
    return 0;
}

// Builds the name and portal from port and pid again, so it needs nothing kept from the login and
// can serve a run that knows only these two numbers. Unlike the login it waits for iscsiadm, so
// the result tells whether the logout succeeded.
bool logout_iscsi_target(int port, pid_t pid, const char *backupId)
{
    if (!validTarget(port, pid)) return false;
    std::string name = iscsi_target_name(pid), p = portal(port);
    const char *argv[] = {"iscsiadm", "--mode",  "node",     "--target", name.c_str(),
                          "--portal", p.c_str(), "--logout", nullptr};
    if (spawn(SPAWN_WAIT, const_cast<char *const *>(argv), nullptr, 0, nullptr, nullptr) == -1) {
        msg_print(188703, 53000, MSG_DEST_STDERR, "The iSCSI client failed to log out for the backup '%s'.\n",
                  STX_KIND_SAVESET, backupId);
        return false;
    }
    msg_print(188702, 50000, MSG_DEST_STDOUT, "The iSCSI client logged out for the backup '%s'.\n",
              STX_KIND_SAVESET, backupId);
    return true;
}
