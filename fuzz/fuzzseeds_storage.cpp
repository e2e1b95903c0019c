// Seeds of the storage layer's text readers, made by its own writers.
#include "bxr/lib/media/mmd_rec.h"
#include "bxr/lib/resdb/bxrtext.h"
#include "bxr/lib/storage/isave.h"
#include "bxr/lib/storage/libnm.h"
#include "rpc/lib/xdr.h"

#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

using putfn = void (*)(const char *kind, const char *target, const std::string &name,
                       const std::string &bytes);

namespace
{

// Writes the value most significant byte first, whatever the host's byte order: 36864 (0x9000)
// becomes 00 00 90 00.
std::string be32(uint32_t v)
{
    return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
}

// One immediate record (or the end, type 0) behind its boolean, as the daemon's reply carries it.
std::string irecord(int type, uint32_t idx, uint32_t off, uint32_t len, const std::string &bytes)
{
    // The 64 bytes beyond the payload must hold the boolean, the record's fixed fields and XDR's
    // padding, so a field added to the record has to fit there too.
    std::vector<char> buf(bytes.size() + 64);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
    // Type 0 stops after this: only the false boolean is encoded, which ends the list.
    bool_t more = type != 0;
    __krzm_xdr_bool(&x, &more);
    if (more) {
        ichunk_recitem r;
        memset(&r, 0, sizeof r);
        r.item = 1;
        r.type = type;
        r.ichunk = {ICHUNK_DATA, idx, off, len};
        r.chunk.chunk_len = (uint32_t)bytes.size();
        // The same XDR struct serves decoding, hence the non-const pointer; encoding only reads
        // the bytes.
        r.chunk.chunk_val = const_cast<char *>(bytes.data());
        xdr_ichunk_recitem(&x, &r);
    }
    // The stream position is the count of bytes encoded, so the unused slack is cut off.
    return std::string(buf.data(), xdr_getpos(&x));
}

// The chunk file image of the immediate reader's target: header at 64, eight 4 KiB slots at 4096.
std::string ichunk_image(uint32_t nslots)
{
    std::string img(4096 + 8 * 4096, '\0');
    // These words go in as raw host-order bytes, unlike the big-endian words ahead of the image.
    // Only the slot count varies between seeds.
    const uint32_t words[6] = {1, 4096, 4096, nslots, 8, 8};
    for (int i = 0; i < 6; i++)
        img.replace(64 + 4 * i, 4, std::string((const char *)&words[i], 4));
    // All eight slots get an owner and data even when nslots is smaller. With a count of 2, slot 5
    // still has text at 4096 + 5 * 4096 + 16, so only the count rules it out.
    for (uint32_t i = 0; i < 8; i++) {
        uint32_t owner = 9;
        img.replace(64 + 4 * (ICHDR_OWNER + i), 4, std::string((const char *)&owner, 4));
        // The text is exactly 24 bytes: 18 of prefix, one digit, five dots. A longer one would
        // grow the image and shift the slots after it.
        img.replace(4096 + 4096 * i + 16, 24, "slot data of slot " + std::to_string(i) + ".....");
    }
    return img;
}

void ichunkseeds(putfn put)
{
    const uint32_t size = 4096 + 8 * 4096;
    // Four big-endian words come before the image; the last is the image's length, which marks
    // where the records begin.
    auto input = [&](uint32_t nslots, const std::string &records) {
        std::string img = ichunk_image(nslots);
        return be32(size) + be32(64) + be32(0) + be32((uint32_t)img.size()) + img + records;
    };
    put("corpus", "ichunk_table", "pieces",
        input(8, irecord(2, 0, 16, 24, "") + irecord(4, 0, 0, 0, "") + irecord(3, 0, 0, 0, "inline bytes") +
                     irecord(2, 7, 16, 24, "") + irecord(0, 0, 0, 0, "")));
    put("corpus", "ichunk_table", "releases",
        input(8, irecord(4, 0, 0, 0, "") + irecord(2, 3, 0, 4096, "") + irecord(4, 0, 0, 0, "") +
                     irecord(0, 0, 0, 0, "")));
    put("corpus", "ichunk_table", "inline-only",
        input(8, irecord(3, 0, 0, 0, std::string(5000, 'i')) + irecord(0, 0, 0, 0, "")));
    put("corpus", "ichunk_table", "slot-past-count",
        input(2, irecord(2, 5, 0, 8, "") + irecord(0, 0, 0, 0, "")));
    // Offset 4000 plus length 200 ends at 4200, which is 104 bytes beyond the 4096-byte slot
    // although the slot itself exists.
    put("corpus", "ichunk_table", "piece-past-slot",
        input(8, irecord(2, 1, 4000, 200, "") + irecord(0, 0, 0, 0, "")));
}

} // namespace

