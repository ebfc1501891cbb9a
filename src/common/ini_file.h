#pragma once

#include "common/text_util.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <set>
#include <utility>

namespace wanlog {

// The configuration file's dialect: first occurrence of a key wins, values lose one pair of enclosing quotes,
// names match without regard to ASCII case, and nothing in a malformed file is ever fatal.
class IniFile {
public:
    // A key line as written, with its line number (counted from 1).
    struct Entry {
        QString key;
        QString value;
        int line = 0;
    };
    // A line the dialect passes over without a word: a key before the first section, or no "=" in it.
    struct SkippedLine {
        int line = 0;
        QString section; // empty before the first section
    };

    static IniFile parse(const QByteArray &bytes);

    // Section names as first written, in the order they first appear; a repeated header adds to its section.
    QStringList sectionNames() const;
    QList<Entry> entries(const QString &section) const;
    const QList<SkippedLine> &skippedLines() const { return skipped_; }
    // Every section and section/key pair a reader asked for, ASCII letters in lower case; a key list asked
    // for counts as the key "*". Lets the configuration check be held to what the reading really asks.
    const std::set<std::pair<QString, QString>> &askedFor() const { return asked_; }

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
    // The line that counts for the key (its first), or null; for the check, so not counted as asked.
    const Entry *firstEntry(const QString &section, const QString &key) const;

private:
    struct Section {
        QString name;
        QList<Entry> entries;
        // A list of tens of thousands of [Link] lines is read key by key: each lookup must not walk the
        // lines before it. Keyed by the name in ASCII lower case; the index of its first line.
        QHash<QString, qsizetype> firstLine;
    };
    const Section *find(const QString &section) const;
    std::optional<QString> rawValue(const QString &section, const QString &key) const;

    void noteAsked(const QString &section, const QString &key) const;

    QList<Section> sections_;
    // Keyed by the name in ASCII lower case; the index into sections_.
    QHash<QString, qsizetype> sectionIndex_;
    QList<SkippedLine> skipped_;
    mutable std::set<std::pair<QString, QString>> asked_;
};

// "17", "-3", "+5" yes; "", "1.5", "0x10", "99999999999" no.
std::optional<qint32> parseInt32(const QString &text);

// Appends to `warnings` when there are any (a run that only starts asks for none; the check does).
void warn(QStringList *warnings, const QString &text);

// An integer key as the start-up and the channels read it; a value that is there but no whole number is
// named in `warnings`, and the fallback is used.
qint32 readIntegerSetting(const IniFile &ini, const QString &section, const QString &key, qint32 fallback,
                          QStringList *warnings);

} // namespace wanlog
