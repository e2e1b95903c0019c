// The appliance file classes against the stand-in: containers written,
// read back by catalogue and by name, previous ranges synthesized through
// attached readers' slices, and the copy-forward block writer.
#include "quillet/base/fileslice.h"
#include "zqrio_fixture.h"
#include "zqrmgr/filezqr.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace
{

class filezqrtest : public zqrtest::stream_appliance
{
  protected:
    static std::string pattern(size_t n, int seed)
    {
        std::string s(n, 0);
        for (size_t i = 0; i < n; i++)
            s[i] = (char)((i * 13 + seed) % 251);
        return s;
    }
    std::string readall(const fileref &f, size_t max)
    {
        std::string got(max, 0);
        size_t n = 0;
        for (;;) {
            int32_t k = f.get()->readfilenext((uint32_t)std::min<size_t>(max - n, 70000), got.data() + n);
            if (k <= 0) break;
            n += (size_t)k;
        }
        got.resize(n);
        return got;
    }
};

TEST_F(filezqrtest, a_written_container_reads_back_by_catalogue_and_by_name)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::filesystem::create_directories(where("cl/FWDB/2.0/data_ss/1A"));
    fileref w;
    open_container_filezqrwrite(w, handle, "/cl/FWDB/2.0/data_ss/1A", "c1");
    EXPECT_FALSE(
        std::filesystem::exists(where("cl/FWDB/2.0/data_ss/1A/c1"))); // nothing before the first data
    std::string data = pattern(300000, 1);
    fileoffset at = 0, len = 0;
    EXPECT_EQ(w.get()->beginmarker(at), 0);
    w.get()->append(data.data(), 1000);
    w.append_fileref(bytes(data.substr(1000)));
    uint32_t sum = 0;
    EXPECT_EQ(w.get()->endmarker(at, len, &sum), 0);
    EXPECT_EQ(len, 300000);
    EXPECT_EQ(w.get()->size64(), 0u);
    EXPECT_EQ(w.get()->desc(), "filezqr");
    EXPECT_EQ(static_cast<filezqr *>(w.get())->total(), 300000u);
    w.get()->close();
    EXPECT_TRUE(w.get()->isclosed());
    w.get()->close(); // only logs
    EXPECT_EQ(read_file("cl/FWDB/2.0/data_ss/1A/c1"), data);
    put_file("cl/FWDB/2.0/data_ss/1A/zqr_files.xml", "<zqr_files><emd id=\"4\" zqrfile=\"c1\"/></zqr_files>");

    zqrfiles_xmlp cat = zqrfs_reader::fetch_zqr_files(handle, "cl", 0x1A, "FWDB", "2.0");
    fileref r(new filezqrread(handle, "", "cl", 0x1A, 4, cat, "FWDB", "2.0"));
    char b[4];
    EXPECT_EQ(r.get()->readfilenext(0, b), 0);
    EXPECT_EQ(r.get()->readfilenext(2147483648u, b), 0);
    EXPECT_EQ(readall(r, 400000), data);
    std::string mid(100, 0);
    EXPECT_EQ(r.get()->readfile(100, 40000, mid.data()), 100);
    EXPECT_EQ(mid, data.substr(40000, 100));
    EXPECT_EQ(static_cast<filezqrread *>(r.get())->seek(5000, 2), 300000);
    EXPECT_EQ(static_cast<filezqrread *>(r.get())->seek(1, 1), 300000); // refused: the offset stays

    // By name: backup number 0 names the file itself; a number names its _ts10k_ folder.
    fileref n;
    open_filezqrread(n, handle, "su", "cl/FWDB/2.0/data_ss/1A/c1", 0, "", "", "", 0);
    EXPECT_EQ(readall(n, 400000), data);
    std::filesystem::create_directories(where("cl/FWDB/2.0/data_ss/_ts10k_1234567"));
    put_file("cl/FWDB/2.0/data_ss/_ts10k_1234567/f", "named");
    open_filezqrread(n, handle, "su", "cl", 12345678901ull, "f", "FWDB", "2.0", 0);
    EXPECT_EQ(readall(n, 100), "named");
}