// Each put names a kind, a target and a seed. The chunk, base64 and amount seeds come from the
// library's encoders, so they follow its format when it changes; the other texts are spelled out
// here.
void storageseeds(putfn put)
{
    ichunkseeds(put);

    // Lengths 3, 2 and 1 give the three base64 endings: no pad, one and two. The binary sample
    // needs its explicit length because it starts with a NUL.
    const std::string samples[] = {"abc", "ab", "a", std::string("\0\xff binary\n", 9),
                                   std::string(300, 'z')};
    int i = 0;
    for (const std::string &s : samples) {
        // The encoder allocates the text and this loop frees it; a null result becomes an empty
        // seed.
        char *enc = nullptr;
        base64_enc(s.data(), &enc, s.size(), 0);
        put("corpus", "base64_dec", "enc-" + std::to_string(i++), enc != nullptr ? enc : "");
        free(enc);
    }
    put("corpus", "base64_dec", "stops-at-pad", "YWI=trailing");

    std::string z(1, 0);
    // Two bytes precede the text. The zero is built with a count because a literal would end at
    // it.
    put("corpus", "nextline", "lines", std::string(1, 0) + '\1' + "first\n\nsecond line\nlast");
    put("corpus", "nextline", "small-buffer", std::string(1, 8) + '\0' + "short\nmuch longer line\nend\n");
    put("corpus", "nextline", "over-long", std::string(1, 0) + '\1' + std::string(13000, 'x') + "\nafter\n");

    char buf[BXR_AMOUNT_SIZE];
    // 9999 and 10000 lie on either side of a digit change, and the last value is the largest
    // 64-bit one. The ULL suffixes give the list a single type, which the loop needs.
    for (uint64_t kb : {0ULL, 9999ULL, 10000ULL, 1999999ULL, 18446744073709551615ULL}) {
        bxr_amount(kb, buf);
        put("corpus", "bxr_parse_amount", "amount-" + std::to_string(kb), buf);
    }
    put("corpus", "bxr_parse_amount", "fraction", "1.25M");
    put("corpus", "bxr_parse_amount", "lower", "2mb");
    put("corpus", "bxr_parse_amount", "overflow", "18447E");

    put("corpus", "saveops", "renamed",
        "RENAMED_DIRECTORIES:index_lookup=on;BACKUPTIME:lookup_range=1/2/2020:3/4/2021");
    // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
    // the C of CHECKPOINT is one.
    put("corpus", "saveops", "checkpoint",
        "\x01"
        "CHECKPOINT_BY_FILE:checkpoint_by_file=on;REQUESTED_LEVEL:level=Incr");
    put("corpus", "saveops", "pss", "PSS:timeout_mins=30;PSS:streams_per_ss=4;MODIFIED_ASOF_TIME:timeval=12");

    // The gateway options file has no writer of ours: short files as an administrator writes them.
    put("corpus", "nm_config", "options", "--chunkTransferAttempts=12\nserverDiscoveryPort=8443\n");
    put("corpus", "nm_config", "one-line", "readCacheSizeMb=512 writeBehind=true\tlogLevel=3");
    put("corpus", "nm_config", "second-equals", "proxy=host=ignored\n");
    put("corpus", "nm_config", "refused-then-more", "a=1\nrefuse=1\nnever=read\n");
    // The length is derived from the limit, so the value stays too long if the limit changes; the
    // option after it shows how reading goes on.
    put("regressions", "nm_config", "word-longer-than-an-option",
        "k=" + std::string(NMCL_OPTION_MAX + 10, 'v') + "\nafter=1\n");
    put("regressions", "nm_config", "no-key-no-value", "=\n--=x\nkey=\nnoequals\n--\n");
    // The count of 12 covers both embedded NULs and the newline; without it the string would end
    // after "ke".
    put("regressions", "nm_config", "nul-in-word", std::string("ke\0y=va\0lue\n", 12));
}
