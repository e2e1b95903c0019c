/*
** Conversions of index save-set names between the host-name and the
** client-id forms, over the thread's client-id map.
*/
#include "bxr/lib/media/mmdb_ixname.h"

#include "bxr/lib/media/mmdb_cidmap.h"
#include "liblocal/kp_alloc.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define IX_NAME_MAX 12288 /* working buffer of the conversions */

int ssname_may_be_index(const char *name)
{
    return name != nullptr && (name[0] == '<' || name[0] == 'i') && strstr(name, "index:") != nullptr;
}

char *ix_ssname_to_id(const char *name)
{
    if (name == nullptr) return nullptr;
    int level = 0;
    const char *host = nullptr;
    if (name[0] == '<') {
        int used = 0;
        if (sscanf(name, "<%d>index:%n", &level, &used) == 1 && used > 0) host = name + used;
    } else if (strncmp(name, "index:", 6) == 0) {
        host = name + 6;
    }
    char idtext[KPUI_STRING_SIZE];
    if (host == nullptr || *host == '\0' || strlen(name) >= IX_NAME_MAX ||
        get_client_id_str(host, idtext) == nullptr)
        return xstrdup(name);
    char out[IX_NAME_MAX];
    if (level > 0)
        snprintf(out, sizeof out, "<%d>index:%s", level, idtext);
    else
        snprintf(out, sizeof out, "index:%s", idtext);
    return xstrdup(out);
}

char *ix_ssid_to_name2(const char *name)
{
    if (name == nullptr) return nullptr;
    const char *colon = strchr(name, ':');
    if (colon == nullptr || strlen(name) >= IX_NAME_MAX) return nullptr;
    size_t at = (size_t)(colon - name);
    if (!(at < 5 || ssname_may_be_index(colon - 5))) return nullptr;
    kpui_t id;
    char *end = nullptr;
    if (string_to_kpui(colon + 1, &id, &end) != KPUI_TYPE_NAME) return nullptr;
    char *client = nullptr;
    errinfo *e = get_client_name_from_id(&id, &client);
    if (e != nullptr) {
        err_print(e);
        err_free(e);
        return nullptr;
    }
    char out[IX_NAME_MAX];
    snprintf(out, sizeof out, "%.*s:%s%s", (int)at, name, client, end != nullptr ? end : "");
    free(client);
    return xstrdup(out);
}

char *ix_ssid_to_name(const char *name)
{
    char *s = ix_ssid_to_name2(name);
    return s != nullptr || name == nullptr ? s : xstrdup(name);
}

errinfo *get_client_name_from_id(const kpui_t *id, char **name)
{
    if (id == nullptr || name == nullptr)
        return err_setstr(ERR_TYPE_SYSTEM, EINVAL,
                          "get_client_name_from_id: internal error, missing argument");
    client_id_map q;
    memset(&q, 0, sizeof q);
    q.cim_clientid = *id;
    client_id_map *found = nullptr;
    errinfo *e = mmdb_get_client_id_map(&q, &found);
    if (e != nullptr) return e;
    if (found == nullptr) {
        char t[KPUI_STRING_SIZE];
        return msg_create(86785, 85003, "Cannot get client ID map for client ID '%s'.", STX_KIND_TEXT,
                          kpui_to_string(id, t, 2));
    }
    *name = found->cim_name;
    found->cim_name = nullptr;
    client_id_map_free(found);
    return nullptr;
}
