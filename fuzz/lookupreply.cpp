// Replies of the context's synchronous look-ups as the dedup server would
// send them: the first byte picks a GET_HASH_DATA or a LOOKUP_PATH reply,
// the rest is the reply's wire header (short, or long with flag X) and its
// data part. A reply that reads is used as the callers use it.
#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "fuzz/messagebytes.h"
#include "quillet/direlem/direlem.h"
#include "quillet/fbb/context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    data++;
    size--;
    message m;
    if (kpfuzz::messagefrombytes(data, size, m) == 0) return 0;
    if (pick % 2 == 0) {
        uint64_t bytes = 0;
        bool isdir = false;
        unsigned char h[20] = {1};
        if (context::hash_data_reply(hashcode(h), m, fileref(), bytes, isdir))
            kpfuzz::check(!isdir || bytes == 0, "a directory has no size");
    } else {
        DIRELEM e;
        if (context::lookup_path_reply(m, e)) {
            (void)e.getname();
            (void)e.getpath().image('/');
            (void)e.isdir();
            (void)e.file_size();
        }
    }
    return 0;
}
