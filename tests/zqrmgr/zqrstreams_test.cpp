// Streams of a session: opening and closing in both modes, the data calls on
// open streams, worker instances carrying one stream each, and the reuse of a
// worker for the next stream. Every write is read back from the appliance's
// folder.
#include "zqrio_fixture.h"

#include <functional>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace
{

const std::map<ustring, ustring> no_options;

class zqrstreams : public zqrtest::stream_appliance
{
  public:
    int32_t h() const { return handle; }
    // Opens a write stream of the container kind through the API; asserts success.
    uint32_t open_write(const std::string &name, uint64_t flags = 0)
    {
        uint32_t s = 0, rc = 0;
        EXPECT_TRUE(ZQR_OpenStream(handle, P(name), 3, flags, no_options, &s, &rc)) << rc;
        return s;
    }
    // Closes a read stream opened on the worker of write stream w; its result code.
    uint32_t close_read(uint32_t w, uint32_t r)
    {
        apicallsp close(new APICALLS());
        close->command = ZQR_CLOSE_MSTREAM_READ;
        close->stream = r;
        zqr_sessionmgr()->FindInstance(handle, w)->Invoke(close);
        return close->result;
    }
    bool write(uint32_t s, const std::string &data, uint32_t *rc)
    {
        return ZQR_Write(handle, s, bytes(data), rc);
    }
};

TEST_F(zqrstreams, writes_through_a_worker_reach_the_file_in_order)
{
    ASSERT_NO_FATAL_FAILURE(start());
    uint32_t s = open_write("c1");
    EXPECT_EQ(s, 1001u);
    uint32_t rc = 0;
    std::string expect;
    for (int i = 0; i < 20; i++) {
        std::string piece(1000 + i, (char)('a' + i));
        ASSERT_TRUE(write(s, piece, &rc)) << rc;
        expect += piece;
    }
    ASSERT_TRUE(ZQR_CloseStream(handle, s, &rc)) << rc; // queued after the writes
    EXPECT_EQ(read_file("c1"), expect);
}

TEST_F(zqrstreams, workers_are_keyed_and_reused_after_their_stream_closed)
{
    ASSERT_NO_FATAL_FAILURE(start());
    uint32_t a = open_write("a"), b = open_write("b");
    EXPECT_EQ(a, 1001u);
    EXPECT_EQ(b, 1002u);
    EXPECT_EQ(zqr_sessionmgr()->InstanceCount(), 3u);
    ZQRInstance *wa = zqr_sessionmgr()->FindInstance(handle, a);
    uint32_t rc = 0;
    ASSERT_TRUE(ZQR_CloseStream(handle, a, &rc));
    uint32_t c = open_write("c");
    EXPECT_EQ(c, 1003u);
    EXPECT_EQ(zqr_sessionmgr()->InstanceCount(), 3u); // no new worker
    EXPECT_EQ(zqr_sessionmgr()->FindInstance(handle, c), wa);
    EXPECT_TRUE(ZQR_CloseStream(handle, b, &rc));
    EXPECT_TRUE(ZQR_CloseStream(handle, c, &rc));
}

TEST_F(zqrstreams, a_failed_last_write_fails_the_close)
{
    ASSERT_NO_FATAL_FAILURE(start());
    uint32_t s = open_write("c1");
    uint32_t rc = 0;
    ASSERT_TRUE(write(s, "first", &rc));
    WriteIOStats io;
    ASSERT_TRUE(ZQR_GetWriteStats(handle, s, &io, &rc)); // runs after the first write
    ASSERT_EQ(zqpstub_faults("zqp_write=5040"), 0);      // only the final write fails
    ASSERT_TRUE(write(s, "second", &rc));                // queued: its failure is not known yet
    EXPECT_FALSE(ZQR_CloseStream(handle, s, &rc));
    EXPECT_EQ(rc, 5040u);
    EXPECT_EQ(read_file("c1"), "first");
}

// A synthesis queued while an earlier write of its stream still waits on the
// worker fails with that write's cause (a full data target, here 5040), not
// with the wrong offset the failed write leaves behind.
TEST_F(zqrstreams, a_synthesis_queued_behind_a_failed_write_fails_with_its_cause)
{
    ASSERT_NO_FATAL_FAILURE(start());
    put_file("src", std::string(300000, 'S'));
    uint32_t w = open_write("dst");
    uint32_t src = 0, rc = 0;
    ASSERT_TRUE(ZQR_OpenMStreamRead(handle, w, P("src"), &src, &rc)) << rc;
    ASSERT_TRUE(write(w, "first", &rc));
    WriteIOStats io;
    ASSERT_TRUE(ZQR_GetWriteStats(handle, w, &io, &rc)); // runs after the first write
    std::string gate = where("gate");
    ASSERT_EQ(zqpstub_faults(("zqp_write#1=hold:" + gate + ";zqp_write#2=5040").c_str()), 0);
    ASSERT_TRUE(write(w, "held", &rc));   // the worker waits in it
    ASSERT_TRUE(write(w, "failed", &rc)); // queued behind it
    for (int i = 0; i < 10000 && access((gate + ".held").c_str(), F_OK) != 0; i++)
        usleep(1000);
    ASSERT_EQ(access((gate + ".held").c_str(), F_OK), 0);
    // The gate opens once the synthesis below has been queued behind the writes.
    std::thread opener([&] {
        usleep(200000);
        put_file("gate", "open");
    });
    zqr_region region = {0, 300000, 0, 0};
    uint64_t offset = 5 + 4 + 6, length = 300000;
    bool ok = ZQR_SynthesizeFile(handle, w, src, 1, &region, &offset, &length, 0, &rc);
    opener.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(rc, 5040u);
    EXPECT_EQ(close_read(w, src), 0u);
    EXPECT_FALSE(ZQR_CloseStream(handle, w, &rc));
    EXPECT_EQ(rc, 5040u);
    EXPECT_EQ(read_file("dst"), "firstheld");
}

// A worker keeps no mark of its previous stream: a cancelled or failed
// stream must not silently drop or refuse the next stream's writes.
TEST_F(zqrstreams, the_next_stream_of_a_worker_starts_clean)
{
    ASSERT_NO_FATAL_FAILURE(start());
    struct spoil {
        const char *name;
        std::function<void(zqrstreams &, uint32_t)> act;
        uint32_t closeCode;
    } cases[] = {
        {"cancelled",
         [](zqrstreams &t, uint32_t s) {
             uint32_t rc = 0;
             EXPECT_TRUE(ZQR_Cancel(t.h(), s, &rc)) << rc;
         },
         0},
        {"failed write",
         [](zqrstreams &t, uint32_t s) {
             uint32_t rc = 0;
             ASSERT_EQ(zqpstub_faults("zqp_write=5040"), 0);
             EXPECT_TRUE(t.write(s, "lost", &rc)); // its failure is known only once the worker ran
         },
         5040},
    };
    for (auto &c : cases) {
        uint32_t s1 = open_write(std::string("old-") + c.name);
        ZQRInstance *w = zqr_sessionmgr()->FindInstance(handle, s1);
        c.act(*this, s1);
        uint32_t rc = 0;
        ZQR_CloseStream(handle, s1, &rc);
        EXPECT_EQ(rc, c.closeCode) << c.name;
        zqpstub_faults(nullptr);
        uint32_t s2 = open_write(std::string("new-") + c.name);
        ASSERT_EQ(zqr_sessionmgr()->FindInstance(handle, s2), w) << c.name; // the same worker
        EXPECT_TRUE(write(s2, "kept", &rc)) << c.name << " " << rc;
        EXPECT_TRUE(ZQR_CloseStream(handle, s2, &rc)) << c.name << " " << rc;
        EXPECT_EQ(read_file(std::string("new-") + c.name), "kept") << c.name;
    }
}

TEST_F(zqrstreams, single_queue_streams_live_on_the_primary)
{
    params.flags = ZQR_FLAG_SINGLE_QUEUE;
    ASSERT_NO_FATAL_FAILURE(start());
    uint32_t s1 = 0, s2 = 0, rc = 0;
    ASSERT_TRUE(ZQR_OpenStream(handle, P("x1"), 1, 0, no_options, &s1, &rc)) << rc;
    ASSERT_TRUE(ZQR_OpenStream(handle, P("x2"), 1, 0, no_options, &s2, &rc)) << rc;
    EXPECT_EQ(s2, s1 + 1);
    EXPECT_EQ(primary()->StreamCount(), 2u);
    EXPECT_TRUE(write(s1, "one", &rc));
    EXPECT_TRUE(write(s2, "two", &rc));
    EXPECT_TRUE(ZQR_CloseStream(handle, s1, &rc));
    EXPECT_TRUE(ZQR_CloseStream(handle, s2, &rc));
    EXPECT_EQ(read_file("x1"), "one");
    EXPECT_EQ(read_file("x2"), "two");
    // Opening an existing file without append fails and leaves no stream.
    uint32_t s3 = 0;
    EXPECT_FALSE(ZQR_OpenStream(handle, P("x1"), 1, 0, no_options, &s3, &rc));
    EXPECT_EQ(rc, 5009u);
    EXPECT_EQ(s3, (uint32_t)-1);
    EXPECT_EQ(primary()->StreamCount(), 0u);
}

TEST_F(zqrstreams, open_and_close_refusals_of_the_table)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ZQRInstance *p = primary();
    zqrpath path = P("r");
    uint32_t s = 0;
    EXPECT_EQ(code_of([&] { p->OpenStream(path, 0, 4, &s); }), ZQR_RC_NO_MEMORY);
    EXPECT_EQ(s, (uint32_t)-1);
    EXPECT_EQ(code_of([&] { p->OpenMStreamRead(path, 0, 0, &s); }), ZQR_RC_NO_MEMORY);
    EXPECT_EQ(s, (uint32_t)-1);
    put_file("r", "abc");
    p->OpenStream(path, 0, 0, &s);
    EXPECT_EQ(p->StreamCount(), 1u);
    // The wrong kind of close still removes the stream.
    EXPECT_EQ(code_of([&] { p->CloseMStreamRead(s); }), ZQR_RC_FAILED);
    EXPECT_EQ(p->StreamCount(), 0u);
    EXPECT_TRUE(p->CloseStream(s)); // gone: closing again succeeds
    EXPECT_TRUE(p->NoFailCloseStream((uint32_t)-1));
    EXPECT_EQ(code_of([&] { p->CloseMStream(s); }), ZQR_RC_REJECTED); // no stream at all
    // No storage unit given and none by default.
    zqr_params q = params;
    ZQRInstance bare(9, (uint32_t)zqr_sessionmgr()->ZqpInstance(), q, zqr_sessionmgr());
    zqrpath nounit{"", "f"};
    EXPECT_EQ(code_of([&] { bare.OpenStream(nounit, 0, 1, &s); }), ZQR_RC_NO_STORAGE_UNIT);
}

