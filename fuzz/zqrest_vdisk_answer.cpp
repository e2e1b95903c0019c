// The body of an appliance answer as the virtual-disk library reads it into a
// device record and into a static image record (looked up, and as a listing
// entry). Every text field it fills ends terminated within its size whatever
// the record held, and a metadata list's entries are either empty or hold a key
// and a value of value_len bytes and a terminating zero.
#include "ZQVDiskSDK/ZQRestapi/ZQRestApi.h"
#include "fuzz/fuzzinput.h"

#include <string.h>
#include <string>

namespace
{

// A field the reader filled is terminated within it; one it left keeps the caller's bytes.
template <size_t N> void terminated(const char (&field)[N])
{
    static const std::string untouched(N, 'k');
    kpfuzz::check(memchr(field, '\0', N) != nullptr || memcmp(field, untouched.data(), N) == 0,
                  "a filled text field is terminated within its size");
}

void sane(const zqv_vdisk_kvmdata_list *l)
{
    if (l == nullptr) return;
    kpfuzz::check(l->count == 0 || l->entries != nullptr, "a list with entries has its array");
    for (uint32_t i = 0; i < l->count; i++) {
        const zqv_vdisk_kvmdata &d = l->entries[i];
        if (d.key == nullptr) {
            kpfuzz::check(d.value == nullptr && d.kind == 0, "a skipped entry stays empty");
            continue;
        }
        kpfuzz::check(d.kind == 2 && d.value != nullptr && d.value[d.value_len] == '\0',
                      "a read entry has kind 2 and a terminated value");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string body(reinterpret_cast<const char *>(data), size);

    zqv_device_info dev;
    memset(&dev, 'k', sizeof dev);
    dev.properties = nullptr;
    uint32_t state = 9;
    try {
        zqrest_read_vdisk_info(body, "wwn", &dev, &state);
    } catch (const errfailure &x) {
        kpfuzz::check(x.code() != 0, "a refused device answer carries a code");
    }
    kpfuzz::check(state <= 2 || state == 9, "a state is one of the three or left");
    terminated(dev.name);
    terminated(dev.guid);
    terminated(dev.wwnn);
    terminated(dev.pool_name);
    terminated(dev.devgrp_name);
    sane(dev.properties);
    ZQRestApi().zqv_cleanup_device_info(&dev);

    for (bool entry : {false, true}) {
        zqv_static_image_info img;
        memset(&img, 'k', sizeof img);
        img.properties = nullptr;
        try {
            zqrest_read_static_image_detail(body, &img, entry);
        } catch (const errfailure &x) {
            kpfuzz::check(x.code() != 0, "a refused detail answer carries a code");
        }
        if (!entry)
            kpfuzz::check(img.properties == nullptr, "a looked-up image's list is the caller's to give");
        terminated(img.name);
        terminated(img.guid);
        terminated(img.pool_name);
        terminated(img.devgrp_name);
        terminated(img.device_name);
        sane(img.properties);
        ZQRestApi().zqv_cleanup_static_image_info(&img);
    }
    return 0;
}
