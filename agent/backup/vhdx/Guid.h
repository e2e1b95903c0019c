// GUIDs of the image builders (GPT disk and partition ids, image ids, plex
// and temporary names): the 16-byte record, its creation, its braced text
// form and the wide-text helpers that GUID texts are compared with.
//
// Thread safety: CreateGuid reseeds the C library's random generator and is
// called from one thread at a time; the others are free of shared state.
#pragma once

#include <stdint.h>
#include <wchar.h>

// A 32-bit field, two 16-bit fields and eight bytes, each field in the host's little-endian order,
// which is the byte order of GPT and VHDX: the record's 16 bytes are written to images as they are.
struct Guid {
    uint32_t data1;   // first field
    uint16_t data2;   // second field
    uint16_t data3;   // third field
    uint8_t data4[8]; // the last eight bytes, as written
};

static_assert(sizeof(Guid) == 16, "a GUID is 16 bytes");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "GUIDs are kept in the images' byte order");

// Characters of a GUID text buffer.
constexpr int GUID_TEXT_SIZE = 128;

// Fills guid with a new unique value (a unique identifier of this host made with a random number).
// 1, or 0 when guid is null.
int CreateGuid(Guid *guid);
// Writes "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in lower case into out (GUID_TEXT_SIZE bytes).
// 1, or 0 for a null guid or out.
int GuidToString(const Guid *guid, char *out);
// The same text as wide characters into out (GUID_TEXT_SIZE characters). 1, or 0 for a null guid
// or out.
int GuidToWString(const Guid *guid, wchar_t *out);
// Reads the text form, with or without its opening brace, into guid; fields the text does not
// hold become 0 (a text of another form is not reported). 1, or 0 for a null text or guid.
int GuidFromString(const char *text, Guid *guid);
// GuidFromString of a wide text (up to 128 bytes of it); 0 when the conversion yields nothing.
int GuidFromWString(const wchar_t *text, Guid *guid);
// A new upper-case copy of text, freed by the caller with free; null when out of memory or for a
// null text.
wchar_t *WStrToUpper(const wchar_t *text);
// The comparison of the upper-case copies of a and b (negative, 0, positive); -1 when a copy
// cannot be made.
int WStrCaseCompare(const wchar_t *a, const wchar_t *b);
