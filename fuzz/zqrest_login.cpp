// The login, the logout and the path check of the virtual-disk library as whole
// exchanges: the login keeps the token and id headers of its answer, a busy
// answer is retried, and the logout and the path check read their answers.
#include "ZQVDiskSDK/libzqvdisk.h"
#include "fuzz/zqrest_exchange.h"

#include <string.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return zqfuzz::run(
        data, size,
        [](uint8_t op, const std::string &a, const std::string &, ZQRestApi &api, ZQRestSession &) {
            switch (op % 3) {
            case 0: {
                ZQRestSession s;
                if (zqfuzz::refused_has_code(
                        [&] { api.zqrest_create_session("zq1.test", "vdisk", "pw", "8443", nullptr, s); }))
                    zqfuzz::refused_has_code([&] { api.zqrest_delete_session(nullptr, s); });
                break;
            }
            case 1: {
                ZQRestSession s;
                zqfuzz::logged_in(s);
                zqfuzz::refused_has_code([&] { api.zqrest_delete_session(nullptr, s); });
                break;
            }
            default:
                zqfuzz::refused_has_code([&] {
                    api.zqrest_path_verification("zq1.test", "vdisk", "pw", a.c_str(), nullptr, "8443");
                });
                break;
            }
        });
}
