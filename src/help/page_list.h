#pragma once

#include <QList>
#include <QString>

namespace wanlog {

class HelpManual;

// The help window's pages: archive paths with help context numbers (0 for none), in the order they were
// added. Positions are handed out to the contents tree and the search results, so entries are only ever
// appended once the list has been built.
class PageList {
public:
    struct Entry {
        QString path;
        qint32 context = 0;
    };

    int count() const { return int(entries_.size()); }
    bool isEmpty() const { return entries_.isEmpty(); }
    QString path(int position) const { return entries_.value(position).path; }
    qint32 context(int position) const { return entries_.value(position).context; }

    // First entry whose path equals `path` ignoring ASCII case, else -1.
    int indexOfPath(const QString &path) const;
    // First entry with this context number, else -1.
    int indexOfContext(qint32 context) const;
    // Returns the new entry's position.
    int append(const QString &path, qint32 context = 0);

private:
    QList<Entry> entries_;
};

// Builds the page list from the manual's alias file "Alias.h" (SYMBOL=path) and map file "Index.h"
// ("#define SYMBOL number"). Does nothing when the list already has entries.
void LoadAliasMap(PageList &pages, const HelpManual &manual);
// The same over the two files' bytes.
void LoadAliasMap(PageList &pages, const QByteArray &aliasFile, const QByteArray &mapFile);

} // namespace wanlog
