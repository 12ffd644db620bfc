#pragma once

#include <QFile>
#include <QJsonObject>
#include <QString>

#include <mutex>

namespace demosite {

// The record of every request the site received: one compact JSON object a line, appended
// and flushed line by line so a reader sees each request as soon as it is handled.
// Thread-safe.
class RecordFile {
public:
    // Opens (creates or truncates) the file; false and *error when it cannot be opened.
    bool open(const QString& path, QString* error);

    // Appends one line; adds "time" (UTC, ISO 8601 with milliseconds) and "seq" (0-based).
    void append(QJsonObject line);

private:
    std::mutex mutex_;
    QFile file_;
    int seq_ = 0;
};

}  // namespace demosite
