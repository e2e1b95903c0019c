// flags_account: the second option table of the chain (client_config_flags <-
// flags_account <- zqr_config_flags). It adds the options that name the
// account a run works for: user id, password and account path of the server,
// the catalogue account, the expiry and retention types of a backup, plug-in
// id filters for backup listings, and the backup's type, application
// consistency and seal state, with the option kinds that parse those three by
// name (bkuptypeflag, appconsistenttypeflag, sealstatetypeflag).
//
// The values of password and catalog-password are secret: masked wherever
// option values are shown. utar_flags_info::setdefaults later sets acntver.
//
// Thread safety: built and parsed by one thread during start-up.
#pragma once

#include "quillet/options/client_config_flags.h"

#include <stdint.h>

class pluginidlist;

// A backup type by name (letter case counts): "unknown" 0, "incremental" 1,
// "differential" 2, "generic" 3, "level0_full" 4, "incremental_full" 5,
// "differential_full" 6, "synthetic_full" 7, "metadata" 8, "co_incremental" 9,
// "co_full" 10, "co_incremental_full" 11, "co_incremental_co_full" 12,
// "incremental_co_full" 13.
class bkuptypeflag : public intflag
{
  public:
    bkuptypeflag(int32_t *variable, const ustring &name, const ustring &help, int level, int32_t initial);
    ~bkuptypeflag() override;

    bool parse(const char *text, uflags &flags) override;
    // The name of the stored number; empty for a number without one.
    ustring valuetext() const override;

    // The name of backup type number n; empty outside 0..13.
    static ustring name(int32_t n);
};

// An application-consistency state by name (any letter case):
// "not_available" 0, "unknown" 1, "app" 2, "file" 3, "crash" 4.
class appconsistenttypeflag : public intflag
{
  public:
    appconsistenttypeflag(int32_t *variable, const ustring &name, const ustring &help, int level,
                          int32_t initial);
    ~appconsistenttypeflag() override;

    bool parse(const char *text, uflags &flags) override;
    // The name of the stored number; empty for a number without one.
    ustring valuetext() const override;

    // The name of state n; empty outside 0..4.
    static ustring text(int32_t n);
};

// A seal state by name (any letter case): "COMPLETE" 0, "INPROGRESS" 1.
class sealstatetypeflag : public intflag
{
  public:
    sealstatetypeflag(int32_t *variable, const ustring &name, const ustring &help, int level,
                      int32_t initial);
    ~sealstatetypeflag() override;

    bool parse(const char *text, uflags &flags) override;
    // "COMPLETE", "INPROGRESS", or empty.
    ustring valuetext() const override;
};

class flags_account : public client_config_flags
{
  public:
    // The client table, then the account options in their order.
    flags_account();
    ~flags_account() override;

    // Derives the account from the id when no account was given: user@domain
    // gives the domain, user@domain/path the domain and the path, user@/path
    // the path. False (with a trace) when id or password is missing or no
    // account can be derived; the derived account counts as given (acnt).
    bool verify_required_acnt_flags();
    // Turns pluginid-list or exclude-pluginid-list into filter (emptied
    // first). True with no list given or with every value a decimal number;
    // false, with the message on the Error channel, when both lists are given
    // (filter stays empty) or a value is rejected (filter keeps what parsed).
    bool get_pluginidlist(pluginidlist &filter);

    // ---- account ids ----
    // The id with backslashes as slashes and doubled slashes merged.
    static ustring normalized_id(const ustring &id);
    // Splits user@domain/account into its parts, overwriting user, domain and
    // account (normalised first); a part given (not empty) that differs from
    // the id's draws a warning and takes the id's value. No at sign: the id is
    // the user; missing domain "default", missing account "/". False for an
    // empty id (the given parts are then only normalised).
    static bool split_id(const ustring &id, ustring &user, ustring &domain, ustring &account);
    // Makes an absolute account relative to domain (both normalised, the
    // domain's leading slash dropped); false, with an error, when the account
    // lies outside the domain.
    static bool relative_account(ustring &domain, ustring &account);

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // ---- options, in registration order ----
    ustring id;                       // id
    ustring password;                 // password (aliases ap, pswd; secret)
    ustring account;                  // account (aliases path, acnt)
    ustring catalog_user;             // catalog-user
    ustring catalog_password;         // catalog-password (secret)
    ustring catalog_path;             // catalog-path
    int64_t expires;                  // expires: days from the end of the backup
    int32_t acntver;                  // acntver
    stringlist retention_type;        // retention-type (alias retentiontype)
    stringlist pluginid_list;         // pluginid-list (alias pluginids)
    stringlist exclude_pluginid_list; // exclude-pluginid-list (alias excludepluginids)
    int32_t backup_type;              // backup-type: a backup type number
    int32_t app_consistent;           // app-consistent: an application-consistency number
    int32_t seal_state;               // seal-state: 0 complete, 1 in progress
};
