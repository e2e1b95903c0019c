// The recovery of one file-based backup to a destination folder on the host:
// the task object with its copies of the connection, backup and option
// records, its outcome and coded alert, and its operations: the restore
// target and its folders and links, access to the backup's containers on the
// appliance or in the cloud tier, destination paths with their renames, the
// progress messages, and the restore of one element's data (or of a file kept
// plainly on the appliance) with its attributes.
//
// Each step of an entry's road lies in a file of its own: the runs
// (RecoveryTaskRun.cpp), the walks through the file index
// (MetadataRecovery.cpp) or of a command-line job (RecoveryWalks.cpp), the
// containers (RecoveryContainers.cpp), the restore target (RestoreTarget.cpp),
// the folders reached and held (RestoreFolders.cpp), the destination and its
// renames (RecoveryPaths.cpp), and the entry made and given its attributes
// (ElementRestore.cpp) through liblocal's one writer of entries (kp_place.h);
// progress (RecoveryProgress.cpp).
//
// One task serves one backup and is used by one thread from construction to
// destruction; it reads the process-wide Quit flag between elements. The
// containers it opens, its file index and its rename mapping are its own.
#pragma once

#include "agent/recover/RecoverOptions.h"
#include "agent/recover/RecoveryRecords.h"
#include "agent/recover/RestoreFolders.h"
#include "quillet/base/mtex.h"
#include "quillet/base/upath.h"
#include "quillet/base/ustring.h"
#include "quillet/base/ustringlist.h"
#include "quillet/container/ucontainer.h"
#include "quillet/container/udirelem.h"
#include "quillet/direlem/direlem.h"
#include "quillet/restore/file_index.h"
#include "zqrmgr/zqrapi.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

// Checks a restore target: false (with "ARF0002" in alert when given) when
// path lies on a read-only file system; with inPlace, also false unless
// path is the mount point or device of a local file system. A path that
// does not exist yet passes.
bool checkRestoreTarget(const ustring &backupTime, const ustring &path, ErrorAlert *alert, bool inPlace);
// The text up to, not including, its second ':'; the text itself when it has fewer.
ustring trimAfterSecondColon(const ustring &text);
// The recover attribute DFA_SI_USE_ORUVEL is "True" (case ignored).
bool is_oruvel_backup();
// The local time now as "%b%d%H%M%S", e.g. "Mar03140509".
ustring timestampText();
// path + suffix.
ustring appendPathSuffix(const ustring &path, const ustring &suffix);
// The suffix before the extension of path's last element, or at the end when it has none.
ustring suffixBeforeExtension(const ustring &path, const ustring &suffix);
// path + the plain rename suffix of options ("-" renameSuffix, or "-" backupTime "-" renameStamp).
ustring renamedPath(const ustring &backupTime, const RecoverOptions &options, const ustring &path);
// A three-digit number (100..999) from a freshly seeded generator.
int uniqueSuffixNumber();

class FbbRecoveryTask
{
  public:
    // One container of the backup, by its id in the file index.
    struct ContainerEntry {
        ucontainer::basep container; // empty until opened
        int32_t hasGeneration = 0;   // 1 when the index's generation is above 0
        ustring name;                // the container's file name
        int64_t size = 0;            // the index's size of the container
    };
    // One entry of a selected-files list: a path and whether it is a folder.
    struct ListEntry {
        upath path;
        uint8_t isDirectory = 0;
    };
    // Destination paths ordered without regard to letter case.
    struct NoCase {
        bool operator()(const ustring &a, const ustring &b) const;
    };
    typedef std::map<ustring, ustring, NoCase> RenameMap;
    // A stretch of the current container to walk: from start (0: its
    // beginning) up to, not including, the element at end (-1: its end).
    struct ChunkRange {
        int64_t start = 0;
        int64_t end = -1;
        ustring prefix;    // the objects prefix path set when start is not 0
        ustring targetDir; // where the stretch's top folder goes
    };

