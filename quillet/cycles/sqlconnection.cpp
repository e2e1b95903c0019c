// The discovery database's connection.
#include "quillet/cycles/sqlconnection.h"

#include <stdio.h>

namespace {

// The folder table's columns, in order.
const struct {
    const char *name, *type;
} list_columns[] = {
    {"id", "TEXT PRIMARY KEY"}, {"name", "TEXT"}, {"parentId", "TEXT"}, {"size", "INTEGER"}, {"fullPath", "TEXT"},
};

// A WITHOUT ROWID table must have a primary key, which the id column supplies.
std::string create_list()
{
    std::string sql = "create table IF NOT EXISTS list(";
    for (const auto &c : list_columns)
        sql += std::string(" ") + c.name + " " + c.type + ",";
    // The loop leaves a comma after every column, so the last one goes before the parenthesis
    // closes.
    sql.pop_back();
    return sql + ") WITHOUT ROWID";
}

} // namespace

void sql_bind_text(const velmo::shared_ptr<sqlite3_stmt> &stmt, int index, const std::string &text)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so text may go away before the statement is
    // stepped.
    if (sqlite3_bind_text(stmt.get(), index, text.data(), (int)text.size(), SQLITE_TRANSIENT) != SQLITE_OK)
        sqlite_throw_db(stmt.get());
}

void sql_bind_int64(const velmo::shared_ptr<sqlite3_stmt> &stmt, int index, int64_t value)
{
    if (sqlite3_bind_int64(stmt.get(), index, value) != SQLITE_OK) sqlite_throw_db(stmt.get());
}

SqlConnection::SqlConnection(const std::string &path) : db(new sqlitedb(path.c_str()))
{
    // SQLite cannot switch to WAL inside a transaction, so this precedes begin; the table must
    // exist before the statements that name it are prepared.
    exec("PRAGMA journal_mode=WAL");
    exec(create_list());
    insertrow = prepare("insert or ignore into list (id, name, parentId, size, fullPath) values (?1, ?2, ?3, ?4, ?5)");
    addsize = prepare("update list set size=size+?1 where id=?2");
    exec("begin");
}

SqlConnection::~SqlConnection()
{
    try {
        exec("commit");
    } catch (const Exception &e) {
        printf("Commit failed with error, %s Result :%d\n", e.what(), e.errcode());
        fflush(stdout);
    }
    // SQLite wants statements finalised before their connection closes; db is destroyed only after
    // this body.
    insertrow.reset();
    addsize.reset();
}

void SqlConnection::exec(const std::string &sql)
{
    step(prepare(sql));
}

velmo::shared_ptr<sqlite3_stmt> SqlConnection::prepare(const std::string &sql)
{
    return sqlite_statement(db->handle(), sql.c_str());
}

bool SqlConnection::step(const velmo::shared_ptr<sqlite3_stmt> &stmt)
{
    // On a row the statement stays mid-run, so the caller can read its columns and step again.
    if (sqlite_step(stmt) == SQLITE_ROW) return true;
    if (sqlite3_reset(stmt.get()) != SQLITE_OK) sqlite_throw_db(stmt.get());
    return false;
}

void SqlConnection::add_size(const std::string &id, int64_t bytes)
{
    // An id without a row updates nothing and is no error.
    sql_bind_int64(addsize, 1, bytes);
    sql_bind_text(addsize, 2, id);
    step(addsize);
}

void SqlConnection::insert(const std::string &id, const std::string &name, const std::string &parent_id,
                           int64_t size, const std::string &full_path)
{
    // SQLite refuses new bindings on a statement that is still mid-run. With an id already in the
    // table the insert is ignored, and the first row keeps its size.
    if (sqlite3_reset(insertrow.get()) != SQLITE_OK) sqlite_throw_db(insertrow.get());
    sql_bind_text(insertrow, 1, id);
    sql_bind_text(insertrow, 2, name);
    sql_bind_text(insertrow, 3, parent_id);
    sql_bind_int64(insertrow, 4, size);
    sql_bind_text(insertrow, 5, full_path);
    step(insertrow);
}
