// Recovery driven by a backup's file index: the whole backup container by
// container, or the paths a recovery selected, resolved by the index to
// offsets in the containers. A container of a full backup is walked from its
// start, following every folder so that each element goes to the destination
// of its own source path; a container of a later generation is entered only
// at its listed offsets, its elements naming their folders themselves.
#include "agent/backup/main/ErrorAlert.h"
#include "agent/recover/FbbRecoveryOutput.h"
#include "agent/recover/FbbRecoveryTask.h"
#include "agentbase/agentbus/progress.h"
#include "liblocal/kp_error.h"
#include "quillet/base/sqlitedb.h"

#include <algorithm>
#include <deque>
#include <errno.h>
#include <functional>
#include <list>
#include <set>
#include <string.h>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>

namespace
{

std::string finalComponent(const std::string &s)
{
    std::string t = trimTrailingSlashes(s);
    size_t slash = t.rfind('/');
    return slash == std::string::npos ? t : t.substr(slash + 1);
}

std::string slashEnded(const std::string &s)
{
    return !s.empty() && s.back() == '/' ? s : s + "/";
}

// The slash-joined path of a root element of the index; the index keeps a
// root's whole path as its name.
ustring rootPathOf(const DIRELEM &root)
{
    ustring path = root.getpath().image('/');
    return path.empty() ? root.getname() : path;
}

int64_t offsetOf(const udirelemp &element)
{
    std::shared_ptr<location> loc = element->getdataloc();
    return loc ? loc->abs_offset : -1;
}

// One folder open in a container walk.
struct OpenFolder {
    std::string source;      // its path in the backup
    std::string destination; // where it was restored, ending in '/'; empty when not restored
    bool mapped = false;     // destination already went through the rename mapping
    bool selected = false;   // it and everything below it are restored
    bool clean = true;       // nothing below it failed so far
};

} // namespace

// A walk of one container's listed offsets: its container, its root, the
// folders it is inside and the element it is at.
struct FbbRecoveryTask::OffsetWalk {
    // What one step of the walk leaves: go on, end the walk, or fail it at once.
    enum class Step { next, end, fail };

    OffsetWalk(FbbRecoveryTask &task, int32_t container, std::deque<int64_t> &listed,
               std::vector<ustring> &kept)
        : t(task), id(container), offsets(listed), folders(kept),
          root(trimTrailingSlashes(task.rootPath.tostdstring())), rootName(finalComponent(root))
    {
    }

    bool settleContainer();
    bool enterContainer(bool &ok);
    void openRoot();
    bool walkElements();
    bool endWalk();

    void unclean();
    void dropOffset(int64_t offset);
    bool seekListed();
    bool sourceFolderOf(const udirelemp &e, std::string &out);
    bool destinationOf(const std::string &source, std::string &out, bool &mapped);
    std::string targetIn(const std::string &parent, bool mapped, const std::string &name);
    void settle(const udirelemp &closing, const std::string &folder, const std::string &source);
    bool failedPath(const std::string &path, const std::string &why);
    int makeFolder(const std::string &target, const std::string &name);
    Step skipData();
    Step restoreElementAt();
    Step closeFolder();
    Step closeRoot();
    Step refuseInvalidFolder(const std::string &name, bool listed);
    Step makeRoot(bool listed, int &outcome);
    Step openFolderAt(const std::string &name, int64_t at, bool &listed, int &outcome);
    Step restoreListedFolder(OpenFolder &folder, const std::string &parent, bool parentMapped,
                             const std::string &name, int &outcome);
    Step restoreFileAt(const std::string &name, int64_t at, bool listed);
    Step restoreListedFile(const std::string &target, const std::string &source);
    bool moveToNextElement();

    FbbRecoveryTask &t;
    const int32_t id;
    std::deque<int64_t> &offsets;
    std::vector<ustring> &folders;
    const std::string root;
    const std::string rootName;
    int64_t rootOffset = -1;
    uint32_t rootContainer = 0;
    int32_t generation = 1;
    std::map<int32_t, ContainerEntry>::iterator entry;
    int64_t containerSize = 0;
    ustring rootDestination;
    // The folders the walk is inside, the root first.
    std::vector<OpenFolder> open;
    udirelemp element;
    int64_t size = 0;
    bool rootMade = false;
    int selectedOpen = 0; // selected folders among open
    bool cut = false;
};

bool FbbRecoveryTask::recoverContainerOffsets(int32_t id, std::deque<int64_t> &offsets,
                                              std::vector<ustring> &folders)
{
    OffsetWalk walk(*this, id, offsets, folders);
    if (!walk.settleContainer()) return false;
    std::sort(offsets.begin(), offsets.end());
    // Every return from here clears the stack: it never outlives the walk.
    dirStack.push_back(ustring(walk.rootName));
    bool ok = false;
    if (!walk.enterContainer(ok)) {
        dirStack.clear();
        return ok;
    }
    walk.openRoot();
    if (!walk.walkElements()) {
        dirStack.clear();
        return false;
    }
    return walk.endWalk();
}

// The root's place, the container's generation and size, and the root's
// destination; false after the message when one cannot be had.
bool FbbRecoveryTask::OffsetWalk::settleContainer()
{
    if (std::shared_ptr<location> loc = t.task.root.getdataloc()) {
        rootOffset = loc->abs_offset;
        rootContainer = loc->containerid;
    }
    if (t.options.multiRoot || t.options.keepExtension || t.containerTable.size() == 1 ||
        (t.metadata && t.metadata->get_version() == 3)) {
        auto found = t.containerTable.find(id);
        if (found == t.containerTable.end()) {
            FBB_PRINT(1, "Unable to obtain the container generation for container id %d", (int)id);
            return false;
        }
        generation = found->second.hasGeneration;
    }
    entry = t.containerTable.find(id);
    if (entry == t.containerTable.end()) {
        FBB_PRINT(1, "Unable to obtain the container size for container id %d", (int)id);
        return false;
    }
    containerSize = entry->second.size;
    if (!t.buildDestinationPath(ustring(root), rootDestination)) {
        FBB_PRINT(1,
                  "Unable to create the destination path for the element '%s'. The recovery operation is "
                  "unsuccessful.",
                  rootName.c_str());
        return false;
    }
    return true;
}

