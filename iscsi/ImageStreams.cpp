// Appliance, NFS and cloud-gateway image streams, and the appliance's checksums of a
// local image file. A short NFS or gateway read advances the position by what was read,
// so that the next read continues where the data ended.
#include "iscsi/ImageStreams.h"

#include "agentbase/appcommon/ReportedFailure.h"
#include "bxr/lib/storage/fsys.h"
#include "bxr/lib/storage/libnm.h"
#include "iscsi/IscsiTarget.h"
#include "libbqnfs/bq_nfs.h"
#include "liblocal/debug.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_funcname.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "platform/quoralink/ql_sumsrecord.h"
#include "quillet/base/errfailure.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdexcept>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define TRACE(level, ...)                                                                                    \
    do {                                                                                                     \
        if (KP_DEBUG_ON(level)) debugprintf(__VA_ARGS__);                                                    \
    } while (0)

namespace
{

int error_number(const errfailure &x)
{
    return int(x.code() % 1000);
}

// The appliance folder of path: the nearest folder above it holding the appliance's own folder;
// "" when there is none.
std::string appliance_folder_of(const std::string &path)
{
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) == nullptr) return "";
    std::string dir = real;
    while (!dir.empty()) {
        size_t at = dir.rfind('/');
        if (at == std::string::npos) break;
        dir.erase(at);
        struct stat st;
        std::string own = (dir.empty() ? std::string() : dir) + "/" + qlsums::OWN_FOLDER;
        if (fstatat(AT_FDCWD, own.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            return dir.empty() ? "/" : dir;
    }
    return "";
}

// The file says the appliance keeps checksums of it: serving it unchecked would serve damage.
[[noreturn]] void refuse_sums(const std::string &path, const std::string &record, const char *why)
{
    errfailure::raise(msg_create(153321, 55000,
                                 "The image file '%s' keeps the appliance's checksums of its 4 KiB blocks in "
                                 "'%s', which cannot be read (%s): it is not served as a local file; serve "
                                 "it through the data target (-t 0).\n",
                                 STX_KIND_TEXT, path.c_str(), STX_KIND_TEXT, record.c_str(), STX_KIND_ERRTEXT,
                                 why));
    abort(); // raise returns only for null
}

std::string offset_text(int64_t v)
{
    return std::to_string(v);
}

} // namespace

std::string image_backup_id(const std::string &path)
{
    size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".ss") == 0) name.resize(name.size() - 3);
    return name;
}

void ApplianceSums::Load(int fd, const std::string &path, uint64_t length)
{
    sums.clear();
    uint64_t id = qlsums::record_id(fd);
    if (id == 0) return;
    std::string name = qlsums::record_name(id);
    const std::string records = std::string(qlsums::OWN_FOLDER) + "/" + qlsums::RECORDS + "/";
    std::string folder = appliance_folder_of(path);
    if (folder.empty()) refuse_sums(path, records + name, "no appliance folder holds the file");
    std::string record = (folder == "/" ? std::string() : folder) + "/" + records + name;
    int rfd = open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (rfd < 0) refuse_sums(path, record, strerror(errno));
    int error = 0;
    std::vector<uint32_t> kept =
        qlsums::kept_sums(rfd, 0, (length + qlsums::BLOCK - 1) / qlsums::BLOCK, &error);
    close(rfd);
    if (error != 0) refuse_sums(path, record, strerror(error));
    sums = std::move(kept);
}

int64_t ApplianceSums::FirstFailing(int fd, int64_t at, const uint8_t *data, int32_t n) const
{
    if (sums.empty() || n <= 0 || at < 0) return -1;
    const uint64_t from = uint64_t(at), end = from + uint64_t(n);
    std::vector<uint8_t> buf;
    for (uint64_t b = from / qlsums::BLOCK; b * qlsums::BLOCK < end && b < sums.size(); b++) {
        if (sums[b] == 0) continue;
        const uint64_t start = b * qlsums::BLOCK;
        uint32_t got;
        if (start >= from && start + qlsums::BLOCK <= end) {
            got = qlsums::block_sum(data + (start - from), qlsums::BLOCK);
        } else {
            buf.resize(qlsums::BLOCK);
            got = qlsums::read_block(fd, b, buf.data()) ? qlsums::block_sum(buf.data(), qlsums::BLOCK) : 0;
        }
        if (got != sums[b]) return int64_t(start);
    }
    return -1;
}

int64_t BQApplianceStream::Seek(int64_t offset, int32_t origin)
{
    int64_t base = origin == 1 ? position : origin == 2 ? length : 0;
    int64_t to = base + offset;
    if (to < 0) throw std::runtime_error("Attempt to move before start of stream");
    position = to;
    return position;
}

