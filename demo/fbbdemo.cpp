// fbbdemo: a file-based backup of one folder onto the local-folder appliance
// stand-in through the engine's own run (client, run entry, run start, root
// and directory cycles), and the backup read back by the engine's container
// reader.
//
//   fbbdemo backup <folder> <appliance> [--incremental] [--container-gb N]
//   fbbdemo list <appliance>
//   fbbdemo verify <folder> <appliance>
//
// backup runs the engine and exits with its exit code. list prints every
// object of the newest backup (its containers in order) with the SHA-1 of
// its data. verify compares the newest backup with the folder byte for byte
// and exits with 1 on any difference.
#include "agent/backup/catalogue/FwdbCatalog.h"
#include "bxr/fbb/context.h"
#include "bxr/fbb/savesetinfo.h"
#include "demo/fbbdemo_read.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_rapcrypt.h"
#include "quillet/base/debug.h"
#include "quillet/base/ustringlist.h"
#include "quillet/container/qmsf_container.h"
#include "quillet/container/udirelem.h"
#include "quillet/io/filedisk.h"
#include "quillet/io/lowhash.h"
#include "quillet/options/uapp.h"
#include "quillet/run/client.h"

#include <algorithm>
#include <errno.h>
#include <filesystem>
#include <map>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/inotify.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace fbbdemo;

namespace
{

const int exit_differs = 1;
const int exit_failed = 2;
// The hidden metadata directory the engine adds at the top of every backup.
const char *const hiddendir = ".system_info";

int list(const std::string &appliance)
{
    readbackup(appliance, [](const object &o, nextpiece &next) {
        if (o.isdir || o.islink) {
            printf("%c %12s  %-40s  %s\n", o.isdir ? 'd' : 'l', "-", "-", o.path.c_str());
            return;
        }
        lowhashguard h;
        uint64_t n = 0;
        fileref piece;
        while (next(piece)) {
            std::string b = bytesof(piece);
            lowhash_update(h.get(), b.data(), (uint32_t)b.size());
            n += b.size();
        }
        unsigned char out[hashcode::length];
        lowhash_final(h.get(), out);
        printf("f %12llu  %s  %s\n", (unsigned long long)n, hashcode(out).hexdigest().c_str(),
               o.path.c_str());
    });
    return 0;
}

int verify(const std::string &folder, const std::string &appliance)
{
    std::map<std::string, bool> seen; // path -> was a directory
    int differences = 0;
    auto differ = [&](const std::string &path, const char *why) {
        printf("differs: %s (%s)\n", path.c_str(), why);
        differences++;
    };
    readbackup(appliance, [&](const object &o, nextpiece &next) {
        if (o.path == "." || o.path == hiddendir || o.path.rfind(std::string(hiddendir) + "/", 0) == 0)
            return;
        seen[o.path] = o.isdir;
        fs::path p = fs::path(folder) / o.path;
        std::error_code ec;
        fs::file_status st = fs::symlink_status(p, ec);
        if (o.isdir) {
            if (!fs::is_directory(st)) differ(o.path, "not a folder on disk");
            return;
        }
        if (o.islink) {
            if (!fs::is_symlink(st)) differ(o.path, "not a link on disk");
            return;
        }
        if (!fs::is_regular_file(st)) {
            differ(o.path, "not a file on disk");
            return;
        }
        FILE *f = fopen(p.c_str(), "rb");
        if (f == nullptr) {
            differ(o.path, strerror(errno));
            return;
        }
        bool same = true;
        fileref piece;
        std::string disk;
        while (same && next(piece)) {
            std::string b = bytesof(piece);
            disk.resize(b.size());
            if (fread(disk.data(), 1, b.size(), f) != b.size() || disk != b) same = false;
        }
        if (same && fgetc(f) != EOF) same = false;
        fclose(f);
        if (!same) differ(o.path, "content");
    });
    // Every entry of the folder must be in the backup.
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(folder)) {
        std::string rel = fs::relative(e.path(), folder).string();
        if (seen.find(rel) == seen.end()) differ(rel, "missing from the backup");
    }
    if (differences == 0) printf("verified: %zu entries equal\n", seen.size());
    return differences == 0 ? 0 : exit_differs;
}

// ---- the backup ----