// The walk's first element: the container's start for a full backup, else
// the first listed offset that holds one. False, with ok the result of the
// recovery, when there is none to walk.
bool FbbRecoveryTask::OffsetWalk::enterContainer(bool &ok)
{
    if (offsets.empty()) {
        FBB_TRACE("No valid offsets are remaining in the container. Leaving the container with id '%d'",
                  (int)id);
        ok = true;
        return false;
    }
    if (generation < 1) {
        if (!t.seekElement(element, 0, size)) {
            FBB_PRINT(1,
                      "Unable to obtain the first element from the container with id '%d'. The recovery "
                      "operation is unsuccessful.",
                      (int)id);
            FBB_PRINT(
                1, "The container '%s' (id %d) of backup '%s' is damaged: its first element cannot be read.",
                entry->second.name.c_str(), (int)id, t.backup.backupTime.c_str());
            ok = false;
            return false;
        }
    } else if (!seekListed()) {
        ok = !t.failed && t.options.status == 0;
        return false;
    }
    return true;
}

// The root is the first folder the walk is inside. A container of a later
// generation is entered at its listed offsets, where each element's own
// recorded path names its folder.
void FbbRecoveryTask::OffsetWalk::openRoot()
{
    OpenFolder top;
    top.source = root;
    // A selected root has a rename mapping of its own (a flat recovery puts
    // it below the destination under its full path).
    const std::string rootPlain = slashEnded(rootDestination.tostdstring());
    top.destination = slashEnded(t.substituteSourcePrefix(ustring(rootPlain)).tostdstring());
    top.mapped = top.destination != rootPlain;
    open.push_back(top);
}

void FbbRecoveryTask::OffsetWalk::unclean()
{
    for (OpenFolder &f : open)
        f.clean = false;
}

// A listed offset the walk cannot read is kept only when the index
// records folders there; a listed file that cannot be read is lost.
void FbbRecoveryTask::OffsetWalk::dropOffset(int64_t offset)
{
    const size_t before = folders.size();
    if (t.metadata) t.metadata->collect_folders_at_offset(offset, (uint32_t)id, folders);
    if (folders.size() == before) {
        FBB_PRINT(1, "The element at offset %lld of the container with id '%d' cannot be read.",
                  (long long)offset, (int)id);
        t.failed = true;
        t.result.failedCount++;
        unclean();
    } else {
        // Its folders get their attributes once every container is walked.
        t.result.skippedCount++;
    }
}

// Moves to the first listed offset that holds an element; false when none is left.
bool FbbRecoveryTask::OffsetWalk::seekListed()
{
    while (!offsets.empty()) {
        const int64_t offset = offsets.front();
        if (containerSize > 0 && offset > containerSize) {
            FBB_TRACE("offset %lld is greater then container size: %lld ", (long long)offset,
                      (long long)containerSize);
        } else if (t.seekElement(element, offset, size)) {
            return true;
        }
        offsets.pop_front();
        dropOffset(offset);
    }
    FBB_TRACE("No valid offsets are remaining in the container. Leaving the container with id '%d'", (int)id);
    return false;
}

namespace
{

// True when path lies below folder (at a '/' boundary).
bool below(const std::string &path, const std::string &folder)
{
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (folder == "/" || path[folder.size()] == '/');
}

std::string childPath(const std::string &parent, const std::string &name)
{
    return parent + (parent == "/" ? "" : "/") + name;
}

} // namespace

// The source folder of an element: the folder the walk is in, or for an
// element reached by a jump its own recorded path. A container of a later
// generation leaves out the unchanged folders between a changed folder
// and a changed entry deeper inside it: there too the recorded path,
// lying below the folder the walk is in, names the element's folder.
bool FbbRecoveryTask::OffsetWalk::sourceFolderOf(const udirelemp &e, std::string &out)
{
    out = open.back().source;
    if (generation < 1) return true;
    const bool inside = open.size() > 1;
    upath recorded;
    if (!e->getpath51(recorded) || recorded.isempty()) return true;
    if (recorded.getimpl() == nullptr) return true;
    for (const ustring &c : recorded.getimpl()->elements())
        if (c == ustring(".") || c == ustring("..")) return inside;
    std::string full = trimTrailingSlashes(recorded.image('/').tostdstring());
    size_t slash = full.rfind('/');
    if (slash == std::string::npos) return true;
    std::string parent = slash == 0 ? std::string("/") : full.substr(0, slash);
    if (inside) {
        if (below(parent, out)) out = parent;
        return true;
    }
    // Only folders at or below the root are the backup's own.
    if (parent.compare(0, root.size(), root) != 0 ||
        (parent.size() > root.size() && root != "/" && parent[root.size()] != '/'))
        return false;
    out = parent;
    return true;
}

// The destination folder of a source folder, ending in '/', and whether
// the rename mapping is in it already.
bool FbbRecoveryTask::OffsetWalk::destinationOf(const std::string &source, std::string &out, bool &mapped)
{
    for (auto it = open.rbegin(); it != open.rend(); ++it)
        if (it->source == source && !it->destination.empty()) {
            out = it->destination;
            mapped = it->mapped;
            return true;
        }
    // A folder the container left out below an open folder lies where
    // that folder went (renamed or mapped alike).
    for (auto it = open.rbegin(); it + 1 != open.rend(); ++it)
        if (!it->destination.empty() && below(source, it->source)) {
            out = it->destination + source.substr(it->source.size() + 1) + "/";
            mapped = it->mapped;
            return true;
        }
    ustring d;
    if (!t.buildDestinationPath(ustring(source), d)) return false;
    out = slashEnded(d.tostdstring());
    mapped = false;
    return true;
}

// The mapping is applied once: a folder's contents follow the folder
// where it went, and a second pass would nest the mapped prefix again.
std::string FbbRecoveryTask::OffsetWalk::targetIn(const std::string &parent, bool mapped,
                                                  const std::string &name)
{
    return mapped ? parent + name : t.substituteSourcePrefix(ustring(parent + name)).tostdstring();
}

