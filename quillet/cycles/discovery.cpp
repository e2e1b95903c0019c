// Sub-asset discovery: the walk, the writer and the chunk selection.
#include "quillet/cycles/discovery.h"

#include "quillet/base/debug.h"

#include <boost/algorithm/hex.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>
#include <boost/uuid/detail/md5.hpp>

#include <dirent.h>
#include <errno.h>
#include <queue>
#include <map>
#include <sstream>
#include <stdexcept>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Adds up file sizes over a folder tree and picks the folders large enough to be chunks. Each
// walker task lists one folder, posts a task for each subfolder it keeps, then hands the bytes of
// its own files to the single writer. The writer adds them to that folder's row and to every row
// above it up to the root, so finished rows hold whole subtrees. The selection reads those sums
// from the deepest folders upwards, which is why wait must return before chunks is called. Rows
// are linked by hashes of path texts, so a folder must be spelled the same way wherever it is
// hashed.
discovery_filter::~discovery_filter() = default;

std::string discovery_id(const std::string &text)
{
    boost::uuids::detail::md5 md5;
    md5.process_bytes(text.data(), text.size());
    boost::uuids::detail::md5::digest_type words;
    md5.get_digest(words);
    // The digest words hold the bytes most significant first.
    unsigned char bytes[16];
    // Shifting takes the top byte first: 0x0123ABCD gives 01, 23, AB, CD whatever the machine's
    // byte order.
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 4; k++)
            bytes[4 * i + k] = (unsigned char)(words[i] >> (24 - 8 * k));
    std::string out;
    boost::algorithm::hex(bytes, bytes + 16, std::back_inserter(out));
    return out;
}

