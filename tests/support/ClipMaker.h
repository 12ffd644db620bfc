#pragma once

#include <QString>

namespace support {

// Makes media clips for player tests and benchmarks with the ffmpeg program: H.264 (baseline,
// a key frame every second) and AAC, a moving test pattern and a tone. Thread: any; blocks until
// ffmpeg is done.
class ClipMaker {
public:
    // The shape of an MP4 clip.
    struct Shape {
        double videoSeconds = 2;
        double audioSeconds = 2;  // may outlast the video (the file then lasts as long)
        int width = 320;
        int height = 180;
        bool indexFirst = true;  // the index (moov) before the media data, else after it
    };

    // Writes a clip of `seconds` at `width` x `height` (25 frames a second) in an MP4 with its
    // index up front to `path`, replacing any file there. Returns an empty string on success,
    // else why it failed (with ffmpeg's messages).
    static QString make(const QString& path, int seconds, int width, int height);
    // The same for a clip of any shape.
    static QString make(const QString& path, const Shape& shape);

    // Writes an HLS lecture of `seconds` at 320 x 180 into `folder`: the playlist
    // `playlistName` and its MPEG-TS segments "segment<n>.ts" (n from 0), `segmentSeconds` long
    // each but the last. As some packagers do, the playlist gives every segment, the last one
    // too, a length of exactly `segmentSeconds` whole seconds, so that it declares more than the
    // content lasts. Returns an empty string on success, else why it failed.
    static QString makeHls(const QString& folder, const QString& playlistName, double seconds,
                           int segmentSeconds);
};

}  // namespace support
