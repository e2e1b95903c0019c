// The compression module: options, the section wrapper and unwrappers against
// Python's zlib and the bzip2 tool both ways, the built-in coder, the chunk
// filter and the chunked-stream reader, and a tree saved compressed and
// encrypted, recovered and compared; damaged sections fail their file.
#include "agentbase/agentbus/progress.h"
#include "bxr/lib/idlist.h"
#include "bxr/lib/savestream.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/bxrcrypt.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmcompress.h"
#include "bxr/libasm/asmcrypt.h"
#include "bxr/libasm/asmmodules.h"
#include "bxr/libasm/asmrecover.h"
#include "bxr/libasm/asmwalk.h"
#include "liblocal/kp_blockcomp.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Runs cmd through the shell and collects its standard output byte for byte. The exit status is
// dropped, so a command that fails shows up only through missing or different output.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    // Appending by count keeps zero bytes, which the compressed output of the tools can contain.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    pclose(p);
    return out;
}

void put(const std::string &p, const std::string &bytes)
{
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string slurp(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads a big-endian 32-bit word; memcpy is used because the offset inside a stream need not be
// aligned.
uint32_t word(const char *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

// Builds repeatable text that compresses well. The index formula runs through 0 to 4 and starts
// again, for example (5 * 7 + 5 / 5) % 6 = 0, so the words repeat every 39 bytes and "garrison
// stream" occurs in each full round.
std::string text(size_t n)
{
    std::string s;
    const char *words[] = {"backup ", "restore ", "section ", "garrison ", "stream ", "data "};
    for (size_t i = 0; s.size() < n; i++)
        s += words[(i * 7 + i / 5) % 6];
    s.resize(n);
    return s;
}

// Fills the string from a linear congruential generator, so the same seed gives the same bytes in
// each run. Bits 16 to 23 are taken because the low bits of such a generator repeat after short
// periods.
std::string noise(size_t n, unsigned seed = 1)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        s[i] = (char)(seed >> 16);
    }
    return s;
}

// Selects the mode through the real option parser. The level is a global, so it is put back to -1
// first and no level from an earlier test carries over. A null opt passes no option list at all.
void set_mode(const char *opt)
{
    Compress_level = -1;
    const char *argv[] = {opt, nullptr};
    compressasm_options(opt != nullptr ? argv : nullptr);
}

// Wraps body (type 0x100) with the mode in force; the section (host-order header) or the input unchanged.
std::string wrap(const std::string &body, bool *wrapped)
{
    // Both buffers leave room for the 8-byte section header, and the output has 512 bytes more for
    // data that grows while it is being packed.
    std::vector<char> in(body.size() + 64, 0), out(body.size() + 512 + 64, 0);
    asdf_hdr *h = (asdf_hdr *)in.data();
    h->typevers = 0x100;
    h->length = (uint32_t)body.size();
    memcpy(in.data() + 8, body.data(), body.size());
    // The wrapper hands back its input pointer when it leaves the section alone, so comparing
    // pointers tells whether it compressed.
    asdf_hdr *r = compress_wrap(h, (asdf_hdr *)out.data(), nullptr, nullptr);
    *wrapped = r != h;
    return std::string((char *)r, 8 + r->length);
}

// Unwraps a compressed section; its body or "<null>", file status in *status.
std::string unwrap(const std::string &sect, int *status = nullptr)
{
    std::string copy = sect;
    asdf_hdr *h = (asdf_hdr *)copy.data();
    // The body starts with two big-endian words, the inner type and the original length. The
    // length word at offset 12 is read only if the body holds both words; a shorter body counts as
    // length 0.
    uint32_t ilen = h->length >= 8 ? word(copy.data() + 12) : 0;
    std::vector<char> out((size_t)ilen + 600, 0);
    asdf_hdr *o = (asdf_hdr *)out.data();
    // The header's length tells the unwrapper how much room follows it. The built-in mode gets 512
    // bytes more: for an original of 200 bytes that is 712, and with the 8-byte header 720 of the
    // 800 bytes allocated.
    o->length = ilen + (h->typevers == COMPRESS_MODE_BUILTIN ? 512 : 0);
    asmfile f = asmfile_init(1);
    asdf_hdr *r = compress_unwrap(h, copy.data() + 8, o, &f);
    if (status != nullptr) *status = f.status;
    if (r == nullptr) return "<null>";
    EXPECT_EQ(r->typevers, 0x100u);
    return std::string((char *)r + 8, r->length);
}

// Builds a compressed section by hand around data packed elsewhere. The header is in host order
// and the two prefix words in network order; 100 packed bytes give a length of 108 and 116 bytes
// in total.
std::string section_of(uint32_t type, const std::string &orig, const std::string &packed)
{
    std::string s(16, '\0');
    asdf_hdr *h = (asdf_hdr *)s.data();
    h->typevers = type;
    h->length = (uint32_t)packed.size() + 8;
    uint32_t w = htonl(0x100);
    memcpy(&s[8], &w, 4);
    w = htonl((uint32_t)orig.size());
    memcpy(&s[12], &w, 4);
    return s + packed;
}

} // namespace