namespace {

// Standard output carries the walk's errors, one line each.
void report(const char *fmt, const char *text, int code = 0)
{
    // A format without %d simply leaves code unused. One printf call per line keeps lines from
    // different threads from mixing.
    printf(fmt, text, code);
    fflush(stdout);
}

// "/data/" becomes "/data" and "/" becomes the empty text, so that appending "/" and a name gives
// "/etc", not "//etc". A text ending in a colon gets its slash back.
std::string roottext_of(const std::string &root)
{
    std::string text = root;
    if (!text.empty() && text.back() == '/') text.pop_back();
    if (!text.empty() && text.back() == ':') text += '/';
    return text;
}

std::string lastelement(const std::string &path)
{
    size_t cut = path.rfind('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The path text of path's parent ("/" for a top-level folder).
std::string parenttext(const std::string &path)
{
    size_t cut = path.rfind('/');
    if (cut == std::string::npos) return std::string();
    return cut == 0 ? std::string("/") : path.substr(0, cut);
}

} // namespace

boost::shared_ptr<Pool> Pool::make(const std::string &root, int threads, uint64_t chunk_size,
                                   const discovery_filter *filter, const std::string &prefix, int threshold,
                                   discovery_progress progress, const volatile char *cancelled)
{
    struct stat st;
    if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error("discovery root '" + root + "' is not a directory");
    return boost::shared_ptr<Pool>(
        new Pool(root, threads, chunk_size, filter, prefix, threshold, std::move(progress), cancelled));
}

Pool::Pool(const std::string &root, int threads, uint64_t chunk_size, const discovery_filter *filter,
           const std::string &prefix, int threshold, discovery_progress progress, const volatile char *cancelled)
    : root_text(roottext_of(root)), walkers(threads > 0 ? threads : 1), chunk_size(chunk_size), filter(filter),
      threshold(threshold), progress(std::move(progress)), cancelled(cancelled)
{
    root_path = root;
    // Unlike root_text, this keeps a lone "/", the form parenttext returns for a top-level folder.
    while (root_path.size() > 1 && root_path.back() == '/')
        root_path.pop_back();
    std::ostringstream thread;
    thread << boost::this_thread::get_id();
    dbpath = prefix + "files_" + thread.str() + discovery_id(root_text);
    // A file of the same name left by an earlier run would add its sizes to ours.
    for (const char *suffix : {"", "-wal", "-shm"})
        unlink((dbpath + suffix).c_str());
    std::string top = root_text;
    // Posted last, because a walker may start at once and the tasks read root_path and dbpath.
    boost::asio::post(walkers, [this, top] { discover(top); });
}

Pool::~Pool()
{
    // Queued tasks are dropped, but a listing already running goes on to its end. Walkers are
    // joined first since they post to the writer, and both joins must come before the members the
    // tasks use are destroyed.
    walkers.stop();
    walkers.join();
    writer.stop();
    writer.join();
}

void Pool::wait()
{
    // A task posts its subfolders before it ends, so this join returns only when the whole tree is
    // walked. No more writer tasks can arrive after that.
    walkers.join();
    writer.join();
}

SqlConnection &Pool::connection()
{
    if (connections.get() == nullptr) connections.reset(new SqlConnection(dbpath));
    return *connections;
}

std::string Pool::parent_id(const std::string &path) const
{
    // With root "/", the parent of "/etc" comes out as "/", while the root's row is hashed from
    // root_text. Without the swap, top-level folders would not link to it.
    std::string parent = parenttext(path);
    return discovery_id(parent == root_path ? root_text : parent);
}

void Pool::discover(const std::string &folder)
{
    std::string opened = folder.empty() ? std::string("/") : folder;
    uint64_t subfolders = 0, files = 0, bytes = 0;
    try {
        DIR *dir = opendir(opened.c_str());
        if (dir == nullptr) throw std::runtime_error("cannot read '" + opened + "': " + strerror(errno));
        struct stat here;
        if (fstat(dirfd(dir), &here) != 0) here.st_dev = 0;
        while (struct dirent64 *entry = readdir64(dir)) {
            if (is_cancelled()) {
                debug::print("Job has been cancelled during the discovery of the folder '%s' for the asset '%s'.",
                              opened.c_str(), root_path.c_str());
                closedir(dir);
                return;
            }
            if (progress && files_seen % 500 == 0) progress(files_seen + files, bytes_seen + bytes, folder);
            try {
                if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
                std::string path = folder + "/" + entry->d_name;
                struct stat st;
                // lstat shows a link as itself, so the next test can skip it and the walk never
                // follows a link into a loop.
                if (lstat(path.c_str(), &st) != 0)
                    throw std::runtime_error("cannot look up '" + path + "': " + strerror(errno));
                if (S_ISLNK(st.st_mode)) continue;
                bool isdir = S_ISDIR(st.st_mode);
                if (filter != nullptr &&
                    (!filter->includes(root_text, path, isdir) || filter->excludes(root_text, path, isdir)))
                    continue;
                // The device is compared with that of the folder being listed, not the root's. A
                // single file mounted over this folder is left out, while a mounted folder is
                // still walked and its files match its own device.
                if (S_ISREG(st.st_mode) && st.st_dev != here.st_dev) continue;
                if (isdir) {
                    subfolders++;
                    boost::asio::post(walkers, [this, path] { discover(path); });
                } else {
                    files++;
                    bytes += (uint64_t)st.st_size;
                }
            } catch (const std::exception &e) {
                error_count++;
                report("exception:%s\n", e.what());
            }
        }
        closedir(dir);
        folders_seen += subfolders;
        files_seen += files;
        bytes_seen += bytes;
        // Subfolders passed this test before they were posted, so it newly concerns the root. A
        // filtered root posts no write of its own, but writes for its subfolders still reach its
        // row.
        if (filter != nullptr && (!filter->includes(root_text, folder, true) || filter->excludes(root_text, folder, true)))
            return;
        if (is_cancelled()) {
            debug::print("Job has been cancelled during the discovery of the folder '%s' for the asset '%s'.",
                          opened.c_str(), root_path.c_str());
            return;
        }
        if (progress) progress(files_seen, bytes_seen, folder);
        boost::asio::post(writer, [this, folder, bytes] { write(folder, bytes); });
    } catch (const std::exception &e) {
        error_count++;
        report("exception:%s\n", e.what());
    }
}

void Pool::write(const std::string &folder, uint64_t bytes)
{
    try {
        SqlConnection &c = connection();
        std::string x = folder;
        // With root "/data", 100 bytes in "/data/a/b" are added to "/data/a/b", "/data/a" and
        // "/data". Ancestors are inserted here too, because a subfolder's task may be written
        // before its parent's.
        for (;;) {
            std::string id = discovery_id(x);
            c.insert(id, lastelement(x), parent_id(x), 0, x);
            c.add_size(id, (int64_t)bytes);
            // Every recorded folder lies below the root text.
            if (x == root_text || x.size() <= root_text.size()) break;
            x = parenttext(x);
            // For root "/", parenttext("/") is "/" again, so without this change of spelling the
            // loop would never end.
            if (x == root_path) x = root_text;
        }
    } catch (const Exception &e) {
        report("%s Result :%d\n", e.what(), e.errcode());
    }
}

std::vector<subasset_chunk> Pool::chunks()
{
    uint64_t target = chunk_size != 0 ? chunk_size : bytes_seen.load();
    // Multiplying before dividing keeps the fraction: target 1000 and threshold 10 give small 100,
    // and big is 2000.
    int64_t small = (int64_t)(target * (uint64_t)threshold / 100);
    int64_t big = (int64_t)(2 * target);
    SqlConnection &c = connection();

    auto larger = [](const subasset_chunk &a, const subasset_chunk &b) { return a.size > b.size; };
    typedef std::priority_queue<subasset_chunk, std::vector<subasset_chunk>, decltype(larger)> group;
    std::map<std::string, group> groups;

    // Descending paths put "/data/a/b" before "/data/a", and the loop below relies on reading rows
    // in that order. If no folder reaches the target, the result is empty.
    auto candidates = c.prepare("create temp table chunks as select * from list where size >= ?1 order by fullPath desc;");
    sql_bind_int64(candidates, 1, (int64_t)target);
    c.step(candidates);
    candidates.reset();
    auto rows = c.prepare("select id, size, parentId, fullPath from chunks");
    // With root "/", the root's row has its own id as parentId. The second condition keeps it from
    // being subtracted from itself.
    auto children = c.prepare("select id, size, fullPath from chunks where parentId=?1 and id != parentId");
    auto text = [](const velmo::shared_ptr<sqlite3_stmt> &s, int i) {
        const unsigned char *t = sqlite3_column_text(s.get(), i);
        return t ? std::string((const char *)t, (size_t)sqlite3_column_bytes(s.get(), i)) : std::string();
    };
    while (c.step(rows)) {
        std::string id = text(rows, 0), parent = text(rows, 2);
        subasset_chunk r;
        r.path = text(rows, 3);
        int64_t size = sqlite3_column_int64(rows.get(), 1);
        sql_bind_text(children, 1, id);
        // Stored sizes cover whole subtrees, so taking off direct children is enough: 5000 bytes
        // with children of 3000 and 1500 leave 500.
        while (c.step(children)) {
            r.excluded.push_back(text(children, 2));
            size -= sqlite3_column_int64(children.get(), 1);
        }
        // A folder left with little of its own takes in its smallest child chunk.
        auto own = groups.find(id);
        // The children were finished earlier and wait in the group under this id, smallest on top.
        // With small 100 and big 2000, a folder left with 50 takes in a child of 1200 and becomes
        // 1250. A folder left with nothing takes its smallest child whatever its size.
        if (size < small && own != groups.end() && !own->second.empty() &&
            (size == 0 || (int64_t)own->second.top().size < big)) {
            subasset_chunk child = own->second.top();
            own->second.pop();
            size += (int64_t)child.size;
            // The merged chunk now covers the child, so the child's path leaves the list, while
            // the folders the child itself excluded must stay excluded.
            std::vector<std::string> excluded = child.excluded;
            for (const std::string &p : r.excluded)
                if (p != child.path) excluded.push_back(p);
            r.excluded = excluded;
            r.second = child.second;
            r.text = child.text;
        }
        r.size = (uint64_t)size;
        // Filed under the parent's id, where the parent's row will look for it later.
        groups.emplace(parent, group(larger)).first->second.push(r);
    }
    // SQLite will not drop a table while a select on it is pending, so both statements are
    // released first.
    rows.reset();
    children.reset();
    c.exec("drop table chunks");

    result.clear();
    // Groups come out in the order of the parents' hashes, not of their paths. Chunks taken in by
    // a parent were popped earlier and do not appear.
    for (auto &g : groups)
        for (group &q = g.second; !q.empty(); q.pop())
            result.push_back(q.top());
    return result;
}
