/*
** The hardened open of SQLite files from outside the process: connection
** settings, the per-connection step budget and the schema check.
*/
#include "liblocal/kp_sqlite.h"

#include <ctype.h>
#include <map>
#include <mutex>
#include <stdio.h>
#include <string.h>
#include <strings.h>

long long sqlite_untrusted_step_limit = 1000000000LL;

namespace
{

// The work budget of each untrusted connection: progress-handler calls since
// the last statement start or result row. Kept by connection, not handed to
// SQLite as a pointer, so a connection closed late (a zombie with live
// statements) never reaches freed memory.
std::mutex budgetlock;
struct budget {
    long long calls; // handler calls since the last start or row
    long long limit; // calls allowed
};
std::map<sqlite3 *, budget> &budgets()
{
    static std::map<sqlite3 *, budget> b;
    return b;
}

const int progress_interval = 1000; // virtual machine steps per handler call

int overbudget(void *p)
{
    std::lock_guard<std::mutex> g(budgetlock);
    auto it = budgets().find(static_cast<sqlite3 *>(p));
    if (it == budgets().end()) return 0;
    return ++it->second.calls > it->second.limit ? 1 : 0;
}

int restartbudget(unsigned kind, void *p, void *, void *x)
{
    std::lock_guard<std::mutex> g(budgetlock);
    if (kind == SQLITE_TRACE_CLOSE) {
        budgets().erase(static_cast<sqlite3 *>(p));
        return 0;
    }
    // A trigger's own start ("-- TRIGGER ...") is no new statement of ours.
    if (kind == SQLITE_TRACE_STMT && x != nullptr && strncmp((const char *)x, "--", 2) == 0) return 0;
    auto it = budgets().find(static_cast<sqlite3 *>(p));
    if (it != budgets().end()) it->second.calls = 0;
    return 0;
}

// A URI for path: the characters a URI gives a meaning to are escaped.
std::string fileuri(const char *path)
{
    std::string u = "file:";
    for (const char *c = path; *c != '\0'; c++) {
        if (*c == '%' || *c == '?' || *c == '#') {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", (unsigned char)*c);
            u += hex;
        } else {
            u += *c;
        }
    }
    return u;
}

// Empty when every index of table t is one this system makes: plain
// columns, no WHERE. An expression or a partial index's condition runs on
// every row written (zeroblob(900000000) per insert), trusted schema or not.
std::string indexwrong(sqlite3 *db, const std::string &t)
{
    std::vector<std::string> names;
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name, partial FROM pragma_index_list(?1)", -1, &s, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(s);
        return std::string("the indexes of the table '") + t + "' cannot be read: " + sqlite3_errmsg(db);
    }
    sqlite3_bind_text(s, 1, t.c_str(), -1, SQLITE_TRANSIENT);
    std::string why;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const char *n = (const char *)sqlite3_column_text(s, 0);
        names.push_back(n != nullptr ? n : "");
        if (sqlite3_column_int(s, 1) != 0 && why.empty()) why = "the index '" + names.back() + "' is partial";
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) return std::string("the indexes of the table '") + t + "' cannot be read";
    if (!why.empty()) return why;
    for (const std::string &n : names) {
        // cid -2: a key that is an expression.
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM pragma_index_xinfo(?1) WHERE cid = -2", -1, &s,
                               nullptr) != SQLITE_OK) {
            sqlite3_finalize(s);
            return "the index '" + n + "' cannot be read: " + sqlite3_errmsg(db);
        }
        sqlite3_bind_text(s, 1, n.c_str(), -1, SQLITE_TRANSIENT);
        bool expression = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0) != 0;
        sqlite3_finalize(s);
        if (expression) return "the index '" + n + "' is on an expression";
    }
    return std::string();
}

