#include "platform/ReachabilityNetlinkSource.h"

#include "platform/DispatchQueue.h"

#include <QHostInfo>
#include <QSocketNotifier>
#include <QtEndian>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

struct ReachabilityNetlinkSource::Target {
    bool isName = false;
    QString name;
    QHostAddress address;
};

// State shared between the source (main thread) and the hops back from its readings. Only
// ever touched on the main thread.
struct ReachabilityNetlinkSource::Shared {
    ReachabilityNetlinkSource* owner = nullptr;  // null once the source is gone
    quint64 generation = 0;                      // moves on at every schedule and unschedule
    bool scheduled = false;
    ChangeCallback callback;
    std::optional<quint32> lastReading;
    bool evaluating = false;
    bool eventsWhileEvaluating = false;
};

namespace {

// A netlink socket closed on every path.
class NetlinkSocket {
public:
    explicit NetlinkSocket(int flags = 0)
        : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | flags, NETLINK_ROUTE)) {
        if (fd_ >= 0) {
            // Kernel answers come at once; the bound only guards against a wedged socket.
            timeval timeout{2, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        }
    }
    ~NetlinkSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

struct RouteRequest {
    nlmsghdr header;
    rtmsg route;
    char attributes[64];
};

bool sendRequest(int fd, RouteRequest& request) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel) == static_cast<ssize_t>(request.header.nlmsg_len);
}

// Reads the answers to request `sequence`, handing each route message to `onRoute` until it
// returns a verdict. Returns nullopt when the kernel could not be read, false when the kernel
// answered with an error or ended a dump without a verdict.
template <typename OnRoute>
std::optional<bool> readRoutes(int fd, quint32 sequence, OnRoute onRoute) {
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) return std::nullopt;
        int length = static_cast<int>(received);
// NLMSG_OK compares the signed remaining length with the unsigned message length, which
// clang reports under -Wsign-compare.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
#pragma GCC diagnostic pop
            if (header->nlmsg_seq != sequence) continue;
            if (header->nlmsg_type == NLMSG_DONE) return false;
            if (header->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                if (error->error == 0) continue;  // an acknowledgement
                return false;                     // no route: unreachable, prohibited, blackholed
            }
            if (header->nlmsg_type != RTM_NEWROUTE) continue;
            if (const std::optional<bool> verdict =
                    onRoute(*static_cast<const rtmsg*>(NLMSG_DATA(header)))) {
                return verdict;
            }
        }
    }
}

// The kernel's route lookup towards one address.
std::optional<bool> routeExists(const QHostAddress& address) {
    const bool v4 = address.protocol() == QAbstractSocket::IPv4Protocol;
    if (!v4 && address.protocol() != QAbstractSocket::IPv6Protocol) return false;
    NetlinkSocket socket;
    if (socket.fd() < 0) return std::nullopt;

    RouteRequest request{};
    constexpr quint32 sequence = 1;
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = sequence;
    request.route.rtm_family = v4 ? AF_INET : AF_INET6;
    request.route.rtm_dst_len = v4 ? 32 : 128;

    quint32 v4Bytes = 0;
    Q_IPV6ADDR v6Bytes = address.toIPv6Address();
    const void* bytes = &v6Bytes;
    int size = 16;
    if (v4) {
        v4Bytes = qToBigEndian(address.toIPv4Address());
        bytes = &v4Bytes;
        size = 4;
    }
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) +
                                                NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = RTA_DST;
    attribute->rta_len = RTA_LENGTH(size);
    std::memcpy(RTA_DATA(attribute), bytes, size);
    request.header.nlmsg_len =
        NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);

    if (!sendRequest(socket.fd(), request)) return std::nullopt;
    return readRoutes(socket.fd(), sequence, [](const rtmsg& route) -> std::optional<bool> {
        return route.rtm_type == RTN_UNICAST || route.rtm_type == RTN_LOCAL;
    });
}

// Whether the routing tables hold a default route of the family.
std::optional<bool> defaultRouteExists(unsigned char family) {
    NetlinkSocket socket;
    if (socket.fd() < 0) return std::nullopt;
    RouteRequest request{};
    constexpr quint32 sequence = 2;
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    request.route.rtm_family = family;
    if (!sendRequest(socket.fd(), request)) return std::nullopt;
    // The dump is read to its end so that the socket is never left with a half-read answer.
    bool found = false;
    const auto read =
        readRoutes(socket.fd(), sequence, [&](const rtmsg& route) -> std::optional<bool> {
            if (route.rtm_dst_len == 0 && route.rtm_type == RTN_UNICAST) found = true;
            return std::nullopt;
        });
    if (!read) return std::nullopt;
    return found;
}

std::optional<quint32> flagsFor(bool reachable) {
    return reachable ? quint32(ReachabilityFlagSource::Reachable) : 0u;
}