TEST(AsmCompress, OptionTable)
{
    // A level may come before its mode, and the last mode named wins. Level 12 is out of range for
    // gzip and leaves 6, while the built-in mode takes 99999. An unknown option is reported and
    // changes neither mode nor level.
    struct {
        std::vector<const char *> args;
        uint32_t mode;
        int level;
        const char *message;
    } cases[] = {
        {{"-gzip", "-12"}, COMPRESS_MODE_GZIP, 6, "illegal compression level ignored"},
        {{"-bzip2"}, COMPRESS_MODE_BZIP2, 0, nullptr},
        {{"-3", "-gzip"}, COMPRESS_MODE_GZIP, 3, nullptr},
        {{"-gzip", "-bzip2"}, COMPRESS_MODE_BZIP2, 0, nullptr},
        {{"-gzip", "-fast"}, COMPRESS_MODE_BUILTIN, -1, "ignoring bad ASM option '-fast'"},
        {{"-default", "-99999"}, COMPRESS_MODE_BUILTIN, 99999, nullptr},
        {{}, COMPRESS_MODE_BUILTIN, -1, nullptr},
    };
    for (auto &c : cases) {
        // The parser finds the end of the options by a null pointer, so each list needs one, the
        // empty list too.
        c.args.push_back(nullptr);
        Compress_level = -1;
        testing::internal::CaptureStderr();
        compressasm_options(c.args.data());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(Compress_mode, c.mode) << c.args[0];
        EXPECT_EQ(Compress_level, c.level) << c.args[0];
        if (c.message != nullptr) {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
    }
    // the registry applies the wrapper to sections of 128 bytes or more
    const asdf_wrapper_desc *d = asm_find_wrapper("compressasm");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->wrap, compress_wrap);
    EXPECT_FALSE(asm_wrapper_applies(d, 127));
    EXPECT_TRUE(asm_wrapper_applies(d, 128));
    EXPECT_EQ(asm_find_proto("compressasm")->query, compressasm_query);

    // the query handler takes the options that follow the module's name in the identifier list
    idlist *ids = nullptr, **tail = &ids;
    // Options count only between the module's name and the next word that is not an option: "skip"
    // ends them, so the later -gzip leaves bzip2 and level 100 in force.
    for (const char *t : {"uasm", "compressasm", "-bzip2", "-100", "skip", "-gzip"}) {
        *tail = idalloc(t);
        // tail points at the link to fill next, so the first element needs no special case.
        tail = &(*tail)->next;
    }
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{};
    ctx.ids = ids;
    sv.ctx = &ctx;
    EXPECT_EQ(compressasm_query(&sv, nullptr), 1);
    EXPECT_EQ(Compress_mode, COMPRESS_MODE_BZIP2);
    EXPECT_EQ(Compress_level, 100);
    idlistfree(ids);
}

