#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace wanlog {

// A character with a code of 32 or below: a blank, a tab, CR, LF or another control character, all of which
// separate and are trimmed alike in the configuration's values and the [Run] parameter.
inline bool isLowCharacter(QChar c) {
    return c.unicode() <= 32;
}

// Removes every character with a code of 32 or below from both ends (blanks, tabs, CR, LF, other controls).
QString trimBlanks(const QString &text);

// Reads bytes as text: a leading byte-order mark selects UTF-8, UTF-16 LE or UTF-16 BE and is dropped;
// without one the bytes are UTF-8.
QString decodeText(const QByteArray &bytes);

// Splits at CR LF, LF or a lone CR; a break at the very end adds no empty line.
QStringList splitLines(const QString &text);

inline QStringList bytesToLines(const QByteArray &bytes) {
    return splitLines(decodeText(bytes));
}

// For terminals and plain-text files: every C0 and C1 control character but CR, LF and TAB written as
// "\x1b", so text from the network cannot drive the terminal that shows it.
QString escapeControls(const QString &text);

// Case-insensitive for ASCII letters only, as INI names, archive entry names and object names are.
bool sameAsciiName(const QString &a, const QString &b);
// The text with A to Z made lower case and nothing else folded ("Ä" stays "Ä"): the key under which names
// that sameAsciiName() counts as one are looked up.
QString asciiLower(const QString &text);

// Every line followed by CR LF.
QString joinLines(const QStringList &lines);

// The text with every occurrence of the secret that stands as a value of its own replaced by "*****";
// occurrences inside a longer word or number ("1" in "127.0.0.1") are left, as they reveal nothing.
QString maskSecret(const QString &text, const QString &secret);

// Where the scheme of an address as a user wrote it ends (just past its "://"), or -1 when it has none: a
// "://" counts only before the first '/', '?' or '#', as the HTTP client reads the address.
qsizetype urlSchemeEnd(const QString &url);

// One address as a user wrote it, a scheme optional ("anna:pw@host/ip" is http): the password of its user
// information replaced by "*****", so "https://anna:*****@host/ip" can be shown.
QString maskUrlPassword(const QString &url);

// The same for a text that may hold addresses among other words (the arguments of a command, an error
// message): only a "scheme://" marks where an address begins, so "user:password@" without one is left as
// it stands, since in running text it may be anything.
QString maskPasswordsInText(const QString &text);

} // namespace wanlog
