// Fuzz target of bxriscsi's reading of the appliance's checksums of a local
// image (-t 1): the record the image's attribute names, in the appliance
// folder above it, 4 bytes a 4 KiB block. Input: the image's bytes and the
// record's, as two pieces. A record that exists is always taken (one shorter
// than the image keeps no checksum of the blocks past its end, and a cut
// entry is read as the appliance reads it, zeros after its bytes), and the first
// failing block is the first whose kept checksum is neither 0 nor the CRC-32
// of the block padded with zeros (never 0, which stands for none).
#include "fuzz/fuzzinput.h"
#include "iscsi/ImageStreams.h"
#include "quillet/base/errfailure.h"

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace
{

const size_t BLOCK = 4096;
const char NAME[] = "00000000000000a1";

// Block b's kept checksum as the appliance reads it: zeros past the record's end, also inside an entry.
uint32_t kept(const std::string &record, size_t b)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++)
        if (4 * b + i < record.size()) v |= uint32_t(static_cast<unsigned char>(record[4 * b + i])) << (8 * i);
    return v;
}

uint32_t padded_crc(const std::string &image, size_t b)
{
    std::string block = image.substr(b * BLOCK, BLOCK);
    block.resize(BLOCK, '\0');
    uint32_t v = uint32_t(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(block.data()), BLOCK));
    return v != 0 ? v : 1;
}

bool put(const std::string &path, const std::string &bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    return close(fd) == 0 && ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    std::vector<std::string> parts = in.pieces(2);
    std::string image = parts.size() > 0 ? parts[0] : std::string();
    std::string record = parts.size() > 1 ? parts[1] : std::string();
    if (image.size() > 16 * BLOCK) image.resize(16 * BLOCK);
    const char *base = getenv("TMPDIR");
    std::string folder = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/applsums.XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) return 0;
    std::string own = folder + "/.zqpstub", sums = own + "/sums", path = folder + "/1798980441.ss";
    bool made = mkdir(own.c_str(), 0700) == 0 && mkdir(sums.c_str(), 0700) == 0 &&
                put(sums + "/" + NAME, record) && put(path, image);
    int fd = made ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    // A folder whose files take no user attributes names no record: nothing to read.
    if (fd >= 0 && fsetxattr(fd, "user.zqpstub.sums", NAME, 16, 0) == 0) {
        ApplianceSums s;
        bool taken = true;
        try {
            s.Load(fd, path, image.size());
        } catch (const errfailure &) {
            taken = false;
        }
        kpfuzz::check(taken, "a record that exists is taken");
        int64_t want = -1;
        for (size_t b = 0; b * BLOCK < image.size(); b++) {
            uint32_t k = kept(record, b);
            if (k != 0 && k != padded_crc(image, b)) {
                want = int64_t(b * BLOCK);
                break;
            }
        }
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(image.data());
        kpfuzz::check(s.FirstFailing(fd, 0, bytes, int32_t(image.size())) == (image.empty() ? -1 : want),
                      "the first failing block of a whole read");
        // A read that starts inside a block checks that block from the file.
        if (image.size() > 1) {
            int64_t part = s.FirstFailing(fd, 1, bytes + 1, int32_t(image.size() - 1));
            kpfuzz::check(part == want, "the first failing block of a read from byte 1");
        }
    }
    if (fd >= 0) close(fd);
    unlink(path.c_str());
    unlink((sums + "/" + NAME).c_str());
    rmdir(sums.c_str());
    rmdir(own.c_str());
    rmdir(folder.c_str());
    return 0;
}
