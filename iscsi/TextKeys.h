// iSCSI text keys: the key=value items of a login or text data segment, kept
// in the image layer's property store (its narrow half, ordered by the bytes
// of the key), which already reads and writes that flat form.
//
// Thread safety: a table belongs to one thread.
#pragma once

#include "agent/backup/vhdx/BbbPropertyStore.h"

#include <stdint.h>
#include <string>

// Key to value; the first occurrence of a key is kept.
typedef BbbPropertyStore TextKeyTable;

// Adds the NUL-ended key=value items of the length bytes at data (at most
// 64 items) to table.
void ParseTextKeys(TextKeyTable &table, const uint8_t *data, uint32_t length);
// Whether the length bytes at data are NUL-ended key=value items with no key given twice,
// keys of 1 to 63 bytes and values of at most 8192 bytes.
bool TextKeysWellFormed(const uint8_t *data, uint32_t length);
// The value of key, or "" when it is absent.
std::string GetTextValue(const TextKeyTable &table, const std::string &key);
// Writes every entry as key=value and a NUL from the start of dest (size
// bytes); *length gets the bytes written. False, with nothing written, when
// dest is too small.
bool WriteTextKeys(const TextKeyTable &table, uint8_t *dest, uint32_t size, uint32_t *length);
