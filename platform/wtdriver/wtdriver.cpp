// The in-memory write-tracking driver: the request numbers and records are
// the driver's interface, kept here in its own words.
#include "platform/wtdriver/wtdriver.h"

#include <errno.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

const unsigned long kPresent = 0xA101, kVersion = 0x8094A102, kStatus = 0x8010A103, kSetTracking = 0xC010A105,
                    kBackupTime = 0xC010A109, kChanged = 0x8010A10A, kClearSnapshot = 0xA10B,
                    kSwitch = 0xA10C, kUuid = 0x8010A10D;

struct Device {
    uint32_t tracking = 0;
    uint64_t backupTime = 0;
    uint8_t uuid[16] = {};
    std::map<uint64_t, uint64_t> changed; // start sector -> length
    std::map<uint64_t, uint64_t> snapshot;
    int switches = 0;
};

std::mutex lock;
std::map<std::pair<dev_t, ino_t>, Device> devices;
uint32_t major_ = 8, minor_ = 5, patch_ = 0;
char text_[131] = "8.5.0";
bool controlPresent = true;
int controlFd = -1;
int controlOpens = 0;
std::map<unsigned long, int> failures;

Device *byPath(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0) return nullptr;
    auto it = devices.find({st.st_dev, st.st_ino});
    return it == devices.end() ? nullptr : &it->second;
}

Device *byFd(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return nullptr;
    auto it = devices.find({st.st_dev, st.st_ino});
    return it == devices.end() ? nullptr : &it->second;
}

int fail(int e)
{
    errno = e;
    return -1;
}

// The file the state lives in between processes, empty for memory alone.
std::string stateFile;
bool stateChosen = false;

const std::string &state_file()
{
    if (!stateChosen) {
        const char *env = getenv("WTDRIVER_STATE");
        if (env != nullptr) stateFile = env;
        stateChosen = true;
    }
    return stateFile;
}

// Reads the state file over the memory state; a missing file leaves it. A file that is not whole
// (no end line, or a line it cannot read) is tracking lost: the devices stay known, with tracking
// off and no changes, as the driver reports a bitmap it could not keep.
void load()
{
    if (state_file().empty()) return;
    FILE *f = fopen(stateFile.c_str(), "re");
    if (f == nullptr) return;
    devices.clear();
    failures.clear();
    char line[512];
    Device *d = nullptr;
    bool whole = false, readable = true;
    while (fgets(line, sizeof line, f) != nullptr) {
        unsigned long long a = 0, b = 0, c = 0, e = 0;
        unsigned int t = 0;
        int sw = 0;
        char uuid[33] = "";
        if (whole || strchr(line, '\n') == nullptr) {
            readable = false;
            break;
        }
        if (strcmp(line, "end\n") == 0) {
            whole = true;
            continue;
        }
        if (sscanf(line, "version %u %u %u %130s", &major_, &minor_, &patch_, text_) == 4) continue;
        if (sscanf(line, "device %llu %llu %u %llu %d %32s", &a, &b, &t, &c, &sw, uuid) == 6) {
            d = &devices[{(dev_t)a, (ino_t)b}];
            d->tracking = t;
            d->backupTime = c;
            d->switches = sw;
            for (int i = 0; i < 16 && uuid[2 * i] != '\0'; i++) {
                unsigned int byte = 0;
                sscanf(uuid + 2 * i, "%2x", &byte);
                d->uuid[i] = (uint8_t)byte;
            }
            continue;
        }
        unsigned long request = 0;
        int err = 0;
        if (sscanf(line, "fail %lx %d", &request, &err) == 2) {
            failures[request] = err;
            continue;
        }
        if (d != nullptr && sscanf(line, "changed %llu %llu", &c, &e) == 2) {
            d->changed[c] = e;
            continue;
        }
        if (d != nullptr && sscanf(line, "snapshot %llu %llu", &c, &e) == 2) {
            d->snapshot[c] = e;
            continue;
        }
        readable = false;
        break;
    }
    fclose(f);
    if (whole && readable) return;
    for (auto &entry : devices) {
        Device &lost = entry.second;
        lost.tracking = 0;
        lost.changed.clear();
        lost.snapshot.clear();
    }
}

