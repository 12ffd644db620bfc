/*
 * Writes the request record: each line is stamped with a UTC time and a running seq under one
 * mutex, so lines from concurrent handlers never interleave and seq follows write order.
 */
#include "tools/demosite/RecordFile.h"

#include <QDateTime>
#include <QJsonDocument>

namespace demosite {

bool RecordFile::open(const QString& path, QString* error) {
    std::lock_guard lock(mutex_);
    file_.setFileName(path);
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file_.errorString());
        return false;
    }
    return true;
}

void RecordFile::append(QJsonObject line) {
    std::lock_guard lock(mutex_);
    line.insert("time", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    line.insert("seq", seq_++);
    QByteArray text = QJsonDocument(line).toJson(QJsonDocument::Compact);
    text += '\n';
    // Until open succeeds lines are dropped, yet seq still advances, so the first written line may
    // not have seq 0.
    if (file_.isOpen()) {
        file_.write(text);
        file_.flush();
    }
}

}  // namespace demosite
