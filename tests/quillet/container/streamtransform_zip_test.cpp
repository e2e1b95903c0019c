// ZIP member transform: archives made by zip and by python3's zipfile
// (deflated members above and below the threshold, stored members, flag bit
// 3, ZIP64, trailing bytes) are expanded, checked with unzip -t and
// extracted byte-identical, then compacted again in two passes; synthetic
// archives show which members are chosen and how damaged ones end.
#include "quillet/container/streamtransform_backupread.h"
#include "quillet/container/streamtransform_zip.h"
#include "tests/quillet/container/streamdrive.h"
#include "tests/quillet/io/shell.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <zlib.h>

namespace
{

using kptest::le;
using kptest::rawdeflate;

std::string readfile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The temporary stream closes at the end of the statement, so the file is complete before the next
// shell command reads it.
void writefile(const std::string &path, const std::string &s)
{
    std::ofstream(path, std::ios::binary) << s;
}

// Text that deflates well, different for every seed.
std::string xmltext(size_t n, int seed)
{
    std::string s;
    for (int i = 0; s.size() < n; i++)
        s += "<row r=\"" + std::to_string(i * seed) + "\"><c t=\"s\"><v>" + std::to_string(i % 97) +
             "</v></c></row>\n";
    return s.substr(0, n);
}

// A synthetic archive member: its local record and its central entry.
struct member {
    std::string name, plain;
    uint16_t version = 20, flags = 0, method = 8;
    std::string data;     // as stored; the deflate of plain unless set
    int64_t claimed = -1; // uncompressed size written, when not plain's
};

member mk(const std::string &name, const std::string &plain)
{
    member m;
    m.name = name;
    m.plain = plain;
    return m;
}

// ms is taken by value because missing data is filled in here. The CRC is taken from plain even
// when data was set by hand, which is how a caller makes the two disagree.
std::string archive(std::vector<member> ms, bool withend = true)
{
    std::string local, central;
    for (member &m : ms) {
        if (m.data.empty()) m.data = m.method == 8 ? rawdeflate(m.plain) : m.plain;
        uint32_t crc = (uint32_t)crc32(0, (const Bytef *)m.plain.data(), (uInt)m.plain.size());
        uint64_t usize = m.claimed >= 0 ? (uint64_t)m.claimed : m.plain.size();
        // The 26 bytes from the version to the extra length are the same in both headers, which
        // come to 4 + 26 = 30 bytes locally and 46 in the central directory.
        std::string common = le(m.version, 2) + le(m.flags, 2) + le(m.method, 2) + le(0, 4) + le(crc, 4) +
                             le(m.data.size(), 4) + le(usize, 4) + le(m.name.size(), 2) + le(0, 2);
        // The central entry goes first: local.size() is the member's offset only until its own
        // record is appended below.
        central += le(0x02014b50, 4) + le(20, 2) + common + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 4) +
                   le(local.size(), 4) + m.name;
        local += le(0x04034b50, 4) + common + m.name + m.data;
    }
    std::string end = le(0x06054b50, 4) + le(0, 4) + le(ms.size(), 2) + le(ms.size(), 2) +
                      le(central.size(), 4) + le(local.size(), 4) + le(0, 2);
    return local + central + (withend ? end : std::string());
}