TEST_F(zqrstreams, block_reads_and_writes_at_offsets)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::string content(50000, 0);
    for (size_t i = 0; i < content.size(); i++)
        content[i] = (char)(i % 251);
    put_file("data", content);
    uint32_t w = open_write("out");
    uint32_t r = 0, rc = 0;
    ASSERT_TRUE(ZQR_OpenStream(handle, P("data"), 2, 0, no_options, &r, &rc)) << rc;
    fileref buf;
    buf.create_filemem(1000);
    uint64_t got = 0;
    bool end = false;
    ASSERT_TRUE(ZQR_RawRead(handle, r, buf, 49000, 1000, &got, &end, &rc)) << rc;
    EXPECT_EQ(got, 1000u);
    EXPECT_TRUE(end);
    EXPECT_EQ(std::string((const char *)buf.data(), buf.size()), content.substr(49000));
    // At the file size: nothing to read, yet no failure; one beyond: 4904.
    fileref b2;
    b2.create_filemem(10);
    end = false;
    EXPECT_TRUE(ZQR_RawRead(handle, r, b2, 50000, 10, &got, &end, &rc)) << rc;
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(end);
    EXPECT_FALSE(ZQR_RawRead(handle, r, b2, 50001, 10, &got, &end, &rc));
    EXPECT_EQ(rc, 4904u);
    // Raw writes at offsets into the write stream.
    ASSERT_TRUE(write(w, "0123456789", &rc));
    ASSERT_TRUE(ZQR_RawWrite(handle, w, bytes("AB"), 3, 2, &rc)) << rc;
    EXPECT_FALSE(ZQR_RawWrite(handle, w, fileref(), 3, 2, &rc));
    EXPECT_EQ(rc, 4904u);
    EXPECT_TRUE(ZQR_CloseStream(handle, r, &rc)) << rc;
    ASSERT_TRUE(ZQR_CloseStream(handle, w, &rc)) << rc;
    EXPECT_EQ(read_file("out"), "012AB56789");
}

