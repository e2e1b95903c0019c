// The key/value store of an image builder's properties and its flat form.

#include "agent/backup/vhdx/BbbPropertyStore.h"

#include "liblocal/debug.h"
#include "liblocal/kp_encoding.h"

#include <stdio.h>
#include <string.h>

namespace
{

constexpr size_t PROPERTY_TEXT_SIZE = 1536; // a property name or value as an attribute
constexpr int PARSE_MAX_TEXTS = 64;         // texts one Parse takes

void set_attribute(attrlist *attributes, const char *key, const char *value)
{
    // The whole key, however long: a cut one would be another attribute.
    std::string name = std::string("*") + key;
    attrlist_set(attributes, name.c_str(), value);
}

// The UTF-8 form of w in a buffer of PROPERTY_TEXT_SIZE bytes; an empty
// text gives an empty buffer.
void to_utf8(char (&out)[PROPERTY_TEXT_SIZE], const std::wstring &w)
{
    out[0] = '\0';
    size_t length = 0;
    if (!w.empty()) kp_wcs_to_utf8s(out, w.c_str(), sizeof out, &length);
}

} // namespace

std::string BbbPropertyStore::Get(const std::string &key) const
{
    auto it = narrow.find(key);
    return it == narrow.end() ? std::string() : it->second;
}

std::wstring BbbPropertyStore::GetWide(const std::wstring &key) const
{
    auto it = wide.find(key);
    return it == wide.end() ? std::wstring() : it->second;
}

void BbbPropertyStore::ToAttributes(attrlist *attributes) const
{
    for (const auto &entry : narrow) {
        if (KP_DEBUG_ON(1)) debugprintf("key = %s, value = %s\n", entry.first.c_str(), entry.second.c_str());
        set_attribute(attributes, entry.first.c_str(), entry.second.c_str());
    }
    for (const auto &entry : wide) {
        char key[PROPERTY_TEXT_SIZE];
        char value[PROPERTY_TEXT_SIZE];
        to_utf8(key, entry.first);
        to_utf8(value, entry.second);
        set_attribute(attributes, key, value);
        if (KP_DEBUG_ON(1)) debugprintf("key = *%s, value = %s\n", key, value);
    }
}

uint32_t BbbPropertyStore::Flatten(char *buffer) const
{
    uint32_t total = 0;
    for (const auto &entry : narrow)
        total += uint32_t(entry.first.size() + entry.second.size() + 2);
    char *at = buffer;
    for (const auto &entry : narrow) {
        memcpy(at, entry.first.data(), entry.first.size());
        at += entry.first.size();
        *at++ = '=';
        memcpy(at, entry.second.data(), entry.second.size());
        at += entry.second.size();
        *at++ = '\0';
    }
    return total;
}

void BbbPropertyStore::Parse(const char *buffer, uint32_t length)
{
    const size_t n = length;
    size_t start = 0;
    int texts = 0;
    for (size_t i = 0; i < n && texts < PARSE_MAX_TEXTS; i++) {
        if (buffer[i] != '\0') continue;
        texts++;
        std::string text(buffer + start, i - start);
        start = i + 1;
        size_t equals = text.find('=');
        if (text.empty() || equals == std::string::npos) continue;
        narrow.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
}
