#pragma once

#include <QString>

// The bookmark request: one `BookmarkRequest` ("bookMark") to the `bookMarkUrl` of the session
// record's site options, filled from the session record's live launch parameters and
// enciphered with the stored records of that launch's site (SiteCipher::forSite of
// its `siteId`). Nothing is sent without a usable `bookMarkUrl`, the site's cipher, or with a
// body value missing. An accepted answer goes to SiteManager::bookMarkDownloadCompleted; a
// refused one is logged ("==== Error:201"), a transport failure too ("Error: ..."). Requests
// are bounded by SiteRequest's time limit.
//
// No state: create one for each use. Thread: GUI thread; the answer is handled there.
class BookMarkManager {
public:
    // Sends one bookmark of type `type` ("save" or "delete") at `time` seconds.
    void bookMark(float time, const QString& type) const;

    // The `marktime` text of `time`: truncated toward zero and written in decimal, clamped to
    // the 32-bit range; "0" for not a number.
    static QString marktimeText(float time);
};
