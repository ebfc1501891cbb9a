// The manual's contents file: nested lists of items with name and page parameters.
#include "common/text_util.h"
#include "help/contents.h"
#include "help/page_list.h"
#include "tests/fuzz/fuzz_check.h"

using namespace wanlog;

namespace {

void checkNodes(const QList<ContentsNode> &nodes, const PageList &pages) {
    for (const ContentsNode &node : nodes) {
        FUZZ_CHECK(node.page >= -1 && node.page < pages.count());
        checkNodes(node.children, pages);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QStringList lines = bytesToLines(fuzz::bytesOf(data, size));
    PageList pages;
    const QList<ContentsNode> roots = readContentsLines(lines, pages);
    checkNodes(roots, pages);
    for (int i = 0; i < pages.count(); ++i)
        FUZZ_CHECK(!pages.path(i).contains(u'\\'));

    for (const QString &line : lines) {
        const QString value = ExtractParamValue(line);
        FUZZ_CHECK(!value.contains(u'"') && value.size() <= line.size());
        // A reference is never shorter than what it stands for.
        FUZZ_CHECK(decodeCharacterReferences(line).size() <= line.size());
    }
    return 0;
}
