// Save-file headers and save records in every layout, their bounds, the
// save-context hooks, and one saved file backed up, damaged and restored.
#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/savefile.h"
#include "bxr/lib/idlist.h"
#include "bxr/lib/sfhead.h"
#include "bxr/libasm/asdf.h"
#include "tests/support/tempdir.h"
#include "tests/support/xdrwire.h"

#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// Owns a complete header for one test. Each pointer is heap-allocated because the destructor hands
// the whole header to sfhead_free, so a literal or a borrowed string must not be stored here.
struct rec {
    sfhead h;
    rec(unsigned long magic, const std::string &name, const std::string &fid, const std::string &cattr)
    {
        // Clears sf_more as well, which the constructor never sets. The round-trip test still
        // expects 1 after decoding, so the word that announces a header comes from the encoder and
        // not from this field.
        memset(&h, 0, sizeof h);
        h.sf_magic = magic;
        h.sf_chksumtype = 7;
        saverec &s = h.sf_saverec;
        // Both the id and the size need more than 32 bits, so a narrow layout shows up in the
        // result: 0x123456789 becomes 0x23456789 and 0xabcdef0123 becomes 0xcdef0123.
        s.sr_id = 0x123456789ull;
        s.sr_size = 0xabcdef0123ull;
        s.sr_savetime = 1700000000;
        s.sr_appid = 9;
        s.sr_filename = strdup(name.c_str());
        s.fileid_len = (uint32_t)fid.size();
        // The extra byte keeps the allocation non-empty when a test passes an empty id. It is not
        // counted in fileid_len and never filled in, so the value must be read by its length and
        // not as a C string.
        s.fileid_val = (char *)malloc(fid.size() + 1);
        memcpy(s.fileid_val, fid.data(), fid.size());
        s.sr_catype = 2;
        s.clientattr_len = (uint32_t)cattr.size();
        s.clientattr_val = (char *)malloc(cattr.size() + 1);
        memcpy(s.clientattr_val, cattr.data(), cattr.size());
        // Two module records of different shape: the first has two identifiers and a name, the
        // second has one identifier and, thanks to calloc, a null name and a null next that ends
        // the list.
        asmrec *a = (asmrec *)calloc(1, sizeof *a);
        a->ar_info = idalloc("compressasm");
        a->ar_info->next = idalloc("-z");
        a->ar_name = strdup("/data");
        a->next = (asmrec *)calloc(1, sizeof *a);
        a->next->ar_info = idalloc("uasm");
        s.sr_ar = a;
    }
    ~rec() { sfhead_free(&h); }
};

// Each case starts from a quiet process flag and an empty save context.
class Sfhead : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Quit and the zero-savetimes switch are process-wide, so a value left by one test would
        // change what the next one encodes.
        Quit = 0;
        bxr_sc *sc = bxr_getsc();
        // The hook test leaves a header copy in the session context. It is released before
        // bxr_sc_init resets the context, while its pointers are still there to free.
        sfhead_free(&sc->sfhead);
        bxr_sc_init(sc);
        // The hook test switches this on and does not switch it back, so later tests depend on the
        // reset here.
        set_ZeroSavetimes(0);
    }
};

// Encodes into a memory stream of room bytes. The caller must look at ok before using the result,
// because a refused header still returns the bytes written before the failure.
std::string encode(sfhead *h, bool_t *ok, size_t room = 1 << 16)
{
    std::vector<char> buf(room);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)room, XDR_ENCODE);
    *ok = xdr_sfhead(&x, h);
    return std::string(buf.data(), xdr_getpos(&x));
}

// Reads straight from the string's storage, so b must outlive the call. Strings and lists in out
// belong to the caller, who releases them with sfhead_free, also after a failed decode.
bool decode(const std::string &b, sfhead *out)
{
    XDR x;
    __krzm_xdrmem_create(&x, (void *)b.data(), (unsigned)b.size(), XDR_DECODE);
    return xdr_sfhead(&x, out);
}

