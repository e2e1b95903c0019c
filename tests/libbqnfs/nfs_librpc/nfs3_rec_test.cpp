// The plain records of NFS version 3 on the wire: every record of one table
// keeps the bytes its hand-written filter wrote (tests/support/xdrwire.h).
#include "libbqnfs/nfs_librpc/nfs3_prot.h"
#include "tests/support/xdrwire.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// Handles of one, an odd and the largest length, and an empty one.
struct fixtures {
    // The arrays are declared ahead of the handles that point into them. A copy of this struct
    // would still point at the first one's bytes. The byte 0xfe has its top bit set, so a filter
    // that extended the sign would show up in the hex.
    char b64[NFS3_FHSIZE], b7[7] = {1, 2, 3, 4, 5, 6, 7}, b1[1] = {(char)0xfe};
    nfs_fh3 big = {NFS3_FHSIZE, b64}, odd = {7, b7}, one = {1, b1}, none = {0, nullptr};
    fattr3 fa = {NF3DIR,
                 0755,
                 3,
                 1000,
                 100,
                 1ull << 40,
                 8192,
                 {8, 1},
                 0xabcdef,
                 77,
                 {1700000000, 999999999},
                 {1, 2},
                 {0xffffffffu, 0}};
    wcc_attr wa = {12345, {7, 8}, {9, 10}};
    diropargs3 da = {odd, (char *)"name.txt"}, dempty = {none, (char *)""};

    fixtures()
    {
        // The values wrap at 256: index 51 gives 255 and index 52 gives 260, stored as 4. That is
        // the "ff04" in the expected texts.
        for (unsigned i = 0; i < sizeof b64; i++)
            b64[i] = char(i * 5);
    }
};

TEST(Nfs3Records, EveryRecordKeepsItsBytes)
{
    static fixtures f;
    std::vector<xdrwire::row> rows;
    ROW(nfstime3, ARGS({0x80000000u, 1}), "8000000000000001");
    ROW(specdata3, ARGS({259, 0xffffffffu}), "00000103ffffffff");
    // Numbers go out high byte first, 64-bit ones in eight bytes: the size 1ull << 40 becomes
    // 0000010000000000. Mode 0755 is 1ed.
    ROW(fattr3, ARGS(f.fa),
        "00000002000001ed00000003000003e80000006400000100000000000000000000002000000000080000000100000000"
        "00abcdef000000000000004d6553f1003b9ac9ff0000000100000002ffffffff00000000");
    ROW(wcc_attr, ARGS(f.wa), "00000000000030390000000700000008000000090000000a");
    // Variable data carries a length word and is padded to a multiple of four. The 7-byte handle
    // gets one zero byte, and the 8-byte name gets none.
    ROW(diropargs3, ARGS(f.da), "000000070102030405060700000000086e616d652e747874");
    // Empty data is a zero length word and nothing more, and the handle's null pointer is fine at
    // length 0.
    ROW(diropargs3, ARGS(f.dempty), "0000000000000000");
    ROW(GETATTR3args, ARGS({f.big}),
        "0000004000050a0f14191e23282d32373c41464b50555a5f64696e73787d82878c91969ba0a5aaafb4b9bec3c8cdd2d7"
        "dce1e6ebf0f5faff04090e13181d22272c31363b");
    ROW(LOOKUP3args, ARGS({f.da}), "000000070102030405060700000000086e616d652e747874");
    // The single handle byte is followed by three zero bytes. The access bits 1 and 0x20 combine
    // to 0x21.
    ROW(ACCESS3args, ARGS({f.one, ACCESS3_READ | ACCESS3_EXECUTE}), "00000001fe00000000000021");
    // The offset 1ull << 33 needs more than 32 bits, so a filter that cut it short would write
    // zeros here.
    ROW(READ3args, ARGS({f.odd, 1ull << 33, 65536}), "000000070102030405060700000000020000000000010000");
    ROW(REMOVE3args, ARGS({f.dempty}), "0000000000000000");
    // The second name has five bytes and needs three of padding, which ends the record.
    ROW(RENAME3args, ARGS({f.da, {f.big, (char *)"other"}}),
        "000000070102030405060700000000086e616d652e7478740000004000050a0f14191e23282d32373c41464b50555a5f"
        "64696e73787d82878c91969ba0a5aaafb4b9bec3c8cdd2d7dce1e6ebf0f5faff04090e13181d22272c31363b00000005"
        "6f74686572000000");
    // The cookie 99 is eight bytes ending in 63. The verifier after it has a fixed size, so its
    // eight bytes follow with no length word.
    ROW(READDIR3args, ARGS({f.one, 99, {1, 2, 3, 4, 5, 6, 7, 8}, 8192}),
        "00000001fe0000000000000000000063010203040506070800002000");
    ROW(READDIRPLUS3args, ARGS({f.big, 0, {0}, 4096, 32768}),
        "0000004000050a0f14191e23282d32373c41464b50555a5f64696e73787d82878c91969ba0a5aaafb4b9bec3c8cdd2d7"
        "dce1e6ebf0f5faff04090e13181d22272c31363b000000000000000000000000000000000000100000008000");
    ROW(FSSTAT3args, ARGS({f.none}), "00000000");
    ROW(FSINFO3args, ARGS({f.odd}), "000000070102030405060700");
    ROW(COMMIT3args, ARGS({f.one, 0, 0}), "00000001fe000000000000000000000000000000");
    xdrwire::run(rows);
}

} // namespace
