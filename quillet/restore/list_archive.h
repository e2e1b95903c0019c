// list_archive: the engine's listing of what file-based backups hold. It
// selects backups of the account with the backup-selection options and, for
// each, walks the entries below each requested path depth first through an
// output sink, which decides what is shown and entered and renders it as
// text lines, search-format records, view records or an XML "browse" tree,
// optionally followed by the byte total of the listed files.
//
// NDMP backups are listed from the start point of the request, and dump-
// format backups by walking the path from inode 2 through the dump directory
// data of the backup (outside bytes, read by the dump directory decoder),
// then listing the target directory through the dump display.
//
// A sink handles one directory level; descending, it clones itself for the
// children and the clone inherits the exclusion state of the directory.
//
// Thread safety: one listing runs on one thread, with the command object,
// its context and its output; sinks are not shared between threads.
#pragma once

#include "quillet/base/sharedptr.h"
#include "quillet/base/ustring.h"
#include "quillet/container/ucontainer.h"
#include "quillet/direlem/backupmeta.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/direlem_iter.h"
#include "quillet/base/pluginid.h"
#include "quillet/base/upath.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/xml_message.h"

#include <stdint.h>

class utar_commands;
class dumpformat_directory;

class list_archive
{
  public:
    // Receives the entries of one directory level of a backup.
    class outputsink
    {
      public:
        // commands is not owned; base is the directory whose entries come.
        outputsink(utar_commands *commands, const upath &base, bool inheritexcluded);
        virtual ~outputsink();
        outputsink(const outputsink &) = delete;
        outputsink &operator=(const outputsink &) = delete;

        // Selection and accounting of the entry at it; prints it when shown.
        // Always true (the walk goes on).
        virtual bool process(direlem_iter &it);
        // The same for one element (a single-file listing).
        bool process(DIRELEM &entry, int position);
        // Renders one shown entry; nothing here.
        virtual void print(DIRELEM &entry, int position);
        // Called once after the request's walk; nothing here.
        virtual void finish();
        // A sink of the same kind for the children of the entry last processed.
        virtual void clone(velmo::shared_ptr<outputsink> &into) = 0;

        static void *operator new(size_t size);
        static void operator delete(void *p, size_t size);
        // A clone is built inside its shared handle's control block.
        static void *operator new(size_t, void *place) { return place; }
        static void operator delete(void *, void *) {}

        utar_commands *commands; // the run's command object; not owned
        upath entrypath;         // path of the entry being processed
        uint8_t excluded;        // the entry is excluded (by the patterns or inherited)
        uint8_t descend;         // the walk is to descend into the entry
        uint8_t singlefile;      // the request names one file
        upath basepath;          // the directory whose entries come here
        uint8_t inheritexcluded; // entries count as excluded unless included

      protected:
        // Whether max-entries is active and the listed count is beyond it.
        bool overlimit() const;
        // Builds entrypath for entry.
        void makeentrypath(DIRELEM &entry);
    };

    // Text lines, search-format records or view records on output channel 4.
    class stdoutputsink : public outputsink
    {
      public:
        stdoutputsink(utar_commands *commands, const upath &path);
        // A clone (toplevel 0) prints "record:EOD" in search format.
        ~stdoutputsink() override;
        void print(DIRELEM &entry, int position) override;
        void clone(velmo::shared_ptr<outputsink> &into) override;

        uint8_t toplevel; // the sink of the request itself (1) or a clone (0)

        // A clone (toplevel 0) for the children of a directory.
        stdoutputsink(utar_commands *commands, const upath &base, bool inheritexcluded);
    };

    // An XML tree: "dir" and "file" elements below a "browse" element.
    class xmloutputsink : public outputsink
    {
      public:
        // A new "browse" element whose "path" is path written with slashes.
        xmloutputsink(utar_commands *commands, const backupmeta &backup, const upath &path);
        // A clone appending into parent.
        xmloutputsink(utar_commands *commands, const upath &base, bool inheritexcluded,
                      const xml_messagep &parent);
        ~xmloutputsink() override;
        void print(DIRELEM &entry, int position) override;
        // The redirect-view correction of the element's names.
        void finish() override;
        void clone(velmo::shared_ptr<outputsink> &into) override;

        xml_messagep element; // where this sink appends its entries
    };

    explicit list_archive(utar_commands *commands);
    ~list_archive();
    list_archive(const list_archive &) = delete;
    list_archive &operator=(const list_archive &) = delete;

    // Runs the listing: 0, 152, 157, 162 or 177.
    int do_list_archive();
    // Lists every target path in at most n backups from first towards last
    // (first may be after last: the walk goes backwards).
    int list_within_backups(std::vector<backupmeta>::iterator first, std::vector<backupmeta>::iterator last,
                            int32_t n);
    int list_within_backups(std::vector<backupmeta>::reverse_iterator first,
                            std::vector<backupmeta>::reverse_iterator last, int32_t n);
    // Lists path (empty: the whole backup) in backup b.
    bool list_path_within_backup(const backupmeta &b, const upath &path);
    // Walks the entries at it's level, depth first, through sink.
    bool ls_archive(direlem_iter &it, const velmo::shared_ptr<outputsink> &sink);

    // ---- NDMP and dump-format backups (plug-in variant 3 or 49) ----
    // The NDMP route of list_path_within_backup: may move root to the
    // request's start point and shorten path for the catalogue listing;
    // true when it listed the request itself (its outcome in result).
    bool ndmp_route(const backupmeta &b, DIRELEM &root, upath &path, bool &result);
    // Replaces root by the start-point directory holding path (and path by
    // its part below it) when the backup has a work-results file.
    void get_ndmp_startpoint_and_path(DIRELEM &root, upath &path);
    // The element of inode 2 (the dump's root directory) below root.
    bool get_inode2_de(const DIRELEM &root, DIRELEM &e);
    // Lists findpath of the dump below dumproot (e: its inode-2 element);
    // fullpath is the request path as given.
    bool ls_dumpformat(const backupmeta &key, const DIRELEM &dumproot, DIRELEM &e, const upath &findpath,
                       const upath &fullpath);
    // Opens the backup container for reading once per listing (nothing
    // when no appliance access is held).
    void init_container(DIRELEM &e, const backupmeta &key, const DIRELEM &dumproot);
    // Feeds the directory data of inode (element e) to decoder: from the
    // open container, else through the account's data reader (nothing when
    // there is neither); false when the data cannot be read or decoded.
    bool traverse_chunks(uint32_t inode, const hashcode &hash, const DIRELEM &e,
                         dumpformat_directory &decoder, bool &keepgoing);
    // The inode of name in the directory of element e; false when absent.
    bool find_in_directory(const hashcode &hash, const DIRELEM &e, const ustring &name, uint32_t &inode);
    // Reads the data of e from the open container into file.
    bool read_file_from_ucontainer(const DIRELEM &e, fileref &file);

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    utar_commands *commands;     // not owned
    ::pluginid pluginid;         // of the backup being listed
    ucontainer::basep container; // opened by the dump listing; empty until then
    upath startpath;             // start point of a dump listing
    DIRELEM volumeelem;          // the volume element of a dump listing
    upath inode2path;            // inode path of a dump's root directory

  private:
    // One backup of the walk: true to go on, false to end with result.
    bool listone(const backupmeta &b, int &result);
};

// Prefixes the names of the "dir" and "file" children below element with
// the element's own name or path (the redirect view's correction).
void prepend_path_to_listing(const xml_messagep &element);