TEST_F(zqrstreams, a_small_whole_source_is_copied_on_a_worker_and_synthesised_elsewhere)
{
    ASSERT_NO_FATAL_FAILURE(start());
    put_file("small", std::string(4096, 'm'));
    put_file("large", std::string(300000, 'L'));
    uint32_t w = open_write("dst");
    uint32_t small = 0, large = 0, rc = 0;
    ASSERT_TRUE(ZQR_OpenMStreamRead(handle, w, P("small"), &small, &rc)) << rc;
    ASSERT_TRUE(ZQR_OpenMStreamRead(handle, w, P("large"), &large, &rc)) << rc;
    struct synth_case {
        uint32_t source;
        uint64_t length;
        bool synthesised;
    } cases[] = {
        {small, 4096, false},  // read and appended instead
        {large, 262145, true}, // too long to copy
        {small, 100, true},    // not the whole source
    };
    uint64_t offset = 0;
    std::string expect;
    for (auto &c : cases) {
        long before = zqpstub_calls("zqp_synthesize_file");
        zqr_region region = {0, c.length, 0, 0};
        ASSERT_TRUE(ZQR_SynthesizeFile(handle, w, c.source, 1, &region, &offset, &c.length, 0, &rc))
            << c.length << " " << rc;
        EXPECT_EQ(zqpstub_calls("zqp_synthesize_file") > before, c.synthesised) << c.length;
        offset += c.length;
        expect += std::string(c.length, c.source == small ? 'm' : 'L');
    }
    // The worker's own stream closes only once it is the last one.
    EXPECT_FALSE(ZQR_CloseStream(handle, w, &rc));
    EXPECT_EQ(rc, 4903u);
    EXPECT_EQ(close_read(w, small), 0u);
    EXPECT_EQ(close_read(w, large), 0u);
    ASSERT_TRUE(ZQR_CloseStream(handle, w, &rc)) << rc;
    EXPECT_EQ(read_file("dst"), expect);
}

