// The file index factory and the older schema's implementation.
#include "quillet/restore/file_index_ex.h"
#include "quillet/restore/file_index_sql.h"

namespace {

// Places the object and its count in one allocation.
template <class T> velmo::shared_ptr<file_index_impl> make_index(const ustring &path)
{
    auto *c = new typename velmo::shared_ptr<T>::combined_control(path);
    velmo::shared_ptr<file_index_impl> s;
    s.reset(c->object(), c);
    return s;
}

int read_version(const ustring &path)
{
    sqlitedb db(path.c_str());
    file_index_sql::query q(db.handle(), "PRAGMA user_version;");
    return q.step() ? (int)q.col64(0) : -1;
}

[[noreturn]] void older_schema()
{
    throw Exception(SQLITE_ERROR, "file index of the older schema: operation not available in this build");
}

const char *const no_crawl = "No implementation for file_index::get_dirent_strcuture_metadata()";

} // namespace

velmo::shared_ptr<file_index_impl> file_index_impl::create(const ustring &path, int existing)
{
    if (!existing) return make_index<file_index_ex>(path);
    int version = read_version(path);
    if (version >= 8 && version <= 10) return make_index<file_index_ex>(path);
    return make_index<file_index>(path);
}

file_index::file_index(const ustring &path) : file_index_ex(path) {}
file_index::~file_index() = default;

bool file_index::open_for_backup(bool, int, bool, bool)
{
    return false;
}
bool file_index::commit()
{
    older_schema();
}
bool file_index::insert_record(const DIRELEMp &)
{
    older_schema();
}
bool file_index::update_record(const DIRELEMp &)
{
    older_schema();
}
int file_index::lookup_previous(const DIRELEMp &, location &, file_metadata &, uint8_t &, ustring &)
{
    older_schema();
}
bool file_index::insert_bmr_metadata(const file_index_writers &, int)
{
    return true;
}
bool file_index::get_rec_index(const char *, int64_t &)
{
    return false;
}
bool file_index::get_all_writer_names(stringlist &)
{
    return false;
}
bool file_index::get_vss_writer_metadata(const ustring &, ustring &)
{
    return false;
}
void file_index::get_writer_prot_files(const ustring &, std::vector<ustring> &) {}
bool file_index::get_dirent_strcuture_metadata(file_index_crawl_entry &, int64_t)
{
    throw std::string(no_crawl);
}
bool file_index::get_crawl_file_name(file_index_crawl_entry &, int64_t)
{
    throw std::string(no_crawl);
}
bool file_index::get_crawl_entry(file_index_crawl_entry &, int64_t, bool)
{
    throw std::string(no_crawl);
}
int64_t file_index::get_crawl_count()
{
    throw std::string(no_crawl);
}
uint64_t file_index::get_max_container_id()
{
    throw "No implementaion for file_index::get_max_container_id()";
}
bool file_index::next_child_record(const ustring &, int64_t &, ustring &, uint8_t &)
{
    throw std::string(no_crawl);
}
bool file_index::get_record_stats(int64_t, int64_t &, location &, file_metadata &)
{
    throw std::string(no_crawl);
}
void file_index::get_crawl_type(const ustring &, ustring &)
{
    throw std::string(no_crawl);
}
bool file_index::sort_crawl_data()
{
    throw std::string(no_crawl);
}
bool file_index::create_parent_index()
{
    throw std::string(no_crawl);
}
bool file_index::drop_parent_index()
{
    throw std::string(no_crawl);
}
bool file_index::next_crawl_child(const ustring &, int64_t &, ustring &, ustring &)
{
    throw std::string(no_crawl);
}
