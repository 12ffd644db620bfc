/*
 * Keeps headers as ordered name/value pairs found case-insensitively: the first match is read,
 * changed or removed in place, keeping its spelling. Body bytes and a body stream replace each
 * other.
 */
#include "platform/URLRequest.h"

URLRequest::URLRequest(QUrl url, double timeoutInterval)
    : url_(std::move(url)), timeout_(timeoutInterval) {}

std::optional<QString> URLRequest::valueForHTTPHeaderField(const QString& field) const {
    for (const auto& [name, value] : headers_)
        if (name.compare(field, Qt::CaseInsensitive) == 0) return value;
    return std::nullopt;
}

void URLRequest::setValue(const QString& value, const QString& field) {
    for (auto it = headers_.begin(); it != headers_.end(); ++it) {
        if (it->first.compare(field, Qt::CaseInsensitive) == 0) {
            if (value.isEmpty())
                headers_.erase(it);
            else
                it->second = value;
            return;
        }
    }
    if (!value.isEmpty()) headers_.append({field, value});
}

void URLRequest::addValue(const QString& value, const QString& field) {
    const auto existing = valueForHTTPHeaderField(field);
    // Joins with a bare comma: an existing gzip plus br gives gzip,br.
    setValue(existing ? *existing + QStringLiteral(",") + value : value, field);
}

void URLRequest::setAllHTTPHeaderFields(const QList<QPair<QString, QString>>& headers) {
    headers_.clear();
    // Each pair goes through setValue, so Accept: a then accept: b leaves one Accept: b, and empty
    // values are dropped.
    for (const auto& [name, value] : headers) setValue(value, name);
}

void URLRequest::setHTTPBody(const QByteArray& body) {
    body_ = body;
    bodyStream_ = nullptr;
}

void URLRequest::setHTTPBodyStream(BodyStreamFactory factory) {
    bodyStream_ = std::move(factory);
    body_.clear();
}
