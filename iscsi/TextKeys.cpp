// The text keys of login and text requests over the property store's flat form.
#include "iscsi/TextKeys.h"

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
