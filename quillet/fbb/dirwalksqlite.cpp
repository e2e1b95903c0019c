// The walker over a crawl database: fetch, open, row by row, clean up.
#include "quillet/fbb/dirwalksqlite.h"

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/runstage.h"
#include "quillet/base/sqlitedb.h"
#include "quillet/fbb/changelistdb.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/fbb/walkentry.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/run/workelem.h"
#include "zqrmgr/zqrapicalls.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const char *const prefix = "[NAS-Changelist]: ";

// The text goes in as an argument of "%s", so a percent sign in a crawl or row name is printed as
// it is and not taken as a format.
void say(int channel, const ustring &text)
{
    if (output *o = output::global()) o->print(channel, "%s", text.c_str());
}
} // namespace

void *dirwalksqlite::operator new(size_t size)
{
    return memman::getspace(size, "dirwalksqlite");
}
void dirwalksqlite::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "dirwalksqlite");
}

// Fetches, checks and opens the crawl database in that order; ctx must not be null, since it is
// used at once. A walker whose constructor failed has a null impl, an error text and number 2, and
// its getnext gives false.
dirwalksqlite::dirwalksqlite(const upath &r, file_system_info *fs, bool nost, bool skipsec, workelem *w,
                             context *c, const ustring &name)
    : impl(nullptr), nextrow(1), rowcount(0), ctx(c), root(r), crawlname(name), skipsecurity(skipsec),
      fsinfo(fs), nostat(nost), info(w), names(false)
{
    ustring remote = context::chunk_metadata_zq_path(ctx->flags->clientid, crawlname);
    // Just the part after the first slash names the local copy: "12/abc.db" gives "abc.db", a name
    // without a slash is taken whole. An empty name leaves local empty, and then nothing is
    // copied.
    int slash = crawlname.find("/");
    if (!crawlname.empty())
        local =
            ctx->chunk_metadata_local_path(slash >= 0 ? crawlname.substr((unsigned)slash + 1) : crawlname);
    bool copied = false;
    try {
        copied = !remote.empty() && !local.empty() && ctx->copy_file_zq_to_local(remote, local);
    } catch (const ZQRMgrException &x) {
        // This code gets a line of its own on the output; the error text below is set for any
        // code.
        if (x.code() == 5913)
            if (output *o = output::global())
                o->print(1, "%d[ZQ_ERR_SO_NODE_UNAVAILABLE]:'%s': Data target node is unavailable.", 290913,
                         remote.c_str());
        errtext =
            ustring::sprintf("Copying of chunk metarec file ('%s') from dovrel failed because of error '%s'",
                             remote.c_str(), x.what());
    } catch (...) { // a failed copy of any kind is told in errtext, which the walk answers below
        errtext = ustring::sprintf(
            "Copying of chunk metarec file ('%s') from dovrel failed due to unknown exception",
            remote.c_str());
    }
    if (copied) {
        try {
            // The copy is checked by the hardened opener first (no trigger,
            // view or table of another shape) before the index reader reads it.
            changelist_open(local.c_str())->close();
            // From here finish() owns the cleanup: when create or the count throws, the handler's
            // finish() deletes impl, whose db may still be null.
            impl = new sqltreewalkimpl();
            impl->db = file_index_impl::create(local, 0);
            impl->dot.reset();
            nextrow = 1;
            int64_t n = impl->db->get_crawl_count();
            // A negative count is taken as 0, since rowcount is unsigned.
            rowcount = n > 0 ? (uint64_t)n : 0;
        } catch (const Exception &e) {
            errtext = ustring::sprintf("Crawl database ('%s') cannot be read: %s", remote.c_str(), e.what());
            finish();
        }
    } else if (errtext.empty()) {
        // Reached when the copy gave false without an exception or a path was empty; a text left
        // by a handler is kept.
        errtext = ustring::sprintf("Chunck metarac file ('%s') download failed from dovrel.", remote.c_str());
    }
    // Without impl, finish() removes nothing, so a partly copied file, or one the checking opener
    // turned down, is deleted here.
    if (impl == nullptr && !local.empty()) ::unlink(local.c_str());
    savesetinfo *a = impl != nullptr && info != nullptr ? walkentry_asset(ctx, info->assetname) : nullptr;
    // Name mode is chosen by this pair of asset values alone; without info or its asset, rows are
    // read as stored images.
    if (a != nullptr && a->filepathhashsize == 1 && a->sizeinbytes == 0) {
        names = true;
        if (output *o = output::global()) {
            o->print(3,
                     "%s Using new schema, this is value of ssid_len %d, assetname %s, and filepathhash size "
                     "%d AND "
                     "sizeInBytes %d, from json.",
                     prefix, a->savesetid.length(), root.image('/').c_str(), (int)a->filepathhashsize,
                     (int)a->sizeinbytes);
            o->print(3, "%s Found %ld files from changelist.", prefix, (long)rowcount);
        }
    }
    if (impl == nullptr || !errtext.empty()) errnum = 2;
}