class ZipTransformTest : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    std::string path(const std::string &name) { return dir.path() + "/" + name; }
    std::string sh(const std::string &cmd, int *rc = nullptr)
    {
        return kptest::shell("cd " + dir.path() + " && " + cmd, rc);
    }

    // unzip -t passes on name, and its members extract equal to those of reference.
    void sameasreference(const std::string &name, const std::string &reference)
    {
        int rc = -1;
        std::string log = sh("unzip -tq " + name, &rc);
        EXPECT_EQ(rc, 0) << name << ": " << log;
        // The folders are emptied first because this runs several times in one test, and members
        // of an earlier archive would show up in the diff. Contents are compared, not archives,
        // since the compressed bytes may differ.
        sh("rm -rf x1 x2 && mkdir x1 x2");
        sh("cd x1 && unzip -q ../" + name, &rc);
        EXPECT_EQ(rc, 0) << name;
        sh("cd x2 && unzip -q ../" + reference);
        std::string diff = sh("diff -r x1 x2", &rc);
        EXPECT_EQ(rc, 0) << name << ": " << diff;
    }

    // Expands source, then compacts the result in two passes; both pass unzip.
    void roundtrip(const std::string &source, bool expectgrowth)
    {
        std::string original = readfile(path(source));
        // At 4096 the bound on the peak below is 3 * 4096 + 70000 = 82288 bytes, less than the
        // expanded plain.zip, whose big.xml, photo.png and big2.xml alone hold 93000. At 65536 the
        // bound is 266608, which no archive here reaches, so the small block is the one that
        // proves streaming.
        for (size_t block : {4096, 65536}) {
            StreamtransformZip expand(1);
            kptest::driveresult e = kptest::drive(expand, original, block);
            ASSERT_TRUE(e.ok) << source << " block " << block;
            EXPECT_EQ(expand.consumed(), (int64_t)original.size());
            if (expectgrowth) {
                EXPECT_GT(e.out.size(), original.size()) << source;
            }
            writefile(path("expanded.zip"), e.out);
            sameasreference("expanded.zip", source);
            // The expanded buffer never held the whole archive.
            EXPECT_LT(e.peak, 3 * block + 70000) << source;

            StreamtransformZip compact(0);
            kptest::driveresult first = kptest::drive(compact, e.out, block);
            ASSERT_TRUE(first.ok) << source;
            EXPECT_TRUE(first.out.empty()); // the measuring pass drops everything
            // rewind starts over at the first byte but keeps what the first pass measured, so the
            // second pass needs the same object and the same input.
            compact.rewind();
            kptest::driveresult second = kptest::drive(compact, e.out, block);
            ASSERT_TRUE(second.ok) << source;
            if (expectgrowth) {
                EXPECT_LT(second.out.size(), e.out.size());
            }
            writefile(path("compacted.zip"), second.out);
            sameasreference("compacted.zip", source);
        }
    }

    void makefiles()
    {
        // big.xml and big2.xml lie above the 12000-byte threshold and small.xml below it, so one
        // archive mixes members that are expanded with members that are copied.
        writefile(path("big.xml"), xmltext(60000, 3));
        writefile(path("big2.xml"), xmltext(13000, 7));
        writefile(path("small.xml"), xmltext(5000, 5));
        std::string noise;
        // The bytes repeat every 251, so deflate would shrink them; it is -n .png or ZIP_STORED
        // that keeps this member stored.
        for (int i = 0; i < 20000; i++)
            noise += (char)(i * 7919 % 251);
        writefile(path("photo.png"), noise);
    }
};

