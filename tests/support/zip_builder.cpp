#include "tests/support/zip_builder.h"

#include <zip.h>

#include <stdexcept>

namespace wanlog::test {

namespace {
[[noreturn]] void fail(const char *what) {
    throw std::runtime_error(std::string("makeZip: ") + what);
}
} // namespace

QByteArray makeZip(const QList<ZipEntry> &entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *target = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!target)
        fail("no buffer");
    // The archive closes onto the buffer, which is kept for reading back.
    zip_source_keep(target);
    zip_t *archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    if (!archive)
        fail(zip_error_strerror(&error));
    for (const ZipEntry &entry : entries) {
        zip_source_t *data =
            zip_source_buffer(archive, entry.data.constData(), zip_uint64_t(entry.data.size()), 0);
        const QByteArray name = entry.name.toUtf8();
        const zip_int64_t index = zip_file_add(archive, name.constData(), data, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(data);
            fail(zip_strerror(archive));
        }
        zip_set_file_compression(archive, zip_uint64_t(index), entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                                 0);
    }
    if (zip_close(archive) != 0)
        fail(zip_strerror(archive));

    QByteArray bytes;
    zip_stat_t stat;
    if (zip_source_open(target) != 0 || zip_source_stat(target, &stat) != 0)
        fail("cannot read back");
    bytes.resize(qsizetype(stat.size));
    if (zip_source_read(target, bytes.data(), stat.size) != zip_int64_t(stat.size))
        fail("short read back");
    zip_source_close(target);
    zip_source_free(target);
    zip_error_fini(&error);
    return bytes;
}

} // namespace wanlog::test
