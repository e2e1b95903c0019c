// The context's synchronous look-ups: against the local answerer (no dedup
// server) each answers false at once; with a canned server answer, the size
// and directory mark of stored objects by kind, and a directory record read
// from a path look-up.
#include "quillet/base/hashtype.h"
#include "quillet/direlem/direlem.h"
#include "quillet/fbb/context.h"
#include "quillet/io/dataregions.h"
#include "quillet/protocol/msgpack.h"
#include "quillet/run/cycle.h"
#include "tests/quillet/fbb/contextfixture.h"
#include "tests/quillet/logcapture.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>

namespace
{

// Fills the whole hash with one byte, so different arguments give different hashes and a test can
// name a hash by a small number.
hashcode hashof(unsigned char b)
{
    unsigned char bytes[hashcode::length];
    for (unsigned char &x : bytes)
        x = b;
    return hashcode(bytes);
}

// Copies by the string's size, not up to a terminator, so data with zero bytes inside arrives
// whole.
fileref bytes(const std::string &s)
{
    fileref f;
    f.create_filemem((uint32_t)s.size());
    memcpy(f.data(), s.data(), s.size());
    return f;
}

// A context whose server answers every look-up with one canned reply.
class answeringcontext : public context
{
  public:
    using context::context;
    // Posts the reply before returning, so a synchronous look-up finds its answer without a server
    // or a second thread. The reply is a copy that takes over the request's serial number, which
    // ties it to the call, and the canned message stays unchanged for the next request.
    void send_lookup(cycle *call, const message &request) override
    {
        requests.push_back(request.number());
        message reply = canned;
        reply.setserial(request.serial());
        call->post_response(call, reply, 0);
    }
    message canned;
    std::vector<uint16_t> requests;
};

class lookups : public fbbtest::contexttest
{
  protected:
    void SetUp() override
    {
        // Set ahead of the base set-up and the open, so that both already run with no hash
        // threads.
        flags.hashthreads = 0;
        ASSERT_NO_FATAL_FAILURE(fbbtest::contexttest::SetUp());
        ASSERT_TRUE(ctx->open("1", "0", "", ""));
    }
};

TEST_F(lookups, without_a_server_every_lookup_answers_false_at_once)
{
    // An arbitrary value that a failed look-up must not overwrite.
    uint64_t size = 77;
    bool isdir = true;
    EXPECT_FALSE(ctx->get_hash_data(hashof(1), size, isdir));
    EXPECT_EQ(size, 77u) << "left alone on failure";
    EXPECT_FALSE(ctx->hash_is_present(hashof(1)));
    DIRELEM e;
    EXPECT_FALSE(ctx->lookup_path(hashof(1), "/a/b", e));
}

class served : public lookups
{
  protected:
    // Null until set-up gets that far. gtest runs TearDown even after a failed SetUp, and deleting
    // a null pointer does nothing.
    answeringcontext *server = nullptr;
    kptest::logcapture log;
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(lookups::SetUp());
        server = new answeringcontext(&flags);
        ASSERT_TRUE(server->open("1", "0", "", ""));
    }
    void TearDown() override
    {
        // Deleted before the base tears down, because this context was built on the fixture's
        // flags.
        delete server;
        lookups::TearDown();
    }
    // Packs kind and data as the server's reply would carry them and makes that the answer to
    // every following request. The error code is set on the message, apart from the body, so a
    // case can pair valid data with a failure.
    void answer_hash_data(uint8_t kind, const fileref &data, uint8_t error = MSG_ERR_NONE)
    {
        message m = message::newbody(MSGNO_GET_HASH_DATA);
        msgpack_base::packbase p(m);
        fileref d = data;
        uint32_t word5 = 0;
        msgpack_c::get_hash_data_reply(p, msgpack_base::PACK, kind, d, word5);
        m.seterror(error);
        server->canned = m;
    }
};

// A composite of two entries of the given kind, sizes first and last.
fileref composite(uint8_t kind, uint64_t first, uint64_t last)
{
    std::string s;
    for (uint64_t v : {first, last}) {
        compentry e(kind);
        // Only the low byte of the size goes into the hash, for instance 4000 (0xFA0) gives 0xA0.
        // That is enough, as the tests look at the sizes and not at these hashes.
        e.sethash(hashof((unsigned char)v));
        e.setsize(v, false);
        s.append((const char *)e.data().data(), e.data().size());
    }
    return bytes(s);
}

