// The SMB backend against smbd on 127.0.0.1:445 through Debian's Samba
// client libraries: a listed tree matches smbclient's listing and lstat;
// DOS attributes set with smbclient become mode bits; long directories come
// in several batches, each entry once; a wrong password, a missing share and
// an SMB1-only server fail with their messages. The batch parser and the
// attribute mapping are proved on built batches (one table each).
#include "bxr/nasfs/cifs/nasfs_smb_conn.h"
#include "bxr/nasfs/cifs/nasfs_smb_dir.h"
#include "tests/bxr/nasfs/cifs/smbbatch.h"
#include "tests/bxr/nasfs/cifs/smbd.h"
#include "tests/bxr/nasfs/nasmsgs.h"

#include <map>
#include <set>
#include <sstream>
#include <string.h>
#include <sys/stat.h>

using namespace nasfslib;

// Samba's client library replaces the name of its log file at every new
// context without freeing the old one; those strings are no leak of ours.
// Their allocations are told apart by their full call stacks, which only the
// slow unwinder sees through Samba's libraries.
extern "C" const char *__lsan_default_suppressions()
{
    // LeakSanitizer matches this against the function names in a leak's stack, so only leaks whose
    // stack passes through debug_set_logfile are hidden; others still fail the run.
    return "leak:debug_set_logfile\n";
}
extern "C" const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

namespace
{

const char LIBDIR[] = "/usr/lib/x86_64-linux-gnu"; // pkg-config --variable=libdir smbclient
// No test mounts anything here: the path is only the prefix that callers put before a path, and
// the backend strips it to get the path inside the share.
const char MNT[] = "/mnt/smb";

// Takes over the error and frees it, so a pointer passed here must not be used again. Null gives
// the empty string, which the tests read as success.
std::string text(errinfo *e)
{
    std::string t = e != nullptr && e->text != nullptr ? e->text : "";
    if (e != nullptr) err_free(e);
    return t;
}

// Keyed by name, so a name delivered twice would overwrite itself unseen; duplicates counts such
// repeats apart.
struct listing {
    std::map<std::string, kpstat> entries; // without "." and ".."
    int duplicates = 0;
    std::string error;
};

// Drives one full open, read and close cycle. A failed open must leave the handle null, and there
// is then nothing to close.
listing list(Nasfsbase &b, const std::string &path)
{
    listing out;
    void *dir = nullptr;
    errinfo *e = b.nasfs_opendir(path, dir);
    if (e != nullptr) {
        out.error = text(e);
        EXPECT_EQ(dir, nullptr);
        return out;
    }
    for (;;) {
        nasfs_dirent d;
        kpstat st;
        bool eof = false;
        // The order matters: the error is looked at first, then eof, and only after both are d and
        // st taken as an entry.
        e = b.nasfs_readdir(d, st, eof, dir);
        if (e != nullptr) {
            out.error = text(e);
            break;
        }
        if (eof) break;
        // d_reclen holds the length of the name here, not the size of the record as in the
        // system's dirent.
        EXPECT_EQ(d.d_reclen, strlen(d.d_name));
        std::string n = d.d_name;
        if (n == "." || n == "..") continue;
        if (out.entries.count(n) != 0) out.duplicates++;
        out.entries[n] = st;
    }
    // Reached after a read error too, since both ways out of the loop are breaks, so an opened
    // handle is closed once. The close also resets the caller's pointer to null.
    EXPECT_EQ(b.nasfs_closedir(dir), nullptr);
    EXPECT_EQ(dir, nullptr);
    return out;
}

// Every path below path (relative, directories with a trailing slash).
void walk(Nasfsbase &b, const std::string &path, const std::string &rel, std::set<std::string> &out)
{
    // path is what the backend is asked for and rel the prefix of the names collected. With path
    // "/mnt/smb/a" and rel "a/", the folder sub is stored as "a/sub/" and entered as
    // "/mnt/smb/a/sub". A link is not S_ISDIR, so it is stored but not entered, which keeps the
    // recursion from following junctions.
    listing l = list(b, path);
    EXPECT_EQ(l.error, "") << path;
    for (auto &e : l.entries) {
        bool isdir = S_ISDIR(e.second.st.st_mode);
        out.insert(rel + e.first + (isdir ? "/" : ""));
        if (isdir) walk(b, path + "/" + e.first, rel + e.first + "/", out);
    }
}

// Has to run before a connection needs the libraries, because the folder decides which files the
// load opens.
void backendSetUp()
{
    nasfs_cifs_use_library_folder(LIBDIR);
}

// GoogleTest builds a new fixture for each test, so each has its own server and share. srv is
// declared before b and therefore destroyed after it: the backend goes while its server still
// exists.
struct smb : ::testing::Test {
    smbtest::server srv;
    std::shared_ptr<nasfs_cifs> b = std::make_shared<nasfs_cifs>();
    std::string err;

