// The account option table, its three by-name option kinds and the
// derivation of the account from the user id.
#include "quillet/options/flags_account.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/pluginid.h"
#include "quillet/options/backuptype.h"
#include "quillet/options/flagkinds.h"
#include "quillet/options/optiontable.h"
#include "quillet/options/sealstate.h"
#include "quillet/options/uapp.h"

#include <string.h>
#include <string>
#include <strings.h>

using optiontable::add;
using optiontable::addsectioned;

namespace
{

} // namespace

// ---------------------------------------------------------------- bkuptypeflag

bkuptypeflag::bkuptypeflag(int32_t *variable, const ustring &n, const ustring &h, int l, int32_t initial)
    : intflag(variable, n, h, l, initial)
{
}

bkuptypeflag::~bkuptypeflag() = default;

// On success the number goes through the value pointer into the bound variable. On failure the
// variable is left untouched, so an earlier or default value survives a rejected one.
bool bkuptypeflag::parse(const char *text, uflags &flags)
{
    // The option takes the names exactly as written, while backuptype itself
    // matches them in any case.
    backuptype type{ustring(text)};
    // Both tests are needed. A spelling such as "Incremental" is valid for backuptype, but its
    // name() comes back as "incremental", so the comparison fails and the text is refused.
    if (type.valid() && type.name() == text) {
        *value = (int32_t)type.type();
        return true;
    }
    // unknown, generic and metadata are accepted but not offered.
    static const char *const choices =
        "incremental, differential, level0_full, incremental_full, differential_full, "
        "synthetic_full, co_incremental, co_full, co_incremental_full, "
        "co_incremental_co_full, incremental_co_full";
    flags.printerror(
        ustring::sprintf("\"%s\" is not a valid backuptype flag.  Choices are \"%s\".", text, choices));
    return false;
}

ustring bkuptypeflag::valuetext() const
{
    return name(*value);
}

ustring bkuptypeflag::name(int32_t n)
{
    // The sign test must come before the cast, because -1 as uint32_t is 4294967295. The upper
    // bound is inclusive: backuptype::last is itself a type with a name.
    return n >= 0 && (uint32_t)n <= backuptype::last ? backuptype::name((uint32_t)n) : ustring();
}

// ---------------------------------------------------------------- appconsistenttypeflag

appconsistenttypeflag::appconsistenttypeflag(int32_t *variable, const ustring &n, const ustring &h, int l,
                                             int32_t initial)
    : intflag(variable, n, h, l, initial)
{
}

appconsistenttypeflag::~appconsistenttypeflag() = default;

bool appconsistenttypeflag::parse(const char *text, uflags &flags)
{
    // The loop index is the number that gets stored, so parsing and text() share one table: "FILE"
    // matches the entry at index 3 and stores 3. The bound includes last.
    for (uint32_t i = 0; i <= appconsistenttype::last; i++) {
        if (strcasecmp(text, appconsistenttype::text(i).c_str()) == 0) {
            *value = (int32_t)i;
            return true;
        }
    }
    flags.printerror(ustring::sprintf("\"%s\" is not a valid app-consistent flag.  Choices are \"%s\".", text,
                                      "unknown, app, file, crash"));
    return false;
}

ustring appconsistenttypeflag::valuetext() const
{
    return text(*value);
}

ustring appconsistenttypeflag::text(int32_t n)
{
    // Only negative numbers are stopped here, since the cast would turn them into large positive
    // ones. Numbers above the last state are passed on to appconsistenttype::text.
    return n >= 0 ? appconsistenttype::text((uint32_t)n) : ustring();
}

// ---------------------------------------------------------------- sealstatetypeflag

sealstatetypeflag::sealstatetypeflag(int32_t *variable, const ustring &n, const ustring &h, int l,
                                     int32_t initial)
    : intflag(variable, n, h, l, initial)
{
}

sealstatetypeflag::~sealstatetypeflag() = default;

bool sealstatetypeflag::parse(const char *text, uflags &flags)
{
    // sealstate::parse fills a byte while the bound variable is an int32_t, so a local takes the
    // result and is widened only after success.
    uint8_t state = 0;
    if (sealstate::parse(text, state)) {
        *value = state;
        return true;
    }
    flags.printerror(ustring::sprintf("\"%s\" is not a valid sealstate flag.  Choices are \"%s\".", text,
                                      sealstate::names().c_str()));
    return false;
}

