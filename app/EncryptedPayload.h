#pragma once

#include "platform/Error.h"

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <optional>

// The request and answer envelope of every site exchange, and the small rules the request
// builders share: the cipher of a site, the result test and the URLs they may use.
//
// Request: the body map as pretty-printed JSON, passed through the payload cipher with a cipher
// type and either the built-in password (no key) or the site's key, then base64 without line
// breaks; sent as the single form field "p" of a POST. Answer: the whole body is base64 text of
// the enciphered JSON.
//
// Stateless. Thread: encode/decode/siteCipher any; post() on the GUI thread (its callbacks run
// there too).
class EncryptedPayload {
public:
    // The cipher of one exchange: type "AES" or "NONE", and the key (none = built-in password).
    struct Cipher {
        QString type;
        std::optional<QString> key;
    };

    // The envelope text of `body`, or none when the cipher yields no data (an unknown type).
    static std::optional<QString> encode(const QVariantMap& body, const Cipher& cipher);

    // The plain bytes of an answer: `text` decoded from base64 (strictly: any character
    // outside the alphabet, a line break included, fails) and deciphered. None when either
    // step fails; for "AES", input too short to be a container (under 82 bytes) counts as a
    // failure to decipher.
    static std::optional<QByteArray> decode(const QString& text, const Cipher& cipher);

    // Strict base64 decoding (standard alphabet, "=" padding, length a multiple of 4).
    static std::optional<QByteArray> decodeBase64(const QByteArray& text);

    // The parsed JSON object of `plain`, or none when it is not a JSON object.
    static std::optional<QVariantMap> parseObject(const QByteArray& plain);

    // Whether an answer's `resultCode` is the string "101".
    static bool isSuccess(const QVariantMap& answer);
    // The answer's `resultCode` as text for the log ("(none)" when absent).
    static QString resultCodeText(const QVariantMap& answer);

    // `value` when it is a string holding an absolute http or https URL with a host.
    static std::optional<QString> webUrl(const QVariant& value);

    // The cipher of the later exchanges of `siteId`: `encryptMethod` of the site's stored
    // set-up record and `secretKey` of its stored site-option record (for the demo site
    // "QXDE" the bundled record stands in for a missing one). None, with a log line, when a
    // record is missing or unreadable, the method is not "AES" or "NONE", or "AES" has no key.
    static std::optional<Cipher> siteCipher(const QString& siteId);

    // The keys of `body`, sorted, for logs that must not show values.
    static QString keysForLog(const QVariantMap& body);

    using Success = std::function<void(const QString& answerText)>;
    using Failure = std::function<void(const Error& error)>;
    // POSTs {"p": text} to `url` on a new request operation manager with the plain response
    // serializer; `success` gets the answer text, `failure` the transport error. Both run on
    // the GUI thread.
    static void post(const QString& url, const QString& text, Success success, Failure failure);
    // The outcome of one exchange(), handed to its callback on the GUI thread.
    struct ExchangeResult {
        // False when nothing was sent: the body could not be enciphered (unknown cipher type).
        bool sent = true;
        // The transport failure, when the request failed (then `plain` is none).
        std::optional<Error> error;
        // The deciphered answer (as decode()); none when it did not decode or decipher.
        std::optional<QByteArray> plain;
    };
    using ExchangeDone = std::function<void(const ExchangeResult& result)>;
    // One whole request of the envelope: enciphers `body` with `cipher` on a worker thread,
    // POSTs it to `url` as post() does, deciphers the answer text on a worker thread, then calls
    // `done` once, on the GUI thread. Exchanges encipher side by side but go out in the order
    // they were started; their answers decipher side by side but reach `done` in the order they
    // arrived. `done` is dropped when the application ends first. Call on the GUI thread.
    static void exchange(const QString& url, const QVariantMap& body, const Cipher& cipher,
                         ExchangeDone done);
    // The second half of exchange() for an envelope enciphered already: POSTs `text` to `url`,
    // deciphers the answer with `cipher` on a worker thread and calls `done` as exchange() does
    // (answers in arrival order). Call on the GUI thread.
    static void sendEnvelope(const QString& url, const QString& text, const Cipher& cipher,
                             ExchangeDone done);

    // Logs a transport failure ("Error: <description>"); the usual `failure` of post().
    static void logFailure(const Error& error);
    // The plain bytes of the answer to a request of launch `generation` (as decode()), or
    // none when it does not decode, logged as "<what> answer does not decode or decipher;
    // kept the stored <kept>", or when that launch has been superseded since (logged too).
    // GUI thread.
    static std::optional<QByteArray> decodeForLaunch(const QString& text, const Cipher& cipher,
                                                     quint64 generation, const QString& what,
                                                     const QString& kept);
    // The same check for an answer deciphered already (an exchange's `plain`).
    static std::optional<QByteArray> checkForLaunch(const std::optional<QByteArray>& plain,
                                                    quint64 generation, const QString& what,
                                                    const QString& kept);

    // Sends a "deleteFile" request `body` to the `fileDeleteUrl` of `siteId`'s site options in
    // the site's envelope. A refused answer shows its `errorMsg` in the one-button alert; an
    // undecodable one and transport failures are logged. Nothing is sent (logged) without the
    // site's cipher or a usable URL.
    static void sendDeleteFileRequest(const QString& siteId, const QVariantMap& body);
};
