#include "quillet/base/debug.h"
#include "quillet/options/flags_account.h"
#include "quillet/options/retentiontypes.h"
#include "quillet/options/sealstate.h"
#include "quillet/options/tsocktype.h"
#include "tests/quillet/options/flagrecorder.h"
#include "tests/quillet/outputlines.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

typedef kptest::quietflags<flags_account> accountflags;

TEST(accounttypes, SocketKindsFollowTheEncryptionName)
{
    struct sockcase {
        const char *name;
        int32_t kind;
        const char *text;
    };
    const sockcase sockcases[] = {
        {"TCP", 2, "sock_tcp"},     {"Proprietary", 2, "sock_tcp"}, {"", 2, "sock_tcp"},
        {"ssl3", 3, "sock_ssl"},    {"tlsv1.2", 3, "sock_ssl"},     {"sslverify:x", 3, "sock_ssl"},
        {"SSL", 0, "sock_unknown"}, {"udp", 0, "sock_unknown"},
    };
    for (const sockcase &c : sockcases) {
        tsocktype t{ustring(c.name)};
        EXPECT_EQ(t.value, c.kind) << c.name;
        EXPECT_EQ(std::string(t.text()), c.text) << c.name;
    }
    EXPECT_EQ(std::string(tsocktype(1).text()), "sock_udp");
    EXPECT_EQ(tsocktype().value, 0);
}

TEST(accounttypes, AnUnknownSocketNameIsLoggedAsAnError)
{
    debug *d = new debug("unit", 0, false, false);
    debug::setglobal(d);
    int before = debug::errorcount();
    tsocktype t{ustring("udp")};
    EXPECT_EQ(debug::errorcount(), before + 1);
    delete debug::takeglobal();
}

TEST(accounttypes, SealStatesKeepTwoValuesAndNameTheRest)
{
    sealstate bad(7);
    EXPECT_EQ(std::string(bad.error), "Invalid seal state: 7");
    EXPECT_EQ(bad.value, 0);
    sealstate progress(1);
    EXPECT_TRUE(progress.error.empty());
    EXPECT_EQ(std::string(progress.text()), "INPROGRESS");
    EXPECT_EQ(std::string(sealstate::text(0)), "COMPLETE");
    EXPECT_EQ(std::string(sealstate::text(2)), "");
    uint8_t v = 9;
    EXPECT_TRUE(sealstate::parse("inProgress", v));
    EXPECT_EQ(v, 1);
    EXPECT_FALSE(sealstate::parse("done", v));
    EXPECT_EQ(v, 0);
    EXPECT_EQ(std::string(sealstate::names()), "COMPLETE, INPROGRESS");
}

TEST(accounttypes, RetentionTypesCollectBitsAndTheWordsTheyDoNotKnow)
{
    retentiontypes parsed(ustring("daily,Weekly,yearly,foo").tokenize(','));
    EXPECT_EQ(parsed.bits, 0x09);
    EXPECT_EQ(std::string(parsed.error), "Invalid retention type(s) specified: \"Weekly\" \"foo\" ");
    retentiontypes none(ustring("none").tokenize(','));
    EXPECT_EQ(none.bits, 0x10);
    EXPECT_TRUE(none.error.empty());
    EXPECT_EQ(std::string(retentiontypes::text(0x0F)), "daily,weekly,monthly,yearly");
    EXPECT_EQ(std::string(retentiontypes::text(0x06)), "weekly,monthly");
    EXPECT_EQ(std::string(retentiontypes::text(0x10)), "none");
    EXPECT_EQ(std::string(retentiontypes::text(0)), "none");
    EXPECT_EQ(std::string(retentiontypes::names().join(',')), "none,daily,weekly,monthly,yearly");
}

// One value given to one of the three by-name options.
struct namecase {
    const char *option;
    const char *text;
    bool accepted;
    const char *shown;   // valuetext afterwards
    const char *message; // the one error report, or null
};

