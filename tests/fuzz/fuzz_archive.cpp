// The help archive read over arbitrary bytes: the reader, every entry, the page list and the contents.
#include "help/contents.h"
#include "help/help_archive.h"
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
        PageList pages;
        LoadAliasMap(pages, archive);
        bool found = false;
        (void)ReadContents(archive, pages, &found);
        FUZZ_CHECK(found == (findContentsEntry(archive) >= 0));
    } catch (const std::runtime_error &) {
    }
    return 0;
}
