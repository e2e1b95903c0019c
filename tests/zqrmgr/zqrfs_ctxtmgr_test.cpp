// The context manager against the stand-in: new data and synthesised extents
// land in the container in order (read back from the appliance's folder), the
// file checksum agrees with the bytes, markers nest, batches are cut where
// they must be, and copy-forward synthesis leaves aligned gaps. A container's
// operation trace goes through a file handler and is read back by an
// independent decoder (tests/zqrmgr/tracedecode.py, header through xmllint);
// the statistics texts are checked at their edge numbers.
#include "tests/quillet/io/shell.h"
#include "zqrio_fixture.h"
#include "zqrmgr/zqrfs_ctxtmgr.h"

#include <gtest/gtest.h>
#include <sstream>

namespace
{

// Fixture whose tests drive one context manager over a write stream and one source stream. setup()
// opens both, send() and extent() append at the manager's current end, and finish() finalises and
// closes. The helpers use fatal assertions, which only leave the helper itself, so tests wrap the
// calls in ASSERT_NO_FATAL_FAILURE to stop as well.
class ctxtmgr : public zqrtest::stream_appliance
{
  protected:
    // Stream numbers of the container and of the source; both belong to the session in handle.
    uint32_t w = 0, src = 0;
    // Copy of the bytes in "src", from which the tests work out the expected container and
    // checksums.
    std::string source;
    zqrfs_ctxtmgrp cm;

