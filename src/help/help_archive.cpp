#include "help/help_archive.h"

#include <QBuffer>
#include <QIODevice>

#include <zip.h>

#include <memory>
#include <stdexcept>

namespace wanlog {

namespace {

struct FileCloser {
    void operator()(zip_file_t *file) const { zip_fclose(file); }
};

[[noreturn]] void fail(const QString &entry, const char *what) {
    throw std::runtime_error(
        QStringLiteral("Help archive: %1: %2").arg(entry, QString::fromUtf8(what)).toStdString());
}

} // namespace

HelpArchive::~HelpArchive() {
    close();
}

void HelpArchive::close() {
    if (archive_)
        zip_discard(archive_);
    archive_ = nullptr;
}

bool HelpArchive::open(const QByteArray &bytes) {
    close();
    // libzip takes zero bytes for an empty archive; even an empty ZIP file holds its end record.
    if (bytes.isEmpty())
        return false;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_buffer_create(bytes.constData(), zip_uint64_t(bytes.size()), 0, &error);
    if (source) {
        archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
        if (!archive_)
            zip_source_free(source);
    }
    zip_error_fini(&error);
    return archive_ != nullptr;
}

int HelpArchive::count() const {
    if (!archive_)
        return 0;
    const zip_int64_t n = zip_get_num_entries(archive_, 0);
    return n < 0 ? 0 : int(n);
}

QString HelpArchive::name(int index) const {
    if (!archive_ || index < 0 || index >= count())
        return {};
    const char *raw = zip_get_name(archive_, zip_uint64_t(index), ZIP_FL_ENC_RAW);
    return raw ? QString::fromLatin1(raw) : QString();
}

void HelpArchive::extract(const QString &name, QIODevice &out) const {
    if (!archive_ || name.isEmpty())
        return;
    // Entry names are plain ASCII; a name that is not can match nothing.
    const QByteArray wanted = name.toLatin1();
    if (QString::fromLatin1(wanted) != name)
        return;
    const zip_int64_t index = zip_name_locate(archive_, wanted.constData(), ZIP_FL_NOCASE | ZIP_FL_ENC_RAW);
    if (index < 0)
        return;
    std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive_, zip_uint64_t(index), 0));
    if (!file)
        fail(name, zip_strerror(archive_));
    char buffer[64 * 1024];
    for (;;) {
        const zip_int64_t got = zip_fread(file.get(), buffer, sizeof buffer);
        if (got < 0)
            fail(name, zip_file_strerror(file.get()));
        if (got == 0)
            break;
        if (out.write(buffer, got) != got)
            fail(name, out.errorString().toUtf8().constData());
    }
}

QByteArray HelpArchive::extract(const QString &name) const {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    extract(name, buffer);
    return bytes;
}

} // namespace wanlog