// Every magic round-trips; the 32-bit layouts keep the low halves, the opaque
// layouts give application id 1.
TEST_F(Sfhead, EveryLayoutRoundTrips)
{
    // Width and opaqueness vary independently: magic 3 keeps both the wide numbers and application
    // id 9, magic 4 keeps the wide numbers but loses the id, and magic 2 does the reverse.
    struct {
        unsigned long magic;
        uint64_t id, size;
        uint32_t appid;
    } cases[] = {
        {SF_MAGIC1, 0x23456789u, 0xcdef0123u, 1},
        {SF_MAGIC2, 0x23456789u, 0xcdef0123u, 9},
        {SF_MAGIC3, 0x123456789ull, 0xabcdef0123ull, 9},
        {SF_MAGIC4, 0x123456789ull, 0xabcdef0123ull, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.magic);
        // The file id begins with a zero byte, hence the explicit length 3. Code that treated it
        // as a C string would return an empty id.
        rec r(c.magic, "/data/file one", std::string("\0\1\2", 3), "attrs");
        bool_t ok = 0;
        std::string b = encode(&r.h, &ok);
        ASSERT_TRUE(ok);
        // Left uninitialised on purpose of the contract: xdr_sfhead has to set every field itself
        // when decoding, otherwise sfhead_free below would follow stray pointers.
        sfhead d;
        ASSERT_TRUE(decode(b, &d));
        const saverec &s = d.sf_saverec;
        EXPECT_EQ(d.sf_more, 1);
        EXPECT_EQ(d.sf_magic, c.magic);
        EXPECT_EQ(d.sf_chksumtype, 7u);
        EXPECT_EQ(s.sr_id, c.id);
        EXPECT_EQ(s.sr_size, c.size);
        EXPECT_EQ(s.sr_savetime, 1700000000);
        EXPECT_EQ(s.sr_appid, c.appid);
        EXPECT_STREQ(s.sr_filename, "/data/file one");
        EXPECT_EQ(std::string(s.fileid_val, s.fileid_len), std::string("\0\1\2", 3));
        EXPECT_EQ(std::string(s.clientattr_val, s.clientattr_len), "attrs");
        EXPECT_EQ(s.sr_catype, 2u);
        ASSERT_NE(s.sr_ar, nullptr);
        EXPECT_TRUE(ideq(s.sr_ar->ar_info, r.h.sf_saverec.sr_ar->ar_info));
        EXPECT_STREQ(s.sr_ar->ar_name, "/data");
        ASSERT_NE(s.sr_ar->next, nullptr);
        EXPECT_STREQ(s.sr_ar->next->ar_info->id_str, "uasm");
        // An absent name must come back as a null pointer and not as an empty string, so presence
        // is carried on the wire separately from length.
        EXPECT_EQ(s.sr_ar->next->ar_name, nullptr);
        sfhead_free(&d);
    }
}

// A continued record goes out in the older layout of its width.
TEST_F(Sfhead, ContinuedRecordsForceTheOlderLayout)
{
    // Both inputs are 64-bit layouts and both results are their 32-bit counterparts, so the id
    // 0x123456789 arrives as 0x23456789 although the header asked for a wide layout.
    struct {
        unsigned long in, out;
    } cases[] = {{SF_MAGIC3, SF_MAGIC2}, {SF_MAGIC4, SF_MAGIC1}};
    for (const auto &c : cases) {
        rec r(c.in, "/x", "", "");
        // Set after construction because rec gives each record type 2. This value alone triggers
        // the change of layout; the magic in r.h stays the wide one.
        r.h.sf_saverec.sr_catype = SR_CATYPE_CONTINUED;
        bool_t ok = 0;
        std::string b = encode(&r.h, &ok);
        ASSERT_TRUE(ok);
        sfhead d;
        ASSERT_TRUE(decode(b, &d));
        EXPECT_EQ(d.sf_magic, c.out);
        EXPECT_EQ(d.sf_saverec.sr_id, 0x23456789u);
        sfhead_free(&d);
    }
}

// The end of the stream decodes with every field zero; unknown magics fail both ways.
TEST_F(Sfhead, EndOfStreamAndUnknownMagic)
{
    // One zero word is the whole stream: the "more" flag is false and nothing follows it, so the
    // decoder must stop without asking for a magic.
    uint32_t w = 0;
    sfhead d;
    // The 0x55 fill exposes a field that the decoder leaves untouched. The memcmp below covers the
    // whole struct including any padding, so clearing it member by member may not be enough.
    memset(&d, 0x55, sizeof d);
    ASSERT_TRUE(decode(std::string((const char *)&w, 4), &d));
    sfhead zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&d, &zero, sizeof d), 0);

    rec r(0x1234, "/x", "", "");
    bool_t ok = 1;
    encode(&r.h, &ok);
    EXPECT_FALSE(ok);
    // XDR words are big-endian, hence htonl. The leading 1 is needed to get past the end-of-stream
    // case, so that the decoder reaches the unknown magic.
    uint32_t words[] = {htonl(1), htonl(0x1234), 0};
    EXPECT_FALSE(decode(std::string((const char *)words, sizeof words), &d));
    sfhead_free(&d);
}