// A closed folder's attributes; while several containers are walked they
// wait until every container is done.
void FbbRecoveryTask::OffsetWalk::settle(const udirelemp &closing, const std::string &folder,
                                         const std::string &source)
{
    t.closedSources.insert(source);
    if (t.deferFolderAttributes) {
        t.settledFolders[folder] = closing;
    } else if (!t.restoreElementAttributes(closing, ustring(folder))) {
        // Named by the step that failed; the folder does not come back as it was.
        t.failed = true;
        t.result.failedCount++;
    }
}

// An element that did not come back: false when that ends the recovery,
// true when a file-level recovery goes on without it.
bool FbbRecoveryTask::OffsetWalk::failedPath(const std::string &path, const std::string &why)
{
    unclean();
    if (!t.options.fileLevel) {
        FBB_PRINT(1, "Unable to recover the element '%s': %s. The recovery operation is unsuccessful.",
                  path.c_str(), why.c_str());
        std::string text =
            "Unable to recover the element " + path + ". The recovery operation is unsuccessful.";
        t.fillAlert("ARF0012", {{"objectName", path.c_str()},
                                {"backupTime", t.backup.backupTime.c_str()},
                                {"errString", text.c_str()}});
        return false;
    }
    FBB_PRINT(1, "Unable to recover the element '%s': %s. Continuing with the recovery operation.", path.c_str(),
              why.c_str());
    std::string text = "Unable to perform FLR for " + path + " reason : " + why;
    t.fillAlert("ARF0007", {{"backupTime", t.backup.backupTime.c_str()},
                            {"targetPath", path.c_str()},
                            {"errString", text.c_str()}});
    t.failed = true;
    return true;
}

// 1 the folder was made; 0 not, and the recovery goes on; -1 not, and it ends.
int FbbRecoveryTask::OffsetWalk::makeFolder(const std::string &target, const std::string &name)
{
    if (t.createDirectory(ustring(target))) return 1;
    FBB_TRACE("create dir %s failed.", target.c_str());
    if (!t.options.fileLevel) {
        t.fillAlert("ARF0035", {{"fileOrDirName", name.c_str()},
                                {"targetPath", target.c_str()},
                                {"errString", "Directory creation failed"}});
        return -1;
    }
    t.failed = true;
    return 0;
}

// The element's data read past; a container that cannot give them is cut.
FbbRecoveryTask::OffsetWalk::Step FbbRecoveryTask::OffsetWalk::skipData()
{
    if (size > 0 && !t.skipElementData(element, size)) {
        cut = true;
        return Step::end;
    }
    return Step::next;
}

// Walks from the first element on; false when the recovery fails at once.
bool FbbRecoveryTask::OffsetWalk::walkElements()
{
    for (;;) {
        const Step step = restoreElementAt();
        if (step == Step::fail) return false;
        if (step == Step::end) return true;
        if (!moveToNextElement()) return true;
    }
}

// The element the walk is at, restored when listed, and counted.
FbbRecoveryTask::OffsetWalk::Step FbbRecoveryTask::OffsetWalk::restoreElementAt()
{
    if (Quit) {
        t.result.status = "CANCELED";
        return Step::fail;
    }
    const int64_t at = offsetOf(element);
    bool listed = false;
    if (!offsets.empty() && offsets.front() == at) {
        offsets.pop_front();
        listed = true;
    }
    const std::string name = element->getname().tostdstring();
    // What became of a listed element: 1 restored, 2 failed, 0 neither.
    // A file settles its own count; its restore moves element on.
    int outcome = 0;
    const bool isFileElement = !element->isdir() && element->isDescend();
    const bool isRoot = element->isdir() && element->isDescend() &&
                        ((generation < 1 && open.size() == 1 && !rootMade) ||
                         (at == rootOffset && (uint32_t)id == rootContainer && name == rootName));
    Step step = Step::next;
    if (element->isdir() && element->isAscend())
        step = closeFolder();
    else if (element->isdir() && !element->isDescend())
        step = refuseInvalidFolder(name, listed);
    else if (isRoot)
        step = makeRoot(listed, outcome);
    else if (element->isdir())
        step = openFolderAt(name, at, listed, outcome);
    else if (element->isDescend())
        step = restoreFileAt(name, at, listed);
    if (step != Step::next) return step;
    if (listed && !isFileElement) {
        if (outcome == 1)
            t.result.restoredCount++;
        else if (outcome == 2)
            t.result.failedCount++;
        else
            t.result.skippedCount++;
    }
    return Step::next;
}

// A folder's close: the folder the walk leaves, a folder above a jump, or the root.
FbbRecoveryTask::OffsetWalk::Step FbbRecoveryTask::OffsetWalk::closeFolder()
{
    if (open.size() > 1) {
        OpenFolder closed = open.back();
        open.pop_back();
        if (closed.selected) {
            selectedOpen--;
            if (!closed.destination.empty())
                settle(element, trimTrailingSlashes(closed.destination), closed.source);
            if (closed.clean) t.restoredSources.insert(closed.source);
        }
        if (t.dirStack.size() > 1) t.dirStack.pop_back();
    } else if (generation >= 1 && !offsets.empty()) {
        // A folder above an element reached by a jump closes; the
        // listed offsets go on from here.
        if (open.front().selected) {
            open.front().selected = false;
            selectedOpen--;
        }
    } else {
        return closeRoot();
    }
    return Step::next;
}

// The root's close ends a container read from its start: what follows must
// be the stream's terminator, or the container was cut and the close itself
// may be damaged.
FbbRecoveryTask::OffsetWalk::Step FbbRecoveryTask::OffsetWalk::closeRoot()
{
    if (generation < 1) {
        udirelemp after;
        fileoffset got = 0;
        const int rc = t.current->getobj(after, got);
        if ((rc == ucontainer::err_endofstream && !container_ends_whole(t.current, containerSize)) ||
            (rc != 0 && rc != ucontainer::err_endofstream)) {
            cut = true;
            return Step::end;
        }
    }
    if (open.front().selected && rootMade) {
        settle(element, trimTrailingSlashes(open.front().destination), open.front().source);
        if (open.front().clean) t.restoredSources.insert(open.front().source);
    }
    // Listed offsets after the root's end hold no element of it.
    while (!offsets.empty()) {
        const int64_t after = offsets.front();
        offsets.pop_front();
        dropOffset(after);
    }
    return Step::end; // the root folder closed
}