TEST(AsmCompress, GzipSectionsAgainstPythonZlib)
{
    kptest::tempdir d;
    set_mode("-gzip");
    std::string orig = text(20000);
    bool wrapped = false;
    std::string s = wrap(orig, &wrapped);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(((asdf_hdr *)s.data())->typevers, COMPRESS_MODE_GZIP);
    EXPECT_EQ(word(s.data() + 8), 0x100u);
    EXPECT_EQ(word(s.data() + 12), (uint32_t)orig.size());
    // The first 16 bytes are the section header and the two prefix words; what follows must be a
    // complete zlib stream that another reader accepts.
    put(d.path() + "/z", s.substr(16));
    put(d.path() + "/orig", orig);
    // ours decompressed by Python
    EXPECT_EQ(run("python3 -c \"import "
                  "sys,zlib;sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1],'rb').read()))\" " +
                  d.path() + "/z"),
              orig);
    // Python's compressed by us
    std::string py =
        run("python3 -c \"import "
            "sys,zlib;sys.stdout.buffer.write(zlib.compress(open(sys.argv[1],'rb').read(),9))\" " +
            d.path() + "/orig");
    // A round trip through our own code alone would miss an error made the same way in both
    // directions, so data packed by Python is unwrapped too.
    EXPECT_EQ(unwrap(section_of(COMPRESS_MODE_GZIP, orig, py)), orig);
    EXPECT_EQ(unwrap(s), orig);
    // incompressible data stays as it is
    s = wrap(noise(4000), &wrapped);
    EXPECT_FALSE(wrapped);
}

TEST(AsmCompress, Bzip2SectionsAgainstTheTool)
{
    kptest::tempdir d;
    set_mode("-bzip2");
    std::string orig = text(30000);
    bool wrapped = false;
    std::string s = wrap(orig, &wrapped);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(((asdf_hdr *)s.data())->typevers, COMPRESS_MODE_BZIP2);
    put(d.path() + "/b.bz2", s.substr(16));
    EXPECT_EQ(run("bzip2 -dc " + d.path() + "/b.bz2"), orig);
    put(d.path() + "/orig", orig);
    // The tool's output is wrapped in a hand-built section, which shows that the unwrapper accepts
    // bzip2 data it did not write itself.
    std::string tool = run("bzip2 -c " + d.path() + "/orig");
    EXPECT_EQ(unwrap(section_of(COMPRESS_MODE_BZIP2, orig, tool)), orig);
    EXPECT_EQ(unwrap(s), orig);
}

TEST(AsmCompress, BuiltinCoders)
{
    set_mode(nullptr);
    // The inputs cover a short text, one longer than 64 KiB, a single long run of one byte, and a
    // text whose tail hardly compresses.
    for (const std::string &orig :
         {text(200), text(70000), std::string(5000, 'a'), text(3000) + noise(300)}) {
        bool wrapped = false;
        std::string s = wrap(orig, &wrapped);
        ASSERT_TRUE(wrapped) << orig.size();
        EXPECT_EQ(((asdf_hdr *)s.data())->typevers, COMPRESS_MODE_BUILTIN);
        EXPECT_EQ(unwrap(s), orig);
        std::vector<char> old(orig.size() + 600);
        int n = builtin_compress_old(orig.data(), old.data(), (uint32_t)orig.size(), (uint32_t)old.size());
        // The older coder may refuse an input or fail to shrink it, so the round trip is checked
        // only when it produced something smaller.
        if (n > 0 && (size_t)n < orig.size()) {
            EXPECT_EQ(unwrap(section_of(COMPRESS_MODE_OLD, orig, std::string(old.data(), n))), orig);
        }
    }
    // refusals of the compressor
    std::vector<char> out(200);
    // Two limits are tested. An input of 34 bytes is too short whatever the room, and the output
    // needs 35 bytes more than the input: 165 + 35 fits into 200, 166 + 35 does not.
    EXPECT_EQ(builtin_compress(text(34).data(), out.data(), 34, 200), -1);
    EXPECT_EQ(builtin_compress(text(166).data(), out.data(), 166, 200), -1);
    EXPECT_GT(builtin_compress(text(165).data(), out.data(), 165, 200), 0);
}

