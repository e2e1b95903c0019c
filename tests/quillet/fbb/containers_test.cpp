// The containers of an asset on the appliance stand-in: names and ids in
// single- and multi-container mode, the ids of file containers, an unknown
// sub-asset, a container finalised once, the clone of an unchanged file only
// with a previous backup, and the commit of the asset.
#include "platform/quoralink/quoralink.h"
#include "quillet/direlem/direlem.h"
#include "tests/quillet/fbb/assetfixture.h"

namespace
{

class containers : public fbbtest::assetcontext
{
  protected:
    workelem *w = nullptr;
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(assetcontext::SetUp());
        w = element(assetpath, S);
        ASSERT_TRUE(ctx->init_backup_metadata(w));
    }
    void TearDown() override
    {
        delete w;
        assetcontext::TearDown();
    }
};

TEST_F(containers, one_asset_in_single_container_mode_writes_one_named_container)
{
    ucontainer::basep c = ctx->init_backup_containers(w);
    ASSERT_TRUE((bool)c);
    EXPECT_EQ(c->getcontainerid(), 1u);
    EXPECT_EQ(std::string(c->savesetid.c_str()), S);
    ASSERT_EQ(asset()->containernames.size(), 1u);
    EXPECT_EQ(std::string(asset()->containernames[0].c_str()), S + ".ss");
    EXPECT_EQ(asset()->firstcontainer.get(), c.get());
    EXPECT_TRUE(out.has("Initiating full backup for '/data'."));
    EXPECT_TRUE(c->previousfolder.empty());
    w->container = c;
    ASSERT_TRUE(ctx->commit_asset(w));
    EXPECT_TRUE(c->finalized);
    EXPECT_TRUE(onappliance(folder("data_ss", S).substr(1) + "/" + S + ".ss"));
    EXPECT_TRUE(onappliance(remotemeta(S)));
    EXPECT_NE(asset()->endtime, 0);
}

TEST_F(containers, multi_container_mode_numbers_each_next_container)
{
    flags.chunkersize = 1 << 20;
    ucontainer::basep first = ctx->initnextucontainer(w, 1, S.c_str());
    ucontainer::basep second = ctx->initnextucontainer(w, 1, ustring(S.c_str()).toupper());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->getcontainerid(), 2u);
    ASSERT_EQ(asset()->containernames.size(), 2u);
    EXPECT_EQ(std::string(asset()->containernames[1].c_str()), S + "_2.ss");
    // An id of no asset gives nothing.
    EXPECT_FALSE((bool)ctx->initnextucontainer(w, 1, "17340000000"));
    ctx->finalizeucontainer(first, false);
    ctx->finalizeucontainer(second, false);
}

TEST_F(containers, an_incremental_container_names_the_previous_backup)
{
    asset()->level = 1;
    asset()->prevbackupid = P.c_str();
    asset()->prevcontainers.push_back({"3", (P + "_3.ss").c_str(), "10", "/x", 1});
    ucontainer::basep c = ctx->init_backup_containers(w);
    ASSERT_TRUE((bool)c);
    EXPECT_EQ(std::string(c->previousbackupid.c_str()), P);
    EXPECT_EQ(std::string(c->previousfolder.c_str()), folder("data_ss", P));
    EXPECT_EQ(std::string(c->previoussaveset.c_str()), folder("data_ss", P) + "/" + P + ".ss");
    EXPECT_EQ(std::string(c->previousnames[3].c_str()), P + "_3.ss");
    // Copies find the previous container where its row says it lies, and a
    // record without a backup id of its own means the previous backup.
    EXPECT_EQ(std::string(c->previouspaths[3].c_str()), "/x/" + P + "_3.ss");
    EXPECT_EQ(c->defaultbackupid, std::stoull(P));
    ctx->finalizeucontainer(c, false);
}

TEST_F(containers, file_containers_carry_their_form_in_the_id)
{
    // n is the file index's next container number: 1, then 2.
    struct {
        int form;
        uint32_t high, n;
    } cases[] = {{11, 0x40000000u, 1}, {12, 0x50000000u, 2}};
    for (auto &k : cases) {
        workelem *f = element("/data/dir/file.txt", S);
        ucontainer::basep c = ctx->create_file_container(f, k.form, false);
        ASSERT_TRUE((bool)c) << k.form;
        EXPECT_EQ(c->getcontainerid() & 0xF0000000u, k.high) << k.form;
        EXPECT_EQ(c->getcontainerid() & 0x0FFFFFFFu, k.n) << k.form;
        std::string name = asset()->containernames.back().c_str();
        EXPECT_EQ(name.rfind(S + "_", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 9), "_file.txt") << name;
        ctx->finalizeucontainer(c, false);
        delete f;
    }
    workelem *f = element("/data/dir/file.txt", S);
    EXPECT_FALSE((bool)ctx->create_file_container(f, 13, false));
    delete f;
}

