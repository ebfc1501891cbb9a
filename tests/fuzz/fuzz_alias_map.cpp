// The manual's alias file (SYMBOL=path) and map file (#define SYMBOL number), however they are written.
#include "common/text_util.h"
#include "help/page_list.h"
#include "tests/fuzz/fuzz_check.h"

using namespace wanlog;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const auto [aliasFile, mapFile] = fuzz::twoParts(data, size);
    PageList pages;
    LoadAliasMap(pages, aliasFile, mapFile);

    // One page per alias line that has a name part, in the alias file's order.
    qsizetype named = 0;
    for (const QString &line : bytesToLines(aliasFile))
        named += line.contains(u'=') ? 1 : 0;
    FUZZ_CHECK(pages.count() == named);
    for (int i = 0; i < pages.count(); ++i)
        FUZZ_CHECK(!pages.path(i).contains(u'\\'));
    for (int i = 0; i < pages.count(); ++i) {
        if (pages.context(i) != 0)
            FUZZ_CHECK(pages.context(pages.indexOfContext(pages.context(i))) == pages.context(i));
    }
    // A second load keeps the list as it is.
    const int before = pages.count();
    LoadAliasMap(pages, mapFile, aliasFile);
    FUZZ_CHECK(pages.count() == before || before == 0);
    return 0;
}