    // Copies the three records; the element status of options is reset to 0.
    FbbRecoveryTask(const DataTargetParams &target, const BackupParams &backup,
                    const RecoverOptions &options);
    // Removes the local metadata copy of task when it exists, after closing it.
    ~FbbRecoveryTask();
    FbbRecoveryTask(const FbbRecoveryTask &) = delete;
    FbbRecoveryTask &operator=(const FbbRecoveryTask &) = delete;

    // ---- restore target, folders and links ----
    // Creates path with its missing parents; an existing folder is success.
    bool createDirectory(const ustring &path);
    // Makes the links of map below the destination; stops at the first failure.
    // A recorded path that is absolute or holds a "." or ".." component is
    // refused like a failed link. Called once the data are written, so that
    // no restored file meets a link made from the backup on its way.
    bool createSymbolicLinks(const std::map<ustring, ustring> &map);
    // Makes the link of each path below destination/source; goes on after a failure.
    bool createP2PSymbolicLinks(const std::vector<upath> &paths, const std::map<ustring, ustring> &map,
                                const ustring &source);
    // checkRestoreTarget of path, and with createParent its folder made.
    bool ensureRecoveryPath(const ustring &path, bool createParent);
    // Settles the folder the recovery writes into (ending in "/") from the root element.
    bool validateRestoreTarget(const DIRELEM &root, ustring &targetOut);

    // ---- containers ----
    bool open();
    bool openContainer(int32_t id);
    void initBackupMetadata();
    bool listZQFiles(const ustring &path, stringlist &names);
    bool setDataContainerFromRec(const upath &path, udirelemp &element, int64_t &size);
    bool seekElement(udirelemp &element, int64_t offset, int64_t &size);
    // The element at offset of container id, which is opened (again, when a read left it at its
    // end) and made current; false when it cannot be had.
    bool elementAt(int32_t id, int64_t offset, udirelemp &element, int64_t &size);
    bool skipElementData(udirelemp &element, int64_t &size);
    bool buildRootPath(udirelemp &element, int64_t &size);
    bool recoverRootFileElement(udirelemp &element, ustring &targetDir, int64_t &size);
    void updateContainerTotals();

    // A name from the backup that stays one element below its folder: not
    // empty, ".", "..", nor holding '/'.
    static bool safeElementName(const ustring &name);

    // ---- destination paths and renames ----
    bool buildDestinationPath(const ustring &elementPath, ustring &destination);
    ustring substituteSourcePrefix(const ustring &path);
    bool prepareFileDestination(const ustring &path, ustring &written);
    bool buildFlatRenameMappings(const std::vector<ListEntry> &list);
    bool buildHierarchyRenameMappings(const std::vector<ListEntry> &list);
    bool restoreElementAttributes(const udirelemp &element, const ustring &path);
    bool restoreFolderAttributes(std::map<int32_t, std::vector<ustring>> &pending);

    // ---- progress ----
    // Publishes one activity message on the topic "Progress"; "IN_PROGRESS"
    // at most once per progress interval. size is raised ahead of progressed.
    void publishProgress(uint64_t &size, uint64_t progressed, const std::string &status,
                         const std::string &subStatus);

    // ---- container walks ----
    // Restores the elements of range below its target folder.
    bool recoverChunk(const ChunkRange &range);
    // Makes the backup's QMSF image current and restores it whole into the destination.
    bool recoverQmsfImage();
    // recoverQmsfImage, then the links of options.symlinkMap.
    bool recoverImage();
    // Restores each entry at its offset to its path; true when every entry was restored.
    bool recoverFileList(const ustring &backupId, const std::vector<file_index_file_location> &list);
    // Restores the element at offset (a file, or a folder with its subtree) to path.
    bool recoverFileEntry(const ustring &path, int64_t offset);
    // Restores the subtree of the folder element into targetDir.
    bool recoverDirectory(const ustring &targetDir, udirelemp &element);
    // Restores the rest of the tree from a top element into targetDir.
    bool recoverTree(udirelemp &element, const ustring &targetDir, int64_t length);

