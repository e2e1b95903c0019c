// The block-based recovery of a selected backup of a 4 GiB volume (--size
// MIB to change it) onto a regular file, by 1, 2, 4 and 8 streams: the road
// recover_block_based_backup takes, each stream restoring from its own
// clone of the backup on the appliance stand-in (a local folder). The
// volume is a patterned file with holes, its data in a quarter of its
// 2 MiB blocks; its image is made by vhdxdemo. The backup server and the
// media daemon are stand-ins behind the block restore's session calls, the
// media's recover stream reading the asked save set's data file on demand;
// the target's unmount and mount are recorded, not run. Prints wall seconds
// and GB/s of the volume per stream count, split at the first stream's
// start (before it the clones are made; after it the streams run and the
// clones are removed), and exits 1 when a restore fails, runs another
// stream count, or leaves a target that differs from the volume. Needs
// root (a private /opt for the settings file). Not a test: nothing is
// asserted on speed.
#include "agent/backup/bbcapture/StreamPump.h"
#include "agent/backup/bbcapture/WriteTracker.h"
#include "agent/recover/BlockRecovery.h"
#include "agent/recover/RecoverDataTarget.h"
#include "agent/recover/RunIdentity.h"
#include "agent/recover/bbrestore/BbbImageRecover.h"
#include "agent/recover/bbrestore/DestructiveVolumeRestore.h"
#include "agentbase/agentbus/progress.h"
#include "benchmarks/bench_folder.h"
#include "benchmarks/patterned_image.h"
#include "bxr/browser/browsetree.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/browser/recoverlist.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_rapcrypt.h"
#include "platform/wtdriver/wtdriver.h"
#include "tests/agent/recover/bbrestore/backupserver.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/support/fdcapture.h"
#include "tests/support/installroot.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace backupserver;

namespace
{

const uint64_t MiB = 1024 * 1024;
const std::string MOUNT_POINT = "/kp-image-restore-target";

std::string dataFolder; // the appliance folder of the backup's data files (and its clones')
std::atomic<bool> streamStarted{false};
std::chrono::steady_clock::time_point firstStream;

// ---- the media daemon: a recover stream over a data file of the appliance folder ----

struct FileMedia {
    int fd = -1;
    std::vector<XdrMmdSegment> segments;
    std::vector<uint64_t> bases; // each source's start in the data file, by source id
    struct Piece {
        uint64_t at, left;
    };
    std::vector<Piece> pieces; // what the current record list names, in order
    size_t next = 0;
    XDR xdr{};
    xdr_ops ops{};
    char none = 0;

    static thread_local FileMedia *current;
    static FileMedia *of(XDR *x) { return static_cast<FileMedia *>(x->x_public); }

    // The data file at path as two segments on sources 1 and 2, as the media layer stores a save set.
    FileMedia(const std::string &path, uint64_t size)
    {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        bases.assign(256, 0);
        uint64_t first = std::min<uint64_t>(size, 3 * MiB + 512);
        const std::pair<uint8_t, uint64_t> layout[] = {{1, first}, {2, size - first}};
        uint64_t d = 0;
        for (const auto &l : layout) {
            XdrMmdSegment s;
            s.ssid.bytes[19] = l.first;
            s.first = 1000 + l.first;
            s.length = l.second;
            segments.push_back(s);
            bases[l.first] = d;
            d += l.second;
        }
        __krzm_xdrmem_create(&xdr, &none, 0, XDR_DECODE);
        ops = *xdr.x_ops;
        ops.x_getbytes = [](XDR *x, char *p, unsigned n) -> bool_t { return of(x)->read(p, n); };
        ops.x_control = [](XDR *, int, void *) -> bool_t { return 1; };
        xdr.x_ops = &ops;
        xdr.x_public = this;
        current = this;
    }
    ~FileMedia()
    {
        if (fd >= 0) close(fd);
        current = nullptr;
    }
    FileMedia(const FileMedia &) = delete;
    FileMedia &operator=(const FileMedia &) = delete;

    void serve(const rlist_t *list)
    {
        pieces.clear();
        next = 0;
        for (const rlist_t *e = list; e != nullptr; e = e->next)
            for (const rchnk_t *n = e->chunks; n != nullptr; n = n->next)
                for (uint32_t i = 0; i < n->chunks_len; i++)
                    pieces.push_back(
                        {bases[e->ssid.bytes[19]] + n->chunks_val[i].start, n->chunks_val[i].end});
    }
    bool_t read(char *p, unsigned n)
    {
        while (n > 0) {
            if (next >= pieces.size()) return 0;
            Piece &piece = pieces[next];
            ssize_t got = pread(fd, p, std::min<uint64_t>(n, piece.left), off_t(piece.at));
            if (got <= 0) return 0;
            p += got;
            n -= unsigned(got);
            piece.at += uint64_t(got);
            piece.left -= uint64_t(got);
            if (piece.left == 0) next++;
        }
        return 1;
    }

