#pragma once

#include <QByteArray>

namespace demosite {

// The site's icon and splash image: small PNGs made once in memory. Thread-safe.
class SiteImages {
public:
    // A 32x32 PNG in the site's colour.
    static const QByteArray& icon();
    // A 160x90 PNG with a band across it.
    static const QByteArray& splash();
};

}  // namespace demosite
