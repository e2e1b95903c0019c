// The context's services for reading a backup back: the lookup switches a
// read of system-info files holds (restored when it ends, also when nested),
// which keep the file list's container offsets out of the lookups, and the
// restart of the chunking engine.
#include "tests/quillet/fbb/contextfixture.h"

namespace
{

class sysinforead : public fbbtest::contexttest
{
};

TEST_F(sysinforead, system_file_reads_switch_offsets_off_and_restore_them)
{
    ASSERT_TRUE(ctx->useoffsets);
    ASSERT_FALSE(ctx->plainwalk);
    {
        context::prep_for_sysinfo outer(*ctx);
        EXPECT_FALSE(ctx->useoffsets);
        EXPECT_TRUE(ctx->plainwalk);
        {
            context::prep_for_sysinfo inner(*ctx);
            EXPECT_FALSE(ctx->useoffsets);
        }
        EXPECT_FALSE(ctx->useoffsets);
        EXPECT_TRUE(ctx->plainwalk);
        // No catalogue is consulted for offsets, and no warning says one is missing.
        ::location loc;
        loc.media = ::location::media_zqr;
        loc.clientid = "client";
        loc.backupid = 7;
        EXPECT_TRUE(ctx->get_backup_zqrfiles_xmlp(loc).isnull());
        EXPECT_FALSE(out.has("Unable to get zqr_files.xml"));
    }
    EXPECT_TRUE(ctx->useoffsets);
    EXPECT_FALSE(ctx->plainwalk);
}

TEST_F(sysinforead, the_chunking_engine_restarts_for_an_account)
{
    flags.zdechunker = false;
    EXPECT_TRUE(ctx->restart_chunker(ustring("/acct")));
    EXPECT_TRUE(flags.zdechunker);
    EXPECT_TRUE(out.has("<8475>Initializing connections with chunker"));
}

} // namespace
