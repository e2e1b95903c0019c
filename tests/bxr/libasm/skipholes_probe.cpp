// Reads a file the way the data writer does, skipping holes through the
// file-operation table, and writes what it read into a copy at the same
// offsets. Fails (exit 1) when a read covered an inner hole that SEEK_HOLE reports,
// when no hole was skipped, or when data is missed. Usage: probe FILE COPY
#include "bxr/libasm/asmfops.h"
#include "liblocal/debug.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 3) return 2;
    if (getenv("PROBE_DEBUG") != nullptr) Debug = atoi(getenv("PROBE_DEBUG"));
    int fd = open(argv[1], O_RDONLY);
    int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || out < 0) return 2;
    struct stat st;
    if (fstat(fd, &st) != 0) return 2;

    // The file's holes as the kernel reports them, at block granularity.
    std::vector<std::pair<off_t, off_t>> holes;
    for (off_t pos = 0; pos < st.st_size;) {
        off_t h = lseek(fd, pos, SEEK_HOLE);
        if (h < 0 || h >= st.st_size) break;
        off_t d = lseek(fd, h, SEEK_DATA);
        if (d < 0) d = st.st_size;
        holes.push_back({h, d});
        pos = d;
    }
    lseek(fd, 0, SEEK_SET);

    asmfile f;
    asm_clear_context(&f);
    f.status = ASMFILE_GOOD;
    f.fd = fd;
    std::string buf(1 << 20, '\0');
    uint64_t skipped = 0, read_total = 0;
    int calls = 0;
    for (;;) {
        off_t len = (off_t)buf.size();
        uint64_t before = f.offset;
        if (asm_skip_holes(&f, nullptr, 0, &len) == 1) calls++;
        skipped += f.offset - before;
        if (lseek(fd, 0, SEEK_CUR) != (off_t)f.offset) {
            fprintf(stderr, "descriptor at %lld, context at %llu\n", (long long)lseek(fd, 0, SEEK_CUR),
                    (unsigned long long)f.offset);
            return 1;
        }
        ssize_t n = len > 0 ? asm_read(&f, &buf[0], (size_t)len) : 0;
        if (n < 0) return 2;
        if (n == 0 && f.offset == before) break;
        // XFS reports no extent for a trailing hole, so its zeros are read; every other hole is skipped.
        for (const auto &h : holes)
            if (h.second < st.st_size && (off_t)f.offset < h.second && (off_t)(f.offset + n) > h.first) {
                fprintf(stderr, "read [%llu,+%zd) covers hole [%lld,%lld)\n", (unsigned long long)f.offset, n,
                        (long long)h.first, (long long)h.second);
                return 1;
            }
        if (n > 0 && pwrite(out, buf.data(), (size_t)n, (off_t)f.offset) != n) return 2;
        f.offset += (uint64_t)n;
        read_total += (uint64_t)n;
        if (f.offset > (uint64_t)st.st_size) {
            fprintf(stderr, "offset %llu beyond the size %lld\n", (unsigned long long)f.offset,
                    (long long)st.st_size);
            return 1;
        }
    }
    if (ftruncate(out, st.st_size) != 0) return 2;
    printf("calls %d skipped %llu read %llu size %lld\n", calls, (unsigned long long)skipped,
           (unsigned long long)read_total, (long long)st.st_size);
    if (calls == 0 || (!holes.empty() && skipped == 0)) return 1;
    if (skipped + read_total != (uint64_t)st.st_size) return 1;
    close(out);
    close(fd);
    return 0;
}