// Fields one past their bounds fail to encode, and a stream carrying them fails to decode.
TEST_F(Sfhead, BoundsHoldBothWays)
{
    // The first three rows put one field a single byte over its own limit. In the last two each
    // field is exactly at its limit, and it is their sum that does not fit the single opaque tail.
    struct {
        const char *what;
        size_t name, fid, cattr;
        unsigned long magic;
    } cases[] = {
        {"file name", SR_FILENAME_MAX + 1, 0, 0, SF_MAGIC3},
        {"file id", 1, SR_FILEID_MAX + 1, 0, SF_MAGIC3},
        {"client attributes", 1, 0, SR_CATTR_MAX + 1, SF_MAGIC3},
        {"opaque tail of magic 1", SR_FILENAME_MAX, SR_FILEID_MAX, SR_CATTR_MAX, SF_MAGIC1},
        {"opaque tail of magic 4", SR_FILENAME_MAX, SR_FILEID_MAX, SR_CATTR_MAX, SF_MAGIC4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        rec r(c.magic, std::string(c.name, 'n'), std::string(c.fid, 'f'), std::string(c.cattr, 'c'));
        bool_t ok = 1;
        encode(&r.h, &ok);
        EXPECT_FALSE(ok);
    }
    // The same record at its bounds encodes; made one byte longer on the wire, it fails to decode.
    rec r(SF_MAGIC3, std::string(SR_FILENAME_MAX, 'n'), "", "");
    bool_t ok = 0;
    std::string b = encode(&r.h, &ok);
    ASSERT_TRUE(ok);
    uint32_t len = htonl(SR_FILENAME_MAX + 1);
    // Offset of the file name's length word in a magic 3 header: three leading words take 12
    // bytes, id, size and save time take 8 each, and the application id takes 4, which makes 40.
    // Only the count is changed; the name's bytes stay as they were. A change to the layout before
    // the name must be followed here.
    memcpy(&b[4 * 3 + 8 * 3 - 4 + 4 + 4], &len, 4);
    sfhead d;
    EXPECT_FALSE(decode(b, &d));
    sfhead_free(&d);
}

// Lengths and list elements beyond the bytes a stream holds are refused.
TEST_F(Sfhead, TruncatedRecordsFailToDecode)
{
    rec r(SF_MAGIC3, "/data/file", "fid", "cattr");
    bool_t ok = 0;
    std::string b = encode(&r.h, &ok);
    ASSERT_TRUE(ok);
    // XDR items fill whole 4-byte units, so this tries each proper prefix that ends on a unit. At
    // n = 4 only the "more" word is left; the full length is excluded because it would decode.
    for (size_t n = 4; n < b.size(); n += 4) {
        sfhead d;
        EXPECT_FALSE(decode(b.substr(0, n), &d)) << n;
        // A cut late in the record leaves a name, a file id or part of the module list already
        // allocated, so a failed decode needs freeing too.
        sfhead_free(&d);
    }
}

// Module-record copies are deep; the default record is never freed.
TEST_F(Sfhead, ModuleRecordCopies)
{
    rec r(SF_MAGIC3, "/x", "", "");
    asmrec *c = ar_dup(r.h.sf_saverec.sr_ar);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, r.h.sf_saverec.sr_ar);
    EXPECT_TRUE(ideq(c->ar_info, r.h.sf_saverec.sr_ar->ar_info));
    EXPECT_STREQ(c->ar_name, "/data");
    EXPECT_TRUE(ideq(c->next->ar_info, r.h.sf_saverec.sr_ar->next->ar_info));
    // The copy is freed while r still holds the original, which its destructor frees later. A node
    // shared between the two lists would be released twice.
    ar_free(c);
    // Default_ar is a static object, so ar_free has to recognise it and leave it alone; the next
    // line reads it again to show that it survived.
    ar_free(&Default_ar);
    EXPECT_STREQ(Default_ar.ar_info->id_str, "uasm");
    EXPECT_EQ(ar_dup(nullptr), nullptr);
}

