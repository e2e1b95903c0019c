// Tests of the chunk info list (capacity, the stored form and its slices,
// composite hashes and duplicates, damaged stored forms) and of the rolling
// window hash with a golden vector.
#include "quillet/direlem/chunkinfo.h"
#include "tests/quillet/logcapture.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

fileref bytes(const std::string &s)
{
    fileref f;
    f.create_filemem_copy(s.data(), (uint32_t)s.size());
    return f;
}

std::string content(const fileref &f)
{
    std::string s(f.size(), '\0');
    if (!s.empty()) f->getslice(0, f.size(), &s[0]);
    return s;
}

hashcode H(char c)
{
    unsigned char b[20];
    memset(b, c, sizeof b);
    return hashcode(b);
}

// A composite chunk (kind 7: hash and 8-byte size per entry) listing hashes.
std::string composite(std::initializer_list<hashcode> hashes)
{
    std::string s;
    for (const hashcode &h : hashes) {
        s.append((const char *)h.bytes, 20);
        s.append(8, '\0');
    }
    return s;
}

TEST(tchunkinfolist, capacity_and_stored_form)
{
    kptest::logcapture log;
    tchunkinfolist full(3);
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(full.add(1, 1, bytes("x")));
    EXPECT_FALSE(full.add(1, 1, bytes("y")));
    EXPECT_FALSE(full.push_back({1, 1}));
    EXPECT_EQ(full.getsize(), 3u);
    // The refused chunk's bytes were not taken either.
    EXPECT_EQ(content(full.getfile()).substr(15), "xxx");
    EXPECT_TRUE(log.has("tchunkinfolist::push_back no more space [capacity=3 size=3"));

    tchunkinfolist list(4);
    list.add(10, 1, bytes("0123456789"));
    list.add(6, 1, bytes("abcdef"));
    EXPECT_EQ(list.databytes(), 20u);
    EXPECT_EQ(list.chunkbytes(), 16u);
    EXPECT_EQ(list.currbytes(), 36u);
    std::string stored = content(list.getfile());
    ASSERT_EQ(stored.size(), 36u);
    EXPECT_EQ(stored.substr(10, 10), std::string(10, '\0'));
    EXPECT_EQ(content(list.data(1)), "abcdef");

    tchunkinfolist back(4, bytes(stored));
    EXPECT_EQ(back.getsize(), 4u);
    EXPECT_EQ(back[0].size, 10u);
    EXPECT_EQ(content(back.data(0)), "0123456789");
    EXPECT_EQ(content(back.data(1)), "abcdef");
    EXPECT_EQ(back.data(2).get(), nullptr); // size 0
    back.setempty(1);
    EXPECT_EQ(back[1].size, 6u);
    EXPECT_EQ(back.data(1).get(), nullptr);
    EXPECT_EQ(back[9].size, 10u); // record 0 for a bad index
    EXPECT_TRUE(log.has("tchunkinfolist::operator[] bad index=9"));
}

TEST(tchunkinfolist, damaged_stored_forms)
{
    kptest::logcapture log;
    // Records that promise more bytes than there are.
    std::string recs;
    uint32_t big = 1000;
    recs.append((const char *)&big, 4);
    recs.push_back(1);
    tchunkinfolist cut(1, bytes(recs + "short"));
    EXPECT_EQ(cut.data(0).get(), nullptr);
    EXPECT_EQ(cut.hash(1), hashcode::nullhash());
    // A form shorter than its records keeps only the whole records present.
    tchunkinfolist tiny(1000000000, bytes(recs + "abc"));
    EXPECT_EQ(tiny.getcapacity(), 1u);
    EXPECT_EQ(tiny.getsize(), 1u);
    tchunkinfolist empty(5, fileref());
    EXPECT_EQ(empty.getsize(), 0u);
    EXPECT_EQ(empty.data(0).get(), nullptr);
}

