// The launch parameters as written in the configuration file, and the address put into them.
#include "notify/launch/program_launch.h"
#include "tests/fuzz/fuzz_check.h"

using namespace wanlog;

namespace {

// Every item quoted the way the parameter text allows, so reading it again must give the same items.
QString requoted(const QStringList &items) {
    QStringList quoted;
    for (QString item : items)
        quoted.append(u'"' + item.replace(u'"', QStringLiteral("\"\"")) + u'"');
    return quoted.join(u',');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const auto [addressBytes, paramBytes] = fuzz::twoParts(data, size);
    const QString param = QString::fromUtf8(paramBytes);
    const QString address = QString::fromUtf8(addressBytes);

    const QStringList items = splitRunParam(param);
    FUZZ_CHECK(splitRunParam(requoted(items)) == items);

    // Whatever the address holds, it fills arguments and never makes or removes one.
    const QStringList arguments = substituteAddress(items, address);
    FUZZ_CHECK(arguments.size() == items.size());
    // Each "$IP$" as written in the item is filled, left to right; the address itself is never searched
    // again, so an address holding "$IP$" stays as it is.
    for (qsizetype i = 0; i < items.size(); ++i)
        FUZZ_CHECK(arguments[i] == items[i].split(QStringLiteral("$IP$")).join(address));
    (void)quotedCommandLine(QStringLiteral("/usr/bin/true"), arguments);
    return 0;
}
