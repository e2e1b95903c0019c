// The packed form: round trips over every mode, encryption mode and the
// header-width sizes; the bytes checked against real peers (openssl enc,
// python3's zlib and lzo); the edge cases of when packing pays; and one table
// of damaged packed inputs, each refused cleanly.
#include "quillet/base/filepack.h"
#include "quillet/base/fileref.h"
#include "quillet/base/ustring.h"
#include "tests/quillet/io/filebytes.h"
#include "tests/quillet/io/shell.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sstream>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using kptest::content;
using kptest::mem;
using kptest::readfile;
using kptest::writefile;

// Random bytes serve both as keys and as content that a compressor cannot shorten. An empty
// request never reaches RAND_bytes.
std::string randombytes(size_t n)
{
    std::string s(n, '\0');
    if (n) RAND_bytes((unsigned char *)s.data(), (int)n);
    return s;
}

// Nine characters repeat without end, so both zlib and LZO find long matches. The result depends
// on n alone, so two calls with the same n give equal strings.
std::string compressible(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s.push_back((char)("garrison "[i % 9]));
    return s;
}

// A new random key of the length that the encryption mode asks for, such as 16 bytes for mode 2
// and 32 for mode 4. Two calls give different keys, so a test that wants to decrypt must keep the
// handle it encrypted with.
fileref testkey(int encmode)
{
    return mem(randombytes(pack_keylength(encmode)));
}

std::string hex(const std::string &s)
{
    static const char d[] = "0123456789abcdef";
    std::string r;
    // The loop variable has to be unsigned: a plain char from 0x80 up may be negative, and the
    // shift would then index before the table. 0xA5 gives "a5", high half first.
    for (unsigned char c : s) {
        r.push_back(d[c >> 4]);
        r.push_back(d[c & 15]);
    }
    return r;
}

} // namespace