    // ---- recovery through the backup's file index ----
    // The whole backup, container by container, highest id first.
    bool recoverChunkedBackup();
    // The selected paths; on return paths holds those not found.
    bool recoverSelectedFiles(std::vector<upath> &paths);
    // Names the entry of the backup at top, when it did not come back
    // whole, and every file below it (and every empty folder) that did not
    // come back, as the user must recover them some other way.
    void nameNotRestored(const std::string &top);
    // After a walk that met no failure: names every entry at or below top
    // that the index records with data and that did not come back, and
    // returns how many. A walk ends well with one left out only when a
    // damaged record of the index led it elsewhere.
    size_t nameUnreached(const std::string &top);
    // Whether a source path is a selected entry or lies below one; every
    // path is when nothing is selected (the whole backup).
    bool isSelectedSource(const std::string &path) const;
    // An element reached at a listed offset that no selected entry names: the
    // record that listed the offset is damaged; the element is not restored.
    void refuseUnselected(const std::string &path, int64_t offset, int32_t id);
    // The elements at offsets (ascending) of container id; folders gets
    // the folder paths whose attributes are still to be restored.
    bool recoverContainerOffsets(int32_t id, std::deque<int64_t> &offsets, std::vector<ustring> &folders);
    // One walk of recoverContainerOffsets, step by step (MetadataRecovery.cpp).
    struct OffsetWalk;
    // Sets the attributes of the folders the walks restored and closed,
    // deepest first, once every container is walked: a folder's record may
    // lie in an earlier container than entries made inside it later, which
    // would move its times and inherit its default ACL.
    void settleFolderAttributes();
    // Gives each folder the chain made on the way to a selected entry (made
    // root's, 0700) the owner, mode and times its record in the backup holds;
    // one the backup holds no record of stays root's. False when one that has a
    // record could not be given it.
    bool settleMadeFolders();
    // While one lives over a backup of several containers, the walks leave
    // the closed folders' attributes to settleFolderAttributes, which its
    // end calls.
    struct DeferredFolders {
        explicit DeferredFolders(FbbRecoveryTask &t);
        ~DeferredFolders();
        DeferredFolders(const DeferredFolders &) = delete;
        DeferredFolders &operator=(const DeferredFolders &) = delete;
        FbbRecoveryTask &task;
    };

    // ---- runs ----
    // Recovers the backup of one command-line job (the whole container, or
    // its fileLocations) and writes the outcome into job.result.
    bool run(RecoveryJob &job);
    // Recovers the backup of one task record (plain files, selected files,
    // the QMSF image or the whole backup) and writes the outcome into record.result.
    bool runTask(recover_chunked_asset_info &record);

    // ---- element data ----
    // Writes the element at target; the entry prepareFileDestination found
    // at its name counts as replaced, or the element as recovered under a
    // new name, once this succeeds.
    bool restoreElement(const ustring &target, udirelemp &element, int64_t length);
    bool copy_file_from_container(const ustring &target, const udirelemp &element,
                                  const ucontainer::basep &container, const zqp_stat_t &statistics);
    bool restoreZQFiles(const stringlist &list);
    bool recoverZQFiles();

    // The records, in the order the task keeps them.
    DataTargetParams target;
    BackupParams backup;
    RecoverOptions options;
    RecoveryResult result;
    recover_chunked_asset_info task;
    ustring rootPath;             // the backup's root path inside its containers
    ucontainer::basep current;    // every element and data read goes through it
    stringlist dirStack;          // directories opened and not yet closed
    stringlist nameList;          // root components the root checks walk
    mtex lock;                    // made and destroyed with the task
    file_index_implp metadata;    // the backup's file index; null until opened
    uint64_t dataTransferred = 0; // bytes written to the destination, for the progress figures
    uint64_t duration = 0;        // 100-nanosecond units of the plain-file loop
    int64_t lastPublish = 0;      // seconds of the last progress message
    uint64_t entriesRead = 0;     // elements read from the containers, for the terminal's progress line
    uint64_t writeTotal = 0;      // the data bytes the restore will write, for that line's total (0: unknown)
    // The terminal's last progress line of a restore that ended well: what it wrote, of all it was to write.
    void reportWhole();
    uint8_t flags = 0;

