// The append cycle without a container: data cut by the chunker, hashed by
// chunk cycles and collated into the element's hash; standard input from
// descriptor 0 or from the stream the media-in option names (pipe, socket,
// file, one that cannot be opened); the size a regions record gives; and a
// later hard link that takes its first name's hash and atomic flag.
// These run in degenerate mode (the tree sends nothing): with no dedup server
// to take the chunks, a real run's data outside a container is refused and
// the element fails instead of counting as stored.
#include "quillet/cycles/backappend.h"
#include "quillet/cycles/chunker.h"
#include "quillet/cycles/nbackfile.h"
#include "quillet/direlem/dirrec.h"
#include "quillet/io/dataregions.h"
#include "quillet/restore/backstate.h"
#include "tests/quillet/cycles/filecyclefixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

using kptest::pattern;

class appendcycle : public kptest::filecyclefixture
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(filecyclefixture::SetUp());
        flags.degenerate = true;
    }
    void TearDown() override
    {
        backappend::reset_stdin();
        filecyclefixture::TearDown();
    }

    // A workelem of path without a container.
    workelem *nocontainer(const std::string &path)
    {
        workelem *w = entry(path);
        w->use_container = 0;
        w->container.release();
        return w;
    }
    // Appends what the workelem names (or file) without a container; the
    // result hash. The append cycle takes the workelem.
    hashcode append(workelem *w, const fileref &file, int64_t expected = 0)
    {
        backappend *b = new backappend(parent, ctx, w, file, false, expected, backappend::format_data, true,
                                       ucontainer::basep(), nullptr);
        b->onqueued();
        EXPECT_EQ(runfor(parent->reports + 1), 0);
        return parent->hashes.back();
    }
    static fileref memory(const std::string &s)
    {
        fileref f;
        f.create_filemem_copy(s.data(), (uint32_t)s.size());
        return f;
    }
};

TEST_F(appendcycle, without_a_container_the_data_is_chunked_hashed_and_collated)
{
    flags.fixedatomsize = 0;
    const std::string big = pattern(200000), tiny = "a few bytes";
    std::string changed = big;
    changed[150000] ^= 1;
    // Each through the file cycle, which starts the append with the file's data.
    std::vector<std::string> names = {"big", "copy", "changed", "tiny"};
    std::vector<std::string> contents = {big, big, changed, tiny};
    for (size_t i = 0; i < names.size(); i++)
        new nbackfile(parent, nocontainer(write(names[i], contents[i])), (int64_t)i, nullptr, -1, fileref());
    EXPECT_EQ(runfor((int)names.size()), 0);
    ASSERT_EQ(parent->reports, 4);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(parent->errors[i], 0) << names[i];
        EXPECT_FALSE(parent->hashes[i] == hashcode::nullhash()) << names[i];
    }
    // Reports come in any order: match them by their hashes.
    std::set<std::string> distinct;
    for (const hashcode &h : parent->hashes)
        distinct.insert(h.hexdigest().c_str());
    EXPECT_EQ(distinct.size(), 3u); // the copy deduplicates, one changed byte does not
    // Nothing went to a container.
    EXPECT_EQ(asset->progressbytes.load(), 0);

    // A short element is one atomic chunk: its hash is the chunk's own.
    ASSERT_NO_FATAL_FAILURE(fresh());
    fileref data = memory(tiny);
    hashcode own;
    data.hash(own);
    EXPECT_TRUE(append(nocontainer(write("t", tiny)), data) == own);
    EXPECT_EQ(parent->atomics.back(), 1);
    EXPECT_EQ(parent->errors.back(), 0);
}

TEST_F(appendcycle, outside_degenerate_mode_data_without_a_container_fails_its_element)
{
    flags.degenerate = false;
    // A short file (one atomic chunk) and one of several chunks in a tree.
    const std::vector<std::string> contents = {"tiny", pattern(200000)};
    for (size_t i = 0; i < contents.size(); i++)
        new nbackfile(parent, nocontainer(write("lost" + std::to_string(i), contents[i])), (int64_t)i,
                      nullptr, -1, fileref());
    EXPECT_EQ(runfor((int)contents.size()), 0);
    ASSERT_EQ(parent->reports, 2);
    for (size_t i = 0; i < contents.size(); i++) {
        EXPECT_NE(parent->errors[i], 0) << i;
        EXPECT_TRUE(parent->hashes[i] == hashcode::nullhash()) << i;
    }
    EXPECT_TRUE(out.has("No dedup server to store data outside a container"));
}

