#include "quillet/container/mtfread.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/runstage.h"
#include "quillet/base/xslots.h"
#include "quillet/options/uapp.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
enum : uint32_t { DBHDR = 52, STREAMHDR = 22 };

uint16_t le16(const unsigned char *p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}
uint32_t le32(const unsigned char *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
uint64_t le64(const unsigned char *p)
{
    return (uint64_t)le32(p) | ((uint64_t)le32(p + 4) << 32);
}
uint16_t xorwords(const unsigned char *p, int words)
{
    uint16_t x = 0;
    for (int i = 0; i < words; i++)
        x ^= le16(p + 2 * i);
    return x;
}
bool is(const unsigned char *p, const char *id)
{
    return memcmp(p, id, 4) == 0;
}
const char *streamlabel(const unsigned char *id)
{
    static const char *const catalog[] = {"FDD2", "MAP2", "TFDD", "TSMP"};
    static const char *const ms[] = {"DMDB", "DOLG"};
    static const char *const plain[] = {"SPAD", "NTOI", "NACL", "FNAM", "PNAM", "CSUM",
                                        "STAN", "NTRP", "SPAR", "ADAT", "CRPT"};
    for (const char *c : catalog)
        if (is(id, c)) return "Media based catalog stream";
    for (const char *c : ms)
        if (is(id, c)) return "MS stream";
    for (const char *c : plain)
        if (is(id, c)) return "stream";
    return "ext-stream";
}
bool running()
{
    return RunStage::notbeyond(RunStage::RSTAGE_RUNNING);
}
} // namespace

mtfoptions mtfoptions::fromslot(int32_t x10)
{
    mtfoptions o;
    o.verbosity = (x10 >> 3) & 3;
    o.debuglevel = o.verbosity == 3 ? 1 : 0;
    o.printnames = (x10 & 4) != 0;
    o.zeroaccess = (x10 & 4) == 0;
    o.tapeblocksize = 1024;
    return o;
}

mtfread::mtfread(const mtfoptions &options) : opts(options), buf(BUFSIZE) {}

mtfread::~mtfread()
{
    if (fd >= 0) ::close(fd);
}

bool mtfread::openfile(const ustring &p)
{
    debug::print("%s(): Opening \"%s\" for processing.", KP_FUNC, p.c_str());
    path = p;
    if (fd >= 0) ::close(fd);
    fd = ::open(p.c_str(), O_RDWR);
    if (fd < 0) return false;
    struct stat st;
    filesize = fstat(fd, &st) == 0 ? (uint64_t)st.st_size : 0;
    return true;
}

std::string mtfread::blockstring(const unsigned char *p, uint32_t avail, uint8_t stringtype, uint32_t addroff)
{
    if (addroff + 4 > avail) return std::string();
    uint32_t size = le16(p + addroff);
    uint32_t off = le16(p + addroff + 2);
    if (off + size > avail) return std::string();
    return std::string(tapestring(stringtype, size, p + off));
}

const char *mtfread::tapestring(uint8_t stringtype, uint32_t length, const unsigned char *bytes)
{
    // One buffer per thread: two readers at once must not share it.
    static thread_local char text[256];
    if (length == 0 || length > 255 || bytes == nullptr) {
        text[0] = 0;
        return text;
    }
    memcpy(text, bytes, length);
    text[length] = 0;
    if (stringtype != 2) return text;
    // Names separate their parts with zero units; the high bytes are dropped.
    uint32_t k = 1;
    for (; 2 * k + 1 < length; k++)
        text[k] = bytes[2 * k] != 0 ? (char)bytes[2 * k] : '/';
    text[k] = 0;
    return text;
}

