// The NDMP file history as a directory tree: "hist" lines give an inode a
// name and a parent directory, "node" lines give the stream offset of an
// inode's data. The tree answers which children a directory holds once the
// directory whose data starts at a given offset is complete.
//
// Thread safety: the tree's operations lock its mutex; the maps lock
// themselves. Lines and requests are taken by one thread at a time.
#pragma once

#include "quillet/base/ustring.h"

#include <stdint.h>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

class ndmp_history
{
  public:
    class processhist;
};

// One entry of the child-name table of an answer.
struct ndmphist_childentry
{
    uint64_t inode = 0;
    ustring name;
    bool casesensitive = true;
    ustring offset; // "offset,links" when the child's data position is known
};
struct ndmphist_childless
{
    bool operator()(const ndmphist_childentry &a, const ndmphist_childentry &b) const;
};
typedef std::set<ndmphist_childentry, ndmphist_childless> ndmphist_itable;
typedef std::map<csustring, uint32_t> ndmphist_hlitable;

// A question of the data side: the children of the directory at offset.
// The tables are the caller's; the answer fills them.
struct ndmphist_request
{
    ustring offset;
    uint32_t nchildren = 0;
    ndmphist_itable *itable = nullptr;
    ndmphist_hlitable *hlitable = nullptr;
    std::vector<ustring> hardlinknames;
    // Called once with done and the directory's inode.
    std::function<void(const ndmphist_request &, bool done, uint32_t inode)> answer;
};

class ndmp_history::processhist
{
  public:
    struct element_child_list
    {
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

    processhist();
    ~processhist();

    // -1 unknown line, otherwise as enter_hist / enter_node.
    int read_and_enter_xml(const ustring &line);
    // One history line; a change of parent closes the previous directory.
    int handle_ndmphistlistline(const ustring &line);
    // A question; answered at once when its directory is complete.
    void handle_getndmphistlist(const ndmphist_request &req);
    // The history has ended: closes the current directory when lines came and
    // answers what is left with done = false.
    void finish(bool closecurrent);
    bool delete_child_elems(uint32_t inode) { return inode == 0 || tree.delete_child_elems(inode); }
    size_t pending() const { return requests.size(); }

    historytree_class tree;

  private:
    friend class historytree_class;
    // Tree mutex held.
    bool check_complete(element_child_list *e);
    static void get_childname_list3(element_child_list *e, ndmphist_itable &itable, ndmphist_hlitable &hlitable,
                                    const std::vector<ustring> &hardlinknames);
    void unfinished(const ndmphist_request &req);

    std::mutex requests_lock;
    std::map<ustring, ndmphist_request> requests;
    int lastresult = 2, currentdir = 2;
    bool handled = false;
};
