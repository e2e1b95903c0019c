// Device access texts and remote-device names as users and the server hand
// them over: the input is the text. An accepted access text splits into
// parts that join back to it within their limits; a remote-device name
// splits into host and path that build the same parts back.
#include "bxr/lib/storage/devaccess.h"
#include "fuzz/fuzzinput.h"

#include <stdlib.h>
#include <string.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    text = text.c_str(); // a C caller's string ends at its first NUL

    static dev_access_info info;
    for (int split = 0; split < 2; split++) {
        errinfo *e = get_dev_access_info(text.c_str(), &info, split);
        if (e != nullptr) {
            kpfuzz::check(info.host[0] == '\0' && info.path[0] == '\0',
                          "a refused text leaves the record clear");
            err_free(e);
            continue;
        }
        size_t h = strlen(info.host), p = strlen(info.path);
        kpfuzz::check(h < sizeof info.host && p < sizeof info.path && p > 0, "parts within their limits");
        if (split)
            kpfuzz::check(h > 0 && strchr(info.host, ':') == nullptr &&
                              std::string(info.host) + ":" + info.path == text,
                          "host and path join back");
        else
            kpfuzz::check(h == 0 && text == info.path, "the whole text is the path");
    }

    char *host = device_host(text.c_str());
    const char *path = device_path(text.c_str());
    kpfuzz::check(path >= text.c_str() && path <= text.c_str() + text.size(), "the path lies in the name");
    if (host != nullptr) {
        kpfuzz::check(strncasecmp(text.c_str(), "rd=", 3) == 0, "only a remote name has a host");
        std::string p = path;
        if (*host != '\0' && strpbrk(host, "[]") == nullptr && p.find_first_of("[]") == std::string::npos) {
            char *full = device_full(path, host);
            char *again = device_host(full);
            kpfuzz::check(again != nullptr && strcmp(again, host) == 0, "the host builds back");
            kpfuzz::check(p == device_path(full), "the path builds back");
            free(again);
            free(full);
        }
        free(host);
    }
    return 0;
}
