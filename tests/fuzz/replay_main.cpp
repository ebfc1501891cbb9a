// Runs a fuzz target over files and folders of inputs, for builds without libFuzzer: the test suite
// replays every seed and every input that once found a fault through the same code the fuzzer drives.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

bool runFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        return false;
    }
    const QByteArray bytes = file.readAll();
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.constData()),
                           std::size_t(bytes.size()));
    return true;
}

} // namespace

int main(int argc, char **argv) {
    int ran = 0;
    for (int i = 1; i < argc; ++i) {
        const QString path = QString::fromLocal8Bit(argv[i]);
        if (QFileInfo(path).isDir()) {
            const QDir folder(path);
            for (const QString &name : folder.entryList(QDir::Files, QDir::Name)) {
                if (!runFile(folder.filePath(name)))
                    return 1;
                ++ran;
            }
        } else {
            if (!runFile(path))
                return 1;
            ++ran;
        }
    }
    std::printf("%d inputs ran\n", ran);
    // An empty corpus proves nothing, so it fails.
    return ran > 0 ? 0 : 1;
}
