// The audit messages of resource changes as the audit post function gets
// them: which operations and attributes are audited, failures, and where the
// resource name, type, user and host come from when they are missing.
#include "bxr/lib/resdb/auditlog.h"
#include "bxr/lib/resdb/reshand.h"
#include "bxr/lib/restype/attrhand.h"
#include "bxr/lib/restype/typereg.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_user.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

std::vector<std::pair<int, std::string>> Audit;

errinfo *audit_post(errinfo *e)
{
    Audit.emplace_back(e != nullptr ? e->stx.msgnum : 0, e != nullptr && e->text != nullptr ? e->text : "");
    return nullptr;
}

class AuditLog : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        audited = type_init("AUD client", TYPEF_AUDIT, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        attrhand_set(audited, "name", ATTRF_SINGLE, nullptr, nullptr, hand_string, nullptr);
        attrhand_set(audited, "secret", ATTRF_ENCRYPT | ATTRF_NULLOK, nullptr, nullptr, hand_string, nullptr);
        attrhand_set(audited, "owner", ATTRF_AUDIT | ATTRF_NULLOK, nullptr, nullptr, hand_string, nullptr);
        attrhand_set(audited, "comment", ATTRF_NULLOK, nullptr, nullptr, hand_string, nullptr);
        plain = type_init("AUD plain", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        attrhand_set(plain, "name", ATTRF_SINGLE, nullptr, nullptr, hand_string, nullptr);
        attrhand_set(plain, "secret", ATTRF_ENCRYPT | ATTRF_NULLOK, nullptr, nullptr, hand_string, nullptr);
        auditlog_set_post_func(audit_post);
        Audit.clear();
    }
    void TearDown() override { auditlog_set_post_func(nullptr); }
    type_desc *audited = nullptr;
    type_desc *plain = nullptr;
};

} // namespace

TEST_F(AuditLog, SwitchIsOffAtStart)
{
    EXPECT_EQ(bxr_auditlog_get_status(), 0);
    bxr_auditlog_enable_rap_trace();
    EXPECT_EQ(bxr_auditlog_get_status(), 1);
    bxr_auditlog_disable_rap_trace();
    EXPECT_EQ(bxr_auditlog_get_status(), 0);
}

TEST_F(AuditLog, CreateAndDeleteOfAuditedTypesOnly)
{
    audit_requester req = {"ops", "box"};
    attrlist r = attrlist_build("type", "AUD client", nullptr, "name", "c1", nullptr, nullptr);
    errinfo *failed = msg_create(1, 2, "refused");
    write_to_auditlog("AUD client", nullptr, r, 1, &req, nullptr);
    write_to_auditlog("AUD client", r, nullptr, 2, &req, failed);
    write_to_auditlog("AUD plain", r, nullptr, 1, &req, nullptr);  // type without the audit mark
    write_to_auditlog("AUD client", r, nullptr, 3, &req, nullptr); // no message for other operations
    ASSERT_EQ(Audit.size(), 2u);
    EXPECT_EQ(Audit[0].first, 53111);
    EXPECT_EQ(Audit[0].second, "Successfully created Resource type: 'AUD client', Resource name: 'c1' by "
                               "user: 'ops' on host: 'box'");
    EXPECT_EQ(Audit[1].first, 53114);
    EXPECT_EQ(
        Audit[1].second,
        "Failed to delete Resource type: 'AUD client', Resource name: 'c1' by user: 'ops' on host: 'box'");
    err_free(failed);
    attrlist_free(r);
}

TEST_F(AuditLog, UpdatesAuditOnlyWhiteListedAttributes)
{
    audit_requester req = {"ops", "box"};
    attrlist before =
        attrlist_build("type", "AUD plain", nullptr, "name", "p1", nullptr, "secret", "a", nullptr, nullptr);
    attrlist after =
        attrlist_build("type", "AUD plain", nullptr, "name", "p1", nullptr, "secret", "b", nullptr, nullptr);
    // An encrypted attribute is audited even where the type's creations are not.
    write_to_auditlog("AUD plain", before, after, 4, &req, nullptr);
    ASSERT_EQ(Audit.size(), 1u);
    EXPECT_EQ(Audit[0].first, 53115);
    EXPECT_EQ(Audit[0].second, "Successfully modified Resource type: 'AUD plain', Resource name: 'p1' for "
                               "Attribute: 'secret' by user: 'ops' on host: 'box'");
    attrlist_free(before);
    attrlist_free(after);

    Audit.clear();
    before = attrlist_build("type", "AUD client", nullptr, "name", "c1", nullptr, "comment", "x", nullptr,
                            nullptr);
    after = attrlist_build("type", "AUD client", nullptr, "name", "c1", nullptr, "comment", "y", nullptr,
                           nullptr);
    write_to_auditlog("AUD client", before, after, 4, &req, nullptr);
    EXPECT_TRUE(Audit.empty()); // neither encrypted nor audited
    // An audited attribute set for the first time is a change too.
    attrlist_set(&after, "owner", "me");
    errinfo *failed = msg_create(1, 2, "refused");
    write_to_auditlog("AUD client", before, after, 4, &req, failed);
    ASSERT_EQ(Audit.size(), 1u);
    EXPECT_EQ(Audit[0].first, 53116);
    EXPECT_NE(Audit[0].second.find("for Attribute: 'owner'"), std::string::npos) << Audit[0].second;
    write_to_auditlog("AUD client", before, nullptr, 4, &req, nullptr); // an update needs both resources
    EXPECT_EQ(Audit.size(), 1u);
    err_free(failed);
    attrlist_free(before);
    attrlist_free(after);
}

TEST_F(AuditLog, MissingNamesTypesAndRequesters)
{
    char me[256];
    getusername(me, sizeof me);
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    // Name and type from the resource after; an unknown requester user is this process's user.
    audit_requester unknown = {"UNKNOWN", "UNKNOWN"};
    attrlist after = attrlist_build("type", "AUD client", nullptr, "name", "fromafter", nullptr, nullptr);
    write_to_auditlog("AUD client", nullptr, after, 1, &unknown, nullptr);
    ASSERT_EQ(Audit.size(), 1u);
    EXPECT_EQ(Audit[0].second, std::string("Successfully created Resource type: 'AUD client', Resource name: "
                                           "'fromafter' by user: '") +
                                   me + "' on host: '" + host + "'");
    // A deletion of a resource without a name, without a requester.
    write_to_auditlog("AUD client", nullptr, nullptr, 2, nullptr, nullptr);
    ASSERT_EQ(Audit.size(), 2u);
    EXPECT_EQ(Audit[1].second, std::string("Successfully deleted Resource type: 'AUD client', Resource name: "
                                           "'default' by user: '") +
                                   me + "' on host: '" + host + "'");
    attrlist_free(after);
}
