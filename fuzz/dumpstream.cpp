// NDMP dump streams as the stream reader takes them. The first byte chooses
// the reader's settings (bit 0: NetApp ACLs in inode 3; bit 1: the walk
// against a previous backup's type map, made of the next 64 bytes; bit 2:
// the directory map's flattened form read back); the rest is the stream.
// Every entry must hand out at most what the stream holds.
#include "quillet/fbb/dumpstream.h"

#include "quillet/base/runstage.h"
#include "quillet/fbb/context.h"
#include "quillet/options/utar_flags_info.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    RunStage::reset();
    uint8_t mode = data[0];
    utar_flags_info flags;
    flags.ontap73acls = (mode & 1) != 0;
    context ctx(&flags);
    fileref types;
    size_t at = 1;
    if (mode & 2) {
        size_t n = size - at < 64 ? size - at : 64;
        types.create_filemem_copy(data + at, (uint32_t)n);
        at += n;
    }
    std::string rest((const char *)data + at, size - at);
    fileref stream;
    stream.create_filemem_copy(rest.data(), (uint32_t)rest.size());
    {
        dumpstream::parser p(&ctx, ustring(""), 0);
        p.settypemap(types);
        if (!p.setmemorysource(stream)) return 0;
        uint64_t total = 0;
        if (mode & 2) {
            upath top;
            ustring name;
            for (int i = 0; i < 10000 && p.next_modified_path(top, name) != 0; i++) {
            }
        } else {
            DIRELEMp e;
            fileref a, b;
            char buf[1500];
            for (int i = 0; i < 100000 && p.getentry(e, a, b); i++) {
                int64_t n;
                while ((n = p.readdata(buf, (int64_t)(sizeof(buf) - (size_t)(i % 7) * 100))) > 0) total += (uint64_t)n;
                if (n < 0) break;
            }
        }
        kpfuzz::check(total <= rest.size(), "entries hand out at most the stream");
        (void)p.validate_bitmaps((mode & 8) != 0);
        (void)p.filecount(p.typemap(), p.streammap());
        if (mode & 4) {
            dumpstream::dirmap back;
            (void)back.load(p.directories().flatten());
        }
    }
    dumpstream::dirmap loaded;
    (void)loaded.load(stream);
    return 0;
}
