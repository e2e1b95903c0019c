// The write overlay of a disk served read-write: a sparse, unlinked file
// that holds each written byte at its disk offset, and the ordered set of
// written ranges that says which bytes a read takes from it.
#include "iscsi/WriteOverlay.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <stdexcept>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

std::string overlay_folder(const std::string &folder)
{
    if (!folder.empty()) return folder;
    const char *t = getenv("TMPDIR");
    return t != nullptr && *t != '\0' ? t : "/tmp";
}

// A file only this process reaches: no name from the start where the file
// system allows it, else one removed before any byte is written.
int make_private_file(const std::string &folder)
{
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    const int tmpfileError = errno;
    if (tmpfileError != EOPNOTSUPP && tmpfileError != EISDIR && tmpfileError != EINVAL) {
        errno = tmpfileError;
        return -1;
    }
    std::string pattern = folder + "/bxriscsi-writes-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    if (unlink(name.data()) != 0 || fchmod(fd, 0600) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace

WriteOverlay::WriteOverlay(Stream *disk, int64_t length, const std::string &folder)
    : disk(disk), length(length)
{
    const std::string where = overlay_folder(folder);
    fd = make_private_file(where);
    if (fd < 0)
        throw std::runtime_error("no file for the disk's writes can be made in " + where + ": " +
                                 strerror(errno));
}

WriteOverlay::~WriteOverlay()
{
    if (fd >= 0) close(fd);
}

bool WriteOverlay::Write(int64_t at, const uint8_t *data, int32_t n)
{
    if (at < 0 || n < 0 || at > length || int64_t(n) > length - at) return false;
    if (n == 0) return true;
    int32_t done = 0;
    while (done < n) {
        ssize_t k = pwrite(fd, data + done, size_t(n - done), off_t(at + done));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        done += int32_t(k);
    }
    // Merge with every range that overlaps or touches [at, at + n).
    int64_t s = at, e = at + n;
    auto it = ranges.upper_bound(s);
    if (it != ranges.begin() && std::prev(it)->second >= s) --it;
    while (it != ranges.end() && it->first <= e) {
        s = std::min(s, it->first);
        e = std::max(e, it->second);
        it = ranges.erase(it);
    }
    ranges.emplace(s, e);
    return true;
}

int32_t WriteOverlay::ReadFile(int64_t at, uint8_t *buffer, int32_t n)
{
    int32_t done = 0;
    while (done < n) {
        ssize_t k = pread(fd, buffer + done, size_t(n - done), off_t(at + done));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        done += int32_t(k);
    }
    return done;
}

int32_t WriteOverlay::ReadDisk(int64_t at, uint8_t *buffer, int32_t n)
{
    disk->SetPosition(at);
    int32_t done = 0;
    while (done < n) {
        int32_t k = disk->Read(buffer, done, n - done);
        if (k <= 0) break;
        done += k;
    }
    return done;
}

int32_t WriteOverlay::Read(int64_t at, uint8_t *buffer, int32_t n)
{
    if (ranges.empty()) return ReadDisk(at, buffer, n);
    // The first written range that ends after at.
    auto it = ranges.upper_bound(at);
    if (it != ranges.begin() && std::prev(it)->second > at) --it;
    int32_t done = 0;
    while (done < n) {
        const int64_t pos = at + done;
        const int32_t want = n - done;
        int32_t piece, got;
        if (it != ranges.end() && it->first <= pos) {
            piece = int32_t(std::min<int64_t>(want, it->second - pos));
            got = ReadFile(pos, buffer + done, piece);
            ++it;
        } else {
            piece = int32_t(it != ranges.end() ? std::min<int64_t>(want, it->first - pos) : want);
            got = ReadDisk(pos, buffer + done, piece);
        }
        done += got;
        if (got < piece) break;
    }
    return done;
}

bool WriteOverlay::Flush()
{
    return fdatasync(fd) == 0;
}