    std::map<int32_t, ContainerEntry> containerTable; // the backup's containers by id
    uint64_t containerBytes = 0;   // bytes read from the closed containers that keep statistics
    uint64_t containerSeconds = 0; // seconds spent reading them
    RenameMap renameMapping;       // destination path -> path written
    bool failed = false;           // an element or container failed and the recovery went on
    // The first name restored of each file with several names, by {device,
    // inode} as backed up: its path and content hash.
    std::map<std::pair<uint32_t, uint64_t>, std::pair<std::string, hashcode>> hardLinks;
    // The device and inode of each first name's file as the restore made it: a further name links
    // that very file, never what someone may have put at the first name since.
    std::map<std::pair<uint32_t, uint64_t>, std::pair<dev_t, ino_t>> hardLinkFiles;
    // The device and inode of the file finishWrittenFile named last.
    std::pair<dev_t, ino_t> lastWritten{0, 0};
    // Makes to (its folder reached as a file's) a further name of the file the restore made at
    // first, checked to be file; over an entry at to when replace. An entry at to that is ownCopy
    // (the copy this restore just wrote there) is removed first, so that a kill leaves no second
    // name of the file in a scratch folder. False with errno.
    bool linkFurtherName(const std::string &first, const std::pair<dev_t, ino_t> &file, const std::string &to,
                         bool replace, const std::pair<dev_t, ino_t> *ownCopy = nullptr);
    CheckedFolder checkedFolder;
    // One folder of each file system the restore wrote to, by device: synced before the restore
    // says it is complete.
    std::map<dev_t, std::pair<int, std::string>> writtenFileSystems;
    // Puts the restored data of every file system written to on disk (syncfs); false, each failure
    // named, when one could not be.
    bool syncWrittenFileSystems();
    // The top of the folder chain for this restore, and whether root's links below it are followed.
    std::string chainTop() const;
    bool chainRootLinks() const { return options.restoreToSource; }
    // symlink(target, link) in link's folder reached through the folder chain; 0, or -1 with errno.
    int symlinkInChain(const std::string &target, const std::string &link);
    // Reaches and holds the folder of the file at path (checkedFolder), as a file is written there.
    bool holdFileFolder(const std::string &path);
    // The descriptor of path's folder reached through the folder chain (leaf: path's last name),
    // or -1 with errno.
    int parentInChain(const std::string &path, std::string &leaf);
    // What lies at path, a link not followed, looked at in its folder reached through the chain.
    bool lookAt(const std::string &path, struct stat &st);
    // True when an entry, a link included, lies at path, looked at through the folder chain.
    bool presentAt(const std::string &path);
    // True when a folder, no link, lies at path, looked at through the folder chain.
    bool isFolderAt(const std::string &path);
    // The regular file at path opened read-only in its folder reached through the folder chain, never
    // waiting on what it opens; -1 with errno (EINVAL: not a regular file).
    int openInChain(const std::string &path);
    // Says why the folder chain did not reach folder: the link it refused, if one.
    void tellUnreached(const std::string &folder);
    // Prints the folder chain's refusal, once for each link it names: every entry below it meets
    // the same link, and those entries are named on their own.
    void tellRefusal();
    std::set<std::string> refusalsTold;
    FolderChain folderChain;
    // What prepareFileDestination left last: the path of an entry to replace,
    // or the new name of an element renamed around one; empty when none.
    std::string replacing, renaming;
    // The destination at which prepareFileDestination found no entry: a file
    // written there is created only if the name is still free (O_EXCL).
    std::string freeName;
    // The element being written replaces the entry prepareFileDestination found.
    bool replacingNow = false;
    // Source paths (as the backup names them) of the elements the index-driven
    // walks restored whole: a folder only once everything below it came back.
    // One is kept as two 64-bit hashes of the path, not the path: there is one
    // for every file restored, and the paths of a large tree would be most of
    // the restore's memory.
    class SourceSet
    {
      public:
        void insert(const std::string &path);
        bool count(const std::string &path);