TEST(AsmCompress, DamagedSectionsFailTheirFile)
{
    for (const char *opt : {"-gzip", "-bzip2", "-default"}) {
        set_mode(opt);
        std::string orig = text(10000);
        bool wrapped = false;
        std::string s = wrap(orig, &wrapped);
        ASSERT_TRUE(wrapped);
        // The two rows with a wrong recorded length start as intact copies and are patched below.
        // The two shortened rows get a matching header length, so the decoder meets the damage and
        // not a read past the string.
        struct {
            const char *what;
            std::string sect;
        } cases[] = {
            {"cut short", s.substr(0, s.size() - 20)},
            {"recorded length too large", s},
            {"recorded length too small", s},
            {"body shorter than its prefix", s.substr(0, 12)},
        };
        // The recorded original length is off by just one byte in each direction, so a decoder
        // that only checks for enough room would accept the smaller change of the two wrong ones.
        uint32_t w = htonl((uint32_t)orig.size() + 1);
        memcpy(&cases[1].sect[12], &w, 4);
        w = htonl((uint32_t)orig.size() - 1);
        memcpy(&cases[2].sect[12], &w, 4);
        ((asdf_hdr *)cases[0].sect.data())->length -= 20;
        ((asdf_hdr *)cases[3].sect.data())->length = 4;
        for (auto &c : cases) {
            int status = 0;
            testing::internal::CaptureStderr();
            std::string got = unwrap(c.sect, &status);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(got, "<null>") << opt << ": " << c.what;
            // Damage must do both: return no section and raise the file's status. A caller that
            // looks only at the status still learns of it.
            EXPECT_EQ(status, ASMFILE_WARNING) << opt << ": " << c.what;
        }
    }
}

namespace
{

// Runs the chunk filter over chunks in mode; the XDR stream's bytes, or "" when a call failed.
std::string filter_chunks(char mode, const std::vector<std::string> &chunks, int *last = nullptr)
{
    // The buffer is static and reused by each call; the result is copied out of it before
    // returning, so earlier results stay valid.
    static std::vector<char> buf(1 << 20);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    int r = 3;
    for (const std::string &c : chunks) {
        r = compress_filter(&x, mode, c.data(), (uint32_t)c.size(), "chunked");
        // Any result but 3 ends the run, and the caller can read that result through last.
        if (r != 3) break;
    }
    if (last != nullptr) *last = r;
    std::string out(buf.data(), xdr_getpos(&x));
    xdr_destroy(&x);
    return out;
}

// The (header byte, payload) pairs of a filter output.
std::vector<std::pair<int, std::string>> parse_chunks(const std::string &bytes)
{
    // Undoes the XDR framing: a true word, a length word, then the bytes padded to a multiple of
    // four. A payload of 5 bytes takes 8 + 8 = 16 bytes. Each chunk must hold at least its header
    // byte, because substr(1) throws on an empty string.
    std::vector<std::pair<int, std::string>> out;
    size_t at = 0;
    while (at + 8 <= bytes.size() && word(bytes.data() + at) == 1) {
        uint32_t n = word(bytes.data() + at + 4);
        std::string s = bytes.substr(at + 8, n);
        out.emplace_back((unsigned char)s[0], s.substr(1));
        at += 8 + (n + 3) / 4 * 4;
    }
    return out;
}

// The plain payloads of a recover-side filter output (no header byte).
std::vector<std::string> parse_plain(const std::string &bytes)
{
    // Recovered chunks carry no header byte, so the first byte that parse_chunks split off is data
    // and is put back in front.
    std::vector<std::string> out;
    for (auto &c : parse_chunks(bytes))
        out.push_back(std::string(1, (char)c.first) + c.second);
    return out;
}

} // namespace

