// Stream objects against the stand-in appliance: every write is read back
// from the appliance's folder, reads are checked against bytes placed there,
// and failures come from the stand-in's fault rules.
#include "quillet/base/stats.h"
#include "tests/support/standin_trace.h"
#include "zqrio_fixture.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sstream>
#include <sys/stat.h>

namespace
{

class zqrio : public zqrtest::stream_appliance
{
};

TEST_F(zqrio, appends_raw_writes_and_synthesis_land_in_the_file)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ZQRIO_Write w(P("c1"), conn(), params, log(), {});
    w.Initialize();
    EXPECT_EQ(w.OpenFlags(), 0x80102u);
    w.WriteToZQR(bytes("hello "));
    w.WriteToZQR(bytes("world"));
    uint64_t written = 0;
    w.RawWriteToZQR(bytes("W"), 6, 1, &written);
    EXPECT_EQ(written, 1u);
    EXPECT_EQ(w.WriteOffset(), 11u); // raw writes leave the append offset
    // An empty buffer writes nothing and sets total bytes to the offset.
    w.WriteToZQR(fileref());
    EXPECT_EQ(w.TotalBytes(), 11u);

    put_file("src", "0123456789");
    ZQRIO_Read r(P("src"), conn(), params, log());
    r.Initialize();
    EXPECT_EQ(r.FileSize(), 10u);
    zqp_region_t region = {2, 5, 0, 0};
    uint64_t synth = 0;
    w.SynthesizeFile((uint32_t)r.FileHandle(), 11, 1, &region, 0, 5, &synth);
    EXPECT_EQ(synth, 5u);
    WriteIOStats ws;
    w.GetIOStats(&ws);
    EXPECT_EQ(ws.synthCalls, 1u);
    EXPECT_EQ(ws.synthBytes, 5u);
    EXPECT_EQ(ws.writtenBytes, 11u);
    EXPECT_EQ(ws.rawBytes, 1u);
    EXPECT_EQ(ws.totalBytes, 16u);
    r.Shutdown();
    w.LogTransferStats();
    w.Shutdown();
    EXPECT_EQ(read_file("c1"), "hello World23456");
    EXPECT_GE(zqrtest::count_lines("File transfer stats: Wrote 16 bytes in"), 1);
}

