/*
 * Builds reachability managers over a ReachabilityFlagSource and turns its flag bits into a
 * BVReachabilityState. startMonitoring() installs a source callback that stores each status
 * through report() and then posts the notification on the main queue; for an address it also asks
 * once for the current flags. A generation counter, moved on at every start and stop, lets
 * report() drop results from a monitoring run that is over, and the callbacks hold the manager
 * only weakly, so a dropped manager is simply skipped.
 */
#include "http/BVNetworkReachabilityManager.h"

#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/ReachabilityNetlinkSource.h"

#include <QCoreApplication>

namespace {

// Context name for QCoreApplication::translate, so translations are looked up in this table.
constexpr const char* kStringsTable = "BVNetworking";

}  // namespace

std::shared_ptr<BVNetworkReachabilityManager> BVNetworkReachabilityManager::sharedManager() {
    // A function-local static: made once, on the first call, and kept until the process exits;
    // AnyIPv4 is 0.0.0.0.
    static const std::shared_ptr<BVNetworkReachabilityManager> shared =
        managerForAddress(QHostAddress(QHostAddress::AnyIPv4));
    return shared;
}

std::shared_ptr<BVNetworkReachabilityManager> BVNetworkReachabilityManager::managerForDomain(
    const QString& domain) {
    return initWithReachability(ReachabilityNetlinkSource::forName(domain),
                                BVReachabilityAssociation::ForDomain);
}

std::shared_ptr<BVNetworkReachabilityManager> BVNetworkReachabilityManager::managerForAddress(
    const QHostAddress& address) {
    return initWithReachability(ReachabilityNetlinkSource::forAddress(address),
                                BVReachabilityAssociation::ForAddress);
}

std::shared_ptr<BVNetworkReachabilityManager> BVNetworkReachabilityManager::initWithReachability(
    std::unique_ptr<ReachabilityFlagSource> reachability, BVReachabilityAssociation association) {
    // Built with new because the constructor is private; the shared_ptr lets startMonitoring()
    // take weak_from_this().
    return std::shared_ptr<BVNetworkReachabilityManager>(
        new BVNetworkReachabilityManager(std::move(reachability), association));
}

BVNetworkReachabilityManager::BVNetworkReachabilityManager(
    std::unique_ptr<ReachabilityFlagSource> reachability, BVReachabilityAssociation association)
    : reachability_(std::move(reachability)), association_(association) {}

BVNetworkReachabilityManager::~BVNetworkReachabilityManager() {
    // Unschedules the source before it is released together with the manager.
    stopMonitoring();
}

bool BVNetworkReachabilityManager::isReachable() const {
    return isReachableViaWWAN() || isReachableViaWiFi();
}

bool BVNetworkReachabilityManager::isReachableViaWWAN() const {
    return status_ == BVReachabilityState::ReachableViaWWAN;
}

bool BVNetworkReachabilityManager::isReachableViaWiFi() const {
    return status_ == BVReachabilityState::ReachableViaWiFi;
}

BVReachabilityState BVNetworkReachabilityManager::statusForFlags(quint32 flags) {
    using Source = ReachabilityFlagSource;
    // Worked cases: no Reachable bit gives NotReachable whatever else is set; Reachable alone
    // gives ReachableViaWiFi; Reachable plus ConnectionRequired plus ConnectionOnTraffic gives
    // ReachableViaWiFi; adding InterventionRequired to that gives NotReachable.
    if (!(flags & Source::Reachable)) return BVReachabilityState::NotReachable;
    if (!(flags & Source::ConnectionRequired)) return BVReachabilityState::ReachableViaWiFi;
    const bool automatic = flags & (Source::ConnectionOnTraffic | Source::ConnectionOnDemand);
    const bool intervention = flags & Source::InterventionRequired;
    return automatic && !intervention ? BVReachabilityState::ReachableViaWiFi
                                      : BVReachabilityState::NotReachable;
}

QString BVNetworkReachabilityManager::localizedStringForStatus(BVReachabilityState status) {
    switch (status) {
        case BVReachabilityState::NotReachable:
            return QCoreApplication::translate(kStringsTable, "Not Reachable");
        case BVReachabilityState::ReachableViaWWAN:
            return QCoreApplication::translate(kStringsTable, "Reachable via WWAN");
        case BVReachabilityState::ReachableViaWiFi:
            return QCoreApplication::translate(kStringsTable, "Reachable via WiFi");
        default:
            return QCoreApplication::translate(kStringsTable, "Unknown");
    }
}

QString BVNetworkReachabilityManager::localizedNetworkReachabilityStatusString() const {
    return localizedStringForStatus(status_);
}

void BVNetworkReachabilityManager::setReachabilityStatusChangeBlock(StatusBlock block) {
    statusBlock_ = std::move(block);
}

void BVNetworkReachabilityManager::startMonitoring() {
    // Stopping first moves the generation on and unschedules the source, so results still pending
    // from the previous run are dropped.
    stopMonitoring();
    if (!reachability_) return;

    // The captured generation ties every report of this run to it.
    const quint64 generation = ++generation_;
    // The status block holds the manager weakly: monitoring keeps nothing alive.
    const std::weak_ptr<BVNetworkReachabilityManager> weak = weak_from_this();
    auto statusBlock = [weak, generation](BVReachabilityState status) {
        const auto self = weak.lock();
        // False when the manager is gone or the run is over, which also suppresses the
        // notification.
        return self && self->report(generation, status);
    };

    reachability_->setCallback([statusBlock](quint32 flags) {
        const BVReachabilityState status = statusForFlags(flags);
        if (statusBlock(status)) {
            // The notification is posted only for a report that was accepted.
            DispatchQueue::mainQueue()->async([status] { postChange(status); });
        }
    });
    reachability_->schedule();

    // A host name gets its first status only from the source's own callback.
    if (association_ == BVReachabilityAssociation::ForDomain) return;
    reachability_->readFlags([statusBlock](std::optional<quint32> flags) {
        if (!flags) return;  // no reading: the status stays as it is until a change comes
        const BVReachabilityState status = statusForFlags(*flags);
        // Reported even when it equals the stored status, since report() compares only the
        // generation.
        if (statusBlock(status)) postChange(status);
    });
}

void BVNetworkReachabilityManager::stopMonitoring() {
    if (!reachability_) return;
    // Moving the generation on makes report() reject any result of this run that is still in
    // flight.
    ++generation_;
    reachability_->unschedule();
}

bool BVNetworkReachabilityManager::report(quint64 generation, BVReachabilityState status) {
    if (generation != generation_) return false;  // from a monitoring run that is over
    // Stored before the signal and the block run, so both read the new value.
    status_ = status;
    emit networkReachabilityStatusChanged();
    // The block is copied first, so it stays alive even if it replaces itself through
    // setReachabilityStatusChangeBlock() while it runs.
    if (const StatusBlock block = statusBlock_) block(status);
    return true;
}

void BVNetworkReachabilityManager::postChange(BVReachabilityState status) {
    // The status travels as its int value (-1 to 2) under the status item key.
    NotificationCenter::defaultCenter().post(
        BVNetworkingReachabilityDidChangeNotification, nullptr,
        {{BVNetworkingReachabilityNotificationStatusItem, static_cast<int>(status)}});
}