TEST_F(appendcycle, standard_input_comes_from_descriptor_zero_or_the_media_in_stream)
{
    const std::string data = pattern(70000);
    hashcode want;
    {
        fileref m = memory(data);
        want = append(nocontainer("/in-memory"), m);
    }
    enum source { zero, pipedesc, socketdesc, plainfile, missing };
    struct row {
        source from;
        bool stored; // the data arrives
    } rows[] = {{zero, true}, {pipedesc, true}, {socketdesc, true}, {plainfile, true}, {missing, false}};
    for (const row &r : rows) {
        ASSERT_NO_FATAL_FAILURE(fresh());
        backappend::reset_stdin();
        int fds[2] = {-1, -1};
        int saved0 = -1;
        flags.media_in = "";
        if (r.from == socketdesc) {
            // A peer on 127.0.0.1 that the stream connects to; it sends once accepted.
            int listener = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t alen = sizeof a;
            ASSERT_EQ(::bind(listener, (sockaddr *)&a, sizeof a), 0);
            ASSERT_EQ(::listen(listener, 1), 0);
            ASSERT_EQ(::getsockname(listener, (sockaddr *)&a, &alen), 0);
            flags.media_in = ustring::sprintf("::127.0.0.1:%d", (int)ntohs(a.sin_port));
            ASSERT_GE(backappend::stdin_descriptor(&flags), 0);
            fds[1] = ::accept(listener, nullptr, nullptr);
            ::close(listener);
            ASSERT_GE(fds[1], 0);
        } else if (r.from == zero || r.from == pipedesc) {
            ASSERT_EQ(::pipe(fds), 0);
            ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
        }
        if (fds[1] >= 0) {
            ASSERT_EQ(::write(fds[1], data.data(), data.size()), (ssize_t)data.size());
            ::close(fds[1]);
        }
        switch (r.from) {
        case zero:
            saved0 = ::dup(0);
            ::dup2(fds[0], 0);
            ::close(fds[0]);
            break;
        case pipedesc:
            flags.media_in = ustring::sprintf("&%d", fds[0]);
            break;
        case socketdesc:
            break;
        case plainfile:
            flags.media_in = write("stream", data).c_str();
            break;
        case missing:
            flags.media_in = dir.file("absent").c_str();
            break;
        }
        workelem *w = nocontainer("-");
        hashcode got = append(w, fileref());
        EXPECT_EQ(parent->errors.back(), 0) << r.from;
        if (r.stored) {
            EXPECT_TRUE(got == want) << r.from;
        } else {
            EXPECT_TRUE(out.has("<8448>Unable to open '" + std::string(flags.media_in.c_str()) + "'"));
        }
        backappend::reset_stdin();
        if (saved0 >= 0) {
            ::dup2(saved0, 0);
            ::close(saved0);
        }
    }
}

TEST_F(appendcycle, a_regions_record_gives_the_size_of_the_primary_data)
{
    const std::string data = pattern(1100);
    struct row {
        endoffsets_t regions;
        uint64_t size;       // the element's size afterwards
        const char *warning; // part of the line written, or null
    } rows[] = {
        {{{2, 100}, {4, 1100}}, 1000, nullptr},
        {{{2, 100}, {3, 1100}}, 1100, "but no primarydata section exists"},
        {{{4, 900}}, 900, "lastendoffset:900 doesn't match totalsize:1100"},
    };
    for (const row &r : rows) {
        workelem *w = nocontainer("/regions");
        DIRELEMp e = w->direlemp;
        e->set_nominalsize(data.size());
        ASSERT_TRUE(
            dirrec_pack::packbase(e->dirrecs(), dirrec::KIND_REGIONS).set(data_regions::flatten(r.regions)));
        append(w, memory(data));
        EXPECT_EQ(e->file_size(), r.size);
        if (r.warning != nullptr) {
            EXPECT_TRUE(out.has(r.warning)) << r.warning;
        }
        ASSERT_NO_FATAL_FAILURE(fresh());
    }
}

// Without containers a later name of a hard-linked file is not read again:
// it takes the hash and the atomic flag its first name stored, and is left
// out under the access-denied policy (with continue-on-access-denied it is
// counted as skipped, its recorded error none, for it was readable).
TEST_F(appendcycle, without_a_container_a_later_hard_link_takes_the_first_links_hash_and_atomic_flag)
{
    flags.fixedatomsize = 0;
    flags.continue_On_Access_Denied = true;
    // One chunk, reported atomic; and a tree of chunks.
    struct row {
        size_t size;
    } rows[] = {{11}, {200000}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.size << " bytes");
        ctx->runstate = new backstate(stringlist(), false, 0, false, stringlist(), false);
        std::string first = write("one" + std::to_string(r.size), pattern(r.size));
        std::string second = dir.file("two" + std::to_string(r.size));
        ASSERT_EQ(link(first.c_str(), second.c_str()), 0);
        workelem *w2 = nocontainer(second);
        DIRELEMp e2 = w2->direlemp;
        new nbackfile(parent, nocontainer(first), 0, nullptr, -1, fileref());
        new nbackfile(parent, w2, 1, nullptr, -1, fileref());
        EXPECT_EQ(runfor(2), 0);
        ASSERT_EQ(parent->reports, 2);
        // The second name waits for the first and reports after it.
        const uint8_t atomic = parent->atomics[0];
        if (r.size == 11) {
            EXPECT_EQ(atomic, 1);
        }
        EXPECT_EQ(parent->atomics[1], atomic);
        EXPECT_TRUE(parent->hashes[1] == parent->hashes[0]);
        EXPECT_FALSE(parent->hashes[0] == hashcode::nullhash());
        EXPECT_TRUE(out.has("<43961>Skipping file " + second + " hard linked hashcode " +
                            parent->hashes[0].hexdigest().c_str() + " isatomic=" + std::to_string(atomic)));
        EXPECT_EQ(asset->skippedfiles.load(), 1);
        EXPECT_EQ(e2->skipped_errors, std::vector<int32_t>{0});
        delete ctx->runstate;
        ctx->runstate = nullptr;
        ASSERT_NO_FATAL_FAILURE(fresh());
        flags.fixedatomsize = 0;
        flags.continue_On_Access_Denied = true;
    }
    flags.continue_On_Access_Denied = false;
}

} // namespace