TEST(AsmCompress, ChunkFilter)
{
    Quit = 0;
    set_mode("-gzip");
    // The filter remembers between calls whether the current file is still being compressed, so a
    // state left by another test has to be cleared first.
    compress_filter_reset();
    std::string a = text(8000), b = noise(8000), c = text(8000);
    // Four chunks go in and three come out, since the empty one only marks the end of the file and
    // writes nothing.
    auto got = parse_chunks(filter_chunks('s', {a, b, c, ""}));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first, 'x');
    // from the first chunk that did not shrink on, the file's chunks are stored
    EXPECT_EQ(got[1].first, 0);
    EXPECT_EQ(got[1].second, b);
    EXPECT_EQ(got[2].first, 0);
    EXPECT_EQ(got[2].second, c);
    // the empty chunk ended the file: the next file compresses again
    got = parse_chunks(filter_chunks('s', {c}));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, 'x');
    // The last run had no empty chunk to end its file, so the state is cleared by hand.
    compress_filter_reset();

    // the recover side decodes every header it knows
    std::string packed[3];
    const char *opts[] = {"-gzip", "-bzip2", "-default"};
    for (int i = 0; i < 3; i++) {
        set_mode(opts[i]);
        // The empty chunk ends the file for the filter, and the header byte is kept in front of
        // the packed data because the recover side picks the decoder by it.
        auto g = parse_chunks(filter_chunks('s', {a, ""}));
        ASSERT_EQ(g.size(), 1u);
        packed[i] = std::string(1, (char)g[0].first) + g[0].second;
        compress_filter_reset();
    }
    std::vector<char> old(9000);
    int n = builtin_compress_old(std::string(6000, 'r').data(), old.data(), 6000, 9000);
    ASSERT_GT(n, 0);
    // Header byte 127 selects the older coder, and header byte 0 marks a chunk stored without
    // compression.
    std::string oldchunk = std::string(1, (char)127) + std::string(old.data(), n);
    auto back = parse_plain(
        filter_chunks('r', {packed[0], packed[1], packed[2], oldchunk, std::string(1, '\0') + "as is"}));
    ASSERT_EQ(back.size(), 5u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(back[i], a) << i;
    EXPECT_EQ(back[3], std::string(6000, 'r'));
    EXPECT_EQ(back[4], "as is");
    // 'x' and 'y' chunks are plain zlib and bzip2 data, both ways
    kptest::tempdir d;
    put(d.path() + "/x", packed[0].substr(1));
    put(d.path() + "/y.bz2", packed[1].substr(1));
    put(d.path() + "/a", a);
    EXPECT_EQ(run("python3 -c \"import "
                  "sys,zlib;sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1],'rb').read()))\" " +
                  d.path() + "/x"),
              a);
    EXPECT_EQ(run("bzip2 -dc " + d.path() + "/y.bz2"), a);
    std::string pyx =
        run("python3 -c \"import "
            "sys,zlib;sys.stdout.buffer.write(zlib.compress(open(sys.argv[1],'rb').read(),1))\" " +
            d.path() + "/a");
    std::string tooly = run("bzip2 -c " + d.path() + "/a");
    // The header letters are put in front of data packed by the other tools, which must decode
    // like our own chunks.
    auto theirs = parse_plain(filter_chunks('r', {"x" + pyx, "y" + tooly}));
    ASSERT_EQ(theirs.size(), 2u);
    EXPECT_EQ(theirs[0], a);
    EXPECT_EQ(theirs[1], a);

    // a bad header and a damaged gzip chunk fail
    int last = 0;
    testing::internal::CaptureStderr();
    // The message prints the header byte in hexadecimal, and 'Q' is 0x51.
    filter_chunks('r', {"Qjunk"}, &last);
    EXPECT_EQ(last, 5);
    std::string bad = packed[0];
    // A byte in the middle of the packed data is changed, so the header is still valid and the
    // error has to come from the gzip decoder.
    bad[bad.size() / 2] ^= 0x55;
    filter_chunks('r', {bad}, &last);
    EXPECT_EQ(last, 5);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("decompress filter bad header 51"), std::string::npos) << err;
    EXPECT_NE(err.find("gzip decompression failed with error"), std::string::npos) << err;
}