ustring sealstatetypeflag::valuetext() const
{
    // The range test guards the narrowing to a byte. Without it a stored 256 would wrap to 0 and
    // be shown as "COMPLETE".
    return *value >= 0 && *value <= 255 ? sealstate::text((uint8_t)*value) : ustring();
}

// ---------------------------------------------------------------- flags_account

flags_account::flags_account() : expires(0), acntver(0), backup_type(0), app_consistent(0), seal_state(0)
{
    // Section values are bit masks: the expiry and retention options combine two of them, so they
    // belong to both sections through a single registration.
    const int32_t common = section_common, accountsection = section_account;
    const int32_t backupretention = section_backup | section_internal;

    // Each option object is given the address of a member of this table and writes parsed values
    // straight into it, so the table must stay in place for as long as its options are used.
    addsectioned(*this, new stringflag(&id, "id", "Specify the authentication user ID.", 2, ustring()),
                 nullptr, accountsection, tool_all);
    // The two aliases reach the same variable as the full name. The trace in
    // verify_required_acnt_flags refers to this option as "ap".
    addsectioned(*this,
                 new hiddenstringflag(&password, "password",
                                      "Specify the authentication password for the Oruvel users.", 2,
                                      ustring()),
                 nullptr, accountsection, tool_all, "PSWD", {"ap", "pswd"});
    addsectioned(*this,
                 new stringflag(&account, "account", "Specify the Oruvel server account path.", 2, ustring()),
                 nullptr, accountsection, tool_all, "PATH", {"path", "acnt"});
    addsectioned(*this,
                 new stringflag(&catalog_user, "catalog-user", "Specify the catalog authentication user ID.",
                                30, ustring()),
                 nullptr, accountsection, tool_all, "NAME");
    addsectioned(*this,
                 new hiddenstringflag(&catalog_password, "catalog-password",
                                      "Specify the catalog authentication password.", 30, ustring()),
                 nullptr, accountsection, tool_all, "PSWD");
    addsectioned(*this,
                 new stringflag(&catalog_path, "catalog-path", "Specify the catalog server account path.", 30,
                                ustring()),
                 nullptr, accountsection, tool_all, "PATH");
    // The returned pointer is kept because the value name is set at the end of the constructor,
    // once all the options are registered.
    periodflag *expiry = addsectioned(
        *this,
        new periodflag(
            &expires, "expires",
            "Backup expiration date as a number of days (N or DAYS=N), weeks (WEEKS=N), months "
            "(MONTHS=N), years (YEARS=N), or an absolute timestamp from the date the backup finishes.",
            2, 0),
        nullptr, backupretention, tool_all);
    // The true argument makes the option cut each value at commas, so "daily,weekly" is stored as
    // two list entries.
    addsectioned(*this,
                 new listflag(&retention_type, "retention-type",
                              "Specify a retention type: none, daily, weekly, monthly, or yearly.", true, 2,
                              ustring()),
                 nullptr, backupretention, tool_all, "TYPE", {"retentiontype"});
    // Registration lets this list and the exclusion list below be given together. get_pluginidlist
    // is where the combination is refused, so code that reads the lists directly does not get that
    // check.
    addsectioned(*this,
                 new listflag(&pluginid_list, "pluginid-list", "Specify the Oruvel plug-in ID list.", true, 2,
                              ustring()),
                 nullptr, common, tool_all, "STRING", {"pluginids"});
    addsectioned(*this,
                 new listflag(&exclude_pluginid_list, "exclude-pluginid-list",
                              "Excludes backups originally taken with one or more plug-ins listed in STRING.",
                              true, 2, ustring()),
                 nullptr, common, tool_all, "STRING", {"excludepluginids"});
    // This is the one option here registered plainly, without help sections or a tool.
    add(*this, new intflag(&acntver, "acntver", "Accounting system version.", 24, 0), "N");
    bkuptypeflag *type = addsectioned(
        *this,
        new bkuptypeflag(
            &backup_type, "backup-type",
            "Specify the backup type. Values for TYPE are incremental, differential, level0_full, "
            "incremental_full, differential_full, synthetic_full, metadata, co_incremental, co_full, "
            "co_incremental_full, co_incremental_co_full or incremental_co_full.",
            2, 0),
        nullptr, common, tool_all);
    appconsistenttypeflag *consistency =
        addsectioned(*this,
                     new appconsistenttypeflag(
                         &app_consistent, "app-consistent",
                         "app-consistent status for backup. Values for TYPE are not_available, unknown, app, "
                         "file, crash",
                         20, 0),
                     nullptr, section_backup, tool_all);
    // The initial 0 is also the number of "COMPLETE", so the variable alone cannot tell an option
    // left out from one given as complete. The same holds for "unknown" in backup-type and
    // "not_available" in app-consistent.
    sealstatetypeflag *seal = addsectioned(
        *this,
        new sealstatetypeflag(&seal_state, "seal-state",
                              "seal state for backup. Values for TYPE are complete, inprogress.", 20, 0),
        nullptr, section_backup, tool_all);

    int count = 0;
    // The pointer from registering "id" was not kept, so the option is looked up by name. This
    // relies on the registration at the top of the constructor and on both names staying equal.
    findflag("id", count)->setvaluename("USER@DOMAIN/HOMEACNT");
    expiry->setvaluename("DAYS or TIMESTAMP or STRING");
    type->setvaluename("TYPE");
    consistency->setvaluename("TYPE");
    seal->setvaluename("TYPE");
}

