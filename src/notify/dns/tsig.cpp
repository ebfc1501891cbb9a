#include "notify/dns/tsig.h"

#include "common/system_error.h"

#include <QFile>
#include <QList>

#include <cerrno>

namespace wanlog {

namespace {

// A key file is far smaller; anything this large is not one, and is not read whole into memory.
constexpr qint64 kLongestKeyFile = 64 * 1024;

struct Token {
    enum Kind { Word, Quoted, Open, Close, End } kind;
    QByteArray text;
};

// Splits the named.conf dialect into words, quoted strings and the three punctuation marks; comments go.
// Returns nothing for an unclosed string or comment.
std::optional<QList<Token>> tokenize(const QByteArray &text) {
    QList<Token> tokens;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        const char c = text.at(i);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
        } else if (c == '#' || (c == '/' && i + 1 < n && text.at(i + 1) == '/')) {
            while (i < n && text.at(i) != '\n')
                ++i;
        } else if (c == '/' && i + 1 < n && text.at(i + 1) == '*') {
            const qsizetype end = text.indexOf("*/", i + 2);
            if (end < 0)
                return std::nullopt;
            i = end + 2;
        } else if (c == '"') {
            const qsizetype end = text.indexOf('"', i + 1);
            if (end < 0)
                return std::nullopt;
            tokens.append({Token::Quoted, text.mid(i + 1, end - i - 1)});
            i = end + 1;
        } else if (c == '{' || c == '}' || c == ';') {
            tokens.append({c == '{' ? Token::Open : c == '}' ? Token::Close : Token::End, QByteArray(1, c)});
            ++i;
        } else {
            const qsizetype start = i;
            while (i < n && !QByteArray(" \t\r\n{};\"#").contains(text.at(i)))
                ++i;
            tokens.append({Token::Word, text.mid(start, i - start)});
        }
    }
    return tokens;
}

// The algorithm's name as BIND writes it, and as the signature names it.
std::optional<QByteArray> algorithmDnsName(const QByteArray &written) {
    const QByteArray name = written.toLower();
    if (name == "hmac-md5" || name == "hmac-md5.sig-alg.reg.int" || name == "hmac-md5.sig-alg.reg.int.")
        return QByteArray("hmac-md5.sig-alg.reg.int.");
    for (const char *sha : {"hmac-sha1", "hmac-sha224", "hmac-sha256", "hmac-sha384", "hmac-sha512"}) {
        if (name == sha || name == QByteArray(sha) + '.')
            return QByteArray(sha) + '.';
    }
    return std::nullopt;
}

TsigKeyRead failure(const QString &error) {
    return {std::nullopt, error};
}

} // namespace

TsigKeyRead parseTsigKeyFile(const QByteArray &text) {
    const std::optional<QList<Token>> tokens = tokenize(text);
    if (!tokens)
        return failure(QStringLiteral("an unclosed string or comment"));
    const QList<Token> &t = *tokens;
    // Statements other than `key` (an `options` block of a whole named.conf) are stepped over whole.
    qsizetype i = 0;
    while (i < t.size()) {
        if (t[i].kind == Token::Word && t[i].text.toLower() == "key")
            break;
        int depth = 0;
        for (; i < t.size(); ++i) {
            if (t[i].kind == Token::Open)
                ++depth;
            else if (t[i].kind == Token::Close)
                --depth;
            else if (t[i].kind == Token::End && depth <= 0) {
                ++i;
                break;
            }
        }
    }
    if (i >= t.size())
        return failure(QStringLiteral("no key statement (key \"name\" { algorithm …; secret \"…\"; };)"));
    if (i + 2 >= t.size() || (t[i + 1].kind != Token::Word && t[i + 1].kind != Token::Quoted) ||
        t[i + 2].kind != Token::Open)
        return failure(QStringLiteral("the key statement has no name and { … } after it"));
    QByteArray name = t[i + 1].text.toLower();
    if (name.isEmpty() || name == ".")
        return failure(QStringLiteral("the key has an empty name"));
    if (!name.endsWith('.'))
        name += '.';

    QByteArray algorithm = "hmac-md5";
    QByteArray secret;
    bool closed = false;
    for (i += 3; i < t.size(); ++i) {
        if (t[i].kind == Token::Close) {
            closed = true;
            break;
        }
        if (t[i].kind != Token::Word)
            return failure(QStringLiteral("the key's block holds something other than a setting"));
        const QByteArray setting = t[i].text.toLower();
        if (i + 2 >= t.size() || (t[i + 1].kind != Token::Word && t[i + 1].kind != Token::Quoted) ||
            t[i + 2].kind != Token::End)
            return failure(
                QStringLiteral("the key's %1 has no value ending in ;").arg(QLatin1String(setting)));
        if (setting == "algorithm")
            algorithm = t[i + 1].text;
        else if (setting == "secret")
            secret = t[i + 1].text;
        else
            return failure(QStringLiteral("the key has an unknown setting %1").arg(QLatin1String(setting)));
        i += 2;
    }
    if (!closed)
        return failure(QStringLiteral("the key's block is not closed with }"));

    const std::optional<QByteArray> dnsAlgorithm = algorithmDnsName(algorithm);
    if (!dnsAlgorithm)
        return failure(QStringLiteral("the key's algorithm %1 is not known (hmac-sha256, hmac-sha512, "
                                      "hmac-sha384, hmac-sha224, hmac-sha1, hmac-md5)")
                           .arg(QString::fromUtf8(algorithm)));
    if (secret.isEmpty())
        return failure(QStringLiteral("the key has no secret"));
    const auto decoded = QByteArray::fromBase64Encoding(secret, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return failure(QStringLiteral("the key's secret is not base64"));
    return {TsigKey{name, *dnsAlgorithm, secret}, {}};
}

TsigKeyRead readTsigKeyFile(const QString &path) {
    QFile file(path);
    errno = 0;
    if (!file.open(QIODevice::ReadOnly))
        return failure(QStringLiteral("Cannot open %1: %2")
                           .arg(path, fileFailureReason(path, errno, file.errorString())));
    errno = 0;
    const QByteArray bytes = file.read(kLongestKeyFile + 1);
    if (file.error() != QFileDevice::NoError)
        return failure(QStringLiteral("Cannot read %1: %2")
                           .arg(path, fileFailureReason(path, errno, file.errorString())));
    if (bytes.size() > kLongestKeyFile)
        return failure(QStringLiteral("%1 is too large for a key file").arg(path));
    TsigKeyRead read = parseTsigKeyFile(bytes);
    if (!read.key)
        read.error = QStringLiteral("%1: %2").arg(path, read.error);
    return read;
}

} // namespace wanlog
