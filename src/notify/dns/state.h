#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <optional>

namespace wanlog {

// What the DNS servers have said about each name, kept across restarts, reloads and upgrades: the address a
// server last confirmed, so an update that is not needed is never sent, and a final failure, so it is not
// sent again either; each under the fingerprint of the settings it happened with (dnsSettingsFingerprint()),
// so it counts only while those settings stand.
class DnsUpdateState {
public:
    struct Confirmed {
        QString address;
        QByteArray fingerprint;
    };
    struct Failed {
        QByteArray fingerprint;
        QString reason;
    };

    // The address the server confirmed for the name under these settings, if any.
    std::optional<QString> confirmed(const QString &name, const QByteArray &fingerprint) const;
    // The reason of a final failure of the name under these settings, if any.
    std::optional<QString> failed(const QString &name, const QByteArray &fingerprint) const;

    void setConfirmed(const QString &name, const QString &address, const QByteArray &fingerprint);
    void setFailed(const QString &name, const QByteArray &fingerprint, const QString &reason);
    void forget(const QString &name);
    bool isEmpty() const { return confirmed_.isEmpty() && failed_.isEmpty(); }
    bool operator==(const DnsUpdateState &other) const;

    QByteArray serialize() const;
    // A missing file is an empty state. A file that cannot be read, is a symbolic link or is damaged in any
    // line throws std::runtime_error with the line the user reads, and the caller then takes nothing as
    // confirmed and nothing as failed: trusting part of a broken file could skip an update the name needs.
    static DnsUpdateState load(const QString &path);
    // The file's bytes as load() reads them; `path` only names it in the error.
    static DnsUpdateState parse(const QByteArray &bytes, const QString &path);
    // Written beside the file, made durable, and renamed over it, so a crash leaves the old file or the new
    // one; a symbolic link in its place is replaced, never followed. Readable by the owner alone. Throws
    // std::runtime_error with the line the user reads.
    void save(const QString &path) const;

private:
    QMap<QString, Confirmed> confirmed_;
    QMap<QString, Failed> failed_;
};

} // namespace wanlog