TEST(flags_account, ByNameOptionsParseTheirVocabulary)
{
    const namecase namecases[] = {
        {"backup-type", "metadata", true, "metadata", nullptr},
        {"backup-type", "co_incremental_co_full", true, "co_incremental_co_full", nullptr},
        {"backup-type", "unknown", true, "unknown", nullptr},
        {"backup-type", "Incremental", false, "unknown",
         "\"Incremental\" is not a valid backuptype flag.  Choices are \"incremental, differential, "
         "level0_full, "
         "incremental_full, differential_full, synthetic_full, co_incremental, co_full, co_incremental_full, "
         "co_incremental_co_full, incremental_co_full\"."},
        {"app-consistent", "CRASH", true, "crash", nullptr},
        {"app-consistent", "not_available", true, "not_available", nullptr},
        {"app-consistent", "whole", false, "not_available",
         "\"whole\" is not a valid app-consistent flag.  Choices are \"unknown, app, file, crash\"."},
        {"seal-state", "inprogress", true, "INPROGRESS", nullptr},
        {"seal-state", "Complete", true, "COMPLETE", nullptr},
        {"seal-state", "sealed", false, "COMPLETE",
         "\"sealed\" is not a valid sealstate flag.  Choices are \"COMPLETE, INPROGRESS\"."},
    };
    for (const namecase &c : namecases) {
        SCOPED_TRACE(std::string(c.option) + "=" + c.text);
        accountflags set;
        set.give(std::string("--") + c.option + "=" + c.text);
        EXPECT_EQ(set.value(c.option), c.shown);
        if (c.message == nullptr) {
            EXPECT_TRUE(set.messages.empty());
        } else {
            ASSERT_EQ(set.messages.size(), 1u);
            EXPECT_EQ(set.messages[0], c.message);
        }
    }
}

TEST(flags_account, ByNameOptionsKeepThePreviousNumberOnError)
{
    accountflags set;
    set.give("--backup-type=level0_full");
    set.give("--backup-type=full");
    EXPECT_EQ(set.backup_type, 4);
    int count = 0;
    baseflag *type = set.findflag("backup-type", count);
    EXPECT_EQ(std::string(type->uitype()), "integer");
    EXPECT_EQ(std::string(type->defaulttext()), "[4]") << "the integer option's default text";
    set.backup_type = 14;
    EXPECT_EQ(std::string(type->valuetext()), "");
}

TEST(flags_account, TheTableRegistersItsRowsWithAliasesAndSecrets)
{
    accountflags set;
    set.give("--ap=s3cret");
    EXPECT_EQ(std::string(set.password), "s3cret");
    set.give("--pswd=other");
    EXPECT_EQ(std::string(set.password), "other");
    set.give("--acnt=/home/a");
    EXPECT_EQ(std::string(set.account), "/home/a");
    set.give("--path=/home/b");
    EXPECT_EQ(std::string(set.account), "/home/b");
    set.give("--retentiontype=daily,weekly");
    EXPECT_EQ(set.retention_type.size(), 2u);
    set.give("--acntver=7");
    EXPECT_EQ(set.acntver, 7);
    set.give("--expires=weeks=1");
    EXPECT_EQ(set.expires, 7);
    EXPECT_TRUE(set.messages.empty());

    EXPECT_EQ(set.value("password"), "****************");
    set.give("--catalog-password=x");
    EXPECT_EQ(set.value("catalog-password"), "****************");
    EXPECT_NE(std::string(set.commandline()).find("--password=****************"), std::string::npos);
    EXPECT_EQ(std::string(set.commandline()).find("s3cret"), std::string::npos);

    int count = 0;
    EXPECT_EQ(std::string(set.findflag("id", count)->getvaluename()), "USER@DOMAIN/HOMEACNT");
    EXPECT_EQ(std::string(set.findflag("expires", count)->getvaluename()), "DAYS or TIMESTAMP or STRING");
    EXPECT_EQ(std::string(set.findflag("seal-state", count)->getvaluename()), "TYPE");
    EXPECT_EQ(std::string(set.findflag("password", count)->getaliastext()), ", --ap, --pswd");
    EXPECT_TRUE(set.getflaginfo("acntver").isnull()) << "never in the sectioned help";
    ASSERT_FALSE(set.getflaginfo("expires").isnull());
    EXPECT_EQ(set.getflaginfo("expires")->sections, 72);
    EXPECT_EQ(set.getflaginfo("seal-state")->sections, 8);
}

