/*
 * Builds ZIP files for tests from a plain list of entries. The entries are added in list order to
 * one libzip handle, and libzip writes the archive when that handle is closed. Each failing step
 * after the open goes through one lambda, which discards the handle and throws, so an error never
 * returns to the caller as a code.
 */
#include "archive_maker.h"

#include <stdexcept>
#include <sys/stat.h>
#include <zip.h>

namespace qx::test {

void MakeArchive(const std::string& path, const std::vector<ArchiveEntry>& entries)
{
    int code = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!zip)
        throw std::runtime_error("cannot create " + path);
    auto fail = [&](const std::string& what) {
        // The error text belongs to the handle, so it is copied before zip_discard frees it.
        const std::string text = what + ": " + zip_strerror(zip);
        zip_discard(zip);
        throw std::runtime_error(text);
    };
    for (const auto& e : entries) {
        zip_int64_t index;
        if (e.kind == ArchiveEntry::Kind::Folder) {
            index = zip_dir_add(zip, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // The final 0 leaves the buffer with the caller: libzip reads e.content only at
            // zip_close, so entries must stay unchanged until then.
            zip_source_t* source = zip_source_buffer(zip, e.content.data(), e.content.size(), 0);
            if (!source)
                fail("source");
            index = zip_file_add(zip, e.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            // libzip takes over the source only when the add succeeds.
            if (index < 0)
                zip_source_free(source);
        }
        if (index < 0)
            fail("add " + e.name);
        const auto i = static_cast<zip_uint64_t>(index);
        mode_t type = e.kind == ArchiveEntry::Kind::Folder ? S_IFDIR
                      : e.kind == ArchiveEntry::Kind::Link ? S_IFLNK
                                                           : S_IFREG;
        if (e.mode != 0 || e.kind == ArchiveEntry::Kind::Link) {
            // The upper 16 bits hold the Unix mode: a file with 0644 gives 0100644, stored as
            // 0x81A40000. A link comes here even with mode 0, because its type exists only in
            // these bits.
            const mode_t mode = type | (e.mode != 0 ? e.mode : 0777);
            if (zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(mode) << 16) != 0)
                fail("attributes");
        } else if (zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_DOS, 0) != 0) {
            fail("attributes");
        }
        if (e.stored && zip_set_file_compression(zip, i, ZIP_CM_STORE, 0) != 0)
            fail("compression");
        if (e.encrypted && zip_file_set_encryption(zip, i, ZIP_EM_AES_256, "not-given") != 0)
            fail("encryption");
        if (e.mtime != 0 && zip_file_set_mtime(zip, i, static_cast<time_t>(e.mtime), 0) != 0)
            fail("mtime");
    }
    // A failed close leaves the handle open, so fail may still read its error and discard it.
    if (zip_close(zip) != 0)
        fail("close");
}

} // namespace qx::test