int32_t BQApplianceStream::Read(uint8_t *buffer, int32_t offset, int32_t count)
{
    if (count <= 0) return 0;
    int64_t got = -1;
    bool failed = false;
    std::string why;
    try {
        errfailure::raise(fsys_read(access, file, buffer + offset, count, position, &got));
    } catch (const errfailure &x) {
        failed = true;
        why = x.what();
    }
    if (failed || got != int64_t(count)) {
        while (!why.empty() && (why.back() == '\n' || why.back() == '.'))
            why.pop_back();
        // One log line: the layer's words and the appliance's below them.
        for (char &ch : why)
            if (ch == '\n') ch = ' ';
        if (why.empty()) why = "the data target gave " + std::to_string(got) + " of the bytes";
        throw ReportedFailure("The image '" + path + "' of backup '" + image_backup_id(path) +
                              "' cannot be read at offset " + offset_text(position) + " (" +
                              std::to_string(count) + " bytes): " + why + ".");
    }
    position += got;
    return count;
}

int32_t BQApplianceStream::Write(const uint8_t *, int32_t, int32_t)
{
    throw std::runtime_error("The backup's image is never written.");
}

void BQApplianceStream::Close()
{
    if (file == -1) return;
    err_free(fsys_close(access, file));
    file = -1;
}

void BQNFSStream::SetPosition(int64_t p)
{
    position = p;
    Seek(p, 0);
}

int64_t BQNFSStream::Seek(int64_t offset, int32_t origin)
{
    uint64_t result = 0;
    try {
        errfailure::raise(bq_nfs_lseek(file, offset, origin, &result));
    } catch (const errfailure &) {
        throw std::runtime_error("Attempt to seek failed in BQNFSStream");
    }
    position = int64_t(result);
    return position;
}

int32_t BQNFSStream::Read(uint8_t *buffer, int32_t offset, int32_t count)
{
    if (count <= 0) return 0;
    uint64_t got = 0;
    try {
        errfailure::raise(bq_nfs_read(file, buffer + offset, uint64_t(count), &got));
    } catch (const errfailure &x) {
        TRACE(1, "%s error %d, count = %d, bytes read = %ld\n", KP_FUNC, error_number(x), count, long(got));
        throw std::runtime_error("BQNFSStream::Read error.");
    }
    position += int64_t(got);
    return int32_t(got);
}

int32_t BQNFSStream::Write(const uint8_t *buffer, int32_t offset, int32_t count)
{
    if (count <= 0) return 0;
    uint64_t done = 0;
    try {
        errfailure::raise(bq_nfs_write(file, buffer + offset, uint64_t(count), &done));
    } catch (const errfailure &x) {
        TRACE(1, "%s error %d, count = %d, bytes written = %ld\n", KP_FUNC, error_number(x), count,
              long(done));
        throw std::runtime_error("BQNFSStream::WriteFile error");
    }
    position += int64_t(done);
    return int32_t(done);
}

void BQNFSStream::Flush()
{
    try {
        errfailure::raise(bq_nfs_fsync(file));
    } catch (const errfailure &) {
        throw std::runtime_error("Attempt to fsync failed in BQNFSStream");
    }
}

void BQNFSStream::Close()
{
    if (file == -1) return;
    err_free(bq_nfs_close(file));
    file = -1;
}

void BQCloudStream::SetPosition(int64_t p)
{
    Seek(p, 0);
}

int64_t BQCloudStream::Seek(int64_t offset, int32_t origin)
{
    int64_t base = origin == 1 ? position : origin == 2 ? length : 0;
    int64_t to = base + offset;
    if (to < 0) throw std::runtime_error("Attempt to move before start of stream");
    position = to;
    return position;
}

int32_t BQCloudStream::Read(uint8_t *buffer, int32_t offset, int32_t count)
{
    if (count <= 0) return 0;
    uint64_t got = 0;
    try {
        errfailure::raise(
            bq_nmcl_read(mount, file, buffer + offset, uint64_t(count), uint64_t(position), &got));
    } catch (const errfailure &x) {
        TRACE(1, "%s error %d, count = %d, bytes read = %ld\n", KP_FUNC, error_number(x), count, long(got));
        throw std::runtime_error("BQCloudStream::Read error.");
    }
    position += int64_t(got);
    return int32_t(got);
}

int32_t BQCloudStream::Write(const uint8_t *buffer, int32_t offset, int32_t count)
{
    if (count <= 0) return 0;
    uint64_t done = 0;
    try {
        errfailure::raise(
            bq_nmcl_write(mount, file, buffer + offset, uint64_t(count), uint64_t(position), &done));
    } catch (const errfailure &x) {
        TRACE(1, "%s error %d, count = %d, bytes written = %ld\n", KP_FUNC, error_number(x), count,
              long(done));
        throw std::runtime_error("BQCloudStream::WriteFile error");
    }
    position += int64_t(done);
    return int32_t(done);
}

void BQCloudStream::Flush()
{
    try {
        errfailure::raise(bq_nmcl_fsync(mount, file));
    } catch (const errfailure &x) {
        iscsi_post_failure(MSG_DEST_STDERR, x);
        // The merge stream's flush must not pass as done.
        throw std::runtime_error("Attempt to fsync failed in BQCloudStream");
    }
}

void BQCloudStream::Close()
{
    if (file == -1) return;
    const int fd = file;
    file = -1;
    try {
        errfailure::raise(bq_nmcl_close(mount, fd));
    } catch (const errfailure &x) {
        iscsi_post_failure(MSG_DEST_STDERR, x);
    }
}
