// The metadata file of an asset: made in the local cache folder named by the
// asset name's digest, committed and uploaded (kept or removed by
// retain-metarec); an incremental backup starts from the cached previous file
// or fails without one; ids that are not one name component are refused; and
// the manifests list each asset's files and flag every asset on a failure.
#include "quillet/base/lowhash.h"
#include "quillet/run/cycle.h"
#include "tests/quillet/fbb/assetfixture.h"

#include <fcntl.h>
#include <fstream>
#include <jansson.h>
#include <sys/file.h>
#include <unistd.h>

namespace
{

class metadatafile : public fbbtest::assetcontext
{
};

// A cycle that only receives what write_to_manifest posts.
class sink : public cycle
{
  public:
    explicit sink(context *c) : cycle(nullptr, c) { setautodelete(false); }
};

TEST_F(metadatafile, a_full_backup_makes_commits_and_uploads_its_file)
{
    for (bool retain : {true, false}) {
        flags.retain_metarec = retain;
        workelem *w = element(assetpath, S);
        ASSERT_TRUE(ctx->init_backup_metadata(w));
        savesetinfo *a = asset();
        ASSERT_TRUE((bool)a->fileindex);
        hashcode h = lowhash_digest("/data", 5);
        std::string local = dir.file("tmp/cache01/" + std::string(h.hexdigest().c_str()) + "/" + S + ".rec");
        EXPECT_EQ(cachefile(S), local);
        EXPECT_TRUE(std::filesystem::exists(local));
        EXPECT_EQ(std::string(a->metafilepath.c_str()), folder("meta_rec", S) + "/" + S + ".rec");
        EXPECT_EQ(std::string(a->datafolder.c_str()), folder("data_ss", S));
        // A second element of the asset finds the file open.
        EXPECT_TRUE(ctx->init_backup_metadata(w));

        ASSERT_TRUE(ctx->commit_metadata_obj(S.c_str(), *a));
        EXPECT_FALSE((bool)a->fileindex);
        ASSERT_TRUE(onappliance(remotemeta(S))) << retain;
        EXPECT_EQ(std::filesystem::exists(local), retain);
        if (retain) {
            EXPECT_EQ(read_file(remotemeta(S)).size(), std::filesystem::file_size(local));
        }
        // Without a file there is nothing to commit.
        EXPECT_TRUE(ctx->commit_metadata_obj(S.c_str(), *a));
        std::filesystem::remove(local);
        delete w;
    }
}

// The first backup of an asset finds no cache folder, beside which its lock
// lies: it holds the lock all the same, so that another run beside it never
// takes its files for a killed run's.
TEST_F(metadatafile, the_first_backup_of_an_asset_holds_its_lock_until_it_ends)
{
    ASSERT_FALSE(std::filesystem::exists(dir.file("tmp/cache01")));
    workelem *w = element(assetpath, S);
    ASSERT_TRUE(ctx->init_backup_metadata(w));
    hashcode h = lowhash_digest("/data", 5);
    std::string lock = dir.file("tmp/cache01/" + std::string(h.hexdigest().c_str()) + ".lock");
    int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << lock;
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0) << "nobody else may hold the lock alone";
    EXPECT_EQ(flock(fd, LOCK_SH | LOCK_NB), 0) << "another live run shares it";
    ASSERT_TRUE(ctx->commit_metadata_obj(S.c_str(), *asset()));
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0) << "held to the end of the run, past its commit";
    ::close(fd);
}

