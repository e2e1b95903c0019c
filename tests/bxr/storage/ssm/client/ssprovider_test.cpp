// The snapshot service provider against the test module laid into the fixed
// library folder (/opt under a mount namespace): one load per library, the
// forwarding of directory-service and instance operations, the signature
// check before any module call, refused types and missing modules (never a
// bare-name load), the ten instance slots and the module's free function.
#include "bxr/storage/ssm/client/ssprovider.h"
#include "tests/support/installroot.h"
#include "tests/support/tempdir.h"

#include <dlfcn.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const char *const kLibFolder = "quenapps/fileward/lib";

class Provider : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!root.ok()) GTEST_SKIP() << "no mount namespace: " << root.why();
        libdir = root.folder(kLibFolder);
        recordPath = dir.file("record");
        setenv("SSTEST_RECORD", recordPath.c_str(), 1);
    }
    void TearDown() override { unsetenv("SSTEST_RECORD"); }

    // Copies a module variant under the library name of type.
    std::string install(const char *module, const std::string &type)
    {
        std::string to = libdir + "/libss" + type + ".so";
        std::ifstream in(module, std::ios::binary);
        std::ofstream out(to, std::ios::binary);
        out << in.rdbuf();
        out.close();
        chmod(to.c_str(), 0755);
        return to;
    }
    std::string record() { return slurp(recordPath); }
    static void *loaded(const std::string &path) { return dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD); }

    kptest::installroot root;
    kptest::tempdir dir;
    std::string libdir, recordPath;
};

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

} // namespace

TEST(SSLibraryName, IsFormedFromTheTypeAndTheProcessKind)
{
    struct {
        const char *type;
        bool si;
        const char *tech;
        const char *fileName;
        const char *want;
    } rows[] = {
        {"AMBRISOL", false, nullptr, nullptr, "libssambrisol.so"},
        {"ambrisol", false, "RWL_CDP", nullptr, "libssovqrwl.so"},
        {"Ambrisol", true, nullptr, nullptr, "libzqbambrisol_v3.so"},
        {"AMBRISOL", true, "RWL_CDPDD", nullptr, "libzqbambrisol_rwl.so"},
        {"AMBRISOL", true, nullptr, "fileward", "libambrisol_v3.so"},
        {"ovq-zephlo", false, nullptr, nullptr, "libssovq-zephlo.so"},
        {"ZQBAmbrisol_extra1", true, nullptr, nullptr, "libzqbambrisol_extra1.so"},
        {"zqbambrisol_x", true, nullptr, nullptr, "libsszqbambrisol_x.so"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.want);
        attrlist a = nullptr;
        attrlist_set(&a, "BXR_SNAP_TYPE", r.type);
        if (r.si) attrlist_set(&a, "Server independent client direct", "Yes");
        if (r.tech != nullptr) attrlist_set(&a, "BXR_SNAP_TECH", r.tech);
        if (r.fileName != nullptr) attrlist_set(&a, "Server independent file name", r.fileName);
        EXPECT_EQ(ss_library_name(r.type, a), r.want);
        EXPECT_STREQ(ss_library_path(a),
                     r.si ? "/opt/quenapps/dbgarrison/lib/lib64:/opt/quenapps/dbgarrison/lib:"
                          : "/usr/lib/bxr/lib64:/../lib/bxr/lib64:/opt/quenapps/fileward/lib:");
        attrlist_free(a);
    }
}

TEST(SSLibraryName, OnlyLettersDigitsDashAndUnderscoreMakeAType)
{
    for (const char *t : {"ambrisol", "ovq-zephlo", "A_b-9", ""})
        EXPECT_TRUE(ss_valid_snapshot_type(t)) << t;
    for (const char *t : {"../x", "a/b", "..", "a b", "x;y", "tab\t", "dot.ted", "\xc3\xa9"})
        EXPECT_FALSE(ss_valid_snapshot_type(t)) << t;
    EXPECT_FALSE(ss_valid_snapshot_type(nullptr));
}