// True when a column's default as SQLite keeps it is a plain value: a signed
// number, a string or blob literal, NULL, TRUE or FALSE. Anything else is an
// expression the file would have run on every row written without a value.
bool literaldefault(const char *v)
{
    if (v == nullptr) return true;
    if (strcasecmp(v, "NULL") == 0 || strcasecmp(v, "TRUE") == 0 || strcasecmp(v, "FALSE") == 0) return true;
    const char *c = v;
    if ((*c == 'x' || *c == 'X') && c[1] == '\'') {
        size_t n = 0;
        for (c += 2; isxdigit((unsigned char)*c); c++)
            n++;
        return *c == '\'' && c[1] == '\0' && n % 2 == 0;
    }
    if (*c == '\'') {
        for (c++; *c != '\0'; c++) {
            if (*c != '\'') continue;
            if (c[1] != '\'') return c[1] == '\0';
            c++;
        }
        return false;
    }
    if (*c == '+' || *c == '-') c++;
    if (c[0] == '0' && (c[1] == 'x' || c[1] == 'X')) {
        c += 2;
        if (!isxdigit((unsigned char)*c)) return false;
        while (isxdigit((unsigned char)*c))
            c++;
        return *c == '\0';
    }
    bool digits = false;
    for (; isdigit((unsigned char)*c); c++)
        digits = true;
    if (*c == '.')
        for (c++; isdigit((unsigned char)*c); c++)
            digits = true;
    if (!digits) return false;
    if (*c == 'e' || *c == 'E') {
        c++;
        if (*c == '+' || *c == '-') c++;
        if (!isdigit((unsigned char)*c)) return false;
        while (isdigit((unsigned char)*c))
            c++;
    }
    return *c == '\0';
}

// True when the CREATE text sql has a CHECK constraint: the word CHECK outside
// quotes and comments. Its condition would run on every row written by a
// connection the table is copied into.
bool hascheck(const char *sql)
{
    if (sql == nullptr) return false;
    for (const char *c = sql; *c != '\0';) {
        char close = *c == '[' ? ']' : *c;
        if (*c == '\'' || *c == '"' || *c == '`' || *c == '[') {
            const char *e = strchr(c + 1, close);
            if (e == nullptr) return false;
            c = e + 1;
        } else if (c[0] == '-' && c[1] == '-') {
            const char *e = strchr(c, '\n');
            if (e == nullptr) return false;
            c = e + 1;
        } else if (c[0] == '/' && c[1] == '*') {
            const char *e = strstr(c + 2, "*/");
            if (e == nullptr) return false;
            c = e + 2;
        } else if (isalnum((unsigned char)*c) || *c == '_' || (unsigned char)*c >= 0x80) {
            const char *w = c;
            while (isalnum((unsigned char)*c) || *c == '_' || *c == '$' || (unsigned char)*c >= 0x80)
                c++;
            if (c - w == 5 && strncasecmp(w, "CHECK", 5) == 0) return true;
        } else {
            c++;
        }
    }
    return false;
}

