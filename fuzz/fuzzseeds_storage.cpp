// Seeds of the storage layer's text readers, made by its own writers.
#include "bxr/lib/storage/bxrtext.h"

#include <stdlib.h>
#include <string>

using putfn = void (*)(const char *kind, const char *target, const std::string &name,
                       const std::string &bytes);

void storageseeds(putfn put)
{
    const std::string samples[] = {"abc", "ab", "a", std::string("\0\xff binary\n", 9),
                                   std::string(300, 'z')};
    int i = 0;
    for (const std::string &s : samples) {
        char *enc = nullptr;
        base64_enc(s.data(), &enc, s.size(), 0);
        put("corpus", "base64_dec", "enc-" + std::to_string(i++), enc != nullptr ? enc : "");
        free(enc);
    }
    put("corpus", "base64_dec", "stops-at-pad", "YWI=trailing");

    std::string z(1, 0);
    put("corpus", "nextline", "lines", std::string(1, 0) + '\1' + "first\n\nsecond line\nlast");
    put("corpus", "nextline", "small-buffer", std::string(1, 8) + '\0' + "short\nmuch longer line\nend\n");
    put("corpus", "nextline", "over-long", std::string(1, 0) + '\1' + std::string(13000, 'x') + "\nafter\n");

    char buf[BXR_AMOUNT_SIZE];
    for (uint64_t kb : {0ULL, 9999ULL, 10000ULL, 1999999ULL, 18446744073709551615ULL}) {
        bxr_amount(kb, buf);
        put("corpus", "bxr_parse_amount", "amount-" + std::to_string(kb), buf);
    }
    put("corpus", "bxr_parse_amount", "fraction", "1.25M");
    put("corpus", "bxr_parse_amount", "lower", "2mb");
    put("corpus", "bxr_parse_amount", "overflow", "18447E");

    put("corpus", "saveops", "renamed",
        "RENAMED_DIRECTORIES:index_lookup=on;BACKUPTIME:lookup_range=1/2/2020:3/4/2021");
    put("corpus", "saveops", "checkpoint",
        "\x01"
        "CHECKPOINT_BY_FILE:checkpoint_by_file=on;REQUESTED_LEVEL:level=Incr");
    put("corpus", "saveops", "pss", "PSS:timeout_mins=30;PSS:streams_per_ss=4;MODIFIED_ASOF_TIME:timeval=12");
}