TEST_F(zqrstreams, statistics_checksums_and_file_changes_of_a_stream)
{
    ASSERT_NO_FATAL_FAILURE(start());
    uint32_t w = open_write("st");
    uint32_t rc = 0;
    ASSERT_TRUE(write(w, "abcdef", &rc));
    zqp_write_stats_t ws;
    ASSERT_TRUE(ZQR_GetOpenFileStats(handle, w, 1, &ws, &rc)) << rc; // after the queued write
    EXPECT_EQ(ws.words[0], 6u);
    WriteIOStats io;
    ASSERT_TRUE(ZQR_GetWriteStats(handle, w, &io, &rc)) << rc;
    EXPECT_EQ(io.writtenBytes, 6u);
    EXPECT_FALSE(ZQR_GetReadStats(handle, w, &io, &rc));
    EXPECT_EQ(rc, 4909u);
    zqp_stat_t st;
    zqp_comp_stats_t cs;
    ASSERT_TRUE(ZQR_GetFileStats2(handle, w, &st, &cs, &rc)) << rc;
    EXPECT_EQ(st.size, 6u);
    uint32_t kind = 0, len = 4;
    char sum[4];
    EXPECT_FALSE(ZQR_GetChecksumInfo(handle, w, sum, &kind, &len, &rc));
    EXPECT_EQ(rc, 4904u); // a write stream has none
    // Permission and length changes keep the library's answer as the result.
    ASSERT_EQ(zqpstub_faults("zqp_fchmod=5040"), 0);
    EXPECT_FALSE(ZQR_FileChmod(handle, w, 0600, &rc));
    EXPECT_EQ(rc, 5040u);
    zqpstub_faults(nullptr);
    uint64_t len3 = 3;
    EXPECT_TRUE(ZQR_FileTruncate(handle, w, &len3, &rc)) << rc;
    ASSERT_TRUE(ZQR_CloseStream(handle, w, &rc)) << rc;
    EXPECT_EQ(read_file("st"), "abc");
}