    void SetUp() override { backendSetUp(); }
    // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore wrap
    // the call in ASSERT_NO_FATAL_FAILURE, or they would go on with an unconnected backend.
    void connect(nasfs_cifs &c, const std::string &share = "/share",
                 const std::string &password = smbtest::PASSWORD)
    {
        ASSERT_TRUE(c.initializeContext("127.0.0.1", MNT, share, smbtest::USER, password, err)) << err;
        ASSERT_TRUE(c.createConnection(err)) << srv.log();
    }
    void TearDown() override
    {
        // Disconnects first, while the client libraries are still loaded, then shuts them down,
        // and only then changes the folder for later loads.
        EXPECT_EQ(b->nasfs_disconnect(), nullptr);
        b->shutdownLibrary();
        nasfs_cifs_use_library_folder("");
    }
    void make(const std::string &rel, const std::string &data)
    {
        // The unnamed stream is destroyed at the end of this statement, so the data is written and
        // the file closed before its mode is set. The chmod makes the mode independent of the
        // umask.
        std::ofstream(srv.share + "/" + rel) << data;
        chmod((srv.share + "/" + rel).c_str(), 0644);
    }
};

} // namespace

TEST_F(smb, ListsTheTreeAsSmbclientAndLstatShowIt)
{
    // Parents come before their children, as mkdir creates one level at a time.
    for (const char *d : {"/a", "/a/sub", "/a/sub/deeper", "/a/empty"})
        mkdir((srv.share + d).c_str(), 0755);
    make("a/f1", "hello");
    make("a/big", std::string(200000, 'x'));
    make("a/sub/inner", "in");
    make("a/sub/deeper/leaf", "leaf");
    make("top", "t");
    ASSERT_NO_FATAL_FAILURE(connect(*b));

    std::set<std::string> ours;
    walk(*b, MNT, "", ours);
    // smbclient's recursive listing names the same files and folders.
    std::string out = srv.client("recurse; ls");
    // A line such as "\a\sub" opens a folder and sets dirpath to "a/sub/"; the entry lines after
    // it, indented by two blanks, belong to that folder. The entry inner thus becomes
    // "a/sub/inner", the form walk() produces. Entries before any such line belong to the root,
    // for which dirpath is empty.
    std::set<std::string> theirs;
    std::string dirpath;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("\\", 0) == 0) {
            dirpath = line.substr(1);
            for (char &c : dirpath)
                if (c == '\\') c = '/';
            if (!dirpath.empty()) dirpath += "/";
            continue;
        }
        // Drops what is no entry, such as the blank lines between folders.
        if (line.size() < 3 || line.rfind("  ", 0) != 0) continue;
        size_t end = line.find_first_of(" ", 2);
        // Names here hold no blanks: the first word is the name, a "D" among the flags a folder.
        std::string name = line.substr(2, end - 2);
        if (name == "." || name == "..") continue;
        // The blanks around the D keep a capital D inside a name from marking a file as a folder.
        // A folder shown with a second flag beside the D would not match; the tree made above has
        // none.
        bool isdir = line.find(" D ") != std::string::npos;
        theirs.insert(dirpath + name + (isdir ? "/" : ""));
    }
    EXPECT_EQ(ours, theirs) << out;
    // Equal sets would also result if both listings were empty or stopped early; the deepest file
    // shows that the walk reached the bottom.
    EXPECT_EQ(ours.count("a/sub/deeper/leaf"), 1u);

    listing l = list(*b, std::string(MNT) + "/a");
    ASSERT_EQ(l.error, "");
    EXPECT_EQ(l.duplicates, 0);
    // Checked before the entries are looked up by name, since operator[] on the map would add a
    // record for a missing name.
    EXPECT_EQ(l.entries.size(), 4u);
    for (const char *n : {"f1", "big", "sub", "empty"}) {
        struct stat want;
        ASSERT_EQ(lstat((srv.share + "/a/" + n).c_str(), &want), 0);
        const kpstat &got = l.entries[n];
        EXPECT_EQ(S_ISDIR(got.st.st_mode), S_ISDIR(want.st_mode)) << n;
        // The low mode bits carry DOS attributes, not permissions. 0444 is 0x124, which shares no
        // bit with the 0x1, 0x8, 0x40 and 0x80 used for attributes.
        EXPECT_EQ(got.st.st_mode & 0444, 0u) << n;
        // A folder's size is left out, because the server and the local file system need not
        // report the same number for it.
        if (!S_ISDIR(want.st_mode)) {
            EXPECT_EQ(got.st.st_size, want.st_size) << n;
        }
        EXPECT_EQ(got.st.st_mtim.tv_sec, want.st_mtim.tv_sec) << n;
        // The link count follows from the kind of entry and is not taken from the disk: sub holds
        // the folder deeper and is still expected to show 2.
        EXPECT_EQ(got.st.st_nlink, S_ISDIR(want.st_mode) ? 2u : 1u) << n;
        EXPECT_EQ(got.st.st_uid, getuid());
        EXPECT_EQ(got.st.st_blksize, 512);
        EXPECT_EQ(got.kp_st_size64, (uint64_t)got.st.st_size);
    }
    // One device for every entry of a server and share, in every backend.
    nasfs_cifs other;
    // Connected while b still is, so the equal device numbers below show that the number does not
    // depend on the connection.
    ASSERT_NO_FATAL_FAILURE(connect(other));
    listing l2 = list(other, std::string(MNT) + "/a");
    EXPECT_EQ(l2.entries["f1"].st.st_dev, l.entries["f1"].st.st_dev);
    EXPECT_EQ(l.entries["big"].st.st_dev, l.entries["f1"].st.st_dev);
    // TearDown only disconnects b, so this second backend has to be closed here.
    EXPECT_EQ(other.nasfs_disconnect(), nullptr);

    // The mount point names the share's root; an empty folder gives no entry.
    EXPECT_EQ(list(*b, MNT).entries.count("top"), 1u);
    listing empty = list(*b, std::string(MNT) + "/a/empty");
    // Looked at on its own, since a failed listing has no entries either.
    EXPECT_EQ(empty.error, "");
    EXPECT_TRUE(empty.entries.empty());
}

