// wtdriverctl: what a test does to the in-memory driver whose state lives in
// the file WTDRIVER_STATE names, from outside the program that uses it.
//   wtdriverctl version MAJOR MINOR PATCH TEXT
//   wtdriverctl track DEVICE UUID            (32 hexadecimal digits)
//   wtdriverctl changes DEVICE BEFORE        (every 4 KiB block in which DEVICE differs from the copy BEFORE)
//   wtdriverctl fail REQUEST ERRNO           (the next request of that hexadecimal number fails)
#include "platform/wtdriver/wtdriver.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <vector>

namespace
{

const char usage_text[] =
    "usage: wtdriverctl version MAJOR MINOR PATCH TEXT   the version the driver reports\n"
    "       wtdriverctl track DEVICE UUID                track DEVICE (UUID: 32 hexadecimal digits)\n"
    "       wtdriverctl changes DEVICE BEFORE            record every 4 KiB block in which DEVICE differs\n"
    "                                                    from the copy BEFORE; prints their count\n"
    "       wtdriverctl fail REQUEST ERRNO               the next request of that hexadecimal number fails\n"
    "       wtdriverctl --help                           this text\n"
    "The driver's state is in the file WTDRIVER_STATE names.\n";

int usage()
{
    fputs(usage_text, stderr);
    return 2;
}

// Reads up to size bytes at offset; the count read, -1 on an error.
ssize_t read_at(int fd, char *buffer, size_t size, off_t offset)
{
    size_t got = 0;
    while (got < size) {
        ssize_t n = pread(fd, buffer + got, size - got, offset + (off_t)got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += (size_t)n;
    }
    return (ssize_t)got;
}

int changes(const char *device, const char *before)
{
    int a = open(device, O_RDONLY), b = open(before, O_RDONLY);
    if (a < 0 || b < 0) {
        perror("open");
        return 1;
    }
    const size_t block = 4096;
    std::vector<char> x(block), y(block);
    int count = 0;
    for (off_t at = 0;; at += (off_t)block) {
        ssize_t n = read_at(a, x.data(), block, at), m = read_at(b, y.data(), block, at);
        if (n < 0 || m < 0) {
            perror("read");
            return 1;
        }
        if (n == 0) break;
        if (n != m || memcmp(x.data(), y.data(), (size_t)n) != 0) {
            // The driver counts in 512-byte sectors.
            if (wtdriver_add_change(device, (uint64_t)at / 512, block / 512) != 0) {
                fprintf(stderr, "%s is not tracked\n", device);
                return 1;
            }
            count++;
        }
    }
    close(a);
    close(b);
    printf("%d\n", count);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(usage_text, stdout);
        return 0;
    }
    if (getenv("WTDRIVER_STATE") == nullptr) {
        fprintf(stderr, "WTDRIVER_STATE names no state file\n");
        return 2;
    }
    if (argc == 6 && strcmp(argv[1], "version") == 0) {
        wtdriver_set_version((uint32_t)atoi(argv[2]), (uint32_t)atoi(argv[3]), (uint32_t)atoi(argv[4]),
                             argv[5]);
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "track") == 0) {
        uint8_t uuid[16] = {};
        if (strlen(argv[3]) != 32) return usage();
        for (int i = 0; i < 16; i++) {
            unsigned int byte = 0;
            if (sscanf(argv[3] + 2 * i, "%2x", &byte) != 1) return usage();
            uuid[i] = (uint8_t)byte;
        }
        return wtdriver_track(argv[2], uuid) == 0 ? 0 : 1;
    }
    if (argc == 4 && strcmp(argv[1], "changes") == 0) return changes(argv[2], argv[3]);
    if (argc == 4 && strcmp(argv[1], "fail") == 0) {
        wtdriver_fail_request(strtoul(argv[2], nullptr, 16), atoi(argv[3]));
        return 0;
    }
    return usage();
}
