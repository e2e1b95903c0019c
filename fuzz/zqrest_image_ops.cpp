// Creating, deleting, instantiating and uninstantiating a static image with
// the virtual-disk library as whole exchanges: the created image's fields
// stay terminated, and a refusal carries a code.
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
            zqv_stimg_obj_id_t img = zqfuzz::id_of<zqv_stimg_obj_id_t>(a, b);
            zqv_device_obj_id_t dev = zqfuzz::id_of<zqv_device_obj_id_t>(b, a);
            snprintf(dev.wwn, sizeof dev.wwn, "%s", a.c_str());
            try {
                switch (op % 4) {
                case 0:
                    zqfuzz::refused_has_code(
                        [&] { api.zqrest_create_static_image(nullptr, a.c_str(), &img, s); });
                    zqfuzz::terminated(img.name);
                    zqfuzz::terminated(img.guid);
                    break;
                case 1:
                    zqfuzz::refused_has_code([&] { api.zqrest_delete_static_image(nullptr, s, b.c_str()); });
                    break;
                case 2:
                    zqfuzz::refused_has_code(
                        [&] { api.zqrest_vdisk_instantiate_static_image(nullptr, &s, &img, &dev); });
                    break;
                default:
                    zqfuzz::refused_has_code(
                        [&] { api.zqrest_vdisk_uninstantiate_static_image(nullptr, &s, &dev); });
                    break;
                }
            } catch (const std::exception &) {
                // an answer that is not JSON: the exports turn this into their error
            }
        });
}