      private:
        typedef std::pair<uint64_t, uint64_t> key;
        static key keyOf(const std::string &path);
        std::deque<key> keys;
        size_t sorted = 0; // keys before this are in order, with no repeats
    };
    SourceSet restoredSources;
    // Source paths of the folders the walks closed, their attributes set (or
    // left for settleFolderAttributes), whether or not all below them came back.
    SourceSet closedSources;
    // The source paths a file-level recovery selected, in byte order and
    // each once (isSelectedSource looks them up); empty for a whole backup.
    std::vector<std::string> selectedSources;
    // The folders whose attributes wait for settleFolderAttributes, by
    // destination path, with the element that holds them.
    std::map<std::string, udirelemp> settledFolders;
    bool deferFolderAttributes = false; // set while a DeferredFolders lives

  private:
    // ---- recovery through the file index, step by step (MetadataRecovery.cpp) ----
    // One recovery of selected paths: what the index found and what is left over.
    struct SelectedFiles;
    // Runs a query of the index for the root elements; false after the
    // message when it finds none or throws.
    bool queryRootElements(const std::function<bool()> &query);
    // The root and size estimate of the whole backup before a container's
    // walk; false after the message and alert when the destination is not valid.
    bool settleWholeBackupRoot(const std::map<uint32_t, DIRELEM> &roots);
    // Walks every offset the index lists in the current container, id.
    void walkWholeContainer(int32_t id, const ContainerEntry &entry,
                            std::map<int32_t, std::vector<ustring>> &pending);
    // Sets the folders' attributes and names what did not come back; the recovery's result.
    bool finishWholeBackup(std::map<int32_t, std::vector<ustring>> &pending);
    // After one container's walk: the bytes it read counted (with resize,
    // into the size estimate too), its folders kept in pending.
    void closeContainerWalk(int32_t id, int64_t indexedSize, bool resize, const std::vector<ustring> &folders,
                            std::map<int32_t, std::vector<ustring>> &pending);
    // The root path of a backup with one root, and the destination: the
    // source when none was given; false after the message when it is not valid.
    bool settleSelectionRoot();
    // The index's entries, links and offsets for the paths asked for; those not found are named.
    void findSelectedEntries(SelectedFiles &s);
    // The rename mappings of the selected entries; false after the message.
    bool mapSelectedDestinations(const SelectedFiles &s);
    // The size estimate and count asked for from the selected containers.
    void estimateSelectedSize(SelectedFiles &s);
    // Names the entries asked for that did not come back whole.
    void nameLostSelections(const SelectedFiles &s);
    // What one container's walk leaves: go on to the next container, stop
    // walking them, or fail the recovery at once.
    enum class ContainerWalkEnd { next, stop, fail };
    // Walks the offsets of the selection listed in one container.
    ContainerWalkEnd walkSelectedContainer(SelectedFiles &s, uint32_t container, file_index_offsets &listed);
    // Sets the folders' attributes and names what did not come back; the recovery's result.
    bool finishSelectedFiles(SelectedFiles &s);

