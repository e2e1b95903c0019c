// The retention lock of the virtual-disk library as whole exchanges: a
// ztree's lock settings, locking and unlocking a static image, and its lock
// status; the settings read stay within their values.
#include "ZQVDiskSDK/libzqvdisk.h"
#include "fuzz/zqrest_exchange.h"

#include <string.h>
#include <string>

// Runs one of four retention-lock calls, picked by op % 4, against the answers taken from the
// input. The two reads check the values they got back, while locking and unlocking check only that
// a refusal carries a code.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return zqfuzz::run(
        data, size,
        [](uint8_t op, const std::string &a, const std::string &b, ZQRestApi &api, ZQRestSession &s) {
            switch (op % 4) {
            case 0: {
                // The range checks below also run after a refusal, so they rely on the record's
                // own starting values being in range.
                ZQRestZtreeRetentionLockInfo info;
                zqfuzz::refused_has_code(
                    [&] { api.zqrest_get_ztree_retention_lock_info(nullptr, a.c_str(), s, info); });
                kpfuzz::check(info.rl_status >= 0 && info.rl_status <= 2,
                              "a lock status is one of the three");
                kpfuzz::check(info.rl_mode >= 0 && info.rl_mode <= 2, "a lock mode is one of the three");
                break;
            }
            case 1:
                // The text b comes from zqfuzz::word, so it has at most 60 characters, all
                // letters, digits, '-' or '_'.
                zqfuzz::refused_has_code(
                    [&] { api.zqrest_enable_retention_lock_on_static_image(nullptr, s, b.c_str(), 86400); });
                break;
            case 2:
                zqfuzz::refused_has_code(
                    [&] { api.zqrest_disable_retention_lock_on_static_image(nullptr, s, b.c_str()); });
                break;
            // Remainder 3 lands here, for example op 7.
            default: {
                ZQRestStaticImageRetentionLockStatus st;
                zqfuzz::refused_has_code(
                    [&] { api.zqrest_get_retention_lock_status_on_static_image(nullptr, s, b.c_str(), st); });
                kpfuzz::check(st.locked == 0 || st.locked == 1, "a lock is on or off");
                break;
            }
            }
        });
}
