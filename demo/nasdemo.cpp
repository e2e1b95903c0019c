// nasdemo: lists a NAS share's tree through the agent's NAS connection source,
// without a kernel mount, from several threads.
//   nasdemo walk PARAMS.json MOUNTPOINT THREADS
// PARAMS.json is a work order holding a "naslibParams" object. Every thread
// takes its connection with getConnection and reads directories with
// nasfs_opendir, nasfs_readdir and nasfs_closedir (after a failed first read
// it reconnects once, as the engine's walker does). One line per entry on
// standard output: the path below MOUNTPOINT, the type letter and the
// permission bits in octal (as find -printf's %y and %m), the size and the
// modification time in seconds:  PATH TYPE SIZE MODE MTIME
// The connection source's messages go to standard error. A directory that
// cannot be read is reported and makes the exit code 1.
#include "agent/backup/nas/fwdNasLibConn.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <jansson.h>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

char typeLetter(mode_t m)
{
    switch (m & S_IFMT) {
    case S_IFREG:
        return 'f';
    case S_IFDIR:
        return 'd';
    case S_IFLNK:
        return 'l';
    case S_IFBLK:
        return 'b';
    case S_IFCHR:
        return 'c';
    case S_IFIFO:
        return 'p';
    case S_IFSOCK:
        return 's';
    default:
        return 'U';
    }
}

std::string takeText(errinfo *e)
{
    std::string t = e != nullptr && e->text != nullptr ? e->text : "error";
    err_free(e);
    return t;
}

// The walk: a queue of directories below the mount point shared by the threads.
class walk
{
  public:
    walk(fwdNasLibConn &conn, const std::string &mnt, FILE *out) : conn_(conn), mnt_(mnt), out_(out)
    {
        while (mnt_.size() > 1 && mnt_.back() == '/')
            mnt_.pop_back();
        queue_.push_back("");
        pending_ = 1;
    }

    void worker()
    {
        // Every walking thread asks once at its start, as each directory walker does.
        conn_.getConnection(0);
        for (;;) {
            std::string rel;
            {
                std::unique_lock<std::mutex> g(lock_);
                ready_.wait(g, [&] { return !queue_.empty() || pending_ == 0; });
                if (queue_.empty()) return;
                rel = queue_.front();
                queue_.pop_front();
            }
            std::vector<std::string> subdirs;
            list(rel, subdirs);
            std::lock_guard<std::mutex> g(lock_);
            for (auto &s : subdirs)
                queue_.push_back(s);
            pending_ += subdirs.size();
            pending_--;
            ready_.notify_all();
        }
    }

    int failures() const { return failures_; }

  private:
    // Lists one directory; true when it was read to its end.
    bool list(const std::string &rel, std::vector<std::string> &subdirs)
    {
        std::string path = rel.empty() ? mnt_ : (mnt_ == "/" ? "" : mnt_) + "/" + rel;
        std::shared_ptr<nasfslib::Nasfsbase> b = conn_.getConnection(0);
        for (int attempt = 0; attempt < 2; attempt++) {
            if (!b) return fail(path, "Unable to open a NAS connection");
            void *dir = nullptr;
            errinfo *e = b->nasfs_opendir(path, dir);
            if (e != nullptr) {
                std::string t = takeText(e);
                if (attempt == 0) {
                    b = conn_.reconnect(0);
                    continue;
                }
                return fail(path, t);
            }
            std::string lines, err;
            std::vector<std::string> found;
            int read = 0;
            for (;;) {
                nasfslib::nasfs_dirent d;
                kpstat st;
                bool eof = false;
                e = b->nasfs_readdir(d, st, eof, dir);
                if (e != nullptr) {
                    err = takeText(e);
                    break;
                }
                if (eof) break;
                read++;
                if (strcmp(d.d_name, ".") == 0 || strcmp(d.d_name, "..") == 0) continue;
                std::string child = rel.empty() ? d.d_name : rel + "/" + d.d_name;
                char tail[128];
                snprintf(tail, sizeof tail, " %c %llu %o %lld\n", typeLetter(st.st.st_mode),
                         (unsigned long long)st.st.st_size, (unsigned)(st.st.st_mode & 07777),
                         (long long)st.st.st_mtim.tv_sec);
                lines += child + tail;
                if (S_ISDIR(st.st.st_mode)) found.push_back(child);
            }
            e = b->nasfs_closedir(dir);
            if (e != nullptr && err.empty())
                err = takeText(e);
            else if (e != nullptr)
                err_free(e);
            if (!err.empty()) {
                // A failed first read is tried once more on a fresh connection.
                if (attempt == 0 && read == 0) {
                    b = conn_.reconnect(0);
                    continue;
                }
                return fail(path, err);
            }
            std::lock_guard<std::mutex> g(outLock_);
            fwrite(lines.data(), 1, lines.size(), out_);
            subdirs = found;
            return true;
        }
        return false;
    }

    bool fail(const std::string &path, const std::string &why)
    {
        std::lock_guard<std::mutex> g(outLock_);
        fprintf(stderr, "nasdemo: %s: %s\n", path.c_str(), why.c_str());
        failures_++;
        return false;
    }

    fwdNasLibConn &conn_;
    std::string mnt_;
    FILE *out_;
    std::mutex lock_, outLock_;
    std::condition_variable ready_;
    std::deque<std::string> queue_; // directories to list, below the mount point
    size_t pending_;                // queued or being listed
    int failures_ = 0;
};

// The usage on standard error with exit code 2, or on standard output with 0 when asked for.
int usage(bool asked = false)
{
    fprintf(asked ? stdout : stderr, "usage: nasdemo walk PARAMS.json MOUNTPOINT THREADS\n"
                                     "       nasdemo --help\n");
    return asked ? 0 : 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) return usage(true);
    if (argc != 5 || strcmp(argv[1], "walk") != 0) return usage();
    char *end = nullptr;
    long threads = strtol(argv[4], &end, 10);
    if (end == argv[4] || *end != 0 || threads < 1 || threads > 256) return usage();
    // Entries go to standard output; the library's messages, printed there too, go to standard error.
    int keep = dup(1);
    FILE *out = keep >= 0 ? fdopen(keep, "w") : nullptr;
    if (out == nullptr || dup2(2, 1) < 0) {
        perror("nasdemo");
        return 1;
    }
    json_error_t jerr;
    json_t *order = json_load_file(argv[2], 0, &jerr);
    if (order == nullptr) {
        fprintf(stderr, "nasdemo: %s: %s (line %d)\n", argv[2], jerr.text, jerr.line);
        return 1;
    }
    json_t *params = json_is_object(order) ? json_object_get(order, "naslibParams") : nullptr;
    if (!json_is_object(params)) {
        fprintf(stderr, "nasdemo: %s: no \"naslibParams\" object\n", argv[2]);
        json_decref(order);
        return 1;
    }
    int rc = 0;
    try {
        fprintf(stderr, "NAS parameters found in the work order.\n");
        fwdNasLibConn conn(params);
        if (!conn.isNasLibEnabled()) {
            fprintf(stderr, "nasdemo: the work order's NAS parameters do not enable the NAS library\n");
            rc = 1;
        } else {
            walk w(conn, argv[3], out);
            std::vector<std::thread> pool;
            for (long i = 0; i < threads; i++)
                pool.emplace_back([&w] { w.worker(); });
            for (auto &t : pool)
                t.join();
            rc = w.failures() == 0 ? 0 : 1;
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "nasdemo: %s\n", e.what());
        rc = 1;
    }
    json_decref(order);
    if (fclose(out) != 0) rc = 1;
    return rc;
}