TEST(tchunkinfolist, composite_hashes_and_duplicates)
{
    kptest::logcapture log;
    hashcode A = H('a'), B = H('b'), E = hashcode::emptyhash();
    std::string comp = composite({A, B, A, E, E});
    tchunkinfolist list(6);
    list.add((uint32_t)comp.size(), 7, bytes(comp));
    for (int i = 0; i < 5; i++)
        list.add(1, 1, bytes("z"));
    EXPECT_EQ(list.hash(1), A);
    EXPECT_EQ(list.hash(2), B);
    EXPECT_EQ(list.hash(5), E);
    EXPECT_EQ(list.hash(6), hashcode::nullhash());
    EXPECT_FALSE(list.isduplicate(3));
    EXPECT_TRUE(list.hasduplicates());
    for (uint32_t i = 1; i <= 5; i++)
        EXPECT_EQ(list.isduplicate(i), i == 3) << i;
    EXPECT_TRUE(list.hasduplicates());

    std::string plain = composite({A, B});
    tchunkinfolist nodup(3);
    nodup.add((uint32_t)plain.size(), 7, bytes(plain));
    EXPECT_FALSE(nodup.hasduplicates());
    EXPECT_FALSE(nodup.isduplicate(2));
    // A kind that holds no hash list gives no hashes.
    tchunkinfolist atomic(2);
    atomic.add((uint32_t)plain.size(), 1, bytes(plain));
    EXPECT_EQ(atomic.hash(1), hashcode::nullhash());
    EXPECT_TRUE(log.has("tchunkinfolist::hash bad composite index=1"));
}

TEST(rollhash, window_steps_and_golden_vector)
{
    // A byte's contribution leaves the state after 32 further steps.
    unsigned char zeros[32] = {0};
    uint32_t state = 12345;
    rollhash::reset(state);
    rollhash::fill(state, zeros);
    uint32_t expect = 0;
    for (int i = 0; i < 32; i++)
        expect ^= rollhash::table[0] >> (31 - i);
    EXPECT_EQ(state, expect);

    unsigned char window[32];
    for (int i = 0; i < 32; i++)
        window[i] = (unsigned char)(i * 7 + 1);
    uint32_t a = 0, b = 0xffffffff;
    rollhash::fill(a, window);
    rollhash::fill(b, window);
    EXPECT_EQ(a, b);

    fileref f;
    f.create_filemem_copy(window, 32);
    uint32_t c = 0;
    EXPECT_TRUE(rollhash::fill(c, f, 0));
    EXPECT_EQ(c, a);
    EXPECT_FALSE(rollhash::fill(c, f, 1));

    // The table never changes: the boundaries of earlier backups depend on
    // it. A golden table digest, and the cuts over a fixed pseudo-random
    // buffer (low 10 bits all set) that the chunker would make.
    uint32_t digest = 0;
    for (int i = 0; i < 256; i++)
        digest ^= rollhash::table[i] * (uint32_t)(i + 1);
    EXPECT_EQ(digest, 0x450a7d02u);
    EXPECT_EQ(rollhash::table[0], 0x5cd25bd4u);
    EXPECT_EQ(rollhash::table[255], 0x88b2f7cau);
    std::vector<unsigned char> data(65536);
    uint32_t x = 1;
    for (unsigned char &b : data)
        b = (unsigned char)((x = x * 1103515245 + 12345) >> 16);
    uint32_t h = 0;
    rollhash::fill(h, data.data());
    std::vector<size_t> cuts;
    for (size_t i = 32; i < data.size(); i++) {
        rollhash::roll(h, data[i]);
        if ((h & 0x3ff) == 0x3ff) cuts.push_back(i);
    }
    EXPECT_EQ(cuts.size(), 48u);
    cuts.resize(10);
    EXPECT_EQ(cuts, (std::vector<size_t>{32, 35, 1233, 2116, 3424, 5347, 5953, 6292, 11343, 11467}));
}

} // namespace
