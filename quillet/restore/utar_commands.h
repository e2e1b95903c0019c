// utar_commands: the engine's read-side command object over one server
// account. The backup run builds one as a short-lived local to resolve a
// backup named by label, label number or time: it retrieves the account's
// backup list, narrows it with the selection options and picks one backup.
// It also finds an element of a backup by path (walking the backup's
// catalogue, or asking the dedup server), reads a file of a backup back and
// names the backup's hidden system-info files.
//
// The backup list is outside input: it arrives through the account manager,
// which checks every list image before a record of it is read. A server's
// path-lookup reply is read by the packed-record reader, which checks the
// record against the bytes it has.
//
// Thread safety: an instance is used by one thread; the context and server
// connection its account reference names are the caller's. get_file holds a
// process-wide lock; the path cache the walk fills has its own lock.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/direlem/backupmeta.h"
#include "quillet/direlem/direlem_iter.h"
#include "quillet/base/pluginid.h"
#include "quillet/base/lowhash.h"
#include "quillet/protocol/backupaccount.h"
#include "quillet/protocol/msgx.h"

#include <stdint.h>
#include <vector>

class acntconnection;
class associd;
class zqrfiles_xml;
template <class T> class refcounter;
class groupid;
class hfs_info;
class message;
class userid;
class pluginidlist;
class utar_flags_info;

