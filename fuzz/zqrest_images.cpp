// The static image look-up (by guid or by name) and the paged image listing,
// whose details the listing's workers read in exchanges of their own, of the
// virtual-disk library as whole exchanges.
#include "ZQVDiskSDK/libzqvdisk.h"
#include "fuzz/zqrest_exchange.h"

#include <string.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return zqfuzz::run(
        data, size,
        [](uint8_t op, const std::string &a, const std::string &b, ZQRestApi &api, ZQRestSession &s) {
            if (op % 2 == 0) {
                zqv_stimg_obj_id_t id = zqfuzz::id_of<zqv_stimg_obj_id_t>(a, b);
                zqv_static_image_info img;
                memset(&img, 0, sizeof img);
                zqfuzz::refused_has_code([&] { api.zqrest_static_image_get_info(nullptr, s, &id, &img); });
                zqfuzz::terminated(img.name);
                zqfuzz::terminated(img.guid);
                zqfuzz::sane(img.properties);
                api.zqv_cleanup_static_image_info(&img);
            } else {
                zqv_static_image_list list = {0, nullptr};
                zqfuzz::refused_has_code([&] { api.zqrest_static_image_get_list(nullptr, s, &list); });
                kpfuzz::check(list.count == 0 || list.entries != nullptr,
                              "an image list with a count has its entries");
                for (uint32_t i = 0; list.entries != nullptr && i < list.count; i++) {
                    zqfuzz::terminated(list.entries[i].name);
                    zqfuzz::sane(list.entries[i].properties);
                }
                api.zqv_cleanup_static_image_list(&list);
            }
        });
}