TEST_F(metadatafile, an_incremental_backup_starts_from_the_cached_previous_file_or_fails_without_it)
{
    flags.backup_level = 1;
    asset()->prevbackupid = P.c_str();
    // The previous backup's file, as the last run left it in the cache and
    // on the data target.
    {
        flags.backup_level = 0;
        savesetinfo *prev = addasset(P, assetpath);
        workelem *w = element(assetpath, P);
        ASSERT_TRUE(ctx->init_backup_metadata(w));
        ASSERT_TRUE(ctx->commit_metadata_obj(P.c_str(), *prev));
        delete w;
        flags.backup_level = 1;
    }
    ASSERT_TRUE(std::filesystem::exists(cachefile(P)));
    ASSERT_TRUE(onappliance(remotemeta(P)));
    workelem *w = element(assetpath, S);
    ASSERT_TRUE(ctx->init_backup_metadata(w));
    EXPECT_EQ(asset()->level, 1);
    // The cached file became the new one: nothing was fetched.
    EXPECT_FALSE(std::filesystem::exists(cachefile(P)));
    EXPECT_TRUE(std::filesystem::exists(cachefile(S)));
    EXPECT_FALSE(out.has("from the data target server"));
    delete w;

    // On the data target but not in the cache, and the cache cannot take
    // it: the asset fails, and the error names the file and the reason.
    savesetinfo *other = addasset("17344800002", "/other");
    other->prevbackupid = P.c_str();
    std::string cache = ctx->metadata_cache_folder(*other).c_str();
    std::filesystem::create_directories(cache + "/17344800002.rec.tmp"); // a folder where the copy goes
    w = element("/other", "17344800002");
    EXPECT_FALSE(ctx->init_backup_metadata(w));
    EXPECT_TRUE(
        out.has("Could not create local file '" + cache + "/17344800002.rec.tmp', error: Is a directory"));
    EXPECT_TRUE(out.has("Unable to obtain the metadata file '/" + remotemeta(P) +
                        "' of the previous backup '" + P +
                        "' for '/other' from the data target server. The backup is unsuccessful."));
    EXPECT_EQ(other->status, savesetinfo::FAILURE);
    EXPECT_STREQ(other->alert.errorCode, "ABF0001");
    delete w;
}

TEST_F(metadatafile, a_previous_backup_without_its_metadata_file_on_the_data_target_is_not_built_on)
{
    flags.backup_level = 1;
    savesetinfo *a = asset();
    a->prevbackupid = "17343936009"; // neither in the cache nor on the data target
    workelem *w = element(assetpath, S);
    ASSERT_TRUE(ctx->init_backup_metadata(w));
    EXPECT_EQ(a->level, 0);
    EXPECT_EQ(a->prevbackupid, ustring());
    EXPECT_TRUE(out.has("The metadata file of backup '17343936009' of '/data' is not on the data target"));
    EXPECT_TRUE(out.has("Last successful backup for '/data' not found. Setting level to full."));
    delete w;
}

TEST_F(metadatafile, ids_that_are_not_one_name_component_never_name_a_local_file)
{
    struct {
        const char *id, *previous;
    } cases[] = {{"../../escape", ""}, {"a/b", ""}, {"..", ""}, {"17344800003", "../../../victim"}};
    for (auto &c : cases) {
        savesetinfo *a = addasset(c.id, "/bad");
        a->prevbackupid = c.previous;
        flags.backup_level = *c.previous ? 1 : 0;
        workelem *w = element("/bad", c.id);
        EXPECT_FALSE(ctx->init_backup_metadata(w)) << c.id;
        EXPECT_FALSE((bool)a->fileindex) << c.id;
        EXPECT_EQ(a->status, savesetinfo::FAILURE) << c.id;
        delete w;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("escape.rec")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("tmp/escape.rec")));
}

TEST_F(metadatafile, a_missing_asset_is_silent_only_for_the_root_path)
{
    DIRELEM *root = new DIRELEM();
    root->setpath(upath("/"));
    EXPECT_FALSE(ctx->init_metadata_obj(DIRELEMp(root), "", "nope"));
    EXPECT_FALSE(out.has("is not found in the original target list"));
    DIRELEM *other = new DIRELEM();
    other->setpath(upath("/srv"));
    EXPECT_FALSE(ctx->init_metadata_obj(DIRELEMp(other), "", "nope"));
    EXPECT_TRUE(
        out.has("Asset '/srv' is not found in the original target list. Unable to initialize metadata."));
}