FbbRecoveryTask::OffsetWalk::Step FbbRecoveryTask::OffsetWalk::refuseInvalidFolder(const std::string &name,
                                                                                   bool listed)
{
    FBB_PRINT(1, "The state of the object '%s' is invalid. The recovery operation is unsuccessful.",
              name.c_str());
    t.fillAlert("ARF0011", {{"objectName", name.c_str()}, {"backupTime", t.backup.backupTime.c_str()}});
    if (listed) t.result.failedCount++;
    return Step::fail;
}

// The root's folder is the destination itself.
FbbRecoveryTask::OffsetWalk::Step FbbRecoveryTask::OffsetWalk::makeRoot(bool listed, int &outcome)
{
    if (!rootMade) {
        FBB_TRACE("buildDestinationPath root_name = %s", rootName.c_str());
        const int made = makeFolder(open.front().destination, rootName);
        if (made < 0) {
            if (listed) t.result.failedCount++;
            return Step::fail;
        }
        rootMade = made > 0;
        if (!rootMade) unclean();
    }
    outcome = rootMade ? 1 : 2;
    if (listed && !open.front().selected && rootMade) {
        open.front().selected = true;
        selectedOpen++;
    }
    return Step::next;
}

// A folder below the root: restored when listed and selected, and entered.
FbbRecoveryTask::OffsetWalk::Step
FbbRecoveryTask::OffsetWalk::openFolderAt(const std::string &name, int64_t at, bool &listed, int &outcome)
{
    if (!safeElementName(ustring(name))) {
        t.failElement(ustring(name), "not a file name");
        return Step::fail;
    }
    std::string parentSource;
    if (!sourceFolderOf(element, parentSource)) {
        t.failElement(ustring(name), "not a path of the backup");
        return Step::fail;
    }
    OpenFolder folder;
    folder.source = childPath(parentSource, name);
    if (listed && !t.isSelectedSource(folder.source)) {
        t.refuseUnselected(folder.source, at, id);
        listed = false;
    }
    std::string parent;
    bool parentMapped = false;
    if (listed && destinationOf(parentSource, parent, parentMapped)) {
        const Step step = restoreListedFolder(folder, parent, parentMapped, name, outcome);
        if (step != Step::next) return step;
    } else if (listed) {
        outcome = 2;
        if (!failedPath(name, "the destination cannot be made")) {
            t.result.failedCount++;
            return Step::fail;
        }
    }
    if (!element->islink()) {
        if (folder.selected) selectedOpen++;
        open.push_back(folder);
        t.dirStack.push_back(ustring(name));
    }
    return Step::next;
}

// A listed folder (or link to one) made below its parent's destination,
// renamed around a folder already there unless the options overwrite.
FbbRecoveryTask::OffsetWalk::Step
FbbRecoveryTask::OffsetWalk::restoreListedFolder(OpenFolder &folder, const std::string &parent,
                                                 bool parentMapped, const std::string &name, int &outcome)
{
    std::string target = targetIn(parent, parentMapped, name);
    folder.mapped = parentMapped || target != parent + name;
    if (element->islink()) {
        if (t.restoreElement(ustring(target), element, size)) {
            outcome = 1;
            t.restoredSources.insert(folder.source);
        } else {
            outcome = 2;
            if (!failedPath(target, "the link cannot be made")) {
                t.result.failedCount++;
                return Step::fail;
            }
        }
        return Step::next;
    }
    const bool renamed = !t.options.overwrite && t.isFolderAt(target);
    if (renamed) {
        target = renamedPath(t.backup.backupTime, t.options, ustring(target)).tostdstring();
        t.result.keptCount++;
    }
    const int made = makeFolder(target, name);
    if (renamed && made > 0) t.result.noteRenamed(target);
    if (made < 0) {
        t.result.failedCount++;
        return Step::fail;
    }
    if (made > 0) {
        folder.destination = slashEnded(target);
        folder.selected = true;
        t.result.folderCount++;
        outcome = 1;
    } else {
        unclean();
        outcome = 2;
    }
    return Step::next;
}

// A file: restored when listed and selected, else its data read past.
FbbRecoveryTask::OffsetWalk::Step FbbRecoveryTask::OffsetWalk::restoreFileAt(const std::string &name,
                                                                             int64_t at, bool listed)
{
    std::string parentSource, parent;
    bool parentMapped = false;
    if (listed && safeElementName(ustring(name)) && sourceFolderOf(element, parentSource) &&
        !t.isSelectedSource(childPath(parentSource, name))) {
        t.refuseUnselected(childPath(parentSource, name), at, id);
        return skipData();
    }
    if (listed && safeElementName(ustring(name)) && sourceFolderOf(element, parentSource) &&
        destinationOf(parentSource, parent, parentMapped))
        return restoreListedFile(targetIn(parent, parentMapped, name), childPath(parentSource, name));
    if (listed) {
        t.result.failedCount++;
        if (!failedPath(name, "not a file name")) return Step::fail;
    }
    return skipData();
}

// A listed file restored at target; source is its path in the backup.
FbbRecoveryTask::OffsetWalk::Step FbbRecoveryTask::OffsetWalk::restoreListedFile(const std::string &target,
                                                                                 const std::string &source)
{
    ustring written;
    if (!t.prepareFileDestination(ustring(target), written)) {
        t.result.failedCount++;
        if (!failedPath(target, "the file's folder cannot be made")) return Step::fail;
        return skipData();
    }
    if (!t.restoreElement(written, element, size)) {
        t.result.failedCount++;
        if (Quit) {
            t.result.status = "CANCELED";
            return Step::fail;
        }
        // The step that failed says why; errno may be long past it.
        const std::string why = !t.elementFailure.empty() ? t.elementFailure : std::string(kp_strerror(errno));
        if (!failedPath(target, why)) return Step::fail;
        t.options.status = 0; // the next element is judged on its own
    } else if (t.options.status == 0) {
        t.result.fileCount++;
        t.result.restoredCount++;
        t.restoredSources.insert(source);
    } else {
        // Its data came back, not all it carried (named by the step that
        // failed): this entry fails, and the next is judged on its own.
        t.result.failedCount++;
        t.failed = true;
        unclean();
        t.options.status = 0;
    }
    return Step::next;
}