TEST(AsmCompress, ChunkedStreamReader)
{
    kptest::tempdir d;
    std::vector<char> old(9000);
    std::string runs = std::string(3000, 'k') + "tail";
    int n = builtin_compress_old(runs.data(), old.data(), (uint32_t)runs.size(), 9000);
    ASSERT_GT(n, 0);
    std::string stored = "plain chunk data";
    // Encodes one file's chunks as the reader expects them: a true flag before each chunk and a
    // false flag after the last. One more flag behind the file shows later where the reader
    // stopped.
    auto encode = [](const std::vector<std::string> &chunks) {
        std::vector<char> buf(1 << 16);
        XDR x;
        __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
        for (const std::string &c : chunks) {
            bool_t t = 1;
            char *p = (char *)c.data();
            unsigned int len = (unsigned)c.size();
            __krzm_xdr_bool(&x, &t);
            __krzm_xdr_bytes(&x, &p, &len, 9000);
        }
        bool_t f = 0;
        __krzm_xdr_bool(&x, &f);
        bool_t marker = 1; // what follows the file
        __krzm_xdr_bool(&x, &marker);
        std::string out(buf.data(), xdr_getpos(&x));
        xdr_destroy(&x);
        return out;
    };
    // The second row uses 'x', which the chunk filter knows but this reader does not. Data written
    // before the bad chunk stays, the chunk after it is not written, and the status is 4.
    struct {
        const char *what;
        std::vector<std::string> chunks;
        std::string content;
        int status;
    } cases[] = {
        {"stored and older-coder chunks",
         {std::string(1, '\0') + stored, std::string(1, (char)127) + std::string(old.data(), n)},
         stored + runs,
         3},
        {"gzip header is unknown here",
         {std::string(1, '\0') + stored, "xgzip", std::string(1, '\0') + "lost"},
         stored,
         4},
    };
    for (auto &c : cases) {
        std::string bytes = encode(c.chunks);
        std::string path = d.path() + "/out";
        // Both rows write to the same path, so it is truncated each time.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        asm_rcvfile rf = asm_rcvfile_init(path.c_str(), fd);
        XDR x;
        __krzm_xdrmem_create(&x, bytes.data(), (unsigned)bytes.size(), XDR_DECODE);
        testing::internal::CaptureStderr();
        EXPECT_EQ(compressasm_recover(&x, &rf, 0), c.status) << c.what;
        std::string err = testing::internal::GetCapturedStderr();
        // the rest of the file's stream was read past: the next item follows
        bool_t marker = 0;
        EXPECT_TRUE(__krzm_xdr_bool(&x, &marker)) << c.what;
        EXPECT_EQ(marker, 1) << c.what;
        xdr_destroy(&x);
        close(fd);
        asm_rcvfile_free(&rf);
        EXPECT_EQ(slurp(path), c.content) << c.what;
        if (c.status == 4) {
            EXPECT_NE(err.find("decompress bad header 78"), std::string::npos) << err;
        }
    }
    // a stream that ends inside the file is unusable
    std::string cut = encode({std::string(1, '\0') + stored}).substr(0, 10);
    asm_rcvfile rf = asm_rcvfile_init("/nonexistent", -1);
    XDR x;
    __krzm_xdrmem_create(&x, cut.data(), (unsigned)cut.size(), XDR_DECODE);
    testing::internal::CaptureStderr();
    EXPECT_EQ(compressasm_recover(&x, &rf, 0), 5);
    testing::internal::GetCapturedStderr();
    xdr_destroy(&x);
    asm_rcvfile_free(&rf);
}