TEST_F(Provider, LoadsTheModuleOnceAndCreatesOneServicePerIndex)
{
    std::string path = install(SSTEST_MODULE_GOOD, "onceload");
    SSServiceProviderImpl p;
    p.init(nullptr, nullptr, nullptr);
    SSDirectoryService *d0 = nullptr, *d1 = nullptr, *again = nullptr;
    ASSERT_EQ(p.getDirService("ONCELOAD", 0, &d0), nullptr);
    ASSERT_EQ(p.getDirService("onceload", 1, &d1), nullptr);
    ASSERT_EQ(p.getDirService("onceload", 0, &again), nullptr);
    EXPECT_NE(d0, d1);
    EXPECT_EQ(d0, again);
    std::string r = record();
    EXPECT_EQ(count(r, "instantiate"), 1u);
    EXPECT_EQ(count(r, "ss-init"), 1u);
    EXPECT_EQ(count(r, "get-dir-service 0"), 1u);
    EXPECT_EQ(count(r, "get-dir-service 1"), 1u);
    EXPECT_EQ(count(r, "dir-init"), 2u);
    ASSERT_NE(p.slot(0), nullptr);
    EXPECT_EQ(p.slot(0)->m_library, "libssonceload.so");
    EXPECT_EQ(p.slot(1), nullptr);
    EXPECT_NE(loaded(path), nullptr);
}

TEST_F(Provider, ForwardsDirectoryOperationsWithTheDefaultName)
{
    install(SSTEST_MODULE_GOOD, "fwd");
    attrlist a = nullptr;
    attrlist_set(&a, "SSTEST_UNSUPPORTED", "1");
    SSServiceProviderImpl p;
    p.init(a, nullptr, nullptr);
    attrlist_free(a);
    void *result = nullptr;
    GenError *g;
    EXPECT_EQ(g = p.getServiceAttributes("fwd", "", nullptr, &result), nullptr);
    EXPECT_EQ(g = p.getSnapStorageStackLevel("fwd", nullptr, nullptr), nullptr);
    EXPECT_EQ(g = p.getSourceAttributes("fwd", "/data", nullptr, &result), nullptr);
    g = p.isSnapshotSupported("fwd", "", "/data", nullptr, &result);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->getCode(), 7016);
    EXPECT_STREQ(g->getText(), "not supported here");
    delete g;
    std::string r = record();
    EXPECT_NE(r.find("service-attributes COW"), std::string::npos);
    EXPECT_NE(r.find("stack-level COW"), std::string::npos);
    EXPECT_NE(r.find("source-attributes /data"), std::string::npos);
    EXPECT_NE(r.find("supported /data COW"), std::string::npos);
}

TEST_F(Provider, ForwardsTheFourInstanceOperations)
{
    install(SSTEST_MODULE_GOOD, "inst");
    SSServiceProviderImpl p;
    p.init(nullptr, nullptr, nullptr);
    SSServiceInstance *inst = nullptr;
    ASSERT_EQ(p.getSnapshotInstance("inst", "COW", &inst, 0), nullptr);
    ASSERT_NE(inst, nullptr);
    const char *t = attrlist_find(p.attributes(), "BXR_SNAP_TYPE")->values->text;
    EXPECT_STREQ(t, "inst");
    SCInitStruct init;
    init.m_handle = std::make_shared<SCSnapshotHandle>("h-1", "<buf/>");
    EXPECT_EQ(inst->initialize(&init), nullptr);
    EXPECT_EQ(inst->validate("deleting"), nullptr);
    EXPECT_EQ(inst->deletePhysicalSnapshot(), nullptr);
    inst->release();
    delete inst;
    std::string r = record();
    size_t a = r.find("instance-init COW"), b = r.find("validate h-1 deleting"),
           c = r.find("delete-physical h-1"), d = r.find("release h-1"), e = r.find("instance-deleted COW");
    ASSERT_NE(a, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, d);
    EXPECT_LT(d, e);
    EXPECT_NE(r.find("handle=h-1 buffer=<buf/>"), std::string::npos);
    // A name the module does not know comes back as the module's error.
    SSServiceInstance *none = nullptr;
    GenError *g = p.getServiceInstance("inst", 0, "NOPE", &none);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->getCode(), 12);
    EXPECT_EQ(none, nullptr);
    delete g;
}

TEST_F(Provider, AWrongSignatureIsRefusedBeforeAnyModuleCall)
{
    install(SSTEST_MODULE_WRONGSIG, "wrongsig");
    SSServiceProviderImpl p;
    p.init(nullptr, nullptr, nullptr);
    SSDirectoryService *d = nullptr;
    GenError *g = p.getDirService("wrongsig", 0, &d);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->getCode(), 7028);
    EXPECT_EQ(g->getErrinfo()->stx.msgnum, 173313);
    EXPECT_NE(std::string(g->getText()).find("library signature: '00000000000000000000000000000000'"),
              std::string::npos);
    delete g;
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(record().find("instantiate"), std::string::npos);
    EXPECT_EQ(p.slot(0), nullptr);
}

