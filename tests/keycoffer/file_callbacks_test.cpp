// The default file callbacks: init modes, a sealed entry map written by one
// process and read back by another that notices the change once through the
// change counter (pipes and waitpid order the two, nothing sleeps), the
// counter's rewrite at 4096 bytes, a write that fails past a file-size limit
// leaving the old store whole, and the lock held on the store that replaced it.
#include "keycoffer/core/file_callbacks.h"
#include "keycoffer/core/map_text.h"
#include "tests/keycoffer/keycoffer_fixture.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

int g_pauses = 0;
void count_pause()
{
    g_pauses++;
}

std::string slurp(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The exit status of a child that ran body; the child never returns into the test.
template <typename F> int in_child(F body)
{
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

class FileCallbacks : public ::testing::Test
{
  protected:
    kcftest::CryptoContext c;
    kptest::tempdir dir;
    std::string store = dir.path() + "/store.kcf";
    std::string counter = store + ".FCD";
    kcf_map *map = nullptr;

    void SetUp() override
    {
        cse_setSleepForAWhile(count_pause);
        ASSERT_EQ(internal_kcf_mapCreate(&map, KCF_MAP_CAPACITY), 0);
    }
    void TearDown() override
    {
        internal_kcf_mapDestroy(&map);
        cse_setSleepForAWhile(nullptr);
    }
    void put(const std::string &name, const std::string &value)
    {
        internal_kcf_mapSetEntry(&map, name.c_str(), value.c_str(), value.size() + 1, 0, c.state->encode,
                                 c.module, c.state->hash);
    }
    std::string sealed(kcf_map **m)
    {
        char *buffer = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(internal_kcf_storeMapToBuffer(c.state->encode, c.module, c.state->hash, m, &buffer,
                                                KCF_MAP_TEXT_LABEL, &n, KCF_MAP_TEXT_VERSION),
                  0);
        std::string out = buffer ? std::string(buffer, n) : "";
        free(buffer);
        return out;
    }
    // Writes text as the store's content through the callbacks: their status.
    int write_store(const std::string &text)
    {
        void *io = nullptr;
        int status = internal_kcf_cbIOInit(store.c_str(), nullptr, KCF_IO_CREATE_OR_USE, &io);
        if (status != 0) return status;
        status = internal_kcf_cbOpenLock(io, 0);
        if (status == 0) status = internal_kcf_cbWrite(io, text.data(), static_cast<uint32_t>(text.size()));
        internal_kcf_cbCloseUnlock(io);
        internal_kcf_cbIORelease(io);
        return status;
    }
    // The store's entries as read through the callbacks under a shared lock.
    std::map<std::string, std::string> read_store(void *io)
    {
        std::map<std::string, std::string> out;
        EXPECT_EQ(internal_kcf_cbOpenLock(io, 1), 0);
        char *buffer = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(internal_kcf_cbRead(io, &buffer, &n), 0);
        EXPECT_EQ(internal_kcf_cbCloseUnlock(io), 0);
        kcf_map *m = nullptr;
        internal_kcf_mapCreate(&m, KCF_MAP_CAPACITY);
        EXPECT_EQ(internal_kcf_loadMapFromBuffer(c.state->encode, c.module, c.state->hash, &m, buffer, n,
                                                 nullptr, -1.0, 4.0),
                  0);
        internal_kcf_cbFree(nullptr, buffer, n);
        uint64_t cursor = 0, len = 0;
        const unsigned char *v = nullptr;
        while (const char *name = internal_kcf_mapWalk(&m, &v, &len, &cursor))
            out[name] = std::string(reinterpret_cast<const char *>(v), len);
        internal_kcf_mapDestroy(&m);
        return out;
    }
    // Another process's attempt to take the store's exclusive lock: minus its status.
    int lock_elsewhere()
    {
        return in_child([&] {
            void *other = nullptr;
            int status = internal_kcf_cbIOInit(store.c_str(), nullptr, KCF_IO_MUST_EXIST, &other);
            if (status == 0) status = internal_kcf_cbOpenLock(other, 0);
            return -status;
        });
    }
    std::map<std::string, std::string> entries()
    {
        std::map<std::string, std::string> out;
        uint64_t cursor = 0, len = 0;
        const unsigned char *v = nullptr;
        while (const char *name = internal_kcf_mapWalk(&map, &v, &len, &cursor))
            out[name] = std::string(reinterpret_cast<const char *>(v), len);
        return out;
    }
};

TEST_F(FileCallbacks, InitModes)
{
    void *io = nullptr;
    EXPECT_EQ(internal_kcf_cbIOInit(store.c_str(), nullptr, KCF_IO_MUST_EXIST, &io), -44);
    EXPECT_FALSE(exists(store));

    ASSERT_EQ(internal_kcf_cbIOInit(store.c_str(), nullptr, KCF_IO_CREATE_OR_USE, &io), 0);
    internal_kcf_cbIORelease(io);
    struct stat st;
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(counter), "");

    kcftest::write_file(store, "old");
    EXPECT_EQ(internal_kcf_cbIOInit(store.c_str(), nullptr, KCF_IO_CREATE_NEW, &io), -51);
    EXPECT_EQ(slurp(store), "old");
    EXPECT_EQ(internal_kcf_cbIOInit(store.c_str(), nullptr, 3, &io), -1);
    EXPECT_EQ(internal_kcf_cbIOInit(nullptr, nullptr, 0, &io), -1);

    ASSERT_EQ(internal_kcf_cbIOInit(store.c_str(), nullptr, KCF_IO_MUST_EXIST, &io), 0);
    EXPECT_EQ(static_cast<kcf_fileRecord *>(io)->counterPath, counter);
    internal_kcf_cbIORelease(io);
}

TEST_F(FileCallbacks, APathWhoseCounterPathDoesNotFitIsRefused)
{
    // The counter path adds four bytes to the store path; both must fit 4095.
    std::string longest = "/" + std::string(KCF_IO_PATH_MAX - 5, 'a');
    std::string longer = longest + "b";
    void *io = nullptr;
    EXPECT_EQ(internal_kcf_cbIOInit(longer.c_str(), nullptr, KCF_IO_MUST_EXIST, &io), -1);
    EXPECT_EQ(io, nullptr);
    EXPECT_EQ(internal_kcf_cbIOInit(longest.c_str(), nullptr, KCF_IO_MUST_EXIST, &io), -44);
}

TEST_F(FileCallbacks, AStoreWrittenByOneProcessIsNoticedOnceAndReadByAnother)
{
    for (int i = 0; i < 5; i++)
        put("item" + std::to_string(i), "value " + std::to_string(i));
    void *io = nullptr;
    ASSERT_EQ(internal_kcf_cbIOInit(store.c_str(), nullptr, KCF_IO_CREATE_OR_USE, &io), 0);
    EXPECT_EQ(internal_kcf_cbIsCacheInSync(io), 1);

    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t writer = fork();
    if (writer == 0) {
        char byte = 0;
        if (read(go[0], &byte, 1) != 1) _exit(2);
        int status = write_store(sealed(&map));
        byte = static_cast<char>(status == 0 ? 'w' : 'f');
        _exit(write(done[1], &byte, 1) == 1 && status == 0 ? 0 : 1);
    }
    EXPECT_EQ(internal_kcf_cbIsCacheInSync(io), 1);
    char byte = 'g';
    ASSERT_EQ(write(go[1], &byte, 1), 1);
    ASSERT_EQ(read(done[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'w');
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(internal_kcf_cbIsCacheInSync(io), 0);
    EXPECT_EQ(internal_kcf_cbIsCacheInSync(io), 1);
    EXPECT_EQ(read_store(io), entries());
    EXPECT_EQ(slurp(counter), "#");
    EXPECT_FALSE(exists(store + ".tmp"));
    internal_kcf_cbIORelease(io);
    for (int fd : {go[0], go[1], done[0], done[1]})
        close(fd);
}

TEST_F(FileCallbacks, TheWritersOwnChangeLeavesItsCopyCurrent)
{
    put("a", "1");
    void *io = nullptr;
    ASSERT_EQ(internal_kcf_cbIOInit(store.c_str(), nullptr, KCF_IO_CREATE_OR_USE, &io), 0);
    ASSERT_EQ(internal_kcf_cbOpenLock(io, 0), 0);
    std::string text = sealed(&map);
    ASSERT_EQ(internal_kcf_cbWrite(io, text.data(), text.size()), 0);
    EXPECT_EQ(internal_kcf_cbIsCacheInSync(io), 1);
    // The replacement holds the lock: another process cannot take the store.
    EXPECT_EQ(lock_elsewhere(), 43);
    EXPECT_EQ(internal_kcf_cbCloseUnlock(io), 0);
    EXPECT_EQ(lock_elsewhere(), 0);
    struct stat st;
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(store), text);
    internal_kcf_cbIORelease(io);
}

TEST_F(FileCallbacks, TheCounterIsRewrittenToOneCharacterOnceItReached4096)
{
    void *io = nullptr;
    ASSERT_EQ(internal_kcf_cbIOInit(store.c_str(), nullptr, KCF_IO_CREATE_OR_USE, &io), 0);
    kcftest::write_file(counter, std::string(KCF_COUNTER_WRAP - 1, '#'));
    EXPECT_EQ(internal_kcf_cbIsCacheInSync(io), 0);
    ASSERT_EQ(internal_kcf_cbOpenLock(io, 0), 0);
    ASSERT_EQ(internal_kcf_cbWrite(io, "one", 3), 0);
    EXPECT_EQ(slurp(counter), std::string(KCF_COUNTER_WRAP, '#'));
    ASSERT_EQ(internal_kcf_cbWrite(io, "two", 3), 0);
    EXPECT_EQ(slurp(counter), "#");
    ASSERT_EQ(internal_kcf_cbWrite(io, "three", 5), 0);
    EXPECT_EQ(slurp(counter), "##");
    EXPECT_EQ(internal_kcf_cbCloseUnlock(io), 0);
    EXPECT_EQ(slurp(store), "three");
    internal_kcf_cbIORelease(io);
}

TEST_F(FileCallbacks, AMissingCounterOrStoreMakesTheCopyStale)
{
    void *io = nullptr;
    ASSERT_EQ(internal_kcf_cbIOInit(store.c_str(), nullptr, KCF_IO_CREATE_OR_USE, &io), 0);
    EXPECT_EQ(internal_kcf_cbIsCacheInSync(io), 1);
    ASSERT_EQ(unlink(counter.c_str()), 0);
    EXPECT_EQ(internal_kcf_cbIsCacheInSync(io), 0);
    EXPECT_EQ(internal_kcf_cbIsCacheInSync(io), 0);
    ASSERT_EQ(internal_kcf_cbOpenLock(io, 0), 0);
    ASSERT_EQ(internal_kcf_cbWrite(io, "x", 1), 0);
    EXPECT_EQ(internal_kcf_cbCloseUnlock(io), 0);
    EXPECT_EQ(slurp(counter), "#");
    EXPECT_EQ(internal_kcf_cbIsCacheInSync(io), 1);
    ASSERT_EQ(unlink(store.c_str()), 0);
    EXPECT_EQ(internal_kcf_cbIsCacheInSync(io), 0);
    EXPECT_EQ(internal_kcf_cbIsCacheInSync(nullptr), -1);
    internal_kcf_cbIORelease(io);
}

TEST_F(FileCallbacks, AnEmptyStoreReadsAsNoEntries)
{
    void *io = nullptr;
    ASSERT_EQ(internal_kcf_cbIOInit(store.c_str(), nullptr, KCF_IO_CREATE_OR_USE, &io), 0);
    ASSERT_EQ(internal_kcf_cbOpenLock(io, 1), 0);
    char *buffer = nullptr;
    uint32_t n = 9;
    EXPECT_EQ(internal_kcf_cbRead(io, &buffer, &n), -35);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(internal_kcf_cbCloseUnlock(io), 0);
    // A plain write needs the exclusive open.
    EXPECT_EQ(internal_kcf_cbWrite(io, "x", 1), -1);
    EXPECT_EQ(internal_kcf_cbRemove(io, nullptr), 0);
    EXPECT_FALSE(exists(store));
    EXPECT_FALSE(exists(counter));
    EXPECT_EQ(internal_kcf_cbRemove(io, nullptr), ENOENT);
    internal_kcf_cbIORelease(io);
}

TEST_F(FileCallbacks, AWriteThatFailsLeavesTheOldStoreWithAllItsItems)
{
    for (int i = 0; i < 4; i++)
        put("credential" + std::to_string(i), "secret " + std::to_string(i));
    const std::string old = sealed(&map);
    ASSERT_EQ(write_store(old), 0);
    ASSERT_LT(old.size(), 4096u);

    // A file-size limit makes the write fail part-way, as a full disk would.
    std::string bigger(64 * 1024, 'A');
    int child = in_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
        return -write_store(bigger);
    });
    EXPECT_EQ(child, 54);
    EXPECT_EQ(slurp(store), old);
    EXPECT_FALSE(exists(store + ".tmp"));
    void *io = nullptr;
    ASSERT_EQ(internal_kcf_cbIOInit(store.c_str(), nullptr, KCF_IO_MUST_EXIST, &io), 0);
    EXPECT_EQ(read_store(io), entries());
    internal_kcf_cbIORelease(io);
}

TEST_F(FileCallbacks, FreeAndRemoveByPath)
{
    auto *buffer = static_cast<char *>(malloc(4));
    memcpy(buffer, "abc", 4);
    internal_kcf_cbFree(nullptr, buffer, 4);
    internal_kcf_cbFree(nullptr, nullptr, 4);
    kcftest::write_file(store, "x");
    EXPECT_EQ(internal_kcf_cbRemove(nullptr, store.c_str()), 0);
    EXPECT_FALSE(exists(store));
    EXPECT_EQ(internal_kcf_cbRemove(nullptr, store.c_str()), ENOENT);
}

} // namespace
