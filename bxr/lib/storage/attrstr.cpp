/*
** Attribute strings of the storage layer.
*/
#include "bxr/lib/storage/attrstr.h"

#include "liblocal/kp_alloc.h"

#include <string.h>

int bxr_attr_pack(attrlist list, char **out)
{
    size_t counted = 0;
    for (attr *a = list; a != nullptr; a = a->next)
        if (a->values != nullptr) counted += strlen(a->name) + strlen(a->values->text) + 6;
    if (counted == 0) return 0;
    /* Eight bytes per counted character leave room for the quotes, separators and marks. */
    char *buf = (char *)xcalloc(counted + 1, 8);
    char *p = buf;
    for (attr *a = list; a != nullptr; a = a->next) {
        if (a->values == nullptr) continue;
        p += strlen(strcpy(p, a->name));
        p += strlen(strcpy(p, ": \""));
        p += strlen(strcpy(p, a->values->text));
        if (a->values->next != nullptr) p += strlen(strcpy(p, ", ..."));
        p += strlen(strcpy(p, "\"; "));
    }
    *out = buf;
    return 0;
}

errinfo *bxr_attr_unpack(char *text, attrlist *list)
{
    if (text == nullptr || *text == '\0')
        return msg_create(
            86780, 15022,
            "Unable to convert a string into an attribute list: the string is missing or empty.");
    if (list == nullptr || *list != nullptr)
        return msg_create(
            86781, 15022,
            "Unable to convert a string into an attribute list: the attribute list pointer is incorrect.");
    char *p = text;
    while (*p != '\0') {
        char *colon = strstr(p, ": \"");
        if (colon == nullptr) break;
        *colon = '\0';
        char *value = colon + 3;
        char *end = strstr(value, "\"; ");
        if (end == nullptr) break;
        *end = '\0';
        attrlist_set(list, p, value);
        p = end + 3;
    }
    return nullptr;
}
