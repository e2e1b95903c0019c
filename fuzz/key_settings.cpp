// The coding keys' settings file with any content: a file that is refused
// fails every key read with its reason and leaves the key zeroed; a file
// that is taken gives each key its value or the built-in one. No read writes
// past the key it fills.
#include "bxr/lib/rap/bxr_keysettings.h"
#include "fuzz/fuzzinput.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_rapcrypt.h"

#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>

namespace
{
std::string Path;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static char dir[] = "/tmp/key_settings.XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    Path = std::string(dir) + "/coding.keys";
    setenv(BXR_KEYS_FILE_ENV, Path.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::writefile(Path, std::string((const char *)data, size));
    // The reader takes only a file its owner alone can read.
    chmod(Path.c_str(), 0600);
    bxr_key_settings_reset();
    const char *names[] = {"RAP_CLIENT_KEY", "RAP_AES_FIXED_IV", "SAVE_SERVICE_KEY", "NOT_A_KEY", ""};
    for (const char *name : names)
        for (size_t len : {16u, 32u}) {
            unsigned char builtin[32], out[33];
            memset(builtin, 0xa5, sizeof builtin);
            out[len] = 0x5a;
            errinfo *e = bxr_key_setting(name, builtin, out, len);
            kpfuzz::check(out[len] == 0x5a, "a key read wrote past the key");
            if (e != nullptr) {
                bool zeroed = true;
                for (size_t i = 0; i < len; i++)
                    zeroed = zeroed && out[i] == 0;
                kpfuzz::check(zeroed, "a refused read left bytes in the key");
                err_free(e);
            }
        }
    char key[KP_RAPKEY_MAX + 2];
    key[KP_RAPKEY_MAX + 1] = 0x5a;
    if (errinfo *e = bxr_rap_crypt_key(key)) err_free(e);
    kpfuzz::check(key[KP_RAPKEY_MAX] == 0 && key[KP_RAPKEY_MAX + 1] == 0x5a,
                  "the shared key is not ended in place");
    return 0;
}
