// Resource schema look-ups: layouts, classes, table columns and references
// of known types (unknown types answer "Miscellaneous" or nothing), the
// reference queries, look-ups from several threads at once, and attribute
// lists through resource text and back.
#include "bxr/lib/restype/schema.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

std::string values(const vallist l)
{
    std::string out;
    for (const val *v = l; v != nullptr; v = v->next) {
        if (!out.empty()) out += "|";
        out += v->text;
    }
    return out;
}

void *lookup_many(void *)
{
    for (int i = 0; i < 200; i++) {
        const char *c = nullptr;
        look_up_info("BXR pool", "devices", &c, nullptr, nullptr);
        if (c == nullptr || strcmp(c, "Configuration") != 0) return (void *)1;
    }
    return nullptr;
}

} // namespace

TEST(Schema, LayoutsTablesAndReferences)
{
    struct row {
        const char *type, *attr, *cls, *sub;
        int order;
    } rows[] = {
        {"BXR client", "NAME", "General", "Identity", 1},
        {"BXR client", "hostname", "System", "Protocol", 1},
        {"BXR client", "unknown", "Miscellaneous", "Miscellaneous", 0},
        {"bxr client", "name", "Miscellaneous", "Miscellaneous", 0},
        {"no such type", "name", "Miscellaneous", "Miscellaneous", 0},
    };
    for (const row &r : rows) {
        const char *c, *s;
        int o;
        look_up_info(r.type, r.attr, &c, &s, &o);
        EXPECT_STREQ(c, r.cls) << r.type << "/" << r.attr;
        EXPECT_STREQ(s, r.sub) << r.type << "/" << r.attr;
        EXPECT_EQ(o, r.order) << r.type << "/" << r.attr;
    }
    vallist v = look_up_classes("BXR client");
    EXPECT_EQ(values(v), "General|Globals|Apps & Modules|System");
    vallist_free(v);
    v = look_up_classes("BXR directive");
    EXPECT_EQ(values(v), "Miscellaneous");
    vallist_free(v);
    v = look_up_table("BXR pool");
    EXPECT_EQ(values(v), "name|enabled|pool type");
    vallist_free(v);
    EXPECT_EQ(look_up_table("nothing"), nullptr);
    EXPECT_EQ(look_up_references("nothing"), nullptr);
    v = look_up_references("BXR pool");
    std::string refs = values(v);
    EXPECT_EQ(refs.substr(0, refs.find("|label")),
              "devices|media type: file adv_file Dovrel objstr; type: BXR device|name");
    EXPECT_NE(refs.find("archive clone pool|enabled: Yes; pool type: Archive Clone; type: BXR pool|name"),
              std::string::npos)
        << refs;
    vallist_free(v);

    attrlist q = nullptr;
    char *offered = nullptr;
    EXPECT_EQ(init_choice("BXR pool", "destination pool", &q, &offered), 1);
    EXPECT_STREQ(offered, "name");
    attr *pt = attrlist_find(q, "pool type");
    ASSERT_NE(pt, nullptr);
    EXPECT_EQ(values(pt->values), "Backup Clone|Archive Clone");
    attrlist_free(q);
    free(offered);
    EXPECT_EQ(init_choice("BXR pool", "comment", &q, &offered), 0);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(offered, nullptr);
}

TEST(Schema, FirstUseFromSeveralThreads)
{
    pthread_t t[4];
    for (pthread_t &x : t)
        ASSERT_EQ(pthread_create(&x, nullptr, lookup_many, nullptr), 0);
    for (pthread_t &x : t) {
        void *r = (void *)1;
        pthread_join(x, &r);
        EXPECT_EQ(r, nullptr);
    }
}

TEST(Schema, AttributeBuffersRoundTrip)
{
    attrlist in = attrlist_build("a", "1", "two, three", nullptr, "b", "", nullptr, "c", nullptr, nullptr);
    char buf[256];
    EXPECT_EQ(attrs_storebuf(in, buf, sizeof buf), nullptr);
    attrlist back = nullptr;
    ASSERT_EQ(buf_to_attrs(buf, &back), nullptr) << buf;
    EXPECT_EQ(attrlist_equal(in, back), 1) << buf;
    attrlist_free(back);
    char small[8];
    errinfo *e = attrs_storebuf(in, small, sizeof small);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 129153);
    EXPECT_NE(strstr(e->text, "allowed (7)"), nullptr) << e->text;
    err_free(e);
    e = attrs_storebuf(nullptr, buf, sizeof buf);
    EXPECT_NE(e, nullptr);
    err_free(e);
    e = buf_to_attrs("a: 1: 2\n", &back);
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(back, nullptr);
    err_free(e);
    EXPECT_NE(buf_to_attrs(nullptr, &back), nullptr);
    attrlist_free(in);
}
