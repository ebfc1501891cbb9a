#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace wanlog {

class HelpManual;
class PageList;

// One node of the manual's contents: its caption and the position of its page in the page list (-1: none).
struct ContentsNode {
    QString caption = QStringLiteral("#");
    int page = -1;
    QList<ContentsNode> children;
};

// Position of the first entry whose name ends in ".hhc" ignoring ASCII case, else -1.
int findContentsEntry(const HelpManual &manual);

// The quoted value of a parameter line: the text after the first `value="` up to the next double quote.
QString ExtractParamValue(const QString &line);

// Replaces named ("&auml;"), decimal ("&#228;") and hexadecimal ("&#xE4;") character references by their
// characters. A reference needs its ";"; unknown names and anything else stay as written.
QString decodeCharacterReferences(const QString &text);

// Reads one list level from the front of `lines`, removing each line it looks at, and appends the level's
// items to `level`: the parent's children, or the root nodes. Ends at "</UL>" or when the lines run out.
// Local pages are looked up in `pages` ignoring ASCII case and appended when absent.
void ReadContentsLevel(QStringList &lines, QList<ContentsNode> &level, PageList &pages);

// The root nodes of a contents file's lines: everything before a top-level "<UL>" is skipped, and every
// top-level "<UL>" adds its items as further roots.
QList<ContentsNode> readContentsLines(QStringList lines, PageList &pages);

// Reads the manual's contents file. `found` tells whether the manual has one at all: its tree may still come
// out empty.
QList<ContentsNode> ReadContents(const HelpManual &manual, PageList &pages, bool *found = nullptr);

} // namespace wanlog