TEST_F(Provider, RefusedTypesAndMissingModulesLoadNothing)
{
    // A module of the right name outside the fixed folders is never found.
    std::string stray = root.folder("quenapps/fileward/other") + "/libssstray.so";
    {
        std::ifstream in(SSTEST_MODULE_GOOD, std::ios::binary);
        std::ofstream out(stray, std::ios::binary);
        out << in.rdbuf();
    }
    chmod(stray.c_str(), 0755);
    struct {
        const char *type;
        int code;
        int msgnum;
    } rows[] = {
        {"", 7012, 57749},   {"../../tmp/x", 7028, 57750}, {"a/b", 7028, 57750},
        {"..", 7028, 57750}, {"stray", 7028, 83776},       {"missing", 7028, 83776},
    };
    SSServiceProviderImpl p;
    p.init(nullptr, nullptr, nullptr);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.type);
        SSDirectoryService *d = nullptr;
        GenError *g = p.getDirService(r.type, 0, &d);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->getCode(), r.code);
        EXPECT_EQ(g->getErrinfo()->stx.msgnum, r.msgnum);
        delete g;
        SSStorageSubsystem *ss = nullptr;
        SSFreeFunction fn = nullptr;
        g = p.initSS(r.type[0] != 0 ? "missing" : "", (std::string("libss") + r.type + ".so").c_str(), &ss,
                     &fn);
        ASSERT_NE(g, nullptr);
        delete g;
    }
    // A library name with a '/' is not searched and not loaded either.
    SSStorageSubsystem *ss = nullptr;
    SSFreeFunction fn = nullptr;
    GenError *g = p.initSS("stray", stray.c_str(), &ss, &fn);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->getCode(), 7028);
    delete g;
    EXPECT_EQ(loaded(stray), nullptr);
    EXPECT_EQ(dlopen("libssstray.so", RTLD_LAZY | RTLD_NOLOAD), nullptr);
    EXPECT_EQ(record(), "");
}

TEST_F(Provider, TenSlotsHoldTenLibrariesAndTheEleventhIsRefused)
{
    SSServiceProviderImpl p;
    p.init(nullptr, nullptr, nullptr);
    for (int i = 0; i < SS_MAX_DIR_SERVICES; i++) {
        std::string type = "slot" + std::to_string(i);
        install(SSTEST_MODULE_GOOD, type);
        SSDirectoryService *d = nullptr;
        GenError *g = p.getDirService(type.c_str(), 0, &d);
        ASSERT_EQ(g, nullptr) << type;
        ASSERT_NE(p.slot(i), nullptr);
        EXPECT_EQ(p.slot(i)->m_type, type);
    }
    install(SSTEST_MODULE_GOOD, "slot10");
    SSDirectoryService *d = nullptr;
    GenError *g = p.getDirService("slot10", 0, &d);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->getCode(), 7028);
    EXPECT_NE(std::string(g->getText()).find("libssslot10.so"), std::string::npos);
    delete g;
    // A loaded library is still served.
    EXPECT_EQ(p.getDirService("slot3", 1, &d), nullptr);
}

TEST_F(Provider, AModuleWithoutFreeFunctionStillWorks)
{
    install(SSTEST_MODULE_NOFREE, "nofree");
    attrlist a = nullptr;
    attrlist_set(&a, "SSTEST_UNSUPPORTED", "1");
    {
        SSServiceProviderImpl p;
        p.init(a, nullptr, nullptr);
        void *result = nullptr;
        GenError *g = p.isSnapshotSupported("nofree", "", "/x", nullptr, &result);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->getCode(), 7016);
        delete g;
        ASSERT_NE(p.slot(0), nullptr);
        EXPECT_EQ(p.slot(0)->m_free, nullptr);
    }
    attrlist_free(a);
    // Without a free function the provider leaves the module's objects alone.
    EXPECT_EQ(record().find("dir-shutdown"), std::string::npos);
}

TEST_F(Provider, DestroyingTheProviderShutsDownAndFreesTheModuleObjects)
{
    std::string path = install(SSTEST_MODULE_GOOD, "teardown");
    {
        SSServiceProviderImpl p;
        p.init(nullptr, nullptr, nullptr);
        SSDirectoryService *d = nullptr;
        ASSERT_EQ(p.getDirService("teardown", 0, &d), nullptr);
        ASSERT_EQ(p.getDirService("teardown", 2, &d), nullptr);
    }
    EXPECT_EQ(count(record(), "dir-shutdown"), 2u);
    void *h = loaded(path);
    ASSERT_NE(h, nullptr);
    auto counts = reinterpret_cast<void (*)(int *, int *, int *)>(dlsym(h, "sstest_counts"));
    int inst = 0, dirs = 0, freed = 0;
    counts(&inst, &dirs, &freed);
    EXPECT_EQ(freed, 3); // two services and the subsystem
}

