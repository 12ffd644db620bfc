#include "player/MpvRenderWidget.h"

#include <QCoreApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <mpv/render_gl.h>

#include <utility>

#include "platform/LogCategories.h"
#include "player/MpvPlayer.h"

namespace {

void* getProcAddress(void*, const char* name) {
    QOpenGLContext* context = QOpenGLContext::currentContext();
    if (!context) return nullptr;
    return reinterpret_cast<void*>(context->getProcAddress(name));
}

}  // namespace

bool MpvRenderWidget::isSupported() {
    // Qt's offscreen platform has no GL for widgets, and a QOpenGLWidget shown there crashes
    // the backing store's flush: probe for a context first.
    static const bool supported = [] {
        QOpenGLContext probe;
        return probe.create();
    }();
    return supported;
}

void MpvRenderWidget::prepareApplication() {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

MpvRenderWidget::MpvRenderWidget(QWidget* parent) : QOpenGLWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
    connect(this, &QOpenGLWidget::frameSwapped, this, [this] {
        if (render_) mpv_render_context_report_swap(render_);
    });
}

MpvRenderWidget::~MpvRenderWidget() {
    freeRenderContext();
    // QOpenGLWidget's own destructor destroys the GL context, and the notices it sends then
    // must not reach this part of the object any more.
    disconnect(contextEnd_);
    disconnect(handleEnd_);
    disconnect(playerStatus_);
    disconnect(playerLanded_);
}

void MpvRenderWidget::setPlayer(MediaPlayer* player) {
    if (player == player_ && (handle_ || !player)) return;
    freeRenderContext();
    disconnect(handleEnd_);
    disconnect(playerStatus_);
    disconnect(playerLanded_);
    player_ = player;
    // A new handle holds no picture of an earlier player's items.
    pictureHidden_ = false;
    // A failed item turns the picture black, the next loaded one brings it back.
    if (player) {
        playerStatus_ = connect(player, &MediaPlayer::statusChanged, this, [this] { update(); });
        // A replaced item's picture comes back with the new item's first landed position.
        playerLanded_ = connect(player, &MediaPlayer::seekCompleted, this, [this] {
            if (!std::exchange(pictureHidden_, false)) return;
            update();
        });
    }
    handle_ = nullptr;
    videoLost_ = false;
    if (auto* mpv = qobject_cast<MpvPlayer*>(player)) {
        handle_ = mpv->handle();
        // The handle ends after this notice: the render context must be gone by then.
        handleEnd_ = connect(
            mpv, &MpvPlayer::handleAboutToBeDestroyed, this,
            [this] {
                freeRenderContext();
                handle_ = nullptr;
            },
            Qt::DirectConnection);
    }
    createRenderContext();
    update();
}

void MpvRenderWidget::hideItemPicture() {
    pictureHidden_ = true;
    update();
}

void MpvRenderWidget::initializeGL() {
    // Qt makes a new GL context when the widget moves to another window (unless the
    // application was prepared) and when it is destroyed; the render context's GL objects
    // belong to the old one and must be freed while it still exists.
    disconnect(contextEnd_);
    contextEnd_ = connect(context(), &QOpenGLContext::aboutToBeDestroyed, this,
                          &MpvRenderWidget::freeRenderContext, Qt::DirectConnection);
    createRenderContext();
}

void MpvRenderWidget::createRenderContext() {
    if (render_ || !handle_ || !context()) return;
    makeCurrent();
    mpv_opengl_init_params gl{getProcAddress, nullptr};
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_OPENGL)},
        {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    if (mpv_render_context_create(&render_, handle_, params) < 0) {
        render_ = nullptr;
        qCWarning(zuvoPlayer, "Video: libmpv refused a render context");
    } else {
        mpv_render_context_set_update_callback(render_, &MpvRenderWidget::onMpvUpdate, this);
        // Freeing a render context turns the video off while a file plays; a later one (a
        // new GL context) turns it on again.
        // Asynchronous requests: this is the render thread, which must never wait on the core
        // (the core may be waiting for a frame from this thread); libmpv runs them in order.
        if (videoLost_) {
            setVideoTrack("no");
            setVideoTrack("auto");
        }
        videoLost_ = false;
    }
    doneCurrent();
}

void MpvRenderWidget::setVideoTrack(const char* track) {
    const char* value = track;
    mpv_set_property_async(handle_, 0, "vid", MPV_FORMAT_STRING, &value);
}

void MpvRenderWidget::freeRenderContext() {
    if (!render_) return;
    // libmpv frees GL objects: the context they belong to must be current.
    const bool haveContext = context() != nullptr;
    if (haveContext) makeCurrent();
    mpv_render_context_free(render_);  // no update callback runs after this returns
    render_ = nullptr;
    videoLost_ = true;
    if (haveContext) doneCurrent();
}

void MpvRenderWidget::onMpvUpdate(void* context) {
    // libmpv's thread: only schedule the frame on the GUI thread.
    QMetaObject::invokeMethod(static_cast<MpvRenderWidget*>(context), "update",
                              Qt::QueuedConnection);
}

bool MpvRenderWidget::itemFailed() const {
    return player_ && player_->status() == MediaPlayer::Status::Failed;
}

void MpvRenderWidget::paintGL() {
    QOpenGLFunctions* gl = context()->functions();
    const auto black = [this, gl] {
        // libmpv leaves its own GL state behind: the widget's whole framebuffer is cleared.
        gl->glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
        gl->glDisable(GL_SCISSOR_TEST);
        gl->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        gl->glClearColor(0, 0, 0, 1);
        gl->glClear(GL_COLOR_BUFFER_BIT);
    };
    if (!render_ || itemFailed()) {
        black();
        return;
    }
    const qreal ratio = devicePixelRatioF();
    mpv_opengl_fbo fbo{static_cast<int>(defaultFramebufferObject()),
                       static_cast<int>(width() * ratio), static_cast<int>(height() * ratio), 0};
    int flipY = 1;
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_OPENGL_FBO, &fbo},
        {MPV_RENDER_PARAM_FLIP_Y, &flipY},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    // libmpv is given every frame it asks for (its video output waits for each one to be
    // drawn); while the item is being replaced that picture is covered at once.
    mpv_render_context_render(render_, params);
    if (pictureHidden_) {
        black();
        return;
    }
    ++framesDrawn_;
    emit frameDrawn();
}
