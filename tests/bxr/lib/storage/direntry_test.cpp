// Folder separators by client namespace and the entry-list node operations
// of each namespace, the generic table following the thread's namespace.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/storage/direntry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <thread>

namespace
{

TEST(Direntry, SeparatorsByNamespace)
{
    for (int ns = 0; ns <= 13; ns++) {
        bool back = ns == 2 || (ns >= 5 && ns <= 8);
        EXPECT_EQ(bxr_dirsep_from_namespace(ns), back ? '\\' : '/') << ns;
    }
    std::thread([] {
        set_client_namespace(1);
        EXPECT_EQ(bxr_dirsep(), '/');
        set_client_namespace(6);
        EXPECT_EQ(bxr_dirsep(), '\\');
    }).join();
    for (unsigned long t : {17171078UL, 50665618UL, 86514051UL, 302258514UL, 0x92051804UL, 0x92051805UL})
        EXPECT_EQ(catype_to_dirsep(t), '/') << t;
    EXPECT_EQ(catype_to_dirsep(0x11168807UL), '\\');
}

/* Builds a two-node list with ops, checks reading it back and frees it. */
void list_round_trip(const direntry_ops *o, bool has_fileno, const char *marker, const char *plain)
{
    void *a = o->alloc(), *b = o->alloc();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    o->set_name(a, strdup(marker));
    o->set_fileno(a, 77);
    o->set_name(b, strdup(plain));
    o->set_next(a, b);
    EXPECT_EQ(o->next(a), b);
    EXPECT_EQ(*o->next_addr(a), b);
    EXPECT_EQ(o->next(b), nullptr);
    EXPECT_STREQ(o->name(a), marker);
    EXPECT_EQ(o->fileno(a), has_fileno ? 77u : 0u);
    EXPECT_EQ(o->is_cont(a), 1);
    EXPECT_EQ(o->is_cont(b), 0);
    o->free(b);
    o->free(a);
    o->free(nullptr);
}

TEST(Direntry, NodeOperationsOfEachNamespace)
{
    EXPECT_EQ(sizeof(bxr_direntry_fileno), 24u);
    EXPECT_EQ(sizeof(bxr_direntry_name), 16u);
    std::thread([] {
        for (int ns : {1, 12}) {
            set_client_namespace(ns);
            list_round_trip(get_direntry_ops(), true, "/cont", "plain");
            list_round_trip(get_direntry_ops(), true, "/", "a/b");
        }
        for (int ns : {2, 10}) {
            set_client_namespace(ns);
            list_round_trip(get_direntry_ops(), false, "\\cont", "\\\\server");
        }
        // Another namespace: the generic table, which has no node layout.
        set_client_namespace(3);
        const direntry_ops *g = get_direntry_ops();
        EXPECT_EQ(g->alloc(), nullptr);
        EXPECT_EQ(g->name(nullptr), nullptr);
        EXPECT_EQ(g->is_cont(nullptr), 0);
        // The generic table follows the namespace at each call.
        set_client_namespace(1);
        list_round_trip(g, true, "/x", "y");
        set_client_namespace(2);
        list_round_trip(g, false, "\\x", "y");
    }).join();
}

} // namespace
