// The passphrase complexity test over a table of passphrases and policies in
// the environment's UTF-8 locale (and in "C", where other letters do not
// convert), the process's own locale left as it was, and the policy calls.
#include "keycoffer/core/passphrase_policy.h"
#include "tests/keycoffer/keycoffer_fixture.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace
{

// Minimum length, maximum length, then three flags of 0 or 1. A maximum of 0 sets no upper limit.
const kcf_passphrasePolicy k_default = {9, 0, 1, 1, 1};
// Both limits belong to the range: 12 and 16 characters pass, 17 do not.
const kcf_passphrasePolicy k_strict = {12, 16, 1, 1, 1};
// Asks for nothing, yet white space and characters of no known class are still refused.
const kcf_passphrasePolicy k_none = {0, 0, 0, 0, 0};
// Asks for a digit among at least nine characters. Digits alone do not pass, as the last case of
// the table shows.
const kcf_passphrasePolicy k_digits = {9, 0, 0, 1, 0};

TEST(PassphrasePolicy, TableOfPassphrasesInAUtf8Locale)
{
    // The check takes its locale from the environment, and the setting stays for later tests in
    // the same process, so a test that depends on it sets it again.
    setenv("LC_ALL", "C.UTF-8", 1);
    // Lengths count characters, not bytes. The literals with accented letters are split because a
    // hex escape runs on through following hex digits: "\x84" directly before "bcd" would take in
    // those letters too. In these cases the accented capital is the only upper-case letter.
    struct Case {
        const char *passphrase;
        const kcf_passphrasePolicy *policy;
        int result;
    } cases[] = {
        {"Abcdefg1!", &k_default, 1},
        {"abcdefg1!", &k_default, 0},            // no upper case
        {"Abcdefgh!", &k_default, 0},            // no digit
        {"Abcdefg11", &k_default, 0},            // no special character
        {"Abcd efg1!", &k_default, 0},           // white space, though every class is there
        {"Abcdefg1!\t", &k_default, 0},          // a tab too
        {"Abcdefg1!\xc2\xa7", &k_default, 0},    // the section sign is in no class
        {"Abcdefg1\xe4\xb8\xad", &k_default, 0}, // a letter without case
        {"\xc3\x84"
         "bcd\xc3\xa9"
         "fg1!",
         &k_default, 1}, // nine characters, eleven bytes
        {"\xc3\x84"
         "bcd\xc3\xa9"
         "f1!",
         &k_default, 0},             // eight characters, ten bytes
        {"Abcdef1!", &k_default, 0}, // below the minimum
        {"", &k_default, 0},
        {"Abcdefg1!", &k_strict, 0},
        {"Abcdefghij1!", &k_strict, 1},
        {"Abcdefghijklmn1!", &k_strict, 1},
        {"Abcdefghijklmno1!", &k_strict, 0}, // above the maximum
        {"", &k_none, 1},
        {"abc", &k_none, 1},
        {"two words", &k_none, 0},
        {"\xc2\xa7", &k_none, 0},
        {"abcdefgh1", &k_digits, 1},
        {"abcdefghi", &k_digits, 0},
        {"123456789", &k_digits, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(csp_verifyPassword(c.passphrase, c.policy), c.result) << c.passphrase;
}

TEST(PassphrasePolicy, EachOfTheThirtyTwoSpecialCharactersCounts)
{
    setenv("LC_ALL", "C.UTF-8", 1);
    std::string specials = csp_getSpecialCharacters();
    EXPECT_EQ(specials, "!@#$%^&*()_-+=~{}[]<>?/`:;',.|\\\"");
    // "Abcdefg1" has eight characters, an upper-case letter and a digit, so the added character
    // has to supply both the ninth place and the missing class.
    for (char s : specials)
        EXPECT_EQ(csp_verifyPassword(("Abcdefg1" + std::string(1, s)).c_str(), &k_default), 1) << s;
}

TEST(PassphrasePolicy, TheProcessLocaleIsLeftAlone)
{
    setenv("LC_ALL", "C.UTF-8", 1);
    // A null locale only asks for the current one. The answer is copied into a string because a
    // later setlocale call may overwrite it.
    std::string before = setlocale(LC_ALL, nullptr);
    EXPECT_EQ(csp_verifyPassword("\xc3\x84"
                                 "bcd\xc3\xa9"
                                 "fg1!",
                                 &k_default),
              1);
    EXPECT_EQ(setlocale(LC_ALL, nullptr), before);
    // Setting LC_ALL in the environment doesn't change a running process, so its locale is still
    // "C" while the check above worked in UTF-8.
    EXPECT_EQ(before, "C");
}

TEST(PassphrasePolicy, OtherLettersDoNotConvertInTheCLocale)
{
    setenv("LC_ALL", "C", 1);
    EXPECT_EQ(csp_verifyPassword("\xc3\x84"
                                 "bcd\xc3\xa9"
                                 "fg1!",
                                 &k_default),
              -2);
    EXPECT_EQ(csp_verifyPassword("Abcdefg1!", &k_default), 1);
    // A missing policy gives -1; a missing passphrase gives -2, the same as one that doesn't
    // convert.
    EXPECT_EQ(csp_verifyPassword("Abcdefg1!", nullptr), -1);
    EXPECT_EQ(csp_verifyPassword(nullptr, &k_default), -2);
}

TEST(PassphrasePolicy, ContextPolicyIsValidatedAndFixedWhileAStoreIsOpen)
{
    setenv("LC_ALL", "C", 1);
    kcftest::CryptoContext c;
    kcftest::TraceCapture trace;
    // In turn: a maximum below the minimum, a flag above 1, a negative minimum and a negative
    // flag.
    const kcf_passphrasePolicy refused[] = {
        {9, 8, 1, 1, 1}, {9, 0, 2, 1, 1}, {-1, 0, 1, 1, 1}, {9, 0, 1, -1, 1}};
    for (const auto &p : refused)
        EXPECT_EQ(internal_kcf_setKeycofferPassphrasePolicy(c.context, &p), -1);
    EXPECT_EQ(internal_kcf_setKeycofferPassphrasePolicy(c.context, nullptr), -1);
    EXPECT_EQ(internal_kcf_setKeycofferPassphrasePolicy(nullptr, &k_strict), -1);
    // Still the default minimum, so the refused policies left no part of themselves in the state.
    EXPECT_EQ(c.state->minPassphraseLength, 9);

    EXPECT_EQ(internal_main_checkPassphraseWithUserPolicy(c.state, "Abcdefg1!"), 1);
    EXPECT_EQ(internal_kcf_setKeycofferPassphrasePolicy(c.context, &k_strict), 0);
    EXPECT_EQ(c.state->minPassphraseLength, 12);
    EXPECT_EQ(c.state->maxPassphraseLength, 16);
    EXPECT_EQ(internal_main_checkPassphraseWithUserPolicy(c.state, "Abcdefg1!"), 0);
    EXPECT_TRUE(trace.saw("internal_kcf_setKeycofferPassphrasePolicy|Entering"));

    // Marks a store as open by hand. The policy call then answers -38 and changes nothing, so the
    // minimum stays at 12.
    c.state->open = 1;
    EXPECT_EQ(internal_kcf_setKeycofferPassphrasePolicy(c.context, &k_default), -38);
    EXPECT_EQ(c.state->minPassphraseLength, 12);
    c.state->open = 0;
}

TEST(PassphrasePolicy, AStoresPolicyNeedsItsPassphrase)
{
    kcftest::CryptoContext c;
    kcf_store *store = createKeycofferHandle();
    ASSERT_NE(store, nullptr);
    // Ties the store handle to the context, through which the policy call reaches the state
    // changed below.
    setKeycofferData(store, 2, c.context);
    kcf_passphrasePolicy out = {};
    EXPECT_EQ(internal_kcf_getKeycofferPassphrasePolicy(store, &out), -53);
    c.state->passphraseGiven = 1;
    c.state->minPassphraseLength = 11;
    EXPECT_EQ(internal_kcf_getKeycofferPassphrasePolicy(store, &out), 0);
    EXPECT_EQ(out.minimumLength, 11);
    EXPECT_EQ(out.specialRequired, 1);
    EXPECT_EQ(internal_kcf_getKeycofferPassphrasePolicy(store, nullptr), -1);
    // The store handle goes first; c frees its context when the test returns.
    freeKeycofferHandle(store);
}

} // namespace
