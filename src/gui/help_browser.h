#pragma once

#include <QTextBrowser>

#include <functional>

namespace wanlog {

// The page view: pictures and style sheets come from the owner (never from disk), and a clicked link is
// reported with its target exactly as the page writes it, for the owner to follow.
class HelpBrowser : public QTextBrowser {
    Q_OBJECT
public:
    explicit HelpBrowser(QWidget *parent = nullptr);

    std::function<QByteArray(const QString &name)> onRequest;
    std::function<void(const QString &target)> onHotSpotClick;

    QVariant loadResource(int type, const QUrl &name) override;

    // Pictures wider than the view are shown scaled down to its width, now and whenever it is resized.
    void setFitsPictures(bool on);
    void fitPictures();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void anchorActivated(const QUrl &url);
    qreal pictureRoom() const;
    QImage picture(const QString &name) const;

    QString releasedOn_;
    bool fitsPictures_ = false;
};

} // namespace wanlog