TEST(filepack, Checksum64IsLittleEndianWordsXoredIntoTheLength)
{
    EXPECT_EQ(0u, checksum64("abc", 0));
    unsigned char b[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    uint64_t w0;
    memcpy(&w0, b, 8);
    // The first 9 is the length, w0 the eight-byte word, and the last 9 the single byte left over,
    // widened with zeros. The two nines cancel, so the expected value is w0 itself.
    EXPECT_EQ((uint64_t)9 ^ w0 ^ 9u, checksum64(b, 9));
}

TEST(filepack, RoundTripEveryModeEncmodeAndSize)
{
    kptest::logcapture log;
    // 65533 is the largest size the two-byte zlib header records and 65534 the first that needs
    // the wide one, so both sides of that border are packed and unpacked.
    for (size_t size : {0, 10, 11, 65533, 65534}) {
        for (bool squeezable : {true, false}) {
            std::string plain = squeezable ? compressible(size) : randombytes(size);
            for (int mode = 0; mode <= 4; mode++) {
                for (int enc = 0; enc <= 4; enc++) {
                    // The zlib form cannot be combined with encryption. compress returns false for
                    // that pair, which WhenPackingPays checks, so there is nothing to round trip
                    // here.
                    if (mode == 2 && enc != 0) continue;
                    SCOPED_TRACE(testing::Message() << "size=" << size << " mode=" << mode << " enc=" << enc
                                                    << " squeezable=" << squeezable);
                    fileref key = enc ? testkey(enc) : fileref();
                    fileref f = mem(plain);
                    bool compressed = false;
                    ASSERT_TRUE(f.compress(100, 0, mode, enc, compressed, key));
                    // With neither compression nor encryption the content stays as it was, without
                    // a header, so there is no packed form to give to ucompress.
                    if (mode == 0 && enc == 0) {
                        EXPECT_EQ(plain, content(f));
                        continue;
                    }
                    if (enc != 0) {
                        EXPECT_EQ(enc, f.is_encrypted());
                        // The guard matters for empty content: find reports an empty string at
                        // position 0 of any string, and the check would fail although nothing
                        // leaked through.
                        if (plain.size() >= 16) {
                            EXPECT_EQ(std::string::npos, content(f).find(plain));
                        }
                    }
                    ASSERT_TRUE(f.ucompress(key));
                    EXPECT_EQ(plain, content(f));
                }
            }
        }
    }
}

TEST(filepack, WhenPackingPays)
{
    kptest::logcapture log;
    // Starts as true so that the first EXPECT_FALSE proves that compress wrote the flag.
    bool compressed = true;
    // Incompressible data with LZO and 90 percent: the marked form.
    std::string noise = randombytes(5000);
    fileref f = mem(noise);
    // 90 percent of 5000 bytes allows 4500, which random data cannot reach. The content is then
    // stored as it is behind a four-byte mark. The call still succeeds, and only the flag tells
    // that nothing was compressed.
    ASSERT_TRUE(f.compress(90, 0, 3, 0, compressed, fileref()));
    EXPECT_FALSE(compressed);
    EXPECT_EQ(std::string("\x02\x00\xdd\x71", 4) + noise, content(f));
    // LZO with percent 1 on 1000 bytes: limit 10 < 17, marked form.
    f = mem(compressible(1000));
    ASSERT_TRUE(f.compress(1, 0, 3, 0, compressed, fileref()));
    EXPECT_EQ(1004u, f.size());
    // Empty content with LZO: 4 bytes.
    f = mem("");
    ASSERT_TRUE(f.compress(100, 0, 3, 0, compressed, fileref()));
    EXPECT_EQ(4u, f.size());
    // zlib with encryption: code -1.
    f = mem(compressible(100));
    EXPECT_FALSE(f.compress(100, 0, 2, 1, compressed, testkey(1)));
    EXPECT_TRUE(log.has("fileref::compress(100,0,2,1) on 100 bytes failed with code -1"));
    // zlib of 10 compressible bytes fails after the small-size line; 15 succeed.
    f = mem(std::string(10, 'a'));
    // 1000 percent of 10 bytes allows 100, so the percentage leaves ample room for the overhead of
    // a zlib stream in this call and in the one with 15 bytes.
    EXPECT_FALSE(f.compress(1000, 0, 2, 0, compressed, fileref()));
    EXPECT_TRUE(log.has("zlib_compress: srcsize=10"));
    f = mem(std::string(15, 'a'));
    EXPECT_TRUE(f.compress(1000, 0, 2, 0, compressed, fileref()));
    EXPECT_TRUE(compressed);
    EXPECT_TRUE(log.has("zlib_compress: srcsize=15"));
    // Header widths of the zlib form.
    f = mem(compressible(65533));
    ASSERT_TRUE(f.compress(100, 0, 2, 0, compressed, fileref()));
    // The size is stored low byte first: 65533 is 0xFFFD, so the bytes are fd and ff. The casts
    // keep a signed char from spreading its sign bit over the sum.
    EXPECT_EQ(65533, (unsigned char)content(f)[0] | (unsigned char)content(f)[1] << 8);
    f = mem(compressible(65534));
    ASSERT_TRUE(f.compress(100, 0, 2, 0, compressed, fileref()));
    // Two zero bytes announce the wide header, and four bytes with the size follow, low byte
    // first: fe ff 00 00 is 65534.
    EXPECT_EQ(std::string("\0\0\xfe\xff\0\0", 6), content(f).substr(0, 6));
    // No unpacked fallback: content that does not shrink fails.
    packoptions::nofallback = true;
    f = mem(noise);
    EXPECT_FALSE(f.compress(90, 0, 3, 0, compressed, fileref()));
    // The option is shared by the whole program, so it has to be put back. Left on, later tests
    // that count on the marked form would fail. The check above is an EXPECT so that a failure
    // there still gets to this line.
    packoptions::nofallback = false;
    // A key of the wrong length is refused by the writer too.
    f = mem(noise);
    // Mode 2 takes 16 bytes, and the key made for mode 4 has 32.
    EXPECT_FALSE(f.compress(90, 0, 3, 2, compressed, testkey(4)));
}

TEST(filepack, KeyLengthAndChecksumAreChecked)
{
    kptest::logcapture log;
    fileref key = testkey(2);
    fileref f = mem(compressible(3000));
    bool compressed;
    ASSERT_TRUE(f.compress(100, 0, 3, 2, compressed, key));
    // A second handle on the packed form, so that the next attempt begins from it again, whatever
    // the refused call left in f.
    fileref packed = f;
    EXPECT_FALSE(f.ucompress(testkey(4)));
    EXPECT_TRUE(log.has("fileref::ucompress: encryption mode=2, decryption key length = 32 bytes, not 16"));
    f = packed;
    EXPECT_FALSE(f.ucompress(fileref()));
    EXPECT_TRUE(log.has("yet no decrypt key provided"));

    // Checksum altered: refused; checksum 0: unpacked unchecked.
    {
        std::string plain = compressible(3000);
        f = mem(plain);
        ASSERT_TRUE(f.compress(100, 0, 3, 0, compressed, fileref()));
        std::string bytes = content(f);
        // The checksum fills bytes 8 to 15 of the full header, so this changes one bit of it and
        // leaves sizes, modes and payload alone.
        bytes[9] ^= 1;
        f = mem(bytes);
        EXPECT_FALSE(f.ucompress(fileref()));
        EXPECT_TRUE(log.has("lzo_uncompress: CHECKSUM mismatch!"));
        // All eight bytes are cleared, including the one altered above. The payload was never
        // touched, so unpacking must still give the plain content.
        memset(&bytes[8], 0, 8);
        f = mem(bytes);
        EXPECT_TRUE(f.ucompress(fileref()));
        EXPECT_EQ(plain, content(f));
    }
    // An encrypted-only form whose header checksum was altered.
    fileref k1 = testkey(1);
    f = mem("some plain text that is encrypted only");
    ASSERT_TRUE(f.compress(100, 0, 0, 1, compressed, k1));
    std::string bytes = content(f);
    // The encrypted-only form has its checksum at offset 8 as well. Key and ciphertext stay good,
    // so the refusal comes from the checksum.
    bytes[8] ^= 0x40;
    f = mem(bytes);
    EXPECT_FALSE(f.ucompress(k1));
    EXPECT_TRUE(log.has("decrypt_only: CHECKSUM mismatch!"));
}

TEST(filepack, CipherMatchesOpensslEnc)
{
    kptest::tempdir dir;
    kptest::logcapture log;
    // Indexed by the encryption mode. Entry 0 stands for no encryption and is not reached, as the
    // loop starts at 1.
    const char *names[] = {"", "aes-128-ecb", "aes-128-cbc", "aes-256-ecb", "aes-256-cbc"};
    for (int enc = 1; enc <= 4; enc++) {
        // The sizes lie around the 16-byte AES block. openssl enc pads by default and adds a whole
        // block to input that already ends on a block border, so 0, 15, 16 and 1000 bytes become
        // 16, 16, 32 and 1008. Equal output therefore shows equal padding too.
        for (size_t size : {0, 15, 16, 1000}) {
            SCOPED_TRACE(testing::Message() << "enc=" << enc << " size=" << size);
            std::string plain = randombytes(size);
            fileref key = testkey(enc);
            fileref dst;
            ASSERT_GE(fileref::encrypt(mem(plain), dst, enc, key), 0);
            std::string in = dir.file("in"), out = dir.file("out");
            writefile(in, plain);
            int rc = 0;
            // The cbc modes agree with openssl only if encrypt starts its chain from the same iv
            // as given here, so the two must be changed together. The ecb modes do not use an iv.
            kptest::shell("openssl enc -" + std::string(names[enc]) + " -K " + hex(content(key)) +
                              " -iv 4b19e07a53c2f86d1e94a7305bd8c261 -in " + in + " -out " + out,
                          &rc);
            // The directory is shared by all rounds, so after a failed command the file read next
            // could be the output of the round before.
            ASSERT_EQ(0, rc);
            EXPECT_EQ(readfile(out), content(dst));
            fileref back;
            ASSERT_GE(fileref::decrypt(dst, back, enc, key), 0);
            EXPECT_EQ(plain, content(back));
        }
    }
    // No mode is assumed for an unknown value.
    fileref dst;
    EXPECT_EQ(-2, fileref::encrypt(mem("abc"), dst, 7, testkey(4)));
    dst.create_filemem(4);
    // Mode and key are valid here, so the refusal is due to the destination, which already holds
    // an object. This is why the loop above takes a new empty handle for each result.
    EXPECT_EQ(-1, fileref::encrypt(mem("abc"), dst, 1, testkey(1)));
}

TEST(filepack, PythonDecodesZlibAndLzoForms)
{
    kptest::tempdir dir;
    kptest::logcapture log;
    // More than 65533 bytes, so the zlib form gets the wide header that the script expects: a zero
    // marker, then 70000.
    std::string plain = compressible(70000);
    bool compressed;
    fileref z = mem(plain), l = mem(plain);
    ASSERT_TRUE(z.compress(100, 9, 2, 0, compressed, fileref()));
    ASSERT_TRUE(l.compress(100, 0, 3, 0, compressed, fileref()));
    writefile(dir.file("plain"), plain);
    writefile(dir.file("z"), content(z));
    writefile(dir.file("l"), content(l));
    std::string script = dir.file("check.py");
    // The "<" in the struct formats means little-endian without padding, so "HIBBQ" takes
    // 2+4+1+1+8 = 16 bytes and the LZO payload starts at 16. That payload is a bare LZO block: the
    // False tells the decoder that no header of its own precedes it, and it then needs the
    // original size for its buffer.
    writefile(script, "import sys, zlib, lzo, struct\n"
                      "d = sys.argv[1]\n"
                      "plain = open(d + '/plain', 'rb').read()\n"
                      "z = open(d + '/z', 'rb').read()\n"
                      "assert struct.unpack('<HI', z[:6]) == (0, len(plain))\n"
                      "assert zlib.decompress(z[6:]) == plain\n"
                      "l = open(d + '/l', 'rb').read()\n"
                      "fmt, orig, cm, em, ck = struct.unpack('<HIBBQ', l[:16])\n"
                      "assert (fmt, orig, cm, em) == (1, len(plain), 3, 0)\n"
                      "assert lzo.decompress(l[16:], False, orig) == plain\n"
                      "print('ok')\n");
    int rc = 0;
    std::string out = kptest::shell("/usr/bin/python3 " + script + " " + dir.path(), &rc);
    // A failed assertion in the script ends Python with a nonzero code, and "ok" is printed after
    // the last one.
    EXPECT_EQ(0, rc) << out;
    EXPECT_EQ("ok", out);
}

TEST(filepack, DamagedInputIsRefused)
{
    kptest::logcapture log;
    bool compressed;
    fileref key = testkey(4);
    std::string plain = compressible(5000);
    fileref f = mem(plain);
    ASSERT_TRUE(f.compress(100, 0, 3, 0, compressed, fileref()));
    std::string lzo = content(f);
    f = mem(plain);
    ASSERT_TRUE(f.compress(100, 0, 3, 4, compressed, key));
    std::string enclzo = content(f);
    f = mem(plain);
    ASSERT_TRUE(f.compress(100, 0, 2, 0, compressed, fileref()));
    std::string zl = content(f);
    // Overwrites bytes in a copy and keeps the length as long as the range lies inside the string.
    // Replacements with zero bytes need an explicit length, since a plain literal would end at the
    // first zero.
    auto with = [](std::string s, size_t at, std::string bytes) {
        return s.replace(at, bytes.size(), bytes);
    };

    // In the full form the original size is at offset 2, the compression mode at 6, the encryption
    // mode at 7 and the payload at 16. "origsize larger" writes 10 27 00 00, which is 10000 for
    // content of 5000 bytes. Cutting 5 bytes from the ciphertext leaves a length that is no
    // multiple of the AES block.
    struct damaged {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"one byte", std::string("\x01", 1)},
        {"full form shorter than its header", lzo.substr(0, 15)},
        {"full form header only, LZO", lzo.substr(0, 16)},
        {"LZO payload cut", lzo.substr(0, lzo.size() / 2)},
        {"LZO payload garbage", with(lzo, 16, std::string(40, '\xff'))},
        {"origsize larger than the data", with(lzo, 2, std::string("\x10\x27\0\0", 4))},
        {"origsize 4 GiB", with(lzo, 2, std::string("\xff\xff\xff\xff", 4))},
        {"origsize 0", with(lzo, 2, std::string("\0\0\0\0", 4))},
        {"full form claims zlib", with(lzo, 6, "\x02")},
        {"unknown compressmode", with(lzo, 6, "\x09")},
        {"unknown encmode", with(lzo, 7, "\x07")},
        {"ciphertext cut", enclzo.substr(0, enclzo.size() - 5)},
        {"ciphertext flipped", with(enclzo, enclzo.size() - 1, std::string(1, enclzo.back() ^ 1))},
        {"marked form too short", std::string("\x02\x00\xdd", 3)},
        {"zlib stream cut", zl.substr(0, zl.size() / 2)},
        {"zlib stream garbage", with(zl, 2, std::string(20, '\x55'))},
        {"zlib size header short", std::string("\0\0\x10", 3)},
        {"zlib wide header below 65534", std::string("\0\0\x10\0\0\0xxxxxxxx", 14)},
        {"zlib origsize 4 GiB", std::string("\0\0\xff\xff\xff\xffxxxxxxxx", 14)},
        {"zlib size header only", std::string("\x10\x00", 2)},
    };
    for (const damaged &c : cases) {
        SCOPED_TRACE(c.what);
        fileref d = mem(c.bytes);
        // The key that fits the encrypted cases goes to all of them, so no refusal can be blamed
        // on a missing key.
        EXPECT_FALSE(d.ucompress(key));
    }
    // A caller's bound below the recorded size is refused.
    f = mem(lzo);
    // The recorded size is 5000: a bound of 4999 refuses it, and 5000 is allowed because the bound
    // is inclusive.
    EXPECT_FALSE(f.ucompress(fileref(), 4999));
    f = mem(lzo);
    EXPECT_TRUE(f.ucompress(fileref(), 5000));
    // The bound holds as well for the forms that store the content plain:
    // the marked form and the encrypted-only full form.
    for (int encmode : {0, 2}) {
        SCOPED_TRACE(encmode);
        // Without encryption, zlib at 50 percent would have to bring 3000 random bytes down to
        // 1500, which fails and leads to the marked form. With encryption, mode 0 gives the
        // encrypted-only form.
        int compressmode = encmode ? 0 : 2;
        fileref k = encmode ? testkey(encmode) : fileref();
        fileref p = mem(randombytes(3000));
        bool shrunk = false;
        ASSERT_TRUE(p.compress(50, 0, compressmode, encmode, shrunk, k));
        std::string packed = content(p);
        fileref q = mem(packed);
        EXPECT_FALSE(q.ucompress(k, 2999));
        q = mem(packed);
        EXPECT_TRUE(q.ucompress(k, 3000));
        EXPECT_EQ(3000u, q.size());
    }

    // is_encrypted on short and unknown forms.
    EXPECT_EQ(-1, fileref().is_encrypted());
    // The negative answers tell the reasons apart: no content, a full form cut inside its 16-byte
    // header, an unknown form, and an unknown encryption mode.
    EXPECT_EQ(-2, mem(lzo.substr(0, 10)).is_encrypted());
    EXPECT_EQ(-3, mem("\x07\x00zz").is_encrypted());
    EXPECT_EQ(-4, mem(with(enclzo, 7, "\x09")).is_encrypted());
    EXPECT_EQ(2, mem(std::string("\x03\x00\x00\x02", 4)).is_encrypted());
    EXPECT_EQ(0, mem(std::string("\x02\x00\xdd\x71", 4)).is_encrypted());
}

TEST(filepack, TracesNeverShowKeyOrPlaintext)
{
    kptest::logcapture log;
    packoptions::enctrace = packoptions::datadump = packoptions::lzotrace = true;
    fileref key = testkey(2);
    std::string plain = "PLAINTEXT-PAYLOAD-" + randombytes(200);
    fileref f = mem(plain);
    bool compressed;
    ASSERT_TRUE(f.compress(100, 0, 0, 2, compressed, key));
    ASSERT_TRUE(f.ucompress(key));
    packoptions::enctrace = packoptions::datadump = packoptions::lzotrace = false;
    EXPECT_EQ(plain, content(f));
    // These two lines prove that tracing was on for both directions. Without them the checks for
    // absent text below would also pass on an empty log.
    EXPECT_TRUE(log.has("encrypt IN, mode=2"));
    EXPECT_TRUE(log.has("Decrypt OUT"));
    EXPECT_FALSE(log.has("PLAINTEXT"));
    std::string hexkey = hex(content(key));
    // The key is searched for as lower-case hex, 32 digits for its 16 bytes, the way a dump would
    // print it.
    for (const std::string &l : log.lines)
        EXPECT_EQ(std::string::npos, l.find(hexkey));
}
