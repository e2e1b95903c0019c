// The served disk: the image files named on the command line, opened through
// the data-target connection, the leaf's parent chain followed through the
// parent locators, and one merged image stream over the chain.
#include "agent/backup/bbcapture/KpStream.h"
#include "agent/backup/vhdx/VdfHandle.h"
#include "agent/backup/vhdx/VhdxMergeStream.h"
#include "agent/backup/vhdx/VhdxRecords.h"
#include "agentbase/appcommon/ReportedFailure.h"
#include "bxr/lib/storage/fsys.h"
#include "bxr/lib/storage/libnm.h"
#include "iscsi/ImageStreams.h"
#include "iscsi/IscsiTarget.h"
#include "iscsi/WriteOverlay.h"
#include "libbqnfs/bq_nfs.h"
#include "liblocal/debug.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "quillet/base/errfailure.h"

#include <errno.h>
#include <exception>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#define TRACE(level, ...)                                                                                    \
    do {                                                                                                     \
        if (KP_DEBUG_ON(level)) debugprintf(__VA_ARGS__);                                                    \
    } while (0)

namespace
{

// A local image file whose length is the size read at open. Where the appliance keeps checksums
// of the file's blocks, every read is checked against them: a block that fails them is never served.
class LocalImageStream : public KpStream
{
  public:
    LocalImageStream(int64_t size, int descriptor, const char *path)
        : size(size), descriptor(descriptor), path(path != nullptr ? path : "")
    {
        SetDescriptor(descriptor);
    }
    int64_t GetLength() override { return size; }
    int Descriptor() const { return descriptor; }
    // Reads the appliance's checksums of the file, if it keeps any; throws the refusal (errfailure)
    // when they cannot be read.
    void LoadSums() { sums.Load(descriptor, path, uint64_t(size)); }
    int32_t Read(uint8_t *buffer, int32_t offset, int32_t count) override
    {
        off_t at = lseek(descriptor, 0, SEEK_CUR);
        if (at < 0) throw ReportedFailure("The image '" + path + "' cannot be read: its position is unknown.");
        int32_t got = KpStream::Read(buffer, offset, count);
        int64_t bad = sums.FirstFailing(descriptor, int64_t(at), buffer + offset, got);
        if (bad >= 0)
            throw ReportedFailure("The image '" + path + "' of backup '" + image_backup_id(path) +
                                  "' fails the appliance's checksum of its 4 KiB block at offset " +
                                  std::to_string(bad) + ": the block is not served.");
        return got;
    }