// A refusal by the library is the answer of these calls: it comes back as the
// call's result, is not written as a failed call, and leaves the session usable.
TEST_F(zqrstreams, a_refusal_the_library_answers_is_the_result_and_no_failed_call)
{
    ASSERT_NO_FATAL_FAILURE(start());
    stringlist hosts;
    hosts.push_back("client");
    std::vector<zqr_token_entry> entries = {{1, "", "/"}};
    fileref token;
    uint32_t rc = 0;
    ASSERT_TRUE(ZQR_GetAuthToken(handle, hosts, entries, 60, 0, token, &rc)) << rc;
    ASSERT_EQ(token.size(), (uint32_t)ZQP_TOKEN_LENGTH);
    zqr_params q = params;
    q.flags |= ZQRIO_FLAG_FSS;
    ZQRIO_Write fixed(P("fss"), conn(), q, log(), {});
    fixed.Initialize();
    fixed.WriteToZQR(bytes("z"));
    fixed.Shutdown();
    uint32_t type = 7;
    ASSERT_TRUE(ZQR_FileGetSegmentType(handle, P("fss"), &type, &rc)) << rc;
    EXPECT_EQ(type, 2u);
    uint32_t w = open_write("f");
    ASSERT_TRUE(write(w, "abcdef", &rc)) << rc;

    fileref refused;
    struct refusal_case {
        const char *rule;
        std::function<bool(uint32_t *)> call;
    } cases[] = {
        {"zqp_get_token=5075",
         [&](uint32_t *c) { return ZQR_GetAuthToken(handle, hosts, entries, 60, 0, refused, c); }},
        {"zqp_extend_token=5075", [&](uint32_t *c) { return ZQR_ExtendAuthToken(handle, token, 60, c); }},
        {"zqp_access=5075", [&](uint32_t *c) { return ZQR_FileAccess(handle, P("f"), 0, c); }},
        {"zqp_get_file_segment_type=5075",
         [&](uint32_t *c) { return ZQR_FileGetSegmentType(handle, P("fss"), &type, c); }},
        {"zqp_fchmod=5075", [&](uint32_t *c) { return ZQR_FileChmod(handle, w, 0600, c); }},
        {"zqp_ftruncate=5075",
         [&](uint32_t *c) {
             uint64_t three = 3;
             return ZQR_FileTruncate(handle, w, &three, c);
         }},
    };
    for (auto &c : cases) {
        ASSERT_EQ(zqpstub_faults(c.rule), 0) << c.rule;
        uint32_t code = 0;
        EXPECT_FALSE(c.call(&code)) << c.rule;
        EXPECT_EQ(code, (uint32_t)ZQP_ERR_NO_RIGHTS) << c.rule;
        zqpstub_faults(nullptr);
    }
    EXPECT_EQ(refused.size(), 0u);
    EXPECT_EQ(type, 0u); // the library's answer of the refused call
    EXPECT_EQ(zqrtest::count_lines("returned result code"), 0) << zqrtest::all_lines();

    // Answered without a fault, the same calls succeed on the same session.
    EXPECT_TRUE(ZQR_ExtendAuthToken(handle, token, 60, &rc)) << rc;
    EXPECT_TRUE(ZQR_FileAccess(handle, P("f"), 0, &rc)) << rc;
    EXPECT_EQ(rc, 0u);
    uint64_t five = 5;
    EXPECT_TRUE(ZQR_FileTruncate(handle, w, &five, &rc)) << rc;
    ASSERT_TRUE(ZQR_CloseStream(handle, w, &rc)) << rc;
    EXPECT_EQ(read_file("f"), "abcde");
}

