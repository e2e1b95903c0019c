// The ACL record an NDMP dump keeps on an element, as it comes back from a
// stream: the input is the kind-10 payload. A payload with the whole 4-byte
// number reads back as that number and the bytes behind it; a shorter one is
// not found and leaves the outputs alone. Putting what was read must give the
// same payload again.
#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/cycles/streamrecords.h"

#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > dirrec::maxpayload) return 0;
    DIRELEM e;
    fileref payload;
    payload.create_filemem_copy(data, (uint32_t)size);
    dirrec_pack::packbase(e.dirrecs(), streamrecords::acl_record_kind).set(payload);
    uint32_t inode = 0xdeadbeef;
    fileref acl;
    bool found = streamrecords::get_acl(e, inode, acl);
    kpfuzz::check(found == (size >= 4), "found exactly when the number is whole");
    if (!found) {
        kpfuzz::check(inode == 0xdeadbeef && acl.get() == nullptr, "outputs untouched");
        return 0;
    }
    kpfuzz::check(acl.size() == size - 4, "the data is the rest of the payload");
    DIRELEM again;
    streamrecords::put_acl(again, inode, &acl);
    fileref back;
    dirrec_pack::packbase(again.dirrecs(), streamrecords::acl_record_kind).get(back);
    ustring bytes;
    back.getdata(bytes);
    kpfuzz::check((size_t)bytes.length() == size && memcmp(bytes.c_str(), data, size) == 0, "put gives it back");
    return 0;
}
