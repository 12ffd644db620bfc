#pragma once

#include <QString>

#include <functional>
#include <memory>

// A small stand-in for a GCD dispatch queue: blocks submitted with async() run on worker
// threads, one at a time and in order for a serial queue, side by side for a concurrent one.
// The main queue runs its blocks on the Qt application's (GUI) thread through the event loop.
//
// Threads: every method may be called from any thread. A queue stays alive while it has work
// queued or running, even when every other holder has let it go.
class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
public:
    enum class Attribute { Serial, Concurrent };

    // A new queue with a label (for logs) and an attribute.
    static std::shared_ptr<DispatchQueue> create(const QString& label,
                                                 Attribute attribute = Attribute::Serial);

    // The queue of the application's main thread. Blocks start in the order they were
    // submitted, from the event loop of the thread that owns the QCoreApplication; a block
    // that runs a nested event loop (a modal alert) does not hold the blocks queued before or
    // while it runs: they run inside that loop. Without an application object (before it exists or
    // after it is gone) blocks are dropped with a warning.
    static std::shared_ptr<DispatchQueue> mainQueue();

    // A process-wide concurrent queue (the "global" queue).
    static std::shared_ptr<DispatchQueue> globalQueue();

    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    const QString& label() const { return label_; }
    bool isMainQueue() const { return main_; }
    bool isSerial() const { return attribute_ == Attribute::Serial; }

    // Submits a block and returns at once. An empty function is ignored.
    void async(std::function<void()> block);

    // True when the calling thread is the application's main thread.
    static bool isMainThread();

private:
    struct Serial;
    DispatchQueue(QString label, Attribute attribute, bool main);
    void drain();
    void postMainDrain();
    void drainMain();

    QString label_;
    Attribute attribute_;
    bool main_;
    std::unique_ptr<Serial> serial_;
};
