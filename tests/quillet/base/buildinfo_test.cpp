#include "quillet/base/buildinfo.h"

#include <algorithm>
#include <fstream>
#include <stdlib.h>
#include <unistd.h>
#include <ctype.h>
#include <gtest/gtest.h>
#include <libxml/tree.h>
#include <openssl/crypto.h>
#include <sstream>
#include <sys/utsname.h>
#include <zlib.h>

namespace
{

// text has the shape of mask: 'd' any digit, 'A' an upper-case letter, 'a' a
// lower-case one, 'D' a digit or a blank, any other character itself.
bool shaped(const std::string &text, const std::string &mask)
{
    if (text.size() != mask.size()) return false;
    for (size_t i = 0; i < mask.size(); i++) {
        char c = text[i], m = mask[i];
        bool ok = m == 'd'   ? isdigit((unsigned char)c)
                  : m == 'A' ? isupper((unsigned char)c)
                  : m == 'a' ? islower((unsigned char)c)
                  : m == 'D' ? (isdigit((unsigned char)c) || c == ' ')
                             : c == m;
        if (!ok) return false;
    }
    return true;
}

TEST(BuildInfoTest, VersionTextsOfTheKinds)
{
    struct row {
        int kind;
        const char *text;
    } rows[] = {
        {0, KP_RELEASE}, {1, KP_RELEASE}, {2, KP_RELEASE}, {3, "VERSION_NOT_SET"}, {-1, "VERSION_NOT_SET"}};
    for (const row &r : rows) {
        EXPECT_STREQ(buildinfo::versiontext(r.kind).c_str(), r.text);
        EXPECT_STREQ(buildinfo(r.kind).appversion.c_str(), r.text);
    }
    buildinfo b(0);
    b.setversion(2);
    EXPECT_STREQ(b.appversion.c_str(), KP_RELEASE);
}

TEST(BuildInfoTest, FieldsAsBuilt)
{
    buildinfo b("quillet", 2);
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    EXPECT_STREQ(b.appname.c_str(), "quillet");
    EXPECT_TRUE(shaped(b.date.c_str(), "Aaa Dd dddd")) << b.date.c_str();
    EXPECT_TRUE(shaped(b.time.c_str(), "dd:dd:dd")) << b.time.c_str();
    EXPECT_STREQ(b.osname.c_str(), "Linux");
    // The running system's, as its os-release file names it.
    EXPECT_STREQ(b.osversion.c_str(), buildinfo::hostosversion().c_str());
    EXPECT_STRNE(b.osversion.c_str(), "SLES-64");
    EXPECT_STREQ(b.processortype.c_str(), u.machine);
    EXPECT_STREQ(b.msgversion.c_str(), "13-10");
    EXPECT_EQ(std::string(b.sslversion.c_str()), std::string("TLSv1   ") + OpenSSL_version(OPENSSL_VERSION));
    EXPECT_STREQ(b.zlibversion.c_str(), zlibVersion());
    EXPECT_STREQ(b.lzoversion.c_str(), "1.08 Jul 12 2002");
    EXPECT_TRUE(buildinfo(1).appname.empty());
}

TEST(BuildInfoTest, WrittenRecordReadsBackFieldByField)
{
    buildinfo b("kelsave", 1);
    b.date = "Jan  2 2030";
    std::stringstream s;
    b.write(s);
    std::string text = s.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
    buildinfo back(0);
    back.read(s);
    EXPECT_STREQ(back.appname.c_str(), "kelsave");
    EXPECT_STREQ(back.date.c_str(), "Jan  2 2030");
    EXPECT_STREQ(back.appversion.c_str(), KP_RELEASE);
    EXPECT_STREQ(back.lzoversion.c_str(), b.lzoversion.c_str());
    EXPECT_STREQ(back.oneline().c_str(), b.oneline().c_str());
}

TEST(BuildInfoTest, ElementCarriesEveryFieldAndAMissingAttributeReadsEmpty)
{
    buildinfo b("quillet", 2);
    xmlNodePtr node = b.toelement();
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(node->name), "build");
    EXPECT_EQ(node->parent, nullptr);
    int attrs = 0;
    for (xmlAttrPtr a = node->properties; a; a = a->next)
        attrs++;
    EXPECT_EQ(attrs, 11);
    EXPECT_STREQ(reinterpret_cast<const char *>(node->properties->name), "appname");

