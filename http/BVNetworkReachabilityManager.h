#pragma once

#include "platform/ReachabilityFlagSource.h"

#include <QHostAddress>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

// The reachability of the network as the manager reports it.
enum class BVReachabilityState : qint64 {
    Unknown = -1,  // no report yet
    NotReachable = 0,
    ReachableViaWWAN = 1,
    ReachableViaWiFi = 2,
};

// What a manager was made from.
enum class BVReachabilityAssociation : quint64 {
    ForAddress = 1,
    ForDomain = 3,
};

// Posted on the main thread when a monitoring manager reports a status; object none, user
// information {BVNetworkingReachabilityNotificationStatusItem: the status as an int}.
inline const QString BVNetworkingReachabilityDidChangeNotification =
    QStringLiteral("com.brivaloe.networking.reachability.change");
inline const QString BVNetworkingReachabilityNotificationStatusItem =
    QStringLiteral("BVNetworkingReachabilityNotificationStatusItem");

// Watches whether a host name or an address can be reached and reports each change through
// a status block, the Qt property signals and the notification above (through
// NotificationCenter::defaultCenter()).
//
// Threads: create, use and drop managers on the main (GUI) thread; the status block, the
// signals and the notification observers run there too. Monitoring keeps no manager alive:
// a manager dropped while monitoring stops and reports nothing more.
class BVNetworkReachabilityManager
    : public QObject,
      public std::enable_shared_from_this<BVNetworkReachabilityManager> {
    Q_OBJECT
    // Every set of the status is signalled, also when the value did not change; the derived
    // properties change with it.
    Q_PROPERTY(qint64 networkReachabilityStatus READ networkReachabilityStatusValue NOTIFY
                   networkReachabilityStatusChanged)
    Q_PROPERTY(bool reachable READ isReachable NOTIFY networkReachabilityStatusChanged)
    Q_PROPERTY(
        bool reachableViaWWAN READ isReachableViaWWAN NOTIFY networkReachabilityStatusChanged)
    Q_PROPERTY(
        bool reachableViaWiFi READ isReachableViaWiFi NOTIFY networkReachabilityStatusChanged)

public:
    using StatusBlock = std::function<void(BVReachabilityState status)>;

    // The process-wide manager for the zero address 0.0.0.0 (any network), made on first use
    // and kept for the whole process. Making it opens nothing and starts nothing.
    static std::shared_ptr<BVNetworkReachabilityManager> sharedManager();

    // A manager for a host name (association ForDomain). An empty name gives a manager without
    // a source, which ignores startMonitoring().
    static std::shared_ptr<BVNetworkReachabilityManager> managerForDomain(const QString& domain);

    // A manager for an address (association ForAddress); the zero address stands for any
    // network. A null address gives a manager without a source.
    static std::shared_ptr<BVNetworkReachabilityManager> managerForAddress(
        const QHostAddress& address);

    // A manager over the given flag source, which it owns from now on (may be null). The status
    // starts Unknown. This is also where tests hand in a scripted source.
    static std::shared_ptr<BVNetworkReachabilityManager> initWithReachability(
        std::unique_ptr<ReachabilityFlagSource> reachability,
        BVReachabilityAssociation association = BVReachabilityAssociation::ForAddress);

    ~BVNetworkReachabilityManager() override;  // stops monitoring, releases the source

    BVReachabilityState networkReachabilityStatus() const { return status_; }
    BVReachabilityAssociation networkReachabilityAssociation() const { return association_; }
    bool isReachable() const;         // ReachableViaWWAN or ReachableViaWiFi
    bool isReachableViaWWAN() const;  // never true on this platform
    bool isReachableViaWiFi() const;

    // Starts (or restarts) monitoring. Unless the manager is made for a host name, the current
    // status is read away from the main thread and then reported once on the main thread
    // (status block and notification), even when nothing changed; that first report is dropped
    // if monitoring was stopped or restarted meanwhile. Afterwards every change is reported.
    // Does nothing for a manager without a source.
    void startMonitoring();

    // Stops reporting; the last status stays readable.
    void stopMonitoring();

    // The block called with each reported status, after the status is stored. Read at every
    // report, so a block set while monitoring hears the next one.
    void setReachabilityStatusChangeBlock(StatusBlock block);

    // The text of the current status through the "BVNetworking" strings table: "Unknown",
    // "Not Reachable", "Reachable via WWAN" or "Reachable via WiFi".
    QString localizedNetworkReachabilityStatusString() const;

    // The text of any status value; values other than 0, 1 and 2 give "Unknown".
    static QString localizedStringForStatus(BVReachabilityState status);

    // The status the platform's flag bits stand for (never Unknown, never ReachableViaWWAN).
    static BVReachabilityState statusForFlags(quint32 flags);

signals:
    void networkReachabilityStatusChanged();

private:
    BVNetworkReachabilityManager(std::unique_ptr<ReachabilityFlagSource> reachability,
                                 BVReachabilityAssociation association);
    qint64 networkReachabilityStatusValue() const { return static_cast<qint64>(status_); }
    // Stores and reports a status for monitoring run `generation`; false when that run is over.
    bool report(quint64 generation, BVReachabilityState status);
    static void postChange(BVReachabilityState status);

    std::unique_ptr<ReachabilityFlagSource> reachability_;
    BVReachabilityAssociation association_;
    BVReachabilityState status_ = BVReachabilityState::Unknown;
    StatusBlock statusBlock_;
    quint64 generation_ = 0;  // moves on at every start and stop
};
