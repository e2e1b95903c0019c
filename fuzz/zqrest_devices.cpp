// The device look-up, the device listing (each listed device is looked up in
// an exchange of its own) and the state change of the virtual-disk library as
// whole exchanges: every record filled is terminated, a listing's count has
// its entries, and what it holds is released whole.
#include "ZQVDiskSDK/libzqvdisk.h"
#include "fuzz/zqrest_exchange.h"

#include <string.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return zqfuzz::run(
        data, size,
        [](uint8_t op, const std::string &a, const std::string &b, ZQRestApi &api, ZQRestSession &s) {
            switch (op % 3) {
            case 0: {
                zqv_device_info d;
                memset(&d, 0, sizeof d);
                uint32_t state = 9;
                zqfuzz::refused_has_code(
                    [&] { api.zqrest_get_vdisk_info(nullptr, a.c_str(), &s, &d, &state); });
                kpfuzz::check(state <= 2 || state == 9, "a state is one of the three or left");
                zqfuzz::terminated(d.name);
                zqfuzz::terminated(d.wwnn);
                zqfuzz::sane(d.properties);
                api.zqv_cleanup_device_info(&d);
                break;
            }
            case 1: {
                zqv_pool_obj_id_t pool = zqfuzz::id_of<zqv_pool_obj_id_t>(a, "");
                zqv_device_group_obj_id_t group = zqfuzz::id_of<zqv_device_group_obj_id_t>(b, "");
                zqv_device_list list = {0, nullptr};
                zqfuzz::refused_has_code(
                    [&] { api.zqrest_device_get_list(nullptr, &s, &pool, &group, &list); });
                kpfuzz::check(list.count == 0 || list.entries != nullptr,
                              "a device list with a count has its entries");
                for (uint32_t i = 0; list.entries != nullptr && i < list.count; i++) {
                    zqfuzz::terminated(list.entries[i].name);
                    zqfuzz::sane(list.entries[i].properties);
                }
                zqv_cleanup_device_list(&list);
                break;
            }
            default: {
                zqv_device_obj_id_t dev = zqfuzz::id_of<zqv_device_obj_id_t>(a, b);
                snprintf(dev.wwn, sizeof dev.wwn, "%s", a.c_str());
                zqfuzz::refused_has_code(
                    [&] { api.zqrest_vdisk_set_state(nullptr, &s, &dev, (op / 3) % 3); });
                break;
            }
            }
        });
}