dirwalksqlite::~dirwalksqlite()
{
    finish();
}

// Reached from the constructor's handler, the end of the walk and the destructor. Nulling impl
// makes later calls do nothing and getnext return false.
void dirwalksqlite::finish()
{
    if (impl != nullptr) {
        // The database is closed before its local copy is deleted.
        if (impl->db) impl->db->close();
        impl->db.reset();
        delete impl;
        impl = nullptr;
        ::unlink(local.c_str());
    }
}

// Without info there is no asset to fail, so the row is just reported.
void dirwalksqlite::refuse(uint64_t n, const char *why)
{
    say(1, ustring::sprintf("Crawl row %llu of '%s' is refused: %s.", (unsigned long long)n,
                            crawlname.c_str(), why));
    if (info != nullptr) ctx->set_asset_backup_status(root.image('/'), info->assetname, 0);
}

// Loops until a row can be handed out, passing over refused rows and directories, so one call may
// read many rows.
bool dirwalksqlite::getnext(DIRELEM &out)
{
    if (!RunStage::notbeyond(RunStage::RSTAGE_RUNNING) || !errtext.empty() || impl == nullptr) return false;
    for (;;) {
        file_index_crawl_entry &row = impl->row;
        // The row buffer is reused, so the lengths and name of the previous row are cleared before
        // the next read.
        row.bloblen[0] = row.bloblen[1] = 0;
        row.name = ustring();
        bool got = false;
        try {
            got = impl->db->get_crawl_entry(row, (int64_t)nextrow, names);
        } catch (const Exception &e) {
            // got stays false, so an unreadable row ends the walk like the last one; the count
            // test below tells the two apart.
            say(1, ustring::sprintf("Crawl row %llu of '%s' cannot be read: %s", (unsigned long long)nextrow,
                                    crawlname.c_str(), e.what()));
        }
        if (!got) {
            // nextrow is one past the last row read. With 5 rows, a full walk ends at 6 and 6 - 1
            // matches; a stop at row 3 leaves 2, which fails the asset.
            if (nextrow - 1 != rowcount && info != nullptr)
                ctx->set_asset_backup_status(root.image('/'), info->assetname, 0);
            finish();
            return false;
        }
        // Advanced before the row is checked, so a refused row counts as read and is not fetched
        // again.
        uint64_t n = nextrow++;
        ustring name;
        struct stat st;
        memset(&st, 0, sizeof st);
        if (names) {
            if (const char *why = walkentry_badname(row.name)) {
                refuse(n, why);
                continue;
            }
            name = row.name;
        } else if (const char *why = walkentry_decode_row(row, name, st)) {
            refuse(n, why);
            continue;
        }
        // True means the entry is handed out as it stands, before any stat or directory test.
        if (walkentry_fill(out, root, name, fsinfo, "", "%sdirwalksqlite avoiding %s",
                           "<5113>%sNot traversing mount point \"%s\""))
            return true;
        if (!nostat) {
            // In name mode st is still all zero, so the entry is looked up itself; otherwise the
            // decoded record is used. An entry whose stat fails is still handed out.
            bool ok = names ? out.restat(skipsecurity, false) : out.restat_from(st, skipsecurity);
            if (!ok) return true;
        }
        // Kept before the test below, which passes over directories and so would drop the dot
        // entry.
        if (name == ustring(".")) impl->dot = out;
        if (out.dont_stat() || !out.isdir()) return true;
    }
}