// On to the next element: the next listed one when nothing selected is
// open, else the container's next. False when the walk ends.
bool FbbRecoveryTask::OffsetWalk::moveToNextElement()
{
    if (offsets.empty() && selectedOpen == 0) {
        FBB_TRACE("No valid offsets are remaining in the container. Leaving the container with id '%d'",
                  (int)id);
        return false;
    }
    t.progressTick();
    if (generation >= 1 && selectedOpen == 0) {
        // Nothing selected is open: straight on to the next listed element.
        open.resize(1);
        while (t.dirStack.size() > 1)
            t.dirStack.pop_back();
        return seekListed();
    }
    fileoffset got = 0;
    element = udirelemp(); // getobj fills only an empty handle
    int rc = t.current->getobj(element, got);
    if (rc != 0 || element.isnull()) {
        if (rc != 0 && rc != ucontainer::err_endofstream)
            FBB_TRACE(
                "restdata::read_data_from_ucontainer: processing ucontainer, problem calling getobj: %s ",
                ucontainer_errortext(rc).c_str());
        else
            FBB_TRACE("DE is null");
        cut = true;
        return false;
    }
    size = got;
    // Listed offsets the walk has passed hold no element of their own.
    const int64_t now = offsetOf(element);
    while (!offsets.empty() && now >= 0 && offsets.front() < now) {
        const int64_t passed = offsets.front();
        offsets.pop_front();
        dropOffset(passed);
    }
    return true;
}

// The walk's result: a cut container fails with its alert.
bool FbbRecoveryTask::OffsetWalk::endWalk()
{
    t.dirStack.clear();
    if (cut) {
        // Elements the index lists that the container did not yield are lost, not restored.
        unclean();
        const std::string text = "The container '" + entry->second.name.tostdstring() + "' (id " +
                                 std::to_string(id) + ") of backup '" + t.backup.backupTime.tostdstring() +
                                 "' is damaged: it ends before its listed elements.";
        FBB_PRINT(1, "%s", text.c_str());
        t.fillAlert("ARF0012", {{"objectName", rootName.c_str()},
                                {"backupTime", t.backup.backupTime.c_str()},
                                {"errString", text.c_str()}});
        return false;
    }
    return !t.failed && t.options.status == 0;
}

FbbRecoveryTask::DeferredFolders::DeferredFolders(FbbRecoveryTask &t) : task(t)
{
    // One container is walked in its own order, each folder closing after
    // its entries: nothing to keep.
    task.deferFolderAttributes = task.containerTable.size() > 1;
}

FbbRecoveryTask::DeferredFolders::~DeferredFolders()
{
    task.settleFolderAttributes();
    task.deferFolderAttributes = false;
}

void FbbRecoveryTask::settleFolderAttributes()
{
    std::vector<std::pair<size_t, std::string>> order;
    for (const auto &f : settledFolders)
        order.emplace_back((size_t)std::count(f.first.begin(), f.first.end(), '/'), f.first);
    std::sort(order.begin(), order.end(), [](const auto &a, const auto &b) {
        return a.first != b.first ? a.first > b.first : a.second > b.second;
    });
    for (const auto &o : order)
        if (!restoreElementAttributes(settledFolders[o.second], ustring(o.second))) {
            FBB_TRACE("Unable to set the attributes of the folder '%s'.", o.second.c_str());
            failed = true;
            result.failedCount++;
        }
    settledFolders.clear();
}