  private:
    int64_t size;     // bytes of the file
    int descriptor;   // the file, owned by the stream
    std::string path; // the file as named
    ApplianceSums sums;
};

// The first hole of fd in [from, to), or -1 when the range is all data (or the file system cannot
// tell). The descriptor's offset, which the stream reads at, is kept.
int64_t first_hole(int fd, uint64_t from, uint64_t to)
{
    if (from >= to) return -1;
    off_t at = lseek(fd, 0, SEEK_CUR);
    off_t hole = lseek(fd, off_t(from), SEEK_HOLE);
    if (at >= 0) lseek(fd, at, SEEK_SET);
    return hole >= 0 && uint64_t(hole) < to ? int64_t(hole) : -1;
}

// A local image file must hold every byte its table places in it: a hole there is a range the file
// does not carry (a store that keeps shared ranges in other files leaves such holes), and read as
// zeros it would be served as the disk. The refusal (errfailure) names the file and the offset.
void check_local_image(const vhdx_image *image, const LocalImageStream *stream, const char *path)
{
    const VdfHandle *h = image->vdf;
    int fd = stream->Descriptor();
    uint64_t end = h->fileLength;
    auto clip = [end](uint64_t v) { return v < end ? v : end; };
    int64_t hole = first_hole(fd, h->batOffset, clip(h->batOffset + h->batSize));
    // Every chunkRatio payload entries are followed by one sector bitmap entry (1 MiB).
    for (size_t i = 0; hole < 0 && i < h->bat.size(); i++) {
        if ((h->bat[i] & 4) == 0) continue;
        uint64_t at = h->bat[i] & ~uint64_t(0xFFFFF);
        bool bitmap = h->chunkRatio != 0 && (i + 1) % (uint64_t(h->chunkRatio) + 1) == 0;
        hole = first_hole(fd, at, clip(at + (bitmap ? 1024 * 1024 : h->blockSize)));
    }
    if (hole < 0) return;
    errfailure::raise(
        msg_create(153287, 55000,
                   "The image file '%s' does not hold the bytes at offset %s that its block table places "
                   "there (a hole whose bytes another file keeps): it is not served as a local file; serve "
                   "it through the data target (-t 0).\n",
                   STX_KIND_TEXT, path, STX_KIND_TEXT, std::to_string(hole).c_str()));
}

std::wstring to_wide(const std::string &s, size_t max)
{
    std::vector<wchar_t> w(max + 1, 0);
    size_t n = 0;
    if (!s.empty()) kp_utf8s_to_wcs(w.data(), s.c_str(), w.size(), &n);
    return std::wstring(w.data());
}

std::string to_utf8(const std::wstring &w)
{
    char *s = kp_alloc_wcs_to_utf8s(w.c_str());
    std::string out = s != nullptr ? s : "";
    free(s);
    return out;
}

vhdx_image *open_over(Stream *stream, const wchar_t *path)
{
    VdfHandle *h = nullptr;
    try {
        h = OpenVdf(stream, path);
    } catch (const std::exception &x) {
        TRACE(1, "Unable to read the VHDX image: %s\n", x.what());
        h = nullptr;
    }
    if (h == nullptr) return nullptr;
    vhdx_image *image = new vhdx_image;
    image->format = h->vdfType == 1 ? 1 : 0;
    image->logical_sector_size = h->logicalSectorSize;
    image->has_parent = h->hasParent;
    image->parent_path = h->parentFound ? h->parentPath : std::wstring();
    image->vdf = h;
    return image;
}

} // namespace

vhdx_image *vhdx_image_open_dfa(Stream *stream, const wchar_t *parentPath)
{
    return open_over(stream, parentPath);
}

vhdx_image *vhdx_image_open_nfs(Stream *stream)
{
    return open_over(stream, nullptr);
}

vhdx_image *vhdx_image_open_cloud(Stream *stream)
{
    return open_over(stream, nullptr);
}

vhdx_image *vhdx_image_open_local(Stream *stream)
{
    return open_over(stream, nullptr);
}

void vhdx_image_free(vhdx_image *image)
{
    if (image == nullptr) return;
    CloseVdf(image->vdf);
    delete image;
}

void add_image_file(iscsi_connection *c, const char *path)
{
    if (path == nullptr)
        errfailure::raise(msg_create(140289, 55000, "Unable to populate vhd/vhdx image file.\n"));
    else
        c->image_names.push_back(to_wide(path, ISCSI_IMAGE_NAME_MAX));
}

namespace
{

// What the file -L names must hold, for the refusals that say what it held instead.
const char LIST_EXPECTED[] =
    "on its first line the backup's image file, by its path from the storage unit on "
    "('<unit>/.../data_ss/.../<backup id>.ss' on the data target; the file's own path "
    "with -t 1)";

// The line naming why the image the list names cannot be served (standard error and the log).
void refuse_listed_image(const iscsi_connection *c, const char *name, const char *why)
{
    const std::string &unit = c->opts.storageUnit;
    std::string hint;
    std::string from = name[0] == '/' ? std::string(name + 1) : std::string(name);
    if (c->opts.type != ISCSI_SRC_CIFS && !unit.empty() && from.compare(0, unit.size() + 1, unit + "/") != 0)
        hint = "; it does not begin with the storage unit '" + unit + "' that -s names";
    msg_print(153296, 55000, MSG_DEST_STDERR | MSG_DEST_LOG,
              "The image list '%s' names '%s', which %s%s: the file -L names must hold %s.\n", STX_KIND_TEXT,
              c->opts.imageList.c_str(), STX_KIND_TEXT, name, STX_KIND_TEXT, why, STX_KIND_TEXT, hint.c_str(),
              STX_KIND_TEXT, LIST_EXPECTED);
}

} // namespace

