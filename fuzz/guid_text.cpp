// GUID texts as a previous backup's attributes carry them (the parent image's
// id), read by the narrow and the wide parser. Whatever a text holds, the
// GUID read from it prints to a text that reads back to the same 16 bytes,
// and both parsers agree on a text of plain characters.
#include "agent/backup/vhdx/Guid.h"
#include "fuzz/fuzzinput.h"

#include <string.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    Guid g, back, wide;
    memset(&g, 0, sizeof g);
    GuidFromString(text.c_str(), &g);
    char out[GUID_TEXT_SIZE];
    GuidToString(&g, out);
    GuidFromString(out, &back);
    kpfuzz::check(memcmp(&g, &back, sizeof g) == 0, "a printed GUID reads back");

    std::wstring w;
    for (char c : std::string(text.c_str()))
        w.push_back((wchar_t)(unsigned char)c);
    bool plain = true;
    for (wchar_t c : w)
        plain = plain && c < 0x80;
    memset(&wide, 0, sizeof wide);
    if (GuidFromWString(w.c_str(), &wide) && plain && w.size() <= GUID_TEXT_SIZE)
        kpfuzz::check(memcmp(&g, &wide, sizeof g) == 0, "the wide parser reads what the narrow one does");
    return 0;
}