bool FbbRecoveryTask::settleMadeFolders()
{
    if (!metadata) return true;
    // The backup's path of a destination folder, where the destination keeps the backup's hierarchy.
    const std::string top = options.targetPath.tostdstring();
    const bool inPlace = options.restoreToSource;
    const bool below = options.fileLevel && options.keepHierarchy && !inPlace && !top.empty();
    if (!inPlace && !below) return true;
    std::string prefix = top;
    while (prefix.size() > 1 && prefix.back() == '/')
        prefix.pop_back();
    bool ok = true;
    // Deepest first, as the walks close folders.
    std::vector<std::string> made(folderChain.made.begin(), folderChain.made.end());
    std::stable_sort(made.begin(), made.end(), [](const std::string &a, const std::string &b) {
        return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    folderChain.made.clear();
    folderChain.track = false;
    for (const std::string &dest : made) {
        std::string source = dest;
        if (below) {
            if (dest.compare(0, prefix.size(), prefix) != 0 || dest.size() <= prefix.size() ||
                dest[prefix.size()] != '/')
                continue;
            source = dest.substr(prefix.size());
        }
        // A selected folder, or one below it, comes back with its own record from the walk; one
        // above the backup's top has no record and stays root's.
        const std::string root = rootPath.tostdstring();
        if (isSelectedSource(source) || source.compare(0, root.size(), root) != 0 ||
            (source.size() > root.size() && root != "/" && source[root.size()] != '/'))
            continue;
        location loc;
        // A folder above the backup's top has no record: it stays root's.
        if (!metadata->lookup_by_path(upath(ustring(source.c_str())), loc)) continue;
        if (containerTable.count((int32_t)loc.containerid) == 0) continue;
        udirelemp element;
        int64_t size = 0;
        if (!elementAt((int32_t)loc.containerid, loc.abs_offset, element, size) || element.isnull() ||
            !element->isdir() || element->islink() ||
            !restoreElementAttributes(element, ustring(dest.c_str()))) {
            FBB_PRINT(1, "Unable to restore the attributes for path %s.", dest.c_str());
            ok = false;
        }
    }
    return ok;
}

bool FbbRecoveryTask::queryRootElements(const std::function<bool()> &query)
{
    try {
        if (!query()) {
            FBB_PRINT(1,
                      "Unable to fetch the root element from the backup metadata. The recovery operation is "
                      "unsuccessful.");
            return false;
        }
    } catch (const Exception &e) {
        FBB_PRINT(
            1,
            "Exception: Unable to query metadata for root element. Exception msg: %s (%d). The recovery "
            "operation is unsuccessful.",
            e.what(), e.errcode());
        return false;
    }
    return true;
}

void FbbRecoveryTask::closeContainerWalk(int32_t id, int64_t indexedSize, bool resize,
                                         const std::vector<ustring> &folders,
                                         std::map<int32_t, std::vector<ustring>> &pending)
{
    uint64_t bytes = 0, time = 0;
    if (container_file_stats(current, bytes, time)) {
        result.progressedBytes += bytes;
        if (resize) result.sizeEstimate += bytes - (uint64_t)indexedSize;
    }
    if (!folders.empty()) pending[id] = folders;
    dirStack.clear();
    nameList.clear();
}

bool FbbRecoveryTask::recoverChunkedBackup()
{
    if (containerTable.empty()) {
        FBB_PRINT(1, "Unable to initialize the backup containers. The recovery operation is unsuccessful.");
        return false;
    }
    FBB_TRACE("Performing recovery on a chunked backup.");
    DeferredFolders deferred(*this);
    std::map<uint32_t, DIRELEM> roots;
    if (!queryRootElements([&] { return metadata && metadata->get_root_elements(roots) && !roots.empty(); }))
        return false;
    std::map<int32_t, std::vector<ustring>> pending;
    for (auto it = containerTable.rbegin(); it != containerTable.rend(); ++it) {
        if (!settleWholeBackupRoot(roots)) return false;
        if (it->second.container.isnull() && !openContainer(it->first)) return false;
        current = it->second.container;
        walkWholeContainer(it->first, it->second, pending);
        if (Quit) {
            result.status = "CANCELED";
            return false;
        }
    }
    return finishWholeBackup(pending);
}

bool FbbRecoveryTask::settleWholeBackupRoot(const std::map<uint32_t, DIRELEM> &roots)
{
    if (!options.containerStatistics) {
        task.root = roots.begin()->second;
        uint64_t total = 0;
        metadata->get_total_size(total);
        result.sizeEstimate = total;
    }
    // The terminal's total is the files' data, which is what the restore writes.
    uint64_t data = 0;
    writeTotal = metadata->get_asset_size(data) ? data : 0;
    rootPath = rootPathOf(task.root);
    if (!options.containerStatistics) {
        ustring target;
        if (!validateRestoreTarget(task.root, target)) {
            FBB_PRINT(
                1,
                "The destination '%s' is not a valid restore target location. The recovery operation is "
                "unsuccessful.",
                options.targetPath.c_str());
            fillAlert("ARF0004", {{"backupTime", task.backup.backupTime.c_str()},
                                  {"locationPath", options.targetPath.c_str()}});
            return false;
        }
    }
    return true;
}

void FbbRecoveryTask::walkWholeContainer(int32_t id, const ContainerEntry &entry,
                                         std::map<int32_t, std::vector<ustring>> &pending)
{
    std::deque<int64_t> offsets;
    {
        // Moved over one by one: the list takes four times the memory.
        std::list<int64_t> listed;
        metadata->get_container_offsets((uint32_t)id, listed);
        for (; !listed.empty(); listed.pop_front())
            offsets.push_back(listed.front());
    }
    if (offsets.empty()) {
        FBB_TRACE("No valid offsets found in container id '%d'. Skipping it from recovery. ", (int)id);
        const uint64_t csize = entry.size > 0 ? (uint64_t)entry.size : 0;
        result.sizeEstimate = result.sizeEstimate > csize ? result.sizeEstimate - csize : 0;
        return;
    }
    result.askedCount += offsets.size();
    std::vector<ustring> folders;
    if (!recoverContainerOffsets(id, offsets, folders)) {
        FBB_PRINT(1,
                  "Unable to complete the recovery process for '%s' for container id %d. Failing the "
                  "operation.",
                  rootPath.c_str(), (int)id);
        failed = true;
    }
    closeContainerWalk(id, entry.size, true, folders, pending);
    if (!failed) FBB_PRINT(3, "successfully completed recovery for root_name = %s", rootPath.c_str());
}

bool FbbRecoveryTask::finishWholeBackup(std::map<int32_t, std::vector<ustring>> &pending)
{
    settleFolderAttributes();
    if (!pending.empty() && !restoreFolderAttributes(pending)) {
        FBB_PRINT(1, "Unable to restore the folder attributes.");
        return false;
    }
    if (failed)
        nameNotRestored(trimTrailingSlashes(rootPath.tostdstring()));
    else if (nameUnreached(trimTrailingSlashes(rootPath.tostdstring())) > 0)
        failed = true;
    return !failed;
}

// Selected when the path or a folder above it was: the path itself, each
// prefix that ends before one of its slashes, and "/" are looked up, so a
// walk of every entry costs its depth in look-ups, not the list's length.
bool FbbRecoveryTask::isSelectedSource(const std::string &path) const
{
    if (selectedSources.empty()) return true;
    const auto selected = [this](std::string_view s) {
        const auto at = std::lower_bound(selectedSources.begin(), selectedSources.end(), s,
                                         [](const std::string &a, std::string_view b) { return a < b; });
        return at != selectedSources.end() && *at == s;
    };
    const std::string_view p(path);
    if (selected(p)) return true;
    if (p.size() > 1 && p[0] == '/' && selected("/")) return true;
    for (size_t slash = p.find('/'); slash != std::string_view::npos; slash = p.find('/', slash + 1))
        if (selected(p.substr(0, slash))) return true;
    return false;
}

void FbbRecoveryTask::refuseUnselected(const std::string &path, int64_t offset, int32_t id)
{
    const std::string text = "A metadata record of backup '" + backup.backupTime.tostdstring() +
                             "' is damaged: it leads to offset " + std::to_string(offset) + " of container " +
                             std::to_string(id) + ", where the entry '" + path +
                             "' lies, which was not selected; it is not restored.";
    FBB_PRINT(1, "%s", text.c_str());
    fillAlert("ARF0007", {{"backupTime", backup.backupTime.c_str()},
                          {"targetPath", path.c_str()},
                          {"errString", text.c_str()}});
    result.failedCount++;
    failed = true;
}

size_t FbbRecoveryTask::nameUnreached(const std::string &top)
{
    std::vector<std::pair<std::string, bool>> entries;
    try {
        if (!metadata) return 0;
        location loc;
        if (metadata->lookup_by_path(upath(ustring(top.c_str())), loc)) entries.emplace_back(top, true);
        if (!metadata->entries_below(upath(ustring(top.c_str())), entries)) return 0;
    } catch (const Exception &e) {
        FBB_TRACE("Unable to list the entries below '%s': %s (%d).", top.c_str(), e.what(), e.errcode());
        return 0;
    } catch (...) { // a listing that fails in any way names nothing
        FBB_TRACE("Unable to list the entries below '%s'.", top.c_str());
        return 0;
    }
    std::sort(entries.begin(), entries.end());
    std::set<std::string> parents;
    for (const auto &entry : entries)
        parents.insert(entry.first.substr(0, entry.first.rfind('/')));
    size_t named = 0;
    for (const auto &entry : entries) {
        if (restoredSources.count(entry.first) != 0 || (entry.second && parents.count(entry.first) != 0))
            continue;
        // An entry indexed without data (skipped by its backup) has nothing to restore.
        location loc;
        bool recorded = false;
        try {
            recorded =
                metadata->lookup_by_path(upath(ustring(entry.first.c_str())), loc) && loc.containerid != 0;
        } catch (...) { // an entry that cannot be looked up is kept, as if recorded
            recorded = true;
        }
        if (!recorded) continue;
        const std::string text =
            "The entry '" + entry.first + "' of backup '" + backup.backupTime.tostdstring() +
            "' is not restored: its metadata record is damaged and leads to no data of it.";
        FBB_PRINT(1, "%s", text.c_str());
        if (named == 0)
            fillAlert("ARF0012", {{"objectName", entry.first.c_str()},
                                  {"backupTime", backup.backupTime.c_str()},
                                  {"errString", text.c_str()}});
        named++;
    }
    return named;
}

FbbRecoveryTask::SourceSet::key FbbRecoveryTask::SourceSet::keyOf(const std::string &path)
{
    // FNV-1a beside the library's string hash: two unrelated 64-bit hashes.
    uint64_t h = 14695981039346656037ull;
    for (const char c : path)
        h = (h ^ (unsigned char)c) * 1099511628211ull;
    return key(h, (uint64_t)std::hash<std::string>()(path));
}

void FbbRecoveryTask::SourceSet::insert(const std::string &path)
{
    keys.push_back(keyOf(path));
}

bool FbbRecoveryTask::SourceSet::count(const std::string &path)
{
    if (sorted != keys.size()) {
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        keys.shrink_to_fit();
        sorted = keys.size();
    }
    return std::binary_search(keys.begin(), keys.end(), keyOf(path));
}

void FbbRecoveryTask::nameNotRestored(const std::string &top)
{
    if (restoredSources.count(top) != 0) return;
    std::vector<std::pair<std::string, bool>> below;
    try {
        if (metadata && !metadata->entries_below(upath(ustring(top.c_str())), below)) below.clear();
    } catch (const Exception &e) {
        FBB_TRACE("Unable to list the entries below '%s': %s (%d).", top.c_str(), e.what(), e.errcode());
    } catch (...) { // as in nameUnreached: a failed listing names nothing
        FBB_TRACE("Unable to list the entries below '%s'.", top.c_str());
    }
    std::sort(below.begin(), below.end());
    // A folder is named only when nothing is recorded below it: its files name it.
    std::set<std::string> parents;
    for (const auto &entry : below)
        parents.insert(entry.first.substr(0, entry.first.rfind('/')));
    std::vector<std::string> named;
    for (const auto &entry : below)
        if (restoredSources.count(entry.first) == 0 && !(entry.second && parents.count(entry.first) != 0))
            named.push_back(entry.first);
    // A top folder the walk closed came back itself: the entries below it
    // that did not are named, not it.
    if (named.empty() || closedSources.count(top) == 0)
        FBB_PRINT(1, "The entry '%s' of backup '%s' is not restored.", top.c_str(),
                  backup.backupTime.c_str());
    for (const std::string &entry : named)
        FBB_PRINT(1, "The entry '%s' of backup '%s' is not restored.", entry.c_str(),
                  backup.backupTime.c_str());
}

// The state of one recovery of selected paths: what the index found of
// them, where each container's listed offsets are, and what is left over.
struct FbbRecoveryTask::SelectedFiles {
    explicit SelectedFiles(std::vector<upath> &asked) : paths(asked) {}

    std::vector<upath> &paths; // the paths asked for; then those not found
    std::map<uint32_t, DIRELEM> roots;
    std::vector<upath> links;
    file_index_selection chosen;
    file_index_container_offsets selection;
    // Every entry asked for that does not come back is named at the end.
    std::vector<std::string> notFound;
    bool older = false; // a backup of metadata version 3
    std::map<int32_t, std::vector<ustring>> pending;
};

bool FbbRecoveryTask::recoverSelectedFiles(std::vector<upath> &paths)
{
    DeferredFolders deferred(*this);
    if (containerTable.empty() || !metadata) {
        FBB_PRINT(1, "Unable to initialize the backup containers. The recovery operation is unsuccessful.");
        return false;
    }
    SelectedFiles s(paths);
    // The folders made on the way to the selected entries get their records' attributes at the end.
    folderChain.track = true;
    folderChain.made.clear();
    if (!queryRootElements([&] {
            return options.multiRoot ? metadata->get_root_elements(s.roots)
                                     : metadata->get_root_element(task.root);
        }))
        return false;
    if (!options.multiRoot && !settleSelectionRoot()) return false;
    if (!metadata->create_parent_id_index())
        FBB_TRACE("Failed to create parent_id index on metadata, FLR query performance may be degraded.");
    findSelectedEntries(s);
    if (!mapSelectedDestinations(s)) return false;
    estimateSelectedSize(s);
    for (auto &c : s.selection) {
        if (Quit) break;
        const ContainerWalkEnd end = walkSelectedContainer(s, c.first, c.second);
        if (end == ContainerWalkEnd::fail) return false;
        if (end == ContainerWalkEnd::stop) break;
    }
    if (is_oruvel_backup() && !s.links.empty() &&
        !createP2PSymbolicLinks(s.links, options.symlinkMap, backup.assetName))
        failed = true;
    if (Quit) {
        result.status = "CANCELED";
        return false;
    }
    return finishSelectedFiles(s);
}

bool FbbRecoveryTask::settleSelectionRoot()
{
    rootPath = rootPathOf(task.root);
    if (options.targetPath.empty()) {
        FBB_PRINT(2, "No destination location received for performing recovery. Setting it to source '%s'",
                  rootPath.c_str());
        options.targetPath = rootPath;
        options.restoreToSource = true;
    }
    ustring target;
    if (!validateRestoreTarget(task.root, target)) {
        FBB_PRINT(1,
                  "The destination '%s' is not a valid restore target location. The recovery operation is "
                  "unsuccessful.",
                  options.targetPath.c_str());
        return false;
    }
    return true;
}

void FbbRecoveryTask::findSelectedEntries(SelectedFiles &s)
{
    metadata->find_selected_elements(s.paths, s.links, s.chosen, s.selection, result.sizeEstimate, false,
                                     is_oruvel_backup());
    // The selected entries' data, before the containers' share is added for the published progress.
    writeTotal = result.sizeEstimate;
    for (const upath &p : s.paths)
        s.notFound.push_back(trimTrailingSlashes(p.image('/').tostdstring()));
    if (!s.paths.empty()) {
        FBB_PRINT(1, "Some of the files are not found, number of files not restored = %lu.",
                  (unsigned long)s.paths.size());
        // The count alone leaves the user to guess which line of the list missed.
        for (const std::string &p : s.notFound)
            FBB_PRINT(1, "The entry '%s' is not found in backup '%s'.", p.c_str(), backup.backupTime.c_str());
        FBB_TRACE("List of files not restored are: ");
        for (const upath &p : s.paths)
            FBB_TRACE("%s ", p.image('/').c_str());
        failed = true;
    }
    selectedSources.clear();
    selectedSources.reserve(s.chosen.size());
    for (const auto &c : s.chosen)
        selectedSources.push_back(trimTrailingSlashes(c.first.image('/').tostdstring()));
    std::sort(selectedSources.begin(), selectedSources.end());
    selectedSources.erase(std::unique(selectedSources.begin(), selectedSources.end()), selectedSources.end());
    selectedSources.shrink_to_fit();
}

bool FbbRecoveryTask::mapSelectedDestinations(const SelectedFiles &s)
{
    // Each path is copied once, in place: a long selection is not copied again as the list grows.
    std::vector<ListEntry> list;
    list.reserve(s.chosen.size());
    for (const auto &c : s.chosen) {
        list.emplace_back();
        list.back().path = c.first;
        list.back().isDirectory = c.second ? 1 : 0;
    }
    bool mapped = true;
    if (!options.keepHierarchy || options.restoreToSource)
        mapped = buildFlatRenameMappings(list);
    else if (!options.overwrite)
        mapped = buildHierarchyRenameMappings(list);
    if (!mapped) {
        FBB_PRINT(
            1, "Unable to create the rename path mappings for performing recovery. Failing the operation.");
        return false;
    }
    return true;
}

void FbbRecoveryTask::estimateSelectedSize(SelectedFiles &s)
{
    uint64_t selectedSize = 0;
    for (const auto &c : s.selection) {
        auto found = containerTable.find((int32_t)c.first);
        if (found != containerTable.end() && found->second.size > 0)
            selectedSize += (uint64_t)found->second.size;
    }
    s.older = metadata->get_version() == 3;
    if (s.older)
        result.sizeEstimate = selectedSize;
    else
        result.sizeEstimate += selectedSize * 5 / 100;

    for (const auto &c : s.selection)
        result.askedCount += c.second.size();
}

void FbbRecoveryTask::nameLostSelections(const SelectedFiles &s)
{
    for (const std::string &p : s.notFound)
        FBB_PRINT(1, "The entry '%s' of backup '%s' is not restored.", p.c_str(), backup.backupTime.c_str());
    for (const auto &c : s.chosen)
        nameNotRestored(trimTrailingSlashes(c.first.image('/').tostdstring()));
}

FbbRecoveryTask::ContainerWalkEnd FbbRecoveryTask::walkSelectedContainer(SelectedFiles &s, uint32_t container,
                                                                         file_index_offsets &listed)
{
    const int32_t id = (int32_t)container;
    if (options.multiRoot) {
        auto r = s.roots.find(container);
        task.root = r != s.roots.end() ? r->second : DIRELEM();
        rootPath = rootPathOf(task.root);
    }
    auto found = containerTable.find(id);
    if (found == containerTable.end() || (found->second.container.isnull() && !openContainer(id))) {
        FBB_PRINT(1, "Unable to initialize container id %d. The recovery operation is unsuccessful.",
                  (int)id);
        nameLostSelections(s);
        return ContainerWalkEnd::fail;
    }
    current = found->second.container;
    std::deque<int64_t> offsets = listed.take();
    if (offsets.empty()) {
        FBB_TRACE("No valid offsets found in container id %d. Skipping it from recovery. ", (int)id);
        return ContainerWalkEnd::next;
    }
    std::vector<ustring> folders;
    if (!recoverContainerOffsets(id, offsets, folders)) {
        if (Quit) return ContainerWalkEnd::stop;
        FBB_PRINT(1, "Unable to perform file level recovery of some elements for '%s' from container id %d.",
                  rootPath.c_str(), (int)id);
        std::string text = std::string("Unable to perform FLR for reason : ") + kp_strerror(errno);
        fillAlert("ARF0007", {{"backupTime", backup.backupTime.c_str()},
                              {"targetPath", options.targetPath.c_str()},
                              {"errString", text.c_str()}});
        failed = true;
    }
    closeContainerWalk(id, found->second.size, s.older, folders, s.pending);
    return ContainerWalkEnd::next;
}

bool FbbRecoveryTask::finishSelectedFiles(SelectedFiles &s)
{
    settleFolderAttributes();
    if (!s.pending.empty() && !restoreFolderAttributes(s.pending)) {
        FBB_PRINT(1, "Unable to restore the folder attributes.");
        nameLostSelections(s);
        return false;
    }
    // What is left of the folders made are those on the way to the selected entries.
    if (!settleMadeFolders()) failed = true;
    if (!failed) {
        size_t unreached = 0;
        // A file that came back has nothing below it to name (the selection
        // goes below folders only): its two look-ups in the index are spared.
        for (const auto &c : s.chosen) {
            const std::string top = trimTrailingSlashes(c.first.image('/').tostdstring());
            if (!c.second && restoredSources.count(top) != 0) continue;
            unreached += nameUnreached(top);
        }
        if (unreached > 0) failed = true;
    } else {
        nameLostSelections(s);
    }
    return !failed;
}
