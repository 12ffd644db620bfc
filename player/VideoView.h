#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>

class MediaPlayer;
class MpvRenderWidget;
class PlayerManager;

// The video area: shows the engine's current player (through MpvRenderWidget where the
// platform has OpenGL, else plain black) and takes the keys Space (play or pause), Left and
// Right (10 s back and forth), each after the view's own handling of the key. Once the view
// has keyboard focus it keeps it: the window's buttons and sliders take none.
// Thread: GUI thread.
class VideoView : public QWidget {
    Q_OBJECT
public:
    explicit VideoView(QWidget* parent = nullptr);

    // The engine the keys drive (not owned; may be null). When it replaces its player's item,
    // the picture of the item before leaves at once (black until the new item shows).
    void setEngine(PlayerManager* engine);
    // Shows `player`'s video (null: none).
    void setPlayer(MediaPlayer* player);

    // Whether video is being drawn from a libmpv player.
    bool isRendering() const;
    // Frames drawn from libmpv so far.
    quint64 framesDrawn() const;
    // The picture on show.
    QImage grabFrame();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QPointer<PlayerManager> engine_;
    QMetaObject::Connection itemReplaced_;
    MpvRenderWidget* surface_ = nullptr;
};
