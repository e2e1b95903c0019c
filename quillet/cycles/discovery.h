// Sub-asset discovery: before a large asset is backed up, Pool walks its
// folder tree with a pool of threads and records every folder, with the
// bytes of all counted files below it, in the SQLite table "list"; chunks
// then picks the folders that become sub-assets of about the chunk size.
//
// The database file is the caller's folder prefix, "files_", the making
// thread's id in hex and the MD5 of the root text. A file of that name left
// by an earlier run (a crash) would add its stale sizes to this walk, so a
// Pool removes it, with its "-wal" and "-shm" files, before it starts. The
// file stays after the Pool is gone.
//
// Thread safety: walker tasks run on the walker pool and touch only their
// own listing, the atomic totals and the posting of tasks; every database
// write happens on the single writer thread, each thread with its own
// connection and one transaction. The totals may be read at any time; wait,
// chunks and destruction belong to the thread that made the Pool. The
// progress callback is called from several walker threads at once.
#pragma once

#include "quillet/cycles/sqlconnection.h"

#include <boost/asio/thread_pool.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/tss.hpp>

#include <atomic>
#include <functional>
#include <stdint.h>
#include <string>
#include <vector>

// A folder picked as one sub-asset.
struct subasset_chunk {
    std::string path;                  // the chunk's top folder
    std::vector<std::string> excluded; // folders below it that are chunks of their own
    std::vector<std::string> second;   // empty when made by discovery
    uint64_t size = 0;                 // bytes the chunk covers
    std::string text;                  // empty when made by discovery
};

// What the asset's backup filters answer for a folder or file path.
class discovery_filter {
public:
    virtual ~discovery_filter();
    // An inclusion filter applies to path (below root).
    virtual bool includes(const std::string &root, const std::string &path, bool isdir) const = 0;
    // An exclusion filter applies to path.
    virtual bool excludes(const std::string &root, const std::string &path, bool isdir) const = 0;
};

// Where the walk has got to: files and bytes seen, and a folder's path text.
// Called from several walker threads at once.
typedef std::function<void(uint64_t files, uint64_t bytes, const std::string &folder)> discovery_progress;

// The upper-case MD5 hex of a path text, the form of the table's ids.
std::string discovery_id(const std::string &text);

class Pool {
public:
    // Starts the walk of root with threads walker threads and one writer;
    // root must be a folder (else a std::runtime_error, and no thread is
    // started). filter may be null (no filtering); progress may be empty;
    // cancelled points at a byte that is non-zero while the run is being
    // cancelled (may be null). Returns while the walk goes on.
    static boost::shared_ptr<Pool> make(const std::string &root, int threads, uint64_t chunk_size,
                                        const discovery_filter *filter, const std::string &prefix, int threshold,
                                        discovery_progress progress, const volatile char *cancelled);
    ~Pool();
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    // Lets the walker pool, then the writer pool, finish; every folder row
    // is then committed.
    void wait();
    // The chunks for the chunk size (0: the bytes seen) and the container
    // threshold, smallest first within each group of siblings; after wait.
    std::vector<subasset_chunk> chunks();

    uint64_t folders() const { return folders_seen; }
    uint64_t files() const { return files_seen; }
    uint64_t bytes() const { return bytes_seen; }
    uint64_t errors() const { return error_count; }
    // The database file.
    const std::string &database() const { return dbpath; }
    // The root as the rows name it ("/" separators, no trailing one).
    const std::string &roottext() const { return root_text; }

private:
    Pool(const std::string &root, int threads, uint64_t chunk_size, const discovery_filter *filter,
         const std::string &prefix, int threshold, discovery_progress progress, const volatile char *cancelled);
    // The calling thread's connection, opened on first use.
    SqlConnection &connection();
    // Walks one folder; posts its subfolders and its writer task.
    void discover(const std::string &folder);
    // Records folder and every folder above it up to the root.
    void write(const std::string &folder, uint64_t bytes);
    bool is_cancelled() const { return cancelled != nullptr && *cancelled != 0; }
    std::string parent_id(const std::string &path) const;

    boost::thread_specific_ptr<SqlConnection> connections; // one per thread
    std::string dbpath;                                    // the "list" database
    std::string root_text;                                 // root text of the rows
    std::string root_path;                                 // the root as given, for the parent test
    std::atomic<uint64_t> folders_seen{0}, files_seen{0}, error_count{0}, bytes_seen{0};
    boost::asio::thread_pool walkers;                      // walker tasks
    boost::asio::thread_pool writer{1};                    // the one writer
    uint64_t chunk_size;                                   // bytes; 0 for the whole asset
    std::vector<subasset_chunk> result;                    // filled by chunks
    const discovery_filter *filter;                        // null: no filtering
    int threshold;                                         // container threshold, percent
    discovery_progress progress;                           // may be empty
    const volatile char *cancelled;                        // non-zero while cancelling
};