    xmlUnsetProp(node, reinterpret_cast<const xmlChar *>("lzoversion"));
    buildinfo back(0);
    back.fromxml(node);
    xmlFreeNode(node);
    EXPECT_TRUE(back.lzoversion.empty());
    EXPECT_STREQ(back.appname.c_str(), "quillet");
    EXPECT_STREQ(back.appversion.c_str(), KP_RELEASE);
    EXPECT_STREQ(back.zlibversion.c_str(), b.zlibversion.c_str());
    EXPECT_STREQ(back.processortype.c_str(), b.processortype.c_str());
}

TEST(BuildInfoTest, MessageCarriesEveryFieldAsAnAttribute)
{
    buildinfo b("qt<1>", 2);
    xml_messagep m = b.toxml();
    ASSERT_TRUE(m);
    EXPECT_STREQ(m->name.c_str(), "build");
    EXPECT_EQ(m->count(), 11);
    EXPECT_STREQ(xml_message::unentitify(m->get("appname")).c_str(), "qt<1>");
    EXPECT_STREQ(m->get("appversion").c_str(), KP_RELEASE);
    EXPECT_STREQ(m->get("lzoversion").c_str(), "1.08 Jul 12 2002");
    EXPECT_STREQ(m->get("processortype").c_str(), b.processortype.c_str());
}

TEST(BuildInfoTest, SystemVersionFromTheOsReleaseFile)
{
    struct {
        const char *text; // the file's text, null for no file
        const char *want;
    } cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n",
         "debian-12"},
        {"ID='sles'\nVERSION_ID='15.5'\n", "sles-15.5"},
        {"ID=debian\n", "debian"},
        {"NAME=Something\n", "unknown"},
        {"ID=debian\r\nVERSION_ID=\"12\"\r\n", "debian-12"}, // CRLF lines
        {"ID=\x01\n", "unknown"},                             // nothing printable
        {nullptr, "unknown"},
    };
    char folder[] = "/tmp/buildinfo-osr.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string path = std::string(folder) + "/os-release";
    for (auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(no file)");
        unlink(path.c_str());
        if (c.text) std::ofstream(path) << c.text;
        EXPECT_STREQ(buildinfo::hostosversion(path.c_str()).c_str(), c.want);
    }
    unlink(path.c_str());
    rmdir(folder);
}

TEST(BuildInfoTest, OneLineAndSummaryForms)
{
    buildinfo b("quillet", 2);
    b.date = "Jun  5 2026";
    b.time = "07:40:48";
    b.sslversion = "TLSv1   X";
    b.zlibversion = "1.2";
    b.processortype = "x86_64";
    b.osversion = "SLES-64";
    EXPECT_STREQ(b.oneline().c_str(),
                 "version=" KP_RELEASE " date=Jun  5 2026 07:40:48 msg=13-10 SSL=TLSv1   X Zlib=1.2 "
                 "LZO=1.08 Jul 12 2002 platform=Linux OS=SLES-64 Processor=x86_64");
    EXPECT_STREQ(b.summary().c_str(), "  version:     " KP_RELEASE "\n"
                                      "  build date:  Jun  5 2026 07:40:48\n"
                                      "  msg format:  13-10\n"
                                      "  SSL:         TLSv1   X\n"
                                      "  Zlib:        1.2\n"
                                      "  LZO:         1.08 Jul 12 2002\n"
                                      "  platform:    Linux\n"
                                      "  OS version:  SLES-64\n"
                                      "  Processor:   x86_64\n");
}

} // namespace
