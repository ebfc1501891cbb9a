#include "help/help_manual.h"

#include "common/text_util.h"
#include "help/help_archive.h"

namespace wanlog {

namespace {

// The folders of the translations the archive may carry; the German manual is everything else.
const QList<Language> kTranslations{Language::English};

QString folderOf(Language language) {
    return languageCode(language) + u'/';
}

bool inFolder(const QString &archiveName, const QString &folder) {
    return archiveName.size() > folder.size() && sameAsciiName(archiveName.left(folder.size()), folder);
}

} // namespace

HelpManual::HelpManual(const HelpArchive &archive, Language language)
    : archive_(&archive), language_(language),
      folder_(language == Language::German ? QString() : folderOf(language)) {
    const int n = archive.count();
    for (int i = 0; i < n; ++i) {
        const QString entry = archive.name(i);
        if (folder_.isEmpty() ? !inTranslation(entry) : inFolder(entry, folder_))
            entries_.append(i);
    }
}

bool HelpManual::inTranslation(const QString &archiveName) const {
    for (const Language translation : kTranslations) {
        if (inFolder(archiveName, folderOf(translation)))
            return true;
    }
    return false;
}

QString HelpManual::name(int index) const {
    if (index < 0 || index >= entries_.size())
        return {};
    return archive_->name(entries_.at(index)).mid(folder_.size());
}

QByteArray HelpManual::extract(const QString &name) const {
    if (folder_.isEmpty())
        return inTranslation(name) ? QByteArray() : archive_->extract(name);
    const QByteArray own = archive_->extract(folder_ + name);
    return own.isEmpty() ? archive_->extract(name) : own;
}

} // namespace wanlog
