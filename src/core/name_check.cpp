#include "core/name_check.h"

#include "common/ini_file.h"
#include "common/text_util.h"
#include "core/settings.h"

#include <algorithm>
#include <vector>

namespace wanlog {

namespace {

// Edits (insert, delete, replace, swap of neighbours) that turn a into b.
int editDistance(const QString &a, const QString &b) {
    const qsizetype n = a.size();
    const qsizetype m = b.size();
    std::vector<std::vector<int>> d(size_t(n + 1), std::vector<int>(size_t(m + 1)));
    for (qsizetype i = 0; i <= n; ++i)
        d[i][0] = int(i);
    for (qsizetype j = 0; j <= m; ++j)
        d[0][j] = int(j);
    for (qsizetype i = 1; i <= n; ++i) {
        for (qsizetype j = 1; j <= m; ++j) {
            const int cost = a.at(i - 1) == b.at(j - 1) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a.at(i - 1) == b.at(j - 2) && a.at(i - 2) == b.at(j - 1))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[n][m];
}

const KnownSection *knownSection(const QString &name) {
    for (const KnownSection &section : knownConfiguration())
        if (sameAsciiName(section.name, name))
            return &section;
    return nullptr;
}

bool knownKey(const KnownSection &section, const QString &key) {
    return section.anyKey || std::any_of(section.keys.begin(), section.keys.end(),
                                         [&key](const QString &k) { return sameAsciiName(k, key); });
}

} // namespace

QString nearestName(const QString &name, const QStringList &known) {
    const QString lower = asciiLower(name);
    QString best;
    int bestDistance = 0;
    for (const QString &candidate : known) {
        const QString other = asciiLower(candidate);
        const int distance = editDistance(lower, other);
        const qsizetype longer = std::max(lower.size(), other.size());
        const qsizetype shorter = std::min(lower.size(), other.size());
        const bool slip = distance <= (longer >= 6 ? 2 : 1) && distance < shorter;
        const bool cut = shorter >= 3 && (other.startsWith(lower) || lower.startsWith(other));
        if ((slip || cut) && (best.isEmpty() || distance < bestDistance)) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

QStringList unknownNameWarnings(const IniFile &ini) {
    QStringList warnings;
    QStringList sectionNames;
    for (const KnownSection &section : knownConfiguration())
        sectionNames.append(section.name);

    for (const QString &name : ini.sectionNames()) {
        const KnownSection *known = knownSection(name);
        if (!known) {
            const QString nearest = nearestName(name, sectionNames);
            warnings.append(
                nearest.isEmpty()
                    ? QStringLiteral("unknown section [%1]").arg(name)
                    : QStringLiteral("unknown section [%1]; did you mean [%2]?").arg(name, nearest));
            continue;
        }
        for (const IniFile::Entry &entry : ini.entries(name)) {
            const IniFile::Entry *first = ini.firstEntry(name, entry.key);
            const bool repeated = first && first->line != entry.line;
            if (!knownKey(*known, entry.key)) {
                if (!repeated) {
                    const QString nearest = nearestName(entry.key, known->keys);
                    warnings.append(nearest.isEmpty()
                                        ? QStringLiteral("unknown key [%1] %2").arg(known->name, entry.key)
                                        : QStringLiteral("unknown key [%1] %2; did you mean %3?")
                                              .arg(known->name, entry.key, nearest));
                }
            } else if (repeated) {
                // A repeated [Link] name is still asked, but for the value of its first line.
                const QString firstLine = QString::number(first->line);
                const QString line = QString::number(entry.line);
                const QString outcome =
                    known->anyKey
                        ? QStringLiteral("line %1 asks the address of line %2 again").arg(line, firstLine)
                        : QStringLiteral("the first one counts");
                warnings.append(QStringLiteral("[%1] %2 stands twice (lines %3 and %4); ")
                                    .arg(known->name, first->key, firstLine, line) +
                                outcome);
            }
        }
    }
    for (const IniFile::SkippedLine &skipped : ini.skippedLines()) {
        warnings.append(
            skipped.section.isEmpty()
                ? QStringLiteral("line %1 stands before the first section and is ignored").arg(skipped.line)
                : QStringLiteral("line %1 in [%2] has no '=' and is ignored")
                      .arg(QString::number(skipped.line), skipped.section));
    }
    return warnings;
}

} // namespace wanlog