// Writes the memory state to the state file whole, through a temporary file of this call's own,
// renamed over it; the last line says the file is whole.
void save()
{
    if (state_file().empty()) return;
    std::string temporary = stateFile + ".XXXXXX";
    int fd = mkstemp(&temporary[0]);
    if (fd < 0) return;
    FILE *f = fdopen(fd, "w");
    if (f == nullptr) {
        close(fd);
        unlink(temporary.c_str());
        return;
    }
    fprintf(f, "version %u %u %u %s\n", major_, minor_, patch_, text_);
    for (const auto &x : failures)
        if (x.second != 0) fprintf(f, "fail %lx %d\n", x.first, x.second);
    for (const auto &entry : devices) {
        const Device &d = entry.second;
        char uuid[33];
        for (int i = 0; i < 16; i++)
            snprintf(uuid + 2 * i, 3, "%02x", d.uuid[i]);
        fprintf(f, "device %llu %llu %u %llu %d %s\n", (unsigned long long)entry.first.first,
                (unsigned long long)entry.first.second, d.tracking, (unsigned long long)d.backupTime,
                d.switches, uuid);
        for (const auto &c : d.changed)
            fprintf(f, "changed %llu %llu\n", (unsigned long long)c.first, (unsigned long long)c.second);
        for (const auto &c : d.snapshot)
            fprintf(f, "snapshot %llu %llu\n", (unsigned long long)c.first, (unsigned long long)c.second);
    }
    fputs("end\n", f);
    bool ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(temporary.c_str(), stateFile.c_str()) != 0) unlink(temporary.c_str());
}

