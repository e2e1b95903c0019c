// Tests of the container object attributes and their pax record form,
// including a round trip through GNU tar's reading of pax headers.
#include "quillet/container/paxrec.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <string>

#include "tests/quillet/logcapture.h"
#include "tests/support/tempdir.h"

namespace {

std::string content(const fileref &f)
{
    // Built with the explicit length, so NUL bytes inside the content survive.
    ustring s;
    f.getdata(s);
    return std::string(s.c_str(), static_cast<size_t>(s.length()));
}

fileref buffer(const std::string &bytes)
{
    fileref f;
    f.create_filemem_copy(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return f;
}

std::string text(const paxrec &p, const char *name)
{
    ustring s;
    // The marker separates a missing name from one whose value is empty.
    if (!p.gettext(name, s)) return "<absent>";
    return std::string(s.c_str(), static_cast<size_t>(s.length()));
}

TEST(paxrec, record_length_counts_its_own_digits)
{
    struct {
        // Name and value bytes together. The record adds a space, '=', a newline and its own
        // digits: 95 + 3 + 2 digits is 100, which needs a third digit and so becomes 101. With 94
        // the sum is 99 and two digits suffice.
        uint32_t namevalue;
        uint32_t length;
    } cases[] = {{95, 101}, {94, 99}, {0, 4}, {5, 9}, {6, 11}, {994, 1001}, {993, 999}};
    for (const auto &c : cases) EXPECT_EQ(paxrec::recordlength(c.namevalue), c.length) << c.namevalue;
}

TEST(paxrec, written_records_read_back)
{
    paxrec p;
    p.setulong("size", 18446744073709551615ull);
    // The value contains '=' and a newline on purpose: the reader must split at the first '=' and
    // find the end by the length.
    p.setbytes("path", "dir/file name=with=equals\nand newline");
    p.setbytes("empty", "");
    // Setting an empty name stores nothing, which is why four keys are counted at the end.
    p.setbytes("", "dropped");
    std::string big(95 - 4, 'x'); // name "long" + 91 bytes: a record of 101
    p.setbytes("long", big.c_str());

    fileref out;
    EXPECT_TRUE(p.writepax(out));
    std::string bytes = content(out);
    EXPECT_NE(bytes.find("29 size=18446744073709551615\n"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("9 empty=\n"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("101 long=" + big + "\n"), std::string::npos);

    paxrec q;
    EXPECT_TRUE(q.readpax(out));
    uint64_t size = 0;
    EXPECT_TRUE(q.getulong("size", size));
    EXPECT_EQ(size, 18446744073709551615ull);
    EXPECT_EQ(text(q, "path"), "dir/file name=with=equals\nand newline");
    EXPECT_TRUE(q.has("empty"));
    EXPECT_EQ(text(q, "empty"), "");
    uint64_t untouched = 7;
    // An empty value is present but no number: the call fails and leaves the output variable
    // alone.
    EXPECT_FALSE(q.getulong("empty", untouched));
    EXPECT_EQ(untouched, 7u);
    EXPECT_FALSE(q.has(""));
    EXPECT_EQ(q.keys().size(), 4u);
}

TEST(paxrec, numbers_read_as_decimal_text_was_always_read)
{
    // The reader of numbers must keep to what reading the text as a decimal
    // number has always given, for stored values that are not plain digits too.
    const char *cases[] = {
        "0", "42", "  17", "+9", "12abc", "abc", "-1", "007",
        "18446744073709551615", "18446744073709551616", "99999999999999999999999",
        "0000000000000000000000000000000000000000005", // longer than the copy on the stack
        "\t8 ", "-", " ",
    };
    for (const char *c : cases) {
        paxrec p;
        p.setbytes("n", c);
        uint64_t got = 1234;
        EXPECT_TRUE(p.getulong("n", got)) << c;
        // Text without digits still succeeds: "abc" gives true and 0.
        EXPECT_EQ(got, (uint64_t)ustring(c).toulong(10)) << c;
    }
    // Fixed results beside the comparison above, which alone would not notice `toulong` itself
    // changing. One past the largest value stays at UINT64_MAX instead of wrapping to 0.
    struct {
        const char *text;
        uint64_t value;
    } known[] = {{"42", 42}, {"  17", 17}, {"12abc", 12}, {"abc", 0}, {"18446744073709551616", UINT64_MAX},
                 {"0000000000000000000000000000000000000000005", 5}};
    for (const auto &k : known) {
        uint64_t got = 1234;
        EXPECT_TRUE(paxrec::parseulong(buffer(k.text), got)) << k.text;
        EXPECT_EQ(got, k.value) << k.text;
    }
    // A value of a parsed buffer is a slice: only its own bytes count.
    fileref whole = buffer("123456");
    uint64_t got = 0;
    // Offset 1 and length 3 select "234"; the digits 5 and 6 follow directly in memory, so the
    // parser has to stop by length.
    EXPECT_TRUE(paxrec::parseulong(whole.slice(1, 3), got));
    EXPECT_EQ(got, 234u);
    EXPECT_FALSE(paxrec::parseulong(fileref(), got));
    EXPECT_FALSE(paxrec::parseulong(buffer(""), got));
}

TEST(paxrec, read_values_are_slices_of_the_buffer)
{
    fileref buf = buffer("12 abc=xyz!\n");
    paxrec p;
    ASSERT_TRUE(p.readpax(buf));
    fileref v;
    ASSERT_TRUE(p.getbytes("abc", v));
    EXPECT_EQ(content(v), "xyz!");
    // The value shares the parsed bytes: a change of the buffer shows through.
    buf.data()[7] = 'Q';
    EXPECT_EQ(content(v), "Qyz!");
}

TEST(paxrec, malformed_records_end_the_parse_and_keep_what_came_before)
{
    // `count` is the number of records kept. The NUL case passes its length of 9 explicitly,
    // because a plain literal would end at the NUL; that NUL counts in the record's length, 1 + 8
    // = 9. An empty name is accepted when read, unlike in `setbytes`.
    struct {
        const char *name;
        std::string bytes;
        bool ok;
        size_t count;
    } cases[] = {
        {"two good then junk", "6 a=1\n6 b=2\nnot a record", false, 2},
        {"length beyond buffer", "6 a=1\n50 b=2\n", false, 1},
        {"last byte not newline", "6 a=1\n6 b=2x", false, 1},
        {"no digits", "6 a=1\n x=1\n", false, 1},
        {"no equals", "6 a=1\n6 bcd\n", false, 1},
        {"leading NUL", std::string("\0" "9 ab=cd\n", 9), true, 1},
        {"empty buffer", "", true, 0},
        {"empty name", "5 =x\n", true, 1},
    };
    for (const auto &c : cases) {
        paxrec p;
        EXPECT_EQ(p.readpax(buffer(c.bytes)), c.ok) << c.name;
        EXPECT_EQ(p.keys().size(), c.count) << c.name;
    }
    paxrec none;
    // A null reference parses like an empty buffer: success without records.
    EXPECT_TRUE(none.readpax(fileref()));
}

TEST(paxrec, name_rules_of_the_reader)
{
    paxrec p;
    // Two spaces: the name starts after the first one; the later value of a name wins.
    EXPECT_TRUE(p.readpax(buffer("7  a=b\n8 key=1\n8 key=2\n")));
    EXPECT_TRUE(p.has(" a"));
    EXPECT_EQ(text(p, " a"), "b");
    EXPECT_EQ(text(p, "key"), "2");
    p.remove("key");
    EXPECT_FALSE(p.has("key"));
    EXPECT_EQ(text(p, "key"), "<absent>");
}

TEST(paxrec, setfile_shares_and_writepax_references_the_value)
{
    fileref value = buffer("abcd");
    paxrec p;
    p.setfile("ORUVEL.extents", value);
    fileref got;
    ASSERT_TRUE(p.getbytes("ORUVEL.extents", got));
    // Compares the objects themselves, not their content: the value is shared, not copied.
    EXPECT_EQ(got.get(), value.get());
    fileref out;
    p.writepax(out);
    // 14 name bytes, 4 value bytes, 3 separators and 2 digits make 23.
    EXPECT_EQ(content(out), "23 ORUVEL.extents=abcd\n");
}

TEST(paxrec, log_lists_text_and_binary_values)
{
    kptest::tempdir dir;
    kptest::logcapture log(dir.file("debug.log"));
    paxrec p;
    p.setbytes("path", "a/b");
    // The bytes 0xff and 0xfe cannot occur in UTF-8 text, so this value is logged as binary,
    // without its content.
    p.setbytes("blob", ustring("\xff\xfe", 2));
    p.log("obj1");
    EXPECT_TRUE(log.has("paxrec::log pax records for 'obj1'"));
    EXPECT_TRUE(log.has("paxrec::log  pax record 'path'='a/b'"));
    EXPECT_TRUE(log.has("paxrec::log  pax record 'blob' with binary value"));
}

// A ustar header block of a name, a size and a type flag, checksum filled in.
std::string tarheader(const std::string &name, size_t size, char type)
{
    // The zero fill terminates the name and leaves unused fields empty. The name field is 100
    // bytes, so a longer name would run into the mode field.
    std::string h(512, '\0');
    memcpy(&h[0], name.data(), name.size());
    snprintf(&h[100], 8, "%07o", 0644);
    snprintf(&h[108], 8, "%07o", 0);
    snprintf(&h[116], 8, "%07o", 0);
    snprintf(&h[124], 12, "%011zo", size);
    snprintf(&h[136], 12, "%011o", 0);
    h[156] = type;
    memcpy(&h[257], "ustar", 6);
    memcpy(&h[263], "00", 2);
    // The checksum is defined over the header with its own field read as eight spaces, so this has
    // to come before the sum.
    memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    // Six digits and a NUL are written; the eighth byte keeps its space, the usual ustar form.
    snprintf(&h[148], 8, "%06o", sum);
    return h;
}

std::string padded(const std::string &s)
{
    // The outer modulo keeps a full block from gaining another: 5 bytes get 507 of padding, 512
    // get none.
    return s + std::string((512 - s.size() % 512) % 512, '\0');
}

TEST(paxrec, gnu_tar_reads_the_records)
{
    kptest::tempdir dir;
    paxrec p;
    // Longer than the 100-byte name field of the header, so tar can only know it from the path
    // record.
    std::string longpath = "deep/" + std::string(120, 'n') + "/file with spaces.txt";
    p.setbytes("path", longpath.c_str());
    p.setulong("size", 5);
    fileref records;
    p.writepax(records);

    // The extended header and its records must precede the file header they apply to. That header
    // says size 0 while a data block follows, so tar has to use the recorded 5 to skip it. Two
    // zero blocks end the archive.
    std::string archive = tarheader("PaxHeaders/x", records.size(), 'x') + padded(content(records)) +
                          tarheader("short", 0, '0') + padded("hello") + std::string(1024, '\0');
    std::string path = dir.file("a.tar");
    // The temporary stream is closed at the end of this statement, so the archive is complete on
    // disk before tar starts.
    std::ofstream(path, std::ios::binary).write(archive.data(), static_cast<std::streamsize>(archive.size()));

    // Error output joins the listing so that a failed check shows what tar complained about.
    std::string cmd = "tar -tvf '" + path + "' 2>&1";
    FILE *pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string listing;
    char line[1024];
    while (fgets(line, sizeof line, pipe) != nullptr) listing += line;
    int status = pclose(pipe);
    EXPECT_EQ(status, 0) << listing;
    EXPECT_NE(listing.find(longpath), std::string::npos) << listing;
    // The size record overrides the header's 0.
    EXPECT_NE(listing.find(" 5 "), std::string::npos) << listing;
}

} // namespace
