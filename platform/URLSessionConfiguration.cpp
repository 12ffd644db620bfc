#include "platform/URLSessionConfiguration.h"

URLSessionConfiguration URLSessionConfiguration::defaultSessionConfiguration() {
    return {};
}

URLSessionConfiguration URLSessionConfiguration::ephemeralSessionConfiguration() {
    URLSessionConfiguration configuration;
    configuration.kind_ = Kind::Ephemeral;
    return configuration;
}

URLSessionConfiguration URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(
    const QString& identifier) {
    URLSessionConfiguration configuration;
    configuration.kind_ = Kind::Identified;
    configuration.identifier_ = identifier;
    return configuration;
}

QByteArray URLSessionConfiguration::archive() const {
    return {};
}

std::optional<URLSessionConfiguration> URLSessionConfiguration::fromArchive(const QByteArray&) {
    return std::nullopt;
}
