/*
** The device access text of client-direct saves and recovers: checked
** whole for its parts and their lengths before anything is copied.
*/
#include "bxr/lib/storage/devaccess.h"

#include "liblocal/kp_structext.h"

#include <string.h>

errinfo *get_dev_access_info(const char *text, dev_access_info *out, int split)
{
    memset(out, 0, sizeof *out);
    if (text == nullptr || *text == '\0')
        return msg_create(86774, 15022,
                          "Unable to get the device access information: the device access path is missing or "
                          "empty, expecting 'host%spath'.",
                          STX_KIND_TEXT, ":");
    if (!split) {
        size_t n = strlen(text);
        if (n >= DEV_ACCESS_PATH_SIZE)
            return msg_create(77735, 50001, "Device path `%s' is too long: expecting less than %d characters",
                              STX_KIND_PATH, text, STX_KIND_INT, inttostr(DEV_ACCESS_PATH_SIZE));
        memcpy(out->path, text, n + 1);
        return nullptr;
    }
    const char *colon = strchr(text, ':');
    if (colon == nullptr)
        return msg_create(
            86775, 15022,
            "Unable to get the device access information: device access path '%s' is incorrect : "
            "expecting 'host%spath'.",
            STX_KIND_PATH, text, STX_KIND_TEXT, ":");
    size_t hlen = (size_t)(colon - text);
    if (hlen == 0)
        return msg_create(86776, 15022,
                          "Unable to get the device access information: the host name is missing or empty.");
    if (hlen >= DEV_ACCESS_HOST_SIZE) {
        char host[DEV_ACCESS_HOST_SIZE];
        memcpy(host, text, DEV_ACCESS_HOST_SIZE - 1);
        host[DEV_ACCESS_HOST_SIZE - 1] = '\0';
        return msg_create(
            86777, 15022,
            "Unable to get the device access information: host name '%s' is too long, expecting "
            "less than %d characters.",
            STX_KIND_HOST, host, STX_KIND_INT, inttostr(DEV_ACCESS_HOST_SIZE));
    }
    const char *path = colon + 1;
    size_t plen = strlen(path);
    if (plen == 0)
        return msg_create(
            86778, 15022,
            "Unable to get the device access information: the device path is missing or empty.");
    if (plen >= DEV_ACCESS_PATH_SIZE)
        return msg_create(86779, 15022,
                          "Unable to get the device access information: device path '%s' is too long, "
                          "expecting less than %d characters.",
                          STX_KIND_PATH, path, STX_KIND_INT, inttostr(DEV_ACCESS_PATH_SIZE));
    memcpy(out->host, text, hlen);
    memcpy(out->path, path, plen + 1);
    return nullptr;
}
