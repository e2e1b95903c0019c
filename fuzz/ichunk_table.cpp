// What the media daemon puts in an immediate recover: the chunk file's
// control header and slots, and the records of the reply stream. The input
// is the mapping size, header offset and lock offset of the file (three
// words), the length of the file image (a word) and the image, then the
// record stream. The target maps its own chunk file (a scratch file named
// "mmap:<path>") with the image in it, hands the reader a set-up record for
// it followed by the input's records, and reads the stream to its end: every
// slot piece must lie inside the mapping and every released owner word in the
// header. Inputs that name a chunk file of their own are passed over, since
// a mapping of a name is written to.
#include "bxr/lib/media/mmd_rec.h"
#include "bxr/lib/storage/irecover.h"
#include "fuzz/fuzzinput.h"
#include "rpc/lib/xdr.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace
{

const size_t FILE_SIZE = 65536;

std::string scratch;
char *view = nullptr; // the target's own mapping of the scratch file

void remove_scratch()
{
    if (!scratch.empty()) unlink(scratch.c_str());
}

bool make_scratch()
{
    if (view != nullptr) return true;
    const char *tmp = getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/ichunk_table.XXXXXX";
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return false;
    scratch = name.data();
    atexit(remove_scratch);
    bool ok = ftruncate(fd, (off_t)FILE_SIZE) == 0;
    void *p = ok ? mmap(nullptr, FILE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    close(fd);
    if (p == MAP_FAILED) return false;
    view = static_cast<char *>(p);
    return true;
}

// True when the records name no chunk file (decoding stops at the first bad one, as the reader does).
bool names_no_file(std::string &records)
{
    XDR x;
    __krzm_xdrmem_create(&x, &records[0], (unsigned int)records.size(), XDR_DECODE);
    for (;;) {
        bool_t more = 0;
        if (!__krzm_xdr_bool(&x, &more) || !more) return true;
        ichunk_recitem r;
        memset(&r, 0, sizeof r);
        bool ok = xdr_ichunk_recitem(&x, &r);
        bool named = ok && r.type == ICHUNK_SETUP;
        x.x_op = XDR_FREE;
        xdr_ichunk_recitem(&x, &r);
        x.x_op = XDR_DECODE;
        if (named) return false;
        if (!ok) return true;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint32_t mapsize = in.u32(), hdr_off = in.u32(), lock_off = in.u32(), imagelen = in.u32();
    std::string image;
    for (uint32_t i = 0; i < imagelen && i < FILE_SIZE && in.left() > 0; i++)
        image += (char)in.byte();
    std::string records = in.rest();
    if (!names_no_file(records)) return 0;
    kpfuzz::check(make_scratch(), "scratch chunk file");
    memset(view, 0, FILE_SIZE);
    memcpy(view, image.data(), image.size());

    std::string name = "mmap:" + scratch;
    std::vector<char> namebuf(name.begin(), name.end());
    namebuf.push_back('\0');
    ichunk_recitem setup;
    memset(&setup, 0, sizeof setup);
    setup.type = ICHUNK_SETUP;
    setup.setup.shm_name = namebuf.data();
    setup.setup.size = mapsize;
    setup.setup.hdr_off = hdr_off;
    setup.setup.map_flag = lock_off;
    std::vector<char> head(name.size() + 64);
    XDR e;
    __krzm_xdrmem_create(&e, head.data(), (unsigned int)head.size(), XDR_ENCODE);
    bool_t more = 1;
    kpfuzz::check(__krzm_xdr_bool(&e, &more) && xdr_ichunk_recitem(&e, &setup), "set-up record encodes");
    std::string stream = std::string(head.data(), xdr_getpos(&e)) + records;

    XDR reply;
    __krzm_xdrmem_create(&reply, &stream[0], (unsigned int)stream.size(), XDR_DECODE);
    XDR *x = xdrimmediate_create(&reply);
    kpfuzz::check(x != nullptr && x != &reply, "immediate stream made");
    char buf[4096];
    for (int round = 0; round < 64; round++) {
        unsigned int n = 1 + (unsigned int)(round * 977) % sizeof buf;
        if (round % 4 == 3) {
            if (xdr_inline(x, (int)n & ~3) == nullptr && !xdr_getbytes(x, buf, 4)) break;
        } else if (!xdr_getbytes(x, buf, n)) {
            break;
        }
    }
    xdrimmediate_detach(x);
    return 0;
}
