// Extent trimming, the cutting of extent lists into shares and the
// extent-list file.
#include "agent/backup/bbcapture/ExtentList.h"

#include "agent/backup/bbcapture/KpStream.h"
#include "agentbase/appcommon/ReportedFailure.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_file.h"

#include <algorithm>
#include <exception>
#include <fcntl.h>
#include <string.h>

namespace
{

constexpr size_t PATH_BYTES = 12288; // longest UTF-8 path
constexpr size_t PIECE = 65536;      // largest read or write of the file
constexpr uint64_t RECORD = sizeof(DiskExtent);

// The UTF-8 form of path into out; false when it does not fit.
bool utf8_path(const wchar_t *path, char (&out)[PATH_BYTES])
{
    size_t n = 0;
    unsigned int rc = kp_wcs_to_utf8s(out, path, sizeof out, &n);
    return rc == 0 || rc == 1;
}

} // namespace

bool DiskExtent::TrimFront(const DiskExtent &extent, int64_t n, DiskExtent &out)
{
    out = extent;
    if (n < 0 || (uint64_t)n > extent.length) return false;
    out.offset = extent.offset + (uint64_t)n;
    out.length = extent.length - (uint64_t)n;
    return true;
}

void TakeExtentBytes(const std::vector<DiskExtent> &list, std::vector<DiskExtent> &out, int64_t wanted,
                     size_t &index, int64_t &offset)
{
    while (wanted > 0 && index < list.size()) {
        DiskExtent rest;
        DiskExtent::TrimFront(list[index], offset, rest);
        if (rest.length > (uint64_t)wanted) {
            out.emplace_back(rest.offset, (uint64_t)wanted);
            offset += wanted;
            return;
        }
        out.push_back(rest);
        wanted -= (int64_t)rest.length;
        offset = 0;
        index++;
    }
}

void SplitExtentList(const std::vector<DiskExtent> &list, std::vector<std::vector<DiskExtent>> &out,
                     int parts)
{
    if (parts <= 0) return;
    out.reserve(out.size() + (size_t)parts);
    uint64_t total = 0;
    for (const DiskExtent &e : list)
        total += e.length;
    int64_t share = (int64_t)((total + (uint64_t)parts - 1) / (uint64_t)parts);
    size_t index = 0;
    int64_t offset = 0;
    for (int i = 0; i < parts; i++) {
        std::vector<DiskExtent> piece;
        piece.reserve(list.size());
        TakeExtentBytes(list, piece, share, index, offset);
        out.push_back(std::move(piece));
    }
}

StreamExtentList *load_extent_list(const wchar_t *path)
{
    if (path == nullptr) return nullptr;
    char name[PATH_BYTES];
    if (!utf8_path(path, name)) return nullptr;
    KpStream file;
    if (!file.Open(name, O_RDONLY, 0444)) return nullptr;
    try {
        // The count comes from the file: it is believed only as far as the
        // file's size bears it out, so a damaged count allocates nothing.
        kpstat st;
        if (kp_stat(name, &st) != 0 || st.kp_st_size64 < sizeof(uint32_t))
            throw ReportedFailure("The extent list file is missing or too short.");
        uint32_t count = 0;
        file.Read(reinterpret_cast<uint8_t *>(&count), 0, int32_t(sizeof count));
        uint64_t bytes = uint64_t(count) * RECORD;
        if (st.kp_st_size64 - sizeof count != bytes)
            throw ReportedFailure("The extent list file's size does not match its count.");
        StreamExtentList *list = new StreamExtentList(count);
        try {
            uint8_t *to = reinterpret_cast<uint8_t *>(list->extents.data());
            for (uint64_t done = 0; done < bytes;) {
                int32_t want = int32_t(std::min<uint64_t>(PIECE, bytes - done));
                int32_t got = 0;
                while (got < want) {
                    int32_t n = file.Read(to + done, got, want - got);
                    if (n <= 0) throw ReportedFailure("The extent list file ended early.");
                    got += n;
                }
                done += uint64_t(got);
            }
        } catch (...) { // the list is freed whatever was thrown, then the throw goes on
            delete list;
            throw;
        }
        return list;
    } catch (const std::exception &e) {
        throw ReportedFailure(e.what());
    }
}

int save_extent_list(const StreamExtentList *extents, const wchar_t *path)
{
    if (extents == nullptr || path == nullptr || extents->extents.empty()) return 0;
    char name[PATH_BYTES];
    if (!utf8_path(path, name)) return 0;
    KpStream file;
    // An older, longer list must not leave its tail behind.
    if (!file.Open(name, O_RDWR | O_CREAT | O_TRUNC, 0600)) return 0;
    try {
        uint32_t count = uint32_t(extents->extents.size());
        file.Write(reinterpret_cast<const uint8_t *>(&count), 0, int32_t(sizeof count));
        const uint8_t *from = reinterpret_cast<const uint8_t *>(extents->extents.data());
        uint64_t bytes = uint64_t(count) * RECORD;
        for (uint64_t done = 0; done < bytes;) {
            int32_t n = int32_t(std::min<uint64_t>(PIECE, bytes - done));
            file.Write(from + done, 0, n);
            done += uint64_t(n);
        }
        file.Close();
    } catch (const std::exception &) {
        // A half-written list would be read back as a shorter one.
        file.Close();
        kp_unlink(name);
        return 0;
    }
    return 1;
}