// With an open save set the header takes the session's numbers; the hooks
// count the file and give its index record the file's offset and length.
TEST_F(Sfhead, SaveContextHooks)
{
    bxr_t *t = get_bxr_t_varp();
    bxr_sc *sc = &t->bxr_sc;
    sc->savetime = 1234567;
    // The stream position at which this file starts. The end hook later measures the file against
    // it.
    sc->ss_size = 1000;
    t->appid = 3;
    // xdr_sfhead calls the first hook when it encodes a header and savefile_fini calls the second,
    // so the two calls must come in that order around the file's data.
    sc->sf_header_fn = sf_start;
    sc->sf_end_fn = sf_end;
    rec r(SF_MAGIC3, "/data/hooked", "", "");
    std::vector<char> buf(4096);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    ASSERT_TRUE(xdr_sfhead(&x, &r.h));
    // The session's values replace those that rec filled in: application id 9 becomes 3, id
    // 0x123456789 becomes 0, and the save time becomes 1234567. The caller's record itself is
    // modified.
    EXPECT_EQ(r.h.sf_saverec.sr_appid, 3u);
    EXPECT_EQ(r.h.sf_saverec.sr_id, 0u);
    EXPECT_EQ(r.h.sf_saverec.sr_savetime, 1234567);
    EXPECT_EQ(sc->ss_files, 1u);
    EXPECT_STREQ(sc->sfhead.sf_saverec.sr_filename, "/data/hooked");
    // The session must keep its own copy of the name, since the caller may free its header before
    // the index record is used.
    EXPECT_NE(sc->sfhead.sf_saverec.sr_filename, r.h.sf_saverec.sr_filename);
    // Stands for 500 bytes of file data. The index record then gets offset 1000 and length 1500 -
    // 1000 = 500.
    sc->ss_size = 1500;
    ASSERT_TRUE(savefile_fini(&x, 1, 0));
    EXPECT_EQ(sc->sfhead.sf_saverec.sr_id, 1000u);
    EXPECT_EQ(sc->sfhead.sf_saverec.sr_size, 500u);

    // Zero save times apply to the 64-bit layout and leave the record as it was.
    set_ZeroSavetimes(1);
    // With no session save time to apply, the record keeps 1234567 from the first pass. The zero
    // therefore appears only in the encoded bytes, which is why both the record and the decoded
    // copy are checked.
    sc->savetime = 0;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    ASSERT_TRUE(xdr_sfhead(&x, &r.h));
    EXPECT_EQ(r.h.sf_saverec.sr_savetime, 1234567);
    sfhead d;
    ASSERT_TRUE(decode(std::string(buf.data(), xdr_getpos(&x)), &d));
    EXPECT_EQ(d.sf_saverec.sr_savetime, 0);
    sfhead_free(&d);

    // A failed start hook fails the header.
    sc->sf_header_fn = [](sfhead *) { return 0; };
    // Starting the stream again gives the header all 4096 bytes, so a lack of room cannot be what
    // makes it fail.
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    EXPECT_FALSE(xdr_sfhead(&x, &r.h));
}

// A file that cannot be opened yields an empty string and no error.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stream is flushed and closed when out goes out of scope, so the file is complete on return
// and can be read by another process such as cmp.
void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

// Backs a file up as header and CRC-wrapped data sections in both forms.
std::string back_up(const std::string &data, unsigned long magic)
{
    // Magics 2 and 3 use the direct form, 1 and 4 the other one. restore has to work out the same
    // flag from the header, or it would read the sections in the wrong form.
    int direct = magic == SF_MAGIC2 || magic == SF_MAGIC3;
    std::vector<char> stream(data.size() * 2 + 65536);
    XDR x;
    __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_ENCODE);
    rec r(magic, "/fixture/file", "", "");
    EXPECT_TRUE(xdr_sfhead(&x, &r.h));
    asmfile f = asmfile_init(direct);
    asdf_wrapper w = Asdf_posixcrc_wrapper;
    // Each section uses 128 bytes in front of the body, 4 for the offset word and up to 20000 of
    // data, 20132 in all, which leaves 124 bytes behind the data.
    std::vector<char> buf(20000 + 256);
    // The 50000-byte fixture becomes three sections with 20000, 20000 and 10000 bytes of data.
    // Their section lengths are 4 larger, because the offset word counts as part of the body.
    for (size_t off = 0; off < data.size(); off += 20000) {
        size_t n = std::min<size_t>(20000, data.size() - off);
        char *body = buf.data() + 128;
        memset(body, 0, 4); /* relative offset word: no hole */
        memcpy(body + 4, data.data() + off, n);
        EXPECT_TRUE(asdf_output_section(&x, body, (uint32_t)n + 4, ASDF_TYPEVERS(BXR_ASDF_FILE_DATA_TYPE, 0),
                                        &f, &w));
    }
    EXPECT_TRUE(savefile_fini(&x, direct, 0));
    sfhead end;
    memset(&end, 0, sizeof end);
    bool_t no = 0;
    // A false "more" word ends the save stream: the same four zero bytes that the end-of-stream
    // test decodes.
    EXPECT_TRUE(__krzm_xdr_bool(&x, &no));
    return std::string(stream.data(), xdr_getpos(&x));
}