bool mtfread::ensure(uint32_t n)
{
    if (!running()) {
        debug::print("mtf: MTF read canceled");
        return false;
    }
    if (n > BUFSIZE) return false;
    if (avail() >= n) return true;
    // Move what is left to the front, then read whole tape blocks behind it.
    if (pos > 0) {
        memmove(buf.data(), buf.data() + pos, avail());
        bufstart += pos;
        buflen -= pos;
        pos = 0;
    }
    while (buflen < n) {
        uint32_t want = BUFSIZE - buflen;
        if (opts.tapeblocksize > 0 && opts.tapeblocksize < want) want = (uint32_t)opts.tapeblocksize;
        ssize_t got = pread(fd, buf.data() + buflen, want, (off_t)(bufstart + buflen));
        if (got < 0) {
            debug::print("%s, line %d", "mtf: Error reading tape!", 575);
            return false;
        }
        if (got == 0) {
            debug::print("mtf: Read filemark(1).");
            endflag = true;
            return false;
        }
        if (opts.tapeblocksize == 0) {
            opts.tapeblocksize = (uint64_t)got;
            debug::print("mtf: Detected %u-byte tape block size.", (unsigned)got);
        }
        buflen += (uint32_t)got;
        blockcount++;
    }
    return true;
}

bool mtfread::consume(uint64_t n)
{
    if (n <= avail()) {
        pos += (uint32_t)n;
        return true;
    }
    uint64_t target = bufstart + pos + n;
    if (target > filesize) return false;
    bufstart = target;
    buflen = 0;
    pos = 0;
    return true;
}

bool mtfread::checkdb(const char *want)
{
    if (!ensure(DBHDR)) return false;
    const unsigned char *b = cur();
    bool valid = xorwords(b, 25) == le16(b + 50);
    if (!valid) {
        if (want)
            debug::print("mtf: Checksum in DB_HDR block, expected '%.4s', found '%.4s'!", want,
                         (const char *)b);
        return false;
    }
    if (is(b, "DMDB") || is(b, "SPAD") || is(b, "DOLG")) return false;
    // A block's first event never lies inside its own common header; a
    // stream header with its data can pass the checksum, but not this.
    if (le16(b + 8) < DBHDR) return false;
    if (want && !is(b, want)) {
        debug::print("mtf: Unexpected descriptor block type: expected '%.4s', found '%.4s'!", want,
                     (const char *)b);
        return false;
    }
    return true;
}

bool mtfread::checkstream()
{
    if (!ensure(STREAMHDR)) return false;
    const unsigned char *s = cur();
    if (xorwords(s, 10) != le16(s + 20)) return false;
    if (is(s, "DIRB") || is(s, "FILE") || is(s, "SSET")) {
        debug::print("mtf: false 'valid' stream checksum.");
        return false;
    }
    return true;
}

bool mtfread::skipheader()
{
    uint32_t first = le16(cur() + 8);
    uint32_t n = (first + 3) & ~3u;
    // A header never ends before its own common part.
    if (n < DBHDR || !consume(n)) {
        debug::print("mtf: Error skipping '%.4s' descriptor block!", (const char *)cur());
        return false;
    }
    return true;
}

int mtfread::skipstream(const char *label)
{
    const unsigned char *s = cur();
    uint64_t length = le64(s + 8);
    if (length > filesize) {
        debug::print("mtf: Stream '%.4s' of %llu bytes runs past the end of the media!", (const char *)s,
                     (unsigned long long)length);
        return -1;
    }
    uint64_t total = (STREAMHDR + length + 3) & ~(uint64_t)3;
    if (opts.verbosity & 2)
        debug::print(">>> MTF: Skipping %s:'%.4s', size=%ld, rem=%u...", label, (const char *)s, (long)total,
                     avail());
    if (!consume(total)) {
        debug::print("mtf: Stream '%.4s' of %llu bytes runs past the end of the media!", (const char *)s,
                     (unsigned long long)length);
        return -1;
    }
    return 0;
}

