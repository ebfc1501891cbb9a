#include "common/ini_file.h"

#include "common/text_util.h"

namespace wanlog {

namespace {

QString stripQuotes(const QString &value) {
    if (value.size() >= 2) {
        const QChar first = value.front();
        if ((first == u'"' || first == u'\'') && value.back() == first)
            return value.mid(1, value.size() - 2);
    }
    return value;
}

} // namespace

std::optional<qint32> parseInt32(const QString &text) {
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text.at(i) == u'-' || text.at(i) == u'+')) {
        negative = text.at(i) == u'-';
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c - u'0');
        if (value > qint64(1) << 31)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return qint32(value);
}

IniFile IniFile::parse(const QByteArray &bytes) {
    IniFile ini;
    Section *current = nullptr;
    int number = 0;
    for (const QString &rawLine : bytesToLines(bytes)) {
        ++number;
        const QString line = trimBlanks(rawLine);
        if (line.isEmpty() || line.startsWith(u';'))
            continue;
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            const QString name = trimBlanks(line.mid(1, line.size() - 2));
            const QString key = asciiLower(name);
            auto at = ini.sectionIndex_.constFind(key);
            if (at == ini.sectionIndex_.cend()) {
                at = ini.sectionIndex_.insert(key, ini.sections_.size());
                ini.sections_.append(Section{name, {}, {}});
            }
            current = &ini.sections_[*at];
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        if (!current || eq < 0) {
            ini.skipped_.append(SkippedLine{number, current ? current->name : QString()});
            continue;
        }
        Entry entry{trimBlanks(line.left(eq)), trimBlanks(line.mid(eq + 1)), number};
        const QString key = asciiLower(entry.key);
        if (!current->firstLine.contains(key))
            current->firstLine.insert(key, current->entries.size());
        current->entries.append(std::move(entry));
    }
    return ini;
}

const IniFile::Section *IniFile::find(const QString &section) const {
    const auto at = sectionIndex_.constFind(asciiLower(section));
    return at == sectionIndex_.cend() ? nullptr : &sections_[*at];
}

const IniFile::Entry *IniFile::firstEntry(const QString &section, const QString &key) const {
    const Section *s = find(section);
    if (!s)
        return nullptr;
    const auto at = s->firstLine.constFind(asciiLower(key));
    return at == s->firstLine.cend() ? nullptr : &s->entries[*at];
}

void IniFile::noteAsked(const QString &section, const QString &key) const {
    asked_.emplace(section.toLower(), key.toLower());
}

QStringList IniFile::sectionNames() const {
    QStringList names;
    for (const Section &s : sections_)
        names.append(s.name);
    return names;
}

QList<IniFile::Entry> IniFile::entries(const QString &section) const {
    const Section *s = find(section);
    return s ? s->entries : QList<Entry>();
}

bool IniFile::hasSection(const QString &section) const {
    noteAsked(section, {});
    return find(section) != nullptr;
}

QStringList IniFile::keys(const QString &section) const {
    noteAsked(section, QStringLiteral("*"));
    QStringList names;
    if (const Section *s = find(section)) {
        for (const Entry &e : s->entries)
            names.append(e.key);
    }
    return names;
}

std::optional<QString> IniFile::rawValue(const QString &section, const QString &key) const {
    noteAsked(section, key);
    if (const Entry *e = firstEntry(section, key))
        return stripQuotes(e->value);
    return std::nullopt;
}

QString IniFile::readString(const QString &section, const QString &key, const QString &fallback) const {
    return rawValue(section, key).value_or(fallback);
}

qint32 IniFile::readInteger(const QString &section, const QString &key, qint32 fallback) const {
    const std::optional<QString> text = rawValue(section, key);
    if (!text)
        return fallback;
    return parseInt32(*text).value_or(fallback);
}

void warn(QStringList *warnings, const QString &text) {
    if (warnings)
        warnings->append(text);
}

qint32 readIntegerSetting(const IniFile &ini, const QString &section, const QString &key, qint32 fallback,
                          QStringList *warnings) {
    const std::optional<QString> text = ini.value(section, key);
    if (text && !parseInt32(*text))
        warn(warnings, QStringLiteral("[%1] %2 '%3' is not a whole number; %4 is used")
                           .arg(section, key, *text, QString::number(fallback)));
    return ini.readInteger(section, key, fallback);
}

} // namespace wanlog