    // A write stream "ctr" with its context manager and a read stream of "src" holding n bytes.
    void setup(size_t n, const std::map<ustring, ustring> &options = {})
    {
        // The session must be up first: put_file and both opens below depend on the started
        // appliance.
        ASSERT_NO_FATAL_FAILURE(start());
        // The content repeats every 23 letters, so ranges whose offsets differ by no multiple of
        // 23 begin with different letters and a wrong source offset shows up in the read-back.
        source.resize(n);
        for (size_t i = 0; i < n; i++)
            source[i] = (char)('a' + i % 23);
        put_file("src", source);
        uint32_t rc = 0;
        ASSERT_TRUE(ZQR_OpenStream(handle, P("ctr"), 3, 0, options, &w, &rc)) << rc;
        // The source is opened under the write stream w, which is why it is later closed through
        // the instance of w.
        ASSERT_TRUE(ZQR_OpenMStreamRead(handle, w, P("src"), &src, &rc)) << rc;
        // The same options go to the stream and to the manager, so a switch such as ZQ_USECOPY_FWD
        // reaches both.
        cm = new zqrfs_ctxtmgr((uint32_t)handle, w, options);
        cm->initialize(P("ctr"), ZQP_CKSUM_XOR);
    }
    // Appends data as new bytes. The offset has to equal the manager's end, since sendData refuses
    // another one with ZQR_RC_INVALID_ARG.
    void send(const std::string &data)
    {
        uint64_t at = cm->end();
        cm->sendData((uint32_t)handle, w, bytes(data), &at);
    }
    // Queues len source bytes from off as a synthesised range at the container's end. The range
    // must lie inside source, or the checksum would cover fewer bytes than the extent claims. With
    // withChecksum false the sum is still filled in but flagged as not to be used.
    void extent(uint64_t off, uint64_t len, bool withChecksum = true)
    {
        uint32_t sum = 0, rc = 0;
        ZQR_ChecksumBuf(bytes(source.substr(off, len)), ZQP_CKSUM_XOR, &sum, &rc);
        zqr_extent e{off, len, sum, withChecksum};
        // end() counts queued extents too: after 4 sent bytes and a queued extent of 100, the next
        // one goes to 104.
        uint64_t at = cm->end();
        ASSERT_EQ(cm->processExtent((uint32_t)handle, w, src, e, &at), 0u);
    }
    // Finalises, closes both streams and gives the file checksum.
    uint32_t finish()
    {
        // Only EXPECT checks are used here, because a fatal assertion needs a function that
        // returns void.
        uint32_t sum = 0, kind = 0, rc = 0;
        // Finalising comes before the closes because it may still have to send queued extents,
        // which need both the source and the write stream open.
        cm->finalize(&sum, &kind);
        EXPECT_EQ(kind, (uint32_t)ZQP_CKSUM_XOR);
        apicallsp close(new APICALLS());
        close->command = ZQR_CLOSE_MSTREAM_READ;
        close->stream = src;
        // The read stream has no call of its own here: the close is a command run on the write
        // stream's instance, so it must come before ZQR_CloseStream.
        zqr_sessionmgr()->FindInstance(handle, w)->Invoke(close);
        EXPECT_EQ(close->result, 0u);
        EXPECT_TRUE(ZQR_CloseStream(handle, w, &rc)) << rc;
        return sum;
    }
    // Reference checksum over a whole string, computed apart from the manager's running one.
    static uint32_t xor_sum(const std::string &s)
    {
        uint32_t sum = 0, rc = 0;
        ZQR_ChecksumBuf(bytes(s), ZQP_CKSUM_XOR, &sum, &rc);
        return sum;
    }
};

// Three requests become two extents: source 0+100 and 100+200 join into 0+300, while 500+50 stands
// alone. The container is 4 + 300 + 4 + 50 = 358 bytes.
TEST_F(ctxtmgr, new_data_and_extents_land_in_order_with_the_file_checksum)
{
    setup(1000);
    ASSERT_NO_FATAL_FAILURE(send("AAAA"));
    ASSERT_NO_FATAL_FAILURE(extent(0, 100));
    ASSERT_NO_FATAL_FAILURE(extent(100, 200)); // continues the previous one in the source: merged
    EXPECT_EQ(cm->pendingCount(), 1u);
    ASSERT_NO_FATAL_FAILURE(send("BBBB")); // flushes the batch first
    EXPECT_EQ(cm->pendingCount(), 0u);
    ASSERT_NO_FATAL_FAILURE(extent(500, 50));
    // The extent at 500 is still queued here, so it reaches the file only because finalize sends
    // what is pending.
    uint32_t sum = finish();
    std::string expect = "AAAA" + source.substr(0, 300) + "BBBB" + source.substr(500, 50);
    EXPECT_EQ(read_file("ctr"), expect);
    EXPECT_EQ(sum, xor_sum(expect));
    uint64_t ws[10], os[6];
    ASSERT_TRUE(cm->getFinalStats(ws, os));
    EXPECT_EQ(ws[8], expect.size()); // the stream's total bytes
    EXPECT_EQ(cm->finalStats()->totalSize, expect.size());
    // Requests count the calls to processExtent, synthesised extents what was left after merging:
    // 3 against 2.
    EXPECT_EQ(cm->finalStats()->extentsSynthesized, 2u);
    EXPECT_EQ(cm->finalStats()->extentRequests, 3u);
}

// Pins the gathering limit at 65536 bytes, using the stream's written-bytes counter to see whether
// data has left the buffer.
TEST_F(ctxtmgr, small_writes_are_gathered_and_large_ones_go_out_alone)
{
    setup(10);
    WriteIOStats io;
    uint32_t rc = 0;
    ASSERT_NO_FATAL_FAILURE(send(std::string(65536, 'g'))); // fits: gathered
    ASSERT_TRUE(ZQR_GetWriteStats(handle, w, &io, &rc));
    EXPECT_EQ(io.writtenBytes, 0u);
    ASSERT_NO_FATAL_FAILURE(send(std::string(65537, 'G'))); // too large: the buffer first, then this one
    ASSERT_TRUE(ZQR_GetWriteStats(handle, w, &io, &rc));
    // 65536 + 65537 = 131073: the gathered bytes had to go out ahead of the large block, or the
    // two would land in the wrong order.
    EXPECT_EQ(io.writtenBytes, 131073u);
    finish();
    EXPECT_EQ(read_file("ctr"), std::string(65536, 'g') + std::string(65537, 'G'));
}

// Covers the two causes of an early flush, a full batch and a change of source. It closes its
// streams by hand because finish() knows only one source.
TEST_F(ctxtmgr, batches_are_cut_at_sixty_four_extents_and_at_a_new_source)
{
    setup(2000);
    for (int i = 0; i < 64; i++) {
        // Ranges of 10 bytes at steps of 20 leave a gap in the source between neighbours, so none
        // can merge and each takes an entry.
        ASSERT_NO_FATAL_FAILURE(extent((uint64_t)i * 20, 10));
    } // not contiguous: 64 entries
    EXPECT_EQ(cm->pendingCount(), 64u);
    ASSERT_NO_FATAL_FAILURE(extent(1900, 10)); // the 65th flushes the first 64
    EXPECT_EQ(cm->pendingCount(), 1u);
    // Another source stream sends the batch before queueing.
    uint32_t other = 0, rc = 0;
    ASSERT_TRUE(ZQR_OpenMStreamRead(handle, w, P("src"), &other, &rc));
    uint64_t at = cm->end();
    zqr_extent e{0, 5, xor_sum(source.substr(0, 5)), true};
    ASSERT_EQ(cm->processExtent((uint32_t)handle, w, other, e, &at), 0u);
    // One entry again, but a different one: the extent at 1900 has gone out and the one from the
    // new source is waiting.
    EXPECT_EQ(cm->pendingCount(), 1u);
    uint32_t sum = 0, kind = 0;
    cm->finalize(&sum, &kind);
    apicallsp close(new APICALLS());
    close->command = ZQR_CLOSE_MSTREAM_READ;
    close->stream = other;
    zqr_sessionmgr()->FindInstance(handle, w)->Invoke(close);
    // Finalize has already sent the last batch, so this flush finds nothing to do, although one
    // source is closed by now; the call count below stays at 3.
    cm->flushPendingExtents();
    std::string expect;
    for (int i = 0; i < 64; i++)
        expect += source.substr((size_t)i * 20, 10);
    expect += source.substr(1900, 10) + source.substr(0, 5);
    apicallsp close2(new APICALLS());
    close2->command = ZQR_CLOSE_MSTREAM_READ;
    close2->stream = src;
    zqr_sessionmgr()->FindInstance(handle, w)->Invoke(close2);
    EXPECT_TRUE(ZQR_CloseStream(handle, w, &rc)) << rc;
    EXPECT_EQ(read_file("ctr"), expect);
    EXPECT_EQ(sum, xor_sum(expect));
    // The calls are the 64 extents, then the one at 1900, then the 5 bytes from the second source
    // stream.
    EXPECT_EQ(cm->finalStats()->synthCalls, 3u);
}

// A marker reports the offset, length and checksum of what was added since it was begun. An extent
// without a checksum makes the sum unknown for each marker open around it, yet the length still
// counts.
TEST_F(ctxtmgr, markers_nest_and_an_unchecksummed_extent_spoils_them)
{
    setup(100);
    uint32_t sum = 0;
    uint64_t off = 0, len = 0;
    ASSERT_NO_FATAL_FAILURE(send("xx"));
    // The marker starts at the current end, 2 here because of the "xx" sent before, and that
    // offset is handed back.
    cm->beginMarker(&off);
    EXPECT_EQ(off, 2u);
    ASSERT_NO_FATAL_FAILURE(send("inner"));
    cm->endMarker(&off, &len, &sum);
    EXPECT_EQ(off, 2u);
    EXPECT_EQ(len, 5u);
    // The inner marker's sum covers its own 5 bytes only, not the "xx" that the base marker also
    // holds.
    EXPECT_EQ(sum, xor_sum("inner"));
    cm->beginMarker(&off);
    ASSERT_NO_FATAL_FAILURE(extent(10, 20, false));
    cm->endMarker(&off, &len, &sum);
    EXPECT_EQ(sum, ZQR_BAD_CHECKSUM);
    EXPECT_EQ(len, 20u);
    // The base marker now covers everything, and is spoilt by the same extent.
    cm->endMarker(&off, &len, &sum);
    EXPECT_EQ(off, 0u);
    // 2 + 5 + 20 = 27 bytes. This marker was never begun by the test; it is the one open from the
    // start of the container.
    EXPECT_EQ(len, 27u);
    EXPECT_EQ(sum, ZQR_BAD_CHECKSUM);
    // No marker open: only the checksum answers.
    sum = 7;
    // A value no marker here could produce, to show that the length is left alone when no marker
    // is open.
    len = 99;
    cm->endMarker(&off, &len, &sum);
    EXPECT_EQ(sum, ZQR_BAD_CHECKSUM);
    EXPECT_EQ(len, 99u);
    finish();
    EXPECT_EQ(read_file("ctr"), "xxinner" + source.substr(10, 20));
}

// Wrong offsets, foreign streams and calls out of turn are refused with a code, and a refused call
// leaves the container as it was.
TEST_F(ctxtmgr, refusals_and_lifecycle)
{
    setup(100);
    uint64_t wrong = 5;
    EXPECT_EQ(code_of([&] { cm->sendData((uint32_t)handle, w, bytes("a"), &wrong); }), ZQR_RC_INVALID_ARG);
    uint64_t at = 0;
    // The offset 0 is right this time, so the refusal comes from the stream number alone.
    EXPECT_EQ(code_of([&] { cm->sendData((uint32_t)handle, w + 1, bytes("a"), &at); }), ZQR_RC_INVALID_ARG);
    zqr_extent e{0, 10, 0, true};
    EXPECT_EQ(code_of([&] { cm->processExtent((uint32_t)handle, w, src, e, &wrong); }), ZQR_RC_INVALID_ARG);
    uint64_t value = 0;
    EXPECT_FALSE(cm->getContextStats(7, &value, 0));
    ASSERT_NO_FATAL_FAILURE(send("abc"));
    EXPECT_TRUE(cm->getContextStats(2, &value, 4)); // refreshes: the buffer goes out first
    // Exactly the 3 bytes of "abc": the refused calls above added nothing.
    EXPECT_EQ(value, 3u);
    EXPECT_TRUE(cm->trace(1, 2, "x", 1)); // no trace attached: nothing to do
    finish();
    uint32_t sum = 0, kind = 0;
    // Finalising works once, and only after initialize; a second call and one on a fresh manager
    // both give ZQR_RC_SEQUENCE.
    EXPECT_EQ(code_of([&] { cm->finalize(&sum, &kind); }), ZQR_RC_SEQUENCE);
    zqrfs_ctxtmgrp fresh(new zqrfs_ctxtmgr(1, 2, {}));
    EXPECT_EQ(code_of([&] { fresh->finalize(&sum, &kind); }), ZQR_RC_SEQUENCE);
    uint64_t ws[10], os[6];
    // Final statistics exist only after finalize, so the fresh manager answers false.
    EXPECT_FALSE(fresh->getFinalStats(ws, os));
}

// When a batch fails, its extents are thrown away rather than kept for another try, so a caller
// can't recover by flushing again.
TEST_F(ctxtmgr, a_failed_synthesis_drops_the_pending_extents)
{
    setup(1000);
    ASSERT_NO_FATAL_FAILURE(extent(0, 100));
    ASSERT_EQ(zqpstub_faults("zqp_synthesize_file=5040"), 0);
    EXPECT_EQ(code_of([&] { cm->flushPendingExtents(); }), 5040u);
    EXPECT_EQ(cm->pendingCount(), 0u);
    // The end had counted the 100 queued bytes and falls back to 0 with them.
    EXPECT_EQ(cm->end(), 0u); // the settled part stays as it was
    zqpstub_faults(nullptr);
    finish();
}

// Adds nothing to its parent; it gives the copy-forward tests a suite name of their own.
class ctxtmgr_copyfwd : public ctxtmgr
{
};

// With copy-forward on, the manager may skip ahead in the container so that source and destination
// share the same position within a 4 MiB block.
TEST_F(ctxtmgr_copyfwd, aligned_synthesis_leaves_a_gap_so_blocks_line_up)
{
    const uint64_t M = 4194304;
    ASSERT_NO_FATAL_FAILURE(setup(3 * M, {{"ZQ_USECOPY_FWD", "TRUE"}}));
    ASSERT_NO_FATAL_FAILURE(send(std::string(1000, 'n')));
    // The source offset M is on a block boundary but the destination would be 1000, so the data
    // moves up to M and the bytes from 1000 to M become a hole.
    ASSERT_NO_FATAL_FAILURE(extent(M, 2 * M));
    ASSERT_NO_THROW(cm->flushPendingExtents());
    ASSERT_EQ(cm->holes().size(), 1u);
    // Holes are kept by their start with their length as the value: 4194304 - 1000 = 4193304 bytes
    // from offset 1000.
    EXPECT_EQ(cm->holes().at(1000), M - 1000);
    // The end includes the hole: 1000 + (M - 1000) + 2M = 3M.
    EXPECT_EQ(cm->end(), 3 * M);
    finish();
    std::string got = read_file("ctr");
    ASSERT_EQ(got.size(), 3 * M);
    EXPECT_EQ(got.substr(0, 1000), std::string(1000, 'n'));
    // Only the bytes before and after the hole are compared; what the hole reads as is not
    // checked.
    EXPECT_EQ(got.substr(M), source.substr(M, 2 * M));
}

// Destination 0 and source M are both multiples of M, so they line up already and nothing is
// skipped.
TEST_F(ctxtmgr_copyfwd, an_aligned_destination_gets_no_gap)
{
    const uint64_t M = 4194304;
    ASSERT_NO_FATAL_FAILURE(setup(3 * M, {{"ZQ_USECOPY_FWD", "TRUE"}}));
    ASSERT_NO_FATAL_FAILURE(extent(M, 2 * M));
    ASSERT_NO_THROW(cm->flushPendingExtents());
    EXPECT_TRUE(cm->holes().empty());
    finish();
    EXPECT_EQ(read_file("ctr"), source.substr(M, 2 * M));
}

// Runs a short container with a trace attached and checks the decoded records against numbers
// worked out from the input, so the writer of the format is not tested with its own reader.
TEST_F(ctxtmgr, a_trace_through_a_file_handler_reads_back_with_an_independent_decoder)
{
    setup(1000);
    std::string path = dir.file("ctr.trace"), header = dir.file("header.xml");
    zqr_tracep t(new zqr_trace("su/", "ctr"));
    t->add_output_handler(new zqr_trace_file_output(path.c_str()));
    ASSERT_TRUE(t->initialize(7, ZQP_CKSUM_XOR));
    // Attached before the first byte is sent, so the record of the write at 0 is in the trace as
    // well.
    cm->setTrace(t);
    ASSERT_NO_FATAL_FAILURE(send("AAAA"));
    ASSERT_NO_FATAL_FAILURE(extent(0, 100));
    ASSERT_NO_FATAL_FAILURE(extent(100, 200));
    EXPECT_TRUE(cm->trace(3, 4, "hello", 5));
    EXPECT_TRUE(cm->assoicateStream(src, "su/src"));
    uint64_t at = 0, len = 0;
    uint32_t marker = 0;
    cm->beginMarker(&at);
    ASSERT_NO_FATAL_FAILURE(send("BBBB"));
    cm->endMarker(&at, &len, &marker);
    ASSERT_NO_FATAL_FAILURE(extent(500, 50));
    uint32_t sum = finish();
    t.release();

    int code = 0;
    // The decoder prints one line per record and writes the trace's XML header to the second path,
    // which xmllint reads further down.
    std::string out =
        kptest::shell(std::string("/usr/bin/python3 ") + KP_TRACEDECODE + " " + path + " " + header, &code);
    ASSERT_EQ(code, 0) << out;
    std::vector<std::string> lines, sections, stats;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        lines.push_back(l);
        // Keeps the first two words, the kind and the section number, and drops the rest of the
        // line.
        if (l.rfind("begin_section ", 0) == 0 || l.rfind("end_section ", 0) == 0)
            sections.push_back(l.substr(0, l.find(' ', l.find(' ') + 1)));
        // Keeps the statistic's number alone: "stat 10 0 2 2 8" gives "10".
        if (l.rfind("stat ", 0) == 0) stats.push_back(l.substr(5, l.find(' ', 5) - 5));
    }
    // Compares whole lines, so a record with an additional field does not count as found.
    auto has = [&](const std::string &l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    // The trace names a stream by the low 16 bits of its number.
    unsigned h = src & 0xffff;
    const std::string expect = "AAAA" + source.substr(0, 300) + "BBBB" + source.substr(500, 50);
    EXPECT_TRUE(has("write 0 4")) << out;
    EXPECT_TRUE(has("progress 4 4")) << out;
    // "BBBB" starts at 304, after 4 new and 300 synthesised bytes.
    EXPECT_TRUE(has("write 304 4")) << out;
    // The fields are source offset, destination, length and checksum. Each request gets its own
    // record, even the two that were merged before being sent.
    EXPECT_TRUE(has("synth 0 4 100 " + std::to_string(xor_sum(source.substr(0, 100))))) << out;
    EXPECT_TRUE(has("synth 100 104 200 " + std::to_string(xor_sum(source.substr(100, 200))))) << out;
    EXPECT_TRUE(has("synth 500 308 50 " + std::to_string(xor_sum(source.substr(500, 50))))) << out;
    EXPECT_TRUE(has("synth_extent " + std::to_string(h) + " 500 308 50 " +
                    std::to_string(xor_sum(source.substr(500, 50)))))
        << out;
    EXPECT_TRUE(has("begin_checksum 304")) << out;
    EXPECT_TRUE(has("end_checksum 304 4 " + std::to_string(marker))) << out;
    // The marker open since offset 0 is ended by finalize, and its checksum is the one finalize
    // returns for the file.
    EXPECT_TRUE(has("end_checksum 0 358 " + std::to_string(sum))) << out;
    // Numbers 3 and 4 and length 5 come from the trace call above, followed by "hello" in hex.
    EXPECT_TRUE(has("buffer 2 3 4 5 68656c6c6f")) << out;
    // The source stream's total: 100 + 200 + 50 = 350 bytes.
    EXPECT_TRUE(has("virtual_synth_info " + std::to_string(h) + " 2 350 0")) << out;
    // Requests 3, merged 2, calls 2, 350 bytes; then writes 2 in 2 regions of 8 bytes; the container.
    bool synthsum = false, writesum = false, container = false;
    for (auto &l : lines) {
        // Prefix match: only the leading counts are fixed by the input, so what follows them is
        // not compared.
        synthsum = synthsum || l.rfind("stat 2 0 3 2 2 350 ", 0) == 0;
        writesum = writesum || l == "stat 10 0 2 2 8";
        container = container || l.rfind("stat 1 0 358 " + std::to_string(sum) + " ", 0) == 0;
    }
    EXPECT_TRUE(synthsum && writesum && container) << out;
    // The order of the statistics is checked as well as their presence; it is not numeric, with 1
    // written near the end.
    EXPECT_EQ(stats, (std::vector<std::string>{"2", "3", "4", "5", "6", "10", "7", "8", "9", "11", "12", "13",
                                               "14", "15", "18", "1", "16", "17"}));
    // Sections 3, 4, 5 and 7 follow one another inside section 1, which closes last.
    EXPECT_EQ(sections, (std::vector<std::string>{"begin_section 1", "begin_section 3", "end_section 3",
                                                  "begin_section 4", "end_section 4", "begin_section 5",
                                                  "end_section 5", "begin_section 7", "end_section 7",
                                                  "end_section 1"}));
    // Takes the output from the association record to its end; if the record is missing, substr
    // throws and the test fails here.
    std::string assoc = out.substr(out.find("buffer 3 0 2 "));
    ustring want = ustring("associated").tohex();
    EXPECT_NE(assoc.find(std::string(want.c_str(), want.length())), std::string::npos) << assoc;

    EXPECT_EQ(kptest::shell("xmllint --noout " + header, &code), "");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(kptest::shell("xmllint --xpath 'string(/zqrtrace/header/@source)' " + header), "su/ctr");
    EXPECT_EQ(kptest::shell("xmllint --xpath 'string(/zqrtrace/header/entry_info/@stats_size)' " + header),
              "28");
    // The 7 given to the trace's initialize call.
    EXPECT_EQ(kptest::shell("xmllint --xpath 'string(/zqrtrace/header/client_info/@plugin_id)' " + header),
              "7");
    EXPECT_EQ(read_file("ctr"), expect);
}

// Hooks report success without a trace, so callers need no check of their own, whereas a summary
// written to a null trace answers false.
TEST_F(ctxtmgr, without_a_trace_every_hook_stays_inert)
{
    setup(100);
    ASSERT_NO_FATAL_FAILURE(send("x"));
    EXPECT_TRUE(cm->trace(1, 1, "y", 1));
    EXPECT_TRUE(cm->assoicateStream(src, "f"));
    finish();
    EXPECT_FALSE(cm->finalStats()->traceSummary(zqr_tracep()));
    EXPECT_EQ(read_file("ctr"), "x");
}

// The statistics texts at the edge numbers.
class statstext : public ::testing::Test
{
  protected:
    // Expected sizes go through the same formatter as the summary, so these tests check the number
    // behind a text and not the formatter's layout.
    static std::string size(double v) { return ustring::fromsize(4, 5, v).tostdstring(); }
    // The constructor argument is the highest rate the texts show, in bytes per second.
    zqrfs_ctxtmgr_statsp s{new zqrfs_ctxtmgr_stats(5e10)};
    // The value of the summary row with label (its text after the padding).
    std::string row(const char *label)
    {
        ustring text = s->summary();
        std::string all(text.c_str(), text.length());
        // The four spaces of indent belong to the search: without them "Summary:" would match
        // inside "CSV Summary:".
        size_t at = all.find(std::string("    ") + label);
        if (at == std::string::npos) return "(missing)";
        // A value starts after the 4 spaces of indent and a label column 24 wide.
        size_t value = at + 4 + 24;
        return all.substr(value, all.find('\n', value) - value);
    }
};

// Each case sets just the fields its row depends on. Rates add one millisecond to the measured
// time: 1000 bytes in 0 ms give 1000 * 1000 / 1 = 1,000,000 per second, and a write time of 5000,
// which is half a millisecond, gives 1000 * 1000 / 1.5.
TEST_F(statstext, summary_rows_at_the_edges)
{
    struct {
        const char *what;
        std::function<void(zqrfs_ctxtmgr_stats &)> fill;
        const char *label;
        std::string want;
    } cases[] = {
        {"size 0 divides by 1", [](zqrfs_ctxtmgr_stats &r) { r.synthBytes = 7; },
         "Synthesis percent:", "700.00%"},
        {"checksum upper-case, no leading zeros", [](zqrfs_ctxtmgr_stats &r) { r.fileChecksum = 255; },
         "Container checksum:", "0xFF"},
        {"no file statistics", [](zqrfs_ctxtmgr_stats &) {}, "Pre-compression size:", "Not Available"},
        {"no file statistics", [](zqrfs_ctxtmgr_stats &) {}, "Redundant segments:", "Not Available"},
        {"no file statistics", [](zqrfs_ctxtmgr_stats &) {}, "Summary:", "Not available"},
        {"no appliance statistics", [](zqrfs_ctxtmgr_stats &) {}, "Summary quoralink:", "Not available"},
        {"file statistics",
         [](zqrfs_ctxtmgr_stats &r) {
             // The flag decides whether the row shows figures or "Not Available"; the array alone
             // is not enough.
             r.haveOpenStats = true;
             r.openFileStats[0] = 1234567;
             r.openFileStats[2] = 2048;
         },
         "Total segments:", "1,234,567"},
        {"file statistics", [](zqrfs_ctxtmgr_stats &r) { r.haveOpenStats = true, r.openFileStats[2] = 2048; },
         "Pre-compression size:", "2,048 (" + size(2048) + ")"},
        {"folder and name", [](zqrfs_ctxtmgr_stats &r) { r.storageUnit = "su/", r.fileName = "/c.1"; },
         "Container file name:", "su/c.1"},
        {"name alone", [](zqrfs_ctxtmgr_stats &r) { r.fileName = "c.1"; }, "Container file name:", "c.1"},
        {"merge ratio", [](zqrfs_ctxtmgr_stats &r) { r.extentRequests = 5, r.extentsSynthesized = 2; },
         "Synthesis merge ratio:", "2.50"},
        {"a write time of 0: 1000 bytes take a millisecond",
         [](zqrfs_ctxtmgr_stats &r) { r.bytesWritten = 1000, r.totalSize = 1000; }, "Summary caller:",
         "100.000% was scanned and written in 0 regions in 0.000 seconds (" + size(1000000) +
             "PS), 0.000% was already on the ZQ system and synthesized in 0 calls in 0.000 seconds (" +
             size(0) + "PS)"},
        {"half a millisecond counts",
         [](zqrfs_ctxtmgr_stats &r) { r.bytesWritten = 1000, r.totalSize = 1000, r.writeTime = 5000; },
         "Summary caller:",
         "100.000% was scanned and written in 0 regions in " +
             ustring::sprintf("%.3f", 0.0005).tostdstring() + " seconds (" + size(1000.0 * 1000 / 1.5) +
             "PS), 0.000% was already on the ZQ system and synthesized in 0 calls in 0.000 seconds (" +
             size(0) + "PS)"},
        {"a rate above the cap shows the cap",
         [](zqrfs_ctxtmgr_stats &r) {
             r.haveOpenStats = true;
             // 100,000,000,000 bytes in no measured time is a rate far above 5e10, so the row
             // shows 5e10.
             r.totalSize = 100000000000ULL;
             r.openFileStats[3] = 200000000000ULL; // more than the container: capped at 100
         },
         "Summary:",
         "100.000% new data backed up with network load of 0.000% in 0.000 seconds (" + size(5e10) + "PS)"},
    };
    for (auto &c : cases) {
        // A new object for each case, so that no field set by an earlier one carries over.
        s = new zqrfs_ctxtmgr_stats(5e10);
        c.fill(*s);
        EXPECT_EQ(row(c.label), c.want) << c.what;
    }
    ustring text = s->summary();
    int rows = 0;
    // Counts line ends, so the last row must end with one too to be included.
    for (int i = 0; i < text.length(); i++)
        rows += text[i] == '\n';
    EXPECT_EQ(rows, 37); // the title and 36 rows
    EXPECT_EQ(
        std::string(text.c_str()).rfind("Container Statistics Summary\n    CSV Summary:            1,", 0),
        0u);
}

// Checks the comma-separated record and the one-line text on new data at fixed inputs.
TEST_F(statstext, csv_and_new_data_lines)
{
    // The record lists minimum, mean, maximum, deviation and count, so these come out as
    // 1,2.50,4,1.25,3.
    s->mergedSizes.count = 3;
    s->mergedSizes.minimum = 1;
    s->mergedSizes.mean = 2.5;
    s->mergedSizes.maximum = 4;
    s->mergedSizes.stddev = 1.25;
    s->sliceSizes.count = 2;
    // This mean is printed as a whole number, 7.5 becoming 8, unlike the merged mean with its two
    // decimals.
    s->sliceSizes.mean = 7.5;
    EXPECT_STREQ(s->csvLine().c_str(),
                 "1,0,0,0,0,0,0,0,0,0,0,1,2.50,4,1.25,3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,8,0,0,2,0,0,0,0,0");
    s->totalSize = 1000;
    s->openFileStats[3] = 2000; // post-compression over the size: capped at 100%
    s->openFileStats[5] = 1500; // the network load is not capped
    // The cap applies to the size as well as the percentage, 1000 and not 2000, while the load
    // stays at 1500 / 1000 = 150%.
    EXPECT_STREQ(s->newDataLine().c_str(), (std::string(ustring::fromsize(4, 5, 1000).c_str()) +
                                            " (100.000%) new data backed up with network " + "load of " +
                                            ustring::fromsize(4, 5, 1500).c_str() + " (150.000%)")
                                               .c_str());
}

} // namespace
