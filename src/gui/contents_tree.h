#pragma once

#include "help/contents.h"

#include <QStyledItemDelegate>

class QTreeWidget;
class QTreeWidgetItem;

namespace wanlog {

// Shows a caption as a tooltip while it does not fit in the view: cut off by the view's edge or elided.
class CaptionToolTipDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;
};

// The contents tree's behaviour: read-only captions, the selection stays highlighted without the focus,
// expand buttons and lines to the roots, scroll bars in both directions as needed, tooltips for captions
// that do not fit.
void setUpContentsTree(QTreeWidget &tree);

// Adds the nodes below the tree's existing ones, all collapsed. Each item keeps its page position under
// Qt::UserRole.
void fillContentsTree(QTreeWidget &tree, const QList<ContentsNode> &nodes);

// The page position of a tree item; -1 for none.
int contentsPage(const QTreeWidgetItem *item);

} // namespace wanlog
