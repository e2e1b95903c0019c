// Data ranges of a sparse file through the file system's own answer
// (SEEK_DATA and SEEK_HOLE), so a backup leaves the holes out.
#include "quillet/io/sparsemap.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sparsemap
{

bool dataranges(const ustring &path, int64_t size, int64_t minhole, size_t maxranges,
                std::vector<range> &ranges)
{
    ranges.clear();
    if (size <= 0) return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    // Blocks that cover the whole size leave no room for a hole: no search.
    // A file whose size moved since it was walked is read as it is, so that
    // its change is seen; bytes past its end are no hole.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (int64_t)st.st_size != size ||
        (int64_t)st.st_blocks * 512 >= size) {
        ::close(fd);
        return false;
    }
    std::vector<range> found;
    int64_t off = 0, used = 0;
    bool ok = true;
    while (off < size) {
        off_t d = ::lseek(fd, (off_t)off, SEEK_DATA);
        if (d < 0) {
            // No data after off: the rest is a hole. Anything else: no answer.
            ok = errno == ENXIO;
            break;
        }
        if ((int64_t)d >= size) break;
        off_t h = ::lseek(fd, d, SEEK_HOLE);
        if (h < 0 || h <= d) {
            ok = false;
            break;
        }
        int64_t end = std::min<int64_t>((int64_t)h, size);
        if (!found.empty() && (int64_t)d - (found.back().first + found.back().second) < minhole) {
            used += end - (found.back().first + found.back().second);
            found.back().second = end - found.back().first;
        } else {
            found.push_back(range((int64_t)d, end - (int64_t)d));
            used += end - (int64_t)d;
        }
        off = end;
    }
    ::close(fd);
    if (!ok || used >= size || found.size() > maxranges) return false;
    ranges.swap(found);
    return true;
}

} // namespace sparsemap
