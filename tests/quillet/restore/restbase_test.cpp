// The restore base's handling of elements that were reparse points: real
// symbolic links made in a private folder, targets kept below the
// destination, and the restore modes.
#include "quillet/base/platerror.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/reparse.h"
#include "quillet/options/uapp.h"
#include "quillet/restore/restbase.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/outputcapture.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using kptest::outputcapture;

// Runs restbase on real files in a private folder and checks return values, messages and what
// lstat, readlink and readdir then find on disk. linkelement builds an element as a backup would
// hold it, and HandleReparsePoint, restorelink, placebelow or the hard link methods act on it
// below "dest". Many cases try to leave the destination by an absolute path, by ".." or through a
// planted link, and "outside" must come through unchanged. Restore options and tracing are
// process-wide, so a test makes its restorefolders first and changes them afterwards.
hashcode hashof(unsigned char fill)
{
    unsigned char b[20];
    memset(b, fill, sizeof b);
    return hashcode(b);
}

// A private folder with a destination "dest" (holding "links") and a
// neighbour "outside" that nothing may touch.
struct restorefolders {
    restorefolders()
    {
        // The reparse options are process-wide: every test starts from the defaults.
        ReparsePoints::SetRestoreOptions(ReparsePoints::mode_linksandtargets, 0, false, false, false, 0);
        ReparsePoints::settracing(false);
        EXPECT_EQ(mkdir(dest().c_str(), 0755), 0);
        EXPECT_EQ(mkdir((dest() + "/links").c_str(), 0755), 0);
        EXPECT_EQ(mkdir(outside().c_str(), 0755), 0);
        // The file's text is the marker that secret() reads back: writing through a link that
        // leads here would change it.
        int fd = ::open((outside() + "/secret").c_str(), O_WRONLY | O_CREAT, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, "keep", 4), 4);
        ::close(fd);
    }
    std::string dest() const { return dir.file("dest"); }
    std::string outside() const { return dir.file("outside"); }
    std::string link(const std::string &name) const { return dest() + "/links/" + name; }
    // The names in the outside folder, which must stay just "secret".
    std::vector<std::string> outsidenames() const
    {
        // A folder that cannot be opened gives an empty list, which also differs from {"secret"},
        // so losing the folder fails the tests too.
        std::vector<std::string> r;
        DIR *d = opendir(outside().c_str());
        if (d == nullptr) return r;
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) r.push_back(e->d_name);
        closedir(d);
        return r;
    }
    std::string secret() const
    {
        char b[16] = {};
        int fd = ::open((outside() + "/secret").c_str(), O_RDONLY);
        if (fd < 0) return "";
        ssize_t n = ::read(fd, b, sizeof b - 1);
        ::close(fd);
        // A file that is missing, unreadable or empty gives "", which never equals "keep".
        return n > 0 ? std::string(b, n) : "";
    }

    // Members are built before the constructor body runs, so dest() and outside() can already use
    // this there.
    kptest::tempdir dir;
};

// An element at path that was a reparse point of type pointing to target.
DIRELEM *linkelement(const std::string &path, uint32_t type, const std::string &target,
                     const hashcode &hash = hashof(1))
{
    // The element is allocated here and each caller hands it straight to a DIRELEMp.
    DIRELEM *e = new DIRELEM;
    e->setpath(upath(ustring(path)));
    e->sethash(hash);
    // 0120777 is the symbolic link file type with all permission bits set. Turning the element
    // into a plain file must replace the type part.
    e->set_unixattrs(0120777, 0, 0);
    e->set_islink();
    e->set_extflag5(true);
    // The target is stored as given, relative or absolute. In these tests types 0, 1 and 4 act as
    // links to a directory and type 5 as a link to a file.
    ReparsePoints::SaveReparsePointDataToDirelem(*e, upath(ustring(target)), type, 0);
    return e;
}

std::string readlinkof(const std::string &path)
{
    char b[PATH_MAX];
    ssize_t n = readlink(path.c_str(), b, sizeof b);
    // readlink adds no terminating zero, so the length has to come from n. A missing name and a
    // name that is no link both give "<no link>".
    return n < 0 ? std::string("<no link>") : std::string(b, n);
}

bool isdirectory(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a link that leads to a directory does not count as one.
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string &path)
{
    struct stat st;
    // A dangling link counts as existing here, so a false answer also proves that no link was made
    // under the name.
    return lstat(path.c_str(), &st) == 0;
}

