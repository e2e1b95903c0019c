// Context services: the appliance path texts of a backup, chunk-metadata
// paths with their refusals, container file names with and without
// numbering, verbose listings by channel level with owners by name, and the
// current path.
#include "quillet/base/unixuser.h"
#include "quillet/direlem/direlem.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"
#include "tests/quillet/fbb/contextfixture.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace
{

using services = fbbtest::contexttest;

TEST_F(services, appliance_path_texts)
{
    // Each row pairs a computed path with the exact text expected. The id 1734500000123 gives the
    // folder _ts10k_173450, its first six digits, while the short id 123 stays whole. slashjoin
    // adds its slash without looking, so /m/ and x give /m//x, whereas chunk_metadata_zq_path
    // folds the slashes of a// into one.
    struct {
        ustring got;
        const char *want;
    } cases[] = {
        {context::previous_data_folder("cid", "app", "v1", "1734500000123"),
         "/cid/app/v1/data_ss/_ts10k_173450"},
        {context::meta_rec_folder("cid", "app", "v1", "1734500000123"), "/cid/app/v1/meta_rec/_ts10k_173450"},
        {context::previous_data_folder("cid", "app", "v1", "123"), "/cid/app/v1/data_ss/_ts10k_123"},
        {context::appstaging_path(), "/appstaging"},
        {context::rec_path("/m", "s1"), "/m/s1.rec"},
        {context::slashjoin("/m/", "x"), "/m//x"},
        {context::chunk_metadata_zq_path("a//", "x"), "a/x"},
        {context::chunk_metadata_zq_path("/c/a", "r.db"), "/c/a/r.db"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, ustring(c.want));
}

TEST_F(services, chunk_metadata_paths_refuse_empty_parts_and_names_that_leave_the_folder)
{
    EXPECT_EQ(context::chunk_metadata_zq_path("", "x"), ustring());
    EXPECT_EQ(context::chunk_metadata_zq_path("a", ""), ustring());
    // Either empty part is refused with an empty path and the same line, so two refusals make two
    // lines.
    EXPECT_EQ(out.count("Unable to get the chunk metadata path on the dovrel because clientId or appid or "
                        "recFileName is empty."),
              2);
    flags.fwdquoralinktmpdir = "/var/tmp/agent//";
    EXPECT_EQ(ctx->chunk_metadata_local_path("c.db"), ustring("/var/tmp/agent/c.db"));
    EXPECT_EQ(ctx->chunk_metadata_local_path("sub/c.db"), ustring("/var/tmp/agent/sub/c.db"));
    // A name may go into a sub-folder but not climb out: sub/../../c.db enters sub, steps back and
    // then goes above the folder. An absolute name is refused too.
    for (const char *bad : {"", "../c.db", "sub/../../c.db", "/etc/passwd", ".."})
        EXPECT_EQ(ctx->chunk_metadata_local_path(bad), ustring()) << bad;
    // The five refusals share this one text, so the count covers the climbing and absolute names
    // as well as the empty one.
    EXPECT_EQ(out.count("Unable to get the chunk metadata local path because recFileName is empty."), 5);
}

TEST_F(services, container_file_names_are_numbered_only_in_multi_container_mode)
{
    // Without a chunker size the number 3 is ignored. This call also enters the record for s1 that
    // the clean-up step below changes.
    EXPECT_EQ(ctx->container_file_name("s1", 3), ustring("s1.ss"));
    // An unknown asset gets an empty record.
    ASSERT_NE(ctx->asset("s1"), nullptr);
    flags.chunkersize = 1 << 30;
    EXPECT_EQ(ctx->container_file_name("s1", 3), ustring("s1_3.ss"));
    ctx->asset("s1")->cleanup = true; // a clean-up generation is one container again
    EXPECT_EQ(ctx->container_file_name("s1", 3), ustring("s1.ss"));
    // s2 has no record yet, so its first call answers the plain name and enters one; the next call
    // finds the record and numbers the file. The order of these two calls matters.
    EXPECT_EQ(ctx->container_file_name("s2", 3), ustring("s2.ss"));
    EXPECT_EQ(ctx->container_file_name("s2", 4), ustring("s2_4.ss"));
    // Sub-assets of a split asset never share a container name.
    flags.chunkersize = 0;
    // Numbering mode is off here, so the names can differ only through the sub-assets' container
    // ids, 1 and 2, which match the numbers asked for.
    ctx->asset("s2")->subassets["part1"].containerid = 1;
    ctx->asset("s2")->subassets["part2"].containerid = 2;
    EXPECT_NE(ctx->container_file_name("s2", 1), ctx->container_file_name("s2", 2));
}

TEST_F(services, listings_follow_the_listing_channel_level_and_the_run_stage)
{
    DIRELEM e(upath("/data/f1"));
    e.setname(ustring("f1"));
    e.set_nominalsize(123);
    output::global()->setlevel(5, 0);
    ctx->list_element(e);
    EXPECT_EQ(out.count("/data/f1"), 0);
    output::global()->setlevel(5, 1);
    ctx->list_element(e);
    ctx->list_element_with_hash(e, "0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(out.count("/data/f1"), 2);
    EXPECT_EQ(out.count("[0123456789abcdef0123] /data/f1"), 1);
    // The shown hash digits contain 123 twice yet add one, so the count goes by line, not by
    // occurrence.
    EXPECT_EQ(out.count("123"), 1); // only the hash line: level 1 shows no size
    output::global()->setlevel(5, 2);
    ctx->list_element(e);
    EXPECT_EQ(out.count("/data/f1"), 3);
    EXPECT_EQ(out.count("123"), 2); // the full line has the size column
    // The level stays at 2 and only the run stage changes, so the unchanged count of 3 shows that
    // termination silences the listing.
    RunStage::current().startTermination(163, "cancel", false);
    ctx->list_element(e);
    EXPECT_EQ(out.count("/data/f1"), 3);
}

TEST_F(services, the_full_listing_line_names_the_owner_and_group)
{
    kptest::tempdir dir;
    std::string path = dir.file("owned");
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // element is built from it.
    std::ofstream(path) << "x";
    DIRELEM e{upath(path.c_str())};
    std::string user = unixdb::username((int)getuid()).c_str(), group = unixdb::groupname((int)getgid()).c_str();
    ASSERT_FALSE(user.empty());
    ASSERT_FALSE(group.empty());
    output::global()->setlevel(5, 2);
    ctx->list_element(e);
    EXPECT_EQ(out.count(" " + user + "/" + group + " "), 1);
    // Without name look-ups the ids show as numbers.
    unixdb::namelookups = false;
    ctx->list_element(e);
    unixdb::namelookups = true;
    EXPECT_EQ(out.count(" " + std::to_string(getuid()) + "/" + std::to_string(getgid()) + " "), 1);
}

TEST_F(services, current_path_is_kept_with_its_trailing_mark)
{
    ctx->set_current_path(upath("/data/sub"), true);
    // Starts as false, so a true below can only come from current_path writing through the
    // pointer.
    bool trailing = false;
    EXPECT_EQ(ctx->current_path(&trailing).image('/'), ustring("/data/sub"));
    EXPECT_TRUE(trailing);
    EXPECT_EQ(ctx->raw_container().get(), nullptr);
}

TEST_F(services, the_error_summary_is_a_counted_element_of_the_output)
{
    xml_messagep summary = ctx->errorsummary(5);
    ASSERT_FALSE(summary.isnull());
    EXPECT_EQ(summary->name, "errorsummary");
    EXPECT_EQ(summary->get("exitcode"), "5");
}

} // namespace
