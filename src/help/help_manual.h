#pragma once

#include "common/language.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace wanlog {

class HelpArchive;

// One language's manual in the help archive. The German manual is the archive's root; a translation lies in
// a folder named by its language code ("en/") and is read under the same bare names as the German one, so
// its pages link to each other exactly as the German pages do. What a translation does not carry of its own
// (pictures, style sheet, licence texts, the nested archive) comes from the root.
class HelpManual {
public:
    // The archive must outlive the manual. Built from an archive alone it is the German manual, which is the
    // whole archive as it was before it carried a translation.
    HelpManual(const HelpArchive &archive, Language language = Language::German);

    Language language() const { return language_; }
    // "" for German, else the translation's folder with its "/".
    const QString &folder() const { return folder_; }
    const HelpArchive &archive() const { return *archive_; }

    // This manual's entries, in archive order, by the names its pages use.
    int count() const { return int(entries_.size()); }
    QString name(int index) const;

    // The entry by the name the pages use, ignoring ASCII case: the translation's own, else the shared one.
    // Empty when neither exists (or is empty). The German manual does not reach into a translation's folder.
    QByteArray extract(const QString &name) const;

private:
    bool inTranslation(const QString &archiveName) const;

    const HelpArchive *archive_;
    Language language_;
    QString folder_;
    QList<int> entries_; // archive positions
};

} // namespace wanlog