TEST_F(smb, DosAttributesBecomeModeBits)
{
    for (const char *n : {"plain", "hid", "sys", "ro", "hidro"})
        make(n, "x");
    mkdir((srv.share + "/dir").c_str(), 0755);
    // Attributes are changed through the server before the backend lists. The -a on plain removes
    // the archive attribute that a new file may carry, so that 0x40 can be required to be off
    // there.
    std::string out =
        srv.client("setmode hid +h; setmode sys +s; setmode ro +r; setmode hidro +hr; setmode plain -a");
    ASSERT_NO_FATAL_FAILURE(connect(*b));
    listing l = list(*b, MNT);
    ASSERT_EQ(l.error, "") << out;
    // Bits in set must all be present and bits in clear all absent; a bit in neither is left open,
    // such as 0x40 for the files whose archive attribute is not controlled. Bit 0x1 stands for
    // hidden, 0x8 for system, 0x40 for archive, and 0x80 for not read-only: hidro has 0x1 but
    // lacks 0x80.
    struct {
        const char *name;
        uint32_t set, clear;
    } cases[] = {
        {"plain", S_IFREG | 0x80, 0x1 | 0x8 | 0x40}, {"hid", S_IFREG | 0x1 | 0x80, 0x8},
        {"sys", S_IFREG | 0x8 | 0x80, 0x1},          {"ro", S_IFREG, 0x80 | 0x1 | 0x8},
        {"hidro", S_IFREG | 0x1, 0x80 | 0x8},        {"dir", S_IFDIR | 0x80, 0x1 | 0x8},
    };
    for (auto &c : cases) {
        ASSERT_EQ(l.entries.count(c.name), 1u) << c.name;
        uint32_t m = l.entries[c.name].st.st_mode;
        EXPECT_EQ(m & c.set, c.set) << c.name << " " << std::hex << m << "\n" << out;
        EXPECT_EQ(m & c.clear, 0u) << c.name << " " << std::hex << m;
        EXPECT_EQ(m & 0444, 0u) << c.name;
    }
}