TEST_F(served, hash_data_size_and_directory_mark_by_kind)
{
    // Directories report size 0 whatever they hold. An atomic counts its bytes, the marked form
    // leaves out its four leading bytes (9 stored, 5 reported), and a composite gives the size in
    // its last entry, here also one beyond 32 bits. Failing rows expect 99, the value the size
    // starts with.
    struct {
        const char *what;
        uint8_t kind;
        fileref data;
        uint8_t error;
        bool ok;
        uint64_t size;
        bool isdir;
    } cases[] = {
        {"directory atomic", hashtype::DIRATOMIC, bytes("records"), MSG_ERR_NONE, true, 0, true},
        {"directory composite", hashtype::RECIPE2 | hashtype::DIRMARK, composite(6, 5, 6), MSG_ERR_NONE, true,
         0, true},
        {"atomic", hashtype::ATOMIC, bytes("twelve bytes"), MSG_ERR_NONE, true, 12, false},
        {"extatomic marked form", hashtype::EXTATOMIC, bytes(std::string("\x02\x00\xdd\x71", 4) + "hello"),
         MSG_ERR_NONE, true, 5, false},
        {"recipe2: last entry", hashtype::RECIPE2, composite(6, 300, 4000), MSG_ERR_NONE, true, 4000, false},
        {"recipe8: last entry", hashtype::RECIPE8, composite(3, 7, 5000000000ull), MSG_ERR_NONE, true,
         5000000000ull, false},
        {"recipe4 shorter than an entry", hashtype::RECIPE4, bytes("short"), MSG_ERR_NONE, false, 99, false},
        {"not found", hashtype::ATOMIC, bytes("x"), MSG_ERR_NOT_PRESENT, false, 99, false},
    };
    for (auto &c : cases) {
        answer_hash_data(c.kind, c.data, c.error);
        uint64_t size = 99;
        // Starts as the opposite of the expected mark, so a successful look-up passes only if it
        // really writes the flag.
        bool isdir = !c.isdir;
        EXPECT_EQ(server->get_hash_data(hashof(2), size, isdir), c.ok) << c.what;
        EXPECT_EQ(size, c.size) << c.what;
        if (c.ok) {
            EXPECT_EQ(isdir, c.isdir) << c.what;
        }
    }
    // One request for each case, so no look-up was answered from an earlier result although all of
    // them ask for the same hash.
    EXPECT_EQ(server->requests.size(), sizeof cases / sizeof cases[0]);
    EXPECT_EQ(server->requests[0], MSGNO_GET_HASH_DATA);
}

TEST_F(served, an_extatomic_that_does_not_unpack_is_reported_and_answers_false)
{
    // The reply itself is a success; only its content cannot be unpacked. The failure therefore
    // has to come from the unpacking step.
    answer_hash_data(hashtype::EXTATOMIC, bytes(std::string("\x01\x00\x05", 3)));
    uint64_t size = 99;
    bool isdir = true;
    EXPECT_FALSE(server->get_hash_data(hashof(0xab), size, isdir));
    EXPECT_TRUE(log.has("\"" + std::string(hashof(0xab).shorthex().c_str()) +
                        "\": INTERNAL uncompress/decrypt failure, data not restored correctly"));
}

TEST_F(served, presence_is_a_success_reply)
{
    message m = message::newbody(MSGNO_HASH_IS_PRESENT);
    m.seterror(MSG_ERR_NONE);
    server->canned = m;
    EXPECT_TRUE(server->hash_is_present(hashof(3)));
    // The error code still says none, so this flag alone must turn the reply into a failure. The
    // canned message is a copy, hence the second assignment.
    m.setflags(message::FLAG_E, true);
    server->canned = m;
    EXPECT_FALSE(server->hash_is_present(hashof(3)));
    EXPECT_EQ(server->requests, (std::vector<uint16_t>{MSGNO_HASH_IS_PRESENT, MSGNO_HASH_IS_PRESENT}));
}

TEST_F(served, lookup_path_reads_the_packed_record)
{
    // Laid out into a record and packed into the reply, this element must come back with the same
    // name and hash, which covers both directions of the format.
    DIRELEM stored;
    stored.sethash(hashof(0x33));
    stored.set_nominalsize(10);
    stored.set_unixattrs(0100644, 0, 0);
    stored.setname("file.txt");
    fileref record;
    ASSERT_TRUE(stored.dolayout(record, false));

    message m = message::newbody(MSGNO_LOOKUP_PATH);
    msgpack_base::packbase p(m);
    msgpack_c::lookup_path_reply(p, msgpack_base::PACK, record);
    m.seterror(MSG_ERR_NONE);
    server->canned = m;
    DIRELEM got;
    // Fatal, since the checks below read the element that this call fills.
    ASSERT_TRUE(server->lookup_path(hashof(4), "/data/file.txt", got));
    EXPECT_EQ(got.getname(), ustring("file.txt"));
    EXPECT_TRUE(got.gethash() == hashof(0x33));
    EXPECT_EQ(server->requests.back(), MSGNO_LOOKUP_PATH);

    server->canned = message::newbody(MSGNO_LOOKUP_PATH); // a reply without success
    DIRELEM none;
    EXPECT_FALSE(server->lookup_path(hashof(4), "/data/file.txt", none));
}

} // namespace
