// Appliance, NFS and cloud-gateway image streams, and the appliance's checksums of a
// local image file. A short NFS or gateway read advances the position by what was read,
// so that the next read continues where the data ended.
#include "iscsi/ImageStreams.h"

#include "agent/common/appcommon/ReportedFailure.h"
#include "bxr/lib/storage/fsys.h"
#include "bxr/lib/storage/libnm.h"
#include "libbqnfs/bq_nfs.h"
#include "liblocal/debug.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_funcname.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <algorithm>
#include <stdexcept>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#define TRACE(level, ...)                                                                                    \
    do {                                                                                                     \
        if (KP_DEBUG_ON(level)) debugprintf(__VA_ARGS__);                                                    \
    } while (0)

namespace
{

int error_number(const errinfo *e)
{
    return e != nullptr ? e->code % 1000 : 0;
}

// The appliance keeps its checksums of a file's stored bytes per block of this size.
const uint64_t SUM_BLOCK = 4096;

// The attribute naming the record of a file's checksums (16 hex digits), and the record's folder
// in the appliance's own folder: 4 bytes a block, little-endian.
const char SUMS_ATTR[] = "user.zqpstub.sums";
const char SUMS_FOLDER[] = ".zqpstub/sums/";

// The checksum of one block as the appliance keeps it (zeros past the file's end; never 0, which
// stands for none).
uint32_t block_sum(const uint8_t *data, size_t n)
{
    static const uint8_t zeros[SUM_BLOCK] = {};
    uLong c = crc32(0L, Z_NULL, 0);
    c = crc32(c, data, uInt(n));
    if (n < SUM_BLOCK) c = crc32(c, zeros, uInt(SUM_BLOCK - n));
    uint32_t v = uint32_t(c);
    return v != 0 ? v : 1;
}

// Block b of the file on fd (zeros past its end); false on a read error.
bool read_block(int fd, uint64_t b, uint8_t *buf)
{
    size_t got = 0;
    while (got < SUM_BLOCK) {
        ssize_t r = pread(fd, buf + got, SUM_BLOCK - got, off_t(b * SUM_BLOCK + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        got += size_t(r);
    }
    memset(buf + got, 0, SUM_BLOCK - got);
    return true;
}

// The record name the file's attribute gives, "" for none (or a value that names none).
std::string sums_record_name(int fd)
{
    char buf[32];
    ssize_t n = fgetxattr(fd, SUMS_ATTR, buf, sizeof buf);
    if (n != 16) return "";
    for (ssize_t i = 0; i < n; i++)
        if (!((buf[i] >= '0' && buf[i] <= '9') || (buf[i] >= 'a' && buf[i] <= 'f'))) return "";
    std::string name(buf, size_t(n));
    return name == "0000000000000000" ? "" : name;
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
        std::string own = (dir.empty() ? std::string() : dir) + "/.zqpstub";
        if (fstatat(AT_FDCWD, own.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            return dir.empty() ? "/" : dir;
    }
    return "";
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

errinfo *ApplianceSums::Load(int fd, const std::string &path, uint64_t length)
{
    sums.clear();
    std::string name = sums_record_name(fd);
    if (name.empty()) return nullptr;
    // The file says the appliance keeps checksums of it: serving it unchecked would serve damage.
    auto refuse = [&path](const std::string &record, const char *why) {
        return msg_create(153321, 55000,
                          "The image file '%s' keeps the appliance's checksums of its 4 KiB blocks in '%s', "
                          "which cannot be read (%s): it is not served as a local file; serve it through the "
                          "data target (-t 0).\n",
                          STX_KIND_TEXT, path.c_str(), STX_KIND_TEXT, record.c_str(), STX_KIND_ERRTEXT, why);
    };
    std::string folder = appliance_folder_of(path);
    if (folder.empty()) return refuse(std::string(SUMS_FOLDER) + name, "no appliance folder holds the file");
    std::string record = (folder == "/" ? std::string() : folder) + "/" + SUMS_FOLDER + name;
    int rfd = open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (rfd < 0) return refuse(record, strerror(errno));
    uint64_t blocks = (length + SUM_BLOCK - 1) / SUM_BLOCK;
    std::vector<uint8_t> raw(blocks * 4, 0);
    size_t got = 0;
    int error = 0;
    while (got < raw.size()) {
        ssize_t r = pread(rfd, raw.data() + got, raw.size() - got, off_t(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) error = errno;
        if (r <= 0) break;
        got += size_t(r);
    }
    close(rfd);
    if (error != 0) return refuse(record, strerror(error));
    // A record shorter than the file keeps no checksum of the blocks past its end, as the appliance reads it.
    sums.resize(blocks);
    for (uint64_t i = 0; i < blocks; i++) {
        const uint8_t *p = raw.data() + 4 * i;
        sums[i] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    return nullptr;
}

int64_t ApplianceSums::FirstFailing(int fd, int64_t at, const uint8_t *data, int32_t n) const
{
    if (sums.empty() || n <= 0 || at < 0) return -1;
    const uint64_t from = uint64_t(at), end = from + uint64_t(n);
    std::vector<uint8_t> buf;
    for (uint64_t b = from / SUM_BLOCK; b * SUM_BLOCK < end && b < sums.size(); b++) {
        if (sums[b] == 0) continue;
        const uint64_t start = b * SUM_BLOCK;
        uint32_t got;
        if (start >= from && start + SUM_BLOCK <= end) {
            got = block_sum(data + (start - from), SUM_BLOCK);
        } else {
            buf.resize(SUM_BLOCK);
            got = read_block(fd, b, buf.data()) ? block_sum(buf.data(), SUM_BLOCK) : 0;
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
    errinfo *e = fsys_read(access, file, buffer + offset, count, position, &got);
    if (e != nullptr || got != int64_t(count)) {
        std::string why = e != nullptr && e->text != nullptr ? e->text : "";
        while (!why.empty() && (why.back() == '\n' || why.back() == '.'))
            why.pop_back();
        // One log line: the layer's words and the appliance's below them.
        for (char &ch : why)
            if (ch == '\n') ch = ' ';
        if (why.empty()) why = "the data target gave " + std::to_string(got) + " of the bytes";
        err_free(e);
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
    errinfo *e = bq_nfs_lseek(file, offset, origin, &result);
    if (e != nullptr) {
        err_free(e);
        throw std::runtime_error("Attempt to seek failed in BQNFSStream");
    }
    position = int64_t(result);
    return position;
}

int32_t BQNFSStream::Read(uint8_t *buffer, int32_t offset, int32_t count)
{
    if (count <= 0) return 0;
    uint64_t got = 0;
    errinfo *e = bq_nfs_read(file, buffer + offset, uint64_t(count), &got);
    if (e != nullptr) {
        TRACE(1, "%s error %d, count = %d, bytes read = %ld\n", KP_FUNC, error_number(e), count, long(got));
        err_free(e);
        throw std::runtime_error("BQNFSStream::Read error.");
    }
    position += int64_t(got);
    return int32_t(got);
}

int32_t BQNFSStream::Write(const uint8_t *buffer, int32_t offset, int32_t count)
{
    if (count <= 0) return 0;
    uint64_t done = 0;
    errinfo *e = bq_nfs_write(file, buffer + offset, uint64_t(count), &done);
    if (e != nullptr) {
        TRACE(1, "%s error %d, count = %d, bytes written = %ld\n", KP_FUNC, error_number(e), count,
              long(done));
        err_free(e);
        throw std::runtime_error("BQNFSStream::WriteFile error");
    }
    position += int64_t(done);
    return int32_t(done);
}

void BQNFSStream::Flush()
{
    errinfo *e = bq_nfs_fsync(file);
    if (e != nullptr) {
        err_free(e);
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
    errinfo *e = bq_nmcl_read(mount, file, buffer + offset, uint64_t(count), uint64_t(position), &got);
    if (e != nullptr) {
        TRACE(1, "%s error %d, count = %d, bytes read = %ld\n", KP_FUNC, error_number(e), count, long(got));
        err_free(e);
        throw std::runtime_error("BQCloudStream::Read error.");
    }
    position += int64_t(got);
    return int32_t(got);
}

int32_t BQCloudStream::Write(const uint8_t *buffer, int32_t offset, int32_t count)
{
    if (count <= 0) return 0;
    uint64_t done = 0;
    errinfo *e = bq_nmcl_write(mount, file, buffer + offset, uint64_t(count), uint64_t(position), &done);
    if (e != nullptr) {
        TRACE(1, "%s error %d, count = %d, bytes written = %ld\n", KP_FUNC, error_number(e), count,
              long(done));
        err_free(e);
        throw std::runtime_error("BQCloudStream::WriteFile error");
    }
    position += int64_t(done);
    return int32_t(done);
}

errinfo *BQCloudStream::FlushResult()
{
    return bq_nmcl_fsync(mount, file);
}

void BQCloudStream::Flush()
{
    errinfo *e = FlushResult();
    if (e != nullptr) {
        msg_post(MSG_DEST_STDERR, e);
        msg_free(e);
        // The merge stream's flush must not pass as done.
        throw std::runtime_error("Attempt to fsync failed in BQCloudStream");
    }
}

errinfo *BQCloudStream::CloseResult()
{
    if (file == -1) return nullptr;
    errinfo *e = bq_nmcl_close(mount, file);
    file = -1;
    return e;
}

void BQCloudStream::Close()
{
    errinfo *e = CloseResult();
    if (e != nullptr) {
        msg_post(MSG_DEST_STDERR, e);
        msg_free(e);
    }
}
