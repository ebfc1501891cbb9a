#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <optional>

namespace wanlog {

// What the DNS servers have said about each name, kept across restarts, reloads and upgrades: the address a
// server last confirmed, so an update that is not needed is never sent, and a final failure, so it is not
// sent again either; each under the fingerprint of the settings it happened with (dnsSettingsFingerprint()),
// so it counts only while those settings stand. Beside them a protocol's memo of the name (Cloudflare's zone
// and record ids), which spares it requests after a restart; a file without memos, as earlier versions
// wrote it, reads as before.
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
    struct Memo {
        QByteArray fingerprint;
        QString memo;
    };

    // The address the server confirmed for the name under these settings, if any.
    std::optional<QString> confirmed(const QString &name, const QByteArray &fingerprint) const;
    // The reason of a final failure of the name under these settings, if any.
    std::optional<QString> failed(const QString &name, const QByteArray &fingerprint) const;

    void setConfirmed(const QString &name, const QString &address, const QByteArray &fingerprint);
    void setFailed(const QString &name, const QByteArray &fingerprint, const QString &reason);
    // The memo an updater's outcome carried for the name under these settings, if any.
    std::optional<QString> memo(const QString &name, const QByteArray &fingerprint) const;
    // Keeps it, replacing the one before; an empty memo, or one with a blank or a control character, keeps
    // none.
    void setMemo(const QString &name, const QByteArray &fingerprint, const QString &memo);
    void forget(const QString &name);
    bool isEmpty() const { return confirmed_.isEmpty() && failed_.isEmpty() && memos_.isEmpty(); }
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
    QMap<QString, Memo> memos_;
};

} // namespace wanlog
