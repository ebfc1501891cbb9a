#include "gui/contents_tree.h"

#include <QHeaderView>
#include <QHelpEvent>
#include <QToolTip>
#include <QTreeWidget>

namespace wanlog {

namespace {

void addNodes(QTreeWidgetItem *parent, QTreeWidget &tree, const QList<ContentsNode> &nodes) {
    for (const ContentsNode &node : nodes) {
        auto *item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(&tree);
        item->setText(0, node.caption);
        item->setData(0, Qt::UserRole, node.page);
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        addNodes(item, tree, node.children);
    }
}

} // namespace

bool CaptionToolTipDelegate::helpEvent(QHelpEvent *event, QAbstractItemView *view,
                                       const QStyleOptionViewItem &option, const QModelIndex &index) {
    if (!event || !view || event->type() != QEvent::ToolTip || !index.isValid())
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    const int needed = sizeHint(option, index).width();
    const QRect shown = option.rect.intersected(view->viewport()->rect());
    if (shown.width() >= needed) {
        QToolTip::hideText();
        return true;
    }
    QToolTip::showText(event->globalPos(), index.data(Qt::DisplayRole).toString(), view->viewport(),
                       option.rect);
    return true;
}

void setUpContentsTree(QTreeWidget &tree) {
    tree.setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree.setSelectionMode(QAbstractItemView::SingleSelection);
    tree.setRootIsDecorated(true);
    tree.setItemsExpandable(true);
    tree.setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    tree.setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The column grows with its widest caption, so a long one brings the horizontal scroll bar.
    tree.header()->setStretchLastSection(false);
    tree.header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    QPalette palette = tree.palette();
    for (const QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText})
        palette.setColor(QPalette::Inactive, role, palette.color(QPalette::Active, role));
    tree.setPalette(palette);
    tree.setItemDelegate(new CaptionToolTipDelegate(&tree));
}

void fillContentsTree(QTreeWidget &tree, const QList<ContentsNode> &nodes) {
    addNodes(nullptr, tree, nodes);
}

int contentsPage(const QTreeWidgetItem *item) {
    if (!item)
        return -1;
    bool ok = false;
    const int page = item->data(0, Qt::UserRole).toInt(&ok);
    return ok ? page : -1;
}

} // namespace wanlog