TEST_F(zqrstreams, refused_data_calls_move_nothing)
{
    ASSERT_NO_FATAL_FAILURE(start());
    uint32_t w = open_write("big");
    uint32_t rc = 0;
    fileref huge;
    huge.create_filemem(1048577);
    memset(huge.data(), 'h', 1048577);
    ASSERT_TRUE(ZQR_Write(handle, w, huge, &rc)); // queued; refused by the worker
    EXPECT_FALSE(ZQR_CloseStream(handle, w, &rc));
    EXPECT_EQ(rc, 4904u); // the refusal is not lost
    EXPECT_EQ(zqrtest::level_of("datalength is invalid 1048577"), 1);
    EXPECT_EQ(read_file("big"), "");
    // Cancelling a read stream marks the instance and then finds no writer to tell.
    ZQRInstance *p = primary();
    put_file("r", "abc");
    zqrpath path = P("r");
    uint32_t r = 0;
    p->OpenStream(path, 0, 2, &r);
    EXPECT_EQ(code_of([&] { p->Cancel(r); }), ZQR_RC_NO_RESOURCE);
    EXPECT_TRUE(p->Flushing());
    p->CloseStream(r);
}

} // namespace

namespace
{

TEST_F(zqrstreams, a_worker_that_cannot_connect_is_not_kept)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(zqpstub_faults("zqp_connect_with_config=5040"), 0);
    uint32_t s = 0, rc = 0;
    EXPECT_FALSE(ZQR_OpenStream(handle, P("f"), 3, 0, no_options, &s, &rc));
    EXPECT_EQ(rc, 5040u);
    EXPECT_EQ(zqr_sessionmgr()->InstanceCount(), 1u);
    zqpstub_faults(nullptr);
    // A handle without a primary allocates nothing.
    apicallsp rec(new APICALLS());
    rec->command = ZQR_OPEN_MSTREAM;
    rec->handle = 7;
    rec->streamPath = P("f");
    rec->openMode = 3;
    zqr_sessionmgr()->Invoke(rec);
    EXPECT_EQ(rec->result, 4904u);
    EXPECT_EQ(zqr_sessionmgr()->InstanceCount(), 1u);
}

TEST_F(zqrstreams, at_sixty_connections_a_free_worker_of_any_handle_is_retired)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<uint32_t> streams;
    for (int i = 0; i < 58; i++)
        streams.push_back(open_write("f" + std::to_string(i)));
    int32_t other = open();
    ASSERT_GT(other, 0);
    ASSERT_EQ(zqr_sessionmgr()->InstanceCount(), 60u);
    uint32_t rc = 0;
    ASSERT_TRUE(ZQR_CloseStream(handle, streams[0], &rc)) << rc; // a free clone of the first handle
    uint32_t s = 0;
    ASSERT_TRUE(ZQR_OpenStream(other, P("g"), 3, 0, no_options, &s, &rc)) << rc;
    EXPECT_EQ(zqrtest::count_lines("Connection count to all data target systems is 60 or higher."), 1);
    EXPECT_EQ(zqr_sessionmgr()->InstanceCount(), 60u);
    EXPECT_EQ(zqr_sessionmgr()->FindInstance(handle, streams[0]), nullptr);
    EXPECT_TRUE(ZQR_CloseStream(other, s, &rc));
    for (size_t i = 1; i < streams.size(); i++)
        EXPECT_TRUE(ZQR_CloseStream(handle, streams[i], &rc));
}

} // namespace