// A restore module's view of the base.
class restmodule : public restbase
{
  public:
    using restbase::makedirectory;
    using restbase::restbase;
};

} // namespace

TEST(restbase, DestinationIsAbsoluteAndNormalised)
{
    // An empty path and one that climbs above the root cannot name a destination and throw.
    EXPECT_THROW(restbase(upath("")), unix_exception);
    EXPECT_THROW(restbase(upath("/..")), unix_exception);
    // The "." goes, "b" is cancelled by the ".." after it, and the trailing slash is dropped,
    // which leaves /a/c.
    EXPECT_EQ(std::string(restbase(upath("/a/./b/../c/")).destination().unix_image().c_str()), "/a/c");
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // A relative destination is resolved against the current directory at construction.
    EXPECT_EQ(std::string(restbase(upath("rel")).destination().unix_image().c_str()),
              std::string(cwd) + "/rel");
}

TEST(restbase, DirectoryLinkIsMadeAndItsMissingTargetCreated)
{
    restorefolders f;
    restbase r{upath(ustring(f.dest()))};
    kptest::logcapture log;
    outputcapture out;
    ReparsePoints::settracing(true);
    // A relative target counts from the folder the link stands in: for d0, dest/links plus
    // ../data/deep gives dest/data/deep, and "mnt" gives dest/links/mnt.
    struct {
        uint32_t type;
        std::string name;
        std::string target;
        std::string created;
    } cases[] = {
        {0, "d0", "../data/deep", f.dest() + "/data/deep"},
        {1, "d1", f.dest() + "/abs/j", f.dest() + "/abs/j"},
        {4, "d4", "mnt", f.link("mnt")},
    };
    for (const auto &c : cases) {
        DIRELEMp e(linkelement(f.link(c.name), c.type, c.target));
        EXPECT_TRUE(r.HandleReparsePoint(*e)) << c.name;
        // The link keeps the target text of the backup, not its resolved form.
        EXPECT_EQ(readlinkof(f.link(c.name)), c.target) << c.name;
        EXPECT_TRUE(isdirectory(c.created)) << c.name;
        // For a directory link the element keeps its own path, whereas a file link moves the
        // element to the target.
        EXPECT_EQ(std::string(e->getpath().unix_image().c_str()), f.link(c.name)) << c.name;
    }
    EXPECT_FALSE(outputcapture::has("Unable to create target directory")) << outputcapture::all();
    EXPECT_TRUE(
        log.has("restbase::HandleReparsePoint reparse point: " + f.link("d0") + ", repType=REPARSE_NONE"))
        << log.all();

    // Again: the link is replaced (not followed) and the target is left as it is.
    log.clear();
    DIRELEMp again(linkelement(f.link("d0"), 0, "../data/deep"));
    EXPECT_TRUE(r.HandleReparsePoint(*again));
    EXPECT_EQ(readlinkof(f.link("d0")), "../data/deep");
    EXPECT_TRUE(log.has("restbase::HandleReparsePoint '" + f.dest() +
                        "/data/deep' already exists - skipping creation"))
        << log.all();
}

