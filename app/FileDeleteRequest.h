#pragma once

#include <QString>
#include <QVariantMap>

// The "deleteFile" request a course or lecture answer asks for.
//
// Stateless. Thread: the GUI thread.
class FileDeleteRequest {
public:
    // Sends a "deleteFile" request `body` to the `fileDeleteUrl` of `siteId`'s site options in
    // the site's envelope. A refused answer shows its `errorMsg` in the one-button alert; an
    // undecodable one and transport failures are logged. Nothing is sent (logged) without the
    // site's cipher or a usable URL.
    static void send(const QString& siteId, const QVariantMap& body);
};
