// The NDMP file history as a directory tree: "hist" lines give an inode a
// name and a parent directory, "node" lines give the stream offset of an
// inode's data. The tree answers which children a directory holds once the
// directory whose data starts at a given offset is complete.
//
// ndmp_history runs two engine threads over one todo queue: the reader
// (readhist) would read the history from a named pipe, but no backup path
// feeds one, so its body is empty and history lines arrive as
// CLIENTONLY_NDMPHISTLISTLINE messages through send; the processor
// (processhist) owns the tree, takes lines and CLIENTONLY_GETNDMPHISTLIST
// questions from the queue and posts each answer, as a response, to the
// cycle that sent the question.
//
// Thread safety: send may be called from any thread; construction,
// data_stream_done and destruction belong to the owner's thread. The tree's
// operations lock its mutex; the maps lock themselves. The processor's
// handlers run on one thread at a time.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/base/upath.h"
#include "quillet/base/threadbase.h"
#include "quillet/protocol/message.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdint.h>
#include <unordered_map>
#include <vector>

class context;
class cycle;
class msgqueue;
class namedpipe;
class semaphore;

// One entry of the child-name table of an answer.
struct ndmphist_childentry {
    uint64_t inode = 0;
    ustring name;
    bool casesensitive = true;
    ustring offset; // "offset,links" when the child's data position is known
};
struct ndmphist_childless {
    bool operator()(const ndmphist_childentry &a, const ndmphist_childentry &b) const;
};
typedef std::set<ndmphist_childentry, ndmphist_childless> ndmphist_itable;
typedef std::map<csustring, uint32_t> ndmphist_hlitable;

class ndmp_history
{
  public:
    class readhist;
    class processhist;

    // Builds the todo queue and the reader's semaphore, then starts the
    // reader and the processor. ctx (may be null: no throttle) gives the
    // ndmpmemthrottlethresh option; historypath is the named pipe, savedir
    // the folder for a debugging copy of what would be read.
    ndmp_history(context *ctx, const upath &historypath, const upath &savedir);
    // Ends the queue, wakes and joins both threads, then deletes them.
    ~ndmp_history();
    ndmp_history(const ndmp_history &) = delete;
    ndmp_history &operator=(const ndmp_history &) = delete;

    // Queues m for the processor; its answer goes to c. Throws
    // server_exception when the queue refuses the message's data size.
    void send(cycle *c, message m);
    // The data stream has ended: the reader is told and joined; without a
    // memory throttle the todo queue ends too, so that the processor closes
    // the last directory and answers what is left.
    void data_stream_done();
    // Destroys the children listed under inode's directory; true for inode 0.
    bool delete_child_elems(uint32_t inode);
    // ndmpmemthrottlethresh of the run's options; 0 without a context.
    int32_t throttle() const;
    readhist *getreader() const { return reader; }

    // A question for the directory at offset with nchildren children; the
    // answer fills itable and hlitable (either may be null) and keeps the
    // names of hardlinknames (may be null) out of itable. The tables must
    // live until the answer has come back.
    static message request(const ustring &offset, uint32_t nchildren, ndmphist_itable *itable,
                           ndmphist_hlitable *hlitable, std::vector<ustring> *hardlinknames);
    // One history line as a message.
    static message line(const ustring &text);
    // Reads an answer; false when m is not an answer to a question.
    static bool answer(const message &m, ustring &offset, bool &done, uint32_t &inode);

    // History lines handled by the processors of the process.
    static std::atomic<int64_t> handledlines;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    context *ctx;            // the run's context; borrowed, may be null
    msgqueue *todoqueue;     // the processor's queue: tag 'n', three levels, one waiter
    semaphore *readersignal; // posted when the data stream ends or the history goes
    readhist *reader;        // owned
    processhist *processor;  // owned
};

