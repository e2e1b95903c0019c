// The named text properties of an image builder (the image's GUID, where its
// block allocation table lies), which the block save stores as save-set
// attributes with a leading "*", and their flat "key=value\0" form.
//
// A plain value: copies are deep, nothing is shared, and it takes no locks;
// a store belongs to the builder that fills it.
#pragma once

#include "liblocal/kp_attrlist.h"

#include <map>
#include <stddef.h>
#include <stdint.h>
#include <string>

class BbbPropertyStore
{
  public:
    // Byte-string properties in byte-wise key order. A key keeps the first
    // value inserted under it (narrow.emplace never replaces).
    std::map<std::string, std::string> narrow;
    // Wide properties, ordered the same way over wide characters.
    std::map<std::wstring, std::wstring> wide;

    // The value under key in the narrow half, or an empty string.
    std::string Get(const std::string &key) const;
    // The value under key in the wide half, or an empty string.
    std::wstring GetWide(const std::wstring &key) const;

    // Sets "*<key>" to each value in attributes (a previous value is
    // replaced), narrow half first, then the wide half in UTF-8.
    void ToAttributes(attrlist *attributes) const;

    // Writes the narrow half as "key=value\0" texts in key order into buffer,
    // which must hold the total; returns the total bytes.
    uint32_t Flatten(char *buffer) const;

    // Adds the "key=value" texts of buffer that end in a NUL byte to the
    // narrow half. Only the low 8 bits of length count; a text without "="
    // and text after the last NUL are passed over.
    void Parse(const char *buffer, uint32_t length);
};
