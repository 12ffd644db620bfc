/*
 * Builds ffmpeg command lines for test clips and runs them. sources() gives two lavfi inputs, a
 * test pattern and a sine tone, and encoding() maps them and sets the H.264/AAC options.
 * runFfmpeg() runs the program and turns any failure into text. make() writes to a ".part.mp4"
 * file beside the target and renames it only after ffmpeg succeeds, so a failed run leaves nothing
 * at the path. makeHls() lets ffmpeg write its playlist under a temporary name, then rewrites
 * every segment length and the target duration to segmentSeconds before saving it under
 * playlistName.
 */
#include "tests/support/ClipMaker.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

namespace support {

namespace {

// The test pattern (0) and the tone (1).
QStringList sources(double videoSeconds, double audioSeconds, int width, int height) {
    // Input 0 is the pattern at 25 frames a second and input 1 the 440 Hz tone. The two durations
    // are set apart, so the audio may outlast the video; a duration of 2.5 becomes "duration=2.5".
    return {"-f",
            "lavfi",
            "-i",
            QStringLiteral("testsrc2=size=%1x%2:rate=25:duration=%3")
                .arg(width)
                .arg(height)
                .arg(videoSeconds),
            "-f",
            "lavfi",
            "-i",
            QStringLiteral("sine=frequency=440:sample_rate=44100:duration=%1").arg(audioSeconds)};
}

QStringList encoding() {
    // With the 25 fps input, "-g 25" puts a key frame every second. The two -map options take
    // video from input 0 and audio from input 1, so they depend on the input order in sources().
    // "-ac 2" makes the tone stereo.
    return {"-map",     "0:v",        "-map",     "1:a",      "-c:v",    "libx264", "-preset",
            "veryfast", "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-g",      "25",
            "-c:a",     "aac",        "-b:a",     "64k",      "-ac",     "2"};
}

// Runs ffmpeg; an empty string when it succeeded, else why not.
QString runFfmpeg(const QStringList& arguments) {
    QProcess ffmpeg;
    // Merged channels let the failure text carry what ffmpeg printed at the error log level.
    ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 QStringList{"-nostdin", "-hide_banner", "-loglevel", "error", "-y"} + arguments);
    if (!ffmpeg.waitForStarted()) return QStringLiteral("ffmpeg did not start");
    // A wait of -1 has no timeout, so a hung ffmpeg blocks the caller indefinitely.
    ffmpeg.waitForFinished(-1);
    const QString output = QString::fromLocal8Bit(ffmpeg.readAll());
    // A crash counts as a failure whatever exitCode() reads.
    if (ffmpeg.exitStatus() != QProcess::NormalExit || ffmpeg.exitCode() != 0)
        return QStringLiteral("ffmpeg failed: ") + output;
    return {};
}

}  // namespace

QString ClipMaker::make(const QString& path, int seconds, int width, int height) {
    // The same seconds go to both durations, so the audio and video end together; indexFirst keeps
    // its default of true.
    return make(path, Shape{.videoSeconds = double(seconds),
                            .audioSeconds = double(seconds),
                            .width = width,
                            .height = height});
}

QString ClipMaker::make(const QString& path, const Shape& shape) {
    // For "a.mp4" the partial file is "a.mp4.part.mp4". It keeps the .mp4 ending because ffmpeg
    // picks the MP4 muxer from the output name.
    const QString partial = path + QStringLiteral(".part.mp4");
    QStringList arguments =
        sources(shape.videoSeconds, shape.audioSeconds, shape.width, shape.height) + encoding();
    // "+faststart" makes ffmpeg move the moov index ahead of the media data once encoding ends;
    // without it the index follows the data.
    if (shape.indexFirst)
        arguments << "-movflags"
                  << "+faststart";
    arguments << partial;
    const QString error = runFfmpeg(arguments);
    if (!error.isEmpty()) {
        QFile::remove(partial);
        return error;
    }
    // The old file goes first because QFile::rename does not overwrite an existing target.
    QFile::remove(path);
    if (!QFile::rename(partial, path)) return QStringLiteral("cannot move the clip to ") + path;
    return {};
}

QString ClipMaker::makeHls(const QString& folder, const QString& playlistName, double seconds,
                           int segmentSeconds) {
    const QDir dir(folder);
    // ffmpeg writes its own playlist under "<name>.made.m3u8" so that the rewritten one can take
    // the plain name. The made file is removed once it has been read.
    const QString made = dir.filePath(playlistName + QStringLiteral(".made.m3u8"));
    const QString error =
        runFfmpeg(sources(seconds, seconds, 320, 180) + encoding() +
                  QStringList{"-f", "hls", "-hls_time", QString::number(segmentSeconds),
                              "-hls_list_size", "0", "-hls_segment_filename",
                              dir.filePath(QStringLiteral("segment%d.ts")), made});
    if (!error.isEmpty()) return error;
    QFile input(made);
    if (!input.open(QIODevice::ReadOnly)) return QStringLiteral("ffmpeg wrote no playlist");
    QString playlist = QString::fromUtf8(input.readAll());
    input.close();
    QFile::remove(made);
    // Every segment as long as the longest, in whole seconds.
    static const QRegularExpression length(QStringLiteral("#EXTINF:[0-9.]+,"));
    static const QRegularExpression target(QStringLiteral("#EXT-X-TARGETDURATION:[0-9]+"));
    playlist.replace(length, QStringLiteral("#EXTINF:%1,").arg(segmentSeconds));
    playlist.replace(target, QStringLiteral("#EXT-X-TARGETDURATION:%1").arg(segmentSeconds));
    QFile output(dir.filePath(playlistName));
    // The write is checked against the full byte length, so a short write counts as a failure.
    if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        output.write(playlist.toUtf8()) != playlist.toUtf8().size())
        return QStringLiteral("cannot write the playlist ") + output.fileName();
    return {};
}

}  // namespace support
