#include "quillet/options/compflag.h"
#include "quillet/options/streamflags.h"
#include "quillet/options/utar_flags_enums.h"
#include "tests/quillet/options/flagrecorder.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

typedef kptest::quietflags<uflags> flags;

const char *const streamchoices =
    "\"tar\", \"ndmp-qlx\", \"pax\", \"oqpax\", \"savestream\", \"ndmp-netapp\", "
    "\"ndmp-garnetta\", \"qmsf\", \"raw\", \"ndmp-zfs\", \"tidewrit\"";

// One value given to a fresh option of a kind whose bound number starts at
// start.
struct choicecase {
    const char *kind;
    int32_t start;
    const char *text;
    bool accepted;
    int32_t stored;
    const char *shown;   // valuetext afterwards
    const char *message; // the one error report (prefix before the choices), or null
};

baseflag *makeflag(const std::string &kind, int32_t *v)
{
    if (kind == "streamformat") return new streamformatflag(v, "streamformat", "", 0, *v);
    if (kind == "existing") return new existingfileflag(v, "existing-file-overwrite-option", "", 0, *v);
    if (kind == "openfile") return new openfileflag(v, "open-file-restore-option", "", 0, *v);
    if (kind == "backstate") return new backstateflag(v, "backupstate", "", 0, *v);
    if (kind == "bmc") return new bmcflag(v, "bmc", "", 0, *v);
    if (kind == "keepold") return new deprecatedkeepoldfilesflag(v, "keep-old-files", "", 0);
    if (kind == "compress") return new compflag(v, "compress", "", 0, *v, 0, 0);
    if (kind == "freeze") return new freezemethodflag(v, "freezemethod", "", 0, *v, 0, 0);
    return nullptr;
}

const choicecase choicecases[] = {
    {"streamformat", 0, "Tar", true, 1, "tar", nullptr},
    {"streamformat", 0, "TAR", true, 1, "tar", nullptr},
    {"streamformat", 0, "ovqtar", true, 4, "ndmp-qlx", nullptr},
    {"streamformat", 0, "ndmp-qlx", true, 4, "ndmp-qlx", nullptr},
    {"streamformat", 0, "dump", true, 9, "ndmp-netapp", nullptr},
    {"streamformat", 0, "ZFS", true, 13, "ndmp-zfs", nullptr},
    {"streamformat", 11, "None", false, 0, "none",
     "\"none\" is not a valid streamformat option.  Choices are "},
    {"streamformat", 11, "zip", false, 0, "none",
     "\"zip\" is not a valid streamformat option.  Choices are "},
    {"existing", 0, "newest", true, 4, "newest", nullptr},
    {"existing", 2, "Never", false, 2, "newname",
     "\"Never\" is not a valid existing file option.  Choices are \"never\" (default), \"always\", "
     "\"newname\", "
     "\"modified\", \"newest\"."},
    {"openfile", 0, "deferred", true, 1, "deferred", nullptr},
    {"openfile", 0, "newest", true, 3, "newest", nullptr},
    {"openfile", 0, "always", false, 0, "never",
     "\"always\" is not a valid open file option.  Choices are \"never\" (default), \"deferred\", "
     "\"newname\", "
     "\"newest\"."},
    {"backstate", 2, "final", true, 3, "final", nullptr},
    {"backstate", 2, "done", false, 2, "onetime",
     "\"done\" is not a valid snapup state option.  Choices are \"begin\", \"partial\", \"final\", "
     "\"onetime\" "
     "(default)."},
    {"bmc", 0, "sybase", true, 3, "sybase", nullptr},
    {"bmc", 0, "db2", false, 0, "none",
     "\"db2\" is not a valid bmc option.  Choices are \"none\", \"sqlserver\", \"udb\", \"sybase\", "
     "\"oracle\"."},
    {"keepold", 3, "OFF", true, 1, "1", nullptr},
    {"keepold", 3, "", true, 0, "0", nullptr},
    {"keepold", 3, "True", true, 0, "0", nullptr},
    {"keepold", 3, "maybe", false, 3, "3", "bad boolean flag"},
    {"compress", 0, "false", true, 0, "none", nullptr},
    {"compress", 0, "", true, 1, "default", nullptr},
    {"compress", 0, "zlib", true, 2, "zlib", nullptr},
    {"compress", 0, "lzo", true, 3, "lzo", nullptr},
    {"compress", 2, "ZLIB", false, 2, "zlib",
     "\"ZLIB\" is not a valid compress mode.  Choices are \"none\", \"default\", \"zlib\", \"lzo\"."},
    {"compress", 2, "None", false, 2, "zlib",
     "\"None\" is not a valid compress mode.  Choices are \"none\", \"default\", \"zlib\", \"lzo\"."},
    {"freeze", 3, "BeSt", true, 1, "vss", nullptr},
    {"freeze", 3, "VSS", true, 1, "vss", nullptr},
    {"freeze", 1, "None", true, 3, "none", nullptr},
    {"freeze", 1, "Shadow", false, 1, "vss",
     "\"shadow\" is not a valid freezemethod option.  Choices are \"vss\", \"best\", or \"none\"."},
};

