// The device-group look-ups (by name and pool, by guid) and the group listing
// of the virtual-disk library as whole exchanges: records terminated, a
// listing's count with its entries, everything released whole.
#include "ZQVDiskSDK/libzqvdisk.h"
#include "fuzz/zqrest_exchange.h"

#include <string.h>
#include <string>

// Feeds one fuzz input through zqfuzz::run and lets op choose the call: remainders 0 and 1 look up
// a single group through two overloads, 2 lists the groups of a pool. Results start out zeroed and
// the return of refused_has_code is ignored, so the same checks and cleanup run whether the call
// returned or was refused.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return zqfuzz::run(
        data, size,
        [](uint8_t op, const std::string &a, const std::string &b, ZQRestApi &api, ZQRestSession &s) {
            switch (op % 3) {
            case 0:
            case 1: {
                zqv_device_group_info g;
                memset(&g, 0, sizeof g);
                zqv_device_group_obj_id_t id = zqfuzz::id_of<zqv_device_group_obj_id_t>(a, b);
                // The text b now stands in the id both as guid and as pool name; snprintf cuts it
                // to the field and terminates it.
                snprintf(id.pool_name, sizeof id.pool_name, "%s", b.c_str());
                zqfuzz::refused_has_code([&] {
                    // With op 3 the whole id record is passed, with op 4 only the text b.
                    if (op % 3 == 0)
                        api.zqrest_device_group_get_info(nullptr, &s, &id, &g);
                    else
                        api.zqrest_device_group_get_info(nullptr, &s, b.c_str(), &g);
                });
                zqfuzz::terminated(g.name);
                zqfuzz::terminated(g.guid);
                zqfuzz::terminated(g.pool_name);
                zqfuzz::sane(g.properties);
                zqv_cleanup_device_group_info(&g);
                break;
            }
            default: {
                zqv_pool_obj_id_t pool = zqfuzz::id_of<zqv_pool_obj_id_t>(a, "");
                zqv_device_group_list list = {0, nullptr};
                zqfuzz::refused_has_code(
                    [&] { api.zqrest_device_group_get_list(nullptr, &s, &pool, &list); });
                kpfuzz::check(list.count == 0 || list.entries != nullptr,
                              "a group list with a count has its entries");
                // The null test comes before any indexing, so a refused listing still at {0,
                // nullptr} skips the loop.
                for (uint32_t i = 0; list.entries != nullptr && i < list.count; i++) {
                    zqfuzz::terminated(list.entries[i].name);
                    zqfuzz::sane(list.entries[i].properties);
                }
                zqv_cleanup_device_group_list(&list);
                break;
            }
            }
        });
}