// "YYYY-MM-DD hh:mm:ss" of the local time now.
std::string datetext()
{
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char b[32];
    strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &t);
    return b;
}

// Which files of a tree are read while it lives: inotify reports every read
// (IN_ACCESS) of a file in a watched folder. This is how the demo shows,
// from outside the engine, that an incremental did not read unchanged files.
class readwatch
{
  public:
    explicit readwatch(const std::string &folder) : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd < 0 || !created) throw std::runtime_error(std::string("inotify: ") + strerror(errno));
        add(folder);
        for (const fs::directory_entry &e : fs::recursive_directory_iterator(folder))
            if (e.is_directory() && !e.is_symlink()) add(e.path().string());
        reader = std::thread([this] { drain(); });
    }
    ~readwatch()
    {
        if (reader.joinable()) stop();
        close(fd);
    }
    // Stops watching; the files read so far, or -1 when events were lost.
    long stop()
    {
        ssize_t w = ::write(wake[1], "x", 1); // the pipe cannot be full: one byte ever
        (void)w;
        reader.join();
        close(wake[0]);
        close(wake[1]);
        return overflow ? -1 : (long)read.size();
    }

  private:
    void add(const std::string &dir)
    {
        int wd = inotify_add_watch(fd, dir.c_str(), IN_ACCESS | IN_ONLYDIR);
        if (wd < 0) throw std::runtime_error("inotify watch of " + dir + ": " + strerror(errno));
        dirs[wd] = dir;
    }
    void drain()
    {
        alignas(struct inotify_event) char buf[1 << 16];
        for (;;) {
            struct pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            poll(p, 2, -1);
            for (;;) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                for (char *at = buf; at < buf + n;) {
                    auto *e = reinterpret_cast<struct inotify_event *>(at);
                    if (e->mask & IN_Q_OVERFLOW) overflow = true;
                    if ((e->mask & IN_ACCESS) && !(e->mask & IN_ISDIR) && e->len > 0)
                        read.insert(dirs[e->wd] + "/" + e->name);
                    at += sizeof(struct inotify_event) + e->len;
                }
            }
            if (p[1].revents & POLLIN) return;
            // Events gather in the queue for a moment: a watcher asleep in
            // poll would be woken by every single read the backup makes.
            struct pollfd w = {wake[0], POLLIN, 0};
            poll(&w, 1, 10);
        }
    }

    int fd;
    int wake[2] = {-1, -1};
    bool created = pipe(wake) == 0;
    std::map<int, std::string> dirs; // watch -> folder
    std::set<std::string> read;      // files read at least once
    bool overflow = false;
    std::thread reader;
};

class reader : public uapp
{
  public:
    reader(int argc, char **argv) : uapp("fbbdemo", 0, argc, argv), argc(argc), argv(argv) {}

    int run() override
    {
        std::string command = argv[1];
        // The reader's trace lines are for the engine's diagnostic log, not the listing.
        delete debug::setglobal(new debug("fbbdemo", 0, false, false));
        try {
            if (command == "list" && argc == 3) return list(argv[2]);
            if (command == "verify" && argc == 4) return verify(argv[2], argv[3]);
        } catch (const std::exception &e) {
            fflush(stdout);
            fprintf(stderr, "fbbdemo: %s\n", e.what());
            return exit_failed;
        }
        return usage();
    }
    static int usage()
    {
        fprintf(stderr, "usage: fbbdemo backup <folder> <appliance> [--incremental] [--container-gb N]\n"
                        "       fbbdemo list <appliance>\n"
                        "       fbbdemo verify <folder> <appliance>\n");
        return exit_failed;
    }

  private:
    int argc;
    char **argv;
};