namespace
{

unsigned char Zone_key[32];
// Stands in as the key source for the data zone: it copies the test key and returns null, meaning
// no error.
errinfo *zone_source(unsigned char key[32])
{
    memcpy(key, Zone_key, 32);
    return nullptr;
}

// Saves root through the wrappers into buf; the stream's length.
unsigned save_tree(const std::string &root, asm_wrapper *wrappers, std::vector<char> &buf)
{
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{};
    ctx.xdrs = &x;
    sv.ctx = &ctx;
    // The tree is written as sections, and the wrapper list is applied to them in the order of its
    // links.
    sv.vec.asdf = 1;
    sv.vec.wrappers = wrappers;
    asm_t *t = get_asm_t_varp();
    char old[4096];
    EXPECT_NE(getcwd(old, sizeof old), nullptr);
    // The walk runs with the root as current folder, so the old folder is saved here and restored
    // afterwards.
    EXPECT_EQ(chdir(root.c_str()), 0);
    snprintf(t->pathbuf, sizeof t->pathbuf, "%s", root.c_str());
    sv.sv_name = t->pathbuf;
    // sv_name points at the start of the path and sv_fname at its terminating zero, both inside
    // the shared path buffer.
    sv.sv_fname = t->pathbuf + strlen(t->pathbuf);
    struct stat st;
    EXPECT_EQ(lstat(root.c_str(), &st), 0);
    sv.root_dev = st.st_dev;
    EXPECT_EQ(asm_walk(&sv), 3);
    EXPECT_EQ(chdir(old), 0);
    // The position has to be read before the stream is destroyed.
    unsigned end = xdr_getpos(&x);
    xdr_destroy(&x);
    asm_sv_free_entries(&sv);
    Quit = 0;
    return end;
}

// Recovers every regular file and folder of the stream below dst; the worst file status.
int recover_tree(const std::string &root, const std::string &dst, std::vector<char> &buf, unsigned end)
{
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), end, XDR_DECODE);
    int worst = 3;
    // Each round reads one complete item: its header, its sections and its checksum. The loop
    // relies on every part being read to its end, as the next header starts right behind.
    while (xdr_getpos(&x) < end) {
        sfhead h = {};
        if (!xdr_sfhead(&x, &h)) return 5;
        // The name is copied before sfhead_free releases the header that holds it.
        std::string name = h.sf_saverec.sr_filename != nullptr ? h.sf_saverec.sr_filename : "";
        sfhead_free(&h);
        // Only the part below root is kept. With dst "/t/dst" and the target "/t/dst/sub/mixed",
        // the search starts at 7, finds the slash at 10 and makes "/t/dst/sub".
        std::string target = dst + name.substr(root.size());
        struct stat st;
        int fd = -1;
        /* folders come after their contents: make the parents first */
        for (size_t at = dst.size() + 1; (at = target.find('/', at)) != std::string::npos; at++)
            mkdir(target.substr(0, at).c_str(), 0755);
        // Whether an item is a folder is looked up in the source tree, so that tree must still
        // exist. For folders fd stays -1.
        if (lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            mkdir(target.c_str(), 0755);
        else
            fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        asm_rcvfile rf = asm_rcvfile_init(target.c_str(), fd);
        int ok = asdf_recover(&x, &rf);
        uint32_t sum = 0;
        if (!ok || !xdr_checksum(&x, &sum)) asmfile_raise(&rf.f, ASMFILE_FAILED);
        if (rf.f.status > worst) worst = rf.f.status;
        asm_rcvfile_free(&rf);
        if (fd >= 0) close(fd);
        // After status 5 the position in the stream can no longer be relied on, so the rest is not
        // read.
        if (worst == 5) break;
    }
    xdr_destroy(&x);
    return worst;
}

} // namespace

