// Chunk info lists as a stored consolidated object arrives: the first two
// bytes give the capacity, the rest is the stored form. Every chunk, hash and
// duplicate mark is asked for; each answer must lie inside the object.
#include "quillet/direlem/chunkinfo.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    uint32_t capacity = (uint32_t)data[0] << 8 | data[1];
    fileref stored;
    stored.create_filemem_copy(data + 2, (uint32_t)(size - 2));
    tchunkinfolist list(capacity, stored);
    kpfuzz::check(list.getcapacity() * 5 <= stored.size(), "records inside the object");
    for (uint32_t i = 0; i <= list.getsize(); i++) {
        fileref d = list.data(i);
        kpfuzz::check(d.size() <= stored.size(), "chunk inside the object");
        (void)list.hash(i);
        (void)list.isduplicate(i);
    }
    (void)list.hasduplicates();
    for (uint32_t i = 1; i <= list.getsize(); i++)
        (void)list.isduplicate(i);
    kpfuzz::check(list.getfile().size() == stored.size(), "stored form unchanged");
    return 0;
}
