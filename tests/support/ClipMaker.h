#pragma once

#include <QString>

namespace support {

// Makes media clips for player tests and benchmarks with the ffmpeg program: H.264 (baseline,
// a key frame every second) and AAC in an MP4 with its index up front, a moving test pattern
// and a tone. Thread: any; blocks until ffmpeg is done.
class ClipMaker {
public:
    // Writes a clip of `seconds` at `width` x `height` (25 frames a second) to `path`, replacing
    // any file there. Returns an empty string on success, else why it failed (with ffmpeg's
    // messages).
    static QString make(const QString& path, int seconds, int width, int height);
};

}  // namespace support