int backup(int argc, char **argv)
{
    std::string folder = fs::absolute(argv[2]).lexically_normal().string();
    std::string appliance = fs::absolute(argv[3]).lexically_normal().string();
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    bool incremental = false;
    std::string containergb;
    for (int i = 4; i < argc; i++) {
        if (strcmp(argv[i], "--incremental") == 0)
            incremental = true;
        else if (strcmp(argv[i], "--container-gb") == 0 && i + 1 < argc)
            containergb = argv[++i];
        else
            return reader::usage();
    }
    fs::create_directories(appliance);
    // What the backup program's driver knows of the asset: the new save set
    // id (seconds since 1970 and a digit, past the newest one) and, for an
    // incremental, the last backup.
    // The previous backup is the newest complete one; the new id passes every id in use.
    std::vector<std::string> complete = complete_backups(appliance);
    std::string previous = complete.empty() ? "" : complete.front();
    unsigned long long id = (unsigned long long)time(nullptr) * 10 + 1;
    for (const backupstate &b : survey(appliance))
        id = std::max(id, strtoull(b.id.c_str(), nullptr, 10) + 1);
    std::string ssid = std::to_string(id);
    if (incremental && previous.empty()) {
        fprintf(stderr, "fbbdemo: no earlier complete backup for an incremental\n");
        return exit_failed;
    }
    // The asset's folders on the appliance: "<client>/<app id>/<version>/<kind>/_ts10k_<first six of the
    // id>".
    for (const char *kind : {"data_ss", "meta_rec"})
        fs::create_directories(fs::path(appliance) / unit / "fbbdemo/1/2.0" / kind /
                               ("_ts10k_" + ssid.substr(0, 6)));
    // The agent's own folders (temporary files, logs) sit beside the appliance's units.
    std::string agent = appliance + "/.agent";
    fs::create_directories(agent + "/tmp");
    fs::create_directories(agent + "/logs");
    fs::create_directories(agent + "/settings");
    setenv("BXR_DIR_PATH", agent.c_str(), 1);
    // The backup catalogue lives with the agent's settings.
    fwdb_set_local_catalog_path(agent + "/settings/fwdb.rec");
    // The password travels in the work order in its resource-attribute form.
    std::string password = "fbbdemo";
    rap_crypt_keyed(password.data(), rap_default_key());

    attrlist order = nullptr;
    attrlist_set(&order, "hostname", "fbbdemo");
    attrlist_set(&order, "hosts", appliance.c_str());
    attrlist_set(&order, "username", "backup");
    attrlist_set(&order, "password", password.c_str());
    attrlist_set(&order, "Server independent device path", unit);
    attrlist_set(&order, "BXR_DFA_SI_DEVICE_PATH", unit);
    attrlist_set(&order, "BackupLevel", incremental ? "1" : "0");
    if (!containergb.empty()) attrlist_set(&order, "DFA_SI_CONTAINER_SIZE", containergb.c_str());
    char name[] = "kelsave";
    char *args[] = {name, nullptr};
    // The files with data are counted beside the backup rather than before it.
    long files = 0;
    std::thread counter([&folder, &files] {
        for (const fs::directory_entry &e : fs::recursive_directory_iterator(folder))
            if (e.is_regular_file() && !e.is_symlink() && e.file_size() > 0) files++;
    });
    int code;
    long read;
    {
        readwatch watch(folder);
        client c(1, args);
        // The program's start-up: without it the memory manager never takes
        // a released block back, and every buffer of the run stays in memory.
        c.startup(name, 0);
        c.prepare_context("fbbdemo", nullptr, order);
        stringlist assets;
        assets.push_back(ustring(folder.c_str()));
        c.set_run_options(order, assets);
        c.open_logs("fbbdemo.log", ssid.c_str());
        c.flags.fwdquoralinktmpdir = (agent + "/tmp/").c_str();
        savesetinfo *a = new savesetinfo();
        a->assetname = folder.c_str();
        a->savesetid = ssid.c_str();
        a->backuptime = datetext().c_str();
        if (incremental) a->prevbackupid = previous.c_str();
        c.ctx->add_asset(ssid.c_str(), a);
        code = c.runex();
        read = watch.stop();
    }
    counter.join();
    attrlist_free(order);
    printf("backup %s of %s: exit code %d (log %s/logs/fbbdemo.log)\n", ssid.c_str(), folder.c_str(), code,
           agent.c_str());
    if (read < 0)
        printf("the files read could not all be counted\n");
    else if (code == 0)
        printf("read %ld of %ld files with data; reused %ld of %ld files\n", read, files, files - read,
               files);
    return code;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 4 && strcmp(argv[1], "backup") == 0) return backup(argc, argv);
    if (argc < 2) return reader::usage();
    reader app(argc, argv);
    return app.saferun(false);
}