void add_image_list(iscsi_connection *c, const char *path)
{
    if (path == nullptr) {
        errfailure::raise(msg_create(140290, 55000, "Unable to populate vhd/vhdx image file list.\n"));
        return; // raise returns only for null
    }
    FILE *f = fopen(path, "re");
    int error = f == nullptr ? errno : 0;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    size_t before = c->image_names.size();
    while (f != nullptr && (n = getline(&line, &cap, f)) >= 0) {
        std::string text(line, size_t(n));
        if (!text.empty() && text.back() == '\n') text.pop_back();
        c->image_names.push_back(to_wide(text, ISCSI_LIST_LINE_MAX));
    }
    if (f != nullptr && ferror(f)) error = errno;
    free(line);
    if (f != nullptr) fclose(f);
    // The refusals say what the list held and what it must hold; a read that failed part-way
    // is no list.
    if (error != 0) {
        c->image_names.resize(before);
        errfailure::raise(
            msg_create(153297, 55000 + error,
                       "The image list '%s' cannot be read (%s): the file -L names must hold %s.\n",
                       STX_KIND_TEXT, path, STX_KIND_ERRTEXT, strerror(error), STX_KIND_TEXT, LIST_EXPECTED));
    }
    if (c->image_names.size() == before || c->image_names[before].empty())
        errfailure::raise(msg_create(
            153298, 55000, "The image list '%s' names no image (%s): the file -L names must hold %s.\n",
            STX_KIND_TEXT, path, STX_KIND_TEXT,
            c->image_names.size() == before ? "it is empty" : "its first line is empty", STX_KIND_TEXT,
            LIST_EXPECTED));
}

dfa_handle *dfa_open(dfa_conn *conn, const char *path, int mode)
{
    TRACE(1, "Entering dfa_open\n");
    if (conn == nullptr) {
        TRACE(1, "dfa connection is null in dfa_open.\n");
        return nullptr;
    }
    int flags = mode == 0 ? O_RDWR : O_RDONLY;
    dfa_handle *h = new dfa_handle;
    bool ok = true;
    try {
        switch (conn->kind) {
        case 0:
        case 6:
            errfailure::raise(
                fsys_open(conn->target, path, mode == 2 ? 4096 : (mode == 0 ? 2 : 0), 0600, 0, &h->zq_fd));
            break;
        case 1:
            // An image on a share is only ever read.
            h->local_fd = open(path, O_RDONLY | O_CLOEXEC, 0666);
            ok = h->local_fd >= 0;
            break;
        case 2:
            errfailure::raise(bq_nfs_open(conn->nfs_fd, path, flags, 0600, &h->nfs_fd));
            break;
        case 3: {
            int32_t fd = -1;
            errfailure::raise(bq_nmcl_open(conn->cloud_mount, path, flags, 0600, &fd));
            h->cloud_fd = fd;
            break;
        }
        case 5:
            break;
        default:
            ok = false;
            break;
        }
    } catch (const errfailure &x) {
        iscsi_post_failure(MSG_DEST_STDERR | MSG_DEST_LOG, x);
        ok = false;
    }
    if (!ok) {
        msg_print(145820, 55000 + errno, MSG_DEST_STDERR, "Unable to open handle file path %s.\n",
                  STX_KIND_TEXT, path);
        delete h;
        return nullptr;
    }
    h->conn = conn;
    h->path = strdup(path);
    h->mode = mode;
    dfa_fstat(h);
    TRACE(1, "Exiting dfa_open\n");
    return h;
}

void dfa_fstat(dfa_handle *h)
{
    TRACE(1, "Entering dfa_fstat\n");
    kpstat st;
    memset(&st, 0, sizeof st);
    // The kind's words for a file whose size is not known: it is served as empty.
    const char *kind = nullptr;
    try {
        switch (h->conn->kind) {
        case 0:
        case 6:
            kind = "ZQ";
            errfailure::raise(fsys_fstat(h->conn->target, h->zq_fd, &st));
            break;
        case 1: {
            struct stat s;
            if (fstat(h->local_fd, &s) != 0) {
                TRACE(1, "Failed to stat CIFS file [%s].\n", h->path);
            } else {
                st.kp_st_size64 = uint64_t(s.st_size);
            }
            break;
        }
        case 2:
            kind = "NFS";
            errfailure::raise(bq_nfs_fstat(h->nfs_fd, &st));
            break;
        case 3:
            kind = "Cloud";
            errfailure::raise(bq_nmcl_fstat(h->conn->cloud_mount, h->cloud_fd, &st));
            break;
        default:
            break;
        }
        h->size = int64_t(st.kp_st_size64);
    } catch (const errfailure &) {
        TRACE(1, "Failed to stat %s file [%s].\n", kind, h->path);
        h->size = 0;
    }
    TRACE(1, "Exiting dfa_fstat\n");
}

