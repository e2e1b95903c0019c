// Setting key/value metadata on a static image, a device group and a device,
// and removing it from a device, with the virtual-disk library as whole
// exchanges.
#include "ZQVDiskSDK/libzqvdisk.h"
#include "fuzz/zqrest_exchange.h"

#include <exception>
#include <string.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return zqfuzz::run(
        data, size,
        [](uint8_t op, const std::string &a, const std::string &b, ZQRestApi &api, ZQRestSession &s) {
            zqfuzz::kvlist kv(a.empty() ? "k" : a, b);
            zqv_device_obj_id_t dev = zqfuzz::id_of<zqv_device_obj_id_t>(a, b);
            snprintf(dev.wwn, sizeof dev.wwn, "%s", b.c_str());
            try {
                switch (op % 4) {
                case 0:
                    zqfuzz::refused_has_code(
                        [&] { api.zqrest_static_image_kvmdata_set(nullptr, s, b.c_str(), &kv.l); });
                    break;
                case 1:
                    zqfuzz::refused_has_code(
                        [&] { api.zqrest_device_group_kvmdata_set(nullptr, s, b.c_str(), &kv.l); });
                    break;
                case 2:
                    zqfuzz::refused_has_code(
                        [&] { api.zqrest_device_kvmdata_set(nullptr, s, b.c_str(), &kv.l); });
                    break;
                default:
                    zqfuzz::refused_has_code(
                        [&] { api.zqrest_vdisk_kvmdata_remove(nullptr, &s, &dev, &kv.l); });
                    break;
                }
            } catch (const std::exception &) {
                // an answer that is not JSON: the exports turn this into their error
            }
        });
}