flags_account::~flags_account() = default;

void *flags_account::operator new(size_t size)
{
    return memman::getspace(size, "flags_account");
}

// The label and size must match those used in operator new. Because the destructor is virtual,
// deleting through a base pointer still arrives here with the size of the complete object.
void flags_account::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "flags_account");
}

ustring flags_account::normalized_id(const ustring &id)
{
    return id.unixpath();
}

bool flags_account::split_id(const ustring &id, ustring &user, ustring &domain, ustring &account)
{
    // The given parts are normalised before they are compared with the parts of the id, so a mere
    // difference in slashes does not count as a conflict. The id is split as passed;
    // verify_required_acnt_flags normalises it before calling.
    user = normalized_id(user);
    domain = normalized_id(domain);
    account = normalized_id(account);
    if (id.empty()) return false;
    std::string text = id.c_str();
    std::string newuser, newdomain, newaccount;
    bool accountconflict = false;
    // The first at sign ends the user, so "a@b@c" gives user "a" and domain "b@c".
    size_t at = text.find('@');
    if (at == std::string::npos) {
        newuser = text;
        // Without an at sign the id says nothing about domain or account, so given values are kept
        // and only the user can conflict. For example, id "joe" with domain "corp" and no account
        // gives "joe", "corp" and "/".
        newdomain = domain.empty() ? "default" : domain.c_str();
        newaccount = account.empty() ? "/" : account.c_str();
    } else {
        newuser = text.substr(0, at);
        std::string rest = text.substr(at + 1);
        size_t slash = rest.find('/');
        if (slash == std::string::npos) {
            newdomain = rest;
            newaccount = "/";
            // An id without a path means the root account. A given "/" agrees with that, so it
            // draws no warning.
            accountconflict = !account.empty() && account != "/";
        } else {
            // A slash directly after the at sign means an empty domain: "joe@/eu" gives "default"
            // and "/eu". The account keeps its leading slash, because the cut is made at the slash
            // and not after it.
            newdomain = slash == 0 ? "default" : rest.substr(0, slash);
            newaccount = rest.substr(slash);
            accountconflict = !account.empty() && account != ustring(newaccount.c_str());
        }
    }
    // The comparisons have to run before the output parameters are overwritten below, as those
    // still hold the values the caller gave.
    if (!user.empty() && user != ustring(newuser.c_str()))
        uapp::outputprint(2, "Both --id and --username have been specified.  Using \"%s\" for username",
                          newuser.c_str());
    if (!domain.empty() && domain != ustring(newdomain.c_str()))
        uapp::outputprint(2, "Both --id and --domain have been specified.  Using \"%s\" for domain",
                          newdomain.c_str());
    if (accountconflict)
        uapp::outputprint(2, "Both --id and --homeacnt have been specified.  Using \"%s\" for homeacnt",
                          newaccount.c_str());
    user = ustring(newuser.c_str());
    // This covers an id that ends in its at sign: "joe@" leaves the domain text empty, and
    // "default" is returned in its place.
    domain = ustring(newdomain.empty() ? "default" : newdomain.c_str());
    account = ustring(newaccount.c_str());
    return true;
}