TEST_F(Provider, TheSubsystemGetsTheLoggerAndItsMessagesReachIt)
{
    std::string path = install(SSTEST_MODULE_GOOD, "logged");
    kptest::tempdir logs;
    attrlist la = nullptr;
    attrlist_set(&la, "BXR_FH_LOG_NAME", logs.path().c_str());
    FHLogger l;
    l.init("zqbsmd", la, 8, 8);
    attrlist_free(la);
    logger = &l;
    attrlist a = nullptr;
    attrlist_set(&a, "BXR_FH_SC_DBG_LEVEL", "5");
    SSServiceProviderImpl p;
    p.init(a, nullptr, nullptr);
    attrlist_free(a);
    EXPECT_EQ(ss_module_index, 4);
    EXPECT_EQ(p.getMessageCallback(), ss_default_message_callback);
    l.resetCache();
    SSDirectoryService *d = nullptr;
    ASSERT_EQ(p.getDirService("logged", 0, &d), nullptr);
    EXPECT_NE(std::string(l.m_trace->ring).find("sstestmodule.cpp 1 FHDBG 5] module says hello"),
              std::string::npos);
    EXPECT_NE(record().find("ss-init logger=set"), std::string::npos);
    auto given = reinterpret_cast<FHLogger *(*)()>(dlsym(loaded(path), "sstest_logger"));
    EXPECT_EQ(given(), &l);
    logger = nullptr;
}

TEST_F(Provider, AFailedSubsystemInitialisationReturnsTheModuleError)
{
    install(SSTEST_MODULE_GOOD, "ssfail");
    attrlist a = nullptr;
    attrlist_set(&a, "SSTEST_FAIL_SSINIT", "1");
    SSServiceProviderImpl p;
    p.init(a, nullptr, nullptr);
    attrlist_free(a);
    SSDirectoryService *d = nullptr;
    GenError *g = p.getDirService("ssfail", 0, &d);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->getCode(), 33);
    EXPECT_STREQ(g->getText(), "subsystem refused");
    delete g;
    EXPECT_NE(p.slot(0), nullptr); // the instance stays in its slot
}

TEST(SSProviderSingleton, IsCreatedOnceForTheProcess)
{
    SSServiceProvider *a = nullptr, *b = nullptr;
    EXPECT_EQ(getSSServiceProvider(&a), nullptr);
    EXPECT_EQ(getSSServiceProvider(&b), nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
}

// Run as a child by the next test, with LD_DEBUG=libs: loads one module.
TEST_F(Provider, LoaderChild)
{
    if (getenv("SSTEST_LOADER_CHILD") == nullptr) GTEST_SKIP() << "only as the loader trace's child";
    install(SSTEST_MODULE_GOOD, "traced");
    SSServiceProviderImpl p;
    p.init(nullptr, nullptr, nullptr);
    SSDirectoryService *d = nullptr;
    ASSERT_EQ(p.getDirService("traced", 0, &d), nullptr);
}

TEST_F(Provider, TheLoaderOpensTheModuleByItsFullPath)
{
    std::string err = dir.file("ld.err");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (freopen(err.c_str(), "w", stderr) == nullptr) _exit(2);
        setenv("SSTEST_LOADER_CHILD", "1", 1);
        setenv("LD_DEBUG", "libs", 1);
        execl("/proc/self/exe", "ssprovider_child", "--gtest_filter=Provider.LoaderChild", (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string text = slurp(err);
    EXPECT_NE(text.find("calling init: /opt/quenapps/fileward/lib/libsstraced.so"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("find library=libsstraced.so"), std::string::npos);
}

TEST(SSObjects, UnsupportedOperationsAndDefaultErrorsCarryTheirMessages)
{
    struct Bare : SSServiceInstance {
    } bare;
    SSError *e = bare.reserved7();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code(), 16);
    EXPECT_EQ(e->record()->stx.msgnum, 182490);
    EXPECT_STREQ(e->text(), "Operation \"SSServiceInstance::reserved7\" is not supported");
    delete e;
    SSError d;
    EXPECT_EQ(d.code(), 0);
    EXPECT_STREQ(d.text(), "Untranslated Message: SSError Default Constructor");
    SSError c(3, nullptr);
    d.copyTo(c);
    EXPECT_STREQ(c.text(), "Untranslated Message: SSError Default Constructor");
    c.clear();
    EXPECT_STREQ(c.text(), "NULL");
    GenError g;
    EXPECT_STREQ(g.getText(), "NULL");
    g.assign(7028, d.record());
    GenError copy(static_cast<const IGenError &>(g));
    EXPECT_EQ(copy.getCode(), 7028);
    EXPECT_STREQ(copy.getText(), "Untranslated Message: SSError Default Constructor");
}