int mtfread::processtape()
{
    if (!ensure(96)) return -1;
    const unsigned char *b = cur();
    uint8_t stringtype = b[48];
    if (b[93] != 1) {
        debug::print("mtf: Unexpected MTF major version!");
        return -1;
    }
    uint32_t size = le16(b + 84);
    if (size < 512 || size > BUFSIZE / 2 || (size & (size - 1)) != 0) {
        debug::print("mtf: Unexpected logical block size %u!", size);
        return -1;
    }
    if (opts.verbosity & 1)
        debug::print("mtf: Media Name:%s, Description:%s, Software:%s, block size %u",
                     blockstring(b, avail(), stringtype, 68).c_str(),
                     blockstring(b, avail(), stringtype, 72).c_str(),
                     blockstring(b, avail(), stringtype, 80).c_str(), size);
    lbs = size;
    if (!ensure(lbs)) {
        debug::print("%s, line %d", "mtf: Error reading tape block!", 321);
        return -1;
    }
    return 0;
}

void mtfread::ensureblock()
{
    uint64_t here = bufstart + pos;
    uint64_t left = filesize > here ? filesize - here : 0;
    uint64_t want = lbs ? lbs : 1024;
    if (want > left) want = left;
    (void)ensure((uint32_t)want);
}

int mtfread::processdirb()
{
    ensureblock();
    const unsigned char *b = cur();
    uint32_t attrs = le32(b + 52);
    uint32_t dirid = le32(b + 76);
    if (attrs & (1u << 17)) {
        if (opts.verbosity & 1)
            debug::print("mtf: Directory ID:%lu, Name:<not available>", (unsigned long)dirid);
        debug::print("mtf: Reading from stream not implemented!");
        return -1;
    }
    std::string name = blockstring(b, avail(), b[48], 80);
    currentdir = name;
    dirs.push_back(name);
    if (opts.verbosity & 1)
        debug::print("mtf: Directory ID:%lu, Name:%s", (unsigned long)dirid, name.c_str());
    return 0;
}

int mtfread::processfile()
{
    ensureblock();
    if (!ensure(88)) return -1;
    unsigned char *b = buf.data() + pos;
    uint32_t attrs = le32(b + 52);
    std::string name = (attrs & (1u << 17)) ? "<not available>" : blockstring(b, avail(), b[48], 84);
    fileheadercount++;
    names.push_back(currentdir + name);
    if (opts.verbosity & 1)
        debug::print("mtf: File: DirID:%lu, ID:%lu, Name:%s.", (unsigned long)le32(b + 76),
                     (unsigned long)le32(b + 80), name.c_str());
    const unsigned char *d = b + 71;
    unsigned year = (unsigned)((d[0] << 6) | (d[1] >> 2));
    unsigned month = (unsigned)(((d[1] & 3) << 2) | (d[2] >> 6));
    unsigned day = (unsigned)((d[2] >> 1) & 0x1f);
    unsigned hour = (unsigned)(((d[2] & 1) << 4) | (d[3] >> 4));
    unsigned minute = (unsigned)(((d[3] & 0xf) << 2) | (d[4] >> 6));
    unsigned second = (unsigned)(d[4] & 0x3f);
    if (opts.zeroaccess) {
        debug::print("mtf: Zeroing Access (%02u:%02u:%02u %02u/%02u/%04u)", hour, minute, second, month, day,
                     year);
        memset(b + 71, 0, 5);
        // The block's own bytes are rewritten where they lie in the file,
        // wherever the block sits inside a tape block.
        off_t where = (off_t)(bufstart + pos + 71);
        static const unsigned char zeros[5] = {0, 0, 0, 0, 0};
        if (lseek(fd, where, SEEK_SET) < 0)
            debug::print("mtf: fseek failed zeroing access time, errno = %d", errno);
        else if (::write(fd, zeros, 5) != 5)
            debug::print("mtf: fwrite failed zeroing access time, errno = %d", errno);
        else if (fdatasync(fd) != 0 && errno != EINVAL)
            debug::print("mtf: fflush failed zeroing access time, errno = %d", errno);
    } else {
        debug::print("mtf: Access Date: %02u:%02u:%02u %02u/%02u/%04u", hour, minute, second, month, day,
                     year);
    }
    filecompressed = (attrs & 2) != 0;
    if (opts.printnames) debug::print("mtf: %s%s", currentdir.c_str(), name.c_str());
    return 0;
}