// The reader of the history stream. Its body is empty: it reads nothing and
// sends nothing, so finished stays false and sent stays 0.
class ndmp_history::readhist : public threadbase
{
  public:
    readhist(ndmp_history *owner, const upath &historypath, const upath &savedir, semaphore &signal);
    ~readhist() override;
    void body() override {}

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    std::atomic<bool> finished{false}; // the whole history was sent
    std::atomic<int64_t> sent{0};      // history lines sent to the processor
    ndmp_history *owner;               // the history lines would be sent through
    semaphore &signal;                 // posted when the data stream has ended

  private:
    namedpipe *pipe; // the history path, read direction; nothing opened here
    upath savedir;   // where a debugging copy of the history would go
};

class ndmp_history::processhist : public threadbase
{
  public:
    struct element_child_list {
        element_child_list(const ustring &name, uint32_t inode, uint32_t parent)
            : elemname(name), inodenum(inode), parentinodenum(parent)
        {
            childlist.reserve(1);
        }
        ustring elemname;
        uint32_t inodenum;
        uint32_t parentinodenum;
        uint32_t link_count = 1;
        int32_t nchildrendone = 0;
        bool done = false;
        ustring streamoffset;
        std::vector<element_child_list *> childlist;
        ustring print() const;
    };

    class historytree_class
    {
      public:
        explicit historytree_class(processhist *owner) : owner(owner) {}
        ~historytree_class();
        historytree_class(const historytree_class &) = delete;
        historytree_class &operator=(const historytree_class &) = delete;

        // Parent inode (>0) of the entry entered; -3 refused.
        int enter_hist(uint32_t num, uint32_t parent, const ustring &name);
        // 0 entered, -2 inode already had an offset, -3 inode unknown.
        int enter_node(uint32_t inode, const ustring &offset, uint32_t links);
        bool mark_dir_done(uint32_t inode);
        bool delete_child_elems(uint32_t inode);

        std::mutex mtex;
        std::multimap<uint32_t, element_child_list *> nodes;
        std::mutex inode2offset_lock;
        std::unordered_map<uint32_t, ustring> inode2offset;
        std::mutex off2elem_lock;
        std::map<ustring, element_child_list *> off2elem;
        int64_t fail_offsetset = 0, fail_noparent = 0, fail_multiparent = 0;
        // Elements taken out for an unfinished answer; a parent's list may still name them.
        std::vector<element_child_list *> retired;

      private:
        friend class processhist;
        ustring dirpath(uint32_t num);
        element_child_list *offsetelem(const ustring &offset);
        processhist *owner;
    };

    // A processor over todo; owner (may be null: used alone, no reader and
    // no throttle) is the history whose reader it watches.
    processhist(msgqueue &todo, ndmp_history *owner);
    ~processhist() override;

    // The loop over the todo queue; then finish.
    void body() override;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
    // Ends the todo queue and wakes the thread.
    void terminate();

    // -1 unknown line, otherwise as enter_hist / enter_node.
    int read_and_enter_xml(const ustring &line);
    // One history line; a change of parent closes the previous directory.
    int handle_ndmphistlistline(const ustring &line);
    // A CLIENTONLY_GETNDMPHISTLIST question; answered at once when its
    // directory is complete. A question for an offset already asked is dropped.
    void handle_getndmphistlist(const message &m);
    // The history has ended: closes the current directory when closecurrent
    // and answers what is left with done = false.
    void finish(bool closecurrent);
    bool delete_child_elems(uint32_t inode) { return inode == 0 || tree.delete_child_elems(inode); }
    size_t pending();

    historytree_class tree;

  private:
    friend class historytree_class;
    // The completion test of the loop: the reader has sent everything and
    // every line was handled.
    void completion(int currentdirectory);
    // Tree mutex held.
    bool check_complete(element_child_list *e);
    static void get_childname_list3(element_child_list *e, ndmphist_itable &itable,
                                    ndmphist_hlitable &hlitable, const std::vector<ustring> &hardlinknames);
    void unfinished(message m);
    int32_t throttle() const { return owner != nullptr ? owner->throttle() : 0; }

    msgqueue &todo;
    ndmp_history *owner;
    std::mutex requests_lock;
    std::map<ustring, message> requests; // pending questions by directory offset
    int lastresult = 2, currentdir = 2;
    bool handled = false;
};
