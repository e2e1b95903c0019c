// Byte arrays: storage reuse when a shorter value is set, release when a
// longer or empty one is, the terminating zero byte, and wiping.
#include "keycoffer/cse/cse_bytearray.h"
#include "platform/obscurel/obscurel.h"

#include <cstring>
#include <gtest/gtest.h>
#include <new>

namespace
{

TEST(ByteArray, SettingAShorterValueKeepsTheStorageAndZeroesTheRest)
{
    cse_byteArray a = {0, nullptr};
    ASSERT_EQ(cse_setByteArray(&a, 10, "0123456789"), 0u);
    unsigned char *storage = a.data;
    ASSERT_EQ(cse_setByteArray(&a, 4, "abcd"), 0u);
    EXPECT_EQ(a.data, storage);
    EXPECT_EQ(a.length, 4u);
    EXPECT_EQ(memcmp(a.data, "abcd", 4), 0);
    for (int i = 4; i <= 10; i++)
        EXPECT_EQ(a.data[i], 0) << i;
    ASSERT_EQ(cse_setByteArray(&a, 3, nullptr), 0u);
    EXPECT_EQ(memcmp(a.data, "\0\0\0", 4), 0);
    cse_clearByteArray(&a);
}

TEST(ByteArray, SettingALongerOrEmptyValueReleasesTheStorage)
{
    cse_byteArray a = {0, nullptr};
    ASSERT_EQ(cse_setByteArrayFromString(&a, "abcd"), 0u);
    ASSERT_EQ(cse_setByteArray(&a, 10, "0123456789"), 0u);
    EXPECT_EQ(a.length, 10u);
    EXPECT_EQ(a.data[10], 0);
    EXPECT_STREQ(reinterpret_cast<char *>(a.data), "0123456789");
    ASSERT_EQ(cse_setByteArray(&a, 0, nullptr), 0u);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(cse_containsByteArray(&a), 0u);
    EXPECT_EQ(cse_setByteArray(nullptr, 1, "x"), 1u);
    EXPECT_EQ(cse_copyByteArray(&a, nullptr), 1u);
}

TEST(ByteArray, InitialiseWithoutSourceGivesZeroBytesAndATerminator)
{
    cse_byteArray a;
    ASSERT_EQ(cse_initializeByteArray(&a, 5, nullptr), 0u);
    for (int i = 0; i <= 5; i++)
        EXPECT_EQ(a.data[i], 0);
    EXPECT_EQ(cse_containsByteArray(&a), 1u);
    cse_byteArray b = {0, nullptr};
    ASSERT_EQ(cse_copyByteArray(&b, &a), 0u);
    EXPECT_EQ(b.length, 5u);
    cse_shredByteArray(&a);
    cse_clearByteArray(&a);
    cse_clearByteArray(&b);
    cse_clearByteArray(nullptr);
    ASSERT_EQ(cse_initializeByteArrayFromString(&a, nullptr), 0u);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.length, 0u);
}

// The fields of a destroyed array are not there to be read (an optimising
// build drops the destructor's last stores); what it frees, the sanitized
// build's leak check sees.
TEST(ByteArray, SecureArrayWithNothingTouchesNothingAndFreesWhatItHolds)
{
    auto *s = new CSE::COMMON::SecureArray();
    s->length = 7; // no data, whatever the length says
    delete s;
    auto *held = new CSE::COMMON::SecureArray();
    held->data = static_cast<unsigned char *>(calloc(4, 1));
    ASSERT_NE(held->data, nullptr);
    held->length = 3;
    delete held;
}

} // namespace
