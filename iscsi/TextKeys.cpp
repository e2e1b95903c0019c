// The text keys of login and text requests.
#include "iscsi/TextKeys.h"

#include <string.h>

void ParseTextKeys(TextKeyTable &table, const uint8_t *data, uint32_t length)
{
    if (data == nullptr) return;
    uint32_t end = length & 0xff;
    int items = 0;
    uint32_t i = 0;
    while (i < end && items < TEXT_KEYS_MAX_ITEMS) {
        uint32_t j = i;
        while (j < end && data[j] != 0) j++;
        if (j > i) {
            items++;
            std::string item(reinterpret_cast<const char *>(data + i), j - i);
            size_t eq = item.find('=');
            if (eq != std::string::npos) table.emplace(item.substr(0, eq), item.substr(eq + 1));
        }
        i = j + 1;
    }
}

std::string GetTextValue(const TextKeyTable &table, const std::string &key)
{
    auto it = table.find(key);
    return it == table.end() ? std::string() : it->second;
}

bool WriteTextKeys(const TextKeyTable &table, uint8_t *dest, uint32_t size, uint32_t *length)
{
    uint32_t at = 0;
    for (const auto &kv : table) {
        size_t need = kv.first.size() + kv.second.size() + 2;
        if (need > size - at) {
            *length = at;
            return false;
        }
        memcpy(dest + at, kv.first.data(), kv.first.size());
        at += uint32_t(kv.first.size());
        dest[at++] = '=';
        memcpy(dest + at, kv.second.data(), kv.second.size());
        at += uint32_t(kv.second.size());
        dest[at++] = 0;
    }
    *length = at;
    return true;
}