// Restores the file's data; returns the file's status (or 0 for a bad stream).
int restore(const std::string &stream, std::string *out)
{
    XDR x;
    __krzm_xdrmem_create(&x, (void *)stream.data(), (unsigned)stream.size(), XDR_DECODE);
    sfhead h;
    if (!xdr_sfhead(&x, &h)) return 0;
    // Magics 1 and 4 differ only in the bit worth 4: 0x09265904 with that bit cleared is
    // 0x09265900. Both give direct 0, while magics 2 and 3 give 1, matching back_up.
    int direct = !((h.sf_magic & ~4ul) == SF_MAGIC1);
    sfhead_free(&h);
    asm_t *t = asm_t_create();
    asmfile f = asmfile_init(direct);
    for (;;) {
        asdf_hdr *hdr;
        char *body;
        // A section that cannot be read leaves no verdict from the checksum, so the status is set
        // to 0 here, the same value as for a bad header.
        if (!asdf_read_section(&x, direct, 1, &hdr, t, &body, nullptr)) {
            f.status = 0;
            break;
        }
        // The type sits above the low byte, so a value below 256 has type 0 and ends the file.
        // File data is 0x100, type 1 with version 0.
        if (hdr->typevers < 256) break;
        // Replaces both hdr and body with those of the inner section and records the outcome in f.
        // When it returns null the loop ends and f.status tells the caller why.
        hdr = asdf_unwrap_section(hdr, &f, &body, t);
        if (hdr == nullptr) break;
        // Skips the offset word, so a section of length 20004 adds 20000 bytes. The length test
        // comes first because hdr->length - 4 would be meaningless for a shorter section.
        if (hdr->typevers == 0x100 && hdr->length >= 4) out->append(body + 4, hdr->length - 4);
    }
    asm_t_free(t);
    return f.status;
}

// One file backed up, restored and compared, in each layout; a damaged byte
// in its data fails the file.
TEST_F(Sfhead, SavedFileRoundTripsAndDamageFailsIt)
{
    kptest::tempdir dir;
    std::string fixture;
    // The shift term keeps the pattern from repeating every 256 bytes: bytes 256 apart have equal
    // products modulo 256 but differ by 2 through i >> 7. Data restored at the wrong place would
    // thus show in the comparison.
    for (int i = 0; i < 50000; i++)
        fixture += (char)(i * 31 + (i >> 7));
    write_file(dir.file("orig"), fixture);
    for (unsigned long magic : {SF_MAGIC1, SF_MAGIC2, SF_MAGIC3, SF_MAGIC4}) {
        SCOPED_TRACE(magic);
        std::string stream = back_up(read_file(dir.file("orig")), magic);
        std::string data;
        EXPECT_EQ(restore(stream, &data), ASMFILE_GOOD);
        write_file(dir.file("restored"), data);
        // cmp exits with 0 only when both files are identical, length included.
        EXPECT_EQ(system(("cmp -s " + dir.file("orig") + " " + dir.file("restored")).c_str()), 0);

        std::string damaged = stream;
        // With 50000 data bytes and small headers, the middle of the stream falls inside the
        // second section's data. One flipped bit there leaves all lengths intact, so it is the
        // checksum that has to notice.
        damaged[damaged.size() / 2] ^= 0x01;
        // restore appends to its output, so the data of the sound pass must go first.
        data.clear();
        EXPECT_NE(restore(damaged, &data), ASMFILE_GOOD);
    }
}

// ---- the bytes of every record type, as backups already hold them ----

void fill_saverec(saverec *s)
{
    // Fills a record the caller has already zeroed and holds the same values as rec. The expected
    // bytes in the table below are derived from them, so a change here changes nearly every row.
    s->sr_id = 0x123456789ull;
    s->sr_size = 0xabcdef0123ull;
    s->sr_savetime = 1700000000;
    s->sr_appid = 9;
    s->sr_filename = strdup("/data/f");
    s->fileid_len = 3;
    s->fileid_val = (char *)malloc(3);
    memcpy(s->fileid_val, "\0\1\2", 3);
    s->sr_catype = 2;
    s->clientattr_len = 5;
    s->clientattr_val = strdup("attrs");
    asmrec *a = (asmrec *)calloc(1, sizeof *a);
    a->ar_info = idalloc("compressasm");
    a->ar_info->next = idalloc("-z");
    a->ar_name = strdup("/data");
    a->next = (asmrec *)calloc(1, sizeof *a);
    a->next->ar_info = idalloc("uasm");
    s->sr_ar = a;
}