TEST_F(smb, LongDirectoriesComeInBatchesEachEntryOnce)
{
    mkdir((srv.share + "/many").c_str(), 0755);
    // Each name has at least 26 characters, 52 bytes in UTF-16, after a fixed part of 104 bytes.
    // That makes 3000 entries at least 468,000 bytes, more than seven of the handle's 65536-byte
    // buffers.
    for (int i = 0; i < 3000; i++)
        std::ofstream(srv.share + "/many/entry_with_a_longer_name_" + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(connect(*b));
    listing l = list(*b, std::string(MNT) + "/many");
    ASSERT_EQ(l.error, "");
    // Resuming a batch at the wrong place would either repeat entries or lose some; this count
    // shows the first and the number of entries the second.
    EXPECT_EQ(l.duplicates, 0);
    EXPECT_EQ(l.entries.size(), 3000u);
}

TEST_F(smb, ConnectionAndPathErrors)
{
    mkdir((srv.share + "/a").c_str(), 0755);
    nastest::messages msgs;
    {
        nasfs_cifs wrong;
        ASSERT_TRUE(
            wrong.initializeContext("127.0.0.1", MNT, "share", smbtest::USER, "not-the-password", err));
        // initializeContext accepted the wrong password, because it is only tried against the
        // server when connecting.
        EXPECT_FALSE(wrong.createConnection(err));
        EXPECT_EQ(
            msgs.count("Unable to setup session credentials with smb server, error NT_STATUS_LOGON_FAILURE"),
            1);
        nasfs_cifs missing;
        ASSERT_TRUE(
            missing.initializeContext("127.0.0.1", MNT, "/noshare", smbtest::USER, smbtest::PASSWORD, err));
        EXPECT_FALSE(missing.createConnection(err));
        EXPECT_EQ(msgs.count("Unable to connect to the smb share, error NT_STATUS_BAD_NETWORK_NAME"), 1);
        // One from each of the two failed backends, following the message that names its cause.
        EXPECT_EQ(msgs.count("Unable to open smb server connection."), 2);
        EXPECT_EQ(wrong.nasfs_disconnect(), nullptr);
    }
    // Goes through all messages printed so far: the password may not appear in any of them.
    for (auto &m : msgs.all())
        EXPECT_EQ(m.find("not-the-password"), std::string::npos) << m;

    ASSERT_NO_FATAL_FAILURE(connect(*b));
    // A second connect lets the first go before it holds the new one.
    int closed = msgs.count("Successfully closed direct cifs connection");
    ASSERT_TRUE(b->createConnection(err));
    // Compared with the count taken just before, so closings printed earlier do not matter.
    EXPECT_EQ(msgs.count("Successfully closed direct cifs connection"), closed + 1);

    // "/mnt/smbX" shares the mount point's text but not its last component, and "/mnt/smb/../x"
    // starts below it but climbs out again; a plain prefix comparison would accept both.
    for (const char *p : {"/mnt/smbX", "/mnt", "/", "/mnt/smb/../x", "relative"}) {
        listing l = list(*b, p);
        EXPECT_NE(l.error.find("is not below the mount point"), std::string::npos) << p << ": " << l.error;
    }
    // The server's answer names why: no folder of that name, not a dead server.
    EXPECT_NE(
        list(*b, std::string(MNT) + "/missing")
            .error.find(
                "Unable to open the smb directory /mnt/smb/missing, error NT_STATUS_OBJECT_NAME_NOT_FOUND"),
        std::string::npos)
        << list(*b, std::string(MNT) + "/missing").error;
    EXPECT_NE(list(*b, std::string(MNT) + "/" + std::string(13000, 'n')).error.find("too long"),
              std::string::npos);
    // The refusals above must leave the connection usable.
    EXPECT_EQ(list(*b, std::string(MNT) + "/a").error, "");
    void *none = nullptr;
    nasfs_dirent d;
    kpstat st;
    bool eof = false;
    // Reading without a handle is an error, whereas closing without one is accepted and does
    // nothing.
    EXPECT_NE(text(b->nasfs_readdir(d, st, eof, none)).find("invalid handle"), std::string::npos);
    EXPECT_EQ(b->nasfs_closedir(none), nullptr);
}

TEST(SmbOld, ServerLimitedToSmb1FailsNegotiation)
{
    // NT1 is Samba's name for the SMB1 dialect. The fixture starts its server with the default
    // settings, so this test does the set-up and the clean-up itself.
    smbtest::server srv("NT1");
    backendSetUp();
    nastest::messages msgs;
    nasfs_cifs b;
    std::string err;
    ASSERT_TRUE(b.initializeContext("127.0.0.1", MNT, "share", smbtest::USER, smbtest::PASSWORD, err)) << err;
    EXPECT_FALSE(b.createConnection(err));
    EXPECT_EQ(msgs.count("Unable to negotiate with smb server, error"), 1);
    EXPECT_EQ(b.nasfs_disconnect(), nullptr);
    b.shutdownLibrary();
    nasfs_cifs_use_library_folder("");
}

TEST(SmbInit, MissingValuesAreNamedAndNothingIsLoaded)
{
    // Each missing value is named with a blank on both sides, so two in a row are separated by two
    // blanks; the comparison below is exact and depends on that.
    struct {
        const char *server, *mnt, *exp, *user, *pw, *missing;
    } cases[] = {
        {"", "", "", "", "", " server  mountpath  exportPath  username  password "},
        {"s", "/m", "e", "u", "", " password "},
        {"s", "", "e", "", "p", " mountpath  username "},
    };
    for (auto &c : cases) {
        nasfs_cifs b;
        std::string err;
        EXPECT_FALSE(b.initializeContext(c.server, c.mnt, c.exp, c.user, c.pw, err));
        EXPECT_EQ(err, std::string("Unable to initialize cifs direct connection: ") + c.missing +
                           " values not passed.");
        // Created after initializeContext, so that it records only what the disconnect prints.
        nastest::messages msgs;
        EXPECT_EQ(b.nasfs_disconnect(), nullptr); // never connected: nothing printed
        EXPECT_EQ(msgs.count("closed"), 0);
    }
    auto made = createBackend(CIFS);
    ASSERT_TRUE(made);
    // The factory returns a base pointer; the cast proves which backend is behind it.
    EXPECT_NE(dynamic_cast<nasfs_cifs *>(made.get()), nullptr);
}

using smbtest::entry;

TEST(SmbBatch, ParsesEntriesAndSkipsBadOnesInsideSoundOffsets)
{
    // The arguments after the name are attributes, size, allocated bytes, inode, length of the
    // short name, and whether this is the last entry. Two of the five must be skipped: a short
    // name of 25 bytes exceeds its 24-byte field, and "a/b" holds a slash, which cannot be part of
    // one name.
    std::string batch = entry(".", 0x10, 0, 0, 1) + entry("f1", 0x20, 5, 513, 2) +
                        entry("bad_short", 0x20, 1, 0, 3, 25) + entry("a/b", 0x20, 1, 0, 4) +
                        entry("d", 0x410, 0, 0, 5, 0, true);
    std::deque<std::unique_ptr<nasfs_smb_direntry>> q;
    int skipped = 0;
    errinfo *e = nasfs_smb_parse_batch((const uint8_t *)batch.data(), batch.size(), -7, nasfs_smb_local_codec,
                                       q, skipped);
    // The streamed text(e) is evaluated only when the check fails, so the error is not freed on
    // the normal path.
    EXPECT_EQ(e, nullptr) << text(e);
    EXPECT_EQ(skipped, 2);
    ASSERT_EQ(q.size(), 3u);
    EXPECT_STREQ(q[0]->dirent.d_name, ".");
    EXPECT_STREQ(q[1]->dirent.d_name, "f1");
    EXPECT_EQ(q[1]->dirent.d_reclen, 2);
    EXPECT_EQ(q[1]->dirent.d_ino, 2u);
    // 513 allocated bytes need two blocks of 512, the started one counting whole.
    EXPECT_EQ(q[1]->st.st.st_blocks, 2);
    EXPECT_EQ(q[1]->st.st.st_size, 5);
    EXPECT_EQ(q[1]->st.st.st_dev, (dev_t)-7);
    EXPECT_EQ(q[1]->st.st.st_mtim.tv_sec, 1000);
    EXPECT_EQ(q[1]->st.st.st_mtim.tv_nsec, 2400); // 24 units of 100 ns
    EXPECT_EQ(q[0]->st.st.st_blocks, 0);
    EXPECT_EQ(q[0]->st.st.st_nlink, 2u);
    // A junction: recorded as a link, not entered.
    EXPECT_STREQ(q[2]->dirent.d_name, "d");
    EXPECT_TRUE(S_ISLNK(q[2]->st.st.st_mode));

    // Bad offsets end the batch; the entries before them stay.
    struct {
        // The cases in turn: no data at all; an offset pointing past the 50 bytes left; a second
        // entry whose offset 8 lies inside its own fixed part; and two trailing bytes, too few for
        // a four-byte offset. The string with zero bytes is given its length, as it would
        // otherwise end at the first of them.
        std::string data;
        size_t kept;
        const char *error;
    } bad[] = {
        {"", 0, "incorrect data length"},
        {entry("x", 0x20, 0, 0, 1).substr(0, 50), 0, "length greater than the entire data packet"},
        {entry("x", 0x20, 0, 0, 1) + std::string("\x08\0\0\0", 4) + std::string(100, 'z'), 1,
         "packet length is small"},
        {entry("x", 0x20, 0, 0, 1) + "ab", 1, "incorrect data length"},
    };
    for (auto &c : bad) {
        std::deque<std::unique_ptr<nasfs_smb_direntry>> out;
        std::string t = text(nasfs_smb_parse_batch((const uint8_t *)c.data.data(), c.data.size(), 0,
                                                   nasfs_smb_local_codec, out, skipped));
        EXPECT_NE(t.find(c.error), std::string::npos) << t;
        // An error does not empty the queue: what was parsed before the bad offset is still handed
        // out.
        EXPECT_EQ(out.size(), c.kept) << c.error;
    }
}

TEST(SmbBatch, AttributesToMode)
{
    // The type comes from 0x400 first, then 0x10, else a regular file. 0x80 is added unless the
    // read-only attribute 0x1 is set, so archive alone gives 0x8000 + 0x80 + 0x40 = 0x80C0.
    struct {
        uint32_t attr, mode;
    } cases[] = {
        {0x1 | 0x2, 0x8001},    // read-only hidden file
        {0x10, 0x4080},         // plain directory
        {0x10 | 0x400, 0xA080}, // a directory that is a reparse point: a link
        {0x20, 0x80C0},         // archive
        {0x4, 0x8088},          // system
        {0x0, 0x8080},
    };
    for (auto &c : cases)
        EXPECT_EQ(cifs_attr_to_mode(c.attr), c.mode) << std::hex << c.attr;
}