std::vector<std::string> manifestfiles(const std::string &text)
{
    std::vector<std::string> r;
    json_error_t e;
    json_t *doc = json_loads(text.c_str(), 0, &e);
    if (doc == nullptr) return r;
    EXPECT_STREQ(json_string_value(json_object_get(doc, "version")), "1.0");
    json_t *files = json_object_get(doc, "files");
    for (size_t i = 0; i < json_array_size(files); i++)
        r.push_back(json_string_value(json_array_get(files, i)));
    json_decref(doc);
    return r;
}

TEST_F(metadatafile, manifests_list_the_backup_folder_metadata_file_and_containers)
{
    std::filesystem::create_directories(where("appstaging"));
    std::string meta = "su" + folder("meta_rec", S) + "/" + S + ".rec",
                data = "su" + folder("data_ss", S) + "/" + S;
    struct {
        int64_t chunker;
        double size;
        std::vector<std::string> containers;
    } cases[] = {
        {0, 5000, {data + ".ss"}},
        {1000, 0, {}},
        {1000, 2500, {data + "_1.ss", data + "_2.ss", data + "_3.ss"}},
        {1000, 3000, {data + "_1.ss", data + "_2.ss", data + "_3.ss"}},
    };
    for (auto &c : cases) {
        flags.chunkersize = c.chunker;
        asset()->stats->expectedbytes.set(c.size);
        sink cy(ctx);
        ASSERT_TRUE(ctx->write_to_manifest(&cy));
        std::vector<std::string> want = {"su/cid/" + S, meta};
        want.insert(want.end(), c.containers.begin(), c.containers.end());
        EXPECT_EQ(manifestfiles(read_file("appstaging/FS.job7." + S + ".manifest.json")), want)
            << c.chunker << " " << c.size;
    }
    // Rendered compact, as the agent's JSON classes render a document.
    EXPECT_EQ(read_file("appstaging/FS.job7." + S + ".manifest.json"),
              "{\"version\":\"1.0\",\"files\":[\"su/cid/" + S + "\",\"" + meta + "\",\"" + data +
                  "_1.ss\",\"" + data + "_2.ss\",\"" + data + "_3.ss\"]}");
}

TEST_F(metadatafile, a_file_name_that_cannot_be_listed_fails_the_manifest)
{
    std::filesystem::create_directories(where("appstaging"));
    flags.clientid = "c\xff"; // not UTF-8: the manifest cannot name the asset's files
    sink cy(ctx);
    EXPECT_FALSE(ctx->write_to_manifest(&cy));
    EXPECT_EQ(cy.error, 1);
    EXPECT_EQ(std::string(asset()->alert.errorCode), "ABF0001");
    EXPECT_TRUE(out.has("Could not build the manifest of save set ID '" + S + "'."));
    EXPECT_EQ(std::filesystem::directory_iterator(where("appstaging")),
              std::filesystem::directory_iterator());
    delete static_cast<todoelem *>(ctx->todo_queue->dequeue());
}

TEST_F(metadatafile, a_manifest_failure_flags_every_asset_and_ends_the_cycle)
{
    std::filesystem::create_directories(where("appstaging"));
    savesetinfo *second = addasset("17344800005", "/srv");
    for (const char *trace : {"../evil", "a/b", ""}) {
        flags.tracecontext = trace;
        sink cy(ctx);
        EXPECT_FALSE(ctx->write_to_manifest(&cy)) << trace;
        EXPECT_EQ(cy.error, 1) << trace;
        EXPECT_STREQ(asset()->alert.errorCode, "ABF0001");
        EXPECT_STREQ(second->alert.errorCode, "ABF0001");
        todoelem *e = static_cast<todoelem *>(ctx->todo_queue->dequeue());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind, context::K_DONE);
        EXPECT_EQ(e->result, 1);
        delete e;
    }
    EXPECT_TRUE(out.has("<5445>INTERNAL CYCLE ERROR: Error occurred in manifest."));
    EXPECT_FALSE(std::filesystem::exists(dir.file("evil")));
    EXPECT_EQ(std::filesystem::directory_iterator(where("appstaging")),
              std::filesystem::directory_iterator());
}

} // namespace
