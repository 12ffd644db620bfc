#pragma once

#include <QtGlobal>

#include <functional>
#include <optional>

// Where reachability flags come from: the platform's answer to "can this address or host name
// be reached, and how", as the flag bits below, plus change events. The reachability manager
// owns one source and talks only to this interface, so tests can hand it a scripted one.
//
// Threads: a source is created, used and destroyed on the main (GUI) thread, and every
// callback it makes runs on the main thread.
class ReachabilityFlagSource {
public:
    // Flag bits, with the values of the platform interface they stand for.
    enum Flag : quint32 {
        Reachable = 1u << 1,
        ConnectionRequired = 1u << 2,
        ConnectionOnTraffic = 1u << 3,
        InterventionRequired = 1u << 4,
        ConnectionOnDemand = 1u << 5,
    };

    using ChangeCallback = std::function<void(quint32 flags)>;
    // nullopt when the flags could not be read at all.
    using ReadCallback = std::function<void(std::optional<quint32> flags)>;

    virtual ~ReachabilityFlagSource() = default;

    // Installs the callback that change events are delivered to, replacing any earlier one. The
    // source keeps its copy until it is replaced or the source is destroyed.
    virtual void setCallback(ChangeCallback callback) = 0;

    // Starts delivering change events to the callback; stays scheduled until unschedule().
    // Scheduling a scheduled source starts over.
    virtual void schedule() = 0;

    // Stops delivering change events. After it returns the callback is not called again until
    // the next schedule(), also for work that was already under way.
    virtual void unschedule() = 0;

    // Reads the current flags away from the main thread and hands them to `done` on the main
    // thread. Independent of scheduling: `done` is always called, once.
    virtual void readFlags(ReadCallback done) = 0;
};
