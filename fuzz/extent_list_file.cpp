// Fuzz target of the extent-list file reader: any bytes as the file. A list
// that loads has exactly the records the file's size holds, and written back
// it gives the same bytes; anything else is refused without reading past
// the file or allocating what its count alone claims.
#include "agent/backup/bbcapture/ExtentList.h"

#include <exception>
#include <memory>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <wchar.h>

namespace
{

// A file in memory with the given bytes; its descriptor.
int memfile(const uint8_t *data, size_t size)
{
    int fd = memfd_create("extentlist", 0);
    if (fd < 0) abort();
    if (size > 0 && write(fd, data, size) != (ssize_t)size) abort();
    return fd;
}

std::wstring fd_path(int fd)
{
    return L"/proc/self/fd/" + std::to_wstring(fd);
}

std::string contents(int fd)
{
    std::string s;
    char b[65536];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(fd, b, sizeof b, at)) > 0) {
        s.append(b, (size_t)n);
        at += n;
    }
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = memfile(data, size);
    std::unique_ptr<StreamExtentList> list;
    try {
        list.reset(load_extent_list(fd_path(fd).c_str()));
    } catch (const std::exception &) {
        close(fd);
        return 0;
    }
    close(fd);
    if (list == nullptr) return 0;
    if (list->count != list->extents.size() || 4 + (uint64_t)list->count * 24 != size) abort();
    if (list->count == 0) return 0;
    int out = memfile(nullptr, 0);
    if (save_extent_list(list.get(), fd_path(out).c_str()) != 1) abort();
    if (contents(out) != std::string((const char *)data, size)) abort();
    close(out);
    return 0;
}
