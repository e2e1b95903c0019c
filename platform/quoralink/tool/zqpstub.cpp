/*
** zqpstub: the appliance stand-in's stored bytes for tests that damage them.
** A copied range may be stored once for several files, so tests find and
** change stored bytes through this tool instead of by a file name pattern.
*/
#include "platform/quoralink/quoralink.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

// Runs one command on one file of an appliance folder and exits. main checks the argument count
// and numbers for the command before it touches anything, then hands the range to the zqpstub_
// library calls. The write command goes further: overwrite asks the library where the range is
// stored, splits the answer into lines and patches those places itself. The exit status is 0 on
// success, 1 when the operation fails and 2 when the arguments are wrong.
static const char usage[] =
    "usage: zqpstub where FILE OFFSET LENGTH     where the bytes are stored (\"<path> <offset> <length>\" "
    "lines)\n"
    "       zqpstub xor FILE OFFSET LENGTH [BYTE] XOR the stored bytes with BYTE (default 0xff: invert)\n"
    "       zqpstub write FILE OFFSET             the bytes on standard input over the stored ones there\n"
    "       zqpstub cat FILE [OFFSET [LENGTH]]    the file's bytes as the library reads them\n"
    "       zqpstub --help                        this text\n"
    "FILE is a file's absolute path in an appliance folder; a range ends at the file's end.\n";

// Base 0 lets the prefix choose the base: 16, 0x10 and 020 all give sixteen. *v is set only on
// success, so a caller's default survives a refusal.
static bool number(const char *text, uint64_t *v)
{
    char *end;
    errno = 0;
    unsigned long long x = strtoull(text, &end, 0);
    // strtoull negates a number with a minus sign in unsigned arithmetic, so "-1" would otherwise
    // pass as the largest value; *end refuses trailing text such as "12k".
    if (errno || end == text || *end || text[0] == '-') return false;
    *v = x;
    return true;
}

static int failed(const char *what, int rc)
{
    fprintf(stderr, "zqpstub %s: failed (%d)\n", what, rc);
    return 1;
}

/* Writes standard input over the stored bytes of [off, off + its length) of file, in place. */
static int overwrite(const char *file, uint64_t off)
{
    // The input is read whole first, because its length is the length of the range to look up.
    std::string data;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, stdin)) > 0)
        data.append(buf, n);
    if (data.empty()) return 0;
    std::vector<char> out(1 << 20);
    int rc = zqpstub_where(file, off, data.size(), out.data(), out.size());
    if (rc) return failed("write", rc);
    uint64_t at = 0;
    for (char *line = strtok(out.data(), "\n"); line; line = strtok(nullptr, "\n")) {
        // Splitting from the right keeps spaces in the path: "/a b/c 10 20" gives "/a b/c", 10 and
        // 20.
        char *sp2 = strrchr(line, ' ');
        if (!sp2) return failed("write", 5040);
        *sp2 = '\0';
        char *sp1 = strrchr(line, ' ');
        if (!sp1) return failed("write", 5040);
        *sp1 = '\0';
        uint64_t where = strtoull(sp1 + 1, nullptr, 10), length = strtoull(sp2 + 1, nullptr, 10);
        int fd = open(line, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        // at counts input bytes already placed: after a first piece of 100 bytes, the second is
        // taken from data + 100.
        bool good = fd >= 0 && pwrite(fd, data.data() + at, length, (off_t)where) == (ssize_t)length;
        if (fd >= 0) close(fd);
        if (!good) return failed("write", 5040);
        at += length;
    }
    // The pieces found cover less than the input; those found have been overwritten by now.
    if (at < data.size()) {
        fprintf(stderr, "zqpstub write: '%s' ends before the bytes do\n", file);
        return 1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    // The largest length makes cat without LENGTH run until a read returns nothing.
    uint64_t off = 0, len = UINT64_MAX, pattern = 0xff;
    if (argc == 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
        fputs(usage, stdout);
        return 0;
    }
    if (argc < 3) {
        fputs(usage, stderr);
        return 2;
    }
    const char *cmd = argv[1], *file = argv[2];
    bool ok = true;
    if (!strcmp(cmd, "where") || !strcmp(cmd, "xor")) {
        ok = (argc == 5 || (argc == 6 && !strcmp(cmd, "xor"))) && number(argv[3], &off) &&
             number(argv[4], &len) && (argc == 5 || (number(argv[5], &pattern) && pattern <= 0xff));
    } else if (!strcmp(cmd, "write")) {
        ok = argc == 4 && number(argv[3], &off);
    } else if (!strcmp(cmd, "cat")) {
        ok = argc <= 5 && (argc < 4 || number(argv[3], &off)) && (argc < 5 || number(argv[4], &len));
    } else {
        ok = false;
    }
    if (!ok) {
        fputs(usage, stderr);
        return 2;
    }
    if (!strcmp(cmd, "where")) {
        std::vector<char> out(1 << 20);
        int rc = zqpstub_where(file, off, len, out.data(), out.size());
        if (rc) return failed(cmd, rc);
        fputs(out.data(), stdout);
        return 0;
    }
    if (!strcmp(cmd, "xor")) {
        int rc = zqpstub_damage(file, off, len, (unsigned char)pattern);
        return rc ? failed(cmd, rc) : 0;
    }
    if (!strcmp(cmd, "write")) return overwrite(file, off);
    std::vector<char> buf(1 << 20);
    while (len > 0) {
        uint64_t got = 0;
        int rc = zqpstub_read(file, buf.data(), len < buf.size() ? len : buf.size(), off, &got);
        if (rc) return failed(cmd, rc);
        // Nothing read means the file's end, which is a normal finish even with len left over.
        if (got == 0) break;
        if (fwrite(buf.data(), 1, got, stdout) != got) return failed(cmd, 5040);
        off += got;
        len -= got;
    }
    return fflush(stdout) == 0 ? 0 : failed(cmd, 5040);
}
