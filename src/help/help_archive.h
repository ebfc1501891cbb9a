#pragma once

#include <QByteArray>
#include <QString>

class QIODevice;
struct zip;

namespace wanlog {

// Read-only view of a ZIP archive held in memory. Entry names are matched ignoring ASCII case, entries are
// listed in the order of the central directory, and every request decompresses the entry anew.
class HelpArchive {
public:
    HelpArchive() = default;
    // The bytes must outlive the reader: they are read in place, not copied.
    explicit HelpArchive(const QByteArray &bytes) { open(bytes); }
    ~HelpArchive();
    HelpArchive(const HelpArchive &) = delete;
    HelpArchive &operator=(const HelpArchive &) = delete;

    // Closes any archive already open. False when the bytes are no ZIP archive; the reader is then empty.
    bool open(const QByteArray &bytes);
    bool isOpen() const { return archive_ != nullptr; }

    int count() const;
    QString name(int index) const;

    // Decompresses the first entry whose name equals `name` ignoring ASCII case and appends it to `out`.
    // A missing entry writes nothing and is no error; a damaged one throws std::runtime_error.
    void extract(const QString &name, QIODevice &out) const;
    QByteArray extract(const QString &name) const;

private:
    void close();

    zip *archive_ = nullptr;
};

} // namespace wanlog