TEST(AsmCompress, TreeSavedCompressedAndEncryptedRoundTrips)
{
    kptest::tempdir d;
    std::string src = d.path() + "/src";
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src + "/sub").c_str(), 0755), 0);
    // The files cover several cases: text that shrinks, noise that does not, a file too small to
    // wrap, an empty one, and one that changes between both kinds of data.
    put(src + "/text", text(300000));
    put(src + "/noise", noise(50000));
    put(src + "/small", "tiny");
    put(src + "/empty", "");
    put(src + "/sub/mixed", text(9000) + noise(9000, 7) + text(20000));
    for (int i = 0; i < 32; i++)
        Zone_key[i] = (unsigned char)(0x31 + i * 5);
    set_datazone_key_source(zone_source);
    datazone_key_forget();
    aes_key_list_lock_init();
    aes_key_list_clear();

    for (const char *opt : {"-gzip", "-bzip2", "-default"}) {
        set_mode(opt);
        asm_wrapper aes = {"aes", nullptr, nullptr};
        // Compression comes first in the chain and encryption second. The other way round there
        // would be nothing to gain, since encrypted data does not compress.
        asm_wrapper comp = {"compressasm", nullptr, &aes};
        std::vector<char> buf(8 << 20);
        set_encrypt_hook(datazone_key_for_encrypt);
        asdf_aes_ctx_reset(asdf_aes_ctx_current());
        unsigned end = save_tree(src, &comp, buf);
        // no plain text of the files is in the stream
        EXPECT_EQ(std::string(buf.data(), end).find("garrison stream"), std::string::npos) << opt;

        // Saving asks the data zone for the key, while recovering looks it up in the key list, so
        // the hook is changed between the two. The cipher context is reset so that no state of the
        // save is used.
        set_encrypt_hook(aes_key_list_lookup);
        asdf_aes_ctx_reset(asdf_aes_ctx_current());
        std::string dst = d.path() + "/dst" + opt;
        ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
        EXPECT_EQ(recover_tree(src, dst, buf, end), 3) << opt;
        // diff prints nothing for equal trees, so the added word tells that apart from a command
        // that did not run.
        EXPECT_EQ(run("diff -r " + src + " " + dst + " 2>&1 && echo same"), "same\n") << opt;
        EXPECT_EQ(run("cmp " + src + "/text " + dst + "/text && echo same"), "same\n") << opt;

        // a damaged byte inside the encrypted and compressed data fails the file
        std::string stream(buf.data(), end);
        // the first AES section holding a compressed section, large enough to damage
        std::string mode(4, '\0');
        uint32_t m = htonl(Compress_mode);
        memcpy(&mode[0], &m, 4);
        size_t at = 0;
        for (;; at++) {
            // The length is given because the pattern contains zero bytes, at which a plain C
            // string would end.
            at = stream.find(std::string("\0\0\x19\0", 4), at);
            ASSERT_NE(at, std::string::npos);
            if (stream.compare(at + 8, 4, mode) == 0 && word(stream.data() + at + 4) > 200) break;
        }
        // The changed byte is number 140 of the section's body, which the search made sure is
        // longer than 200 bytes, so the change stays within this section.
        buf[at + 8 + 40 + 100] ^= 0x20;
        asdf_aes_ctx_reset(asdf_aes_ctx_current());
        std::string dst2 = d.path() + "/damaged" + opt;
        ASSERT_EQ(mkdir(dst2.c_str(), 0755), 0);
        testing::internal::CaptureStderr();
        EXPECT_GE(recover_tree(src, dst2, buf, end), 4) << opt;
        testing::internal::GetCapturedStderr();
        asdf_aes_ctx_reset(asdf_aes_ctx_current());
    }
    // The hooks and the keys are process-wide and would otherwise still be in force for later
    // tests.
    set_encrypt_hook(nullptr);
    set_datazone_key_source(nullptr);
    datazone_key_forget();
    aes_key_list_clear();
}
