#pragma once

#include <QtGlobal>

#include <functional>
#include <map>
#include <mutex>

// Runs blocks in the order their tickets were taken, whatever order they are delivered in:
// work started side by side hands its results over in a fixed order.
//
// take() hands out increasing tickets; deliver() stores a ticket's block and runs every block
// whose turn has come, on the delivering thread and one at a time (a block delivered while
// another thread runs the blocks is run by that thread). A ticket that will never carry a
// block must be delivered with an empty function, or every later block waits for it.
//
// Thread: any. Blocks run outside the runner's lock (a leaf lock) and may take tickets and
// deliver.
class InOrderRunner {
public:
    quint64 take();
    void deliver(quint64 ticket, std::function<void()> block);

private:
    std::mutex mutex_;
    quint64 nextTicket_ = 0;
    quint64 nextToRun_ = 0;
    bool running_ = false;
    std::map<quint64, std::function<void()>> ready_;
};
