#pragma once

#include <QString>

// The native values the application reads: the media credential and the user-agent text.
// All calls are thread-safe and never block for long.
class ZuvoPlayerUtil {
public:
    // The media credential ("user:password") that every media URL carries as user
    // information. It is a setting: the application reads it at start-up and hands it over
    // with setCredential(); until then the built-in default is returned. A secret: callers must
    // never log it or show it.
    static QString getCredential();

    // The user-agent text of the native module, "PravikPlayer/2.0/mac".
    static QString getUserAgent();

    // Replaces the media credential for the rest of the run. The value is taken as given.
    static void setCredential(const QString& credential);
};
