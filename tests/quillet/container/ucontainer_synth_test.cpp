// Copy-forward of the container base: stored objects found from their
// locations (disk media here; the appliance in the session-layer tests), the
// container file cache, and the refusals of unknown containers and media.
#include "quillet/container/qmsf_container.h"
#include "quillet/direlem/location.h"
#include "tests/quillet/container/containertest.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdio.h>

namespace
{

struct synthfixture {
    kptest::tempdir dir;
    fileref transport;
    ucontainer::basep c;
    std::string content = "HEADER-body of the object-FOOTER";

    synthfixture()
    {
        std::ofstream(dir.file("old")) << content;
        transport.create_filelist(64);
        c = ucontainer::basep(new qmsf_container(transport, 0x201, 3, 1, nullptr, false));
        stringlist names;
        names.push_back(dir.file("old").c_str());
        EXPECT_EQ(c->set_diskmedia_container_list(names), 0);
    }
    location where(uint32_t media, uint32_t id, uint32_t format)
    {
        location l;
        l.media = media;
        l.containerid = id;
        l.format = format;
        l.abs_offset = 0;
        l.coverage_size = (int64_t)content.size();
        l.header_size = 7;
        l.footer_size = 7;
        return l;
    }
};

TEST(ucontainer_synth, parts_of_a_stored_object_are_slices_of_its_container)
{
    synthfixture f;
    struct row {
        int part;
        uint32_t format;
        const char *want; // null: no slice
    } rows[] = {{1, 3, "HEADER-body of the object-FOOTER"},
                {2, 3, "body of the object"},
                {2, 2, "HEADER-body of the object-FOOTER"},
                {2, 1, nullptr}, // a body only for raw and QMSF
                {3, 3, "HEADER-"},
                {4, 3, "-FOOTER"},
                {9, 3, nullptr}};
    for (auto &r : rows) {
        location l = f.where(location::media_disk, 1, r.format);
        fileref out;
        EXPECT_EQ(f.c->get_fileref_from_location(l, true, r.part, out, ""), 0) << r.part;
        if (!r.want) {
            EXPECT_TRUE(out.isnull()) << r.part;
            continue;
        }
        EXPECT_EQ(kptest::contentof(out), r.want) << r.part << " " << r.format;
    }
}

TEST(ucontainer_synth, the_file_cache_serves_cached_parts_only)
{
    synthfixture f;
    location l = f.where(location::media_disk, 1, 3);
    fileref out;
    ASSERT_EQ(f.c->get_fileref_from_location(l, true, 1, out, ""), 0);
    ::remove(f.dir.file("old").c_str());
    // The cached file is still open; a lookup that skips the cache finds nothing.
    EXPECT_EQ(f.c->get_fileref_from_location(l, true, 3, out, ""), 0);
    EXPECT_EQ(kptest::contentof(out), "HEADER-");
    EXPECT_EQ(f.c->get_fileref_from_location(l, false, 2, out, ""), ucontainer::err_nofileref);
}

TEST(ucontainer_synth, unknown_containers_and_media_are_refused)
{
    synthfixture f;
    struct row {
        uint32_t media, id;
        int code;
    } rows[] = {{location::media_disk, 0, ucontainer::err_unknowncontainer},
                {location::media_disk, 2, ucontainer::err_unknowncontainer},
                {location::media_zqr, 1, ucontainer::err_nozqrhandle}, // no session handle
                {location::media_cat, 1, ucontainer::err_unimplementedmedia}};
    for (auto &r : rows) {
        location l = f.where(r.media, r.id, 3);
        fileref out;
        EXPECT_EQ(f.c->get_fileref_from_location(l, true, 1, out, ""), r.code) << r.media << " " << r.id;
    }
    // copydir and a file copy outside the appliance are not offered by QMSF.
    udirelem d("dir", true, 0);
    EXPECT_EQ(f.c->copydir(d), ucontainer::err_unimplemented);
}

} // namespace