Stream *dfa_open_stream(dfa_handle *h)
{
    TRACE(1, "Entering dfa_open_stream\n");
    switch (h->conn->kind) {
    case 0:
    case 6: {
        BQApplianceStream *s = new BQApplianceStream(h->conn->target, h->zq_fd, h->size, h->path);
        h->zq_fd = -1; // the stream closes it
        return s;
    }
    case 1: {
        LocalImageStream *s = new LocalImageStream(h->size, h->local_fd, h->path);
        h->local_fd = -1;
        return s;
    }
    case 2: {
        BQNFSStream *s = new BQNFSStream(0);
        s->SetFile(h->nfs_fd);
        s->SetLength(h->size);
        h->nfs_fd = -1; // the stream closes it
        TRACE(1, "Exiting dfa_open_stream\n");
        return s;
    }
    case 3: {
        BQCloudStream *s = new BQCloudStream(h->conn->cloud_mount);
        s->SetFile(h->cloud_fd);
        s->SetLength(h->size);
        h->cloud_fd = -1;
        TRACE(1, "Exiting dfa_open_stream\n");
        return s;
    }
    default:
        break;
    }
    TRACE(1, "Exiting dfa_open_stream\n");
    return nullptr;
}

void dfa_close(dfa_handle *h)
{
    TRACE(1, "Entering dfa_close\n");
    if (h == nullptr) return;
    // A descriptor never handed to a stream is closed here.
    if (h->local_fd >= 0) close(h->local_fd);
    if (h->zq_fd >= 0 && h->conn != nullptr) err_free(fsys_close(h->conn->target, h->zq_fd));
    if (h->nfs_fd >= 0) err_free(bq_nfs_close(h->nfs_fd));
    if (h->cloud_fd >= 0 && h->conn != nullptr) err_free(bq_nmcl_close(h->conn->cloud_mount, h->cloud_fd));
    free(h->path);
    delete h;
    TRACE(1, "Exiting dfa_close\n");
}

namespace
{

void open_handle_on(iscsi_connection *c, dfa_conn *conn, const char *path)
{
    dfa_handle *h = dfa_open(conn, path, c->open_mode);
    if (h == nullptr)
        errfailure::raise(msg_create(140291, 55000, "Error in opening dfa hanlde for the file [%s].\n",
                                     STX_KIND_TEXT, path));
    else
        c->image_handles.push_back(h);
}

} // namespace

void open_image_handle(iscsi_connection *c, const char *path)
{
    if (c->dfa != nullptr && (c->dfa->kind == 5 || c->dfa->kind == 6)) return;
    try {
        open_handle_on(c, c->dfa, path);
    } catch (const errfailure &) {
        if (c->opts.haveList) refuse_listed_image(c, path, "cannot be opened");
        throw;
    }
}

std::string iscsi_parent_path(const std::string &leafName, const std::string &locator)
{
    const char sep = leafName.find('/') != std::string::npos ? '/' : '\\';
    std::string root = leafName;
    for (int i = 0; i < 3; i++) {
        size_t at = root.rfind(sep);
        if (at == std::string::npos) return "";
        root.erase(at);
    }
    if (locator.size() <= 6) return "";
    std::string tail = locator.substr(6);
    std::string path = root + sep + tail;
    if (sep == '/') {
        for (int i = 0; i < 2; i++) {
            size_t at = path.rfind('\\');
            if (at == std::string::npos || at < root.size()) break;
            path[at] = '/';
        }
    }
    // The locator is data of the backup: its part must name a file below the root, never climb out of it.
    std::string rest = path.substr(root.size() + 1);
    if (rest.empty() || rest[0] == '/' || rest[0] == '\\') return "";
    size_t i = 0;
    while (i <= rest.size()) {
        size_t j = rest.find_first_of(sep == '/' ? "/" : "\\", i);
        if (j == std::string::npos) j = rest.size();
        std::string part = rest.substr(i, j - i);
        if (part.empty() || part == "." || part == "..") return "";
        i = j + 1;
    }
    return path;
}

