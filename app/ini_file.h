#pragma once

#include "app/text_util.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace wanlog {

// The configuration file's dialect: first occurrence of a key wins, values lose one pair of enclosing quotes,
// names match without regard to ASCII case, and nothing in a malformed file is ever fatal.
class IniFile {
public:
    static IniFile parse(const QByteArray &bytes);

    bool hasSection(const QString &section) const;
    // Key names of a section in the order of their lines, repeats included.
    QStringList keys(const QString &section) const;
    QString readString(const QString &section, const QString &key, const QString &fallback = {}) const;
    // The value as written (quotes removed), or nothing when the key is missing.
    std::optional<QString> value(const QString &section, const QString &key) const {
        return rawValue(section, key);
    }
    // Whole signed 32-bit numbers only; anything else, empty or missing gives the fallback.
    qint32 readInteger(const QString &section, const QString &key, qint32 fallback) const;

private:
    struct Entry {
        QString key;
        QString value;
    };
    struct Section {
        QString name;
        QList<Entry> entries;
    };
    const Section *find(const QString &section) const;
    std::optional<QString> rawValue(const QString &section, const QString &key) const;

    QList<Section> sections_;
};

// "17", "-3", "+5" yes; "", "1.5", "0x10", "99999999999" no.
std::optional<qint32> parseInt32(const QString &text);

} // namespace wanlog