    static errinfo *start(mm_handle *, recstream_info *request, XDR **out)
    {
        if (current == nullptr || current->fd < 0)
            return msg_create(1, 5000, "no recover stream on this thread");
        current->serve(request->rlist);
        *out = &current->xdr;
        return nullptr;
    }
    static errinfo *seek(mm_handle *, rlist_t **list, uint32_t, XDR *x)
    {
        of(x)->serve(*list);
        return nullptr;
    }
    static void detach(XDR *) {}
};
thread_local FileMedia *FileMedia::current = nullptr;

const XdrMmdRetrieve FILE_MEDIA = {FileMedia::start, FileMedia::seek, FileMedia::detach};

// A recover session's media on the thread that started it.
thread_local std::unique_ptr<FileMedia> sessionMedia;

// ---- the backup server: the recover stream of the asked save set's data file ----

errinfo *rstart(rlist_t *list, uint32_t, rstart_reply *reply)
{
    if (!streamStarted.exchange(true)) firstStream = std::chrono::steady_clock::now();
    uint64_t id = list != nullptr ? data_file_of(dataFolder, list->ssid) : 0;
    if (id == 0) return msg_create(2, 55000, "no data file for the save set");
    std::string path = dataFolder + "/" + std::to_string(id) + ".ss";
    std::error_code failed;
    uint64_t size = std::filesystem::file_size(path, failed);
    if (failed) return msg_create(2, 55000, "the save set's data file cannot be read");
    reply->rsi = static_cast<recstream_info *>(calloc(1, sizeof(recstream_info)));
    reply->rsi->w[1] = 42;
    sessionMedia.reset();
    sessionMedia.reset(new FileMedia(path, size));
    reply->rsi->rlist = segment_list(sessionMedia->segments);
    return nullptr;
}

const bbb_recover_session_calls SESSION = session_calls(rstart);

// ---- the target host: a regular file, its unmount and mount recorded ----

int record_command(char *const[], std::string *output)
{
    if (output != nullptr) output->clear();
    return 0;
}

// ---- the volume and its backup ----

// The patterned volume with holes: of every 16 MiB the first 2 MiB block is whole, the second
// holds data from 4 KiB on to its middle, the other six are absent. What is not data reads as
// zeros, as a restore onto a zeroed target leaves it; the image holds a quarter of the volume's
// blocks, so that the eight clones of the largest run fit on the disk. Returns the bytes of data.
uint64_t make_volume(const std::string &path, uint64_t size)
{
    benchsupport::patterned_image image(path, size);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    auto punch = [&](uint64_t at, uint64_t length) {
        if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(at), off_t(length)) != 0) {
            close(fd);
            throw std::runtime_error("cannot punch the holes of " + path);
        }
        return length;
    };
    uint64_t holes = 0;
    for (uint64_t at = 0; at < size; at += 16 * MiB)
        holes += punch(at + 2 * MiB, 4096) + punch(at + 3 * MiB, 13 * MiB);
    close(fd);
    return size - holes;
}

// Runs command through the shell; its output in out. True on exit status 0.
bool run(const std::string &command, std::string &out)
{
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return false;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    return pclose(p) == 0;
}

// The image of the volume as the backup's data file, by vhdxdemo; its "*NAME=value" attributes.
std::map<std::string, std::string> make_image(const std::string &volume, const std::string &image)
{
    std::string out;
    if (!run(std::string("'") + KP_VHDXDEMO + "' full '" + volume + "' '" + image + "'", out))
        throw std::runtime_error("vhdxdemo failed: " + out);
    std::map<std::string, std::string> attributes;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        size_t equals = line.find('=');
        if (!line.empty() && line[0] == '*' && equals != std::string::npos)
            attributes[line.substr(0, equals)] = line.substr(equals + 1);
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return attributes;
}

