// GUID creation from the host's unique identifiers, and the text forms.
#include "agent/backup/vhdx/Guid.h"

#include "liblocal/kp_kpui.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <wctype.h>

// Takes a GUID's 16 bytes from a fresh kpui identifier, skipping its first four, so bytes 4 to 19
// become the record. The functions below build on one another: the wide forms convert their text
// and leave the work to the narrow ones, and the comparison works on two upper-case copies.
int CreateGuid(Guid *guid)
{
    if (guid == nullptr) return 0;
    struct timeval now;
    gettimeofday(&now, nullptr);
    srand((unsigned)now.tv_usec);
    kpui_t id;
    // The identifier's number, time, counter and address words: its per-process counter keeps
    // two values of one second apart.
    kpui_create(&id, KPUI_TYPE_NAME, (uint32_t)rand());
    memcpy(guid, id.bytes + 4, sizeof(Guid));
    return 1;
}

int GuidToString(const Guid *g, char *out)
{
    if (g == nullptr || out == nullptr) return 0;
    snprintf(out, GUID_TEXT_SIZE, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g->data1, g->data2,
             g->data3, g->data4[0], g->data4[1], g->data4[2], g->data4[3], g->data4[4], g->data4[5],
             g->data4[6], g->data4[7]);
    return 1;
}

int GuidToWString(const Guid *g, wchar_t *out)
{
    char text[GUID_TEXT_SIZE];
    if (out == nullptr || !GuidToString(g, text)) return 0;
    if (mbstowcs(out, text, GUID_TEXT_SIZE) == (size_t)-1) out[0] = L'\0';
    out[GUID_TEXT_SIZE - 1] = L'\0';
    return 1;
}

int GuidFromString(const char *text, Guid *g)
{
    if (text == nullptr || g == nullptr) return 0;
    if (*text == '{') text++;
    // The fields are read as full ints and narrowed below. sscanf stops at the first mismatch and
    // leaves the rest at these zeros: "{12-34" gives data1 0x12, data2 0x34 and zeros after them.
    unsigned int f[11] = {};
    sscanf(text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5],
           &f[6], &f[7], &f[8], &f[9], &f[10]);
    g->data1 = f[0];
    g->data2 = (uint16_t)f[1];
    g->data3 = (uint16_t)f[2];
    for (int i = 0; i < 8; i++)
        g->data4[i] = (uint8_t)f[3 + i];
    return 1;
}

int GuidFromWString(const wchar_t *text, Guid *g)
{
    if (text == nullptr || g == nullptr) return 0;
    // One byte more than wcstombs may fill, so a text of the full 128 bytes still ends in a zero.
    char mb[GUID_TEXT_SIZE + 1] = {};
    size_t n = wcstombs(mb, text, GUID_TEXT_SIZE);
    if (n == 0 || n == (size_t)-1) return 0;
    return GuidFromString(mb, g);
}

wchar_t *WStrToUpper(const wchar_t *text)
{
    if (text == nullptr) return nullptr;
    size_t n = wcslen(text);
    auto *copy = (wchar_t *)malloc((n + 1) * sizeof(wchar_t));
    if (copy == nullptr) return nullptr;
    // Runs up to and including n, so the terminator is copied too.
    for (size_t i = 0; i <= n; i++)
        copy[i] = (wchar_t)towupper((wint_t)text[i]);
    return copy;
}

int WStrCaseCompare(const wchar_t *a, const wchar_t *b)
{
    wchar_t *ua = WStrToUpper(a);
    wchar_t *ub = WStrToUpper(b);
    int r = (ua && ub) ? wcscmp(ua, ub) : -1;
    // free accepts null, so it does not matter which copy failed.
    free(ua);
    free(ub);
    return r;
}
