// The text keys of login and text requests over the property store's flat form.
#include "iscsi/TextKeys.h"

#include <set>

void ParseTextKeys(TextKeyTable &table, const uint8_t *data, uint32_t length)
{
    if (data == nullptr) return;
    table.Parse(reinterpret_cast<const char *>(data), length);
}

std::string GetTextValue(const TextKeyTable &table, const std::string &key)
{
    return table.Get(key);
}

bool WriteTextKeys(const TextKeyTable &table, uint8_t *dest, uint32_t size, uint32_t *length)
{
    uint64_t total = 0;
    for (const auto &kv : table.narrow)
        total += kv.first.size() + kv.second.size() + 2;
    *length = 0;
    if (total > size) return false;
    *length = table.Flatten(reinterpret_cast<char *>(dest));
    return true;
}

bool TextKeysWellFormed(const uint8_t *data, uint32_t length)
{
    std::set<std::string> seen;
    const char *p = reinterpret_cast<const char *>(data);
    uint32_t at = 0;
    while (at < length) {
        uint32_t end = at;
        while (end < length && p[end] != '\0')
            end++;
        // Padding after the last item is NUL bytes.
        if (end == at) {
            at++;
            continue;
        }
        const std::string item(p + at, end - at);
        const size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0 || eq > 63 || item.size() - eq - 1 > 8192) return false;
        if (!seen.insert(item.substr(0, eq)).second) return false;
        at = end + 1;
    }
    return true;
}