// Empty when the schema is one spec allows, else what is wrong; code is
// SQLite's error, and unreadable set, when the schema could not be read at all
// (not a database).
std::string checkschema(sqlite3 *db, const sqlite_schema_spec &spec, int &code, bool &unreadable)
{
    std::vector<std::string> tables;
    std::vector<bool> checks; // by tables: its CREATE text has a CHECK constraint
    {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT type, name, sql FROM sqlite_schema", -1, &s, nullptr) !=
            SQLITE_OK) {
            code = sqlite3_extended_errcode(db);
            unreadable = true;
            std::string e = sqlite3_errmsg(db);
            sqlite3_finalize(s);
            return e;
        }
        int rc;
        std::string why;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            const char *type = (const char *)sqlite3_column_text(s, 0);
            const char *name = (const char *)sqlite3_column_text(s, 1);
            const char *sql = (const char *)sqlite3_column_text(s, 2);
            std::string t = type != nullptr ? type : "", n = name != nullptr ? name : "";
            if (t != "table" && t != "index") {
                why = "it holds the " + t + " '" + n + "'";
                break;
            }
            if (t == "table" && sql != nullptr && strncasecmp(sql, "CREATE VIRTUAL", 14) == 0) {
                why = "it holds the virtual table '" + n + "'";
                break;
            }
            if (t == "table") {
                tables.push_back(n);
                checks.push_back(spec.nochecks && hascheck(sql));
            }
        }
        if (why.empty() && rc != SQLITE_DONE) why = sqlite3_errmsg(db);
        sqlite3_finalize(s);
        if (!why.empty()) return why;
    }
    for (size_t i = 0; i < tables.size(); i++) {
        const std::string &t = tables[i];
        if (checks[i]) return std::string("the table '") + t + "' has a CHECK constraint";
        // Generated columns compute on every read (hidden 2 and 3).
        sqlite3_stmt *s = nullptr;
        std::vector<std::string> columns;
        bool generated = false;
        std::string expression; // a column whose default is an expression
        if (sqlite3_prepare_v2(db, "SELECT name, hidden, dflt_value FROM pragma_table_xinfo(?1)", -1, &s,
                               nullptr) != SQLITE_OK) {
            sqlite3_finalize(s);
            return std::string("the table '") + t + "' cannot be read: " + sqlite3_errmsg(db);
        }
        sqlite3_bind_text(s, 1, t.c_str(), -1, SQLITE_TRANSIENT);
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            const char *c = (const char *)sqlite3_column_text(s, 0);
            columns.push_back(c != nullptr ? c : "");
            int hidden = sqlite3_column_int(s, 1);
            if (hidden == 2 || hidden == 3) generated = true;
            if (expression.empty() && !literaldefault((const char *)sqlite3_column_text(s, 2)))
                expression = columns.back();
        }
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE) return std::string("the table '") + t + "' cannot be read";
        if (generated) return std::string("the table '") + t + "' has a generated column";
        if (!expression.empty())
            return std::string("the column '") + expression + "' of the table '" + t +
                   "' has an expression as its default";
        std::string index = indexwrong(db, t);
        if (!index.empty()) return index;
        for (const sqlite_table_spec &want : spec.tables) {
            if (strcasecmp(want.name, t.c_str()) != 0) continue;
            for (const char *c : want.columns) {
                bool found = false;
                for (const std::string &have : columns)
                    found = found || strcasecmp(have.c_str(), c) == 0;
                if (!found) return std::string("the table '") + t + "' has no column '" + c + "'";
            }
        }
    }
    for (const sqlite_table_spec &want : spec.tables) {
        if (!want.required) continue;
        bool found = false;
        for (const std::string &t : tables)
            found = found || strcasecmp(t.c_str(), want.name) == 0;
        if (!found) return std::string("it has no table '") + want.name + "'";
    }
    return std::string();
}

} // namespace

int kp_sqlite_open_untrusted(const char *path, bool readonly, const sqlite_schema_spec &spec, sqlite3 **out,
                             std::string &why, bool shared, int extraflags)
{
    *out = nullptr;
    sqlite3 *db = nullptr;
    std::string uri = fileuri(path);
    bool immutable = readonly && !shared;
    if (immutable) uri += "?immutable=1";
    int flags = extraflags | SQLITE_OPEN_URI |
                (readonly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (sqlite3_open_v2(uri.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        int code = db ? sqlite3_extended_errcode(db) : SQLITE_NOMEM;
        why = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return code;
    }
    // Another run may be writing the file: the schema check below must wait
    // for its lock like any later statement, not fail at once.
    if (!immutable) sqlite3_busy_timeout(db, 5000);
    int code = kp_sqlite_harden(db, spec, why);
    if (code != SQLITE_OK) {
        sqlite3_close_v2(db);
        return code;
    }
    *out = db;
    return SQLITE_OK;
}

int kp_sqlite_harden(sqlite3 *db, const sqlite_schema_spec &spec, std::string &why)
{
    sqlite3_extended_result_codes(db, 1);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    // A CHECK constraint of the file would run on every row written; this
    // system's files have none.
    sqlite3_exec(db, "PRAGMA ignore_check_constraints = ON;", nullptr, nullptr, nullptr);
    {
        std::lock_guard<std::mutex> g(budgetlock);
        budgets()[db] = budget{0, sqlite_untrusted_step_limit / progress_interval};
    }
    sqlite3_progress_handler(db, progress_interval, overbudget, db);
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_ROW | SQLITE_TRACE_CLOSE, restartbudget, db);
    int code = SQLITE_CORRUPT;
    bool unreadable = false;
    std::string wrong = checkschema(db, spec, code, unreadable);
    if (wrong.empty()) return SQLITE_OK;
    why = unreadable ? wrong : std::string("The ") + spec.what + " is not one this system writes: " + wrong;
    return code;
}
