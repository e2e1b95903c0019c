// The engine's SHA-1 digest: known values, piecewise feeding, contexts open
// at once and on several threads, and the digests of file objects, all
// checked against openssl dgst -sha1 on the same bytes.
#include "quillet/base/lowhash.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "quillet/base/fileref.h"
#include "quillet/base/fileslice.h"
#include "tests/quillet/io/shell.h"
#include "tests/support/tempdir.h"

namespace {

// The digest openssl computes for a file: the 40 hex digits of its output.
std::string openssl_sha1(const std::string &path)
{
    int rc = -1;
    std::string out = kptest::shell("openssl dgst -sha1 '" + path + "'", &rc);
    EXPECT_EQ(rc, 0) << out;
    size_t eq = out.rfind("= ");
    return eq == std::string::npos ? out : out.substr(eq + 2);
}

std::string writefile(const kptest::tempdir &dir, const char *name, const std::string &bytes)
{
    std::string path = dir.file(name);
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
}

TEST(LowhashTest, KnownDigestsInOneOrManyUpdates)
{
    EXPECT_EQ(lowhash_digest(nullptr, 0).hexdigest(), ustring("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
    EXPECT_EQ(hashcode::emptyhash(), lowhash_digest("", 0));

    hashcode whole = lowhash_digest("abc", 3);
    EXPECT_EQ(whole.hexdigest(), ustring("a9993e364706816aba3e25717850c26c9cd0d89d"));
    hashcode pieces;
    {
        lowhashguard h;
        EXPECT_EQ(lowhash_update(h.get(), "a", 1), 1);
        EXPECT_EQ(lowhash_update(h.get(), "", 0), 1); // hashes nothing
        EXPECT_EQ(lowhash_update(h.get(), "bc", 2), 1);
        EXPECT_EQ(lowhash_final(h.get(), pieces.bytes), 1);
    }
    EXPECT_EQ(pieces, whole);

    hashcode none;
    EXPECT_TRUE(none.isnull());
    EXPECT_EQ(none, hashcode::nullhash());
    EXPECT_FALSE(whole.isnull());
    EXPECT_LT(hashcode::compare(none, whole), 0);
    EXPECT_EQ(hashcode(whole.bytes), whole);
}

// Bytes of a length that vary with a seed.
std::string pattern(size_t len, unsigned seed)
{
    std::string b(len, '\0');
    for (size_t i = 0; i < len; i++) b[i] = (char)(i * 131 + i / 7 + seed * 17);
    return b;
}

// The digest of bytes fed in pieces of at most step bytes through one context.
std::string piecewise(const std::string &bytes, size_t step)
{
    hashcode r;
    lowhashguard h;
    for (size_t i = 0; i < bytes.size(); i += step)
        EXPECT_EQ(lowhash_update(h.get(), bytes.data() + i, (uint32_t)std::min(step, bytes.size() - i)), 1);
    EXPECT_EQ(lowhash_final(h.get(), r.bytes), 1);
    return r.hexdigest().c_str();
}

// Lengths around SHA-1's block (64) and padding (55/56) boundaries, and a
// large buffer; each digest whole and in odd pieces, in rounds on one thread
// and on several at once, against openssl's.
TEST(LowhashTest, TableOfLengthsMatchesOpensslWholeAndInPiecesOnSeveralThreads)
{
    kptest::tempdir dir;
    const size_t lengths[] = {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 1 << 20};
    std::vector<std::string> inputs, expect;
    for (size_t i = 0; i < sizeof lengths / sizeof lengths[0]; i++) {
        inputs.push_back(pattern(lengths[i], (unsigned)i));
        expect.push_back(openssl_sha1(writefile(dir, ("in" + std::to_string(i)).c_str(), inputs.back())));
        ASSERT_EQ(expect.back().size(), 40u) << expect.back();
    }

    auto check = [&](unsigned worker, int *mismatches) {
        for (int round = 0; round < 3; round++) {
            for (size_t i = 0; i < inputs.size(); i++) {
                const std::string &in = inputs[i];
                if (std::string(lowhash_digest(in.data(), (uint32_t)in.size()).hexdigest().c_str()) != expect[i]) ++*mismatches;
                if (piecewise(in, 7 + worker) != expect[i]) ++*mismatches;
                if (piecewise(in, 4096 + 13 * worker) != expect[i]) ++*mismatches;
            }
            // Several contexts open at once on one thread, fed in turns, and
            // one left unfinished: none disturbs another or a later digest.
            std::vector<lowhashimpl *> open(6, nullptr);
            auto input = [&](size_t k) { return k % 2 ? 12 : 11; }; // 1000 and 128 bytes
            for (auto &h : open) lowhash_new(&h);
            for (size_t off = 0; off < inputs[12].size(); off += 100)
                for (size_t k = 0; k < open.size(); k++) {
                    const std::string &in = inputs[input(k)];
                    if (off < in.size())
                        lowhash_update(open[k], in.data() + off, (uint32_t)std::min<size_t>(100, in.size() - off));
                }
            for (size_t k = 0; k + 1 < open.size(); k++) {
                hashcode r;
                EXPECT_EQ(lowhash_final(open[k], r.bytes), 1);
                if (std::string(r.hexdigest().c_str()) != expect[input(k)]) ++*mismatches;
            }
            for (auto h : open) lowhash_free(h);
        }
    };
    int here = 0;
    check(0, &here);
    EXPECT_EQ(here, 0);

    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < mismatches.size(); t++) threads.emplace_back(check, t + 1, &mismatches[t]);
    for (auto &t : threads) t.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(LowhashTest, FileObjectDigestsMatchOpenssl)
{
    kptest::tempdir dir;
    std::string bytes(100000, '\0');
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (char)(i * 131 + i / 7);
    std::string expect = openssl_sha1(writefile(dir, "content", bytes));
    ASSERT_EQ(expect.size(), 40u) << expect;

    fileref mem, list, zero;
    mem.create_filemem_copy(bytes.data(), (uint32_t)bytes.size());
    list.create_filelist(1000);
    for (size_t i = 0; i < bytes.size(); i += 777) list.append(bytes.data() + i, (uint32_t)std::min<size_t>(777, bytes.size() - i));
    hashcode h;
    mem.hash(h);
    EXPECT_EQ(std::string(h.hexdigest().c_str()), expect);
    EXPECT_EQ(std::string(list->hash().hexdigest().c_str()), expect);
    EXPECT_EQ(std::string(lowhash_digestlist(list).hexdigest().c_str()), expect);
    EXPECT_EQ(lowhash_digestlist(fileref()), hashcode::emptyhash());

    // A slice of a memory file feeds the parent's memory, a slice of a slice
    // is a slice of the same parent, and a slice of a parent that is not in
    // memory is read in blocks of the engine's block size.
    std::string window = bytes.substr(1234, 50000);
    std::string wexpect = openssl_sha1(writefile(dir, "window", window));
    EXPECT_EQ(std::string(mem.slice(1234, 50000)->hash().hexdigest().c_str()), wexpect);
    fileref outer;
    outer.create_fileslice64(mem, 1000, 60000);
    EXPECT_EQ(std::string(outer.slice(234, 50000)->hash().hexdigest().c_str()), wexpect);

    zero.create_filezero(70000);
    std::string zexpect = openssl_sha1(writefile(dir, "zeros", std::string(70000, '\0')));
    EXPECT_EQ(std::string(zero->hash().hexdigest().c_str()), zexpect);
    fileref zslice = zero.slice64(5, 69990); // not in memory: read in blocks
    std::string zsexpect = openssl_sha1(writefile(dir, "zslice", std::string(69990, '\0')));
    EXPECT_EQ(std::string(zslice->hash().hexdigest().c_str()), zsexpect);

    hashcode emptyhandle = lowhash_digest("x", 1);
    fileref().hash(emptyhandle);
    EXPECT_TRUE(emptyhandle.isnull());
}

} // namespace
