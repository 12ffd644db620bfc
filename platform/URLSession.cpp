#include "platform/URLSession.h"

struct URLSession::State {
    mutable std::mutex mutex;
    URLSessionConfiguration configuration;
    std::shared_ptr<URLSessionDelegate> delegate;
};

URLSession::URLSession(const URLSessionConfiguration& configuration,
                       std::shared_ptr<URLSessionDelegate> delegate,
                       std::shared_ptr<OperationQueue> delegateQueue)
    : delegateQueue_(std::move(delegateQueue)), state_(std::make_unique<State>()) {
    state_->configuration = configuration;
    state_->delegate = std::move(delegate);
}

URLSession::~URLSession() = default;

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(
    const URLSessionConfiguration& configuration, std::shared_ptr<URLSessionDelegate> delegate,
    std::shared_ptr<OperationQueue> delegateQueue) {
    if (!delegateQueue) {
        delegateQueue = std::make_shared<OperationQueue>();
        delegateQueue->setMaxConcurrentOperationCount(1);
    }
    return std::shared_ptr<URLSession>(
        new URLSession(configuration, std::move(delegate), std::move(delegateQueue)));
}

URLSessionConfiguration URLSession::configuration() const {
    std::lock_guard lock(state_->mutex);
    return state_->configuration;
}

std::shared_ptr<URLSessionDelegate> URLSession::delegate() const {
    std::lock_guard lock(state_->mutex);
    return state_->delegate;
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithRequest(const URLRequest&, Error*) {
    return nullptr;
}
std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithRequestFromFile(const URLRequest&,
                                                                                const QUrl&,
                                                                                Error*) {
    return nullptr;
}
std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithRequestFromData(const URLRequest&,
                                                                                const QByteArray&,
                                                                                Error*) {
    return nullptr;
}
std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithStreamedRequest(const URLRequest&,
                                                                                Error*) {
    return nullptr;
}
std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithRequest(const URLRequest&,
                                                                            Error*) {
    return nullptr;
}
std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithResumeData(const QByteArray&,
                                                                               Error*) {
    return nullptr;
}
void URLSession::getTasksWithCompletionHandler(TasksHandler handler) {
    delegateQueue_->addOperationWithBlock([handler] { handler({}, {}, {}); });
}
QList<std::shared_ptr<URLSessionTask>> URLSession::allTasks() const {
    return {};
}
void URLSession::invalidateAndCancel() {}
void URLSession::finishTasksAndInvalidate() {}
bool URLSession::isInvalidated() const {
    return false;
}
void URLSession::resetConnectionPool() {}
std::optional<QString> URLSession::downloadDirectory() {
    return std::nullopt;
}