// No module records at all.
void fill_saverec_noar(saverec *s)
{
    fill_saverec(s);
    ar_free(s->sr_ar);
    // Without this the record would keep a pointer to the freed list, and the encoder would follow
    // it.
    s->sr_ar = nullptr;
}

// One module record with a name and no identifiers; empty file id and attributes.
void fill_saverec_nameonly(saverec *s)
{
    fill_saverec_noar(s);
    free(s->fileid_val);
    free(s->clientattr_val);
    s->fileid_len = 0;
    s->fileid_val = nullptr;
    s->clientattr_len = 0;
    s->clientattr_val = nullptr;
    // On the wire this list reads 1 for a record, 0 for no identifiers, 1 for a name, length 2,
    // "/n" with two zero bytes of padding, then 0 for the end of the list.
    s->sr_ar = (asmrec *)calloc(1, sizeof *s->sr_ar);
    s->sr_ar->ar_name = strdup("/n");
}

// The layout and the continued flag are template parameters because a table row takes its fill
// function as a template argument and so cannot pass values to it.
template <unsigned long M, bool Continued> void fill_sfhead(sfhead *h)
{
    h->sf_magic = M;
    h->sf_chksumtype = 7;
    fill_saverec(&h->sf_saverec);
    if (Continued) h->sf_saverec.sr_catype = SR_CATYPE_CONTINUED;
}

// Builds the record in clear form and converts it to the opaque one. The clear record is freed
// before o is encoded, so o must hold its own bytes. Its tail is 120 bytes, the length of the
// "osaverec" row, and that 0x78 stands in the output where the clear layouts have application id
// 9.
void fill_ssaverec(ssaverec *o)
{
    saverec s;
    memset(&s, 0, sizeof s);
    fill_saverec(&s);
    ASSERT_TRUE(sr_clr_to_opq(&s, o));
    XDR f;
    memset(&f, 0, sizeof f);
    // In free mode the coder moves no data and only releases what the record points to, so a
    // zeroed XDR with this operation is enough.
    f.x_op = XDR_FREE;
    xdr_osaverec(&f, &s);
}

// The wide counterpart of fill_ssaverec: the same 120-byte tail, but id, size and save time take 8
// bytes each.
void fill_saverec4(saverec4 *o)
{
    saverec s;
    memset(&s, 0, sizeof s);
    fill_saverec(&s);
    ASSERT_TRUE(sr4_clr_to_opq(&s, o));
    XDR f;
    memset(&f, 0, sizeof f);
    f.x_op = XDR_FREE;
    xdr_osaverec(&f, &s);
}

void fill_asmrec(asmrec **l)
{
    saverec s;
    memset(&s, 0, sizeof s);
    fill_saverec(&s);
    *l = s.sr_ar;
    // The list now belongs to the caller. Clearing the pointer keeps the free pass below from
    // releasing it together with the rest of the record.
    s.sr_ar = nullptr;
    XDR f;
    memset(&f, 0, sizeof f);
    f.x_op = XDR_FREE;
    xdr_osaverec(&f, &s);
}

// Lengths 1 and 4 cover both padding cases: "a" is followed by three zero bytes, "bcde" by none.
// The list's first element has no presence word in front of it; each later one does.
void fill_idasm(idlist **l)
{
    *l = idalloc("a");
    (*l)->next = idalloc("bcde");
}

void fill_name(char **n)
{
    *n = strdup("name");
}

// Five bytes, among them 0xff and a zero, padded to eight on the wire. This shows that the id is
// carried as raw bytes by length.
void fill_fileid(saverec *s)
{
    s->fileid_len = 5;
    s->fileid_val = (char *)malloc(5);
    memcpy(s->fileid_val, "\xff\0\1\2\3", 5);
}

void fill_clientattr(saverec *s)
{
    s->clientattr_len = 4;
    s->clientattr_val = (char *)malloc(4);
    memcpy(s->clientattr_val, "\1\2\3\4", 4);
}

// xdr_wrapclntrec takes the pointer and the length as separate arguments, while a table row works
// on one object, so this pair and the adapter below join them.
struct wrapped {
    char *val;
    uint32_t len;
};

bool_t xdr_wrapped(XDR *x, wrapped *w)
{
    return xdr_wrapclntrec(x, &w->val, &w->len);
}