// The first offset where the files differ, or -1 when they are equal.
int64_t first_difference(const std::string &a, const std::string &b)
{
    int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC), fb = open(b.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> x(4 * MiB), y(4 * MiB);
    int64_t at = 0, differs = fa < 0 || fb < 0 ? 0 : -1;
    while (differs < 0) {
        ssize_t n = pread(fa, x.data(), x.size(), off_t(at));
        ssize_t m = pread(fb, y.data(), y.size(), off_t(at));
        if (n < 0 || m < 0)
            differs = at;
        else if (n == 0 && m == 0)
            break;
        else if (n != m || memcmp(x.data(), y.data(), size_t(n)) != 0) {
            ssize_t i = 0;
            while (i < std::min(n, m) && x[size_t(i)] == y[size_t(i)])
                i++;
            differs = at + i;
        }
        at += n;
    }
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return differs;
}

std::string tail(const std::string &text, size_t lines)
{
    size_t at = text.size();
    while (lines-- > 0 && at > 0)
        at = text.rfind('\n', at - 1) == std::string::npos ? 0 : text.rfind('\n', at - 1);
    return text.substr(at);
}

int usage()
{
    fputs("usage: image_restore_bench [--size MIB]   (MIB a multiple of 16, default 4096)\n", stderr);
    return 2;
}

