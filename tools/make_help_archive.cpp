// Writes a ZIP archive whose bytes depend on nothing but the inputs: entries in the order given, each
// stored or deflated as asked, one fixed time stamp, fixed attributes, no folder entries, no comment. A name
// may lie in a folder ("en/Index.htm", a translation's page); the folder gets no entry of its own.
//
//   wanlog_make_help_archive OUTPUT (NAME store|deflate SOURCE)...

#include <zip.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// 2026-01-01 00:00:00 in MS-DOS form: the same on every machine, whatever its time zone.
constexpr zip_uint16_t kDosDate = ((2026 - 1980) << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint32_t kUnixRegularFile = 0100644;

int fail(const std::string &message) {
    std::fprintf(stderr, "wanlog_make_help_archive: %s\n", message.c_str());
    return 1;
}

struct Entry {
    std::string name;
    bool deflate = false;
    std::string source;
    std::string data;
};

// Every part between the slashes a name of its own: no folder entry, nothing above the root, no backslash.
bool isPlainEntryName(const std::string &name) {
    if (name.empty() || name.find('\\') != std::string::npos)
        return false;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type slash = name.find('/', start);
        const std::string part =
            name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 5 || (argc - 2) % 3 != 0)
        return fail("usage: wanlog_make_help_archive OUTPUT (NAME store|deflate SOURCE)...");
    const std::string output = argv[1];

    std::vector<Entry> entries;
    for (int i = 2; i < argc; i += 3) {
        Entry entry{argv[i], false, argv[i + 2], {}};
        const std::string method = argv[i + 1];
        if (method != "store" && method != "deflate")
            return fail("unknown method '" + method + "' for " + entry.name);
        entry.deflate = method == "deflate";
        if (!isPlainEntryName(entry.name))
            return fail("entry names are relative file paths with '/' between plain parts: '" + entry.name +
                        "'");
        std::ifstream in(entry.source, std::ios::binary);
        if (!in)
            return fail("missing input for " + entry.name + ": " + entry.source);
        entry.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad())
            return fail("cannot read " + entry.source);
        entries.push_back(std::move(entry));
    }

    std::remove(output.c_str());
    int error = 0;
    zip_t *archive = zip_open(output.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
    if (!archive)
        return fail("cannot create " + output);
    for (const Entry &entry : entries) {
        zip_source_t *source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
        const zip_int64_t index =
            source ? zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW) : -1;
        if (index < 0) {
            zip_source_free(source);
            const std::string why = zip_strerror(archive);
            zip_discard(archive);
            return fail("cannot add " + entry.name + ": " + why);
        }
        const auto at = zip_uint64_t(index);
        if (zip_set_file_compression(archive, at, entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                                     entry.deflate ? 9 : 0) != 0 ||
            zip_file_set_dostime(archive, at, kDosTime, kDosDate, 0) != 0 ||
            zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, kUnixRegularFile << 16) != 0) {
            const std::string why = zip_strerror(archive);
            zip_discard(archive);
            return fail("cannot set up " + entry.name + ": " + why);
        }
    }
    if (zip_close(archive) != 0) {
        const std::string why = zip_strerror(archive);
        zip_discard(archive);
        std::remove(output.c_str());
        return fail("cannot write " + output + ": " + why);
    }
    return 0;
}