TEST_F(ZipTransformTest, ZipArchivesRoundTrip)
{
    makefiles();
    int rc = -1;
    sh("zip -q -n .png plain.zip big.xml small.xml photo.png big2.xml", &rc);
    ASSERT_EQ(rc, 0);
    // A fatal failure inside a helper leaves only the helper; the wrapper ends the test as well,
    // before the next archive is tried.
    ASSERT_NO_FATAL_FAILURE(roundtrip("plain.zip", true));
    // -fz forces ZIP64 fields although the members are small.
    sh("zip -q -fz z64.zip big.xml small.xml photo.png", &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_NO_FATAL_FAILURE(roundtrip("z64.zip", false));
    // Streamed to a pipe: sizes follow in data descriptors (flag bit 3).
    sh("cat big.xml | zip -q - - > streamed.zip", &rc);
    ASSERT_EQ(rc, 0);
    roundtrip("streamed.zip", false);
}

TEST_F(ZipTransformTest, PythonZipfileArchivesRoundTrip)
{
    makefiles();
    int rc = -1;
    // W has no seek or tell, so zipfile cannot go back to fill in sizes and writes data
    // descriptors, as zip does to a pipe. py.zip is seekable and holds the one stored member.
    std::string py =
        "import zipfile,sys\n"
        "with zipfile.ZipFile('py.zip','w',zipfile.ZIP_DEFLATED) as z:\n"
        "  z.write('big.xml'); z.write('small.xml'); z.write('photo.png', compress_type=zipfile.ZIP_STORED)\n"
        "class W:\n"
        "  def __init__(s,f): s.f=f\n"
        "  def write(s,b): return s.f.write(b)\n"
        "  def flush(s): s.f.flush()\n"
        "with open('pystream.zip','wb') as f:\n"
        "  with zipfile.ZipFile(W(f),'w',zipfile.ZIP_DEFLATED) as z:\n"
        "    z.write('big.xml'); z.write('big2.xml')\n";
    writefile(path("make.py"), py);
    std::string log = sh("python3 make.py", &rc);
    ASSERT_EQ(rc, 0) << log;
    ASSERT_NO_FATAL_FAILURE(roundtrip("py.zip", true));
    roundtrip("pystream.zip", false);
}

TEST_F(ZipTransformTest, TrailingBytesAfterTheArchiveAreKept)
{
    makefiles();
    int rc = -1;
    sh("zip -q plain.zip big.xml small.xml", &rc);
    ASSERT_EQ(rc, 0);
    std::string zipbytes = readfile(path("plain.zip"));
    // The record's size covers the archive and the seven bytes, so the end of the ZIP has to come
    // from the archive itself, not from the record.
    std::string content = zipbytes + "TRAILER";
    std::string s = kptest::brrecord(1, "", content) + kptest::brrecord(4, "ads", "alt");
    StreamtransformBackupRead t(true, 1, false);
    kptest::driveresult r = kptest::drive(t, s, 8192);
    ASSERT_TRUE(r.ok);
    // Header, the expanded archive, the seven bytes, then the next record unchanged.
    std::string tail = std::string("TRAILER") + kptest::brrecord(4, "ads", "alt");
    ASSERT_GT(r.out.size(), s.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    writefile(path("expanded.zip"), r.out.substr(20, r.out.size() - 20 - tail.size()));
    sameasreference("expanded.zip", "plain.zip");
}

TEST_F(ZipTransformTest, MemberChoiceAndHeaderRewrite)
{
    std::string p12001 = xmltext(12001, 11), p12000 = xmltext(12000, 13);
    std::string noisy;
    // A fixed xorshift seed gives the same bytes in each run, and they hardly deflate.
    uint32_t x = 12345;
    for (int i = 0; i < 20000; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        noisy += (char)x;
    }
    member chosen = mk("a.xml", p12001);
    // The size rule is more than 12000 bytes: 12001 is rewritten, 12000 is not. The last two cases
    // change one field of the chosen member. Where nothing is rewritten, the whole archive must
    // come out byte for byte.
    struct {
        const char *what;
        member m;
        bool rewritten;
    } cases[] = {
        {"deflated 12001 bytes", chosen, true},
        {"exactly 12000 bytes", mk("b.xml", p12000), false},
        {"compresses poorly", mk("c.bin", noisy), false},
        {"version 45",
         [&] {
             member m = chosen;
             m.version = 45;
             return m;
         }(),
         false},
        {"stored",
         [&] {
             member m = chosen;
             m.method = 0;
             return m;
         }(),
         false},
    };
    for (auto &c : cases) {
        std::string in = archive({c.m});
        StreamtransformZip z(1);
        kptest::driveresult r = kptest::drive(z, in, 1000);
        ASSERT_TRUE(r.ok) << c.what;
        const unsigned char *h = (const unsigned char *)r.out.data();
        if (!c.rewritten) {
            EXPECT_EQ(r.out, in) << c.what;
            continue;
        }
        // The local header now describes a stored member: version 10, method 0 and both sizes
        // 12001. Behind the 5-byte name comes an 8-byte extra field (id, length and a 4-byte
        // value), so the content starts at 30 + 5 + 8 = 43.
        EXPECT_EQ(getle16(h + 4), 10);
        EXPECT_EQ(getle16(h + 8), 0);
        EXPECT_EQ(getle32(h + 18), 12001u);
        EXPECT_EQ(getle32(h + 22), 12001u);
        EXPECT_EQ(getle16(h + 28), 8);
        EXPECT_EQ(getle16(h + 30 + 5), 0xABAC);
        EXPECT_EQ(getle32(h + 30 + 5 + 4), 0xDEFu);
        EXPECT_EQ(r.out.substr(30 + 5 + 8, 12001), p12001);
        // 43 + 12001 = 12044 is where the directory begins. In its entry the method is at 10 and
        // the compressed size at 20; in the 22-byte end record the directory offset is at 16.
        size_t cd = 30 + 5 + 8 + 12001;
        EXPECT_EQ(getle32(h + cd), 0x02014b50u);
        EXPECT_EQ(getle16(h + cd + 10), 0); // method in the central directory
        EXPECT_EQ(getle32(h + cd + 20), 12001u);
        // The central directory offset in the end record follows the growth.
        EXPECT_EQ(getle32(h + r.out.size() - 22 + 16), (uint32_t)cd);
    }
}

TEST_F(ZipTransformTest, DamagedArchivesEndNotOk)
{
    // 20000 bytes inflate from a member whose headers say 19000, so the stream goes on after the
    // claimed size is full.
    member lying = mk("a.xml", xmltext(20000, 17));
    lying.claimed = 19000; // inflates beyond what the header claims
    member shortclaim = mk("b.xml", xmltext(20000, 19));
    shortclaim.claimed = 21000; // inflates to less
    member badcrc = mk("c.xml", xmltext(20000, 23));
    // Other text of the same length: the sizes agree and only the CRC can tell.
    badcrc.data = rawdeflate(xmltext(20000, 29));
    std::string good = archive({mk("d.xml", xmltext(15000, 2))});
    std::string orphan = good;
    // The search starts at 100 to pass over the name in the local record, which sits at offset 30.
    orphan.replace(orphan.find("d.xml", 100), 5, "e.xml"); // central entry without a member
    struct {
        const char *what;
        std::string in;
    } cases[] = {
        {"inflates beyond its size", archive({lying})},
        {"inflates short of its size", archive({shortclaim})},
        {"CRC differs", archive({badcrc})},
        {"central entry without member", orphan},
        {"no end record", archive({mk("d.xml", xmltext(15000, 2))}, false)},
    };
    for (auto &c : cases) {
        StreamtransformZip z(1);
        EXPECT_FALSE(kptest::drive(z, c.in, 777).ok) << c.what;
    }
    // The undamaged archive passes at the same block size, so the failures above come from the
    // damage.
    StreamtransformZip z(1);
    EXPECT_TRUE(kptest::drive(z, good, 777).ok);
}

TEST_F(ZipTransformTest, OfficeStreamExpandedThenCompactedInTwoPasses)
{
    makefiles();
    int rc = -1;
    sh("zip -q doc.zip big.xml small.xml big2.xml", &rc);
    ASSERT_EQ(rc, 0);
    std::string zipbytes = readfile(path("doc.zip"));
    std::string ads = kptest::brrecord(4, "meta", "alternate");
    std::string s = kptest::brrecord(1, "", zipbytes) + ads;

    StreamtransformBackupRead expand(true, 1, false);
    kptest::driveresult e = kptest::drive(expand, s, 4096);
    ASSERT_TRUE(e.ok);
    ASSERT_GT(e.out.size(), s.size());

    // Restoring: the first pass measures and hands nothing out, the second
    // writes the measured size into the stream header.
    StreamtransformBackupRead compact(true, 0, false);
    kptest::driveresult first = kptest::drive(compact, e.out, 4096);
    ASSERT_TRUE(first.ok);
    EXPECT_TRUE(first.out.empty());
    compact.rewind();
    kptest::driveresult second = kptest::drive(compact, e.out, 4096);
    ASSERT_TRUE(second.ok);
    const unsigned char *h = (const unsigned char *)second.out.data();
    // The stream header holds the content size at offset 8. Adding the 20 header bytes and the
    // second record must give the output length exactly, which shows the size of the expanded form
    // was replaced.
    uint64_t size = getle64(h + 8);
    ASSERT_EQ(second.out.size(), 20 + size + ads.size());
    EXPECT_EQ(second.out.substr(second.out.size() - ads.size()), ads);
    writefile(path("restored.zip"), second.out.substr(20, size));
    sameasreference("restored.zip", "doc.zip");
}

} // namespace