TEST_F(filezqrtest, a_reader_that_cannot_open_fails_its_reads)
{
    ASSERT_NO_FATAL_FAILURE(start());
    fileref r;
    open_filezqrread(r, handle, "su", "missing", 0, "", "", "", 0);
    EXPECT_TRUE(static_cast<filezqr *>(r.get())->failed());
    char b[10];
    EXPECT_EQ(r.get()->readfilenext(10, b), 0);
    EXPECT_EQ(static_cast<filezqr *>(r.get())->getErrorState(), 157);
    // A by-index reader of backup 0 opens the base directory by name.
    fileref x(new filezqrread(handle, "su", "missing", 0, 3, zqrfiles_xmlp(), "FWDB", "2.0"));
    EXPECT_TRUE(static_cast<filezqr *>(x.get())->failed());
}

TEST_F(filezqrtest, slices_of_an_attached_reader_are_synthesized_by_their_writer_only)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::string prev = pattern(50000, 7);
    put_file("prev", prev);
    fileref w, other;
    open_filezqrwrite(w, handle, "su", "", "new", "", "", {});
    open_filezqrwrite(other, handle, "su", "", "other", "", "", {});
    fileref r1, r2, mine;
    open_filezqrread_from_writer(r1, handle, w, "su", "prev");
    open_filezqrread_from_writer(r2, handle, w, "su", "prev");
    auto *a = static_cast<filezqrread *>(r1.get());
    EXPECT_EQ(a->getbackupid(), 0xf0000001u);
    EXPECT_EQ(a->getstreamindex(), 0xf0000001u);
    EXPECT_EQ(static_cast<filezqrread *>(r2.get())->getstreamindex(), 0xf0000002u);
    w.append_fileref(bytes("head"));
    fileref s = r1.get()->slice64(100, 2000);
    long reads = zqpstub_calls("zqp_read");
    w.append_fileref(s);
    EXPECT_EQ(zqpstub_calls("zqp_read"), reads); // nothing was read on the host
    EXPECT_EQ(static_cast<filezqrslice *>(s.get())->getstartoffset(), 4);
    // A slice of a reader attached to another writer, or of a plain reader, is refused.
    open_filezqrread_from_writer(mine, handle, other, "su", "prev");
    fileref plain;
    open_filezqrread(plain, handle, "su", "prev", 0, "", "", "", 0);
    for (fileref foreign : {mine.get()->slice64(0, 10), plain.get()->slice64(0, 10)}) {
        try {
            w.append_fileref(foreign);
            ADD_FAILURE() << "a foreign slice was accepted";
        } catch (const ZQRMgrException &e) {
            EXPECT_EQ(e.message(), "Invalid use of a slice. The slice does not belong to this write object.");
        }
        EXPECT_EQ(static_cast<filezqr *>(w.get())->getErrorState(), 157);
    }
    r1 = r2 = mine = fileref();
    w.get()->close();
    EXPECT_EQ(read_file("new"), "head" + prev.substr(100, 2000));
    // A reader attached to something that is not a writer fails.
    fileref bad;
    open_filezqrread_from_writer(bad, handle, plain, "su", "prev");
    EXPECT_TRUE(static_cast<filezqr *>(bad.get())->failed());
    fileref idle;
    open_filezqrwrite(idle, handle, "su", "", "idle", "", "", {});
    idle.get()->close();
    EXPECT_FALSE(std::filesystem::exists(where("idle"))); // never written, never created
}

TEST_F(filezqrtest, the_block_writer_leaves_a_copy_of_its_base)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::string base(32768, 'b');
    put_file("base", base);
    fileref quiet, w;
    open_filezqrblockwrite(quiet, handle, "su", "", "copy", 32768, "base");
    quiet.get()->close(); // no block: the container is the base's copy
    EXPECT_EQ(read_file("copy"), base);
    open_filezqrblockwrite(w, handle, "su", "", "changed", 32768, "base");
    fileoffset o = 0, l = 0;
    EXPECT_EQ(w.get()->beginmarker(o), 0);
    std::string block = pattern(8192, 3);
    w.get()->setslice64(8192, bytes(block));
    uint32_t sum = 0, want = 0, rc = 0;
    EXPECT_EQ(w.get()->endmarker(o, l, &sum), 0);
    ZQR_ChecksumBuf(bytes(block), 1, &want, &rc);
    EXPECT_EQ(sum, want);
    EXPECT_THROW(w.get()->setslice64(100, bytes("x")), ZQRMgrException);
    EXPECT_EQ(static_cast<filezqr *>(w.get())->getErrorState(), 157);
    w = fileref(); // closed on release
    base.replace(8192, 8192, block);
    EXPECT_EQ(read_file("changed"), base);
}

} // namespace
