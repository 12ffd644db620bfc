#pragma once

#include "tools/demosite/Catalogue.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace demosite {

// The site's endpoints.
enum class Endpoint {
    Setup,
    Manager,
    Course,
    Lecture,
    PlayLog,
    BookMark,
    Login,
    Delete,
    Icon,
    Splash,
    LargeImage,
    Media
};

// What the player must send to each endpoint, and how the site names its endpoints.
// Stateless; any thread.
class RequestRules {
public:
    // The endpoint served at a path ("/setup_mobile.php", "/manager.php", ..., "/large.png",
    // "/media/<file>");
    // nullopt for any other path.
    static std::optional<Endpoint> endpointForPath(const QString& path);

    // The endpoint's name in the record file and the fault plan ("setup", "manager", ...).
    static QString name(Endpoint endpoint);

    // Whether the endpoint takes enciphered POST requests (the images and media are GETs).
    static bool isExchange(Endpoint endpoint);

    // Checks a deciphered request: exactly the keys the player sends to that endpoint (none
    // missing, none extra), its "type", its site id, and for the site-option request every key
    // of the set-up answer sent back unchanged. Returns the first fault found, or nullopt.
    static std::optional<QString> check(Endpoint endpoint, const QJsonObject& request,
                                        const Catalogue& catalogue);

    // The request's detail for the fault plan: the play-log action, the bookmark type or the
    // login value; empty for the others.
    static QString detail(Endpoint endpoint, const QJsonObject& request);
    // The request's subject for the fault plan: the play log's lecture id; empty for the others.
    static QString subject(Endpoint endpoint, const QJsonObject& request);
};

}  // namespace demosite
