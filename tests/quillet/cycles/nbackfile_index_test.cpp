// The file cycle's records in the current backup's file index, which its
// writer thread may write after the cycle ended: a record the index refuses
// fails the asset with the text a refusal in place gives, the entry counts
// as failed and not as read, and the index is not committed.
#include "bxr/fbb/savesetinfo.h"
#include "quillet/cycles/nbackfile.h"
#include "quillet/restore/file_index.h"
#include "tests/quillet/cycles/filecyclefixture.h"

#include <string>

namespace
{

using kptest::pattern;

class fileindex : public kptest::filecyclefixture
{
  protected:
    savesetinfo *record = nullptr;

    void SetUp() override
    {
        filecyclefixture::SetUp();
        record = ctx->add_asset("a", new savesetinfo());
        record->assetname = "a";
        record->fileindex = file_index_impl::create(ustring(dir.file("a.rec").c_str()), 0);
        ASSERT_TRUE(record->fileindex->open_for_backup(false, 16, false, false));
    }
};

} // namespace

TEST_F(fileindex, a_record_the_index_refuses_fails_the_asset_and_counts_the_entry_failed)
{
    // The text the index throws for a record of an id it holds already.
    std::string refusal;
    {
        file_index_implp probe = file_index_impl::create(ustring(dir.file("probe.rec").c_str()), 0);
        ASSERT_TRUE(probe->open_for_backup(false, 16, false, false));
        DIRELEMp e(new DIRELEM(upath(ustring("/p/x"))));
        e->setname(ustring("x"));
        probe->insert_record(e);
        try {
            probe->insert_record(e);
        } catch (const std::exception &x) {
            refusal = x.what();
        }
        ASSERT_FALSE(refusal.empty());
    }
    // Enough files that the writer thread takes records; the last cycle backs
    // the first file up again, and its record has the first one's id.
    const int files = 100;
    std::string first;
    for (int i = 0; i < files; i++) {
        std::string p = write("f" + std::to_string(i), pattern((size_t)(i * 37 % 3000)));
        if (i == 0) first = p;
        new nbackfile(parent, entry(p), i, nullptr, -1, fileref());
    }
    new nbackfile(parent, entry(first), files, nullptr, -1, fileref());
    EXPECT_EQ(runfor(files + 1), 0);
    EXPECT_FALSE(record->fileindex->commit());
    EXPECT_TRUE(out.has("Unable to update the metadata for '" + first + "': " + refusal + " (0)."));
    EXPECT_EQ(asset->status.load(), 0);
    EXPECT_EQ(std::string(asset->alert_argument(ustring("errString")).c_str()),
              "Unable to update the metadata. Error: " + refusal);
    backstats *s = ctx->getstats(0, ustring("a"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->filesread.get(), files);
    EXPECT_EQ(s->filesfailed.get(), 1);
    record->fileindex->close();
}