// A connection closed with streams still open closes them first: the data
// written becomes final, read streams are closed before the worker's own
// stream, and a failure the write stream remembered is reported, not lost.
TEST_F(zqrstreams, disconnect_closes_open_streams_and_reports_what_failed)
{
    struct disconnect_case {
        const char *name;
        bool singleQueue;
        bool flushFails;
        bool closeOk;       // the answer of ZQR_Close
        uint32_t closeCode; // its result code
    } cases[] = {
        {"worker, clean", false, false, true, 0},
        // The worker's failure is logged (the connection is gone either way).
        {"worker, failed flush", false, true, true, 0},
        {"primary, clean", true, false, true, 0},
        // The primary's failure goes on to the caller.
        {"primary, failed flush", true, true, false, 5040},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        params.flags = c.singleQueue ? (uint32_t)ZQR_FLAG_SINGLE_QUEUE : 0u;
        ASSERT_NO_FATAL_FAILURE(start());
        std::string out = std::string("out-") + c.name;
        put_file("src", "source bytes");
        uint32_t rc = 0, w = 0, r = 0;
        ASSERT_TRUE(ZQR_OpenStream(handle, P(out), c.singleQueue ? 1 : 3, 0, no_options, &w, &rc)) << rc;
        if (c.singleQueue) {
            ASSERT_TRUE(ZQR_OpenStream(handle, P("src"), 0, 0, no_options, &r, &rc)) << rc;
        } else {
            ASSERT_TRUE(ZQR_OpenMStreamRead(handle, w, P("src"), &r, &rc)) << rc;
        }
        ASSERT_TRUE(write(w, "kept data", &rc)) << rc;
        if (c.flushFails) {
            ASSERT_EQ(zqpstub_faults("zqp_fsync=5040"), 0);
        }
        zqp_write_stats_t ws;
        ASSERT_TRUE(ZQR_GetOpenFileStats(handle, w, 1, &ws, &rc)) << rc; // a failed flush is only remembered
        zqpstub_faults(nullptr);
        long closes = zqpstub_calls("zqp_close_file");
        EXPECT_EQ(ZQR_Close(handle, &rc), c.closeOk);
        EXPECT_EQ(rc, c.closeCode);
        EXPECT_EQ(zqpstub_calls("zqp_close_file") - closes, 2);
        EXPECT_EQ(read_file(out), "kept data");
        // Only the write stream failed: the read stream went first, so the
        // worker's own stream was the last one when it closed.
        const char *line = "did not close cleanly: ZQR result code: 5040";
        EXPECT_EQ(zqrtest::count_lines(line), c.flushFails ? 1 : 0) << zqrtest::all_lines();
        if (c.flushFails) {
            EXPECT_EQ(zqrtest::level_of(line), 1);
        }
        EXPECT_EQ(zqrtest::count_lines("did not close cleanly: ZQR result code"), c.flushFails ? 1 : 0);
        ZQR_Shutdown(&rc);
        std::lock_guard<std::mutex> g(zqrtest::log_lock());
        zqrtest::log_lines().clear();
    }
}

// A session shut down without a disconnect still closes what is open.
TEST_F(zqrstreams, shutdown_without_disconnect_closes_open_streams)
{
    ASSERT_NO_FATAL_FAILURE(start());
    uint32_t w = open_write("out"), rc = 0;
    ASSERT_TRUE(write(w, "final", &rc)) << rc;
    ASSERT_EQ(zqpstub_faults("zqp_fsync=5040"), 0);
    zqp_write_stats_t ws;
    ASSERT_TRUE(ZQR_GetOpenFileStats(handle, w, 1, &ws, &rc)) << rc;
    zqpstub_faults(nullptr);
    long closes = zqpstub_calls("zqp_close_file");
    ASSERT_TRUE(ZQR_Shutdown(&rc)) << rc;
    EXPECT_EQ(zqpstub_calls("zqp_close_file") - closes, 1);
    EXPECT_EQ(read_file("out"), "final");
    EXPECT_EQ(zqrtest::level_of("ZQRInstance::dtor: stream handle"), 1) << zqrtest::all_lines();
}
