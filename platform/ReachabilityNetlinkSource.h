#pragma once

#include "platform/ReachabilityFlagSource.h"

#include <QHostAddress>
#include <QString>

#include <memory>

class QSocketNotifier;

// The reachability flag source of this platform, on rtnetlink:
// - for an address, the kernel's route lookup towards it (a unicast or local route means
//   Reachable);
// - for the zero address (0.0.0.0 or ::), whether any default route exists, IPv4 or IPv6;
// - for a host name, name resolution (on a worker thread, never the main thread) followed by
//   the route lookup for each address found; a name that does not resolve is not reachable.
// Change events come from a NETLINK_ROUTE socket subscribed to link, address and route
// changes, watched by a QSocketNotifier on the main thread; each burst of events leads to one
// fresh reading, and the callback hears of it when the flags differ from the last reading.
// On schedule() an address source takes a first reading quietly, as the starting point; a
// name source reports its first reading, which is how a name gets its first status.
//
// The flags are Reachable or none: the other bits have no meaning here.
// Creating a source costs nothing: no socket is opened before schedule() or a reading.
// Threads: as for ReachabilityFlagSource (main thread).
class ReachabilityNetlinkSource : public ReachabilityFlagSource {
public:
    // A source for an address; nullptr for a null address.
    static std::unique_ptr<ReachabilityNetlinkSource> forAddress(const QHostAddress& address);
    // A source for a host name; nullptr for an empty name.
    static std::unique_ptr<ReachabilityNetlinkSource> forName(const QString& hostName);

    ~ReachabilityNetlinkSource() override;

    void setCallback(ChangeCallback callback) override;
    void schedule() override;
    void unschedule() override;
    void readFlags(ReadCallback done) override;

    // Reads the flags on the calling thread (blocking: route look-ups, and name resolution for
    // a name source). nullopt when the kernel could not be asked.
    std::optional<quint32> currentFlags() const;

private:
    struct Target;
    struct Shared;
    explicit ReachabilityNetlinkSource(std::shared_ptr<const Target> target);
    void onEvents();
    void evaluate(bool report);

    std::shared_ptr<const Target> target_;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<QSocketNotifier> notifier_;
    int eventSocket_ = -1;
};