int bench(uint64_t size)
{
    // The settings file is read from the fixed install folder: /opt of our own.
    kptest::installroot root;
    if (!root.ok()) {
        fprintf(stderr, "image_restore_bench: no private /opt here (root needed): %s\n", root.why().c_str());
        return 1;
    }
    const std::string settings = root.folder("quenapps/fileward/settings") + "/" + RECOVER_SETTINGS_FILE;
    benchsupport::bench_folder dir("image_restore_bench");
    const std::string top = dir.folder, volume = top + "/volume.raw", target = top + "/target",
                      mtab = top + "/mtab", procMounts = top + "/proc-mounts";

    // The appliance stand-in's folders of the backup and its data target.
    unsetenv("ZQPSTUB_FAULTS");
    kptest::standin_root(top);
    set_zq_process_libs(KP_PLATFORM_LIBDIR);
    std::string bucket = "_ts10k_" + std::to_string(OWN / 10000);
    dataFolder = top + "/zq1/su/tag7/1/2.0/data_ss/" + bucket;
    std::string metaFolder = top + "/zq1/su/tag7/1/2.0/meta_rec/" + bucket;
    std::filesystem::create_directories(top + "/zq1/.zqpstub");
    std::filesystem::create_directories(dataFolder);
    std::filesystem::create_directories(metaFolder);
    std::filesystem::create_directories(top + "/logs");
    setenv("BXR_DIR_PATH", top.c_str(), 1);
    backupserver::appliance_job_attrs();
    set_recover_attr("DFA_SI_USE_CLOUD", "False");

    // The backup: the volume's image and its metadata record file.
    auto started = std::chrono::steady_clock::now();
    uint64_t data = make_volume(volume, size);
    const std::string image = dataFolder + "/" + OWN_TEXT + ".ss";
    std::map<std::string, std::string> properties = make_image(volume, image);
    for (const char *name :
         {"*VHDX_GUID", "*BBB_VHDX_BAT_OFFSET", "*BBB_VHDX_BAT_LENGTH", "*BBB_START_VOLUME_OFFSET"})
        if (properties.count(name) == 0) throw std::runtime_error(std::string("vhdxdemo gave no ") + name);
    saveSetSize = std::filesystem::file_size(image);
    std::string out;
    if (!run("sqlite3 '" + metaFolder + "/" + OWN_TEXT +
                 ".rec' \"CREATE TABLE tbl_ss_records(ss_time, name); INSERT INTO tbl_ss_records VALUES (" +
                 OWN_TEXT +
                 ", 'a'); CREATE TABLE tbl_backups(transactionID, startTime, files); "
                 "INSERT INTO tbl_backups VALUES (" +
                 OWN_TEXT + ", " + OWN_TEXT + ", 'own');\"",
             out))
        throw std::runtime_error("sqlite3 failed: " + out);
    saveSetAttributes = {{"*BlockBasedBackup", "Yes"},
                         {"*VHDX_GUID", properties.at("*VHDX_GUID")},
                         {"*BBB_VHDX_BAT_OFFSET", properties.at("*BBB_VHDX_BAT_OFFSET")},
                         {"*BBB_VHDX_BAT_LENGTH", properties.at("*BBB_VHDX_BAT_LENGTH")},
                         {"*BBB_START_VOLUME_OFFSET", properties.at("*BBB_START_VOLUME_OFFSET")},
                         {"*BBB_BACKUP_VOLUME_LENGTH", std::to_string(size)}};
    kpui_t own{};
    parse_id(OWN_TEXT, own);
    std::unique_ptr<ss_t, void (*)(ss_t *)> saveSet(make_ss(own), ss_free);
    printf("volume %llu MiB (%.1f MiB of data in a quarter of its 2 MiB blocks), image %.1f MiB, made in "
           "%.1f s\n",
           (unsigned long long)(size / MiB), data / double(MiB), saveSetSize / double(MiB),
           std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());

    // The write-tracking driver's stand-in, its control device there; the target host.
    WriteTrackerDriverMethods driver = {wtdriver_open, wtdriver_request, wtdriver_close};
    writetracker_driver_config(&driver);
    wtdriver_reset();
    std::ofstream(procMounts) << "proc /proc proc rw 0 0\n";
    kp_mount_methods m = {};
    m.mtab_path = mtab.c_str();
    kp_mount_config(&m);
    bbb_volume_restore_methods h = {file_size, record_command, procMounts.c_str(), &FILE_MEDIA, no_save_set};
    bbb_volume_restore_config(&h);
    bbb_recover_session_config(&SESSION);
    entry *browseRoot = newentry();
    Root = browseRoot;
    reset_recover_client_settings();

    recover_option_state o = backupserver::restore_options(MOUNT_POINT);
    BlockRecoverySelection selection;
    selection.saveSet = saveSet.get();
    selection.naturalId = "natural-1";

    int status = 0;
    // The whole recovery, then its two parts: up to the first stream's start (the clones), and
    // from there (the streams, the clones' removal).
    printf("%-8s %8s %6s %10s %10s %7s\n", "streams", "seconds", "GB/s", "clones s", "streams s", "GB/s");
    for (int streams : {1, 2, 4, 8}) {
        std::ofstream(settings) << "--fallback_mechanism=FALSE\n--bbb_restore_stream_count=" << streams
                                << "\n--bbb_restore_base_size_mb=1\n";
        unlink(target.c_str());
        if (truncate(target.c_str(), off_t(size)) != 0) {
            int fd = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (fd < 0 || ftruncate(fd, off_t(size)) != 0) throw std::runtime_error("cannot make " + target);
            close(fd);
        }
        std::ofstream(mtab) << target << " " << MOUNT_POINT << " ext4 rw 0 0\n";
        reset_restored_bytes();
        Quit = 0;
        restoreQuit = false;
        streamStarted = false;
        RecoveryResult result;
        bbb_recover_ctx *ctx = nullptr;

        const std::string log = top + "/recover-" + std::to_string(streams) + ".log";
        auto begin = std::chrono::steady_clock::now();
        int rc;
        std::string said;
        {
            kptest::fdcapture capture(1, log), errors(2, log + ".err");
            rc = recover_block_based_backup(o, selection, result, ctx);
            said = capture.finish() + errors.finish();
        }
        auto end = std::chrono::steady_clock::now();
        double seconds = std::chrono::duration<double>(end - begin).count();
        double clones = streamStarted ? std::chrono::duration<double>(firstStream - begin).count() : 0;
        int32_t ran = ctx != nullptr ? ctx->streamCount : 0;
        bbb_recover_ctx_free(ctx);

        std::string wrong;
        if (rc != 0 || result.status.tostdstring() != "SUCCESS")
            wrong = "the recovery failed (status " + result.status.tostdstring() + ")";
        else if (ran != streams)
            wrong = "it ran " + std::to_string(ran) + " streams";
        else if (int64_t at = first_difference(target, volume); at >= 0)
            wrong = "the target differs from the volume at byte " + std::to_string(at);
        if (!wrong.empty()) {
            fprintf(stderr, "%d streams: %s\n%s", streams, wrong.c_str(), tail(said, 30).c_str());
            status = 1;
            continue;
        }
        printf("%-8d %8.2f %6.2f %10.2f %10.2f %7.2f\n", streams, seconds, size / seconds / 1e9, clones,
               seconds - clones, size / (seconds - clones) / 1e9);
        fflush(stdout);
    }

    sessionMedia.reset();
    free_recover_list();
    Root = nullptr;
    freeentry(browseRoot);
    bbb_recover_session_config(nullptr);
    bbb_volume_restore_config(nullptr);
    kp_mount_config(nullptr);
    writetracker_driver_config(nullptr);
    close_data_target();
    set_recover_attrs(nullptr);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    uint64_t mib = 4096;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--size" && i + 1 < argc) {
            char *end = nullptr;
            mib = strtoull(argv[++i], &end, 10);
            if (*end != '\0' || mib == 0 || mib % 16 != 0) return usage();
        } else {
            return usage();
        }
    }
    try {
        return bench(mib * MiB);
    } catch (const std::exception &e) {
        fprintf(stderr, "image_restore_bench: %s\n", e.what());
        return 1;
    }
}
