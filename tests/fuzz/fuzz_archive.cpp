// The help archive read over arbitrary bytes: the reader, every entry, the page list and the contents.
#include "help/contents.h"
#include "help/help_archive.h"
#include "help/help_manual.h"
#include "help/page_list.h"
#include "tests/fuzz/fuzz_check.h"

#include <QBuffer>

#include <stdexcept>

using namespace wanlog;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QByteArray bytes = fuzz::bytesOf(data, size);
    const HelpArchive archive(bytes);
    if (!archive.isOpen()) {
        FUZZ_CHECK(archive.count() == 0);
        return 0;
    }
    // A damaged entry is reported by an exception, never by a crash or by made-up bytes.
    try {
        for (int i = 0; i < archive.count(); ++i) {
            const QString name = archive.name(i);
            QBuffer buffer;
            buffer.open(QIODevice::WriteOnly);
            archive.extract(name, buffer);
            FUZZ_CHECK(archive.extract(name) == buffer.data());
        }
        // Each manual's entries are the archive's, and together the two list none twice.
        int listed = 0;
        for (const Language language : {Language::German, Language::English}) {
            const HelpManual manual(archive, language);
            listed += manual.count();
            for (int i = 0; i < manual.count(); ++i)
                FUZZ_CHECK(manual.extract(manual.name(i)) ==
                               archive.extract(manual.folder() + manual.name(i)) ||
                           manual.extract(manual.name(i)) == archive.extract(manual.name(i)));
            PageList pages;
            LoadAliasMap(pages, manual);
            bool found = false;
            (void)ReadContents(manual, pages, &found);
            FUZZ_CHECK(found == (findContentsEntry(manual) >= 0));
        }
        FUZZ_CHECK(listed == archive.count());
    } catch (const std::runtime_error &) {
    }
    return 0;
}
