// The section handler list of a thread: the default list in its search order,
// the recover or verify routine chosen by the thread's mode, and a module's
// element put in front for one call.
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmrecover.h"
#include "bxr/libasm/linuxacl.h"
#include "bxr/libasm/linuxxattr.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace
{
int Module_calls = 0;
void module_routine(asm_rcvfile *, const char *, uint32_t)
{
    Module_calls++;
}
} // namespace

TEST(AsmRecover, DefaultListHasEveryTypeInSearchOrder)
{
    std::vector<uint32_t> types;
    for (const asdf_handler *h = asdf_default_handlers(); h != nullptr; h = h->next)
        types.push_back(h->typevers >> 8);
    EXPECT_EQ(types,
              (std::vector<uint32_t>{0x01, 0x74, 0x73, 0x12, 0x55, 0x21, 0x26, 0x27, 0x0f, 0x0d, 0x0c,
                                     0x51, 0x38, 0x39, 0x3a, 0x11, 0x50, 0x64, 0x52, 0x53, 0x62, 0x63,
                                     0x23, 0x40, 0x20, 0x22, 0x33, 0x1c, 0x37, 0x1b, 0x1d, 0x1e, 0x1a}));
}

TEST(AsmRecover, FindHandlerByModeAndType)
{
    asm_t *t = get_asm_t_varp();
    struct row {
        char mode;
        uint32_t typevers;
        asdf_section_handler want;
    } rows[] = {
        {'r', ASDF_ACL_ACCESS_TYPEVERS, recoveracl_access},
        {'r', ASDF_ACL_DEFAULT_TYPEVERS, recoveracl_default},
        {'r', 0x3A00, recover_xattr_section},
        {'r', 0x3A01, nullptr},           // another version of a known type is not that handler's
        {'r', 0x9900, nullptr},           // not in the list
        {'r', 0x0100, asdf_recover_data}, // file data and seeks are handlers of the list too
        {'v', 0x0100, asdf_verify_data},
        {'v', 0x2100, asdf_verify_seek},
        {'v', 0x9900, nullptr},
        {'v', 0x3A01, nullptr},
    };
    for (const row &r : rows) {
        t->mode = r.mode;
        EXPECT_EQ(asdf_find_handler(r.typevers, t), r.want) << std::hex << r.typevers << " mode " << r.mode;
    }
    // Not recovering, every other section of the list is passed over by the routine that passes
    // over a Windows attribute section on recover; the no-data marker marks the file as on recover.
    t->mode = 'r';
    asdf_section_handler pass_over = asdf_find_handler(0x1B00, t), marker = asdf_find_handler(0x1200, t);
    ASSERT_NE(pass_over, nullptr);
    ASSERT_NE(marker, nullptr);
    struct {
        char mode;
        uint32_t typevers;
    } silent[] = {{'v', ASDF_ACL_ACCESS_TYPEVERS},
                  {'v', ASDF_ACL_DEFAULT_TYPEVERS},
                  {'v', 0x3A00},
                  {'v', 0x7300},
                  {'v', 0x0D00},
                  {'s', ASDF_ACL_ACCESS_TYPEVERS},
                  {0, 0x3A00}};
    for (const auto &r : silent) {
        t->mode = r.mode;
        EXPECT_EQ(asdf_find_handler(r.typevers, t), pass_over)
            << std::hex << r.typevers << " mode " << r.mode;
    }
    t->mode = 'v';
    EXPECT_EQ(asdf_find_handler(0x1200, t), marker);
    EXPECT_EQ(asdf_find_handler(0x3800, nullptr), pass_over) << "no state: not recovering";
}

TEST(AsmRecover, ModuleElementInFrontOverridesForOneCall)
{
    asm_t *t = get_asm_t_varp();
    t->mode = 'r';
    asdf_handler mine = {ASDF_ACL_ACCESS_TYPEVERS, module_routine, module_routine, asdf_default_handlers()};
    const asdf_handler *before = t->handlers;
    t->handlers = &mine;
    EXPECT_EQ(asdf_find_handler(ASDF_ACL_ACCESS_TYPEVERS, t), module_routine);
    EXPECT_EQ(asdf_find_handler(ASDF_ACL_DEFAULT_TYPEVERS, t),
              recoveracl_default); // the rest stays reachable

    // the recover loop hands the section to the element in front
    asm_rcvfile rf = asm_rcvfile_init("x", -1);
    asdf_hdr h = {ASDF_ACL_ACCESS_TYPEVERS, 0};
    asdf_recover_section(&rf, &h, "");
    EXPECT_EQ(Module_calls, 1);
    asm_rcvfile_free(&rf);

    t->handlers = const_cast<asdf_handler *>(before);
    EXPECT_EQ(asdf_find_handler(ASDF_ACL_ACCESS_TYPEVERS, t), recoveracl_access);
}

TEST(AsmRecover, SectionsWithoutMeaningHereAreReadPastWithoutAWarning)
{
    get_asm_t_varp()->mode = 'r';
    struct {
        uint32_t typevers;
        int status;
    } rows[] = {{0x1B00, ASMFILE_GOOD}, {0x1D00, ASMFILE_GOOD},    {0x3700, ASMFILE_GOOD},
                {0x2300, ASMFILE_GOOD}, {0x1B01, ASMFILE_WARNING}, {0x6500, ASMFILE_WARNING}};
    for (const auto &r : rows) {
        asm_rcvfile rf = asm_rcvfile_init("x", -1);
        asdf_hdr h = {r.typevers, 24};
        char body[24] = {};
        asdf_recover_section(&rf, &h, body);
        EXPECT_EQ(rf.f.status, r.status) << std::hex << r.typevers;
        asm_rcvfile_free(&rf);
    }
}

TEST(AsmRecover, RecoveringASectionPutsANewThreadInRecoverMode)
{
    // A thread of its own: this one's state was set by the cases before.
    std::thread fresh([] {
        asm_t *t = get_asm_t_varp();
        ASSERT_EQ(t->mode, 0);
        asm_rcvfile rf = asm_rcvfile_init("x", -1);
        asdf_hdr h = {0x9900, 0}; // unknown: reported, the file gets a warning
        asdf_recover_section(&rf, &h, "");
        EXPECT_EQ(t->mode, 'r');
        EXPECT_EQ(rf.f.status, ASMFILE_WARNING);
        asm_rcvfile_free(&rf);
    });
    fresh.join();
}