TEST(flags_account, TheAccountComesFromTheIdWhenNoneWasGiven)
{
    struct idcase {
        const char *id;
        const char *account; // the given account, or null
        bool ok;
        const char *result; // the account afterwards
    };
    const idcase idcases[] = {
        {"alice", nullptr, false, ""},
        {"alice@corp", nullptr, true, "corp"},
        {"alice@corp/home/x", nullptr, true, "corp/home/x"},
        {"alice@/home/x", nullptr, true, "/home/x"},
        {"alice@default/home", nullptr, true, "/home"},
        {"@corp", nullptr, true, "corp"},
        {"alice@corp\\\\home\\x", nullptr, true, "corp/home/x"},
        {"alice@corp", "/given", true, "/given"},
    };
    kptest::quietdebug quiet;
    for (const idcase &c : idcases) {
        SCOPED_TRACE(c.id);
        accountflags set;
        set.id = c.id;
        set.password = "pw";
        if (c.account != nullptr) set.account = c.account;
        EXPECT_EQ(set.verify_required_acnt_flags(), c.ok);
        EXPECT_EQ(std::string(set.account), c.result);
        EXPECT_EQ(set.wasgiven("account"), c.ok && c.account == nullptr)
            << "a derived account counts as given";
        EXPECT_EQ(std::string(set.id), c.id) << "the id stays as it was";
    }
    accountflags nopassword;
    nopassword.id = "alice@corp";
    EXPECT_FALSE(nopassword.verify_required_acnt_flags());
    EXPECT_TRUE(nopassword.account.empty());
}

TEST(accountids, ids_split_into_user_domain_and_account)
{
    struct idcase {
        const char *id, *user, *domain, *account; // given
        const char *wantuser, *wantdomain, *wantaccount;
        const char *warning; // expected warning text, or null
    } cases[] = {
        {"joe", "", "", "", "joe", "default", "/", nullptr},
        {"joe@corp", "", "", "", "joe", "corp", "/", nullptr},
        {"joe@corp", "", "", "/x", "joe", "corp", "/", "Using \"/\" for homeacnt"},
        {"joe@/team", "", "", "", "joe", "default", "/team", nullptr},
        {"@corp/a", "ann", "", "", "", "corp", "/a", "Using \"\" for username"},
        {"joe@corp\\team", "", "", "", "joe", "corp", "/team", nullptr},
        {"joe@corp/a", "joe", "other", "/a", "joe", "corp", "/a", "Using \"corp\" for domain"},
        {"joe", "", "dom\\x", "", "joe", "dom/x", "/", nullptr},
    };
    for (const idcase &c : cases) {
        kptest::outputlines out;
        ustring user(c.user), domain(c.domain), account(c.account);
        ASSERT_TRUE(flags_account::split_id(flags_account::normalized_id(c.id), user, domain, account))
            << c.id;
        EXPECT_STREQ(user.c_str(), c.wantuser) << c.id;
        EXPECT_STREQ(domain.c_str(), c.wantdomain) << c.id;
        EXPECT_STREQ(account.c_str(), c.wantaccount) << c.id;
        if (c.warning)
            EXPECT_EQ(out.count(c.warning), 1) << c.id;
        else
            EXPECT_EQ(out.count("Both --id"), 0) << c.id;
    }
    ustring user("a\\b"), domain, account;
    EXPECT_FALSE(flags_account::split_id("", user, domain, account));
    EXPECT_STREQ(user.c_str(), "a/b");
}

TEST(accountids, accounts_are_made_relative_to_the_domain)
{
    struct relcase {
        const char *domain, *account;
        bool ok;
        const char *want;
    } cases[] = {
        {"/corp", "/corp/team", true, "team"}, {"/corp", "/corp", true, ""},
        {"corp", "/corp/a/b", true, "a/b"},    {"/corp", "/corpx", false, nullptr},
        {"", "/anything", true, "anything"},   {"/corp", "team", true, "team"},
    };
    for (const relcase &c : cases) {
        kptest::outputlines out;
        ustring domain(c.domain), account(c.account);
        EXPECT_EQ(flags_account::relative_account(domain, account), c.ok) << c.account;
        if (c.ok)
            EXPECT_STREQ(account.c_str(), c.want) << c.account;
        else
            EXPECT_EQ(out.count("does not fall within the current authorization domain (corp)."), 1);
    }
}

} // namespace