TEST(restbase, WhatIsAtTheLinkIsRemovedButNeverFollowed)
{
    restorefolders f;
    restbase r{upath(ustring(f.dest()))};
    // A planted link to a file outside, a file, an empty directory.
    ASSERT_EQ(symlink((f.outside() + "/secret").c_str(), f.link("planted").c_str()), 0);
    int fd = ::open(f.link("file").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(mkdir(f.link("emptydir").c_str(), 0755), 0);
    // Each of the three is removed under its own name and replaced without any message.
    for (const char *name : {"planted", "file", "emptydir"}) {
        outputcapture out;
        DIRELEMp e(linkelement(f.link(name), 5, "inside.txt"));
        EXPECT_TRUE(r.HandleReparsePoint(*e)) << name << outputcapture::all();
        EXPECT_EQ(readlinkof(f.link(name)), "inside.txt") << name;
        EXPECT_TRUE(outputcapture::lines().empty()) << name << outputcapture::all();
    }
    // Removing the planted link took away the link only; the file it led to still has its text.
    EXPECT_EQ(f.secret(), "keep");

    // A directory with contents is not removed: both failures are reported.
    ASSERT_EQ(mkdir(f.link("full").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((f.link("full") + "/child").c_str(), 0755), 0);
    outputcapture out;
    DIRELEMp e(linkelement(f.link("full"), 0, "elsewhere"));
    // The folder cannot be removed while it holds "child", so the name stays taken and making the
    // link fails as well. That is why two errors are expected for one element.
    r.HandleReparsePoint(*e);
    EXPECT_TRUE(outputcapture::has("1 Error deleting existing file " + f.link("full") +
                                   " when restoring symbolic link ("))
        << outputcapture::all();
    EXPECT_TRUE(outputcapture::has("1 Error restoring symbolic link " + f.link("full") + "."))
        << outputcapture::all();
    EXPECT_TRUE(isdirectory(f.link("full") + "/child"));
}

TEST(restbase, DirectoriesAreMadeOnlyBelowTheDestination)
{
    restorefolders f;
    // restmodule makes makedirectory callable from the test.
    restmodule r{upath(ustring(f.dest()))};
    ASSERT_EQ(symlink(f.outside().c_str(), (f.dest() + "/esc").c_str()), 0);
    int fd = ::open((f.dest() + "/file").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The result is true only when a directory was really made, so the destination itself and the
    // existing "links" answer false like the refused paths. Missing parents are made on the way,
    // but a parent that is a link or a file stops it.
    struct {
        const char *what;
        std::string path;
        bool made;
    } cases[] = {
        {"a directory with missing parents", f.dest() + "/new/deeper/leaf", true},
        {"a directory in an existing one", f.dest() + "/links/d", true},
        {"the destination itself", f.dest(), false},
        {"a directory outside", f.outside() + "/x", false},
        {"a path that climbs out", f.dest() + "/links/../../outside/y", false},
        {"a parent that is a link leading outside", f.dest() + "/esc/z", false},
        {"a parent that is a file", f.dest() + "/file/w", false},
        {"a directory already there", f.dest() + "/links", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(r.makedirectory(upath(ustring(c.path))), c.made) << c.what;
        if (c.made) {
            EXPECT_TRUE(isdirectory(c.path)) << c.what;
        }
    }
    EXPECT_FALSE(exists(f.dest() + "/file/w"));
    // Neither "x", "y" nor "z" may have appeared in the outside folder through any of the refused
    // paths.
    EXPECT_EQ(f.outsidenames(), std::vector<std::string>{"secret"});
}

TEST(restbase, FileLinkContentsGoToItsTarget)
{
    restorefolders f;
    restbase r{upath(ustring(f.dest()))};
    DIRELEMp e(linkelement(f.link("f5"), 5, "sub/f.txt"));
    // Owner 5 and group 6 differ from the helper's zeros, so the uid check below shows that the
    // owner survives the change of type.
    e->set_unixattrs(0120777, 5, 6);
    ASSERT_TRUE(r.HandleReparsePoint(*e));
    EXPECT_EQ(readlinkof(f.link("f5")), "sub/f.txt");
    // The element now points at the target, dest/links/sub/f.txt, so contents written to its path
    // go there and not over the link.
    EXPECT_EQ(std::string(e->getpath().unix_image().c_str()), f.link("sub/f.txt"));
    // The link marks and the link file type must go together; whatever handles the element next
    // then sees an ordinary file.
    EXPECT_FALSE(e->islink());
    EXPECT_FALSE(e->extflag5());
    EXPECT_EQ(e->get_mode() & S_IFMT, S_IFREG);
    EXPECT_EQ(e->get_uid(), 5u);
    // Nothing is created for a file target: the contents restore makes it.
    EXPECT_FALSE(exists(f.link("sub")));
}

TEST(restbase, TargetsOutsideTheDestinationAreRefused)
{
    restorefolders f;
    restbase r{upath(ustring(f.dest()))};
    // A link inside the destination that leads outside it.
    ASSERT_EQ(symlink(f.outside().c_str(), (f.dest() + "/esc").c_str()), 0);
    // Refusal looks at where the target really leads, not only at its text: "../esc/secret" stays
    // inside by its spelling but passes through the planted link. A link to itself leads nowhere
    // and is refused with the same message.
    struct {
        const char *what;
        std::string name;
        uint32_t type;
        std::string target;
    } cases[] = {
        {"absolute file target", "a", 5, "/etc/passwd"},
        {"climbing file target", "b", 5, "../../outside/secret"},
        {"climbing directory target", "c", 0, "../../outside/newdir"},
        {"absolute directory target", "d", 1, f.outside() + "/newdir"},
        {"target through a planted link", "e", 5, "../esc/secret"},
        {"directory through a planted link", "g", 0, "../esc/newdir"},
        {"link to itself", "h", 5, "h"},
        {"untraversed directory outside", "i", 0, "/"},
    };
    for (const auto &c : cases) {
        outputcapture out;
        // The label is part of the test: one starting with "untraversed" gets the empty hash. Such
        // a folder would not be created anyway, yet a target outside is still refused.
        DIRELEMp e(linkelement(f.link(c.name), c.type, c.target,
                               std::string(c.what).rfind("untraversed", 0) == 0 ? hashcode::emptyhash()
                                                                                : hashof(1)));
        // False tells the caller not to go on with the contents, although the link was made.
        EXPECT_FALSE(r.HandleReparsePoint(*e)) << c.what;
        // The link itself is made; its target is not used.
        EXPECT_EQ(readlinkof(f.link(c.name)), c.target) << c.what;
        EXPECT_EQ(std::string(e->getpath().unix_image().c_str()), f.link(c.name)) << c.what;
        EXPECT_TRUE(outputcapture::has("1 Not restoring the target of reparse point " + f.link(c.name) +
                                       ": its target " + c.target + " lies outside the restore destination"))
            << c.what << "\n"
            << outputcapture::all();
    }
    // The refused directory targets would have shown up here as "newdir".
    EXPECT_EQ(f.outsidenames(), std::vector<std::string>{"secret"});
    EXPECT_EQ(f.secret(), "keep");
}

// A link the backup holds alone: made as it was whatever it points at,
// nothing of its target made or said, the element left as it is.
TEST(restbase, ALinkHeldAloneIsMadeWhateverItPointsAt)
{
    restorefolders f;
    restbase r{upath(ustring(f.dest()))};
    ASSERT_EQ(symlink(f.outside().c_str(), (f.dest() + "/esc").c_str()), 0);
    struct {
        const char *name;
        uint32_t type;
        std::string target;
    } cases[] = {
        {"abs", 5, "/etc/passwd"},
        {"absdir", 0, "/etc"},
        {"climbing", 5, "../../outside/secret"},
        {"through a link", 5, "../esc/newfile"},
        {"dangling", 5, "nowhere"},
        {"itself", 5, "itself"},
        {"inside", 5, "sub/f.txt"},
    };
    for (const auto &c : cases) {
        outputcapture out;
        // The empty hash goes with a link whose target was not stored. restorelink makes only the
        // link, so the targets refused in the test before are no obstacle here.
        DIRELEMp e(linkelement(f.link(c.name), c.type, c.target, hashcode::emptyhash()));
        EXPECT_TRUE(r.restorelink(*e)) << c.name;
        EXPECT_EQ(readlinkof(f.link(c.name)), c.target) << c.name;
        EXPECT_EQ(std::string(e->getpath().unix_image().c_str()), f.link(c.name)) << c.name;
        // Unlike a file link passed to HandleReparsePoint, the element keeps its link mark, mode
        // and path, even for "inside", whose target lies below the destination.
        EXPECT_TRUE(e->islink()) << c.name;
        EXPECT_EQ(e->get_mode(), 0120777u) << c.name;
        EXPECT_EQ(outputcapture::all(), "") << c.name;
    }
    // The folder of the target "sub/f.txt" is not made either.
    EXPECT_FALSE(exists(f.link("sub")));
    EXPECT_EQ(f.outsidenames(), std::vector<std::string>{"secret"});
    EXPECT_EQ(f.secret(), "keep");

    // Not made: a folder that holds something keeps the name, and an element
    // without link data has no link to make.
    ASSERT_EQ(mkdir(f.link("full").c_str(), 0750), 0);
    ASSERT_EQ(mkdir((f.link("full") + "/child").c_str(), 0750), 0);
    {
        outputcapture out;
        DIRELEMp e(linkelement(f.link("full"), 5, "a.txt", hashcode::emptyhash()));
        // Here the failure also shows in the result, and the folder with its child stays in place.
        EXPECT_FALSE(r.restorelink(*e));
        EXPECT_TRUE(outputcapture::has("1 Error restoring symbolic link " + f.link("full") + "."))
            << outputcapture::all();
        EXPECT_TRUE(isdirectory(f.link("full") + "/child"));
    }
    DIRELEMp plain(new DIRELEM);
    plain->setpath(upath(ustring(f.link("plain"))));
    // Without link data the answer is false, whereas HandleReparsePoint answers true for such an
    // element and lets it go on.
    EXPECT_FALSE(r.restorelink(*plain));
    EXPECT_FALSE(exists(f.link("plain")));
}

TEST(restbase, LinksAreMadeOnlyBelowTheDestination)
{
    restorefolders f;
    restbase r{upath(ustring(f.dest()))};
    ASSERT_EQ(symlink(f.outside().c_str(), (f.dest() + "/esc").c_str()), 0);
    // Here the place of the link itself is wrong, not its target: outside directly, through a
    // planted link, by climbing, and on the destination itself.
    for (const std::string &path :
         {f.outside() + "/x", f.dest() + "/esc/x", f.dest() + "/links/../../outside/x", f.dest()}) {
        outputcapture out;
        DIRELEMp e(linkelement(path, 0, "anywhere"));
        r.HandleReparsePoint(*e);
        EXPECT_TRUE(outputcapture::has("1 Error restoring symbolic link " + path + "."))
            << path << "\n"
            << outputcapture::all();
    }
    EXPECT_EQ(f.outsidenames(), std::vector<std::string>{"secret"});
    // The destination must still be a directory and not have been replaced by a link.
    EXPECT_TRUE(isdirectory(f.dest()));
}

TEST(restbase, RestoreModesDecideLinkAndContents)
{
    restorefolders f;
    restbase r{upath(ustring(f.dest()))};
    kptest::logcapture log;
    ReparsePoints::settracing(true);

    ReparsePoints::SetRestoreOptions(ReparsePoints::mode_linksonly, 0, false, false, false, 0);
    DIRELEMp only(linkelement(f.link("only"), 0, "t"));
    // False although the link was made: in this mode the contents are not to follow, and the
    // missing target "t" is not created.
    EXPECT_FALSE(r.HandleReparsePoint(*only));
    EXPECT_EQ(readlinkof(f.link("only")), "t");
    EXPECT_FALSE(exists(f.link("t")));
    EXPECT_TRUE(log.has("restbase::HandleReparsePoint Not restoring contents/target of reparse point '" +
                        f.link("only") + "'"))
        << log.all();

    // As files and folders: no link, the contents go to the element's own path.
    ReparsePoints::SetRestoreOptions(ReparsePoints::mode_linksasfilesfolders, 0, false, false, false, 0);
    // One directory type and one file type. The target /etc lies outside, but it is not used in
    // this mode, so nothing is refused and the element keeps its path.
    for (uint32_t type : {0u, 5u}) {
        std::string name = "plain" + std::to_string(type);
        DIRELEMp e(linkelement(f.link(name), type, "/etc"));
        EXPECT_TRUE(r.HandleReparsePoint(*e)) << type;
        EXPECT_FALSE(exists(f.link(name))) << type;
        EXPECT_EQ(std::string(e->getpath().unix_image().c_str()), f.link(name)) << type;
    }
}

TEST(restbase, ElementsWithoutLinkDataGoOnUnchanged)
{
    restorefolders f;
    restbase r{upath(ustring(f.dest()))};
    DIRELEMp plain(new DIRELEM);
    plain->setpath(upath(ustring(f.link("plain"))));
    EXPECT_TRUE(r.HandleReparsePoint(*plain));
    // These types lead to no link at all: the element goes on as if it had no link data, and its
    // outside target is not refused because it is not used.
    for (uint32_t type : {3u, 7u, 8u, 9u, 12u}) {
        std::string name = "t" + std::to_string(type);
        DIRELEMp e(linkelement(f.link(name), type, "/etc"));
        EXPECT_TRUE(r.HandleReparsePoint(*e)) << type;
        EXPECT_FALSE(exists(f.link(name))) << type;
    }
}

TEST(restbase, TargetsNotBackedUpAreNotRestored)
{
    restorefolders f;
    restbase r{upath(ustring(f.dest()))};
    kptest::logcapture log;
    ReparsePoints::settracing(true);

    // No data and no location: the target was not followed during backup.
    {
        outputcapture out;
        // A default hashcode stands for no data, unlike hashof(1) for stored contents and
        // emptyhash() for a folder that was not walked. Without a location as well there is
        // nothing to restore, so the answer is false with a warning.
        DIRELEMp e(linkelement(f.link("nodata"), 5, "t.txt", hashcode()));
        EXPECT_FALSE(r.HandleReparsePoint(*e));
        EXPECT_TRUE(
            outputcapture::has("2 Unable to restore SymLink's target because during backup either (a) the "
                               "--dereference flag wasn't specified or (b) the reparse-limit was reached. "
                               "SymLink=" +
                               f.link("nodata") + ", target=t.txt"))
            << outputcapture::all();
    }
    // A null hash whose data lies in a container is restored.
    {
        DIRELEMp e(linkelement(f.link("stored"), 5, "s.txt", hashcode()));
        location loc;
        loc.media = location::media_zqr;
        // The location alone makes the difference: with the same null hash as above, the element
        // is now accepted.
        e->setdataloc(loc);
        EXPECT_TRUE(r.HandleReparsePoint(*e));
    }
    // A directory link whose folder was not walked: its target is not made.
    {
        DIRELEMp e(linkelement(f.link("empty"), 0, "emptytarget", hashcode::emptyhash()));
        // The answer stays true, since an unwalked folder is no failure; only the creation of the
        // target is left out.
        EXPECT_TRUE(r.HandleReparsePoint(*e));
        EXPECT_FALSE(exists(f.link("emptytarget")));
        EXPECT_TRUE(
            log.has("restdirpart::HandleReparsePoint not creating target folder 'emptytarget' because it "
                    "wasn't traversed during backup"))
            << log.all();
    }
}

TEST(restbase, NamesFromTheBackupArePlacedOnlyWhenSafe)
{
    restorefolders f;
    restbase r{upath(ustring(f.dest()))};
    ASSERT_EQ(mkdir((f.dest() + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink(f.outside().c_str(), (f.dest() + "/esc").c_str()), 0);
    int fd = ::open((f.dest() + "/plain").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct placing {
        // Names run from the outermost folder to the entry itself, and an empty list means the
        // destination itself.
        std::vector<ustring> names;
        bool placed;
        std::string path; // below the destination
    };
    // Each name must be exactly one path component, so an empty name, ".", "..", a slash or a zero
    // byte is refused, while a line feed is an ordinary character. All levels above the last must
    // already be real directories; the last may be missing, as "a" is.
    const std::vector<placing> cases = {
        {{}, true, ""},
        {{ustring("a")}, true, "/a"},
        {{ustring("sub"), ustring("line\nfeed")}, true, "/sub/line\nfeed"},
        {{ustring("..")}, false, ""},
        {{ustring("sub"), ustring(".")}, false, ""},
        {{ustring("")}, false, ""},
        {{ustring("a/b")}, false, ""},
        {{ustring("../outside"), ustring("secret")}, false, ""},
        {{ustring("nul\0x", 5)}, false, ""},
        // Nothing goes below a link, nor below what is not a directory.
        {{ustring("esc"), ustring("secret")}, false, ""},
        {{ustring("plain"), ustring("x")}, false, ""},
        {{ustring("missing"), ustring("x")}, false, ""},
    };
    for (const placing &c : cases) {
        outputcapture out;
        DIRELEM e;
        // The preset path shows that a refusal leaves the element untouched.
        e.setpath(upath(ustring("/untouched")));
        // The label is built with the length, so the name with the zero byte in it keeps all five
        // of its bytes.
        std::string label =
            c.names.empty() ? "(none)" : std::string(c.names.back().c_str(), c.names.back().length());
        EXPECT_EQ(r.placebelow(e, c.names), c.placed) << label;
        if (c.placed) {
            EXPECT_EQ(std::string(e.getpath().unix_image().c_str()), f.dest() + c.path) << label;
            EXPECT_TRUE(outputcapture::lines().empty()) << outputcapture::all();
        } else {
            EXPECT_EQ(std::string(e.getpath().unix_image().c_str()), "/untouched") << label;
            EXPECT_NE(outputcapture::all().find("Refusing to restore"), std::string::npos) << label;
        }
    }
    EXPECT_EQ(f.outsidenames(), std::vector<std::string>{"secret"});
}

// The folders proved for one entry are looked at again for the next: a
// level swapped for a link, or for another folder, between two entries of
// the same folder is seen, as a fresh walk from the destination would see it.
TEST(restbase, ALevelSwappedBetweenEntriesIsSeen)
{
    restorefolders f;
    restbase r{upath(ustring(f.dest()))};
    ASSERT_EQ(mkdir((f.dest() + "/a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((f.dest() + "/a/b").c_str(), 0700), 0);
    // All calls go through the same restbase, so whatever it keeps from one entry to the next is
    // in play. The local capture takes up the refusal messages, and only the result counts.
    auto place = [&](const char *last) {
        outputcapture out;
        DIRELEM e;
        return r.placebelow(e, {ustring("a"), ustring("b"), ustring(last)});
    };
    EXPECT_TRUE(place("one"));
    EXPECT_TRUE(place("two"));
    // The inner level becomes a link to a folder outside.
    ASSERT_EQ(rename((f.dest() + "/a/b").c_str(), (f.dest() + "/a/b.old").c_str()), 0);
    ASSERT_EQ(symlink(f.outside().c_str(), (f.dest() + "/a/b").c_str()), 0);
    // "a" is unchanged and "b" still leads to a directory, but now by way of a link, so "three" is
    // refused.
    EXPECT_FALSE(place("three"));
    // The outer level becomes a link to a copy of the same shape.
    ASSERT_EQ(unlink((f.dest() + "/a/b").c_str()), 0);
    ASSERT_EQ(rename((f.dest() + "/a/b.old").c_str(), (f.dest() + "/a/b").c_str()), 0);
    EXPECT_TRUE(place("four"));
    // With a "b" in the outside folder, the path a/b resolves completely through the new link.
    // Only noticing that "a" is a link can refuse "five".
    ASSERT_EQ(mkdir((f.outside() + "/b").c_str(), 0700), 0);
    ASSERT_EQ(rename((f.dest() + "/a").c_str(), (f.dest() + "/a.old").c_str()), 0);
    ASSERT_EQ(symlink(f.outside().c_str(), (f.dest() + "/a").c_str()), 0);
    EXPECT_FALSE(place("five"));
    // Another real folder under the same name is proved anew.
    ASSERT_EQ(unlink((f.dest() + "/a").c_str()), 0);
    ASSERT_EQ(mkdir((f.dest() + "/a").c_str(), 0700), 0);
    EXPECT_FALSE(place("six")); // no "b" in the new one
    ASSERT_EQ(mkdir((f.dest() + "/a/b").c_str(), 0700), 0);
    // The new folders have the old names but are different directories; they are accepted after
    // being looked at again.
    EXPECT_TRUE(place("seven"));
    // The destination itself renamed away and made again.
    ASSERT_EQ(rename(f.dest().c_str(), (f.dest() + ".moved").c_str()), 0);
    ASSERT_EQ(mkdir(f.dest().c_str(), 0700), 0);
    // The restbase was made before the rename. It must look at the new, empty folder now at the
    // destination's path, where "a" is missing, and not at the old one that was moved away.
    EXPECT_FALSE(place("eight"));
    ASSERT_EQ(mkdir((f.dest() + "/a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((f.dest() + "/a/b").c_str(), 0700), 0);
    EXPECT_TRUE(place("nine"));
    // The moved folder stands beside the destination, not in it, and is removed here.
    ASSERT_EQ(system(("rm -rf '" + f.dest() + ".moved'").c_str()), 0);
}

TEST(restbase, HardLinksAreMadeBelowTheDestinationWithoutFollowingLinks)
{
    restorefolders f;
    restbase r{upath(ustring(f.dest()))};
    int fd = ::open((f.dest() + "/first").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "data", 4), 4);
    ::close(fd);
    ASSERT_EQ(mkdir((f.dest() + "/sub").c_str(), 0700), 0);
    ASSERT_TRUE(
        r.makehardlink(upath(ustring(f.dest() + "/first")), upath(ustring(f.dest() + "/sub/second"))));
    struct stat a, b;
    ASSERT_EQ(lstat((f.dest() + "/first").c_str(), &a), 0);
    ASSERT_EQ(lstat((f.dest() + "/sub/second").c_str(), &b), 0);
    // The same inode number and a link count of 2 show two names for one file, not a copy.
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_nlink, 2u);

    // A link at the first name is linked itself; a link on the way refuses.
    ASSERT_EQ(symlink((f.outside() + "/secret").c_str(), (f.dest() + "/planted").c_str()), 0);
    ASSERT_EQ(symlink(f.outside().c_str(), (f.dest() + "/esc").c_str()), 0);
    // The new name is a second name of the symbolic link itself. Following it would have given the
    // outside file another name, which the link count at the end of the test would show.
    ASSERT_TRUE(r.makehardlink(upath(ustring(f.dest() + "/planted")), upath(ustring(f.dest() + "/copy"))));
    EXPECT_EQ(readlinkof(f.dest() + "/copy"), f.outside() + "/secret");
    // The pairs put the fault in turn on the existing name through a link, the new name through a
    // link, the existing name outside, the new name outside, and a new name that climbs out.
    for (const auto &c : std::vector<std::pair<std::string, std::string>>{
             {f.dest() + "/esc/secret", f.dest() + "/x"},
             {f.dest() + "/first", f.dest() + "/esc/x"},
             {f.outside() + "/secret", f.dest() + "/y"},
             {f.dest() + "/first", f.outside() + "/y"},
             {f.dest() + "/first", f.dest() + "/../outside/y"}}) {
        EXPECT_FALSE(r.makehardlink(upath(ustring(c.first)), upath(ustring(c.second))))
            << c.first << " " << c.second;
    }
    // A file written first is replaced by the link, and nothing else stays behind.
    fd = ::open((f.dest() + "/sub/written").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_TRUE(
        r.replacebyhardlink(upath(ustring(f.dest() + "/first")), upath(ustring(f.dest() + "/sub/written"))));
    ASSERT_EQ(lstat((f.dest() + "/sub/written").c_str(), &b), 0);
    // The inode of "first" was read before this call, so a match shows that "written" now names
    // that file and not the one created under it.
    EXPECT_EQ(a.st_ino, b.st_ino);
    std::vector<std::string> sub;
    DIR *d = opendir((f.dest() + "/sub").c_str());
    ASSERT_NE(d, nullptr);
    // Only "." and ".." are skipped. A hidden name left over from the replacement would be listed
    // and fail the comparison.
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.' || (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")))
            sub.push_back(e->d_name);
    closedir(d);
    std::sort(sub.begin(), sub.end());
    EXPECT_EQ(sub, (std::vector<std::string>{"second", "written"}));
    // Again over the name that now is the file (a second restore into the
    // same folder): still the file, and no temporary name stays.
    ASSERT_TRUE(
        r.replacebyhardlink(upath(ustring(f.dest() + "/first")), upath(ustring(f.dest() + "/sub/written"))));
    ASSERT_EQ(lstat((f.dest() + "/sub/written").c_str(), &b), 0);
    // By POSIX, rename does nothing and reports success when both names already are the same file.
    // A temporary link renamed over "written" would then stay behind, which the second listing
    // would show.
    EXPECT_EQ(a.st_ino, b.st_ino);
    sub.clear();
    d = opendir((f.dest() + "/sub").c_str());
    ASSERT_NE(d, nullptr);
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) sub.push_back(e->d_name);
    closedir(d);
    std::sort(sub.begin(), sub.end());
    EXPECT_EQ(sub, (std::vector<std::string>{"second", "written"}));
    // An existing name reached through a link is refused, and so is a name to replace that lies
    // outside or behind a link.
    EXPECT_FALSE(
        r.replacebyhardlink(upath(ustring(f.dest() + "/esc/secret")), upath(ustring(f.dest() + "/first"))));
    EXPECT_FALSE(
        r.replacebyhardlink(upath(ustring(f.dest() + "/first")), upath(ustring(f.outside() + "/secret"))));
    EXPECT_FALSE(
        r.replacebyhardlink(upath(ustring(f.dest() + "/first")), upath(ustring(f.dest() + "/esc/secret"))));
    EXPECT_EQ(f.outsidenames(), std::vector<std::string>{"secret"});
    EXPECT_EQ(f.secret(), "keep");
    struct stat s;
    ASSERT_EQ(lstat((f.outside() + "/secret").c_str(), &s), 0);
    // A count of 1 proves that no hard link to the outside file was made by any call, accepted or
    // refused.
    EXPECT_EQ(s.st_nlink, 1u);
}

TEST(restbase, ALinkMadeIsSeenWithItsTarget)
{
    restorefolders f;
    restbase r{upath(ustring(f.dest()))};
    // The target need not exist: haslink compares the stored text, so "../x" matches and "../y"
    // does not.
    ASSERT_EQ(symlink("../x", (f.dest() + "/links/l").c_str()), 0);
    // "up" leads back to the destination itself, so up/links/l reaches the very link that was
    // accepted directly. It still answers false, because a link lies on the way.
    ASSERT_EQ(symlink(f.dest().c_str(), (f.dest() + "/up").c_str()), 0);
    EXPECT_TRUE(r.haslink(upath(ustring(f.dest() + "/links/l")), upath(ustring("../x"))));
    EXPECT_FALSE(r.haslink(upath(ustring(f.dest() + "/links/l")), upath(ustring("../y"))));
    // A directory is no link, whatever target is asked for.
    EXPECT_FALSE(r.haslink(upath(ustring(f.dest() + "/links")), upath(ustring("../x"))));
    // Reached through a link it does not count.
    EXPECT_FALSE(r.haslink(upath(ustring(f.dest() + "/up/links/l")), upath(ustring("../x"))));
}