    // ---- element data, step by step (ElementRestore.cpp) ----
    // One file's data as they are written, from its open to its close.
    struct FileWrite;
    bool writeElement(const ustring &target, udirelemp &element, int64_t length);
    // A link element made at target with its own attributes and times.
    bool writeLinkElement(const ustring &target, udirelemp &element, int64_t length, DIRELEM &targetElement);
    // The link of the element made in its folder; empty, else why it was not.
    std::string makeLink(const ustring &target, DIRELEM &targetElement);
    // A FIFO or device node, which carries no data, made with its attributes before it takes its name.
    bool writeSpecialNode(const ustring &target, udirelemp &element, int64_t length, DIRELEM &targetElement);
    // A regular file: opened, its data written and checked, closed into its name.
    bool writeFileElement(const ustring &target, udirelemp &element, int64_t length, uint64_t expected,
                          DIRELEM &targetElement, bool linked);
    // The target file opened at its spare name, in the checked folder or at its path.
    bool openTargetFile(FileWrite &w, size_t slash, bool setLength);
    // The file's data, from the container that holds them, written to the target.
    bool writeFileData(FileWrite &w, udirelemp &element, int64_t length);
    // Every part of the file's data, the continued parts of its name included.
    void writeElementParts(FileWrite &w, udirelemp &element, int64_t length);
    // The data of one object written, holes seeked over; the bytes read.
    int64_t writeObjectData(FileWrite &w, int64_t length);
    // The element after the data read, with the progress figures; false on a read failure.
    bool readNextPart(FileWrite &w, udirelemp &element, fileoffset &nextLength);
    // Checks the written data and closes the file into its name with its attributes.
    bool finishWrittenFile(FileWrite &w, const udirelemp &element);
    // False when the data written differ from the content hash the backup
    // recorded and are not to be left out as damaged.
    bool holdsRecordedContent(FileWrite &w, const udirelemp &element);
    // The written file closed and removed, the element failed with why.
    bool discardWrittenFile(FileWrite &w, const char *why);
    // ---- a plain file copied from its container, step by step (ElementRestore.cpp) ----
    struct ContainerCopy;
    // The target file opened, at a spare name when an entry holds its name; false after the message.
    bool openCopyTarget(ContainerCopy &c);
    // The container's data written to the target up to the file's size; false when cancelled.
    bool copyContainerData(ContainerCopy &c, const ucontainer::basep &container);
    // The target closed into its name when its data came whole; false, the element failed, when not.
    bool closeCopiedFile(ContainerCopy &c);
    // Fills the alert with code, the host arguments, then the named pairs.
    void fillAlert(const char *code, std::initializer_list<std::pair<const char *, const char *>> args);
    // The element read failed: status -1 and "ARF0035" for path.
    bool failElement(const ustring &path, const char *errString);
    // Why the element restoreElement last wrote failed; empty when it did not say.
    std::string elementFailure;
    bool openReader(fileref &reader, const ustring &name, bool named);
    // A further name of a file restored before becomes a hard link to it:
    // true when element was linked (its data read past); false to restore
    // it, with linked set when it is to be checked against the first name after.
    bool linkToFirstName(const ustring &targetPath, udirelemp &element, int64_t length, bool &linked,
                         bool &failedLink);
    // After the data of a further name came back the same as its first
    // name's, the name becomes a link to it; the first name is recorded.
    bool settleFurtherName(const ustring &targetPath, const DIRELEM &element);
    // Opens name in the bucket folder the backup writer chose for the backup
    // number when the reader's own bucket lacks it; false when it is not there.
    bool openWriterBucket(fileref &reader, const ustring &name);
    // A list entry split into its folder X (with '/') and name N (empty for the
    // root) and the folder's destination Y; false after the message when Y cannot be made.
    bool listEntryDestination(const ListEntry &entry, std::string &X, std::string &N, std::string &Y);
    // A folder element opened in a subtree walk below path; false ends the walk.
    bool openWalkDirectory(udirelemp &element, int64_t &size, std::string &path);
    // The next element of the current container; false at its end or on an error (traced).
    bool nextElement(udirelemp &element, int64_t &size);
    // IN_PROGRESS with the bytes the current container has read, at most once an interval.
    void progressTick();
    // One step message of the task road on the record's agent bus.
    void publishStep(const recover_chunked_asset_info &record, const char *stepStatus);
    // Sets RESTORE_STEP to the unmounting step, then publishes it as started.
    void startUnmountStep(const recover_chunked_asset_info &record);
};

// The bytes a container's reader has read and the time it spent (100 ns);
// false when the reader keeps no statistics.
bool container_file_stats(const ucontainer::basep &container, uint64_t &bytes, uint64_t &time);
// The container's stream ended at its terminator (and, for a size above 0,
// at that size): a stream cut short also reads as ended, but without it.
bool container_ends_whole(const ucontainer::basep &container, int64_t size);
