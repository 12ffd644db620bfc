#include "tests/support/ClipMaker.h"

#include <QFile>
#include <QProcess>

namespace support {

QString ClipMaker::make(const QString& path, int seconds, int width, int height) {
    const QString partial = path + QStringLiteral(".part.mp4");
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {"-nostdin",
                  "-hide_banner",
                  "-loglevel",
                  "error",
                  "-y",
                  "-f",
                  "lavfi",
                  "-i",
                  QStringLiteral("testsrc2=size=%1x%2:rate=25").arg(width).arg(height),
                  "-f",
                  "lavfi",
                  "-i",
                  "sine=frequency=440:sample_rate=44100",
                  "-t",
                  QString::number(seconds),
                  "-map",
                  "0:v",
                  "-map",
                  "1:a",
                  "-c:v",
                  "libx264",
                  "-preset",
                  "veryfast",
                  "-profile:v",
                  "baseline",
                  "-pix_fmt",
                  "yuv420p",
                  "-g",
                  "25",
                  "-c:a",
                  "aac",
                  "-b:a",
                  "64k",
                  "-ac",
                  "2",
                  "-movflags",
                  "+faststart",
                  partial});
    if (!ffmpeg.waitForStarted()) return QStringLiteral("ffmpeg did not start");
    ffmpeg.waitForFinished(-1);
    const QString output = QString::fromLocal8Bit(ffmpeg.readAll());
    if (ffmpeg.exitStatus() != QProcess::NormalExit || ffmpeg.exitCode() != 0) {
        QFile::remove(partial);
        return QStringLiteral("ffmpeg failed: ") + output;
    }
    QFile::remove(path);
    if (!QFile::rename(partial, path)) return QStringLiteral("cannot move the clip to ") + path;
    return {};
}

}  // namespace support
