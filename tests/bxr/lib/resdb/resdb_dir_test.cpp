// The directory, memory and file resource databases in a temporary folder:
// round trips through close and reopen, sequence numbers, nested
// transactions, invalid files moved to "dbg", an interrupted write completed
// or left whole, old-format files converted, the lock file held by a second
// process, and the resource cache's type buckets.
#include "bxr/lib/rap/rap_state.h"
#include "bxr/lib/resdb/rescache.h"
#include "bxr/lib/resdb/resdb_dir.h"
#include "bxr/lib/resdb/resdb_file.h"
#include "liblocal/kp_alloc.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <sstream>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// A file that cannot be opened reads as "", just like an empty one. Use exists() where that
// difference matters.
std::string slurp(const std::string &p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// before the caller's next step. It replaces old content but creates no folders.
void put(const std::string &p, const std::string &text)
{
    std::ofstream(p) << text;
}

// Uses lstat, so a symbolic link counts as present even if its target is gone.
bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// Gives each test its own temporary folder and points the application directory there too, which
// is why the lock file turns up under tmp.file("tmp/..."). The database folder is only named here;
// the first open, or the test itself, creates it.
struct Resdb : ::testing::Test {
    kptest::tempdir tmp;
    std::string folder;
    void SetUp() override
    {
        set_appdir(tmp.path().c_str());
        folder = tmp.file("db");
    }
    void TearDown() override { set_appdir(nullptr); }
    // Describes one database folder: the attribute's name is the path and its value the resource
    // type kept there. A null type sets no limit. The caller frees the list.
    attrlist folders(const char *type = nullptr) const
    {
        attrlist l = nullptr;
        attrlist_add(&l, folder.c_str(), type);
        return l;
    }
    // Flags 2 opens for writing and 0 read-only. The list is freed right after the open, so the
    // handle does not depend on it.
    errinfo *open(resdb **db, int flags = 2, const char *type = nullptr) const
    {
        attrlist l = folders(type);
        errinfo *e = resdb_dir(l, flags, 0700, db);
        attrlist_free(l);
        if (e != nullptr && getenv("KPT_DEBUG")) fprintf(stderr, "open: %d %s\n", e->code, e->text);
        return e;
    }
    // Must compute the same place as the database does, or the exists() checks would look in the
    // wrong folder. The sub folder is the XOR of the first two id bytes modulo 10: bytes 0x1f and
    // 0x05 give 0x1a, which is 26, so "/06/". The file name is the whole id in hex.
    std::string path_of(const resid &id) const
    {
        char hex[RESID_HEX_SIZE];
        char sub[8];
        snprintf(sub, sizeof sub, "/%02d/", (id.rid_bytes[0] ^ id.rid_bytes[1]) % 10);
        return folder + sub + resid_to_hexstring(&id, hex);
    }
};

// The id stays all zero; create fills it in, so path_of is useful only after that. The attributes
// remain the caller's to free.
resource make(const char *type, const char *name, const char *extra = nullptr)
{
    resource r;
    memset(&r, 0, sizeof r);
    attrlist_add(&r.res_attrs, "type", type);
    attrlist_add(&r.res_attrs, "name", name);
    if (extra != nullptr) attrlist_add(&r.res_attrs, "comment", extra);
    return r;
}

// Sorted, because the database may return the same set in another order each time. A failed query
// comes back as a single "error ..." entry, which makes the comparison fail and shows the message.
std::vector<std::string> names(resdb *db, const char *type, uint32_t max = 100)
{
    attrlist q = attrlist_build("type", type, nullptr, nullptr);
    reslist *l = nullptr;
    errinfo *e = resdb_query(db, q, nullptr, max, &l);
    attrlist_free(q);
    std::vector<std::string> out;
    if (e != nullptr) return {std::string("error ") + e->text};
    for (reslist *n = l; n; n = n->next)
        out.push_back(attrlist_getvalue(n->rl_attrs, "name") ? attrlist_getvalue(n->rl_attrs, "name") : "?");
    reslist_free(l);
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(Resdb, ResourcesSurviveReopenWithValuesThatNeedQuoting)
{
    resdb *db = nullptr;
    ASSERT_EQ(open(&db), nullptr);
    // A leading space, commas, quotes, a semicolon, a hash and a line break all mean something in
    // the file format. The value comes back equal only if the writer quotes it and the reader
    // undoes exactly that.
    resource a = make("BXR client", "alpha", " lead, with \"quotes\"; and # hash\nline two");
    resource b = make("BXR pool", "gold", nullptr);
    attrlist_addempty(&b.res_attrs, "comment", ""); // an empty value is written quoted
    ASSERT_EQ(db->ops->create(db, &a), nullptr);
    ASSERT_EQ(db->ops->create(db, &b), nullptr);
    EXPECT_TRUE(exists(path_of(a.res_id)));
    struct stat st;
    ASSERT_EQ(stat((folder + "/etrans").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u); // the last write completed
    ASSERT_EQ(stat(path_of(a.res_id).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u); // folder mode without execute bits
    EXPECT_FALSE(exists(path_of(a.res_id) + "~"));
    resdb_close(&db);

    ASSERT_EQ(open(&db, 0), nullptr); // read-only
    resource back;
    memset(&back, 0, sizeof back);
    // Retrieve goes by the id alone; the attributes are what it fills in.
    back.res_id = a.res_id;
    ASSERT_EQ(db->ops->retrieve(db, &back), nullptr);
    EXPECT_TRUE(attrlist_equal(back.res_attrs, a.res_attrs));
    EXPECT_EQ(resnum_cmp(&back.res_id, &a.res_id), 0);
    EXPECT_EQ(names(db, "BXR pool"), std::vector<std::string>{"gold"});
    back.res_id = b.res_id;
    ASSERT_EQ(db->ops->retrieve(db, &back), nullptr);
    EXPECT_TRUE(attrlist_equal(back.res_attrs, b.res_attrs));
    // Set back to the first resource so that the retrieve after the deletes asks for the one that
    // is gone.
    back.res_id = a.res_id;
    vallist types = resdb_types(db);
    ASSERT_EQ(vallist_count(types), 2);
    EXPECT_STREQ(types->text, "BXR client");
    vallist_free(types);
    resdb_close(&db);

    // Delete removes the file; a second delete of the same resource is no error.
    ASSERT_EQ(open(&db), nullptr);
    // Works on a copy because del empties the attributes it is given, while a keeps its own list
    // until the end. The id survives in del, which is what the second delete uses.
    resource del = {attrlist_dup(a.res_attrs), a.res_id};
    ASSERT_EQ(db->ops->del(db, &del), nullptr);
    EXPECT_EQ(del.res_attrs, nullptr);
    EXPECT_FALSE(exists(path_of(a.res_id)));
    ASSERT_EQ(db->ops->del(db, &del), nullptr);
    EXPECT_NE(db->ops->retrieve(db, &back), nullptr);
    resdb_close(&db);
    for (resource *r : {&a, &b, &back})
        attrlist_free(r->res_attrs);
}

TEST_F(Resdb, SequenceNumbersGuardUpdatesAndSetCreatesMissing)
{
    resdb *db = nullptr;
    ASSERT_EQ(open(&db), nullptr);
    resource r = make("BXR client", "alpha");
    ASSERT_EQ(db->ops->create(db, &r), nullptr);
    // Taken before the updates, so it keeps the first number. If create gave n, the two updates
    // raise the stored number to n+2, and writing this copy with n is refused.
    resource stale = {attrlist_dup(r.res_attrs), r.res_id};
    attrlist_set(&r.res_attrs, "comment", "first");
    ASSERT_EQ(db->ops->update(db, &r), nullptr); // same number: raised by one
    EXPECT_EQ((uint32_t)r.res_id.rid_seq, (uint32_t)stale.res_id.rid_seq + 1);
    attrlist_set(&r.res_attrs, "comment", "second");
    ASSERT_EQ(db->ops->update(db, &r), nullptr);
    errinfo *e = db->ops->update(db, &stale); // a number behind the stored one
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 31018);
    EXPECT_NE(strstr(e->text, "should be"), nullptr);
    resdb_close(&db);
    // Reading back from disk shows that the refused update did not overwrite "second".
    ASSERT_EQ(open(&db), nullptr);
    attrlist q = attrlist_build("name", "alpha", nullptr, nullptr);
    reslist *l = nullptr;
    ASSERT_EQ(resdb_query(db, q, nullptr, 10, &l), nullptr);
    ASSERT_EQ(reslist_count(l), 1);
    EXPECT_STREQ(attrlist_getvalue(l->rl_attrs, "comment"), "second");
    reslist_free(l);

    // A resource with a sequence number that the database lacks is created by resdb_set.
    resource fresh = make("BXR client", "beta");
    resid_set(&fresh.res_id);
    // With a number already set the resource looks like one stored before, yet resdb_set creates
    // it instead of reporting it missing.
    fresh.res_id.rid_seq = 7;
    ASSERT_EQ(resdb_set(db, &fresh), nullptr);
    EXPECT_EQ(names(db, "BXR client"), (std::vector<std::string>{"alpha", "beta"}));
    // Errors: no type, a name too long, append unsupported.
    resource bad = make("BXR client", "x");
    attr_delete(&bad.res_attrs, "type");
    e = db->ops->create(db, &bad);
    ASSERT_NE(e, nullptr);
    // The type is put back first, so that the next create gets past the previous error and stops
    // at the 64-character attribute name.
    attrlist_add(&bad.res_attrs, "type", "BXR client");
    attrlist_add(&bad.res_attrs, std::string(64, 'n').c_str(), "v");
    e = db->ops->create(db, &bad);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 35021);
    e = db->ops->append(db, &r);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(strstr(e->text, "dirdb_append"), nullptr);
    resdb_close(&db);
    for (resource *x : {&r, &stale, &fresh, &bad})
        attrlist_free(x->res_attrs);
    attrlist_free(q);
}

TEST_F(Resdb, NestedTransactionsWriteOnceAtTheOutermostEnd)
{
    resdb *db = nullptr;
    ASSERT_EQ(open(&db), nullptr);
    // Three begins need three ends. After two of them the depth is 1 and there is still no file;
    // the third writes it, and a fourth is an error.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(db->ops->begin_update(db), nullptr);
    resource r = make("BXR client", "alpha");
    ASSERT_EQ(db->ops->create(db, &r), nullptr);
    int64_t t = 0;
    ASSERT_EQ(db->ops->modtime(db, &t), nullptr);
    // While a change waits for the outermost end, there is no real time to report, only this
    // marker.
    EXPECT_EQ(t, RESDB_PENDING);
    ASSERT_EQ(db->ops->end_update(db), nullptr);
    ASSERT_EQ(db->ops->end_update(db), nullptr);
    EXPECT_FALSE(exists(path_of(r.res_id)));
    ASSERT_EQ(db->ops->end_update(db), nullptr);
    EXPECT_TRUE(exists(path_of(r.res_id)));
    errinfo *e = db->ops->end_update(db);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(strstr(e->text, "not in transaction"), nullptr);
    // check_idle ends an open transaction and writes.
    ASSERT_EQ(db->ops->begin_update(db), nullptr);
    resource s = make("BXR client", "beta");
    ASSERT_EQ(db->ops->create(db, &s), nullptr);
    EXPECT_FALSE(exists(path_of(s.res_id)));
    ASSERT_EQ(db->ops->check_idle(db), nullptr);
    EXPECT_TRUE(exists(path_of(s.res_id)));
    resdb_close(&db);
    attrlist_free(r.res_attrs);
    attrlist_free(s.res_attrs);
}

TEST_F(Resdb, InvalidFilesAreMovedToDbgWhenWritableAndLeftWhenReadOnly)
{
    resdb *db = nullptr;
    ASSERT_EQ(open(&db), nullptr);
    resource good = make("BXR client", "good");
    ASSERT_EQ(db->ops->create(db, &good), nullptr);
    resdb_close(&db);
    std::string goodtext = slurp(path_of(good.res_id));
    // A good resource in a file named after another number; two resources in one file; a name that is not
    // hex.
    resid other = good.res_id;
    // Byte 2 plays no part in choosing the sub folder, so the file lies in the right folder and
    // only its name disagrees with the id inside.
    other.rid_bytes[2] ^= 0x55;
    struct bad {
        std::string path, text;
    };
    std::vector<bad> bads = {{path_of(other), goodtext},
                             {path_of(other) + "ab", goodtext + goodtext},
                             {folder + "/03/not-hex", goodtext},
                             {folder + "/04/abc", goodtext}}; // odd length
    for (auto &b : bads)
        put(b.path, b.text);
    // The read-only open has to come first, because the writable one below moves the files away.
    ASSERT_EQ(open(&db, 0), nullptr);
    EXPECT_EQ(names(db, "BXR client"), std::vector<std::string>{"good"});
    resdb_close(&db);
    for (auto &b : bads)
        EXPECT_TRUE(exists(b.path)) << b.path; // read-only: left alone
    ASSERT_EQ(open(&db), nullptr);
    EXPECT_EQ(names(db, "BXR client"), std::vector<std::string>{"good"});
    resdb_close(&db);
    for (auto &b : bads) {
        EXPECT_FALSE(exists(b.path)) << b.path;
        // Only the file name is kept in "dbg", not the sub folder, so the names in bads must
        // differ from each other.
        std::string saved = folder + "/dbg" + b.path.substr(b.path.rfind('/'));
        EXPECT_EQ(slurp(saved), b.text) << saved;
    }
    // With saving off, invalid files are deleted.
    set_save_invalid_file(0);
    put(folder + "/05/zz", goodtext);
    ASSERT_EQ(open(&db), nullptr);
    resdb_close(&db);
    set_save_invalid_file(1);
    EXPECT_FALSE(exists(folder + "/05/zz"));
    EXPECT_FALSE(exists(folder + "/dbg/zz"));
    attrlist_free(good.res_attrs);
}

TEST_F(Resdb, AMisplacedFileMovesToItsSubFolderSoAnUpdateLeavesNoStaleCopy)
{
    resdb *db = nullptr;
    ASSERT_EQ(open(&db), nullptr);
    resource r = make("BXR client", "alpha", "old");
    ASSERT_EQ(db->ops->create(db, &r), nullptr);
    resdb_close(&db);
    std::string right = path_of(r.res_id);
    // The same formula as in path_of. The next folder is the wrong one, and the modulo wraps 9 to
    // 0, which keeps the name at two digits.
    int sub = (r.res_id.rid_bytes[0] ^ r.res_id.rid_bytes[1]) % 10;
    std::string wrong = folder + "/0" + std::to_string((sub + 1) % 10) + right.substr(right.rfind('/'));
    ASSERT_EQ(rename(right.c_str(), wrong.c_str()), 0);
    ASSERT_EQ(open(&db), nullptr);
    // The move happens during the open, before any update.
    EXPECT_TRUE(exists(right));
    EXPECT_FALSE(exists(wrong));
    attrlist_set(&r.res_attrs, "comment", "new");
    ASSERT_EQ(db->ops->update(db, &r), nullptr);
    resdb_close(&db);
    ASSERT_EQ(open(&db, 0), nullptr);
    attrlist q = attrlist_build("name", "alpha", nullptr, nullptr);
    reslist *l = nullptr;
    ASSERT_EQ(resdb_query(db, q, nullptr, 10, &l), nullptr);
    // Had the file stayed where it was, the update would have written a second one in the right
    // folder, and this open would meet both "old" and "new".
    ASSERT_EQ(reslist_count(l), 1);
    EXPECT_STREQ(attrlist_getvalue(l->rl_attrs, "comment"), "new");
    reslist_free(l);
    attrlist_free(q);
    resdb_close(&db);
    attrlist_free(r.res_attrs);
}

TEST_F(Resdb, InterruptedRenameIsCompletedAndAnUnmarkedTemporaryIsSetAside)
{
    resdb *db = nullptr;
    ASSERT_EQ(open(&db), nullptr);
    resource r = make("BXR client", "alpha", "old");
    ASSERT_EQ(db->ops->create(db, &r), nullptr);
    resdb_close(&db);
    std::string file = path_of(r.res_id), old = slurp(file);
    std::string newer = old;
    // Only the comment differs, so the id inside still fits the file name and the text is valid as
    // a replacement.
    newer.replace(newer.find("old"), 3, "new");

    // The rename phase was interrupted: etrans at 0600, the complete temporary file replaces the old one.
    put(file + "~", newer);
    // The mode of etrans is the marker: 0600 means that renames were under way and temporary files
    // are complete, 0400 that they cannot be relied on. It is set by hand because the finished
    // create left 0400.
    ASSERT_EQ(chmod((folder + "/etrans").c_str(), 0600), 0);
    // Recovery runs even for a read-only open: the temporary file is gone afterwards.
    ASSERT_EQ(open(&db, 0), nullptr);
    attrlist q = attrlist_build("name", "alpha", nullptr, nullptr);
    reslist *l = nullptr;
    ASSERT_EQ(resdb_query(db, q, nullptr, 1, &l), nullptr);
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(attrlist_getvalue(l->rl_attrs, "comment"), "new");
    reslist_free(l);
    resdb_close(&db);
    EXPECT_FALSE(exists(file + "~"));

    // Interrupted before the rename phase (etrans 0400): the old file stays whole, the temporary goes to
    // "dbg".
    ASSERT_EQ(chmod((folder + "/etrans").c_str(), 0400), 0);
    // Cut in the middle, like a write that stopped halfway.
    std::string half = newer.substr(0, newer.size() / 2);
    put(file + "~", half);
    ASSERT_EQ(open(&db), nullptr);
    ASSERT_EQ(resdb_query(db, q, nullptr, 1, &l), nullptr);
    ASSERT_NE(l, nullptr);
    // This "new" comes from the file completed in the first part, not from the half-written
    // temporary.
    EXPECT_STREQ(attrlist_getvalue(l->rl_attrs, "comment"), "new");
    reslist_free(l);
    resdb_close(&db);
    EXPECT_EQ(slurp(file), newer);
    EXPECT_EQ(slurp(folder + "/dbg" + file.substr(file.rfind('/')) + "~"), half);
    attrlist_free(q);
    attrlist_free(r.res_attrs);
}

TEST_F(Resdb, OldFormatFilesInSubFolder00AreConverted)
{
    // The folders are made by hand because no open has created them yet; the old file has to be
    // there before the first one.
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((folder + "/00").c_str(), 0700), 0);
    // Three resources share one file, parted by empty lines and carrying no ids. The comment is
    // quoted, so its comma does not split it into two values, as the last check confirms.
    put(folder + "/00/nsr.RES", "type: BXR client;\nname: alpha;\ncomment: \"a, b\";\n\n"
                                "type: BXR client;\nname: beta;\n\n"
                                "type: BXR pool;\nname: gold;\n\n");
    resdb *db = nullptr;
    ASSERT_EQ(open(&db, 2, "BXR client"), nullptr); // this folder holds clients only
    EXPECT_EQ(names(db, "BXR client"), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(names(db, "BXR pool"), std::vector<std::string>{});
    resdb_close(&db);
    EXPECT_FALSE(exists(folder + "/00/nsr.RES"));
    // The pool lives on only in the saved old file.
    EXPECT_NE(slurp(folder + "/dbg/nsr.RES").find("gold"), std::string::npos);
    // The second open finds nsr.RES gone, so what it lists must come from the converted files.
    ASSERT_EQ(open(&db, 0, "BXR client"), nullptr);
    EXPECT_EQ(names(db, "BXR client"), (std::vector<std::string>{"alpha", "beta"}));
    attrlist q = attrlist_build("name", "alpha", nullptr, nullptr);
    reslist *l = nullptr;
    ASSERT_EQ(resdb_query(db, q, nullptr, 1, &l), nullptr);
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(attrlist_getvalue(l->rl_attrs, "comment"), "a, b");
    reslist_free(l);
    attrlist_free(q);
    resdb_close(&db);
}

TEST_F(Resdb, AFileThatFailsToParseFailsTheOpenUnlessTolerant)
{
    resdb *db = nullptr;
    ASSERT_EQ(open(&db), nullptr);
    resource good = make("BXR client", "good");
    ASSERT_EQ(db->ops->create(db, &good), nullptr);
    resdb_close(&db);
    resid other = good.res_id;
    // Changing byte 5 leaves the sub folder and the form of the name valid, so the content is the
    // only thing wrong.
    other.rid_bytes[5] ^= 0x11;
    std::string broken = path_of(other);
    // The second colon in the name line is not quoted, which the parser does not accept.
    put(broken, "type: BXR client;\nname: a: b;\n\n");

    // The order of the opens matters: the tolerant and the plain read-only one leave the broken
    // file for the next step, while the writable one sets it aside.
    ASSERT_EQ(open(&db, 0 | RESDB_OPEN_TOLERANT), nullptr) << "tolerant: the rest is kept";
    EXPECT_EQ(names(db, "BXR client"), std::vector<std::string>{"good"});
    resdb_close(&db);
    EXPECT_TRUE(exists(broken));

    errinfo *e = open(&db, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(strstr(e->text, "Unable to load resources from file"), nullptr) << e->text;
    EXPECT_EQ(db, nullptr);
    EXPECT_TRUE(exists(broken)); // read-only: nothing moved
    e = open(&db, 2);            // writable: the file is set aside, the open still reports it
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(exists(broken));
    EXPECT_TRUE(exists(folder + "/dbg" + broken.substr(broken.rfind('/'))));
    // The failed open above already moved the file, so this one meets only the good resource.
    ASSERT_EQ(open(&db, 2), nullptr);
    EXPECT_EQ(names(db, "BXR client"), std::vector<std::string>{"good"});
    resdb_close(&db);
    attrlist_free(good.res_attrs);
}

TEST_F(Resdb, TypesChooseTheFolderAndDisabledIoChangesNothing)
{
    std::string second = tmp.file("pools");
    attrlist l = nullptr;
    // Each attribute is a folder and its values are the types it holds. That mapping decides where
    // create writes, and the "BXR label" resource has nowhere to go.
    attrlist_add(&l, folder.c_str(), "BXR client");
    attrlist_add(&l, second.c_str(), "BXR pool");
    resdb *db = nullptr;
    ASSERT_EQ(resdb_dir(l, 2, 0700, &db), nullptr);
    EXPECT_TRUE(resdb_is_dirdb(db));
    resource c = make("BXR client", "alpha"), p = make("BXR pool", "gold"), x = make("BXR label", "l");
    ASSERT_EQ(db->ops->create(db, &c), nullptr);
    ASSERT_EQ(db->ops->create(db, &p), nullptr);
    errinfo *e = db->ops->create(db, &x); // no folder holds it
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code % 1000, 11);
    EXPECT_TRUE(exists(path_of(c.res_id)));
    // path_of always builds under folder, so the prefix is swapped for the second one; the rest of
    // the path follows the same rule.
    std::string pfile = path_of(p.res_id).replace(0, folder.size(), second);
    EXPECT_TRUE(exists(pfile));

    // The same folder twice is refused; adding another folder to the handle keeps what it has.
    attrlist again = nullptr;
    attrlist_add(&again, folder.c_str(), "BXR client");
    // Here db goes in as an open handle to be extended. The failure must leave it usable, which
    // the query for "gold" confirms.
    e = resdb_dir(again, 2 | RESDB_OPEN_ADD | RESDB_OPEN_TOLERANT, 0700, &db);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(names(db, "BXR pool"), std::vector<std::string>{"gold"});

    ASSERT_EQ(db->ops->disable_io(db, 1), nullptr);
    resource d = make("BXR client", "beta");
    e = db->ops->create(db, &d);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(strstr(e->text, "I/O is disabled"), nullptr);
    // The failed create is also taken back in memory; otherwise the query would show "beta"
    // without a file behind it.
    EXPECT_EQ(names(db, "BXR client"), std::vector<std::string>{"alpha"}); // nothing half-made
    resdb_close(&db);
    attrlist_free(l);
    attrlist_free(again);
    for (resource *r : {&c, &p, &x, &d})
        attrlist_free(r->res_attrs);
}

TEST_F(Resdb, ALockHeldByAnotherProcessFailsTheOpen)
{
    resdb *db = nullptr;
    ASSERT_EQ(open(&db), nullptr);
    resdb_close(&db);
    // The lock file lies under the application directory and is named after the database folder.
    // The open and close above leave it behind for the child to lock.
    std::string lck = tmp.file("tmp/db.lck");
    ASSERT_TRUE(exists(lck));
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    // A second process is needed because fcntl locks belong to a process: one held by the test
    // itself would not stand in its own way.
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(lck.c_str(), O_RDWR);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        // Start and length are both 0, which covers the whole file.
        fl.l_whence = SEEK_SET;
        char c = fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(done[0], &c, 1);
        // Leaves without running destructors or exit handlers, so the child does not remove the
        // temporary folder that the parent still uses.
        _exit(0);
    }
    char c = 0;
    // Waits until the child reports its lock; without this the open could come first and succeed.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    errinfo *e = open(&db);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 35017); // severity completed from the type
    EXPECT_NE(strstr(e->text, "Unable to acquire lock"), nullptr);
    EXPECT_EQ(db, nullptr);
    (void)!write(done[1], "x", 1);
    int status = 0;
    // The lock ends with the child, so the parent must see it gone before it tries again.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(open(&db), nullptr); // released: the open goes through
    resdb_close(&db);
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        close(fd);
}

TEST_F(Resdb, QueriesByTypeAreBoundedAndStableAsSets)
{
    resdb *db = nullptr;
    // A memory database needs no folder. The attributes are freed right after each create and are
    // still found later, so it holds its own copy.
    ASSERT_EQ(resdb_mem(nullptr, &db), nullptr);
    for (int i = 0; i < 60; i++) {
        resource r = make("BXR client", ("c" + std::to_string(i)).c_str(), i % 2 ? "odd" : "even");
        ASSERT_EQ(db->ops->create(db, &r), nullptr);
        attrlist_free(r.res_attrs);
    }
    resource p = make("BXR pool", "gold");
    ASSERT_EQ(db->ops->create(db, &p), nullptr);
    EXPECT_EQ(names(db, "BXR client", 5).size(), 5u);
    auto all = names(db, "BXR client");
    EXPECT_EQ(all.size(), 60u);
    EXPECT_EQ(names(db, "BXR client"), all); // the order inside changes, the set does not
    // Only a "type" without values: one of each type.
    attrlist q = attrlist_build("type", nullptr, nullptr);
    residlist *ids = nullptr;
    ASSERT_EQ(db->ops->getids(db, q, 100, &ids), nullptr);
    int count = 0;
    for (residlist *i = ids; i; i = i->next)
        count++;
    // There are 61 resources but two types, so two ids come back.
    EXPECT_EQ(count, 2);
    residlist_free(ids);
    attrlist_free(q);
    // Pattern queries.
    q = attrlist_build("type", "BXR client", nullptr, "name", "c5.*", nullptr, nullptr);
    // Names the attributes wanted in the answer; that is why "comment" is missing from the results
    // below.
    attrlist w = attrlist_build("name", nullptr, nullptr);
    reslist *l = nullptr;
    ASSERT_EQ(resdb_querypat(db, q, w, 100, &l), nullptr);
    EXPECT_EQ(reslist_count(l), 11); // c5, c50..c59
    EXPECT_EQ(attrlist_find(l->rl_attrs, "comment"), nullptr);
    reslist_free(l);
    attrlist_free(q);
    attrlist_free(w);
    attrlist_free(p.res_attrs);
    resdb_close(&db);
}

TEST_F(Resdb, TypeBucketsMoveForwardOnEachLookup)
{
    rescache *c = init_rescache();
    std::vector<reslist *> nodes;
    for (const char *t : {"a", "b", "c", "d"}) {
        resid id = {};
        resid_set(&id);
        // The cache only links these nodes. They stay owned by the test, which frees them after
        // destroy_rescache, including the one removed earlier.
        nodes.push_back(reslist_new(&id, attrlist_build("type", t, nullptr, nullptr)));
        addto_rescache(c, nodes.back());
    }
    reslist **got = nullptr;
    residlist *first = nullptr;
    // The type is matched without regard to case. Each lookup brings the bucket one place forward
    // here: a b c d becomes a b d c, and the next lookup makes it a d b c.
    EXPECT_EQ(querybytype_rescache(c, "D", &got), 1); // d moves to place 3 (of 1..4)
    EXPECT_EQ(querybytype_rescache(c, "d", &got), 1); // place 2
    oneofeachtype(c, &first);
    std::vector<std::string> order;
    for (residlist *i = first; i; i = i->next)
        order.push_back(attrlist_getvalue(querybyid_rescache(c, &i->ril_id)->rl_attrs, "type"));
    EXPECT_EQ(order, (std::vector<std::string>{"a", "d", "b", "c"}));
    residlist_free(first);
    deletefrom_rescache(c, nodes[3]);
    // The node was the only one of its type, so the lookup now counts 0, while other nodes are
    // still found by id.
    EXPECT_EQ(querybytype_rescache(c, "d", &got), 0);
    EXPECT_EQ(querybyid_rescache(c, &nodes[3]->rl_id), nullptr);
    EXPECT_EQ(querybyid_rescache(c, &nodes[1]->rl_id), nodes[1]);
    destroy_rescache(c);
    for (reslist *n : nodes)
        reslist_free(n);
}

/* ---- the file database ---- */

struct Filedb : Resdb {
    std::string file;
    void SetUp() override
    {
        // The base must run first, since it sets the application directory for the test.
        Resdb::SetUp();
        file = tmp.file("res.db");
    }
    // Unlike the folder database, this takes the O_ flags of open(2), and the default creates the
    // file. The path is given without a type, so all resources are visible.
    errinfo *openf(resdb **db, int flags = O_RDWR | O_CREAT) const
    {
        attrlist l = nullptr;
        attrlist_add(&l, file.c_str(), nullptr);
        errinfo *e = resdb_file(l, flags, 0600, db);
        attrlist_free(l);
        return e;
    }
};

TEST_F(Filedb, ResourcesRoundTripAndAFailedWriteLeavesTheFileWhole)
{
    resdb *db = nullptr;
    ASSERT_EQ(openf(&db), nullptr);
    resource a = make("BXR client", "alpha", "x;y");
    resource b = make("BXR pool", "gold");
    ASSERT_EQ(db->ops->create(db, &a), nullptr);
    ASSERT_EQ(db->ops->create(db, &b), nullptr);
    std::string before = slurp(file);
    // The temporary name replaces the last character, so for res.db it is res.d~ and not res.db~.
    EXPECT_FALSE(exists(file.substr(0, file.size() - 1) + "~"));

    // A global switch that makes the next writes fail with this errno; it has to go back to 0
    // before anything else is meant to be saved.
    Debug_resfile_errno = EIO; // the write fails after the temporary file was written
    attrlist_set(&a.res_attrs, "comment", "changed");
    EXPECT_NE(db->ops->update(db, &a), nullptr);
    Debug_resfile_errno = 0;
    EXPECT_EQ(slurp(file), before);
    resdb_close(&db);

    ASSERT_EQ(openf(&db, O_RDONLY), nullptr);
    EXPECT_EQ(names(db, "BXR client"), std::vector<std::string>{"alpha"});
    resource back;
    memset(&back, 0, sizeof back);
    back.res_id = a.res_id;
    ASSERT_EQ(db->ops->retrieve(db, &back), nullptr);
    // The list in a already says "changed", but the stored value is still the one from before the
    // failed update.
    EXPECT_STREQ(attrlist_getvalue(back.res_attrs, "comment"), "x;y");
    resdb_close(&db);

    // A missing data file is recovered from its temporary file.
    std::string tmpfile = file.substr(0, file.size() - 1) + "~";
    // Leaves the state of a write that stopped between removing the old file and renaming the new
    // one. The open puts the file back although it is read-only.
    ASSERT_EQ(rename(file.c_str(), tmpfile.c_str()), 0);
    ASSERT_EQ(openf(&db, O_RDONLY), nullptr);
    EXPECT_EQ(names(db, "BXR pool"), std::vector<std::string>{"gold"});
    resdb_close(&db);
    EXPECT_EQ(slurp(file), before);
    // Read-only and nothing there: 82381.
    ASSERT_EQ(unlink(file.c_str()), 0);
    errinfo *e = openf(&db, O_RDONLY);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(strstr(e->text, "Unable to open resource database file"), nullptr);
    for (resource *r : {&a, &b, &back})
        attrlist_free(r->res_attrs);
}

TEST_F(Filedb, ResourcesOfTypesNotNamedAreHiddenButNotLostByAWrite)
{
    resdb *db = nullptr;
    ASSERT_EQ(openf(&db), nullptr);
    resource a = make("BXR client", "alpha");
    resource b = make("BXR pool", "gold");
    ASSERT_EQ(db->ops->create(db, &a), nullptr);
    ASSERT_EQ(db->ops->create(db, &b), nullptr);
    resdb_close(&db);
    attrlist l = nullptr;
    attrlist_add(&l, file.c_str(), "BXR client");
    ASSERT_EQ(resdb_file(l, O_RDWR, 0600, &db), nullptr);
    EXPECT_EQ(names(db, "BXR pool"), std::vector<std::string>{});
    resource c = make("BXR client", "beta");
    // The whole file is written anew, so the pool that this handle hides must be carried along;
    // the open without a type then finds it again.
    ASSERT_EQ(db->ops->create(db, &c), nullptr); // rewrites the file
    resdb_close(&db);
    ASSERT_EQ(openf(&db, O_RDONLY), nullptr);
    EXPECT_EQ(names(db, "BXR pool"), std::vector<std::string>{"gold"});
    EXPECT_EQ(names(db, "BXR client"), (std::vector<std::string>{"alpha", "beta"}));
    resdb_close(&db);
    attrlist_free(l);
    for (resource *r : {&a, &b, &c})
        attrlist_free(r->res_attrs);
}

TEST_F(Filedb, TemporaryPathReplacesTheLastCharacter)
{
    char out[64];
    resfile_temppath("/x/res.db", out, sizeof out);
    EXPECT_STREQ(out, "/x/res.d~");
    // Paths that differ only in the last character share one temporary path. An empty path has no
    // character to replace and gives "~" alone.
    resfile_temppath("/x/res.dc", out, sizeof out);
    EXPECT_STREQ(out, "/x/res.d~");
    resfile_temppath("", out, sizeof out);
    EXPECT_STREQ(out, "~");
}

TEST_F(Filedb, ASecondWritableOpenWithoutWaitingFails)
{
    resdb *db = nullptr;
    // Creates the data file, because the child opens it without O_CREAT. The lock is taken on this
    // file itself, not on a separate lock file.
    ASSERT_EQ(openf(&db), nullptr);
    resdb_close(&db);
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(file.c_str(), O_RDWR);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        char c = fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // Without RESDB_OPEN_NOWAIT the open is not bound to return while the child holds the lock,
    // and the child lets go only after this call.
    errinfo *e = openf(&db, O_RDWR | RESDB_OPEN_NOWAIT);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(strstr(e->text, "Verify another instance"), nullptr);
    EXPECT_EQ(db, nullptr);
    (void)!write(done[1], "x", 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        close(fd);
}

} // namespace