void fill_wrapped(wrapped *w)
{
    w->len = 6;
    w->val = strdup("opaque");
}

struct twolong {
    uint32_t w[2];
};

bool_t xdr_twolong(XDR *x, twolong *t)
{
    return xdr_obsolete_2long(x, t->w);
}

// The second word has its top bit set, so a coder that widened or sign-changed the value would not
// give fffffffe.
void fill_twolong(twolong *t)
{
    t->w[0] = 0x01020304;
    t->w[1] = 0xfffffffe;
}

void fill_checksum(uint32_t *s)
{
    *s = 0xdeadbeef;
}

// The value is an unsigned long in memory but takes a single 4-byte word on the wire, 00000803.
void fill_dev(unsigned long *d)
{
    *d = 0x0803;
}

using ByteRow = xdrwire::filledrow;
using xdrwire::run_row;

// Every record type, union arm and optional member: the exact bytes the coders write.
TEST_F(Sfhead, EveryRecordTypeKeepsItsBytes)
{
    // These strings are the stored format itself. When a row fails, the coder has changed what
    // existing backups need, so the coder and not the string is normally what must be corrected.
    // The continued rows carry the narrow magics and numbers, as the encoder switches layout for
    // them.
    const ByteRow rows[] = {
        {"sfhead magic1", run_row<sfhead, xdr_sfhead, fill_sfhead<SF_MAGIC1, false>>,
         "00000001092659000000000723456789cdef01236553f10000000078000000072f646174612f66000000000300010200"
         "00000001000000010000000b636f6d707265737361736d0000000001000000022d7a0000000000000000000100000005"
         "2f646174610000000000000100000001000000047561736d000000000000000000000000000000020000000561747472"
         "73000000"},
        {"sfhead magic2", run_row<sfhead, xdr_sfhead, fill_sfhead<SF_MAGIC2, false>>,
         "00000001031758000000000723456789cdef01236553f10000000009000000072f646174612f66000000000300010200"
         "00000001000000010000000b636f6d707265737361736d0000000001000000022d7a0000000000000000000100000005"
         "2f646174610000000000000100000001000000047561736d000000000000000000000000000000020000000561747472"
         "73000000"},
        {"sfhead magic3", run_row<sfhead, xdr_sfhead, fill_sfhead<SF_MAGIC3, false>>,
         "0000000103175803000000070000000123456789000000abcdef0123000000006553f10000000009000000072f646174"
         "612f6600000000030001020000000001000000010000000b636f6d707265737361736d0000000001000000022d7a0000"
         "0000000000000001000000052f646174610000000000000100000001000000047561736d000000000000000000000000"
         "00000002000000056174747273000000"},
        {"sfhead magic4", run_row<sfhead, xdr_sfhead, fill_sfhead<SF_MAGIC4, false>>,
         "0000000109265904000000070000000123456789000000abcdef0123000000006553f10000000078000000072f646174"
         "612f6600000000030001020000000001000000010000000b636f6d707265737361736d0000000001000000022d7a0000"
         "0000000000000001000000052f646174610000000000000100000001000000047561736d000000000000000000000000"
         "00000002000000056174747273000000"},
        {"sfhead magic3 continued", run_row<sfhead, xdr_sfhead, fill_sfhead<SF_MAGIC3, true>>,
         "00000001031758000000000723456789cdef01236553f10000000009000000072f646174612f66000000000300010200"
         "00000001000000010000000b636f6d707265737361736d0000000001000000022d7a0000000000000000000100000005"
         "2f646174610000000000000100000001000000047561736d000000000000000000000000696969690000000561747472"
         "73000000"},
        {"sfhead magic4 continued", run_row<sfhead, xdr_sfhead, fill_sfhead<SF_MAGIC4, true>>,
         "00000001092659000000000723456789cdef01236553f10000000078000000072f646174612f66000000000300010200"
         "00000001000000010000000b636f6d707265737361736d0000000001000000022d7a0000000000000000000100000005"
         "2f646174610000000000000100000001000000047561736d000000000000000000000000696969690000000561747472"
         "73000000"},
        {"saverec", run_row<saverec, xdr_saverec, fill_saverec>,
         "0000000123456789000000abcdef0123000000006553f10000000009000000072f646174612f66000000000300010200"
         "00000001000000010000000b636f6d707265737361736d0000000001000000022d7a0000000000000000000100000005"
         "2f646174610000000000000100000001000000047561736d000000000000000000000000000000020000000561747472"
         "73000000"},
        {"saverec no modules", run_row<saverec, xdr_saverec, fill_saverec_noar>,
         "0000000123456789000000abcdef0123000000006553f10000000009000000072f646174612f66000000000300010200"
         "0000000000000002000000056174747273000000"},
        {"saverec name only", run_row<saverec, xdr_saverec, fill_saverec_nameonly>,
         "0000000123456789000000abcdef0123000000006553f10000000009000000072f646174612f66000000000000000001"
         "0000000000000001000000022f6e0000000000000000000200000000"},
        {"saverec3", run_row<saverec, xdr_saverec3, fill_saverec>,
         "0000000123456789000000abcdef0123000000006553f10000000009000000072f646174612f66000000000300010200"
         "00000001000000010000000b636f6d707265737361736d0000000001000000022d7a0000000000000000000100000005"
         "2f646174610000000000000100000001000000047561736d000000000000000000000000000000020000000561747472"
         "73000000"},
        {"saverec2", run_row<saverec, xdr_saverec2, fill_saverec>,
         "23456789cdef01236553f10000000009000000072f646174612f6600000000030001020000000001000000010000000b"
         "636f6d707265737361736d0000000001000000022d7a00000000000000000001000000052f6461746100000000000001"
         "00000001000000047561736d00000000000000000000000000000002000000056174747273000000"},
        {"osaverec", run_row<saverec, xdr_osaverec, fill_saverec>,
         "000000072f646174612f6600000000030001020000000001000000010000000b636f6d707265737361736d0000000001"
         "000000022d7a00000000000000000001000000052f646174610000000000000100000001000000047561736d00000000"
         "000000000000000000000002000000056174747273000000"},
        {"osaverec no modules", run_row<saverec, xdr_osaverec, fill_saverec_noar>,
         "000000072f646174612f660000000003000102000000000000000002000000056174747273000000"},
        {"osaverec name only", run_row<saverec, xdr_osaverec, fill_saverec_nameonly>,
         "000000072f646174612f660000000000000000010000000000000001000000022f6e0000000000000000000200000000"},
        {"ssaverec", run_row<ssaverec, xdr_ssaverec, fill_ssaverec>,
         "23456789cdef01236553f10000000078000000072f646174612f6600000000030001020000000001000000010000000b"
         "636f6d707265737361736d0000000001000000022d7a00000000000000000001000000052f6461746100000000000001"
         "00000001000000047561736d00000000000000000000000000000002000000056174747273000000"},
        {"saverec4", run_row<saverec4, xdr_saverec4, fill_saverec4>,
         "0000000123456789000000abcdef0123000000006553f10000000078000000072f646174612f66000000000300010200"
         "00000001000000010000000b636f6d707265737361736d0000000001000000022d7a0000000000000000000100000005"
         "2f646174610000000000000100000001000000047561736d000000000000000000000000000000020000000561747472"
         "73000000"},
        {"asmrec", run_row<asmrec *, xdr_asmrec, fill_asmrec>,
         "000000010000000b636f6d707265737361736d0000000001000000022d7a00000000000000000001000000052f646174"
         "610000000000000100000001000000047561736d000000000000000000000000"},
        {"idasm", run_row<idlist *, xdr_idasm, fill_idasm>,
         "000000016100000000000001000000046263646500000000"},
        {"bxrname", run_row<char *, xdr_bxrname, fill_name>, "000000046e616d65"},
        {"bxrpath", run_row<char *, xdr_bxrpath, fill_name>, "000000046e616d65"},
        {"fileid", run_row<saverec, xdr_fileid, fill_fileid>, "00000005ff00010203000000"},
        {"clientattr", run_row<saverec, xdr_clientattr, fill_clientattr>, "0000000401020304"},
        {"wrapclntrec", run_row<wrapped, xdr_wrapped, fill_wrapped>, "000000066f70617175650000"},
        {"checksum", run_row<uint32_t, xdr_checksum, fill_checksum>, "deadbeef"},
        {"obsolete_2long", run_row<twolong, xdr_twolong, fill_twolong>, "01020304fffffffe"},
        {"dev_t", run_row<unsigned long, xdr_dev_t, fill_dev>, "00000803"},
    };
    for (const ByteRow &r : rows) {
        SCOPED_TRACE(r.name);
        std::string again;
        // Starts false so that a row passes only if its run reports success.
        bool ok = false;
        std::string out = r.run(&again, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(xdrwire::hex(out), r.hex);
        // Both outputs are held to the same string, so a difference in the second is reported even
        // when the first is right.
        EXPECT_EQ(xdrwire::hex(again), r.hex);
    }
}

} // namespace
