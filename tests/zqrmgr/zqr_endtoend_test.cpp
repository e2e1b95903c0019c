// End to end on the local-folder appliance: a tree written as a QMSF
// container through the appliance file classes, read back through the
// container reader with the backup's catalogue, and a second backup that
// copies an unchanged file forward from the first without sending its bytes.
#include "quillet/container/qmsf_container.h"
#include "quillet/container/udirelem.h"
#include "quillet/direlem/direlem.h"
#include "tests/support/containerfiles.h"
#include "zqrio_fixture.h"
#include "zqrmgr/filezqr.h"
#include "zqrmgr/zqr_interface.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>

namespace
{

const char *folder = "/cl/FWDB/2.0/data_ss";

DIRELEM element(const char *name, bool dir, uint64_t inode)
{
    DIRELEM e;
    e.setname(ustring(name));
    e.set_isdir(dir);
    e.set_unixattrs(dir ? 0755 : 0644, 0, 0);
    e.set_inode64(inode);
    return e;
}

class endtoend : public zqrtest::stream_appliance
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(stream_appliance::SetUp());
        clear_zqr_catalogues();
        start();
    }
    void TearDown() override
    {
        clear_zqr_catalogues();
        stream_appliance::TearDown();
    }
    static fileref mem(const std::string &s)
    {
        fileref f;
        f.create_filemem_copy(s.data(), (uint32_t)s.size());
        return f;
    }
    // A new container c1 of backup id, written through a filezqrwrite.
    ucontainer::basep writer(const char *id)
    {
        std::filesystem::create_directories(where(std::string("cl/FWDB/2.0/data_ss/") + id));
        fileref w;
        open_container_filezqrwrite(w, handle, ustring::sprintf("%s/%s", folder, id), "c1");
        ucontainer::basep c(new qmsf_container(w, 0x201, 2, 1, nullptr, false));
        c->zqrhandle = handle;
        c->clientid = "cl";
        c->zqrarg1 = "FWDB";
        c->zqrarg2 = "2.0";
        return c;
    }
    void catalogue(const char *id)
    {
        put_file(std::string("cl/FWDB/2.0/data_ss/") + id + "/zqr_files.xml",
                 "<zqr_files version=\"2\"><emd id=\"1\" type=\"qmsf\" zqrfile=\"c1\"/></zqr_files>");
    }
    // Every file of backup id read back through the catalogue: name to content.
    std::map<std::string, std::string> readback(uint64_t id)
    {
        zqrfiles_xmlp cat;
        fileref f;
        zqr_interface::open_container(f, handle, "", "cl", id, 1, "FWDB", "2.0", cat);
        EXPECT_FALSE(cat.isnull());
        int error = 0;
        std::map<std::string, std::string> files;
        for (auto &k : kptest::containerfiles(f, 20, &error))
            files[k.first] = k.second.data;
        EXPECT_EQ(error, 1); // the ordinary end of the stream
        return files;
    }
};

TEST_F(endtoend, a_second_backup_copies_an_unchanged_file_forward)
{
    std::string same(300000, 0), first = "first version", second = "second version, longer";
    for (size_t i = 0; i < same.size(); i++)
        same[i] = (char)(i * 31 % 253);
    DIRELEM root = element("/", true, 2), kept = element("kept", false, 10),
            edited = element("edited", false, 11);
    {
        ucontainer::basep c = writer("1A");
        ASSERT_EQ(c->begindir(root), 0);
        ASSERT_EQ(c->begindircontent(root), 0);
        ASSERT_EQ(c->beginfile(kept, (fileoffset)same.size(), false), 0);
        ASSERT_EQ(c->appenddata(mem(same), -1), 0);
        ASSERT_EQ(c->endfile(kept, 0, 0), 0);
        ASSERT_EQ(c->beginfile(edited, (fileoffset)first.size(), false), 0);
        ASSERT_EQ(c->appenddata(mem(first), -1), 0);
        ASSERT_EQ(c->endfile(edited, 0, 0), 0);
        ASSERT_EQ(c->enddir(root, 0), 0);
        c->close_container();
        ASSERT_EQ(c->get_error(), 0);
    }
    catalogue("1A");
    auto one = readback(0x1A);
    EXPECT_EQ(one["kept"], same);
    EXPECT_EQ(one["edited"], first);

    // The second backup: "kept" is unchanged and comes from backup 1A.
    location was = kept.location();
    ASSERT_GT(was.coverage_size, (int64_t)same.size());
    was.media = location::media_zqr;
    was.backupid = 0x1A;
    was.clientid = "cl";
    was.containerid = 1;
    kept.set_location(was, false);
    long synths = zqpstub_calls("zqp_synthesize_file");
    {
        ucontainer::basep c = writer("1B");
        DIRELEM root2 = element("/", true, 2), edited2 = element("edited", false, 11);
        ASSERT_EQ(c->begindir(root2), 0);
        ASSERT_EQ(c->begindircontent(root2), 0);
        ASSERT_EQ(c->synthobj(kept), 0);
        ASSERT_EQ(c->beginfile(edited2, (fileoffset)second.size(), false), 0);
        ASSERT_EQ(c->appenddata(mem(second), -1), 0);
        ASSERT_EQ(c->endfile(edited2, 0, 0), 0);
        ASSERT_EQ(c->enddir(root2, 0), 0);
        c->close_container();
        ASSERT_EQ(c->get_error(), 0);
    }
    EXPECT_GT(zqpstub_calls("zqp_synthesize_file"), synths); // the appliance copied the bytes
    {
        // A backup that is not on the appliance: refused with a code, nothing thrown.
        ucontainer::basep c = writer("1C");
        DIRELEM root3 = element("/", true, 2), lost = element("lost", false, 12);
        location gone = was;
        gone.backupid = 0x99;
        lost.set_location(gone, false);
        ASSERT_EQ(c->begindir(root3), 0);
        ASSERT_EQ(c->begindircontent(root3), 0);
        EXPECT_EQ(c->synthobj(lost), ucontainer::err_nofileref);
    }
    EXPECT_EQ(kept.location().backupid, 0u); // now a location in the new container
    catalogue("1B");
    auto two = readback(0x1B);
    EXPECT_EQ(two["kept"], same);
    EXPECT_EQ(two["edited"], second);
}

} // namespace
