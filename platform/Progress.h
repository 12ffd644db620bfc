#pragma once

#include <QtGlobal>

#include <functional>
#include <memory>
#include <mutex>

// The progress of one piece of work in the manner of NSProgress: a total and a completed
// count of units (bytes for transfers; a total of -1 means unknown), and handlers that the
// owner of the work installs so that whoever holds the progress can pause or cancel the work.
//
// Threads: every method may be called from any thread. pause() and cancel() call their
// handler on the calling thread, with no lock held; each takes effect once (a second call does
// nothing), and a handler installed after the fact is not called for it.
// Progresses are shared with std::shared_ptr.
class Progress {
public:
    static std::shared_ptr<Progress> progressWithTotalUnitCount(qint64 total);

    qint64 totalUnitCount() const;
    void setTotalUnitCount(qint64 total);
    qint64 completedUnitCount() const;
    void setCompletedUnitCount(qint64 completed);
    // Both counts in one step, so that a reader never sees a completed count beside the total
    // of another moment.
    void setUnitCounts(qint64 total, qint64 completed);
    // completed / total, or 0 while the total is unknown or zero.
    double fractionCompleted() const;

    void setPausingHandler(std::function<void()> handler);
    void setCancellationHandler(std::function<void()> handler);
    bool isPaused() const;
    bool isCancelled() const;
    void pause();
    void cancel();

private:
    explicit Progress(qint64 total) : total_(total) {}

    mutable std::mutex mutex_;  // leaf lock: guards the fields below, never held during a handler
    qint64 total_ = 0;
    qint64 completed_ = 0;
    bool paused_ = false;
    bool cancelled_ = false;
    std::function<void()> pausingHandler_;
    std::function<void()> cancellationHandler_;
};
