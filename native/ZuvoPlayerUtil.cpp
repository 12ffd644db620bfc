#include "native/ZuvoPlayerUtil.h"

#include "native/NativeGlobals.h"

// The native texts are byte strings in the platform's default encoding.

QString ZuvoPlayerUtil::getCredential() {
    return QString::fromLocal8Bit(native::credentialString());
}

QString ZuvoPlayerUtil::getUserAgent() {
    return QString::fromLocal8Bit(native::userAgentString());
}

void ZuvoPlayerUtil::setCredential(const QString& credential) {
    native::setCredentialString(credential.toLocal8Bit().toStdString());
}