std::optional<quint32> flagsForAddress(const QHostAddress& address) {
    if (address == QHostAddress(QHostAddress::AnyIPv4) ||
        address == QHostAddress(QHostAddress::AnyIPv6)) {
        const auto v4 = defaultRouteExists(AF_INET);
        const auto v6 = defaultRouteExists(AF_INET6);
        if (!v4 && !v6) return std::nullopt;
        return flagsFor(v4.value_or(false) || v6.value_or(false));
    }
    const auto route = routeExists(address);
    if (!route) return std::nullopt;
    return flagsFor(*route);
}

std::optional<quint32> flagsForName(const QString& name) {
    // Blocking resolution; never called on the main thread.
    const QHostInfo info = QHostInfo::fromName(name);
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) return 0u;
    bool asked = false;
    for (const QHostAddress& address : info.addresses()) {
        const auto route = routeExists(address);
        if (!route) continue;
        asked = true;
        if (*route) return flagsFor(true);
    }
    return asked ? std::optional<quint32>(0u) : std::nullopt;
}

}  // namespace

std::unique_ptr<ReachabilityNetlinkSource> ReachabilityNetlinkSource::forAddress(
    const QHostAddress& address) {
    if (address.isNull()) return nullptr;
    auto target = std::make_shared<Target>();
    target->address = address;
    return std::unique_ptr<ReachabilityNetlinkSource>(new ReachabilityNetlinkSource(target));
}

std::unique_ptr<ReachabilityNetlinkSource> ReachabilityNetlinkSource::forName(
    const QString& hostName) {
    if (hostName.isEmpty()) return nullptr;
    auto target = std::make_shared<Target>();
    target->isName = true;
    target->name = hostName;
    return std::unique_ptr<ReachabilityNetlinkSource>(new ReachabilityNetlinkSource(target));
}

ReachabilityNetlinkSource::ReachabilityNetlinkSource(std::shared_ptr<const Target> target)
    : target_(std::move(target)), shared_(std::make_shared<Shared>()) {
    shared_->owner = this;
}

ReachabilityNetlinkSource::~ReachabilityNetlinkSource() {
    unschedule();
    shared_->owner = nullptr;
}

std::optional<quint32> ReachabilityNetlinkSource::currentFlags() const {
    return target_->isName ? flagsForName(target_->name) : flagsForAddress(target_->address);
}

void ReachabilityNetlinkSource::setCallback(ChangeCallback callback) {
    shared_->callback = std::move(callback);
}

void ReachabilityNetlinkSource::schedule() {
    unschedule();
    ++shared_->generation;
    shared_->scheduled = true;
    shared_->lastReading.reset();
    shared_->evaluating = false;
    shared_->eventsWhileEvaluating = false;

    NetlinkSocket socket(SOCK_NONBLOCK);
    if (socket.fd() >= 0) {
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR |
                          RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
            eventSocket_ = socket.release();
            notifier_ = std::make_unique<QSocketNotifier>(eventSocket_, QSocketNotifier::Read);
            QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                             [this] { onEvents(); });
        }
    }
    // A name has no status until its first resolution, which is reported; an address takes
    // its starting point quietly, so that only real changes are reported.
    evaluate(target_->isName);
}

void ReachabilityNetlinkSource::unschedule() {
    if (!shared_->scheduled) return;
    ++shared_->generation;
    shared_->scheduled = false;
    notifier_.reset();
    if (eventSocket_ >= 0) ::close(std::exchange(eventSocket_, -1));
}

void ReachabilityNetlinkSource::readFlags(ReadCallback done) {
    DispatchQueue::globalQueue()->async([target = target_, done = std::move(done)]() mutable {
        const auto flags =
            target->isName ? flagsForName(target->name) : flagsForAddress(target->address);
        DispatchQueue::mainQueue()->async([done = std::move(done), flags] { done(flags); });
    });
}

void ReachabilityNetlinkSource::onEvents() {
    // Drain the burst; what changed does not matter, only that something did.
    char buffer[8192];
    for (;;) {
        const ssize_t received = ::recv(eventSocket_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (received > 0) continue;
        if (received < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
        break;
    }
    evaluate(true);
}

void ReachabilityNetlinkSource::evaluate(bool report) {
    Shared& shared = *shared_;
    if (shared.evaluating) {
        shared.eventsWhileEvaluating = true;
        return;
    }
    shared.evaluating = true;
    const quint64 generation = shared.generation;
    std::weak_ptr<Shared> weak = shared_;
    DispatchQueue::globalQueue()->async([weak, target = target_, generation, report] {
        const auto flags =
            target->isName ? flagsForName(target->name) : flagsForAddress(target->address);
        DispatchQueue::mainQueue()->async([weak, generation, flags, report] {
            const auto shared = weak.lock();
            if (!shared || shared->generation != generation) return;  // stale
            shared->evaluating = false;
            if (flags && flags != shared->lastReading) {
                shared->lastReading = flags;
                if (const ChangeCallback callback = shared->callback; callback && report) {
                    callback(*flags);
                }
            }
            // Events that came in meanwhile need a fresh reading, unless the callback
            // stopped or destroyed the source.
            if (shared->eventsWhileEvaluating && shared->owner &&
                shared->generation == generation) {
                shared->eventsWhileEvaluating = false;
                shared->owner->evaluate(true);
            }
        });
    });
}
