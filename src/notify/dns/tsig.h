#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace wanlog {

// A TSIG key as `tsig-keygen` writes it. The secret signs every update and must never reach a line the user
// or a log sees: nothing here turns it into text.
struct TsigKey {
    QByteArray name;      // the key's name as a DNS name, lower case, with its final dot ("wanlog-key.")
    QByteArray algorithm; // the algorithm's DNS name as the signature carries it ("hmac-sha256.")
    QByteArray secret;    // base64, as written in the file
};

struct TsigKeyRead {
    std::optional<TsigKey> key;
    QString error; // why there is none, as the line the user reads (never a part of the secret)
};

// The first `key` statement of a key file: `key "name" { algorithm hmac-sha256; secret "…"; };`, with the
// comments BIND's configuration allows (#, //, /* */). HMAC-MD5, -SHA1, -SHA224, -SHA256, -SHA384 and
// -SHA512; the algorithm may be left out, which BIND reads as HMAC-MD5.
TsigKeyRead parseTsigKeyFile(const QByteArray &text);
// Reads and parses the file; the error names the file and the system's reason when it cannot be read.
TsigKeyRead readTsigKeyFile(const QString &path);

} // namespace wanlog
