#pragma once

#include <QImage>
#include <QOpenGLWidget>
#include <QPointer>

struct mpv_handle;
struct mpv_render_context;
class MediaPlayer;

// Draws a libmpv player's video with OpenGL through libmpv's render API, letter-boxed on black.
//
// The render context is made on the player's mpv handle once both the handle and this widget's
// GL context exist, and it is freed (with the GL context current) before the handle goes away:
// on every change of player, when the player announces the end of its handle, and when the
// widget is destroyed. libmpv asks for frames from its own threads; the widget only schedules
// a repaint on the GUI thread then, and draws there. A player that is not libmpv's (or none)
// shows black, and so does a player whose item failed, and one whose item was replaced until
// the new item has landed at its first position: libmpv would go on showing the last frame it
// drew, a picture of an earlier item, for as long as the new item takes to come (a slow or
// stalled server). Thread: GUI thread.
class MpvRenderWidget : public QOpenGLWidget {
    Q_OBJECT
public:
    explicit MpvRenderWidget(QWidget* parent = nullptr);
    ~MpvRenderWidget() override;

    // Whether this platform can draw with OpenGL in a widget (probed once).
    static bool isSupported();

    // To be called before the application object is made. Every GL context then shares with
    // one global context, so a view keeps its context, and libmpv its video output, when it
    // moves to another window. Without this Qt makes a new context on every such move: the
    // render context must then be made again and the video track reloaded, and libmpv 0.35
    // can leave the clip standing at its start when that reload meets a seek.
    static void prepareApplication();

    // Shows `player`'s video (null: none).
    void setPlayer(MediaPlayer* player);
    // The player's item has been replaced: black from now on, until the player reports the
    // new item's first landed position (its first frame is shown by then).
    void hideItemPicture();
    bool isRendering() const { return render_ != nullptr; }
    // Frames of libmpv drawn and shown so far (not those covered with black).
    quint64 framesDrawn() const { return framesDrawn_; }
    // Whether the picture is black because the item was replaced and the new one has not
    // landed yet.
    bool isPictureHidden() const { return pictureHidden_; }

signals:
    void frameDrawn();

protected:
    void initializeGL() override;
    void paintGL() override;

private:
    void createRenderContext();
    void freeRenderContext();
    void setVideoTrack(const char* track);  // "vid", without waiting on the core
    bool itemFailed() const;
    static void onMpvUpdate(void* context);

    QPointer<MediaPlayer> player_;
    mpv_handle* handle_ = nullptr;
    mpv_render_context* render_ = nullptr;
    bool videoLost_ = false;  // a render context of this handle was freed
    QMetaObject::Connection handleEnd_;
    QMetaObject::Connection playerStatus_;
    QMetaObject::Connection playerLanded_;
    QMetaObject::Connection contextEnd_;  // the current GL context's end notice
    quint64 framesDrawn_ = 0;
    bool pictureHidden_ = false;
};
