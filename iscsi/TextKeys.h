// iSCSI text keys: the key=value items of a login or text data segment, in
// a table ordered by the bytes of the key.
//
// Thread safety: a table belongs to one thread.
#pragma once

#include <map>
#include <stdint.h>
#include <string>

// Key to value; the first occurrence of a key is kept.
typedef std::map<std::string, std::string> TextKeyTable;

// Most items taken from one segment.
constexpr int TEXT_KEYS_MAX_ITEMS = 64;

// Adds the items of the length bytes at data (only length modulo 256 is scanned)
// to table: NUL-separated, each with an equals sign; a key already there keeps its value.
void ParseTextKeys(TextKeyTable &table, const uint8_t *data, uint32_t length);
// The value of key, or "" when it is absent.
std::string GetTextValue(const TextKeyTable &table, const std::string &key);
// Writes every entry as key=value and a NUL from the start of dest (size bytes);
// *length gets the bytes written. False, with nothing counted past the last
// whole entry, when dest is too small.
bool WriteTextKeys(const TextKeyTable &table, uint8_t *dest, uint32_t size, uint32_t *length);