namespace
{

// For local files the path must also resolve (links followed) inside the resolved root.
bool local_path_inside(const std::string &leafName, const std::string &parent)
{
    std::string root = leafName;
    for (int i = 0; i < 3; i++) {
        size_t at = root.rfind('/');
        if (at == std::string::npos) return false;
        root.erase(at);
    }
    char r[PATH_MAX], p[PATH_MAX];
    if (realpath(root.empty() ? "/" : root.c_str(), r) == nullptr || realpath(parent.c_str(), p) == nullptr)
        return false;
    std::string rs = r, ps = p;
    if (rs != "/") rs += "/";
    return ps.compare(0, rs.size(), rs) == 0 && ps.size() > rs.size();
}

[[noreturn]] void no_parent_path()
{
    errfailure::raise(msg_create(153176, 5000, "Unable to get the parent file path.\n"));
    abort(); // raise returns only for null
}

// Types 5 and 6 open no image on the data target: their disk is the disk map's
// local VHDX and its chain, opened as local files (read only). The raw type's
// appliance login is checked here, since nothing else would use it before the
// parent finds the disk.
void open_local_store(iscsi_connection *c, std::string &leafName)
{
    if (c->dfa->kind == 6) {
        zqinfo *z = (zqinfo *)c->dfa->target->info;
        std::string unit = z->device_path != nullptr ? z->device_path : "";
        if (unit.empty() || unit[0] != '/') unit = "/" + unit;
        kpstat st;
        try {
            errfailure::raise(fsys_stat(c->dfa->target, unit.c_str(), &st));
        } catch (const errfailure &x) {
            iscsi_post_failure(MSG_DEST_STDERR | MSG_DEST_LOG, x);
            errfailure::raise(msg_create(140288, 55000, "Unable to get the dfa connection.\n"));
        }
    }
    if (c->local_store.empty())
        errfailure::raise(
            msg_create(153179, 55000,
                       "bxriscsi: With -t = zqqmsf(5) or zqraw(6), local vhdx file should be provided\n"));
    c->local_dfa = new dfa_conn;
    c->local_dfa->kind = 1;
    leafName = to_utf8(c->local_store);
    open_handle_on(c, c->local_dfa, leafName.c_str());
}

} // namespace

