// The image attributes of a block-based save set as the recover program
// reads them from the media database's record: the input is the value of
// each attribute in turn, ended by a NUL byte. A value is a number only
// when it is all decimal digits that fit 64 bits, and then it is exactly
// that number; anything else is -1.
#include "agent/recover/bbrestore/BbbRecoverCtx.h"
#include "fuzz/fuzzinput.h"

#include <stdint.h>
#include <string>

namespace
{

// The value the reader must give for text.
int64_t expected(const std::string &text)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return -1;
    unsigned __int128 n = 0;
    for (char c : text) {
        n = n * 10 + (unsigned)(c - '0');
        if (n > (unsigned __int128)INT64_MAX) return -1;
    }
    return (int64_t)n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const char *const names[] = {"*BBB_VHDX_BAT_OFFSET", "*BBB_VHDX_BAT_LENGTH",
                                        "*BBB_START_VOLUME_OFFSET", "*BBB_BACKUP_VOLUME_LENGTH"};
    kpfuzz::input in(data, size);
    ss_t ss = {};
    std::string values[4];
    for (int i = 0; i < 4; i++) {
        values[i] = in.text();
        attrlist_set(&ss.ss_al, names[i], values[i].c_str());
    }
    std::string guid = in.text(); // a text value ends at its NUL
    if (!guid.empty()) attrlist_set(&ss.ss_al, "*VHDX_GUID", guid.c_str());
    kpfuzz::check(bbb_get_bat_offset(&ss) == expected(values[0]), "offset as written");
    kpfuzz::check(bbb_get_bat_length(&ss) == expected(values[1]), "length as written");
    kpfuzz::check(bbb_get_start_volume_offset(&ss) == expected(values[2]), "volume offset as written");
    kpfuzz::check(bbb_get_backup_volume_length(&ss) == expected(values[3]), "volume length as written");
    kpfuzz::check(bbb_is_vhdx_format(&ss) == (guid.empty() ? 0 : 1), "the image format");
    attrlist_free(ss.ss_al);
    return 0;
}