int mtfread::readdataset(bool withsset)
{
    if (withsset) {
        if (opts.verbosity & 2) debug::print(">>> MTF: ReadDataSet trying to read SSET block...");
        if (!checkdb("SSET")) return -1;
        const unsigned char *b = cur();
        if (opts.verbosity & 1)
            debug::print("mtf: Data Set Name:%s, Description:%s, User:%s, number %u, version %u.%u",
                         blockstring(b, avail(), b[48], 64).c_str(),
                         blockstring(b, avail(), b[48], 68).c_str(),
                         blockstring(b, avail(), b[48], 76).c_str(), le16(b + 62), b[93], b[94]);
        compression = le16(b + 58);
        if (!skipheader()) {
            debug::print("mtf: Error reading SSET block!");
            return -1;
        }
        datasetcount++;
    }
    while (!endflag) {
        if (!running()) return -1;
        if (checkdb(nullptr)) {
            const unsigned char *b = cur();
            if (opts.verbosity & 2)
                debug::print(">>> MTF: Reading '%.4s' block, offset=%llu...", (const char *)b,
                             (unsigned long long)(bufstart + pos));
            if (is(b, "SSET")) return 0;
            int rc = 0;
            if (is(b, "DIRB"))
                rc = processdirb();
            else if (is(b, "FILE"))
                rc = processfile();
            else if (is(b, "TAPE"))
                rc = processtape();
            if (rc != 0 || !skipheader()) {
                debug::print("%s, line %d", "mtf: Error reading tape block!", 270);
                return -1;
            }
            continue;
        }
        if (endflag) break;
        if (checkstream()) {
            for (;;) {
                bool pad = is(cur(), "SPAD");
                if (skipstream(streamlabel(cur())) != 0) {
                    debug::print("%s, line %d", "mtf: Error reading tape block!", 270);
                    return -1;
                }
                if (pad || !checkstream()) break;
            }
            continue;
        }
        if (endflag) break;
        // Nothing recognised here: on to the next logical block.
        uint64_t block = lbs ? lbs : 1024;
        uint64_t at = bufstart + pos;
        uint64_t next = (at / block + 1) * block;
        debug::print("readDataSet skipped %d blocks", 1);
        if (!consume(next - at)) endflag = true;
    }
    return 0;
}

bool mtfread::openMedia()
{
    if (opts.verbosity & 2) debug::print(">>> MTF: Reading MEDIA blocks...");
    blockcount = 0;
    endflag = false;
    bufstart = 0;
    buflen = 0;
    pos = 0;
    if (fd < 0 || !ensure(DBHDR)) {
        debug::print("%s(1) Error reading first block!", KP_FUNC);
        return false;
    }
    if (!checkdb("TAPE")) return false;
    if (processtape() != 0 || !skipheader()) return false;
    if (readdataset(false) != 0) {
        debug::print("%s(2) Error reading first block!", KP_FUNC);
        return false;
    }
    return !endflag;
}

bool mtfread::processMedia()
{
    endflag = false;
    for (int n = 1;; n++) {
        debug::print("%s(): Reading dataset %d", KP_FUNC, n);
        int rc = readdataset(true);
        if (debugslot(13) & 0x10000) break;
        if (rc == -1) {
            uapp::outputprint(
                1,
                "<7876>mtfread::processMedia(): Error occurred during processing \"%s\", process "
                "exiting!",
                path.c_str());
            uapp::outputprint(3, "<6204>Processed System State: %d datasets, %d file headers.",
                              (int)datasetcount, (int)fileheadercount);
            return false;
        }
        if (endflag) break;
    }
    uapp::outputprint(3, "<6204>Processed System State: %d datasets, %d file headers.", (int)datasetcount,
                      (int)fileheadercount);
    return true;
}