// Prints a message on channel of the run's output, when there is one.
void utar_say(int channel, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

class utar_commands
{
  public:
    // The account a command works on and how to reach it.
    using accountref = utar_accountref;

    // flags and second are borrowed and outlive the object; ref is copied.
    utar_commands(utar_flags_info *flags, const accountref &ref, utar_flags_info *second);
    // Clears the copied password before releasing the copy.
    virtual ~utar_commands();
    utar_commands(const utar_commands &) = delete;
    utar_commands &operator=(const utar_commands &) = delete;

    // Picks one backup into out: the oldest at or after the date with bydate,
    // else the newest. given (may be null) is used when it holds records and
    // filled by the retrieval when it is empty. False when none matched.
    bool selectbackup(backupmeta &out, bool bydate, backupmetalist *given);
    // "<6780>Backup #%s%s timestamp %.888s %s" on the information channel,
    // nothing with quiet.
    void print_backup(const backupmeta &b, bool quiet);

    // Retrieves the account's backups into list (newest first); false after
    // an error line, list then keeps what it held.
    bool get_backuplist(backupmetalist &list, bool partials, int32_t count, bool metadataonly);
    // Keeps the valid records of in matching label and tag, or (label number
    // above 0 or a saveset id given) the first matching the number or id.
    // out may be in. False for an empty input or an empty result.
    bool filter_backuplist(const backupmetalist &in, const ustring &label, const ustring &tag,
                           int32_t labelnum, const location_types::SavesetId &savesetid, backupmetalist &out);
    // filter_backuplist with the label, backuptag, sequencenumber and
    // saveset-id options.
    bool filter_selected(const backupmetalist &in, backupmetalist &out);
    // The backup's tag text; empty when it has none or it cannot be read.
    ustring get_backuptag(const backupmeta &b);
    // Whether the backup carries tag (its hash byte checked first).
    bool backuptag_match(const ustring &tag, uint8_t taghash, const backupmeta &b);
    // The one-byte hash of a backup tag: 0 for an empty tag, never 0 else.
    static uint8_t taghash(const ustring &tag);

    // ---- path lookup in a backup ----
    // Finds path inside a backup: element is the start (the backup's root
    // element) and becomes the found element; loc is where the start lies.
    // The found element's path is the found path, or computed under base
    // when base is not empty. nocase matches names ignoring case (always
    // with case_sensitive off). False with error set when not found.
    bool get_direlem(const ::location &loc, const upath &path, DIRELEM &element, ustring &error,
                     const upath &base, bool nocase);
    // Asks the dedup server on r's connection to look path up below the
    // directory dirhash and fills element from the packed record it sends.
    bool lookup_peld_path(const upath &path, DIRELEM &element, ustring &error, const upath &base,
                          const accountref &r, const hashcode &dirhash);
    // Reads the whole data of the file path of backup b into file (replaced);
    // false when the file is missing or its data cannot be read.
    bool get_file(const backupmeta &b, fileref &file, const upath &path);
    // The walk below start, one path element at a time: an iterator at the
    // element found, or the end iterator with error set. found receives the
    // path of the names met.
    direlem_iter walk(const direlem_iter &start, const upath &path, upath &found, ustring &error,
                      utar_flags_info *options, bool nocase);
    // Fills element from a LOOKUP_PATH reply; false with error set when the
    // reply reports an error, carries no record or the record cannot be read.
    static bool lookup_path_reply(const message &reply, DIRELEM &element, const upath &base, ustring &error);

    // ---- system-info files of a backup ----
    // ".system_info", or prefix + "/.system_info" for a dump backup
    // (variant 3 or 49) when force is set or b is a catalogue record; an
    // empty prefix takes ndmp-prefix, found in the backup when need be.
    ustring get_sysinfo_path(const char *caller, const backupmeta &b, bool force, ustring &prefix);
    // For a catalogue record of variant 3: the name of the backup's first
    // top-level element becomes ndmp-prefix (true); false when none.
    bool get_ndmp_prefix_for_catalog_backup(const char *caller, const backupmeta &b);
    // Reads the system-info file name of b into file; false when the backup
    // does not hold it or it cannot be read.
    bool get_zqrfiles_xml(const backupmeta &b, const ustring &name, fileref &file);

    // ---- restore support operations ----
    // Caches element under the key of path (see path2direlemp_table).
    bool add_table_entry(const upath &path, const DIRELEMp &element);
    // The cached element of path: loc becomes its location, element a copy
    // (true). Not cached: loc a server-side location holding dirhash,
    // element a new empty one (false).
    bool get_starting_location(const upath &path, ::location &loc, DIRELEMp &element,
                               const hashcode &dirhash);
    // The path walk from a copy of start with the run's options.
    direlem_iter find_direlem_iter(const direlem_iter &start, const upath &path, upath &found, ustring &error,
                                   bool nocase);
    // Rewrites path as a Unix path with slashes and no trailing separator; true.
    bool get_frompath(ustring &path);
    // Loads the user and group maps from ".system_info/users" and
    // ".system_info/groups" of the context's current backup; false when a
    // table is missing or does not parse (its map then ends empty).
    bool load_id_tables();
    // The same for backup b.
    bool load_id_tables(const backupmeta &b);
    // The id -> name pairs of map, as the listing lines take them.
    static DIRELEM::idnames idnames_of(const associd &map);
    // Loads a "%d:%s" line table into map (cleared first); false, map empty,
    // when a line is not a decimal id, a colon and a name.
    static bool parse_id_table(const fileref &file, associd &map);
    // Appends the names of the entries at loc in catalogue order; false with
    // error set when there are none or the catalogue failed.
    bool list_location_entries(const ::location &loc, std::vector<ustring> &names, ustring &error);
    // For a dump backup (plug-in family 7000, 8000, 14000, 15000): the
    // top-level name of the backup at dirhash that holds searchpath's
    // leading elements, followed (unless volumeonly) by the rest of it.
    bool find_entified_name(const hashcode &dirhash, const upath &searchpath, ustring &result,
                            bool volumeonly);
    // Reads the backup's "zqr_files.xml" and registers it with the
    // appliance catalogue cache; true for a backup not on the appliance.
    bool preload_zqrfiles_from_peld(const backupmeta &b);
    // A catalogue loaded from file; empty on failure (after a message).
    refcounter<zqrfiles_xml> zqrfiles_from_file(const fileref &file);
    // Selects the backup a restore or listing reads: 0, or 177 when none.
    int init_container_backup();
    // Reads the inode table of a dump backup into the context; false when
    // it is missing, cannot be staged or does not parse.
    bool get_inode_table(const backupmeta &b);
    // The work file the inode table of a dump with prefix is staged in:
    // "getinode2hashtable_<pid>_" and the escaped prefix, inside vardir.
    ustring inode_work_file(const ustring &prefix) const;
    // Whether the backup at dirhash is an inode-based dump.
    bool is_inode_dumpformat(const hashcode &dirhash, const ::pluginid &plugin);
    // Logs into the appliance for a backup with a non-zero appliance index.
    bool login_to_zqr(uint32_t zqrindex);
    // The account's newest metadata backup; false when none.
    bool newest_metadata_backup(backupmeta &out);
    // Puts the newest metadata backup in place of the list's last record.
    void add_metadata_backup(backupmetalist &list);

    // ---- command entry points ----
    // Dispatches on backups, history, list and delete: an exit code.
    virtual int run();
    // Lists the account's backups: 0, 157 or 177.
    virtual int listbackups(bool noheader, bool display);
    // Deletes the selected backup (with force): 0, 157 or 177.
    virtual int do_delete();
    // The history of the file named by the first argument: 0, 152 or 177.
    virtual int showhistory();
    // Prints the list; false when it is empty.
    bool display_list(backupmetalist &list);
    // Prints the history lines of the file; false when none was found.
    bool display_history(backupmetalist &list);

    // ---- state of a listing ----
    bool isxml() const { return xml; }
    void setxml(bool on) { xml = on; }
    uint64_t totalbytes() const { return bytetotal; }
    void setbytes(uint64_t total) { bytetotal = total; }
    uint32_t listed() const { return listedcount; }
    void setlisted(uint32_t count) { listedcount = count; }
    void *container() const { return containermarker; }
    void setcontainer(void *marker) { containermarker = marker; }
    const ::pluginid &plugin() const { return pluginidentity; }
    void setplugin(const ::pluginid &id) { pluginidentity = id; }
    userid *usermap() const { return users; }
    groupid *groupmap() const { return groups; }
    utar_flags_info *options() const { return flags; }
    const accountref &account() const { return ref; }

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    // The list header and the empty-list message of slots 3 to 5.
    void print_header();
    void print_emptylist();
    bool load_id_table(const backupmeta &b, const char *name, bool userstable);
    bool findchild(direlem_iter &it, const ustring &name, bool nocase);

    utar_flags_info *flags; // the run's options; borrowed
    accountref ref;         // copied at construction
    // A fresh default option set; borrowed. The command object carries it
    // for operations this engine does not build, so nothing here reads it.
    [[maybe_unused]] utar_flags_info *second;
    bool xml = false;                // listings are produced as XML
    uint64_t bytetotal = 0;          // sizes of the files an archive listing listed
    userid *users;                   // the engine's process-wide user-name map
    groupid *groups;                 // the engine's process-wide group-name map
    uint32_t listedcount = 0;        // entries an archive listing listed
    void *containermarker = nullptr; // the container a restore set up; null until then
    ::pluginid pluginidentity;       // the backup's plug-in id; empty, number -1
};