void create_image_steam(iscsi_connection *c)
{
    TRACE(1, "Entering: create_image_steam.\n");
    // Every way out is traced, a failure's too.
    struct exiting {
        ~exiting() { TRACE(1, "Exiting: create_image_steam.\n"); }
    } traced;
    int kind = c->dfa != nullptr ? c->dfa->kind : -1;
    dfa_conn *conn = c->dfa;
    std::string leafName;
    if (kind == 5 || kind == 6) {
        open_local_store(c, leafName);
        conn = c->local_dfa;
        kind = 1;
    } else if (c->image_handles.empty()) {
        return;
    } else {
        leafName = to_utf8(c->image_names[0]);
    }
    // The images opened are the target's to free, also when the chain stops at a failure.
    std::vector<vhdx_image *> chain;
    struct kept {
        iscsi_connection *c;
        std::vector<vhdx_image *> &chain;
        ~kept()
        {
            for (vhdx_image *image : chain)
                c->opened_images.push_back(image);
        }
    } keep{c, chain};
    for (size_t i = 0;; i++) {
        Stream *s = dfa_open_stream(c->image_handles[i]);
        if (s == nullptr) errfailure::raise(msg_create(140292, 55000, "Error in creating stream object.\n"));
        c->image_streams.push_back(s);
        c->stream_owned.push_back(false);
        // The image's own blocks are checked from its first read on.
        if (kind == 1) static_cast<LocalImageStream *>(s)->LoadSums();
        vhdx_image *image = nullptr;
        switch (kind) {
        case 0:
            image = vhdx_image_open_dfa(s, nullptr);
            break;
        case 2:
            image = vhdx_image_open_nfs(s);
            break;
        case 3:
            image = vhdx_image_open_cloud(s);
            break;
        case 1:
            image = vhdx_image_open_local(s);
            break;
        default:
            break;
        }
        if (image == nullptr) {
            if (i == 0 && c->opts.haveList && !c->image_handles.empty())
                refuse_listed_image(c, c->image_handles[0]->path, "is no VHDX image file");
            errfailure::raise(msg_create(140284, 5000, "Unable to open HYPER-V file.\n"));
        }
        c->stream_owned.back() = true;
        chain.push_back(image);
        if (kind == 1)
            check_local_image(image, static_cast<const LocalImageStream *>(s), c->image_handles[i]->path);
        if (!image->has_parent) break;
        // A chain longer than the images a backup can hold is a loop of locators.
        if (chain.size() >= 256) no_parent_path();
        std::string parent = iscsi_parent_path(leafName, to_utf8(image->parent_path));
        if (parent.empty() || (kind == 1 && !local_path_inside(leafName, parent))) no_parent_path();
        open_handle_on(c, conn, parent.c_str());
        TRACE(1, "Successfully open the handle for the parentfile.\n");
    }
    if (chain.empty()) return;
    c->leaf_image = chain.front();
    if (c->leaf_image->format == 1) {
        // The merge stream reads its chain base first.
        std::vector<const std::vector<uint64_t> *> bats;
        std::vector<Stream *> streams;
        std::vector<const VdfHandle *> handles;
        for (size_t i = chain.size(); i-- > 0;) {
            bats.push_back(&chain[i]->vdf->bat);
            streams.push_back(chain[i]->vdf->stream);
            handles.push_back(chain[i]->vdf);
        }
        const VdfHandle *base = chain.back()->vdf;
        MergeGeometry g;
        g.virtualDiskSize = base->virtualDiskSize;
        g.blockSize = base->blockSize;
        g.chunkRatio = base->chunkRatio;
        g.logicalSectorSize = base->logicalSectorSize;
        try {
            c->image = new VhdxMergeStream(bats, streams, handles, g, 0, 0);
            c->image->SetRestoreOnSeek(1);
        } catch (const std::exception &x) {
            debugprintf("Unable to create Vhdx merge stream: %s\n", x.what());
            c->image = nullptr;
        }
        if (c->image == nullptr)
            errfailure::raise(msg_create(140286, 5000, "Unable to create Vhdx merge stream."));
    }
    // A sector size of 0 would divide every capacity answer by zero.
    if (c->leaf_image->logical_sector_size == 0)
        errfailure::raise(msg_create(153184, 55000, "The backup image has no logical sector size.\n"));
    c->block_size = c->leaf_image->logical_sector_size;
    SetVhdxLogicalSectorSize(c->block_size);
    // A read-write disk keeps its writes beside the backup, which no initiator may change.
    if (c->image != nullptr && c->open_mode == 0) {
        try {
            c->overlay = new WriteOverlay(c->image, c->image->GetLength());
        } catch (const std::exception &x) {
            errfailure::raise(msg_create(153188, 55000, "Unable to keep the writes of the served disk: %s\n",
                                         STX_KIND_ERRTEXT, x.what()));
        }
    }
}

void release_images(iscsi_connection *c)
{
    delete c->overlay;
    c->overlay = nullptr;
    delete c->image;
    c->image = nullptr;
    for (vhdx_image *image : c->opened_images)
        vhdx_image_free(image);
    c->opened_images.clear();
    c->leaf_image = nullptr;
    // Streams no image took over are the target's own.
    for (size_t i = 0; i < c->image_streams.size(); i++)
        if (!c->stream_owned[i]) delete c->image_streams[i];
    c->image_streams.clear();
    c->stream_owned.clear();
    for (dfa_handle *h : c->image_handles)
        dfa_close(h);
    c->image_handles.clear();
    dfa_conn_close(c->dfa);
    c->dfa = nullptr;
    dfa_conn_close(c->local_dfa);
    c->local_dfa = nullptr;
}