TEST(streamflags, ChoiceKindsStoreTheNumberOfTheNameGiven)
{
    for (const choicecase &c : choicecases) {
        SCOPED_TRACE(std::string(c.kind) + " given '" + c.text + "'");
        flags set;
        int32_t v = c.start;
        refcounter<baseflag> flag(makeflag(c.kind, &v));
        ASSERT_TRUE(flag);
        EXPECT_EQ(flag->parse(c.text, set), c.accepted);
        EXPECT_EQ(v, c.stored);
        EXPECT_EQ(std::string(flag->valuetext()), c.shown);
        if (c.message == nullptr) {
            EXPECT_TRUE(set.messages.empty());
        } else {
            ASSERT_EQ(set.messages.size(), 1u);
            EXPECT_EQ(set.messages[0].substr(0, strlen(c.message)), c.message);
        }
    }
}

TEST(streamflags, TheStreamFormatMessageListsTheElevenCanonicalNames)
{
    flags set;
    int32_t v = 0;
    refcounter<baseflag> flag(new streamformatflag(&v, "streamformat", "", 0, 0));
    flag->parse("Bogus", set);
    ASSERT_EQ(set.messages.size(), 1u);
    EXPECT_EQ(set.messages[0], std::string("\"bogus\" is not a valid streamformat option.  Choices are ") +
                                   streamchoices + ".");
}

TEST(streamflags, StreamFormatNumbersAndNames)
{
    EXPECT_EQ(std::string(streamformatnames(4).join(',')), "ndmp-qlx,ovqtar");
    EXPECT_EQ(std::string(streamformatnames(10).join(',')), "ndmp-garnetta,garnetta");
    for (int32_t unnamed : {2, 3, 6, 15, -1}) {
        stringlist names = streamformatnames(unnamed);
        ASSERT_EQ(names.size(), 1u) << unnamed;
        EXPECT_TRUE(names[0].empty()) << unnamed;
        EXPECT_TRUE(streamformatname(unnamed).empty()) << unnamed;
    }
    EXPECT_EQ(std::string(streamformatname(0)), "none");
    EXPECT_EQ(std::string(streamformatname(11)), "qmsf");
    EXPECT_EQ(streamformatnumber("garnetta"), 10);
    EXPECT_EQ(streamformatnumber("tidewrit"), 14);
    EXPECT_EQ(streamformatnumber("none"), 0) << "0 cannot be chosen by name";
    EXPECT_EQ(streamformatnumber(""), 0);
}

TEST(streamflags, KindsShowTheirUiTypeAndBracketedValue)
{
    int32_t v = 11;
    refcounter<baseflag> format(new streamformatflag(&v, "streamformat-out", "", 0, 11));
    EXPECT_EQ(std::string(format->defaulttext()), "[qmsf]");
    EXPECT_EQ(std::string(format->uitype()), "pulldown");
    v = 2;
    EXPECT_EQ(std::string(format->valuetext()), "") << "format 2 has no name";

    int32_t policy = 9;
    refcounter<baseflag> existing(new existingfileflag(&policy, "existing-file-overwrite-option", "", 0, 9));
    EXPECT_EQ(std::string(existing->valuetext()), "unknown");
    EXPECT_EQ(std::string(existing->defaulttext()), "[unknown]");

    int32_t mode = 0;
    refcounter<baseflag> compress(new compflag(&mode, "compress", "", 0, 0, 0, 0));
    EXPECT_EQ(std::string(compress->defaulttext()), "[none]") << "never empty, unlike an integer's";
    EXPECT_EQ(std::string(compress->uitype()), "integer");
    EXPECT_EQ(std::string(compress->getvaluename()), "N");
    int32_t method = 2;
    refcounter<baseflag> freeze(new freezemethodflag(&method, "freezemethod", "", 0, 2, 0, 0));
    EXPECT_EQ(std::string(freeze->valuetext()), "unknown");
    EXPECT_EQ(std::string(freeze->defaulttext()), "[unknown]");
    EXPECT_EQ(std::string(freeze->uitype()), "pulldown");
    EXPECT_TRUE(freeze->requiresvalue());
}

