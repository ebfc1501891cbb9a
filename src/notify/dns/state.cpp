#include "notify/dns/state.h"

#include "common/system_error.h"
#include "common/whole_file.h"

#include <QFile>
#include <QFileInfo>
#include <QList>

#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wanlog {

namespace {

constexpr char kHeader[] = "wanlog-dns-state 1";
// Far more than any list of names needs; a larger file is no state file of ours.
constexpr qint64 kLargestFile = 1024 * 1024;

bool plainField(const QByteArray &field) {
    if (field.isEmpty())
        return false;
    for (const char c : field) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return false;
    }
    return true;
}

} // namespace

std::optional<QString> DnsUpdateState::confirmed(const QString &name, const QByteArray &fingerprint) const {
    const auto it = confirmed_.find(name);
    if (it == confirmed_.end() || it->fingerprint != fingerprint)
        return std::nullopt;
    return it->address;
}

std::optional<QString> DnsUpdateState::failed(const QString &name, const QByteArray &fingerprint) const {
    const auto it = failed_.find(name);
    if (it == failed_.end() || it->fingerprint != fingerprint)
        return std::nullopt;
    return it->reason;
}

void DnsUpdateState::setConfirmed(const QString &name, const QString &address,
                                  const QByteArray &fingerprint) {
    failed_.remove(name);
    confirmed_.insert(name, {address, fingerprint});
}

void DnsUpdateState::setFailed(const QString &name, const QByteArray &fingerprint, const QString &reason) {
    confirmed_.remove(name);
    failed_.insert(name, {fingerprint, reason.simplified()});
}

std::optional<QString> DnsUpdateState::memo(const QString &name, const QByteArray &fingerprint) const {
    const auto it = memos_.find(name);
    if (it == memos_.end() || it->fingerprint != fingerprint)
        return std::nullopt;
    return it->memo;
}

void DnsUpdateState::setMemo(const QString &name, const QByteArray &fingerprint, const QString &memo) {
    if (plainField(memo.toUtf8()))
        memos_.insert(name, {fingerprint, memo});
    else
        memos_.remove(name);
}

void DnsUpdateState::forget(const QString &name) {
    confirmed_.remove(name);
    failed_.remove(name);
    memos_.remove(name);
}

bool DnsUpdateState::operator==(const DnsUpdateState &other) const {
    return serialize() == other.serialize();
}

QByteArray DnsUpdateState::serialize() const {
    QByteArray out = QByteArray(kHeader) + '\n';
    for (auto it = confirmed_.begin(); it != confirmed_.end(); ++it)
        out += "confirmed " + it.key().toUtf8() + ' ' + it->address.toUtf8() + ' ' + it->fingerprint + '\n';
    for (auto it = failed_.begin(); it != failed_.end(); ++it)
        out += "failed " + it.key().toUtf8() + ' ' + it->fingerprint + ' ' + it->reason.toUtf8() + '\n';
    for (auto it = memos_.begin(); it != memos_.end(); ++it)
        out += "memo " + it.key().toUtf8() + ' ' + it->fingerprint + ' ' + it->memo.toUtf8() + '\n';
    return out;
}

DnsUpdateState DnsUpdateState::load(const QString &path) {
    const QByteArray encoded = QFile::encodeName(path);
    const int fd = ::open(encoded.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT)
            return {};
        throw std::runtime_error(
            (error == ELOOP ? QStringLiteral("%1 is a symbolic link and is not read; nothing counts as "
                                             "confirmed")
                                  .arg(path)
                            : QStringLiteral("Cannot open %1: %2; nothing counts as confirmed")
                                  .arg(path, fileFailureReason(path, error, {})))
                .toStdString());
    }
    QByteArray bytes;
    struct stat info {};
    bool readable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    int error = readable ? 0 : EINVAL;
    while (readable && bytes.size() <= kLargestFile) {
        char buffer[16384];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = errno;
            readable = false;
        } else if (got == 0) {
            break;
        } else {
            bytes.append(buffer, got);
        }
    }
    ::close(fd);
    if (!readable) {
        throw std::runtime_error(
            (error == EINVAL ? QStringLiteral("%1 is no regular file; nothing counts as confirmed").arg(path)
                             : QStringLiteral("Cannot read %1: %2; nothing counts as confirmed")
                                   .arg(path, fileFailureReason(path, error, {})))
                .toStdString());
    }
    return parse(bytes, path);
}

DnsUpdateState DnsUpdateState::parse(const QByteArray &bytes, const QString &path) {
    DnsUpdateState state;
    const auto damaged = [&](int line) {
        return std::runtime_error(QStringLiteral("%1 is damaged (line %2); nothing counts as confirmed")
                                      .arg(path)
                                      .arg(line)
                                      .toStdString());
    };
    if (bytes.size() > kLargestFile)
        throw damaged(1);
    const QList<QByteArray> lines = bytes.split('\n');
    if (lines.isEmpty() || lines.first() != kHeader || !bytes.endsWith('\n'))
        throw damaged(lines.isEmpty() || lines.first() != kHeader ? 1 : int(lines.size()) - 1);
    for (int i = 1; i < lines.size() - 1; ++i) {
        const QByteArray &line = lines.at(i);
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 4 && fields[0] == "confirmed" && plainField(fields[1]) &&
            plainField(fields[2]) && plainField(fields[3])) {
            state.confirmed_.insert(QString::fromUtf8(fields[1]), {QString::fromUtf8(fields[2]), fields[3]});
        } else if (fields.size() >= 4 && fields[0] == "failed" && plainField(fields[1]) &&
                   plainField(fields[2])) {
            const QByteArray reason = line.mid(fields[0].size() + fields[1].size() + fields[2].size() + 3);
            state.failed_.insert(QString::fromUtf8(fields[1]), {fields[2], QString::fromUtf8(reason)});
        } else if (fields.size() == 4 && fields[0] == "memo" && plainField(fields[1]) &&
                   plainField(fields[2]) && plainField(fields[3])) {
            state.memos_.insert(QString::fromUtf8(fields[1]), {fields[2], QString::fromUtf8(fields[3])});
        } else {
            throw damaged(i + 1);
        }
    }
    return state;
}

void DnsUpdateState::save(const QString &path) const {
    // A link at the path is replaced itself, never written through; the file is its owner's alone.
    const WholeFileWrite written = replaceWholeFile(
        path, serialize(), {.link = WholeFileReplace::Link::Replace, .mode = 0600, .keepMode = false});
    if (!written.ok)
        throw std::runtime_error(written.error.toStdString());
}

} // namespace wanlog
