// The walker group's choice: the crawl walker for a full backup of a
// sub-asset with a crawl database, the change-list walker for an incremental
// one unless the directory was listed from the share (a renamed one), the
// NAS walker when the run's connection source is usable, else the walker
// over the host's file system.
#include "agent/backup/nas/fwdDataConnection.h"
#include "quillet/fbb/dirwalkchangelist.h"
#include "quillet/fbb/dirwalknas.h"
#include "quillet/fbb/dirwalksqlite.h"
#include "tests/quillet/fbb/assetfixture.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <typeinfo>

namespace
{

json_t *noparams()
{
    static json_t *empty = json_object();
    return empty;
}

// A connection source that says whether NAS access is in use and gives no connection.
class source : public fwdDataConnection
{
  public:
    explicit source(bool on) : fwdDataConnection(noparams()), on(on) {}
    bool isNasLibEnabled() const override { return on; }

  private:
    bool on;
};

class walkerchoice : public fbbtest::assetcontext
{
};

TEST_F(walkerchoice, the_walker_follows_the_sub_asset_the_level_the_from_walk_byte_and_the_connection_source)
{
    struct row {
        const char *what;
        int level;
        const char *crawl; // the sub-asset's crawl-database name; null: no sub-asset
        bool fromwalk;
        int nas; // 0 no source, 1 a source not in use, 2 one in use
        const std::type_info &walker;
    } cases[] = {
        {"full backup with a crawl database", 0, "cl/crawl.db", false, 2, typeid(dirwalksqlite)},
        {"incremental with a crawl database", 1, "cl/crawl.db", false, 2, typeid(dirwalkchangelist)},
        {"incremental, a renamed directory, NAS", 1, "cl/crawl.db", true, 2, typeid(dirwalknas)},
        {"incremental, a renamed directory", 1, "cl/crawl.db", true, 0, typeid(dirwalk)},
        {"a sub-asset without a crawl database, NAS", 0, "", false, 2, typeid(dirwalknas)},
        {"no sub-asset, a source not in use", 0, nullptr, false, 1, typeid(dirwalk)},
        {"no sub-asset, no source", 1, nullptr, false, 0, typeid(dirwalk)},
    };
    for (const row &c : cases) {
        SCOPED_TRACE(c.what);
        asset()->level = c.level;
        asset()->subassets.clear();
        if (c.crawl != nullptr) asset()->subassets["part1"].crawldbname = c.crawl;
        ctx->dataconn.reset();
        if (c.nas != 0) ctx->dataconn = std::make_shared<source>(c.nas == 2);
        std::unique_ptr<workelem> w(element(dir.path(), S));
        w->subasset = "part1";
        w->direlemp->fromwalk = c.fromwalk ? 1 : 0;
        dirwalkgroup group(0, upath(dir.path().c_str()), nullptr, true, nullptr, ctx, w.get());
        ASSERT_NE(group.getwalker(), nullptr);
        EXPECT_EQ(typeid(*group.getwalker()), c.walker) << typeid(*group.getwalker()).name();
    }
}

} // namespace
