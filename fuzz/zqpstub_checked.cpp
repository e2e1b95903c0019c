// The appliance stand-in's "checked" mark of a file that keeps sums, as a
// damaged or hostile appliance folder may hold it: the input is the mark's
// text, with FILE, SUMS and MAP standing for the status of the file, of its
// record of sums and of its record of shared ranges as the mark writes them,
// and LATE for a time well after them. Whatever the mark says, the file's
// checksum through the library is the CRC-32 of its content (a mark only
// spares reading bytes whose sums are right), and its bytes read back whole.
#include "platform/quoralink/quoralink.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace
{

std::string Folder, Mark, Content;
std::string Stamps[4]; // FILE, SUMS, MAP, LATE
int Cd = -1;
uint32_t Want;

void writeall(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) abort();
}

std::string stamp(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "0 0 0 0 0";
    char b[160];
    snprintf(b, sizeof b, "%llu %llu %llu %lld %lld", (unsigned long long)st.st_dev, (unsigned long long)st.st_ino,
             (unsigned long long)st.st_size, (long long)st.st_ctim.tv_sec, (long long)st.st_ctim.tv_nsec);
    return b;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zqpstub_checked.XXXXXX";
    if (!mkdtemp(&templ[0])) abort();
    Folder = templ + "/app";
    int inst = -1;
    zqp_connect_config_t cfg;
    memset(&cfg, 0, sizeof cfg);
    snprintf(cfg.user, sizeof cfg.user, "backup");
    snprintf(cfg.password, sizeof cfg.password, "secret");
    snprintf(cfg.storage_unit, sizeof cfg.storage_unit, "su");
    if (zqp_init("fuzz") != 0 || zqp_instance_create(0, nullptr, &inst) != 0 ||
        zqp_connect_with_config(inst, Folder.c_str(), 0, 4, &cfg, &Cd) != 0)
        abort();
    // A file written with sums: 70000 bytes, its last block short.
    Content.resize(70000);
    for (size_t i = 0; i < Content.size(); i++)
        Content[i] = (char)(i * 2654435761u >> 13);
    zqp_path_t p = {"", "/su/file"};
    int fd = -1;
    uint64_t done = 0;
    if (zqp_open_file(Cd, &p, 0x2 | ZQP_O_CREAT | ZQP_O_SUMS, 0600, &fd) != 0 ||
        zqp_write(fd, Content.data(), Content.size(), 0, &done) != 0 || zqp_close_file(fd) != 0)
        abort();
    if (zqp_checksum_buf(Content.data(), Content.size(), ZQP_CKSUM_CRC32, &Want) != 0) abort();
    char id[17] = {};
    if (getxattr((Folder + "/su/file").c_str(), "user.zqpstub.sums", id, 16) != 16) abort();
    Mark = Folder + "/.zqpstub/checked/" + id;
    mkdir((Folder + "/.zqpstub/checked").c_str(), 0700);
    Stamps[0] = stamp(Folder + "/su/file");
    Stamps[1] = stamp(Folder + "/.zqpstub/sums/" + id);
    Stamps[2] = "0 0 0 0 0";
    struct stat st;
    if (stat((Folder + "/su/file").c_str(), &st) != 0) abort();
    Stamps[3] = std::to_string((long long)st.st_ctim.tv_sec + 10) + " 0";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    const char *names[] = {"FILE", "SUMS", "MAP", "LATE"};
    for (int k = 0; k < 4; k++)
        for (size_t at = 0; (at = text.find(names[k], at)) != std::string::npos; at += Stamps[k].size())
            text.replace(at, strlen(names[k]), Stamps[k]);
    writeall(Mark + ".new", text);
    if (rename((Mark + ".new").c_str(), Mark.c_str()) != 0) abort();
    zqp_path_t p = {"", "/su/file"};
    int fd = -1;
    if (zqp_open_file(Cd, &p, 0, 0400, &fd) != 0) abort();
    unsigned char b[4] = {};
    uint32_t kind = 0;
    if (zqp_checksum_file(fd, b, &kind, 4) != 0 || kind != ZQP_CKSUM_CRC32) abort();
    uint32_t got = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    if (got != Want) abort();
    std::vector<char> buf(Content.size() + 16);
    uint64_t n = 0;
    if (zqp_read(fd, buf.data(), buf.size(), 0, &n) != 0 || n != Content.size() ||
        memcmp(buf.data(), Content.data(), n) != 0)
        abort();
    zqp_close_file(fd);
    return 0;
}