// Holds the lock of this process and that of every process sharing the state file (an flock of
// "<state>.lock") with the state read from its file, and writes it back at the end: no change
// another program records between the read and the write is lost.
struct Held {
    std::lock_guard<std::mutex> hold{lock};
    int lockFd = -1;
    Held()
    {
        if (!state_file().empty()) {
            lockFd = open((stateFile + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            while (lockFd >= 0 && flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
        load();
        hold_here();
    }
    // A test's pause inside the held state (WTDRIVER_HOLD=<gate>): once per process, "<gate>.held"
    // is made and the call waits for "<gate>" to appear.
    static void hold_here()
    {
        const char *gate = getenv("WTDRIVER_HOLD");
        if (gate == nullptr || *gate == '\0') return;
        std::string go = gate;
        unsetenv("WTDRIVER_HOLD");
        int fd = open((go + ".held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
        while (access(go.c_str(), F_OK) != 0)
            usleep(10000);
    }
    ~Held()
    {
        save();
        if (lockFd >= 0) close(lockFd);
    }
};

} // namespace

extern "C" {

void wtdriver_reset(void)
{
    std::lock_guard<std::mutex> hold(lock);
    devices.clear();
    failures.clear();
    major_ = 8, minor_ = 5, patch_ = 0;
    strcpy(text_, "8.5.0");
    controlPresent = true;
    controlOpens = 0;
}

void wtdriver_set_version(uint32_t major, uint32_t minor, uint32_t patch, const char *text)
{
    Held held;
    major_ = major, minor_ = minor, patch_ = patch;
    snprintf(text_, sizeof text_, "%s", text);
}

void wtdriver_set_control_present(int present)
{
    std::lock_guard<std::mutex> hold(lock);
    controlPresent = present != 0;
}

int wtdriver_control_opens(void)
{
    std::lock_guard<std::mutex> hold(lock);
    return controlOpens;
}

int wtdriver_track(const char *path, const uint8_t uuid[16])
{
    Held held;
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    Device &d = devices[{st.st_dev, st.st_ino}];
    memcpy(d.uuid, uuid, 16);
    return 0;
}

int wtdriver_add_change(const char *path, uint64_t start, uint64_t length)
{
    Held held;
    Device *d = byPath(path);
    if (d == nullptr) return -1;
    d->changed[start] = length;
    return 0;
}

int wtdriver_tracking(const char *path)
{
    Held held;
    Device *d = byPath(path);
    return d != nullptr && d->tracking == 1;
}

int wtdriver_switches(const char *path)
{
    Held held;
    Device *d = byPath(path);
    return d ? d->switches : 0;
}

void wtdriver_fail_request(unsigned long request, int err)
{
    Held held;
    failures[request] = err;
}

int wtdriver_open(const char *path, int flags)
{
    std::lock_guard<std::mutex> hold(lock);
    if (strcmp(path, "/dev/bxrbbb-control") != 0 || !controlPresent) return fail(ENOENT);
    controlOpens++;
    controlFd = open("/dev/null", flags | O_CLOEXEC);
    return controlFd;
}

int wtdriver_close(int fd)
{
    std::lock_guard<std::mutex> hold(lock);
    if (fd == controlFd) controlFd = -1;
    return close(fd);
}

int wtdriver_request(int fd, unsigned long request, void *arg)
{
    Held held;
    auto f = failures.find(request);
    if (f != failures.end() && f->second != 0) {
        int e = f->second;
        failures.erase(f);
        return fail(e);
    }
    if (request == kVersion) {
        if (fd != controlFd || controlFd == -1) return fail(ENOTTY);
        uint8_t *out = (uint8_t *)arg;
        memset(out, 0, 148);
        memcpy(out + 0, &major_, 4);
        memcpy(out + 4, &minor_, 4);
        memcpy(out + 12, &patch_, 4);
        memcpy(out + 17, text_, strlen(text_) + 1);
        return 0;
    }
    Device *d = byFd(fd);
    if (d == nullptr) return fail(ENOTTY);
    switch (request) {
    case kPresent:
        return 0;
    case kStatus:
        memcpy(arg, &d->tracking, 4);
        return 0;
    case kSetTracking: {
        uint32_t on;
        memcpy(&on, arg, 4);
        if (on > 1) return fail(EINVAL);
        d->tracking = on;
        if (on == 0) d->changed.clear();
        return 0;
    }
    case kBackupTime: {
        uint32_t op;
        memcpy(&op, arg, 4);
        if (op == 0)
            memcpy(&d->backupTime, (uint8_t *)arg + 8, 8);
        else if (op == 1)
            memcpy((uint8_t *)arg + 8, &d->backupTime, 8);
        else
            return fail(EINVAL);
        return 0;
    }
    case kChanged: {
        // The ranges of the snapshot bitmap from the cursor on.
        uint64_t cursor, capacity;
        memcpy(&cursor, arg, 8);
        memcpy(&capacity, (uint8_t *)arg + 8, 8);
        if (capacity == 0) return fail(EINVAL);
        const std::map<uint64_t, uint64_t> &from = d->switches > 0 ? d->snapshot : d->changed;
        int n = 0;
        for (auto it = from.lower_bound(cursor); it != from.end() && (uint64_t)n < capacity; ++it, ++n) {
            memcpy((uint8_t *)arg + 16 + 16 * n, &it->first, 8);
            memcpy((uint8_t *)arg + 24 + 16 * n, &it->second, 8);
        }
        return n;
    }
    case kClearSnapshot:
        d->snapshot.clear();
        return 0;
    case kSwitch:
        // Writes so far go to the snapshot bitmap; tracking starts afresh.
        for (auto &c : d->changed)
            d->snapshot[c.first] = c.second;
        d->changed.clear();
        d->switches++;
        return 0;
    case kUuid:
        memcpy(arg, d->uuid, 16);
        return 0;
    default:
        return fail(ENOTTY);
    }
}

} // extern "C"