TEST_F(containers, an_unknown_sub_asset_of_a_split_full_backup_fails_the_asset)
{
    asset()->subassetcount = 2;
    asset()->subassets["part1"].name = "/data/a";
    asset()->subassets["part2"].name = "/data/b";
    w->subasset = "part9";
    EXPECT_FALSE((bool)ctx->initnextucontainer(w, 1, S.c_str()));
    EXPECT_TRUE(out.has("Sub-asset with name '/data' is not found in the chunks_ssinfo map."));
    EXPECT_EQ(asset()->status, savesetinfo::FAILURE);
    EXPECT_STREQ(asset()->alert.errorCode, "ABF0001");
    // A known sub-asset with a change list gets its container and its folders.
    w->subasset = "part1";
    asset()->subassets["part1"].changelistpath = "cl.db";
    ucontainer::basep c = ctx->initnextucontainer(w, 1, S.c_str());
    ASSERT_TRUE((bool)c);
    EXPECT_EQ(asset()->subassets["part1"].containerid, c->getcontainerid());
    EXPECT_EQ(asset()->subassets["part1"].datafolder, asset()->datafolder);
    ctx->finalizeucontainer(c, false);
}

TEST_F(containers, a_container_is_finalised_once)
{
    ucontainer::basep c = ctx->init_backup_containers(w);
    ASSERT_TRUE((bool)c);
    ctx->finalizeucontainer(c, false);
    EXPECT_TRUE(c->finalized);
    EXPECT_TRUE(c->isclosed());
    uint64_t pre = asset()->preCompressedBytes, post = asset()->postCompressedBytes;
    ctx->finalizeucontainer(c, false);
    EXPECT_EQ(asset()->preCompressedBytes, pre);
    EXPECT_EQ(asset()->postCompressedBytes, post);
    ctx->finalizeucontainer(ucontainer::basep(), true);
}

TEST_F(containers, an_unchanged_file_is_cloned_only_from_a_previous_backup)
{
    workelem *f = element("/data/same.bin", S);
    f->direlemp->set_prevcontainer(7);
    EXPECT_TRUE(ctx->synth_file_container(f));
    EXPECT_TRUE(asset()->containernames.empty());

    ustring newpath, prev;
    asset()->level = 1;
    asset()->prevbackupid = P.c_str();
    ASSERT_TRUE(ctx->file_container_paths(f, newpath, prev));
    std::string p = prev.c_str();
    EXPECT_EQ(p.rfind(folder("data_ss", P) + "/" + P + "_", 0), 0u) << p;
    put_file(p.substr(1), "old bytes");
    EXPECT_TRUE(ctx->synth_file_container(f));
    EXPECT_EQ(read_file(std::string(newpath.c_str()).substr(1)), "old bytes");
    EXPECT_EQ(asset()->containernames.size(), 1u);
    delete f;
}

TEST_F(containers, a_container_whose_last_writes_fail_is_not_committed)
{
    ucontainer::basep c = ctx->init_backup_containers(w);
    ASSERT_TRUE((bool)c);
    w->container = c;
    // The appliance fills up under the container's closing writes.
    ASSERT_EQ(zqpstub_faults("zqp_write(*.ss)#1+=5005"), 0);
    EXPECT_FALSE(ctx->commit_asset(w));
    ASSERT_EQ(zqpstub_faults(""), 0);
    EXPECT_TRUE(c->has_error());
    EXPECT_TRUE(out.has("Error occurred while closing the container of the backup")) << out.text();
    // The cause, named in the asset's error itself.
    EXPECT_TRUE(out.has("close_container: No space left on the data target")) << out.text();
    EXPECT_FALSE(onappliance(remotemeta(S)));
    EXPECT_EQ(asset()->endtime, 0);
}

TEST_F(containers, commit_refuses_an_element_without_asset)
{
    EXPECT_FALSE(ctx->commit_asset(nullptr));
    EXPECT_TRUE(out.has("info cannot be empty."));
    workelem *x = element("/data", "17340000000");
    EXPECT_FALSE(ctx->commit_asset(x));
    EXPECT_TRUE(out.has("ssid '17340000000' not found in the ssid map."));
    delete x;
}

} // namespace