bool flags_account::relative_account(ustring &domain, ustring &account)
{
    std::string d = normalized_id(domain).c_str();
    std::string a = normalized_id(account).c_str();
    if (!d.empty() && d[0] == '/') d.erase(0, 1);
    domain = ustring(d.c_str());
    // An account without a leading slash counts as relative already and skips the domain check.
    if (!a.empty() && a[0] == '/') {
        std::string inner = a.substr(1);
        if (!d.empty()) {
            // The prefix must end at a path boundary. With domain "sales", "/sales/eu" and
            // "/sales" lie within it, but "/sales2" does not, because the character after the
            // prefix is "2" and not a slash.
            bool within =
                inner.compare(0, d.size(), d) == 0 && (inner.size() == d.size() || inner[d.size()] == '/');
            if (!within) {
                // On failure the caller still gets changed arguments: the domain without its
                // leading slash, and the account normalised but absolute.
                account = ustring(a.c_str());
                uapp::outputprint(
                    1, "Specified account (%s) does not fall within the current authorization domain (%s).",
                    a.c_str(), d.c_str());
                return false;
            }
            // The slash after the domain goes too, so "sales/eu" becomes "eu". When the account is
            // the domain itself there is no such slash, and the result is empty.
            inner.erase(0, inner.size() == d.size() ? d.size() : d.size() + 1);
        }
        a = inner;
    }
    account = ustring(a.c_str());
    return true;
}

bool flags_account::verify_required_acnt_flags()
{
    if (id.empty() || password.empty()) {
        debug::print("%s - missing id or ap flag", KP_FUNC);
        return false;
    }
    // An account that was given wins, and the id is then not examined at all.
    if (!account.empty()) return true;
    ustring user, domain, home;
    // The three parts start empty, so split_id finds nothing to conflict with and prints no
    // warnings.
    split_id(normalized_id(id), user, domain, home);
    // "default" and "/" are what split_id fills in for missing parts, so they are turned back into
    // empty here. Id "joe" thus ends with both empty and fails below. A domain literally written
    // as "default" is dropped in the same way.
    if (domain == "default") domain = ustring();
    if (home == "/") home = ustring();
    debug::print("%s - extracted id=\"%s\", domain=\"%s\", account=\"%s\"", KP_FUNC, user.c_str(),
                 domain.c_str(), home.c_str());
    if (domain.empty() && home.empty()) {
        debug::print("%s - missing account flag", KP_FUNC);
        return false;
    }
    // For "joe@corp/eu" the parts are "corp" and "/eu"; home brings the separating slash with it.
    account = ustring::concat(domain, home);
    // The name is the alias registered for the account option in the constructor, so the two must
    // be changed together.
    markgiven("acnt");
    debug::print("%s - new ID and Account flag values: --id=%s, --acnt=%s", KP_FUNC, id.c_str(),
                 account.c_str());
    return true;
}

bool flags_account::get_pluginidlist(pluginidlist &filter)
{
    filter.clear();
    // With neither list given the result is true and an empty filter, so callers cannot take
    // success as a sign that there is something to filter by.
    if (pluginid_list.empty() && exclude_pluginid_list.empty()) return true;
    if (!pluginid_list.empty() && !exclude_pluginid_list.empty()) {
        uapp::outputprint(
            1, "<8471>You may specify either exclude-pluginid-list or pluginid-list, but not both.");
        return false;
    }
    // Exactly one list is non-empty at this point. The second argument tells the filter whether
    // the ids are to be excluded or selected.
    if (!exclude_pluginid_list.empty())
        filter.parse(exclude_pluginid_list, true);
    else
        filter.parse(pluginid_list, false);
    // Rejected values are collected in errors() and not returned by parse, so this check has to
    // follow the call.
    if (!filter.errors().empty()) {
        uapp::outputprint(1, "<7834>Plugin-id code list must be decimal values. (Error in: %s)",
                          filter.errors().c_str());
        return false;
    }
    return true;
}