TEST(streamflags, FormatSwitchesSetTheirFormatAndTheLastOneDecides)
{
    flags set;
    int32_t format = 0;
    refcounter<baseflag> tar(new boolstreamformatflag(&format, "tarfile", "", 0, 1));
    refcounter<baseflag> pax(new boolstreamformatflag(&format, "paxformat", "", 0, 5));
    refcounter<baseflag> dump(new boolstreamformatflag(&format, "dumpformat", "", 0, 9));
    EXPECT_EQ(std::string(tar->valuetext()), "false");
    EXPECT_TRUE(tar->parse("", set));
    EXPECT_EQ(format, 1);
    EXPECT_EQ(std::string(tar->valuetext()), "true");
    EXPECT_TRUE(pax->parse("on", set));
    EXPECT_EQ(format, 5);
    EXPECT_TRUE(dump->parse("true", set));
    EXPECT_EQ(format, 9);
    EXPECT_TRUE(tar->parse("false", set));
    EXPECT_EQ(format, 0) << "a switch turned off clears the format";
    EXPECT_FALSE(pax->parse("sometimes", set));
    EXPECT_EQ(format, 0) << "a rejected value changes nothing";
    EXPECT_FALSE(tar->requiresvalue());
    ASSERT_EQ(set.messages.size(), 1u);
    EXPECT_EQ(set.messages[0], "Invalid boolean value 'sometimes' for 'paxformat' flag");
}

TEST(streamflags, ADescriptorNumberNamesTheStreamOnce)
{
    flags set;
    ustring stream;
    refcounter<baseflag> fd(new streamfdbackcompatflag(&stream, "streamfd", "", 0));
    EXPECT_TRUE(fd->parse("", set));
    EXPECT_TRUE(stream.empty());
    EXPECT_FALSE(fd->parse("ab", set)) << "hexadecimal-looking words are not descriptor numbers";
    EXPECT_FALSE(fd->parse("xyz", set));
    EXPECT_TRUE(stream.empty());
    EXPECT_TRUE(fd->parse("7", set));
    EXPECT_EQ(std::string(stream), "&7");
    EXPECT_TRUE(fd->parse("8", set)) << "a stream already named wins";
    EXPECT_EQ(std::string(fd->valuetext()), "&7");
    ASSERT_EQ(set.messages.size(), 2u);
    EXPECT_EQ(set.messages[1], "The value of --streamfd must be numeric (\"xyz\").");

    ustring other;
    refcounter<baseflag> negative(new streamfdbackcompatflag(&other, "streamfd", "", 0));
    EXPECT_TRUE(negative->parse("-3", set));
    EXPECT_TRUE(other.empty()) << "a negative descriptor names no stream";
}

TEST(streamflags, TheChangeJournalModeIsAnEnumeration)
{
    flags set;
    utar_flags_enums::tidewrit_mode_type mode = utar_flags_enums::tidewrit_try_synthetic_full;
    refcounter<baseflag> flag(new enumflag<utar_flags_enums::tidewrit_mode_type>(
        &mode, "tidewrit-mode", "", 0, utar_flags_enums::tidewrit_try_synthetic_full));
    EXPECT_EQ(std::string(flag->valuetext()), "try_synthetic_full");
    EXPECT_TRUE(flag->parse("Force_Level0_Full", set));
    EXPECT_EQ(mode, utar_flags_enums::tidewrit_force_level0_full);
    EXPECT_FALSE(flag->parse("full", set));
    ASSERT_EQ(set.messages.size(), 1u);
    EXPECT_EQ(set.messages[0], "\"full\" is not a valid tidewrit-mode value, legal values are "
                               "\"force_level0_full\", \"synthetic_full_only\", \"try_synthetic_full\"");
}

} // namespace