TEST_F(zqrio, backup_files_and_folders_are_their_owners_alone_whatever_the_umask)
{
    mode_t old = umask(0);
    ASSERT_NO_FATAL_FAILURE(start());
    uint32_t rc = 0;
    ASSERT_TRUE(ZQR_MakeDir(handle, P("deep/er"), &rc)) << rc;
    // With and without a placement tag (two ways of opening).
    for (const char *name : {"deep/er/c1", "deep/er/c2"}) {
        std::map<ustring, ustring> options;
        if (name[9] == '2') options[ustring("ZQ_PLACEMENT_TAG")] = "tag";
        ZQRIO_Write w(P(name), conn(), params, log(), options);
        w.Initialize();
        w.WriteToZQR(bytes("secret"));
        w.Shutdown();
    }
    umask(old);
    struct stat st;
    for (const char *name : {"deep/er/c1", "deep/er/c2"}) {
        ASSERT_EQ(stat(where(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
    for (const char *name : {"deep", "deep/er"}) {
        ASSERT_EQ(stat(where(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << name;
    }
    // The stand-in's own files of the appliance (side files, lock) too.
    std::string open;
    for (const auto &e : std::filesystem::recursive_directory_iterator(host())) {
        mode_t m = e.symlink_status().type() == std::filesystem::file_type::directory ? 0700 : 0600;
        if (stat(e.path().c_str(), &st) == 0 && (st.st_mode & 07777) != m) open += e.path().string() + " ";
    }
    EXPECT_EQ(open, "");
}

TEST_F(zqrio, write_modes_on_missing_and_existing_files)
{
    ASSERT_NO_FATAL_FAILURE(start());
    put_file("old", "abcdef");
    struct mode_case {
        const char *name;
        uint32_t flags;
        uint32_t code;     // of Initialize
        const char *after; // file after writing "XY" (null: no write)
    } cases[] = {
        {"old", 0, ZQR_RC_FAILED, nullptr},        // exists already
        {"old", ZQRIO_FLAG_APPEND, 0, "abcdefXY"}, // continues at its size
        {"new1", ZQRIO_FLAG_APPEND, 0, "XY"},      // append on missing creates
        {"old", ZQRIO_FLAG_OVERWRITE, 0, "XY"},    // truncated first
        {"old", ZQRIO_FLAG_APPEND | ZQRIO_FLAG_OVERWRITE, ZQR_RC_INVALID_ARG, nullptr},
        {"old", ZQRIO_FLAG_APPEND | ZQRIO_FLAG_CHANGE_BLOCK, ZQR_RC_INVALID_ARG, nullptr},
    };
    for (auto &c : cases) {
        zqr_params p = params;
        p.flags |= c.flags;
        ZQRIO_Write w(P(c.name), conn(), p, log(), {});
        EXPECT_EQ(code_of([&] { w.Initialize(); }), c.code) << c.name << " " << c.flags;
        if (c.after) {
            w.WriteToZQR(bytes("XY"));
            w.Shutdown();
            EXPECT_EQ(read_file(c.name), c.after) << c.flags;
        } else {
            w.Shutdown();
        }
    }
    EXPECT_NE(zqrtest::all_lines().find("ZQRIO_Write::Initialize: m_flags:"), std::string::npos);
}

TEST_F(zqrio, fixed_segments_fall_back_on_a_base_file_without_them)
{
    ASSERT_NO_FATAL_FAILURE(start());
    put_file("base", "abc"); // made outside the library: segment type 0
    zqr_params p = params;
    p.flags |= ZQRIO_FLAG_APPEND | ZQRIO_FLAG_FSS | ZQRIO_FLAG_SYNTH_10 | ZQRIO_FLAG_SYNTH_20;
    ZQRIO_Write w(P("base"), conn(), p, log(), {});
    w.Initialize();
    EXPECT_EQ(w.OpenFlags() & 0x4000u, 0u);
    EXPECT_EQ(w.OpenFlags() & 0x100u, 0u);
    EXPECT_EQ(w.SynthFlags(), 0x30u);
    EXPECT_EQ(zqrtest::level_of("Caller requested FSS for CBT backup"), 2);
    w.Shutdown();
    // A new file with the request gets fixed-size segments.
    zqr_params q = params;
    q.flags |= ZQRIO_FLAG_FSS;
    ZQRIO_Write n(P("fss"), conn(), q, log(), {{"ZQ_PLACEMENT_TAG", "tag1"}});
    n.Initialize();
    EXPECT_NE(n.OpenFlags() & 0x4000u, 0u);
    n.WriteToZQR(bytes("z"));
    n.Shutdown();
    EXPECT_EQ(read_file("fss"), "z");
}

TEST_F(zqrio, raw_write_limits_and_synthesis_offsets)
{
    ASSERT_NO_FATAL_FAILURE(start());
    put_file("src", std::string(300000, 's'));
    ZQRIO_Read r(P("src"), conn(), params, log());
    r.Initialize();
    ZQRIO_Write w(P("dst"), conn(), params, log(), {});
    w.Initialize();
    fileref big;
    big.create_filemem(262145);
    memset(big.data(), 'b', 262145);
    uint64_t done = 0;
    EXPECT_EQ(code_of([&] { w.RawWriteToZQR(big, 0, 262145, &done); }), ZQR_RC_INVALID_ARG);
    EXPECT_EQ(code_of([&] { w.RawWriteToZQR(big, 0, 0, &done); }), ZQR_RC_INVALID_ARG);
    EXPECT_EQ(code_of([&] { w.RawWriteToZQR(bytes("ab"), 0, 3, &done); }), ZQR_RC_INVALID_ARG);
    EXPECT_EQ(code_of([&] { w.RawWriteToZQR(big, 0, 262144, &done); }), 0u);
    // Synthesis only at the end without copy-forward.
    zqp_region_t region = {0, 10, 0, 0};
    EXPECT_EQ(code_of([&] { w.SynthesizeFile((uint32_t)r.FileHandle(), 5, 1, &region, 0, 10, &done); }),
              ZQR_RC_INVALID_ARG);
    // A short synthesis fails after the counters moved.
    ASSERT_EQ(zqpstub_faults("zqp_synthesize_file#2=short:4"), 0);
    EXPECT_EQ(code_of([&] { w.SynthesizeFile((uint32_t)r.FileHandle(), 0, 1, &region, 0, 10, &done); }),
              ZQR_RC_INVALID_ARG);
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(w.WriteOffset(), 4u);
    zqpstub_faults(nullptr);
    w.Shutdown();
    r.Shutdown();

    // With copy-forward a higher offset moves the write offset, a lower one is ignored.
    ZQRIO_Read r2(P("src"), conn(), params, log());
    r2.Initialize();
    ZQRIO_Write cf(P("cf"), conn(), params, log(), {{"ZQ_USECOPY_FWD", "TRUE"}});
    cf.Initialize();
    cf.WriteToZQR(bytes("ab"));
    zqp_region_t one = {0, 3, 0, 0};
    cf.SynthesizeFile((uint32_t)r2.FileHandle(), 5, 1, &one, 0, 3, &done);
    EXPECT_EQ(cf.WriteOffset(), 8u);
    cf.SynthesizeFile((uint32_t)r2.FileHandle(), 1, 1, &one, 0, 3, &done);
    EXPECT_EQ(cf.WriteOffset(), 11u);
    cf.Shutdown();
    r2.Shutdown();
    std::string got = read_file("cf");
    EXPECT_EQ(got.size(), 11u);
    EXPECT_EQ(got.substr(0, 2), "ab");
    EXPECT_EQ(got.substr(5), "ssssss");
}

TEST_F(zqrio, no_data_mode_counts_without_library_calls)
{
    ASSERT_NO_FATAL_FAILURE(start());
    zqr_params p = params;
    p.flags |= ZQRIO_FLAG_NO_DATA;
    ZQRIO_Write w(P("nd"), conn(), p, log(), {});
    w.Initialize();
    long writes = zqpstub_calls("zqp_write");
    w.WriteToZQR(bytes("12345"));
    EXPECT_EQ(zqpstub_calls("zqp_write"), writes);
    EXPECT_EQ(w.WriteOffset(), 5u);
    uint64_t done = 0;
    w.RawWriteToZQR(bytes("x"), 0, 1, &done); // raw writes still reach the library
    EXPECT_EQ(zqpstub_calls("zqp_write"), writes + 1);
    w.Shutdown();
    EXPECT_EQ(read_file("nd"), "x");
}

TEST_F(zqrio, aligned_and_unaligned_reads)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::string content(70000, 0);
    for (size_t i = 0; i < content.size(); i++)
        content[i] = (char)(i * 7 + i / 256);
    put_file("data", content);
    ZQRIO_Read r(P("data"), conn(), params, log());
    r.Initialize();
    fileref buf;
    buf.create_filemem(1000);
    uint64_t got = 0;
    bool end = false;
    r.RawReadFromZQR(buf, 1000, 40000, &got, &end);
    EXPECT_EQ(got, 1000u);
    EXPECT_FALSE(end);
    EXPECT_EQ(std::string((const char *)buf.data(), buf.size()), content.substr(40000, 1000));
    ReadIOStats st;
    r.GetIOStats(&st);
    EXPECT_EQ(st.unalignedCalls, 1u);
    EXPECT_EQ(st.internalBytes, 32768u); // one aligned block around the request
    // Up to the end of the file: the end flag.
    fileref tail;
    tail.create_filemem(5000);
    r.RawReadFromZQR(tail, 5000, 65000, &got, &end);
    EXPECT_EQ(got, 5000u);
    EXPECT_TRUE(end);
    EXPECT_EQ(std::string((const char *)tail.data(), tail.size()), content.substr(65000));
    // A buffer smaller than the request is refused.
    fileref small;
    small.create_filemem(10);
    EXPECT_EQ(code_of([&] { r.RawReadFromZQR(small, 11, 0, &got, &end); }), ZQR_RC_INVALID_ARG);
    // Sequential reads advance; the last one comes back shorter.
    for (size_t off = 0; off < content.size(); off += 32768) {
        fileref b;
        b.create_filemem(32768);
        r.ReadFromZQR(b);
        size_t want = std::min<size_t>(32768, content.size() - off);
        ASSERT_EQ(b.size(), want);
        EXPECT_EQ(std::string((const char *)b.data(), b.size()), content.substr(off, want));
    }
    r.Shutdown();
}

TEST_F(zqrio, a_read_without_alignment_reads_what_was_asked)
{
    params.flags |= ZQR_FLAG_READ_STREAM;
    ASSERT_NO_FATAL_FAILURE(start());
    put_file("data", std::string(50000, 'q'));
    ZQRIO_Read r(P("data"), conn(), params, log());
    r.Initialize();
    fileref buf;
    buf.create_filemem(1000);
    uint64_t got = 0;
    bool end = false;
    r.RawReadFromZQR(buf, 1000, 40000, &got, &end);
    ReadIOStats st;
    r.GetIOStats(&st);
    EXPECT_EQ(st.unalignedCalls, 0u);
    EXPECT_EQ(st.internalBytes, 1000u);
    r.Shutdown();
}

// Each raw read by which of offset and length is off the 32 KiB grid: what the
// library was asked (the verbose line), what was delivered, and whether the
// caller's own buffer was filled or a bounce buffer was used.
TEST_F(zqrio, raw_reads_by_alignment_of_offset_and_length)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::string content(200000, 0);
    for (size_t i = 0; i < content.size(); i++)
        content[i] = (char)(i * 7 + i / 256);
    put_file("data", content);
    struct read_case {
        uint64_t offset, length;
        bool aligning;     // the 32 KiB alignment is on
        uint64_t got;      // delivered
        bool bounce;       // read through a buffer of its own
        uint64_t internal; // bytes the library returned
        const char *line;  // the verbose line after "RawReadFromZQR - "
    } cases[] = {
        // only the offset is off the grid
        {40000, 32768, true, 32768, true, 65536,
         "Read Offset: 32768 [40000] Request Bytes: 65536 [32768] Bytes read: 65536 [32768], "},
        // only the length is
        {32768, 1000, true, 1000, true, 32768,
         "Read Offset: 32768 [32768] Request Bytes: 32768 [1000] Bytes read: 32768 [1000], "},
        // both on the grid: straight into the caller's buffer
        {65536, 32768, true, 32768, false, 32768,
         "Read Offset: 65536 [65536] Request Bytes: 32768 [32768] Bytes read: 32768 [32768], "},
        // alignment off: what was asked, where it was asked
        {40000, 1000, false, 1000, false, 1000,
         "Read Offset: 40000 [40000] Request Bytes: 1000 [1000] Bytes read: 1000 [1000], "},
        // an aligned read across the end comes back shorter, in the caller's buffer
        {196608, 32768, true, 3392, false, 3392,
         "Read Offset: 196608 [196608] Request Bytes: 32768 [32768] Bytes read: 3392 [3392], "},
        // fewer bytes returned than the head: nothing delivered
        {200100, 10, true, 0, true, 3392,
         "Read Offset: 196608 [200100] Request Bytes: 32768 [10] Bytes read: 3392 [0], "},
    };
    for (auto &c : cases) {
        zqr_params p = params;
        p.flags |= ZQRIO_FLAG_VERBOSE;
        if (!c.aligning) p.flags |= ZQR_FLAG_READ_STREAM;
        ZQRIO_Read r(P("data"), conn(), p, log());
        r.Initialize();
        fileref buf;
        buf.create_filemem((uint32_t)c.length);
        const void *own = buf.data();
        uint64_t got = 99;
        bool end = false;
        r.RawReadFromZQR(buf, c.length, c.offset, &got, &end);
        EXPECT_EQ(got, c.got) << c.offset;
        ASSERT_EQ(buf.size(), c.got) << c.offset;
        if (c.got) {
            EXPECT_EQ(std::string((const char *)buf.data(), buf.size()), content.substr(c.offset, c.got))
                << c.offset;
        }
        EXPECT_EQ(buf.data() != own, c.bounce) << c.offset;
        ReadIOStats st;
        r.GetIOStats(&st);
        EXPECT_EQ(st.unalignedCalls, c.bounce ? 1u : 0u) << c.offset;
        EXPECT_EQ(st.internalBytes, c.internal) << c.offset;
        EXPECT_EQ(st.userBytes, c.got) << c.offset;
        EXPECT_EQ(zqrtest::count_lines(std::string("RawReadFromZQR - ") + c.line), 1) << c.offset << "\n"
                                                                                      << zqrtest::all_lines();
        r.Shutdown();
    }
}

// The verbose lines of every stream operation come only from a verbose
// stream; the lines written always come either way.
TEST_F(zqrio, a_stream_that_is_not_verbose_stays_quiet)
{
    ASSERT_NO_FATAL_FAILURE(start());
    put_file("src", std::string(40000, 's'));
    const char *verbose_lines[] = {" ZQRIO_Read::Initialize: su/src Size: 40000",
                                   "RawReadFromZQR - Read Offset: EOF",
                                   "RawReadFromZQR - Read Offset: 32768 [32768]",
                                   "RawWriteToZQR - Write Offset: 0 Write Bytes: 1 Bytes Written: 1",
                                   "SynthesizeFile - Write Offset: 2 extents: 1 Bytes Synthesized: 3",
                                   "ZQRIO_Write::Shutdown - file final stats:",
                                   "ZQRIO::Cancel - Request cancel operation su/out"};
    for (bool verbose : {false, true}) {
        {
            std::lock_guard<std::mutex> g(zqrtest::log_lock());
            zqrtest::log_lines().clear();
        }
        zqr_params p = params;
        if (verbose) p.flags |= ZQRIO_FLAG_VERBOSE;
        ZQRIO_Read r(P("src"), conn(), p, log());
        r.Initialize();
        fileref buf;
        buf.create_filemem(7232);
        uint64_t got = 0;
        bool end = false;
        r.RawReadFromZQR(buf, 7232, 32768, &got, &end);
        EXPECT_TRUE(end);
        ZQRIO_Write w(P("out"), conn(), p, log(), {});
        w.Initialize();
        w.WriteToZQR(bytes("ab"));
        w.RawWriteToZQR(bytes("A"), 0, 1, &got);
        zqp_region_t region = {0, 3, 0, 0};
        w.SynthesizeFile((uint32_t)r.FileHandle(), 2, 1, &region, 0, 3, &got);
        w.Cancel();
        r.LogTransferStats();
        w.LogTransferStats();
        w.Shutdown();
        r.Shutdown();
        EXPECT_EQ(read_file("out"), "Absss");
        for (const char *line : verbose_lines)
            EXPECT_EQ(zqrtest::count_lines(line), verbose ? 1 : 0) << line << "\n" << zqrtest::all_lines();
        EXPECT_EQ(zqrtest::count_lines("File transfer stats: Read 7232 user bytes"), 1);
        EXPECT_EQ(zqrtest::count_lines("File transfer stats: Wrote 6 bytes"), 1);
        std::filesystem::remove(where("out"));
    }
}

// A write stream opened with a placement tag hands the appliance a record
// with the tag kind, the permission mode and the tag cut to 254 bytes.
TEST_F(zqrio, the_placement_tag_reaches_the_appliance)
{
    ASSERT_NO_FATAL_FAILURE(start());
    auto hex = [](const std::string &s) {
        std::string h;
        for (unsigned char c : s) {
            h += "0123456789abcdef"[c >> 4];
            h += "0123456789abcdef"[c & 15];
        }
        return h;
    };
    struct tag_case {
        const char *name;
        std::string tag, kept;
        uint32_t mode;     // given to SetOpenFlags, 0 for the stream's own
        const char *asked; // permissions asked of the appliance; its local file keeps the owner's bits
    } cases[] = {
        {"t1", "gold", "gold", 0, "0600"},
        {"t2", std::string(254, 'k'), std::string(254, 'k'), 0640, "0640"},
        {"t3", std::string(300, 'x'), std::string(254, 'x'), 0, "0600"},
    };
    std::string trace = dir.file("zqrio.trace");
    kptest::standin_trace(trace);
    for (auto &c : cases) {
        ZQRIO_Write w(P(c.name), conn(), params, log(), {{"ZQ_PLACEMENT_TAG", c.tag.c_str()}});
        if (c.mode) w.SetOpenFlags(0x102, c.mode);
        w.Initialize();
        w.WriteToZQR(bytes("data"));
        w.Shutdown();
        EXPECT_EQ(read_file(c.name), "data");
        std::ifstream side(host() + "/.zqpstub/meta/su/" + c.name);
        std::stringstream text;
        text << side.rdbuf();
        EXPECT_EQ(text.str(), "tag_kind=64\ntag=" + hex(c.kept) + "\n") << c.name;
        struct stat st;
        ASSERT_EQ(stat(where(c.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
        EXPECT_EQ(kptest::standin_asked_mode(trace, "zqp_open_file", std::string("/") + c.name), c.asked)
            << c.name;
    }
    kptest::standin_trace("");
    // Appending to a tagged file gives it the new tag, not the two joined.
    zqr_params p = params;
    p.flags |= ZQRIO_FLAG_APPEND;
    ZQRIO_Write w(P("t1"), conn(), p, log(), {{"ZQ_PLACEMENT_TAG", "silver"}});
    w.Initialize();
    w.WriteToZQR(bytes("+"));
    w.Shutdown();
    EXPECT_EQ(read_file("t1"), "data+");
    std::ifstream side(host() + "/.zqpstub/meta/su/t1");
    std::stringstream text;
    text << side.rdbuf();
    EXPECT_EQ(text.str(), "tag_kind=64\ntag=" + hex("silver") + "\n");
}

TEST_F(zqrio, library_failures_carry_their_codes)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ZQRIO_Read missing(P("nothing"), conn(), params, log());
    EXPECT_EQ(code_of([&] { missing.Initialize(); }), (uint32_t)ZQP_ERR_NOENT);
    EXPECT_EQ(missing.FileHandle(), -1);
    missing.Shutdown(); // nothing open: nothing closed

    put_file("data", "abc");
    ZQRIO_Read r(P("data"), conn(), params, log());
    r.Initialize();
    ASSERT_EQ(zqpstub_faults("zqp_read=5040"), 0);
    fileref b;
    b.create_filemem(3);
    EXPECT_EQ(code_of([&] { r.ReadFromZQR(b); }), 5040u);
    zqpstub_faults(nullptr);
    EXPECT_EQ(code_of([&] {
                  zqp_write_stats_t ws;
                  r.GetOpenFileStats(0, &ws);
              }),
              ZQR_RC_INVALID_ARG);
    r.Shutdown();

    ZQRIO_Write w(P("out"), conn(), params, log(), {});
    w.Initialize();
    ASSERT_EQ(zqpstub_faults("zqp_write=5040"), 0);
    EXPECT_EQ(code_of([&] { w.WriteToZQR(bytes("abc")); }), 5040u);
    zqpstub_faults(nullptr);
    uint32_t kind = 0, len = 4;
    char sum[4];
    EXPECT_EQ(code_of([&] { w.GetChecksumInfo(sum, &kind, &len); }), ZQR_RC_INVALID_ARG);
    w.Shutdown();
}

TEST_F(zqrio, a_failed_flush_before_statistics_decides_the_close)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ZQRIO_Write w(P("f"), conn(), params, log(), {});
    w.Initialize();
    w.WriteToZQR(bytes("abc"));
    ASSERT_EQ(zqpstub_faults("zqp_fsync=5040"), 0);
    zqp_write_stats_t ws;
    w.GetOpenFileStats(1, &ws); // the statistics still come
    EXPECT_EQ(ws.words[0], 3u);
    EXPECT_EQ(w.FlushFailure(), 5040u);
    zqpstub_faults(nullptr);
    uint64_t delta = 0, total = 0;
    w.GetNetworkBytes(&delta, &total);
    EXPECT_EQ(total, 3u);
    EXPECT_EQ(delta, 3u);
    w.GetNetworkBytes(&delta, &total);
    EXPECT_EQ(delta, 0u);
    // The close succeeds, yet the stream reports the flush's failure.
    EXPECT_EQ(code_of([&] { w.Shutdown(); }), 5040u);
    EXPECT_EQ(read_file("f"), "abc");
}

TEST_F(zqrio, cloud_read_stream_reads_through_the_object_library)
{
    ASSERT_NO_FATAL_FAILURE(start());
    put_file("obj", "cloud-bytes");
    CLOUD_Read r(P("obj"), conn(), params, log());
    EXPECT_EQ(zqrtest::count_lines("CloudInstance loaded successfully"), 1);
    r.Initialize();
    fileref b;
    b.create_filemem(11);
    r.ReadFromZQR(b);
    EXPECT_EQ(std::string((const char *)b.data(), b.size()), "cloud-bytes");
    r.Shutdown();
}

TEST(zqrio_summary, statsummary_takes_a_sample_statistic)
{
    statvalue v;
    v.add(2);
    v.add(4);
    statsummary s;
    s.set(v);
    EXPECT_EQ(s.count, 2);
    EXPECT_DOUBLE_EQ(s.mean, 3);
    EXPECT_DOUBLE_EQ(s.sum, 6);
    EXPECT_DOUBLE_EQ(s.minimum, 2);
    EXPECT_DOUBLE_EQ(s.maximum, 4);
    s.clear();
    EXPECT_EQ(s.count, 0);
    EXPECT_DOUBLE_EQ(s.sum, 0);
}

} // namespace
